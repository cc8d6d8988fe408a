#include "common/utils/cryptutils/decrypter.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/utils/cryptutils/consttime.hpp"

namespace nuv::cryptutils {

namespace {

// PKCS#1 v1.5: 00 02, at least 8 non-zero padding bytes, 00, the message.
constexpr size_t cPKCS1Overhead = 11;

using PKeyCtx = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Wiped when it goes: it holds a decrypted block.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size) : mData(size) {}
    ~SecretBuffer() { OPENSSL_cleanse(mData.data(), mData.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    uint8_t* data() { return mData.data(); }
    size_t size() const { return mData.size(); }
    uint8_t operator[](size_t i) const { return mData[i]; }

private:
    std::vector<uint8_t> mData;
};

// One text for every way a decryption can fail.
nuverrors::Error decryptionError(std::source_location loc = std::source_location::current())
{
    ERR_clear_error();
    return nuverrors::New("rsa decryption error", loc);
}

} // namespace

std::string_view HashName(Hash hash)
{
    switch (hash) {
    case Hash::SHA1:
        return "SHA-1";
    case Hash::SHA224:
        return "SHA-224";
    case Hash::SHA256:
        return "SHA-256";
    case Hash::SHA384:
        return "SHA-384";
    case Hash::SHA512:
        return "SHA-512";
    case Hash::SHA3_256:
        return "SHA3-256";
    case Hash::SHA3_384:
        return "SHA3-384";
    case Hash::SHA3_512:
        return "SHA3-512";
    }
    return "unknown hash";
}

const EVP_MD* HashMD(Hash hash)
{
    switch (hash) {
    case Hash::SHA1:
        return EVP_sha1();
    case Hash::SHA224:
        return EVP_sha224();
    case Hash::SHA256:
        return EVP_sha256();
    case Hash::SHA384:
        return EVP_sha384();
    case Hash::SHA512:
        return EVP_sha512();
    case Hash::SHA3_256:
        return EVP_sha3_256();
    case Hash::SHA3_384:
        return EVP_sha3_384();
    case Hash::SHA3_512:
        return EVP_sha3_512();
    }
    return nullptr;
}

nuverrors::Result<std::unique_ptr<SoftwareDecrypter>> SoftwareDecrypter::New(PKey key)
{
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        return nuverrors::New("unsupported key type");
    }
    // A copy of the public half only, to hand out without the private key.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) {
        ERR_clear_error();
        return nuverrors::New("can't encode public key");
    }
    const unsigned char* p = der;
    PKey pub(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    if (!pub) {
        ERR_clear_error();
        return nuverrors::New("can't decode public key");
    }
    return std::unique_ptr<SoftwareDecrypter>(new SoftwareDecrypter(std::move(key), std::move(pub)));
}

PKey SoftwareDecrypter::Public() const
{
    EVP_PKEY_up_ref(mPublic.get());
    return PKey(mPublic.get());
}

nuverrors::Result<std::vector<uint8_t>> SoftwareDecrypter::Decrypt(
    std::span<const uint8_t> ciphertext, const DecryptOptions& opts)
{
    if (const auto* oaep = std::get_if<OAEPOptions>(&opts)) {
        return decryptOAEP(ciphertext, *oaep);
    }
    const auto* pkcs1 = std::get_if<PKCS1v15DecryptOptions>(&opts);
    return decryptPKCS1v15(ciphertext, pkcs1 != nullptr ? pkcs1->sessionKeyLen : 0);
}

// The padding is checked here rather than by OpenSSL: the session-key form must
// not reveal, by result or by timing, whether the padding was right, and
// OpenSSL 3.0 has no such mode. The raw RSA operation is OpenSSL's, blinded.
nuverrors::Result<std::vector<uint8_t>> SoftwareDecrypter::decryptPKCS1v15(
    std::span<const uint8_t> ciphertext, size_t sessionKeyLen)
{
    const auto k = static_cast<size_t>(EVP_PKEY_get_size(mKey.get()));
    // Lengths are public: refusing them tells nothing about the plaintext.
    if (k < cPKCS1Overhead || ciphertext.size() != k || sessionKeyLen > k - cPKCS1Overhead) {
        return decryptionError();
    }

    // Made before the decryption, so that the time it takes does not depend on the padding.
    std::vector<uint8_t> out(sessionKeyLen);
    if (sessionKeyLen > 0 && RAND_bytes(out.data(), static_cast<int>(sessionKeyLen)) != 1) {
        ERR_clear_error();
        return nuverrors::New("can't get random bytes");
    }

    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mKey.get(), nullptr));
    SecretBuffer em(k);
    size_t emLen = em.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1
        || EVP_PKEY_decrypt(ctx.get(), em.data(), &emLen, ciphertext.data(), ciphertext.size()) != 1 || emLen != k) {
        // Only a ciphertext at or above the modulus fails here: public again.
        return decryptionError();
    }

    const auto size = static_cast<uint32_t>(k);
    uint32_t good = ct::Eq(em[0], 0) & ct::Eq(em[1], 2);
    uint32_t looking = ~0U;
    uint32_t zeroIndex = 0;
    for (uint32_t i = 2; i < size; ++i) {
        uint32_t isZero = ct::Eq(em[i], 0);
        zeroIndex = ct::Select(looking & isZero, i, zeroIndex);
        looking &= ~isZero;
    }
    good &= ~looking;
    good &= ct::Ge(zeroIndex, 2 + 8);
    const uint32_t msgStart = zeroIndex + 1;

    if (sessionKeyLen == 0) {
        // Without a session key length the failure is reported; its timing is
        // then no secret either.
        if (ct::Barrier(good) == 0) {
            return decryptionError();
        }
        return std::vector<uint8_t>(em.data() + msgStart, em.data() + size);
    }

    const auto keyLen = static_cast<uint32_t>(sessionKeyLen);
    good &= ct::Eq(size - msgStart, keyLen);
    const uint32_t from = size - keyLen;
    for (uint32_t i = 0; i < keyLen; ++i) {
        out[i] = ct::Select8(good, em[from + i], out[i]);
    }
    return out;
}

nuverrors::Result<std::vector<uint8_t>> SoftwareDecrypter::decryptOAEP(
    std::span<const uint8_t> ciphertext, const OAEPOptions& opts)
{
    const EVP_MD* md = HashMD(opts.hash);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mKey.get(), nullptr));
    if (md == nullptr || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
        ERR_clear_error();
        return nuverrors::New("can't set up OAEP decryption");
    }
    if (!opts.label.empty()) {
        // The context takes over the copy.
        void* label = OPENSSL_memdup(opts.label.data(), opts.label.size());
        if (label == nullptr
            || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(opts.label.size())) != 1) {
            OPENSSL_free(label);
            ERR_clear_error();
            return nuverrors::New("can't set up OAEP decryption");
        }
    }
    SecretBuffer plain(static_cast<size_t>(EVP_PKEY_get_size(mKey.get())));
    size_t len = plain.size();
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
        return decryptionError();
    }
    return std::vector<uint8_t>(plain.data(), plain.data() + len);
}

} // namespace nuv::cryptutils
