// TLS configurations in the forms the daemon's transports take: an SSL_CTX
// (rabbitmq-c, and libcurl through its SSL context callback) and gRPC channel
// and server credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/privatekey.hpp"

namespace grpc {
class ChannelCredentials;
class ServerCredentials;
} // namespace grpc

namespace nuv::cryptutils {

// No TLS below 1.2, on either side.
inline constexpr int cMinTLSVersion = TLS1_2_VERSION;

// A set of trusted CA certificates.
class CertPool {
public:
    explicit CertPool(Certificates certs) : mCerts(std::move(certs)) {}

    const Certificates& Certs() const { return mCerts; }
    std::string PEM() const { return CertificatesPEM(mCerts); }
    nuverrors::Result<handle::Handle<X509_STORE, X509_STORE_free>> NewStore() const;

private:
    Certificates mCerts;
};

// A certificate chain, leaf first, and the key of its leaf.
struct TLSCertificate {
    Certificates chain;
    std::shared_ptr<PrivateKey> key;
};

struct TLSConfig {
    enum class Side { Client, Server };

    Side side = Side::Client;
    // Client: the roots that verify the server; none means the system's roots.
    // Server: the CAs that verify client certificates.
    std::shared_ptr<const CertPool> roots;
    std::optional<TLSCertificate> certificate;
    // Server only: a client certificate is required and verified against roots,
    // never against the system's roots.
    bool requireClientCert = false;

    // Refuses configurations that cannot work: a server without certificate, a
    // server requiring client certificates without CAs to verify them.
    nuverrors::Error Check() const;

    // Sets up ctx: protocol floor, own certificate and key, trust and peer
    // verification. The caller verifies host names (rabbitmq-c and libcurl do).
    nuverrors::Error Apply(SSL_CTX* ctx) const;
    nuverrors::Result<handle::Handle<SSL_CTX, SSL_CTX_free>> NewSSLContext() const;

    // gRPC forms; the channel verifies the server against the dialled host.
    nuverrors::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials() const;
    nuverrors::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials() const;
};

} // namespace nuv::cryptutils
