// Secret keys on the token: the cipher table, generation, lookup, one-block
// encryption and deletion.
#include "pkcs11store/internal.hpp"

namespace nuv::pkcs11store {

namespace {

// Key generation of HMAC keys that some tokens offer, in the vendor range.
constexpr CK_MECHANISM_TYPE cHMACSHA1KeyGen = 0xDE436975;
constexpr CK_MECHANISM_TYPE cHMACSHA224KeyGen = 0xDE436996;
constexpr CK_MECHANISM_TYPE cHMACSHA256KeyGen = 0xDE436997;
constexpr CK_MECHANISM_TYPE cHMACSHA384KeyGen = 0xDE436998;
constexpr CK_MECHANISM_TYPE cHMACSHA512KeyGen = 0xDE436999;

// The generic-secret way of generating a key: the last way of every HMAC cipher and the only way
// of CipherGeneric.
const SymmetricGenParams cGenericGen {CKK_GENERIC_SECRET, CKM_GENERIC_SECRET_KEY_GEN};

// Two ways of generating, tried in order: the vendor mechanism for the HMAC key type, then a
// generic secret. The cipher is a MAC cipher with no encryption mechanisms, all of them zero.
SymmetricCipher hmacCipher(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE gen, size_t blockSize)
{
    return SymmetricCipher {{{keyType, gen}, cGenericGen}, blockSize, false, true, 0, 0, 0, 0};
}

// The cipher of a key type found on the token.
const SymmetricCipher* cipherOf(CK_KEY_TYPE keyType)
{
    // A linear search of eight pairs. A type that is not listed gives null, which
    // FindKeysWithAttributes turns into an error for the whole lookup.
    static const std::pair<CK_KEY_TYPE, const SymmetricCipher*> table[] = {
        {CKK_AES, &CipherAES},
        {CKK_DES3, &CipherDES3},
        {CKK_GENERIC_SECRET, &CipherGeneric},
        {CKK_SHA_1_HMAC, &CipherHMACSHA1},
        {CKK_SHA224_HMAC, &CipherHMACSHA224},
        {CKK_SHA256_HMAC, &CipherHMACSHA256},
        {CKK_SHA384_HMAC, &CipherHMACSHA384},
        {CKK_SHA512_HMAC, &CipherHMACSHA512},
    };
    for (const auto& [type, cipher] : table) {
        if (type == keyType) {
            return cipher;
        }
    }
    return nullptr;
}

nuverrors::Result<CK_OBJECT_HANDLE> generateKey(
    detail::Session& s, CK_MECHANISM_TYPE mechanism, const AttributeSet& set)
{
    auto attrs = set.ToSlice();
    auto tmpl = detail::rawTemplate(attrs);
    CK_MECHANISM mech {mechanism, nullptr, 0};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    // On failure the token's return value becomes the error, which GenerateSecretKeyWithAttributes
    // tests with IsTokenError to choose its fallback.
    if (auto rv = s.f->C_GenerateKey(s.handle, &mech, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &h);
        rv != CKR_OK) {
        return TokenError(rv);
    }
    return h;
}

// One block through ECB; what the token returns must be one block.
nuverrors::Error oneBlock(
    detail::State& state, const SecretKey& key, std::span<uint8_t> out, std::span<const uint8_t> in, bool encrypt)
{
    const auto size = key.BlockSize();
    // Only the first block of in is read and only the first block of out is written. For example,
    // AES with a 40-byte input encrypts bytes 0 to 15 and ignores the rest.
    if (in.size() < size || out.size() < size) {
        return nuverrors::New("input and output must hold one block");
    }
    CK_MECHANISM mech {key.Cipher().ECBMech, nullptr, 0};
    // Declared outside the lambda so that the block outlives the session's return to the pool.
    Bytes result;
    NUV_TRY(state.withSession([&](detail::Session& s) -> nuverrors::Error {
        auto block = in.first(size);
        if (encrypt) {
            NUV_TRY_ASSIGN(result, detail::singlePart(s, &mech, key.Handle(), block, size,
                                       &CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_Encrypt));
        } else {
            NUV_TRY_ASSIGN(result, detail::singlePart(s, &mech, key.Handle(), block, size,
                                       &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt));
        }
        return {};
    }));
    // A result of any other length, such as 32 bytes for AES, is refused before anything is copied
    // into out.
    if (result.size() != size) {
        if (encrypt) {
            return nuverrors::Errorf("C_Encrypt: unexpectedly returned {} bytes, wanted {}", result.size(), size);
        }
        return nuverrors::Errorf("C_Decrypt: returned {} bytes, wanted {}", result.size(), size);
    }
    std::copy(result.begin(), result.end(), out.begin());
    return {};
}

} // namespace

// Fields in order: generation ways, block size, encrypt, MAC, then the ECB, CBC, CBC-pad and GCM
// mechanisms. A mechanism is zero where the type has none, as GCM is for DES3.
const SymmetricCipher CipherAES {
    {{CKK_AES, CKM_AES_KEY_GEN}}, 16, true, false, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_AES_GCM};
const SymmetricCipher CipherDES3 {
    {{CKK_DES3, CKM_DES3_KEY_GEN}}, 8, true, false, CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, 0};
// A 64-byte block, as for the SHA-1 and SHA-256 HMAC ciphers; the SHA-384 and SHA-512 ones take
// 128.
const SymmetricCipher CipherGeneric {{cGenericGen}, 64, false, true, 0, 0, 0, 0};
const SymmetricCipher CipherHMACSHA1 = hmacCipher(CKK_SHA_1_HMAC, cHMACSHA1KeyGen, 64);
const SymmetricCipher CipherHMACSHA224 = hmacCipher(CKK_SHA224_HMAC, cHMACSHA224KeyGen, 64);
const SymmetricCipher CipherHMACSHA256 = hmacCipher(CKK_SHA256_HMAC, cHMACSHA256KeyGen, 64);
const SymmetricCipher CipherHMACSHA384 = hmacCipher(CKK_SHA384_HMAC, cHMACSHA384KeyGen, 128);
const SymmetricCipher CipherHMACSHA512 = hmacCipher(CKK_SHA512_HMAC, cHMACSHA512KeyGen, 128);

std::shared_ptr<SecretKey> detail::State::makeSecretKey(
    const std::shared_ptr<State>& self, ObjectHandle handle, const SymmetricCipher& cipher)
{
    return std::shared_ptr<SecretKey>(new SecretKey(self, handle, cipher));
}

nuverrors::Result<std::shared_ptr<SecretKey>> Context::GenerateSecretKey(
    const OptionalBytes& id, int bits, const SymmetricCipher& cipher) const
{
    NUV_TRY(checkOpen());
    NUV_TRY_ASSIGN(auto set, NewAttributeSetWithID(id));
    return GenerateSecretKeyWithAttributes(set, bits, cipher);
}

nuverrors::Result<std::shared_ptr<SecretKey>> Context::GenerateSecretKeyWithLabel(
    const OptionalBytes& id, const OptionalBytes& label, int bits, const SymmetricCipher& cipher) const
{
    NUV_TRY(checkOpen());
    NUV_TRY_ASSIGN(auto set, NewAttributeSetWithIDAndLabel(id, label));
    return GenerateSecretKeyWithAttributes(set, bits, cipher);
}

nuverrors::Result<std::shared_ptr<SecretKey>> Context::GenerateSecretKeyWithAttributes(
    AttributeSet& attributes, int bits, const SymmetricCipher& cipher) const
{
    NUV_TRY(checkOpen());
    // These are defaults only, so a value the caller already set, such as CKA_SENSITIVE false, is
    // kept. The caller's set is changed in place and keeps these additions afterwards.
    attributes.AddIfNotPresent({
        NewAttribute(CKA_CLASS, uint64_t {CKO_SECRET_KEY}),
        NewAttribute(CKA_TOKEN, true),
        NewAttribute(CKA_SIGN, cipher.MAC),
        NewAttribute(CKA_VERIFY, cipher.MAC),
        NewAttribute(CKA_ENCRYPT, cipher.Encrypt),
        NewAttribute(CKA_DECRYPT, cipher.Encrypt),
        NewAttribute(CKA_SENSITIVE, true),
        NewAttribute(CKA_EXTRACTABLE, false),
    });
    // Bits become bytes, so 256 gives a CKA_VALUE_LEN of 32. Zero or less leaves the length to the
    // token, as the DES3 tests rely on.
    if (bits > 0) {
        attributes.Set(CKA_VALUE_LEN, int64_t {bits / 8});
    }
    if (cipher.GenParams.empty()) {
        return nuverrors::New("cipher must have GenParams");
    }
    std::shared_ptr<SecretKey> key;
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        for (size_t i = 0; i < cipher.GenParams.size(); ++i) {
            const auto& gen = cipher.GenParams[i];
            // Each way overwrites the key type, so after a fallback the caller's set holds the
            // generic-secret type.
            attributes.Set(CKA_KEY_TYPE, uint64_t {gen.KeyType});
            auto h = generateKey(s, gen.GenMech, attributes);
            // Only the generic-secret way refused with CKR_ARGUMENTS_BAD is retried. The retry
            // works on a copy, so a second failure leaves the caller's set whole; a success copies
            // the reduced set back into it.
            if (!h && gen.GenMech == CKM_GENERIC_SECRET_KEY_GEN && IsTokenError(h.error(), CKR_ARGUMENTS_BAD)) {
                // Tokens that take no encryption flags on a generic secret.
                auto without = attributes.Copy();
                without.Unset(CKA_ENCRYPT);
                without.Unset(CKA_DECRYPT);
                h = generateKey(s, gen.GenMech, without);
                if (h) {
                    attributes.cloneFrom(without);
                }
            }
            if (h) {
                key = detail::State::makeSecretKey(mState, *h, cipher);
                return {};
            }
            // Only the two template errors move on to the next way. Any other error ends the
            // generation, as does any error from the last way. For example, CKR_MECHANISM_INVALID
            // from a token without the vendor mechanism stops at the first way.
            const bool last = i + 1 == cipher.GenParams.size();
            if (last
                || !(IsTokenError(h.error(), CKR_TEMPLATE_INCONSISTENT)
                     || IsTokenError(h.error(), CKR_ATTRIBUTE_VALUE_INVALID))) {
                return h.error();
            }
        }
        return {};
    }));
    return key;
}

nuverrors::Result<std::shared_ptr<SecretKey>> Context::FindKey(
    const OptionalBytes& id, const OptionalBytes& label) const
{
    NUV_TRY_ASSIGN(auto keys, FindKeys(id, label));
    // No match gives an empty pointer, not an error; with several matches, the first one the token
    // listed is returned.
    return keys.empty() ? std::shared_ptr<SecretKey>() : keys.front();
}

nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> Context::FindKeys(
    const OptionalBytes& id, const OptionalBytes& label) const
{
    NUV_TRY(checkOpen());
    // Fails when both id and label are absent.
    NUV_TRY_ASSIGN(auto set, detail::idOrLabelSet(id, label));
    return FindKeysWithAttributes(set);
}

nuverrors::Result<std::shared_ptr<SecretKey>> Context::FindKeyWithAttributes(const AttributeSet& attributes) const
{
    NUV_TRY_ASSIGN(auto keys, FindKeysWithAttributes(attributes));
    return keys.empty() ? std::shared_ptr<SecretKey>() : keys.front();
}

nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> Context::FindKeysWithAttributes(
    const AttributeSet& attributes) const
{
    NUV_TRY(checkOpen());
    // Refuses a set that already holds CKA_CLASS, and searches with the secret-key class added.
    NUV_TRY_ASSIGN(auto set, detail::withObjectClass(attributes, CKO_SECRET_KEY, "key"));
    std::vector<std::shared_ptr<SecretKey>> keys;
    // The search and the key-type read of every handle share one borrowed session.
    auto find = [&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto handles, detail::findKeysWithAttributes(s, set.ToSlice()));
        for (auto h : handles) {
            std::vector<detail::ReadAttribute> attrs {{CKA_KEY_TYPE, {}}};
            NUV_TRY(detail::getAttributes(s, h, attrs));
            auto keyType = AttributeUint(attrs[0].value.value_or(Bytes {}));
            const auto* cipher = cipherOf(keyType);
            if (cipher == nullptr) {
                // Printed in hex without a prefix, so type 0x33 reads as 33.
                return nuverrors::Errorf("unsupported key type: {:X}", keyType);
            }
            keys.push_back(detail::State::makeSecretKey(mState, h, *cipher));
        }
        return {};
    };
    NUV_TRY(mState->withSession(find));
    return keys;
}

nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> Context::FindAllKeys() const
{
    // An empty set, so only the secret-key class filters.
    return FindKeysWithAttributes(AttributeSet());
}

nuverrors::Error SecretKey::Encrypt(std::span<uint8_t> out, std::span<const uint8_t> in) const
{
    return oneBlock(*mState, *this, out, in, true);
}

nuverrors::Error SecretKey::Decrypt(std::span<uint8_t> out, std::span<const uint8_t> in) const
{
    return oneBlock(*mState, *this, out, in, false);
}

nuverrors::Error SecretKey::Delete() const
{
    // The SecretKey object stays alive, but its handle no longer names anything on the token.
    return mState->withSession([this](detail::Session& s) -> nuverrors::Error {
        if (auto rv = s.f->C_DestroyObject(s.handle, Handle()); rv != CKR_OK) {
            return nuverrors::Errorf("failed to destroy key: {}", TokenError(rv));
        }
        return {};
    });
}

} // namespace nuv::pkcs11store
