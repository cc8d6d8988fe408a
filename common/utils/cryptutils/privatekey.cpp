#include "common/utils/cryptutils/privatekey.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace nuv::cryptutils {

namespace {

nuverrors::Error sslFail(std::string_view what)
{
    return nuverrors::Errorf("{}: {}", what, OpenSSLError());
}

bool isRSA(EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "RSA") == 1 || EVP_PKEY_is_a(key, "RSA-PSS") == 1;
}

} // namespace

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

PKeyPtr SoftwareKey::Public() const
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(mKey.get(), &der);
    if (len <= 0) {
        return nullptr;
    }
    const unsigned char* p = der;
    auto* pub = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    return SharePKey(pub);
}

nuverrors::Result<std::vector<uint8_t>> SoftwareKey::Sign(std::span<const uint8_t> digest, const SignOptions& opts)
{
    const EVP_MD* md = HashMD(opts.hash);
    if (md == nullptr || digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
        return nuverrors::New("digest length does not match its hash");
    }

    OSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(mKey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
        return sslFail("can't start signing");
    }
    if (isRSA(mKey.get())) {
        bool pss = opts.padding == SignOptions::Padding::PSS;
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1) {
            return sslFail("can't set RSA padding");
        }
        if (pss) {
            int salt = opts.saltLength == SignOptions::cSaltLengthEqualsHash ? RSA_PSS_SALTLEN_DIGEST
                : opts.saltLength == SignOptions::cSaltLengthAuto            ? RSA_PSS_SALTLEN_MAX
                                                                             : opts.saltLength;
            if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) != 1) {
                return sslFail("can't set PSS salt length");
            }
        }
    }

    size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
        return sslFail("can't sign");
    }
    std::vector<uint8_t> sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
        return sslFail("can't sign");
    }
    sig.resize(len);
    return sig;
}

bool SoftwareKey::CanDecrypt() const
{
    return isRSA(mKey.get());
}

nuverrors::Result<std::vector<uint8_t>> SoftwareKey::Decrypt(
    std::span<const uint8_t> ciphertext, const DecryptOptions& opts)
{
    if (!CanDecrypt()) {
        return nuverrors::New("key can't decrypt");
    }

    // Drawn before the attempt, so that both outcomes cost the same.
    std::vector<uint8_t> fallback(opts.sessionKeyLength);
    bool sessionKey = opts.scheme == DecryptOptions::Scheme::PKCS1v15 && opts.sessionKeyLength != 0;
    if (sessionKey && RAND_bytes(fallback.data(), static_cast<int>(fallback.size())) != 1) {
        return sslFail("can't draw random bytes");
    }

    OSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(mKey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) {
        return sslFail("can't start decryption");
    }
    if (opts.scheme == DecryptOptions::Scheme::OAEP) {
        const EVP_MD* md = HashMD(opts.oaepHash);
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1
            || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
            return sslFail("can't set OAEP padding");
        }
        if (!opts.oaepLabel.empty()) {
            auto* label = static_cast<unsigned char*>(OPENSSL_memdup(opts.oaepLabel.data(), opts.oaepLabel.size()));
            if (label == nullptr
                || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(opts.oaepLabel.size())) != 1) {
                OPENSSL_free(label);
                return sslFail("can't set OAEP label");
            }
        }
    } else {
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
            return sslFail("can't set RSA padding");
        }
        // Where the library would answer a bad padding with random bytes itself,
        // keep the error: the session-key form below decides.
        (void)EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    }

    size_t len = 0;
    std::vector<uint8_t> out;
    bool ok = EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) == 1;
    if (ok) {
        out.resize(len);
        ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) == 1;
        out.resize(ok ? len : 0);
    }
    if (sessionKey) {
        ERR_clear_error();
        if (!ok || out.size() != fallback.size()) {
            return fallback;
        }
        return out;
    }
    if (!ok) {
        return sslFail("decryption error");
    }
    return out;
}

} // namespace nuv::cryptutils
