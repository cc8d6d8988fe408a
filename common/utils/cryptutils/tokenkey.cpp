/*
 * Puts a PKCS#11 token signer behind the PrivateKey and Decrypter interfaces, so its private half
 * stays in the token. Sign and Decrypt translate this library's hash, padding and decryption
 * options into the token store's own option types and forward the call. Decryption is offered only
 * for RSA keys whose signer also implements SignerDecrypter. TLSKey wraps the object in a provider
 * key through NewSignerKey, which relies on shared_from_this; NewTokenKey's make_shared supplies
 * the owning shared_ptr that this needs.
 */
#include "common/utils/cryptutils/tokenkey.hpp"

#include "common/utils/cryptutils/signer.hpp"

#include "pkcs11store/pkcs11store.hpp"

namespace nuv::cryptutils {

namespace {

// Each listed hash maps to the token hash of the same name. A value outside the switch falls
// through to None.
pkcs11store::Hash tokenHash(Hash hash)
{
    switch (hash) {
    case Hash::SHA1:
        return pkcs11store::Hash::SHA1;
    case Hash::SHA224:
        return pkcs11store::Hash::SHA224;
    case Hash::SHA256:
        return pkcs11store::Hash::SHA256;
    case Hash::SHA384:
        return pkcs11store::Hash::SHA384;
    case Hash::SHA512:
        return pkcs11store::Hash::SHA512;
    case Hash::SHA3_256:
        return pkcs11store::Hash::SHA3_256;
    case Hash::SHA3_384:
        return pkcs11store::Hash::SHA3_384;
    case Hash::SHA3_512:
        return pkcs11store::Hash::SHA3_512;
    }
    return pkcs11store::Hash::None;
}

// A key whose private half stays in the token. Safe for concurrent use: each
// operation borrows a session of its own.
class TokenKey final : public PrivateKey, public Decrypter, public std::enable_shared_from_this<TokenKey> {
public:
    explicit TokenKey(std::shared_ptr<pkcs11store::Signer> key) : mKey(std::move(key)) {}

    PKey Public() const override { return RefPKey(mKey->Public().get()); }

    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        // Any padding other than PSS sends the token only the hash.
        pkcs11store::SignerOpts tokenOpts = tokenHash(opts.hash);
        if (opts.padding == SignOptions::Padding::PSS) {
            // Both sides read -1 as "as long as the digest" and 0 as "the signer's choice".
            tokenOpts = pkcs11store::PSSOptions {tokenHash(opts.hash), opts.saltLength};
        }
        return mKey->Sign(digest, tokenOpts);
    }

    nuverrors::Result<std::vector<uint8_t>> Decrypt(
        std::span<const uint8_t> ciphertext, const DecryptOptions& opts) override
    {
        // EC signers are not SignerDecrypters, so Decrypt on them returns "unsupported key type".
        const auto* rsa = dynamic_cast<const pkcs11store::SignerDecrypter*>(mKey.get());
        if (rsa == nullptr) {
            return nuverrors::New("unsupported key type");
        }
        pkcs11store::DecrypterOpts tokenOpts;
        // If opts holds neither alternative, tokenOpts stays default-constructed and is passed on
        // as it is.
        if (const auto* pkcs1 = std::get_if<PKCS1v15DecryptOptions>(&opts)) {
            tokenOpts = pkcs11store::PKCS1v15DecryptOptions {pkcs1->sessionKeyLen};
        } else if (const auto* oaep = std::get_if<OAEPOptions>(&opts)) {
            tokenOpts = pkcs11store::OAEPOptions {tokenHash(oaep->hash), oaep->label};
        }
        return rsa->Decrypt(ciphertext, tokenOpts);
    }

    // This is non-null only for RSA keys; callers use it to tell whether the key can decrypt.
    Decrypter* AsDecrypter() override { return mKey->Kind() == pkcs11store::KeyKind::RSA ? this : nullptr; }

    // A key of the provider, which forwards the handshake's signatures to Sign.
    nuverrors::Result<PKey> TLSKey() const override
    {
        // shared_from_this needs the object to be owned by a shared_ptr, which NewTokenKey
        // guarantees. The const cast is needed because TLSKey is const while the provider key has
        // to call Sign.
        return NewSignerKey(std::const_pointer_cast<TokenKey>(shared_from_this()));
    }

private:
    const std::shared_ptr<pkcs11store::Signer> mKey;
};

} // namespace

std::shared_ptr<PrivateKey> NewTokenKey(std::shared_ptr<pkcs11store::Signer> key)
{
    return std::make_shared<TokenKey>(std::move(key));
}

} // namespace nuv::cryptutils
