// Key pairs on the token: finding private keys, pairing them with their public
// halves, and the public keys as OpenSSL keys.
#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "pkcs11store/internal.hpp"
#include "pkcs11store/tokenvalues.hpp"

namespace nuv::pkcs11store {

namespace {

// One entry of the curve table: the name callers pass, the DER OID and its length, OpenSSL's group
// name, and the field size in bytes.
struct Curve {
    std::string_view name;
    // Fixed at ten bytes; shorter OIDs are zero-padded, so only the first oidLen bytes count.
    std::array<uint8_t, 10> oid; // DER of the namedCurve OID
    size_t oidLen;
    const char* group; // OpenSSL's name; nullptr where the store has no implementation
    // Sets the expected uncompressed point length, 1 + 2 * fieldBytes: 65 bytes for P-256 and 133
    // for P-521.
    size_t fieldBytes;
};

// Searched by name in curveOID, for generation, and by OID in curveByParams, for reading keys
// back; only the second search skips entries without a group.
constexpr Curve cCurves[] = {
    {"P-192", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 10, nullptr, 24},
    {"P-224", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 7, "secp224r1", 28},
    {"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, "prime256v1", 32},
    {"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, "secp384r1", 48},
    {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7, "secp521r1", 66},
    {"K-163", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x01}, 7, nullptr, 21},
    {"K-233", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1A}, 7, nullptr, 30},
    {"K-283", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x10}, 7, nullptr, 36},
    {"K-409", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x24}, 7, nullptr, 52},
    {"K-571", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x26}, 7, nullptr, 72},
    {"B-163", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0F}, 7, nullptr, 21},
    {"B-233", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1B}, 7, nullptr, 30},
    {"B-283", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x11}, 7, nullptr, 36},
    {"B-409", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x25}, 7, nullptr, 52},
    {"B-571", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x27}, 7, nullptr, 72},
};

// Finds the entry whose OID equals params exactly, in length and in every byte, so params with
// trailing bytes find nothing. Entries without an OpenSSL group never match, so keys on those
// curves cannot be built.
const Curve* curveByParams(const Bytes& params)
{
    for (const auto& c : cCurves) {
        if (c.group != nullptr && params.size() == c.oidLen
            && std::equal(params.begin(), params.end(), c.oid.begin())) {
            return &c;
        }
    }
    return nullptr;
}

using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Callers treat a null result as failure and check for it before using the number.
BigNum bignum(const Bytes& be) { return BigNum(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), BN_free); }

// A public key of the given type from a parameter builder's content.
nuverrors::Result<PublicKey> fromParams(const char* type, OSSL_PARAM_BLD* bld)
{
    // The parameters are copied out of the builder here, after every push, so the BIGNUMs pushed
    // into it must stay alive until this call.
    Params params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        // Clears OpenSSL's error queue so that this failure leaves nothing behind for a later,
        // unrelated check to find.
        ERR_clear_error();
        return nuverrors::Errorf("can't build {} public key", type);
    }
    return PublicKey(key, EVP_PKEY_free);
}

// Reads the types in one non-strict call and returns their values in the same order. An attribute
// the token lacks becomes an empty vector, so the parsing that follows rejects it, not this read.
nuverrors::Result<std::vector<Bytes>> readValues(
    detail::Session& s, CK_OBJECT_HANDLE obj, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    std::vector<detail::ReadAttribute> attrs;
    for (auto t : types) {
        attrs.push_back({t, {}});
    }
    NUV_TRY(detail::getAttributes(s, obj, attrs));
    std::vector<Bytes> out;
    for (auto& a : attrs) {
        out.push_back(a.value.value_or(Bytes {}));
    }
    return out;
}

} // namespace

nuverrors::Result<PublicKey> detail::rsaPublicKey(const Bytes& modulus, const Bytes& exponent)
{
    auto n = bignum(modulus);
    auto e = bignum(exponent);
    // The exponent must be greater than 1 and fit in 32 bits: an empty exponent gives zero and
    // fails the second test, while a nine-byte one fails the first.
    if (!n || !e || BN_num_bits(e.get()) > 32 || BN_cmp(e.get(), BN_value_one()) <= 0) {
        return nuverrors::Wrap(ErrMalformedRSAKey);
    }
    // n and e stay alive until fromParams has copied them out of the builder.
    ParamBld bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nuverrors::New("can't build RSA public key");
    }
    return fromParams("RSA", bld.get());
}

namespace {

// The octets of one DER OCTET STRING, and nothing after it.
nuverrors::Result<Bytes> unmarshalEcPoint(const Bytes& der, const Curve& curve)
{
    // Parses the DER header and returns the content's offset and length. For {0x04, 0x41, ...} the
    // length is in short form: off 2, len 65. For {0x04, 0x81, 0x85, ...} the high bit says one
    // length byte follows, so len is 0x85 = 133 and off is 3.
    auto asn1 = [&]() -> nuverrors::Result<std::pair<size_t, size_t>> {
        if (der.size() < 2 || der[0] != 0x04) {
            return nuverrors::New("not an OCTET STRING");
        }
        size_t len = der[1];
        size_t off = 2;
        if (len & 0x80) {
            size_t n = len & 0x7F;
            // A zero count, or one longer than size_t, is refused so the shifts below cannot
            // overflow; the count bytes must also be present.
            if (n == 0 || n > sizeof(size_t) || der.size() < off + n) {
                return nuverrors::New("bad length");
            }
            len = 0;
            for (size_t i = 0; i < n; ++i) {
                len = len << 8 | der[off + i];
            }
            off += n;
        }
        // off never exceeds der.size() at this point, so the subtraction cannot wrap.
        if (der.size() - off < len) {
            return nuverrors::New("data truncated");
        }
        return std::pair {off, len};
    }();
    if (!asn1) {
        return nuverrors::Errorf("elliptic curve point is invalid ASN.1: {}", asn1.error());
    }
    auto [off, len] = *asn1;
    // The OCTET STRING must fill der exactly; any trailing bytes are an error.
    if (off + len != der.size()) {
        return nuverrors::New("unexpected data found when parsing elliptic curve point");
    }
    Bytes point(der.begin() + static_cast<ptrdiff_t>(off), der.end());
    // Only an uncompressed point, starting with 0x04, of the curve's full size is accepted: 65
    // bytes for P-256.
    if (point.size() != 1 + 2 * curve.fieldBytes || point[0] != 0x04) {
        return nuverrors::New("failed to parse elliptic curve point");
    }
    return point;
}

} // namespace

nuverrors::Result<PublicKey> detail::ecPublicKey(const Bytes& params, const Bytes& ecPoint)
{
    // The curve is identified from CKA_EC_PARAMS; a table curve without an OpenSSL group also gets
    // ErrUnsupportedCurve here.
    const auto* curve = curveByParams(params);
    if (curve == nullptr) {
        return nuverrors::Wrap(ErrUnsupportedCurve);
    }
    NUV_TRY_ASSIGN(auto point, unmarshalEcPoint(ecPoint, *curve));
    ParamBld bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return nuverrors::New("can't build EC public key");
    }
    // Building the key checks that the point lies on the curve.
    auto key = fromParams("EC", bld.get());
    if (!key) {
        // OpenSSL's own error is replaced by this message, so a point off the curve reads the same
        // as a malformed one.
        return nuverrors::New("failed to parse elliptic curve point");
    }
    return key;
}

// values holds P, Q, G and the public value, in the order of names below.
nuverrors::Result<PublicKey> detail::dsaPublicKey(const std::array<Bytes, 4>& values)
{
    ParamBld bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    const char* names[] = {
        OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY};
    // The BIGNUMs are kept in nums until fromParams has run, because the builder needs them to
    // stay valid until its parameters are made.
    std::vector<BigNum> nums;
    for (size_t i = 0; i < 4; ++i) {
        nums.push_back(bignum(values[i]));
        if (!bld || !nums.back() || OSSL_PARAM_BLD_push_BN(bld.get(), names[i], nums.back().get()) != 1) {
            return nuverrors::New("can't build DSA public key");
        }
    }
    return fromParams("DSA", bld.get());
}

namespace {

nuverrors::Result<PublicKey> exportRSAPublicKey(detail::Session& s, CK_OBJECT_HANDLE obj)
{
    NUV_TRY_ASSIGN(auto values, readValues(s, obj, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}));
    return detail::rsaPublicKey(values[0], values[1]);
}

nuverrors::Result<PublicKey> exportECDSAPublicKey(detail::Session& s, CK_OBJECT_HANDLE obj)
{
    NUV_TRY_ASSIGN(auto values, readValues(s, obj, {CKA_EC_PARAMS, CKA_EC_POINT}));
    return detail::ecPublicKey(values[0], values[1]);
}

nuverrors::Result<PublicKey> exportDSAPublicKey(detail::Session& s, CK_OBJECT_HANDLE obj)
{
    NUV_TRY_ASSIGN(auto values, readValues(s, obj, {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE}));
    return detail::dsaPublicKey({values[0], values[1], values[2], values[3]});
}

using Exporter = nuverrors::Result<PublicKey> (*)(detail::Session&, CK_OBJECT_HANDLE);

// Maps a kind to its exporter; exportPublicKey calls the result directly.
Exporter exporterOf(KeyKind kind)
{
    switch (kind) {
    case KeyKind::RSA:
        return exportRSAPublicKey;
    case KeyKind::ECDSA:
        return exportECDSAPublicKey;
    case KeyKind::DSA:
        return exportDSAPublicKey;
    }
    return nullptr;
}

// Builds a template from only the values given. With all four absent the template is empty, and
// under PKCS#11 an empty template matches every object.
nuverrors::Result<std::vector<CK_OBJECT_HANDLE>> findKeys(detail::Session& s, const OptionalBytes& id,
    const OptionalBytes& label, std::optional<CK_OBJECT_CLASS> cls, std::optional<CK_KEY_TYPE> keyType)
{
    std::vector<Attribute> tmpl;
    if (cls) {
        tmpl.push_back(NewAttribute(CKA_CLASS, uint64_t {*cls}));
    }
    if (keyType) {
        tmpl.push_back(NewAttribute(CKA_KEY_TYPE, uint64_t {*keyType}));
    }
    if (id) {
        tmpl.push_back(NewAttribute(CKA_ID, *id));
    }
    if (label) {
        tmpl.push_back(NewAttribute(CKA_LABEL, *label));
    }
    return detail::findKeysWithAttributes(s, tmpl);
}

// The first match, or CK_INVALID_HANDLE.
nuverrors::Result<CK_OBJECT_HANDLE> findKey(detail::Session& s, const OptionalBytes& id, const OptionalBytes& label,
    std::optional<CK_OBJECT_CLASS> cls, std::optional<CK_KEY_TYPE> keyType)
{
    NUV_TRY_ASSIGN(auto handles, findKeys(s, id, label, cls, keyType));
    // An empty result is not an error; callers test for CK_INVALID_HANDLE.
    return handles.empty() ? CK_INVALID_HANDLE : handles.front();
}

// A private key paired with its public key, plus the certificate with the same ID, which is empty
// if none was found.
struct KeyPair {
    std::shared_ptr<Signer> key;
    Certificate cert;
};

// The public key object of a private key: by id and label, a token that
// refuses an empty label in a template searched by id for an empty label,
// then by id alone.
nuverrors::Result<CK_OBJECT_HANDLE> findPublicHalf(
    detail::Session& s, const Bytes& id, const OptionalBytes& label, CK_KEY_TYPE keyType)
{
    // Any error except the token refusing an absent or empty label is returned as is. On that
    // refusal, the public objects with the ID are checked one by one, and the first with no label
    // or an empty one wins. If the first search finds nothing, or no unlabelled object is found,
    // control falls through to the search by ID alone.
    auto byLabel = findKey(s, id, label, CKO_PUBLIC_KEY, keyType);
    if (!byLabel) {
        if ((label && !label->empty()) || !IsTokenError(byLabel.error(), CKR_TEMPLATE_INCONSISTENT)) {
            return byLabel.error();
        }
        NUV_TRY_ASSIGN(auto handles, findKeys(s, id, std::nullopt, CKO_PUBLIC_KEY, keyType));
        for (auto h : handles) {
            std::vector<detail::ReadAttribute> attrs {{CKA_LABEL, {}}};
            NUV_TRY(detail::getAttributes(s, h, attrs));
            if (!attrs[0].value || attrs[0].value->empty()) {
                return h;
            }
        }
    } else if (*byLabel != CK_INVALID_HANDLE) {
        return *byLabel;
    }
    auto any = findKey(s, id, std::nullopt, CKO_PUBLIC_KEY, keyType);
    // Any error of this last search counts as no match, so the caller may still pair the key
    // through a certificate.
    return any ? *any : CK_INVALID_HANDLE;
}

nuverrors::Result<KeyPair> makeKeyPair(
    const std::shared_ptr<detail::State>& state, detail::Session& s, CK_OBJECT_HANDLE privHandle)
{
    // A non-strict read: a missing ID, label or type comes back absent instead of failing.
    std::vector<detail::ReadAttribute> attrs {{CKA_ID, {}}, {CKA_LABEL, {}}, {CKA_KEY_TYPE, {}}};
    NUV_TRY(detail::getAttributes(s, privHandle, attrs));
    const auto& id = attrs[0].value;
    const auto& label = attrs[1].value;
    const CK_KEY_TYPE keyType = AttributeUint(attrs[2].value.value_or(Bytes {}));
    // ErrNoKeyID is skippable, so findKeyPairs passes over such keys.
    if (!id || id->empty()) {
        return nuverrors::Wrap(ErrNoKeyID);
    }

    NUV_TRY_ASSIGN(auto pubHandle, findPublicHalf(s, *id, label, keyType));
    // Errors of the certificate search are dropped; the pair simply has no certificate.
    auto cert = detail::findCertificate(s, id, std::nullopt, std::nullopt);
    Certificate certificate = cert ? *cert : Certificate();
    // With neither a public object nor a certificate there is no public key to report;
    // ErrNoPublicKey is skippable too.
    if (pubHandle == CK_INVALID_HANDLE && !certificate) {
        return nuverrors::Wrap(ErrNoPublicKey);
    }

    KeyKind kind {};
    switch (keyType) {
    case CKK_RSA:
        kind = KeyKind::RSA;
        break;
    case CKK_DSA:
        kind = KeyKind::DSA;
        break;
    case CKK_EC:
        kind = KeyKind::ECDSA;
        break;
    default:
        // This check comes after the public-half and certificate searches, and its error is not
        // skippable, so one key of an unknown type fails a whole findKeyPairs.
        return nuverrors::Errorf("unsupported key type: {:X}", keyType);
    }

    PublicKey pub;
    if (pubHandle != CK_INVALID_HANDLE) {
        NUV_TRY_ASSIGN(pub, detail::exportPublicKey(s, kind, pubHandle));
    } else {
        // The public key object wins; the certificate's key serves only without one.
        pub = PublicKey(X509_get_pubkey(certificate.get()), EVP_PKEY_free);
        if (!pub) {
            ERR_clear_error();
            return nuverrors::New("can't read the certificate's public key");
        }
    }
    return KeyPair {state->makeSigner(state, kind, privHandle, pubHandle, std::move(pub)), std::move(certificate)};
}

bool skippable(const nuverrors::Error& err)
{
    return nuverrors::Is(err, ErrNoKeyID) || nuverrors::Is(err, ErrNoPublicKey);
}

// Every private key matching tmpl, paired; keys without id or public half are skipped.
nuverrors::Result<std::vector<KeyPair>> findKeyPairs(
    const std::shared_ptr<detail::State>& state, detail::Session& s, std::vector<Attribute> tmpl)
{
    // All pairing runs on the one borrowed session, in the token's order of the private keys.
    NUV_TRY_ASSIGN(auto handles, detail::findKeysWithAttributes(s, tmpl));
    std::vector<KeyPair> out;
    for (auto h : handles) {
        auto pair = makeKeyPair(state, s, h);
        if (!pair) {
            if (skippable(pair.error())) {
                continue;
            }
            return pair.error();
        }
        out.push_back(std::move(*pair));
    }
    return out;
}

} // namespace

namespace detail {

nuverrors::Result<PublicKey> exportPublicKey(Session& s, KeyKind kind, CK_OBJECT_HANDLE obj)
{
    // kind must be one of the three that exporterOf handles.
    return exporterOf(kind)(s, obj);
}

std::optional<Bytes> curveOID(std::string_view name)
{
    for (const auto& c : cCurves) {
        if (c.name == name) {
            // Copies only the first oidLen bytes, dropping the array's zero padding.
            return Bytes(c.oid.begin(), c.oid.begin() + static_cast<ptrdiff_t>(c.oidLen));
        }
    }
    return std::nullopt;
}

nuverrors::Result<AttributeSet> idOrLabelSet(const OptionalBytes& id, const OptionalBytes& label)
{
    // At least one of the two is required; an empty but present value still counts as given.
    if (!id && !label) {
        return nuverrors::New("id and label cannot both be nil");
    }
    AttributeSet set;
    if (id) {
        set.Set(CKA_ID, *id);
    }
    if (label) {
        set.Set(CKA_LABEL, *label);
    }
    return set;
}

nuverrors::Result<AttributeSet> withObjectClass(
    const AttributeSet& attributes, CK_OBJECT_CLASS cls, std::string_view what)
{
    // The class is set here, so a caller's own class would conflict. The caller's set is copied,
    // not changed.
    if (attributes.Has(CKA_CLASS)) {
        return nuverrors::Errorf("{} attribute set must not contain CkaClass", what);
    }
    auto set = attributes.Copy();
    set.Set(CKA_CLASS, uint64_t {cls});
    return set;
}

} // namespace detail

Signer::Signer(
    std::shared_ptr<detail::State> state, KeyKind kind, ObjectHandle handle, ObjectHandle pubKeyHandle, PublicKey pub)
    : Object(std::move(state), handle), mKind(kind), mPubKeyHandle(pubKeyHandle), mPublic(std::move(pub))
{
}

std::shared_ptr<Signer> detail::State::makeSigner(
    const std::shared_ptr<State>& self, KeyKind kind, ObjectHandle handle, ObjectHandle pub, PublicKey key)
{
    // RSA keys become a SignerDecrypter so they can also decrypt; asRSA in generate.cpp downcasts
    // on this basis.
    if (kind == KeyKind::RSA) {
        return std::shared_ptr<Signer>(new SignerDecrypter(self, kind, handle, pub, std::move(key)));
    }
    return std::shared_ptr<Signer>(new Signer(self, kind, handle, pub, std::move(key)));
}

nuverrors::Result<std::shared_ptr<Signer>> Context::FindKeyPair(
    const OptionalBytes& id, const OptionalBytes& label) const
{
    NUV_TRY_ASSIGN(auto keys, FindKeyPairs(id, label));
    // No match is a success with a null pointer, not an error.
    return keys.empty() ? std::shared_ptr<Signer>() : keys.front();
}

nuverrors::Result<std::vector<std::shared_ptr<Signer>>> Context::FindKeyPairs(
    const OptionalBytes& id, const OptionalBytes& label) const
{
    NUV_TRY(checkOpen());
    NUV_TRY_ASSIGN(auto set, detail::idOrLabelSet(id, label));
    return FindKeyPairsWithAttributes(set);
}

nuverrors::Result<std::shared_ptr<Signer>> Context::FindKeyPairWithAttributes(const AttributeSet& attributes) const
{
    NUV_TRY_ASSIGN(auto keys, FindKeyPairsWithAttributes(attributes));
    return keys.empty() ? std::shared_ptr<Signer>() : keys.front();
}

nuverrors::Result<std::vector<std::shared_ptr<Signer>>> Context::FindKeyPairsWithAttributes(
    const AttributeSet& attributes) const
{
    NUV_TRY(checkOpen());
    // The search is limited to private keys, and each one is then paired with its public half.
    NUV_TRY_ASSIGN(auto set, detail::withObjectClass(attributes, CKO_PRIVATE_KEY, "keypair"));
    std::vector<std::shared_ptr<Signer>> keys;
    // keys is filled inside the session step and returned only after withSession succeeds.
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto pairs, findKeyPairs(mState, s, set.ToSlice()));
        for (auto& p : pairs) {
            keys.push_back(std::move(p.key));
        }
        return {};
    }));
    return keys;
}

nuverrors::Result<std::vector<std::shared_ptr<Signer>>> Context::FindAllKeyPairs() const
{
    // An empty set leaves only the class filter, so every private key on the token is tried.
    return FindKeyPairsWithAttributes(AttributeSet());
}

nuverrors::Result<std::vector<PairedCertificate>> Context::FindAllPairedCertificates() const
{
    NUV_TRY(checkOpen());
    std::vector<PairedCertificate> out;
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        // The class is set directly here instead of through withObjectClass; pairs without a
        // certificate are dropped below.
        NUV_TRY_ASSIGN(auto pairs, findKeyPairs(mState, s, {NewAttribute(CKA_CLASS, uint64_t {CKO_PRIVATE_KEY})}));
        for (auto& p : pairs) {
            if (p.cert) {
                out.push_back(PairedCertificate {{detail::CertificateDER(p.cert.get())}, p.cert, std::move(p.key)});
            }
        }
        return {};
    }));
    return out;
}

} // namespace nuv::pkcs11store
