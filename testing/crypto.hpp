// Keys and encrypted data made at test time with OpenSSL; nothing is committed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/utils/handle/handle.hpp"

namespace nuv::cryptutils {
struct SignOptions;
} // namespace nuv::cryptutils

namespace nuv::testing {

using PKeyPtr = handle::Handle<EVP_PKEY, EVP_PKEY_free>;

using Bytes = std::vector<uint8_t>;

// A fresh RSA key pair; fails the test (and returns null) when OpenSSL refuses.
PKeyPtr MakeRSAKey(int bits = 2048);
// A fresh EC key pair on P-256.
PKeyPtr MakeECKey();

Bytes RandomBytes(size_t size);

// RSA encryption with the public half of key.
enum class RSAPadding { PKCS1v15, OAEPSHA1, OAEPSHA256, OAEPSHA384, OAEPSHA512, None };
Bytes RSAEncrypt(
    EVP_PKEY* key, std::span<const uint8_t> plain, RSAPadding padding, std::span<const uint8_t> label = {});

// An RSA signature over the hash (md) of message; PSS with the given salt
// length (RSA_PSS_SALTLEN_* or bytes) and MGF1 with the same hash.
enum class SignPadding { PKCS1v15, PSS };
Bytes RSASign(
    EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> message, SignPadding padding, int pssSaltLen = -1);

// The hash (md) of message.
Bytes Digest(const EVP_MD* md, std::string_view message);

// Whether sig is a signature of digest, made with md, by the private half of
// pub, as a peer checks it. RSA keys take the padding, PSS with the salt length
// given (RSA_PSS_SALTLEN_* or bytes); other keys have none.
bool Verifies(EVP_PKEY* pub, const EVP_MD* md, std::span<const uint8_t> digest, std::span<const uint8_t> sig,
    SignPadding padding = SignPadding::PKCS1v15, int pssSaltLen = RSA_PSS_SALTLEN_AUTO);
// The same with the hash and the padding of sign options; a PSS salt of any
// length is taken.
bool Verifies(
    EVP_PKEY* pub, std::span<const uint8_t> digest, std::span<const uint8_t> sig, const cryptutils::SignOptions& opts);

// AES-CBC with the key's size (16, 24 or 32 bytes), with PKCS#7 padding unless pad is false.
Bytes AESCBCEncrypt(
    std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> plain, bool pad = true);

} // namespace nuv::testing
