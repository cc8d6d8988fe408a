// The CMS subset the cloud uses for encrypted message fields: enveloped data,
// key transport to an RSA key named by issuer and serial, AES-CBC content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/decrypter.hpp"

namespace nuv::fcrypt::cms {

inline constexpr std::string_view cOIDEnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr std::string_view cOIDRSAEncryption = "1.2.840.113549.1.1.1";
inline constexpr std::string_view cOIDAES256CBC = "2.16.840.1.101.3.4.1.42";

struct AlgorithmIdentifier {
    std::string algorithm;                      // dotted OID
    std::optional<std::vector<uint8_t>> params; // the parameters' whole DER element, when present
};

struct KeyTransRecipientInfo {
    std::vector<uint8_t> issuer; // DER of the issuer Name, as received
    std::string serial;          // upper-case hexadecimal, no leading zeros
    AlgorithmIdentifier keyEncryptionAlgorithm;
    std::vector<uint8_t> encryptedKey;
};

struct EncryptedContentInfo {
    std::string contentType;
    AlgorithmIdentifier contentEncryptionAlgorithm;
    std::vector<uint8_t> encryptedContent;
};

struct EnvelopedData {
    std::vector<KeyTransRecipientInfo> recipientInfos; // in the order of the SET
    EncryptedContentInfo encryptedContentInfo;
};

// Parses a DER ContentInfo holding enveloped data; bytes after it are ignored.
// A structure error is logged ("Error parsing CMS container: %s").
nuverrors::Result<EnvelopedData> UnmarshallCMS(std::span<const uint8_t> der);

// The content-encryption key of a recipient: RSA PKCS#1 v1.5 with NULL parameters.
nuverrors::Result<std::vector<uint8_t>> DecryptCMSKey(
    const KeyTransRecipientInfo& recipient, cryptutils::Decrypter& key);

// The content: AES-CBC (the key's length picks the variant) under the
// AES-256-CBC identifier, a 16-byte IV, PKCS#7 padding.
nuverrors::Result<std::vector<uint8_t>> DecryptMessage(const EncryptedContentInfo& info, std::span<const uint8_t> key);

nuverrors::Result<std::vector<uint8_t>> RemovePkcs7Padding(std::vector<uint8_t> data, size_t blockSize);

} // namespace nuv::fcrypt::cms
