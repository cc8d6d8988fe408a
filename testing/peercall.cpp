/*
 * Returns the first x509_common_name of a gRPC call's auth context, or an empty string when the
 * call has no auth context or no such name.
 */
#include "testing/peercall.hpp"

#include <grpcpp/grpcpp.h>

namespace nuv::testing {

std::string ClientCommonName(grpc::ServerContext* ctx)
{
    auto auth = ctx->auth_context();
    if (!auth) {
        return {};
    }
    auto names = auth->FindPropertyValues("x509_common_name");
    return names.empty() ? std::string() : std::string(names.front().data(), names.front().size());
}

} // namespace nuv::testing
