// The wait for a service manager's connection: its own header so the tests
// can watch how often it wakes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::smcontroller {

// Told each time the wait wakes: the connectivity it goes on from (READY or
// SHUTDOWN when it ends there), and false for changed when the wake came
// without a change.
using DialWakeObserver = std::function<void(grpc_connectivity_state now, bool changed)>;

// Blocks until the connection to url is ready, ctx ends (then its error) or
// the runtime shuts the channel down. It wakes only when the connectivity
// changes; the runtime's own back-off paces the tries in between.
nuverrors::Result<std::shared_ptr<grpc::Channel>> Dial(const sync::Context& ctx, const std::string& url,
    const std::shared_ptr<grpc::ChannelCredentials>& creds, const DialWakeObserver& onWake = {});

} // namespace nuv::smcontroller
