// Key pairs made on the token, their deletion, and attribute reads of keys.
#include "pkcs11store/internal.hpp"

namespace nuv::pkcs11store {

namespace {

// The recipe handed to generate: the mechanism, the kind passed on to exportPublicKey and
// makeSigner, and default attributes for each half. The caller's sets win over these defaults,
// type by type.
struct Defaults {
    CK_MECHANISM_TYPE mechanism;
    KeyKind kind;
    std::vector<Attribute> pub;
    std::vector<Attribute> priv;
};

// Strips leading zero bytes from a big-endian integer, so {0x00, 0x00, 0x8F, 0x01} becomes {0x8F,
// 0x01}; an empty or all-zero input yields an empty result.
Bytes trimmedBigEndian(const Bytes& b)
{
    auto first = std::find_if(b.begin(), b.end(), [](uint8_t v) { return v != 0; });
    return Bytes(first, b.end());
}

// Private-half defaults for every key type: a token object that signs, stays sensitive and cannot
// be extracted. decrypt adds CKA_DECRYPT and is set only for RSA, giving five entries with it and
// four without. No class or key type is set here.
std::vector<Attribute> privateDefaults(bool decrypt)
{
    std::vector<Attribute> out {NewAttribute(CKA_TOKEN, true), NewAttribute(CKA_SIGN, true)};
    if (decrypt) {
        out.push_back(NewAttribute(CKA_DECRYPT, true));
    }
    out.push_back(NewAttribute(CKA_SENSITIVE, true));
    out.push_back(NewAttribute(CKA_EXTRACTABLE, false));
    return out;
}

// Public-half defaults: class, key type, token object and verify. Each generator appends its
// algorithm's parameters to these four.
std::vector<Attribute> publicDefaults(CK_KEY_TYPE keyType)
{
    return {NewAttribute(CKA_CLASS, uint64_t {CKO_PUBLIC_KEY}), NewAttribute(CKA_KEY_TYPE, uint64_t {keyType}),
        NewAttribute(CKA_TOKEN, true), NewAttribute(CKA_VERIFY, true)};
}

// Where the caller's sets leave a type out, the defaults fill it; the sets are changed in place.
nuverrors::Result<std::shared_ptr<Signer>> generate(
    const std::shared_ptr<detail::State>& state, AttributeSet& pub, AttributeSet& priv, const Defaults& defaults)
{
    // AddIfNotPresent only adds types the caller's set lacks, so a caller's CKA_TOKEN false on the
    // public set survives while the private set still gets true.
    pub.AddIfNotPresent(defaults.pub);
    priv.AddIfNotPresent(defaults.priv);
    std::shared_ptr<Signer> key;
    // key is filled inside the step and returned only after withSession reports success; on any
    // failure the caller gets the error instead.
    NUV_TRY(state->withSession([&](detail::Session& s) -> nuverrors::Error {
        auto pubAttrs = pub.ToSlice();
        auto privAttrs = priv.ToSlice();
        // rawTemplate points into pubAttrs and privAttrs, so those vectors must stay alive and
        // unchanged until C_GenerateKeyPair returns.
        auto pubTmpl = detail::rawTemplate(pubAttrs);
        auto privTmpl = detail::rawTemplate(privAttrs);
        // These key-pair mechanisms take no parameter, hence the null pointer and zero length.
        CK_MECHANISM mech {defaults.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE pubHandle = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE privHandle = CK_INVALID_HANDLE;
        if (auto rv = s.f->C_GenerateKeyPair(s.handle, &mech, pubTmpl.data(), static_cast<CK_ULONG>(pubTmpl.size()),
                privTmpl.data(), static_cast<CK_ULONG>(privTmpl.size()), &pubHandle, &privHandle);
            rv != CKR_OK) {
            // Nothing was created when generation fails, so only the wrapped token error goes
            // back.
            return TokenError(rv);
        }
        // A failure here leaves both objects on the token.
        NUV_TRY_ASSIGN(auto pubKey, detail::exportPublicKey(s, defaults.kind, pubHandle));
        // The signer keeps both handles so that Delete can destroy both halves later. For RSA it
        // is a SignerDecrypter, which asRSA relies on.
        key = detail::State::makeSigner(state, defaults.kind, privHandle, pubHandle, std::move(pubKey));
        return {};
    }));
    return key;
}

// The id (and label) variants: both objects carry the same values.
template <class F>
auto withIDSets(const OptionalBytes& id, const std::optional<OptionalBytes>& label, F generateWith)
    -> decltype(generateWith(std::declval<AttributeSet&>(), std::declval<AttributeSet&>()))
{
    // Building the set can fail before any token call; for example, a present but empty inner
    // label gives "label cannot be nil". The return type follows generateWith, so one helper
    // serves both the RSA and the Signer results.
    auto pub = label ? NewAttributeSetWithIDAndLabel(id, *label) : NewAttributeSetWithID(id);
    if (!pub) {
        return pub.error();
    }
    // A copy rather than a shared set: the ID and label match, but the public and private defaults
    // added later go into separate sets.
    auto priv = pub->Copy();
    return generateWith(*pub, priv);
}

nuverrors::Result<std::shared_ptr<SignerDecrypter>> asRSA(nuverrors::Result<std::shared_ptr<Signer>> key)
{
    if (!key) {
        return key.error();
    }
    // The downcast holds because makeSigner builds a SignerDecrypter whenever the kind is
    // KeyKind::RSA, and the RSA generator always passes that kind.
    return std::static_pointer_cast<SignerDecrypter>(*key);
}

} // namespace

nuverrors::Result<std::shared_ptr<SignerDecrypter>> Context::GenerateRSAKeyPair(const OptionalBytes& id, int bits) const
{
    // Checked here as well as in the WithAttributes variant, so a closed context fails before any
    // attribute set is built.
    NUV_TRY(checkOpen());
    return withIDSets(id, std::nullopt,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateRSAKeyPairWithAttributes(pub, priv, bits); });
}

nuverrors::Result<std::shared_ptr<SignerDecrypter>> Context::GenerateRSAKeyPairWithLabel(
    const OptionalBytes& id, const OptionalBytes& label, int bits) const
{
    NUV_TRY(checkOpen());
    return withIDSets(id, label,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateRSAKeyPairWithAttributes(pub, priv, bits); });
}

nuverrors::Result<std::shared_ptr<SignerDecrypter>> Context::GenerateRSAKeyPairWithAttributes(
    AttributeSet& pub, AttributeSet& priv, int bits) const
{
    NUV_TRY(checkOpen());
    // RSA public template: the four shared entries plus encrypt, public exponent and modulus size,
    // seven in all. With an ID added by withIDSets, the token receives eight public and six
    // private entries.
    auto pubDefaults = publicDefaults(CKK_RSA);
    pubDefaults.push_back(NewAttribute(CKA_ENCRYPT, true));
    pubDefaults.push_back(NewAttribute(CKA_PUBLIC_EXPONENT, Bytes {0x01, 0x00, 0x01}));
    // bits reaches the token as given; no range is checked here, so the token decides which sizes
    // it accepts.
    pubDefaults.push_back(NewAttribute(CKA_MODULUS_BITS, int64_t {bits}));
    return asRSA(
        generate(mState, pub, priv, {CKM_RSA_PKCS_KEY_PAIR_GEN, KeyKind::RSA, pubDefaults, privateDefaults(true)}));
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateECDSAKeyPair(
    const OptionalBytes& id, std::string_view curve) const
{
    NUV_TRY(checkOpen());
    return withIDSets(id, std::nullopt,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateECDSAKeyPairWithAttributes(pub, priv, curve); });
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateECDSAKeyPairWithLabel(
    const OptionalBytes& id, const OptionalBytes& label, std::string_view curve) const
{
    NUV_TRY(checkOpen());
    return withIDSets(id, label,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateECDSAKeyPairWithAttributes(pub, priv, curve); });
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateECDSAKeyPairWithAttributes(
    AttributeSet& pub, AttributeSet& priv, std::string_view curve) const
{
    NUV_TRY(checkOpen());
    // curveOID matches names across the whole table, including entries whose OpenSSL group is
    // null. Such a curve passes here, the token makes the pair, and only exportPublicKey then
    // rejects it.
    auto oid = detail::curveOID(curve);
    if (!oid) {
        // An unknown name fails before any token call.
        return nuverrors::Wrap(ErrUnsupportedCurve);
    }
    auto pubDefaults = publicDefaults(CKK_EC);
    // The curve reaches the token only as CKA_EC_PARAMS, holding the OID's DER bytes.
    pubDefaults.push_back(NewAttribute(CKA_EC_PARAMS, *oid));
    return generate(mState, pub, priv, {CKM_EC_KEY_PAIR_GEN, KeyKind::ECDSA, pubDefaults, privateDefaults(false)});
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateDSAKeyPair(
    const OptionalBytes& id, const DSAParameters& params) const
{
    NUV_TRY(checkOpen());
    return withIDSets(id, std::nullopt,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateDSAKeyPairWithAttributes(pub, priv, params); });
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateDSAKeyPairWithLabel(
    const OptionalBytes& id, const OptionalBytes& label, const DSAParameters& params) const
{
    NUV_TRY(checkOpen());
    return withIDSets(id, label,
        [&](AttributeSet& pub, AttributeSet& priv) { return GenerateDSAKeyPairWithAttributes(pub, priv, params); });
}

nuverrors::Result<std::shared_ptr<Signer>> Context::GenerateDSAKeyPairWithAttributes(
    AttributeSet& pub, AttributeSet& priv, const DSAParameters& params) const
{
    NUV_TRY(checkOpen());
    auto pubDefaults = publicDefaults(CKK_DSA);
    // P, Q and G are stripped of leading zero bytes before they go into the public template.
    pubDefaults.push_back(NewAttribute(CKA_PRIME, trimmedBigEndian(params.P)));
    pubDefaults.push_back(NewAttribute(CKA_SUBPRIME, trimmedBigEndian(params.Q)));
    pubDefaults.push_back(NewAttribute(CKA_BASE, trimmedBigEndian(params.G)));
    return generate(mState, pub, priv, {CKM_DSA_KEY_PAIR_GEN, KeyKind::DSA, pubDefaults, privateDefaults(false)});
}

nuverrors::Error Signer::Delete() const
{
    // Each destroy borrows its own session and prefixes any token error with what it was
    // destroying.
    auto destroy = [this](CK_OBJECT_HANDLE obj, std::string_view what) {
        return mState->withSession([&](detail::Session& s) -> nuverrors::Error {
            if (auto rv = s.f->C_DestroyObject(s.handle, obj); rv != CKR_OK) {
                return nuverrors::Errorf("failed to destroy {}: {}", what, TokenError(rv));
            }
            return {};
        });
    };
    // The private half goes first. If the token refuses it, the public half is not attempted and
    // both objects stay, so Delete can simply be called again.
    NUV_TRY(destroy(Handle(), "key"));
    return destroy(mPubKeyHandle, "public key");
}

namespace {

nuverrors::Result<AttributeSet> readAttributes(
    detail::State& state, CK_OBJECT_HANDLE obj, const std::vector<AttributeType>& types)
{
    // One slot per requested type; getAttributes fills in a value for each one the token returns.
    std::vector<detail::ReadAttribute> attrs;
    for (auto t : types) {
        attrs.push_back({t, {}});
    }
    // A strict read: an attribute the token refuses, such as a sensitive one, fails the whole call
    // instead of coming back absent.
    NUV_TRY(state.withSession([&](detail::Session& s) { return detail::getAttributes(s, obj, attrs, true); }));
    AttributeSet out;
    std::vector<Attribute> found;
    for (auto& a : attrs) {
        // Types that come back without a value are left out of the set.
        if (a.value) {
            found.push_back(Attribute {a.type, std::move(*a.value)});
        }
    }
    // The first of each type.
    out.AddIfNotPresent(found);
    return out;
}

std::optional<Attribute> oneOf(const AttributeSet& set, AttributeType type)
{
    const auto* a = set.Get(type);
    // Returns a copy, so the result outlives the set it came from.
    return a == nullptr ? std::nullopt : std::optional<Attribute>(*a);
}

} // namespace

nuverrors::Result<AttributeSet> Context::GetAttributes(const Object& key, const std::vector<AttributeType>& types) const
{
    NUV_TRY(checkOpen());
    // Both key pairs and secret keys are accepted; the read uses the key's own handle, which for a
    // pair is the private half.
    if (dynamic_cast<const Signer*>(&key) == nullptr && dynamic_cast<const SecretKey*>(&key) == nullptr) {
        return nuverrors::New("not a PKCS#11 key");
    }
    return readAttributes(*mState, key.Handle(), types);
}

nuverrors::Result<std::optional<Attribute>> Context::GetAttribute(const Object& key, AttributeType type) const
{
    NUV_TRY_ASSIGN(auto set, GetAttributes(key, {type}));
    // Yields an empty optional when the read succeeds but the set holds no such type.
    return oneOf(set, type);
}

nuverrors::Result<AttributeSet> Context::GetPubAttributes(
    const Object& key, const std::vector<AttributeType>& types) const
{
    NUV_TRY(checkOpen());
    // Only key pairs have a public half, so a SecretKey is refused with this message.
    const auto* pair = dynamic_cast<const Signer*>(&key);
    if (pair == nullptr) {
        return nuverrors::New("not an asymmetric PKCS#11 key");
    }
    // Reads the public key object, for example CKA_MODULUS of an RSA pair.
    return readAttributes(*mState, pair->PubKeyHandle(), types);
}

nuverrors::Result<std::optional<Attribute>> Context::GetPubAttribute(const Object& key, AttributeType type) const
{
    NUV_TRY_ASSIGN(auto set, GetPubAttributes(key, {type}));
    return oneOf(set, type);
}

} // namespace nuv::pkcs11store
