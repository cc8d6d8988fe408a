// The private-key role shared by file, token and TPM keys: the standard signer
// and, for RSA keys, the decrypter of decrypter.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/decrypter.hpp"
#include "common/utils/cryptutils/signer.hpp"

namespace nuv::cryptutils {

// The signer role of signer.hpp (Public, Sign) and the rest a key offers.
class PrivateKey : public Signer {
public:
    // The same key in its decrypter role; none for keys that cannot decrypt (EC).
    virtual Decrypter* AsDecrypter() = 0;

    // The key as OpenSSL's TLS code takes it; keys held in a token or a TPM
    // answer through the provider of signer.hpp, which forwards to Sign.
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
