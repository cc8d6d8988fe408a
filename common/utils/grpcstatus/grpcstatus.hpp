// gRPC call results as the daemon's errors.
#pragma once

#include <source_location>
#include <string_view>

#include "common/nuverrors/nuverrors.hpp"

namespace grpc {
class Status;
} // namespace grpc

namespace nuv::grpcstatus {

// The status code's name ("UNAVAILABLE", ...).
std::string_view CodeName(int code);

// "<rpc>: <code name>: <message>", located at the caller; no error for an OK status.
nuverrors::Error StatusError(std::string_view rpc, const grpc::Status& status,
    std::source_location loc = std::source_location::current());

} // namespace nuv::grpcstatus
