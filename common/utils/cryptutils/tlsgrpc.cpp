// The gRPC forms of a TLS configuration: gRPC takes PEM texts (or, for keys
// of the signer provider, a reference to the key).
#include "common/utils/cryptutils/tls.hpp"

#include <fstream>
#include <sstream>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

namespace nuv::cryptutils {

namespace {

// Key text wiped when it goes: gRPC keeps its own copy.
struct SecretText {
    std::string text;
    ~SecretText()
    {
        if (!text.empty()) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
};

nuverrors::Error keyPEM(const TLSCertificate& cert, SecretText& out)
{
    NUV_TRY_ASSIGN(auto key, cert.key->TLSKey());
    // A key held in a token or a TPM has no PEM: gRPC gets a reference to it.
    if (IsSignerKey(key.get())) {
        NUV_TRY_ASSIGN(out.text, GRPCKeyReference(key.get()));
        return {};
    }
    handle::Handle<BIO, BIO_free_all> bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return nuverrors::Errorf("can't give the key to gRPC: {}", OpenSSLError());
    }
    char* data = nullptr;
    auto len = BIO_get_mem_data(bio.get(), &data);
    out.text.assign(data, static_cast<size_t>(len));
    return {};
}

// The system's roots as OpenSSL finds them; empty lets gRPC use its own default.
std::string systemRootsPEM()
{
    const char* file = std::getenv(X509_get_default_cert_file_env());
    std::ifstream in(file != nullptr ? file : X509_get_default_cert_file());
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

} // namespace

nuverrors::Result<std::shared_ptr<grpc::ChannelCredentials>> TLSConfig::ChannelCredentials() const
{
    if (side != Side::Client) {
        return nuverrors::New("not a TLS client configuration");
    }
    NUV_TRY(Check());

    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = roots ? roots->PEM() : systemRootsPEM();
    SecretText key;
    if (certificate) {
        NUV_TRY(keyPEM(*certificate, key));
        opts.pem_private_key = key.text;
        opts.pem_cert_chain = CertificatesPEM(certificate->chain);
    }
    auto creds = grpc::SslCredentials(opts);
    OPENSSL_cleanse(opts.pem_private_key.data(), opts.pem_private_key.size());
    if (!creds) {
        return nuverrors::New("can't make gRPC channel credentials");
    }
    return creds;
}

nuverrors::Result<std::shared_ptr<grpc::ServerCredentials>> TLSConfig::ServerCredentials() const
{
    if (side != Side::Server) {
        return nuverrors::New("not a TLS server configuration");
    }
    NUV_TRY(Check());

    grpc::SslServerCredentialsOptions opts(requireClientCert
                                               ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                               : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    if (requireClientCert) {
        opts.pem_root_certs = roots->PEM();
    }
    SecretText key;
    NUV_TRY(keyPEM(*certificate, key));
    opts.pem_key_cert_pairs.push_back({key.text, CertificatesPEM(certificate->chain)});
    auto creds = grpc::SslServerCredentials(opts);
    OPENSSL_cleanse(
        opts.pem_key_cert_pairs.front().private_key.data(), opts.pem_key_cert_pairs.front().private_key.size());
    if (!creds) {
        return nuverrors::New("can't make gRPC server credentials");
    }
    return creds;
}

} // namespace nuv::cryptutils
