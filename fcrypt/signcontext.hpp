// Package signature verification: the RSA signature over the file's hash, then
// the signer's chain against the CA pool at the package's trusted time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/image/streamdigest.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::cryptutils {
class CertPool;
} // namespace nuv::cryptutils

namespace nuv::fcrypt {

// What the downloader verifies a package with. Filled once, it verifies every
// package of the same certificates and chains, from several tasks at once.
class PackageVerifier {
public:
    virtual ~PackageVerifier() = default;
    virtual nuverrors::Error AddCertificate(std::string_view fingerprint, std::span<const uint8_t> der) = 0;
    virtual nuverrors::Error AddCertificateChain(std::string_view name, const std::vector<std::string>& fingerprints)
        = 0;
    // Reads fd from its current position to its end; ctx stops the reading.
    virtual nuverrors::Error VerifySign(const sync::Context& ctx, int fd, const cloudprotocol::Signs& signs) const
        = 0;
    // VerifySign of content whose digest, with the hash SignHash names for
    // these signs, was taken already; the same checks in the same order.
    virtual nuverrors::Error VerifySignDigest(const cloudprotocol::Signs& signs, std::span<const uint8_t> digest) const
        = 0;
};

// The hash that the signature of signs is made over, or none when "alg" names
// no supported hash (VerifySign then reports it).
std::optional<image::Hash> SignHash(const cloudprotocol::Signs& signs);

// The certificates and chains of a desired status, parsed once. Adding is not
// for concurrent use; once filled, VerifySign may run from several tasks at
// once. A failed verification keeps them, so the context may be asked again.
class SignContext final : public PackageVerifier {
public:
    explicit SignContext(std::shared_ptr<const cryptutils::CertPool> caPool);
    ~SignContext() override;
    SignContext(const SignContext&) = delete;
    SignContext& operator=(const SignContext&) = delete;

    // The first certificate under a fingerprint (in any letter case) stays.
    nuverrors::Error AddCertificate(std::string_view fingerprint, std::span<const uint8_t> der) override;
    // The first chain under a name stays; fingerprints are kept as received,
    // signer first, so only upper-case ones find their certificate.
    nuverrors::Error AddCertificateChain(std::string_view name, const std::vector<std::string>& fingerprints) override;
    nuverrors::Error VerifySign(const sync::Context& ctx, int fd, const cloudprotocol::Signs& signs) const override;
    nuverrors::Error VerifySignDigest(const cloudprotocol::Signs& signs, std::span<const uint8_t> digest) const override;

private:
    // The digest of the content with the hash of this (upper-case) name.
    using DigestSource = std::function<nuverrors::Result<std::vector<uint8_t>>(std::string_view hash)>;

    nuverrors::Error verify(const cloudprotocol::Signs& signs, const DigestSource& digestOf) const;
    struct CertificateInfo;
    struct CertificateChainInfo {
        std::string name;
        std::vector<std::string> fingerprints;
    };

    const CertificateInfo* findCertificate(std::string_view fingerprint) const;
    nuverrors::Result<std::pair<const CertificateChainInfo*, const CertificateInfo*>> getSignCertificate(
        std::string_view chainName) const;

    // The CA pool's certificate store, made at the first verification and
    // then shared by all: it is only read.
    struct Store;
    nuverrors::Result<const Store*> store() const;

    std::shared_ptr<const cryptutils::CertPool> mCAPool;
    mutable std::mutex mStoreMutex; // guards mStore and mVerifiedChains
    mutable std::unique_ptr<Store> mStore;
    // The chains that passed, by name and trusted time: every package of a
    // desired status is signed over the same few, and a chain's check, with
    // its certificates fixed once added, gives the same answer each time.
    mutable std::set<std::pair<std::string, int64_t>> mVerifiedChains;
    // Defined with the parsed certificate, where OpenSSL is included.
    std::vector<CertificateInfo> mSignCertificates;
    std::vector<CertificateChainInfo> mSignCertificateChains;
};

} // namespace nuv::fcrypt
