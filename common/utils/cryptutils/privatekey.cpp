/*
 * Implements the in-memory software key. Construction refuses a null key and, for RSA keys, builds
 * a decrypter on a second reference to the same EVP_PKEY. Public re-encodes the key to keep only
 * its public half. Sign runs OpenSSL's signing over a digest the caller has already computed,
 * taking the hash, padding and salt from SignOptions.
 */
#include "common/utils/cryptutils/privatekey.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/utils/cryptutils/openssl.hpp"

namespace nuv::cryptutils {

namespace {

using PKeyCtx = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Appends the drained OpenSSL error queue to the name of the step that failed.
nuverrors::Error sslFail(std::string_view what) { return nuverrors::Errorf("{}: {}", what, OpenSSLError()); }

bool isRSA(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") == 1; }

} // namespace

// Gives a second owning handle to the same key by taking an extra reference; it is null when key
// is null or the reference can't be taken.
PKey RefPKey(EVP_PKEY* key)
{
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
        return nullptr;
    }
    return PKey(key);
}

nuverrors::Result<std::unique_ptr<SoftwareKey>> SoftwareKey::New(PKey key)
{
    if (!key) {
        return nuverrors::New("no key");
    }
    std::unique_ptr<SoftwareDecrypter> decrypter;
    if (isRSA(key.get())) {
        // The decrypter gets a reference of its own through RefPKey, not the handle this object
        // keeps.
        NUV_TRY_ASSIGN(decrypter, SoftwareDecrypter::New(RefPKey(key.get())));
    }
    return std::unique_ptr<SoftwareKey>(new SoftwareKey(std::move(key), std::move(decrypter)));
}

PKey SoftwareKey::Public() const
{
    unsigned char* der = nullptr;
    // Round-trips through public-key DER, so the result holds no private part; it is null when
    // encoding fails.
    int len = i2d_PUBKEY(mKey.get(), &der);
    if (len <= 0) {
        return nullptr;
    }
    const unsigned char* p = der;
    PKey pub(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    return pub;
}

nuverrors::Result<std::vector<uint8_t>> SoftwareKey::Sign(std::span<const uint8_t> digest, const SignOptions& opts)
{
    const EVP_MD* md = HashMD(opts.hash);
    // The digest must match its hash's length, e.g. 32 bytes for a 32-byte hash; an unknown hash
    // (HashMD gives null) is refused the same way.
    if (md == nullptr || digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
        return nuverrors::New("digest length does not match its hash");
    }

    PKeyCtx ctx(EVP_PKEY_CTX_new(mKey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
        return sslFail("can't start signing");
    }
    if (isRSA(mKey.get())) {
        bool pss = opts.padding == SignOptions::Padding::PSS;
        if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1) {
            return sslFail("can't set RSA padding");
        }
        if (pss) {
            // Maps the two sentinel options to OpenSSL's digest-length and maximum salt settings;
            // any other value passes on as a byte count.
            int salt = opts.saltLength == SignOptions::cSaltLengthEqualsHash ? RSA_PSS_SALTLEN_DIGEST
                     : opts.saltLength == SignOptions::cSaltLengthAuto       ? RSA_PSS_SALTLEN_MAX
                                                                             : opts.saltLength;
            if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) != 1) {
                return sslFail("can't set PSS salt length");
            }
        }
    }

    size_t len = 0;
    // The first call, with a null buffer, gets the maximum size and the second fills the buffer;
    // the vector is then cut to the actual length, which can be below the maximum.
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

} // namespace nuv::cryptutils
