// The decrypter role of private keys: what the session-key import and the CMS
// code ask of a key, whether it lives in memory, in a token or in a TPM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::cryptutils {

using PKey = handle::Handle<EVP_PKEY, EVP_PKEY_free>;

// The hashes of signatures and OAEP.
enum class Hash { SHA1, SHA224, SHA256, SHA384, SHA512, SHA3_256, SHA3_384, SHA3_512 };

// "SHA-1", "SHA-224", ...
std::string_view HashName(Hash hash);
const EVP_MD* HashMD(Hash hash);

// PKCS#1 v1.5. With a session key length, a wrong padding or a plaintext of
// another length gives that many random bytes instead of an error, in constant
// time, so a damaged session key shows only when the data fails to decrypt.
struct PKCS1v15DecryptOptions {
    size_t sessionKeyLen = 0; // 0: a wrong padding is an error
};

// OAEP; the mask generation uses the same hash.
struct OAEPOptions {
    Hash hash = Hash::SHA1;
    std::vector<uint8_t> label;
};

// No options means PKCS#1 v1.5 without session key length.
using DecryptOptions = std::variant<std::monostate, PKCS1v15DecryptOptions, OAEPOptions>;

class Decrypter {
public:
    virtual ~Decrypter() = default;

    // The public half of the key.
    virtual PKey Public() const = 0;
    // The plaintext of ciphertext. Padding failures all read the same, so
    // that the error tells nothing about where the padding went wrong.
    virtual nuverrors::Result<std::vector<uint8_t>>
    Decrypt(std::span<const uint8_t> ciphertext, const DecryptOptions& opts) = 0;
};

// An RSA private key held in memory (read from a file). Safe for concurrent use.
class SoftwareDecrypter : public Decrypter {
public:
    // Refuses keys that are not RSA with "unsupported key type".
    static nuverrors::Result<std::unique_ptr<SoftwareDecrypter>> New(PKey key);

    PKey Public() const override;
    nuverrors::Result<std::vector<uint8_t>> Decrypt(
        std::span<const uint8_t> ciphertext, const DecryptOptions& opts) override;

private:
    SoftwareDecrypter(PKey key, PKey pub) : mKey(std::move(key)), mPublic(std::move(pub)) {}

    nuverrors::Result<std::vector<uint8_t>> decryptPKCS1v15(std::span<const uint8_t> ciphertext, size_t sessionKeyLen);
    nuverrors::Result<std::vector<uint8_t>> decryptOAEP(std::span<const uint8_t> ciphertext, const OAEPOptions& opts);

    const PKey mKey;
    const PKey mPublic;
};

} // namespace nuv::cryptutils
