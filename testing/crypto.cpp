/*
 * Makes keys, random bytes, ciphertexts, signatures and digests with OpenSSL for tests, and checks
 * signatures the way a peer would. When a step fails, each helper records a non-fatal gtest
 * failure with OpenSSL's error text and returns an empty or null result, so the test goes on and
 * fails later on that value. The padding enums map onto OpenSSL padding modes, and OAEP and PSS
 * also use the given hash for MGF1.
 */
#include "testing/crypto.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/signer.hpp"

namespace nuv::testing {

namespace {

using PKeyCtxPtr = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtxPtr = handle::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The key length picks the cipher: 16 bytes gives AES-128-CBC, 24 gives AES-192 and 32 gives
// AES-256. Any other length fails the test and yields null, which AESCBCEncrypt turns into an
// empty result.
const EVP_CIPHER* aesCBC(size_t keySize)
{
    switch (keySize) {
    case 16:
        return EVP_aes_128_cbc();
    case 24:
        return EVP_aes_192_cbc();
    case 32:
        return EVP_aes_256_cbc();
    default:
        ADD_FAILURE() << "no AES key of " << keySize << " bytes";
        return nullptr;
    }
}

} // namespace

PKeyPtr MakeRSAKey(int bits)
{
    PKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    EXPECT_TRUE(key) << cryptutils::OpenSSLError();
    return key;
}

PKeyPtr MakeECKey()
{
    PKeyPtr key(EVP_EC_gen("P-256"));
    EXPECT_TRUE(key) << cryptutils::OpenSSLError();
    return key;
}

Bytes RandomBytes(size_t size)
{
    Bytes out(size);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(size)), 1);
    return out;
}

Bytes RSAEncrypt(EVP_PKEY* key, std::span<const uint8_t> plain, RSAPadding padding, std::span<const uint8_t> label)
{
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) {
        ADD_FAILURE() << cryptutils::OpenSSLError();
        return {};
    }
    const EVP_MD* md = nullptr;
    // OAEP is the starting mode, and only the two non-OAEP cases overwrite it. Those cases leave
    // md null, so no OAEP or MGF1 hash is set for them.
    int mode = RSA_PKCS1_OAEP_PADDING;
    switch (padding) {
    case RSAPadding::PKCS1v15:
        mode = RSA_PKCS1_PADDING;
        break;
    case RSAPadding::None:
        mode = RSA_NO_PADDING;
        break;
    case RSAPadding::OAEPSHA1:
        md = EVP_sha1();
        break;
    case RSAPadding::OAEPSHA256:
        md = EVP_sha256();
        break;
    case RSAPadding::OAEPSHA384:
        md = EVP_sha384();
        break;
    case RSAPadding::OAEPSHA512:
        md = EVP_sha512();
        break;
    }
    bool ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) == 1;
    if (ok && md != nullptr) {
        ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1;
        if (ok && !label.empty()) {
            // The context takes over the copy.
            void* copy = OPENSSL_memdup(label.data(), label.size());
            ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) == 1;
        }
    }
    size_t len = 0;
    // The first call has no output buffer and only reports the size needed, which is the modulus
    // size (256 bytes for a 2048-bit key). The second call fills the buffer and sets len to what
    // was written, and the resize keeps that length.
    ok = ok && EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) == 1;
    Bytes out(len);
    ok = ok && EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) == 1;
    if (!ok) {
        ADD_FAILURE() << "RSA encryption: " << cryptutils::OpenSSLError();
        return {};
    }
    out.resize(len);
    return out;
}

Bytes RSASign(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> message, SignPadding padding, int pssSaltLen)
{
    handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr; // owned by ctx
    bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) == 1;
    // PSS uses md for MGF1 as well as for the message hash. Without PSS the padding stays at
    // OpenSSL's RSA default, PKCS#1 v1.5.
    if (ok && padding == SignPadding::PSS) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1
          && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLen) == 1;
    }
    size_t len = 0;
    ok = ok && EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1;
    Bytes out(len);
    ok = ok && EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) == 1;
    if (!ok) {
        ADD_FAILURE() << "RSA signature: " << cryptutils::OpenSSLError();
        return {};
    }
    out.resize(len);
    return out;
}

Bytes Digest(const EVP_MD* md, std::string_view message)
{
    // The buffer is sized from the hash, for example 32 bytes for SHA-256, which is exactly what
    // EVP_Digest writes.
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &len, md, nullptr), 1);
    return out;
}

bool Verifies(EVP_PKEY* pub, const EVP_MD* md, std::span<const uint8_t> digest, std::span<const uint8_t> sig,
    SignPadding padding, int pssSaltLen)
{
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
    // EVP_PKEY_verify checks a digest that is already computed, not a message, so the caller
    // hashes first (with Digest, for instance). The md set here tells OpenSSL which hash produced
    // that digest.
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1;
    // Only RSA keys take a padding; for EC keys the signature is checked as it is.
    if (ok && EVP_PKEY_is_a(pub, "RSA") == 1) {
        const bool pss = padding == SignPadding::PSS;
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1
          && (!pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), pssSaltLen) == 1);
    }
    ok = ok && EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    // A refused signature leaves nothing behind for the next OpenSSL call to report.
    ERR_clear_error();
    return ok;
}

bool Verifies(
    EVP_PKEY* pub, std::span<const uint8_t> digest, std::span<const uint8_t> sig, const cryptutils::SignOptions& opts)
{
    const bool pss = opts.padding == cryptutils::SignOptions::Padding::PSS;
    // Only the hash and the padding come from opts; the salt length stays at the other overload's
    // default.
    return Verifies(pub, cryptutils::HashMD(opts.hash), digest, sig, pss ? SignPadding::PSS : SignPadding::PKCS1v15);
}

Bytes AESCBCEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> plain, bool pad)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aesCBC(key.size());
    // The IV must be exactly one 16-byte block. A wrong key size, a wrong IV size or a missing
    // context all end here.
    if (!ctx || cipher == nullptr || iv.size() != 16
        || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1) {
        ADD_FAILURE() << "AES init: " << cryptutils::OpenSSLError();
        return {};
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds at most one block, so 16 bytes of room beyond the input are enough. For
    // example, 20 bytes of input give 16 bytes from the update and 16 from the final call, 32 in
    // all. Without padding, an input that is not a whole number of blocks makes the final call
    // fail.
    Bytes out(plain.size() + 16);
    int len = 0;
    int last = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &last) != 1) {
        ADD_FAILURE() << "AES encryption: " << cryptutils::OpenSSLError();
        return {};
    }
    out.resize(static_cast<size_t>(len) + static_cast<size_t>(last));
    return out;
}

} // namespace nuv::testing
