// Package signature verification: the RSA signature over the file's hash, then
// the signer's chain against the CA pool at the package's trusted time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/tls.hpp"

namespace nuv::fcrypt {

// What the downloader verifies a package with.
class SignContextInterface {
public:
    virtual ~SignContextInterface() = default;
    virtual nuverrors::Error AddCertificate(std::string_view fingerprint, std::span<const uint8_t> der) = 0;
    virtual nuverrors::Error AddCertificateChain(std::string_view name, const std::vector<std::string>& fingerprints)
        = 0;
    // Reads fd from its current position to its end; ctx stops the reading.
    virtual nuverrors::Error VerifySign(const sync::Context& ctx, int fd, const cloudprotocol::Signs& signs) = 0;
};

// The three parts of a signature algorithm such as "RSA/SHA256/PSS".
struct SignAlgNames {
    std::string alg;
    std::string hash;   // "SHA256" when missing
    std::string scheme; // "PKCS1v1_5" when missing
};

// Splits at "/"; parts after the third are ignored.
SignAlgNames decodeSignAlgNames(std::string_view name);

// One verification's certificates and chains; not for concurrent use. A failed
// verification keeps them, so the context may be asked again.
class SignContext final : public SignContextInterface {
public:
    explicit SignContext(std::shared_ptr<const cryptutils::CertPool> caPool) : mCAPool(std::move(caPool)) {}

    // The first certificate under a fingerprint (in any letter case) stays.
    nuverrors::Error AddCertificate(std::string_view fingerprint, std::span<const uint8_t> der) override;
    // The first chain under a name stays; fingerprints are kept as received,
    // signer first, so only upper-case ones find their certificate.
    nuverrors::Error AddCertificateChain(std::string_view name, const std::vector<std::string>& fingerprints) override;
    nuverrors::Error VerifySign(const sync::Context& ctx, int fd, const cloudprotocol::Signs& signs) override;

private:
    struct certificateInfo {
        std::string fingerprint; // upper case
        cryptutils::X509Ptr certificate;
    };
    struct certificateChainInfo {
        std::string name;
        std::vector<std::string> fingerprints;
    };

    const certificateInfo* findCertificate(std::string_view fingerprint) const;
    nuverrors::Result<std::pair<const certificateChainInfo*, X509*>> getSignCertificate(
        std::string_view chainName) const;
    nuverrors::Result<cryptutils::Certificates> getIntermediateCertPool(const certificateChainInfo& chain) const;
    nuverrors::Error verifyChain(X509* signer, const cryptutils::Certificates& intermediates, int64_t atSeconds) const;

    std::shared_ptr<const cryptutils::CertPool> mCAPool;
    std::vector<certificateInfo> mSignCertificates;
    std::vector<certificateChainInfo> mSignCertificateChains;
};

} // namespace nuv::fcrypt
