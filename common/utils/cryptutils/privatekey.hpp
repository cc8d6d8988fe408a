// The private-key role shared by file, token and TPM keys: the standard signer
// and, for RSA keys, decrypter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/openssl.hpp"

namespace nuv::cryptutils {

enum class Hash { SHA1, SHA224, SHA256, SHA384, SHA512, SHA3_256, SHA3_384, SHA3_512 };

const EVP_MD* HashMD(Hash hash);

struct SignOptions {
    enum class Padding { PKCS1v15, PSS };

    Hash hash = Hash::SHA256; // the hash the digest was made with
    Padding padding = Padding::PKCS1v15; // RSA keys only
    // PSS salt length in bytes; cSaltLengthEqualsHash (the default) or cSaltLengthAuto.
    int saltLength = cSaltLengthEqualsHash;

    static constexpr int cSaltLengthEqualsHash = -1;
    static constexpr int cSaltLengthAuto = 0;
};

struct DecryptOptions {
    enum class Scheme { PKCS1v15, OAEP };

    // No options at all decrypt as PKCS#1 v1.5.
    Scheme scheme = Scheme::PKCS1v15;
    // PKCS#1 v1.5 session keys: when not zero, a padding failure or a plaintext of
    // another length yields this many random bytes instead of an error, so a
    // caller's reaction reveals nothing about the padding.
    size_t sessionKeyLength = 0;
    Hash oaepHash = Hash::SHA256;
    std::vector<uint8_t> oaepLabel {};
};

class PrivateKey {
public:
    virtual ~PrivateKey() = default;

    // The public half.
    virtual PKeyPtr Public() const = 0;

    // Signs a digest made with opts.hash: PKCS#1 v1.5 or PSS for RSA, ASN.1 DER
    // ECDSA signatures for EC keys.
    virtual nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) = 0;

    // Whether Decrypt can work: RSA keys only.
    virtual bool CanDecrypt() const = 0;
    virtual nuverrors::Result<std::vector<uint8_t>> Decrypt(
        std::span<const uint8_t> ciphertext, const DecryptOptions& opts = {})
        = 0;

    // The key as OpenSSL's TLS code takes it; keys held in a token or a TPM
    // answer through a provider that forwards to Sign.
    virtual nuverrors::Result<PKeyPtr> TLSKey() const = 0;
};

// A key held in memory.
class SoftwareKey final : public PrivateKey {
public:
    explicit SoftwareKey(PKeyPtr key) : mKey(std::move(key)) {}

    PKeyPtr Public() const override;
    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override;
    bool CanDecrypt() const override;
    nuverrors::Result<std::vector<uint8_t>> Decrypt(
        std::span<const uint8_t> ciphertext, const DecryptOptions& opts = {}) override;
    nuverrors::Result<PKeyPtr> TLSKey() const override { return mKey; }

private:
    PKeyPtr mKey;
};

} // namespace nuv::cryptutils
