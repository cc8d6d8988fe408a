// OpenSSL's own AES-CBC, the reference the decryption targets compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/evp.h>

namespace fuzzcheck {

// The AES-CBC cipher of a key length, or none.
inline const EVP_CIPHER* AESCBC(size_t keyLen)
{
    return keyLen == 16 ? EVP_aes_128_cbc()
         : keyLen == 24 ? EVP_aes_192_cbc()
         : keyLen == 32 ? EVP_aes_256_cbc()
                        : nullptr;
}

// Encrypts or decrypts in, with OpenSSL's PKCS#7 padding when padded; none when OpenSSL fails.
inline std::optional<std::vector<uint8_t>> OpenSSLCBC(
    bool encrypt, bool padded, std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(in.size() + 16);
    int len = 0;
    int tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, AESCBC(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1
           && EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1
           && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1
           && EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

} // namespace fuzzcheck
