// The unit's cryptography towards the cloud: the cloud TLS configuration from
// the "online" certificate, the service-discovery URLs, certificate serials,
// the decryption of CMS-encrypted message fields and of package session keys
// with the "offline" keys, and the sign contexts that verify packages.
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
#include "fcrypt/fcrypt.hpp"
#include "fcrypt/signcontext.hpp"

// Named here only; their header brings OpenSSL's.
namespace nuv::cryptutils {
struct CertificateURLs;
class CryptoContext;
struct TLSConfig;
} // namespace nuv::cryptutils

namespace nuv::fcrypt {

namespace cms {
struct KeyTransRecipientInfo;
} // namespace cms

inline constexpr std::string_view cOnlineCert = "online";
inline constexpr std::string_view cOfflineCert = "offline";

// Where the certificates of a type live (implemented by the IAM client); the
// question ends when ctx ends.
class CertificateProvider {
public:
    virtual ~CertificateProvider() = default;
    virtual nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context& ctx,
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial)
        = 0;
};

// A package's session key as the desired status carries it.
struct CryptoSessionKeyInfo {
    std::vector<uint8_t> sessionKey; // encrypted for one of the unit's "offline" keys
    std::vector<uint8_t> sessionIV;
    std::string symmetricAlgName;  // "AES256/CBC/PKCS7PADDING"
    std::string asymmetricAlgName; // "RSA/OAEP", "RSA/OAEP-256", "RSA/OAEP-512", "RSA/PKCS1V1_5"
    cloudprotocol::ReceiverInfo receiverInfo;
};

class CryptoHandler {
public:
    // serviceDiscoveryURL: the configured last resort, possibly empty.
    CryptoHandler(CertificateProvider& certProvider, const cryptutils::CryptoContext& cryptoContext,
        std::string serviceDiscoveryURL)
        : mCertProvider(certProvider)
        , mCryptoContext(cryptoContext)
        , mServiceDiscoveryURL(std::move(serviceDiscoveryURL))
    {
    }

    // Every operation that asks the IAM service ends when ctx ends.

    // A new client configuration with the "online" certificate the IAM service
    // holds now, trusting the CA pool (the system's roots without one).
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig(const sync::Context& ctx);

    // Issuer alternative name URIs of the online certificate, else its first
    // organisation as "https://<o>:9000", else the configured URL. Never empty.
    std::vector<std::string> GetServiceDiscoveryURLs(const sync::Context& ctx);

    // Serial of the first certificate at the URL, upper-case hexadecimal.
    nuverrors::Result<std::string> GetCertSerial(const std::string& certURL);

    // Plaintext of a DER CMS enveloped-data blob, trying its recipients in
    // turn; none is tried after ctx ended.
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(const sync::Context& ctx, std::span<const uint8_t> der);

    // The context that decrypts the package of this session key. The receiver's
    // key is loaded anew through its URL each time. With a key read from a
    // file, a damaged PKCS#1 v1.5 session key is not reported here: it shows
    // as a package that does not decrypt.
    nuverrors::Result<std::unique_ptr<PackageDecrypter>> ImportSessionKey(
        const sync::Context& ctx, const CryptoSessionKeyInfo& keyInfo);

    // A new, empty context verifying against the CA pool; fails without one.
    nuverrors::Result<std::unique_ptr<PackageVerifier>> CreateSignContext();

private:
    nuverrors::Result<std::vector<uint8_t>> getKeyForEnvelope(
        const sync::Context& ctx, const cms::KeyTransRecipientInfo& recipient);

    CertificateProvider& mCertProvider;
    const cryptutils::CryptoContext& mCryptoContext;
    std::string mServiceDiscoveryURL;
};

} // namespace nuv::fcrypt
