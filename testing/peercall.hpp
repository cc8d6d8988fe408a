// What the gRPC test peers record of each call, and the requests of one
// method read back from the record.
#pragma once

#include <string>
#include <vector>

namespace grpc {
class ServerContext;
} // namespace grpc

namespace nuv::testing {

struct PeerCall {
    std::string method;   // "GetCert", "GetServicesStatus", ...
    std::string request;  // the serialised request message
    std::string clientCN; // common name of the client certificate, if any
};

// The common name of the client certificate of a call, or empty.
std::string ClientCommonName(grpc::ServerContext* ctx);

// The requests of the calls of one method, parsed, in order of arrival.
template <class Req>
std::vector<Req> ParseRequests(const std::vector<PeerCall>& calls, const std::string& method)
{
    std::vector<Req> out;
    for (const auto& call : calls) {
        if (call.method == method) {
            out.emplace_back().ParseFromString(call.request);
        }
    }
    return out;
}

} // namespace nuv::testing
