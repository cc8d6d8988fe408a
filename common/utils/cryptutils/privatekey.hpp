// The private-key role shared by file, token and TPM keys: the standard signer
// and, for RSA keys, the decrypter of decrypter.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/decrypter.hpp"

namespace nuv::cryptutils {

// Another reference to key.
PKey RefPKey(EVP_PKEY* key);

struct SignOptions {
    enum class Padding { PKCS1v15, PSS };

    static constexpr int cSaltLengthEqualsHash = -1;
    static constexpr int cSaltLengthAuto = 0;

    Hash hash = Hash::SHA256;            // the hash the digest was made with
    Padding padding = Padding::PKCS1v15; // RSA keys only
    // PSS salt length in bytes, cSaltLengthEqualsHash or cSaltLengthAuto.
    int saltLength = cSaltLengthEqualsHash;
};

class PrivateKey {
public:
    virtual ~PrivateKey() = default;

    // The public half.
    virtual PKey Public() const = 0;

    // Signs a digest made with opts.hash: PKCS#1 v1.5 or PSS for RSA, ASN.1 DER
    // ECDSA signatures for EC keys.
    virtual nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) = 0;

    // The same key in its decrypter role; none for keys that cannot decrypt (EC).
    virtual Decrypter* AsDecrypter() = 0;

    // The key as OpenSSL's TLS code takes it; keys held in a token or a TPM
    // will answer through a provider that forwards to Sign.
    virtual nuverrors::Result<PKey> TLSKey() const = 0;
};

// A key held in memory (read from a file). Safe for concurrent use.
class SoftwareKey final : public PrivateKey {
public:
    static nuverrors::Result<std::unique_ptr<SoftwareKey>> New(PKey key);

    PKey Public() const override;
    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override;
    Decrypter* AsDecrypter() override { return mDecrypter.get(); }
    nuverrors::Result<PKey> TLSKey() const override { return RefPKey(mKey.get()); }

private:
    SoftwareKey(PKey key, std::unique_ptr<SoftwareDecrypter> decrypter)
        : mKey(std::move(key)), mDecrypter(std::move(decrypter))
    {
    }

    const PKey mKey;
    const std::unique_ptr<SoftwareDecrypter> mDecrypter; // RSA keys only
};

} // namespace nuv::cryptutils
