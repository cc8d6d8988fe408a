// Test certificates made at test time: CAs, intermediates and leaves with the
// names and extensions a test needs, expired and foreign ones. Nothing is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "testing/crypto.hpp"

namespace nuv::testing {

enum class KeyKind { EC, RSA };
enum class KeyFormat { PKCS1, SEC1, PKCS8 };

struct CertOptions {
    std::string commonName = "leaf";
    std::vector<std::string> organizations {};
    std::vector<std::string> dnsNames {};    // subject alternative names
    std::vector<std::string> ipAddresses {}; // subject alternative names
    std::vector<std::string> issuerAltURIs {};
    std::vector<std::string> issuerAltDNS {};
    // The DER value of an issuer alternative name extension, taken as it is
    // (for malformed ones); replaces issuerAltURIs and issuerAltDNS.
    std::vector<uint8_t> rawIssuerAltName {};
    std::vector<uint8_t> serial {}; // big-endian magnitude; empty: random
    bool isCA = false;
    bool serverAuth = true;
    bool clientAuth = true;
    // Validity relative to now: expired certificates end in the past.
    std::chrono::seconds notBefore = std::chrono::hours(-1);
    std::chrono::seconds notAfter = std::chrono::hours(24);
    KeyKind key = KeyKind::EC;
    // A key held elsewhere (a TPM): the certificate is made for this public
    // key, of its kind, and the identity has no private key.
    std::shared_ptr<EVP_PKEY> publicKey {};
};

// A certificate, its key and the CAs that issued it (the root left out).
struct Identity {
    cryptutils::X509Ptr cert;
    cryptutils::PKey key;
    cryptutils::Certificates issuers;

    std::string CertPEM() const;
    // The leaf and its intermediates, leaf first: what a TLS peer presents.
    std::string ChainPEM() const;
    cryptutils::Certificates Chain() const;
    std::string KeyPEM(KeyFormat format = KeyFormat::PKCS8) const;
    std::vector<uint8_t> KeyDER(KeyFormat format = KeyFormat::PKCS8) const;
    // Issuer Name DER and serial in upper-case hexadecimal, as CMS recipients name it.
    std::vector<uint8_t> IssuerDER() const;
    std::string SerialHex() const;

    // Writes dir/<name>.pem (chain) and dir/<name>.key (PKCS#8) and returns their file URLs.
    cryptutils::CertificateURLs Write(const std::string& dir, const std::string& name) const;
};

class Authority {
public:
    // A self-signed root.
    static Authority Root(const std::string& commonName, CertOptions opts = {});

    Identity Issue(CertOptions opts) const;
    Authority Intermediate(const std::string& commonName, CertOptions opts = {}) const;

    const Identity& Self() const { return mSelf; }
    std::string CertPEM() const { return mSelf.CertPEM(); }

private:
    explicit Authority(Identity self) : mSelf(std::move(self)) {}
    Identity mSelf;
};

// The usual set: a root, an intermediate that issues the leaves, an expired
// intermediate, and a foreign root nobody trusts.
class Pki {
public:
    static Pki Make();

    const Authority& Root() const { return mRoot; }
    const Authority& Issuing() const { return mIssuing; }
    const Authority& Foreign() const { return mForeign; }
    // The root alone: what a trust store holds.
    std::string CAPEM() const { return mRoot.CertPEM(); }
    // A crypto context that trusts the root alone, its trust store written to
    // dir/ca.pem; fails the test, and is null, when it can't be made.
    std::unique_ptr<cryptutils::CryptoContext> TrustingContext(const std::string& dir) const;

    // Leaves of the intermediate, SAN DNS:localhost and IP:127.0.0.1 unless names are given.
    Identity Server(
        std::vector<std::string> dnsNames = {"localhost"}, std::vector<std::string> ips = {"127.0.0.1"}) const;
    Identity Client(const std::string& commonName = "client") const;
    // The TLS of a gRPC client that trusts the root alone and presents client when given.
    grpc::SslCredentialsOptions ClientTLS(const Identity* client) const;
    Identity Leaf(CertOptions opts) const { return mIssuing.Issue(std::move(opts)); }
    Identity ForeignServer() const;
    Identity ForeignClient() const;
    // Leaves that expired yesterday, and valid leaves under an expired intermediate.
    Identity ExpiredServer() const;
    Identity ExpiredClient() const;
    Identity ServerUnderExpiredCA() const;

private:
    Pki(Authority root, Authority issuing, Authority expired, Authority foreign)
        : mRoot(std::move(root))
        , mIssuing(std::move(issuing))
        , mExpiredIssuing(std::move(expired))
        , mForeign(std::move(foreign))
    {
    }

    Authority mRoot;
    Authority mIssuing;
    Authority mExpiredIssuing;
    Authority mForeign;
};

} // namespace nuv::testing
