// Keys and encrypted data made at test time with OpenSSL; nothing is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace nuv::testing {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

using Bytes = std::vector<uint8_t>;

// A fresh RSA key pair; fails the test (and returns null) when OpenSSL refuses.
PKeyPtr MakeRSAKey(int bits = 2048);
// A fresh EC key pair on P-256.
PKeyPtr MakeECKey();
// Another reference to key holding only its public half.
PKeyPtr PublicOnly(EVP_PKEY* key);

Bytes RandomBytes(size_t size);
std::string ToHex(std::span<const uint8_t> bytes);

// RSA encryption with the public half of key.
enum class RSAPadding { PKCS1v15, OAEPSHA1, OAEPSHA256, OAEPSHA384, OAEPSHA512, None };
Bytes RSAEncrypt(
    EVP_PKEY* key, std::span<const uint8_t> plain, RSAPadding padding, std::span<const uint8_t> label = {});

// AES-CBC with the key's size (16, 24 or 32 bytes), with PKCS#7 padding unless pad is false.
Bytes AESCBCEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> plain,
    bool pad = true);

// Writes plainSize random bytes to plainPath (unless it is empty) and their
// AES-CBC encryption with PKCS#7 padding to encPath, a megabyte at a time.
void WriteEncryptedFile(const std::string& encPath, const std::string& plainPath, std::span<const uint8_t> key,
    std::span<const uint8_t> iv, uint64_t plainSize);

} // namespace nuv::testing
