// The engine that Install hands to gRPC, for the tests of its own rules.
#pragma once

#include <memory>

#include <grpc/event_engine/event_engine.h>

#include "common/grpcengine/grpcengine.hpp"

namespace nuv::grpcengine {

// A new engine on clock. Its closures and timers are gRPC's only while it
// lives; destroying it drops whatever is still queued or armed, and must not
// happen on one of its own threads.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewEventEngine(sync::Clock& clock, const Options& opts);

} // namespace nuv::grpcengine
