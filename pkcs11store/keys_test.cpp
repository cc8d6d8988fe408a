/*
 * Tests how a Context finds key pairs on a SoftHSM token, and how the signers it returns sign and
 * decrypt. Each test imports or generates keys through mHSM, opens a Context, and checks results
 * against OpenSSL's view of the same keys. Tests that inspect or change token traffic open with
 * forwarded() and use mForward to record PKCS#11 calls and to inject answers or failures. One RSA
 * key and one P-256 key are made once for the whole program and shared by every test.
 */
#include <cstring>
#include <thread>

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/testtoken.hpp"
#include "testing/crypto.hpp"
#include "testing/pki.hpp"

namespace nuv::pkcs11store {
namespace {

using nuv::testing::P11Rule;
using Kind = P11Rule::Kind;
using nuv::testing::Digest;
using nuv::testing::PKeyPtr;
using nuv::testing::SignPadding;
using nuv::testing::Verifies;

// Keys are slow to make under the sanitizers: one of each for the program.
EVP_PKEY* rsaKey()
{
    // Made on the first call and kept for the program's life, so later calls return the same key.
    // C++ runs the initialisation of a function-local static only once, even with concurrent
    // callers.
    static PKeyPtr key = nuv::testing::MakeRSAKey(2048);
    return key.get();
}

// Each call makes a fresh key on the named curve. Unlike p256Key, nothing is cached.
PKeyPtr ecKey(const char* curve) { return PKeyPtr(EVP_EC_gen(curve)); }

EVP_PKEY* p256Key()
{
    static PKeyPtr key = ecKey("P-256");
    return key.get();
}

// Reads a mechanism parameter's raw bytes as an array of unsigned long, the layout PKCS#11
// parameter structs use. Trailing bytes that do not fill a whole unsigned long are dropped: 20
// bytes with 8-byte longs give 2 values, and empty input gives an empty vector.
std::vector<unsigned long> ulongs(const Bytes& bytes)
{
    std::vector<unsigned long> out(bytes.size() / sizeof(unsigned long));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(unsigned long));
    return out;
}

class KeyTest : public TokenTest {
protected:
    // Fixed ids: RSA goes under id 01 with label "tls" and P-256 under id 02 with label "ec", and
    // the tests look them up as Bytes {1} and Bytes {2}. A non-empty return is an import error and
    // aborts the test.
    void importRSA() { ASSERT_EQ(mHSM->ImportKey(rsaKey(), "01", "tls"), ""); }
    void importEC() { ASSERT_EQ(mHSM->ImportKey(p256Key(), "02", "ec"), ""); }

    // A failed lookup is recorded as a test failure and comes back as nullptr, so callers need
    // only ASSERT_TRUE on the pointer. A lookup that succeeds but finds nothing also gives
    // nullptr.
    std::shared_ptr<Signer> find(Context& ctx, const OptionalBytes& id, const OptionalBytes& label)
    {
        auto key = ctx.FindKeyPair(id, label);
        EXPECT_TRUE(key) << key.error().Message();
        return key ? *key : nullptr;
    }
};

TEST_F(KeyTest, FindsKeyPairsByIDAndLabel)
{
    importRSA();
    importEC();
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);

    struct Case {
        const char* name;
        OptionalBytes id;
        OptionalBytes label;
        EVP_PKEY* want; // nullptr: none found
        KeyKind kind;
    };
    // Cases give an id alone, a label alone, or both. With both, they must name the same key or
    // nothing is found.
    const Case cases[] = {
        {"RSA by id and label", Bytes {1}, bytesOf("tls"), rsaKey(), KeyKind::RSA},
        {"RSA by id", Bytes {1}, std::nullopt, rsaKey(), KeyKind::RSA},
        {"EC by label", std::nullopt, bytesOf("ec"), p256Key(), KeyKind::ECDSA},
        {"EC by id and label", Bytes {2}, bytesOf("ec"), p256Key(), KeyKind::ECDSA},
        {"id and label of different keys", Bytes {1}, bytesOf("ec"), nullptr, {}},
        {"empty label is a value", Bytes {1}, Bytes {}, nullptr, {}},
        {"unknown id", Bytes {9}, std::nullopt, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = ctx->FindKeyPair(c.id, c.label);
        ASSERT_TRUE(key) << key.error().Message();
        // A lookup with no match is a success holding nullptr, not an error.
        if (c.want == nullptr) {
            EXPECT_EQ(*key, nullptr);
            continue;
        }
        ASSERT_NE(*key, nullptr);
        EXPECT_EQ((*key)->Kind(), c.kind);
        EXPECT_TRUE(samePublicKey((*key)->Public().get(), c.want));
        // A non-zero handle shows that the public half came from a public key object on the token.
        EXPECT_NE((*key)->PubKeyHandle(), 0u);
        // Only RSA keys decrypt.
        EXPECT_EQ(dynamic_cast<SignerDecrypter*>(key->get()) != nullptr, c.kind == KeyKind::RSA);
    }

    // Only the two imported keys exist, so both must be paired.
    auto all = ctx->FindAllKeyPairs();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);

    // Argument errors must be caught before any token call. Calls are cleared here, and their
    // count is checked to be zero after both bad lookups.
    mForward->ClearCalls();
    auto neither = ctx->FindKeyPair(std::nullopt, std::nullopt);
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().Text(), "id and label cannot both be nil");
    // The store sets CKA_CLASS itself, so a caller's template that carries it is refused.
    AttributeSet withClass;
    withClass.Set(CKA_CLASS, uint64_t {CKO_PRIVATE_KEY});
    auto classSet = ctx->FindKeyPairsWithAttributes(withClass);
    ASSERT_FALSE(classSet);
    EXPECT_EQ(classSet.error().Text(), "keypair attribute set must not contain CkaClass");
    EXPECT_EQ(mForward->Calls().size(), 0u);
}

TEST_F(KeyTest, EveryImplementedCurve)
{
    const char* curves[] = {"P-224", "P-256", "P-384", "P-521"};
    std::vector<PKeyPtr> keys;
    // fmt prints a uint8_t as a number, so the ids are "10" to "13". These are read as hex bytes
    // 0x10 to 0x13, which the lookup below rebuilds as 0x10 + i. The keys have no label.
    for (uint8_t i = 0; i < std::size(curves); ++i) {
        keys.push_back(ecKey(curves[i]));
        ASSERT_EQ(mHSM->ImportKey(keys.back().get(), fmt::format("1{}", i), std::nullopt), "");
    }
    // No calls are inspected here, so the plain config is enough.
    auto ctx = open(config());
    ASSERT_TRUE(ctx);
    for (uint8_t i = 0; i < std::size(curves); ++i) {
        SCOPED_TRACE(curves[i]);
        auto key = find(*ctx, Bytes {static_cast<uint8_t>(0x10 + i)}, std::nullopt);
        ASSERT_TRUE(key);
        EXPECT_TRUE(samePublicKey(key->Public().get(), keys[i].get()));
        // And the token's signature verifies with it.
        auto digest = Digest(EVP_sha256(), curves[i]);
        auto sig = key->Sign(digest, Hash::SHA256);
        ASSERT_TRUE(sig) << sig.error().Message();
        EXPECT_TRUE(Verifies(key->Public().get(), EVP_sha256(), digest, *sig));
    }
}

TEST_F(KeyTest, ThePublicHalfComesFromAPublicKeyObjectOrElseTheCertificate)
{
    auto pki = nuv::testing::Pki::Make();
    auto withCert = pki.Leaf({.commonName = "tls", .key = nuv::testing::KeyKind::RSA});
    auto other = pki.Leaf({.commonName = "other"});
    // The last argument false leaves out the public key object. The later check that PubKeyHandle
    // is 0 depends on that.
    ASSERT_EQ(mHSM->ImportKey(withCert.key.get(), "01", "tls", false), "");
    ASSERT_EQ(mHSM->ImportCertificate(withCert.cert.get(), "01", "tls"), "");
    // Without id, and without any public half: both passed over.
    ASSERT_EQ(mHSM->ImportKey(other.key.get(), std::nullopt, "tls", false), "");
    // This P-256 key has neither a public object nor a certificate.
    ASSERT_EQ(mHSM->ImportKey(p256Key(), "03", "tls", false), "");
    auto ctx = open(config());
    ASSERT_TRUE(ctx);

    // All three private keys share the label "tls". Only the one with a certificate can be paired,
    // so the two others are skipped rather than failing the search.
    auto keys = ctx->FindKeyPairs(std::nullopt, bytesOf("tls"));
    ASSERT_TRUE(keys) << keys.error().Message();
    ASSERT_EQ(keys->size(), 1u);
    auto key = keys->front();
    // A zero handle: the public half was taken from the certificate.
    EXPECT_EQ(key->PubKeyHandle(), 0u);
    EXPECT_TRUE(samePublicKey(key->Public().get(), withCert.key.get()));

    // Pairing with certificates finds the same single key and gives its certificate as the leaf
    // and as a one-entry chain.
    auto paired = ctx->FindAllPairedCertificates();
    ASSERT_TRUE(paired) << paired.error().Message();
    ASSERT_EQ(paired->size(), 1u);
    EXPECT_EQ(X509_cmp(paired->front().leaf.get(), withCert.cert.get()), 0);
    ASSERT_EQ(paired->front().certificate.size(), 1u);
    EXPECT_TRUE(samePublicKey(paired->front().privateKey->Public().get(), withCert.key.get()));

    // A public key object, once there, wins over the certificate.
    ASSERT_EQ(mHSM->Write(
                  "pubkey",
                  [&] {
                      // Encodes rsaKey's public half as a DER SubjectPublicKeyInfo. i2d_PUBKEY
                      // allocates the buffer when *der is null, so it is copied out and then freed
                      // with OPENSSL_free.
                      unsigned char* der = nullptr;
                      int len = i2d_PUBKEY(rsaKey(), &der);
                      Bytes out(der, der + len);
                      OPENSSL_free(der);
                      return out;
                  }(),
                  "01", "tls"),
        "");
    // A new lookup on the same context sees the object written after open. The written key is
    // rsaKey's, not the certificate's, and it is what comes back: the object is used as it is,
    // without being compared with the certificate.
    key = find(*ctx, Bytes {1}, std::nullopt);
    ASSERT_TRUE(key);
    EXPECT_NE(key->PubKeyHandle(), 0u);
    EXPECT_TRUE(samePublicKey(key->Public().get(), rsaKey()));
}

TEST_F(KeyTest, KeysTheStoreCannotUseFailTheLookup)
{
    // Generate makes these keys on the token itself, with token-side curve names.
    ASSERT_EQ(mHSM->Generate("EC:edwards25519", "0a", "ed"), "");
    ASSERT_EQ(mHSM->Generate("EC:prime192v1", "0b", "p192"), "");
    // An RSA key of the same label as the EdDSA key: all matches are paired before the first is returned.
    ASSERT_EQ(mHSM->ImportKey(rsaKey(), "0c", "ed"), "");
    auto ctx = open(config());
    ASSERT_TRUE(ctx);

    // The label "ed" matches both the EdDSA key and the RSA key, and the lookup fails even though
    // the RSA key alone would be usable.
    auto ed = ctx->FindKeyPair(std::nullopt, bytesOf("ed"));
    ASSERT_FALSE(ed);
    EXPECT_EQ(ed.error().Text(), "unsupported key type: 40");
    auto p192 = ctx->FindKeyPair(Bytes {0x0b}, std::nullopt);
    ASSERT_FALSE(p192);
    EXPECT_EQ(p192.error().Text(), "unsupported elliptic curve");
}

TEST_F(KeyTest, MalformedPublicKeysOnTheToken)
{
    importRSA();
    importEC();
    auto cfg = forwarded();
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    // The real point, for variants of it.
    Bytes point(65);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(p256Key(), "pub", point.data(), point.size(), &len), 1);
    // A DER OCTET STRING of length 0x41 (65) that wraps the point. The unaltered case below
    // expects the store to accept this as CKA_EC_POINT.
    Bytes octet {0x04, 0x41};
    octet.insert(octet.end(), point.begin(), point.end());
    // The compressed form is 33 bytes: a prefix of 0x02 or 0x03 chosen by the low bit of y
    // (point.back()), then x, which is bytes 1 to 32 of the point.
    Bytes compressed {0x04, 0x21, static_cast<uint8_t>(0x02 | (point.back() & 1))};
    compressed.insert(compressed.end(), point.begin() + 1, point.begin() + 33);
    // Flips the lowest bit of y, giving a point the store must reject.
    Bytes offCurve = octet;
    offCurve.back() ^= 0x01;
    // One zero byte after a complete OCTET STRING.
    Bytes trailing = octet;
    trailing.push_back(0x00);
    // The SubjectPublicKeyInfo's BIT STRING where the OCTET STRING belongs.
    Bytes bitString {0x03, 0x42, 0x00};
    bitString.insert(bitString.end(), point.begin(), point.end());

    struct Case {
        const char* name;
        OptionalBytes id;
        unsigned long attr;
        Bytes value;
        std::string error; // empty: the key is found
    };
    // Each case makes the token answer C_GetAttributeValue for one attribute with the given bytes.
    // Rows with an empty error pass a valid value through the override and check that the key is
    // still found. The 33-bit exponent takes 5 bytes.
    const Case cases[] = {
        {"exponent 65537", Bytes {1}, CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}, ""},
        {"exponent 1", Bytes {1}, CKA_PUBLIC_EXPONENT, {0x01}, "malformed RSA public key"},
        {"exponent of 33 bits", Bytes {1}, CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x00, 0x00, 0x01},
            "malformed RSA public key"},
        {"P-192", Bytes {2}, CKA_EC_PARAMS, {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01},
            "unsupported elliptic curve"},
        {"explicit curve", Bytes {2}, CKA_EC_PARAMS, {0x30, 0x03, 0x02, 0x01, 0x01}, "unsupported elliptic curve"},
        {"point as is", Bytes {2}, CKA_EC_POINT, octet, ""},
        {"compressed point", Bytes {2}, CKA_EC_POINT, compressed, "failed to parse elliptic curve point"},
        {"point off the curve", Bytes {2}, CKA_EC_POINT, offCurve, "failed to parse elliptic curve point"},
        {"data after the point", Bytes {2}, CKA_EC_POINT, trailing,
            "unexpected data found when parsing elliptic curve point"},
        {"point as BIT STRING", Bytes {2}, CKA_EC_POINT, bitString, "elliptic curve point is invalid ASN.1: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case, so that only the rule added next is in force.
        nuv::testing::P11Forward::Reset(nuv::testing::SoftHSM::ModulePath());
        mForward->Add({.fn = "C_GetAttributeValue", .kind = Kind::Attribute, .value = c.attr, .bytes = c.value});
        auto key = ctx->FindKeyPair(c.id, std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(key) << key.error().Message();
            EXPECT_NE(*key, nullptr);
        } else if (c.error.ends_with('*')) {
            ASSERT_FALSE(key);
            EXPECT_TRUE(key.error().Text().starts_with(c.error.substr(0, c.error.size() - 1))) << key.error().Text();
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().Text(), c.error);
        }
    }
}

TEST_F(KeyTest, AnEmptyLabelRefusedInATemplate)
{
    // The private key has no label; two public keys share its id, one with a label.
    auto otherKey = nuv::testing::MakeRSAKey(2048);
    // The private key has id 01, no label, and no public object.
    ASSERT_EQ(mHSM->ImportKey(rsaKey(), "01", std::nullopt, false), "");
    auto pubDER = [](EVP_PKEY* k) {
        unsigned char* der = nullptr;
        int len = i2d_PUBKEY(k, &der);
        Bytes out(der, der + len);
        OPENSSL_free(der);
        return out;
    };
    // The labelled public object holds a different RSA key. The unlabelled one holds rsaKey, the
    // private key's own.
    ASSERT_EQ(mHSM->Write("pubkey", pubDER(otherKey.get()), "01", "named"), "");
    ASSERT_EQ(mHSM->Write("pubkey", pubDER(rsaKey()), "01", std::nullopt), "");
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    // The token refuses any search template with an empty label, answering
    // CKR_TEMPLATE_INCONSISTENT. The store's search for a public half with the private key's empty
    // label is refused, and the store then searches by id alone.
    mForward->Add({.fn = "C_FindObjectsInit", .kind = Kind::EmptyLabelTemplate, .rv = CKR_TEMPLATE_INCONSISTENT});

    auto key = find(*ctx, Bytes {1}, std::nullopt);
    ASSERT_TRUE(key);
    // Of the two public objects with id 01, the one matching rsaKey is chosen.
    EXPECT_TRUE(samePublicKey(key->Public().get(), rsaKey()));
    // The refused search was made, then the one by id alone.
    size_t refused = 0;
    for (const auto& c : mForward->Calls("C_FindObjectsInit")) {
        refused += c.rv == CKR_TEMPLATE_INCONSISTENT ? 1 : 0;
    }
    EXPECT_EQ(refused, 1u);
}

TEST_F(KeyTest, RSASignaturesVerify)
{
    importRSA();
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    auto key = find(*ctx, Bytes {1}, bytesOf("tls"));
    ASSERT_TRUE(key);

    struct Case {
        const char* name;
        const EVP_MD* md;
        SignerOpts opts;
        SignPadding padding;
        int salt;
        size_t signedBytes;
    };
    // signedBytes is what C_Sign receives. PKCS#1 v1.5 sends the DigestInfo encoding, which is the
    // digest behind an ASN.1 header: 51 = 32 + 19 for SHA-256, 35 = 20 + 15 for SHA-1 and 83 = 64
    // + 19 for SHA-512. PSS sends the bare digest of 32 or 48 bytes.
    const Case cases[] = {
        {"PKCS#1 v1.5 SHA-256", EVP_sha256(), Hash::SHA256, SignPadding::PKCS1v15, 0, 51},
        {"PKCS#1 v1.5 SHA-1", EVP_sha1(), Hash::SHA1, SignPadding::PKCS1v15, 0, 35},
        {"PKCS#1 v1.5 SHA-512", EVP_sha512(), Hash::SHA512, SignPadding::PKCS1v15, 0, 83},
        {"PSS SHA-256, salt of the digest's length", EVP_sha256(), PSSOptions {Hash::SHA256, -1}, SignPadding::PSS,
            RSA_PSS_SALTLEN_DIGEST, 32},
        {"PSS SHA-384, salt of 10", EVP_sha384(), PSSOptions {Hash::SHA384, 10}, SignPadding::PSS, 10, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so exactly one C_Sign belongs to this case.
        mForward->ClearCalls();
        auto digest = Digest(c.md, c.name);
        auto sig = key->Sign(digest, c.opts);
        ASSERT_TRUE(sig) << sig.error().Message();
        EXPECT_TRUE(Verifies(key->Public().get(), c.md, digest, *sig, c.padding, c.salt));
        auto signs = mForward->Calls("C_Sign");
        ASSERT_EQ(signs.size(), 1u);
        EXPECT_EQ(signs[0].data.size(), c.signedBytes);
    }

    // What the token is told for a TLS 1.3 handshake.
    mForward->ClearCalls();
    ASSERT_TRUE(key->Sign(Digest(EVP_sha256(), "tls13"), PSSOptions {Hash::SHA256, -1}));
    auto init = mForward->Calls("C_SignInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].mechanism, CKM_RSA_PKCS_PSS);
    // The PSS parameter reads as three unsigned longs: the hash mechanism, the MGF and the salt
    // length. A salt of -1 becomes the digest's length, 32 for SHA-256.
    EXPECT_EQ(ulongs(init[0].param), (std::vector<unsigned long> {CKM_SHA256, CKG_MGF1_SHA256, 32}));

    // A hash without DigestInfo prefix signs the digest alone.
    mForward->ClearCalls();
    ASSERT_TRUE(key->Sign(Digest(EVP_md5(), "md5"), Hash::MD5));
    EXPECT_EQ(mForward->Calls("C_Sign")[0].data.size(), 16u);

    mForward->ClearCalls();
    // Both options are refused before any token call: SHA-512/256 with PSS, and the automatic salt
    // length.
    for (auto opts : {PSSOptions {Hash::SHA512_256, -1}, PSSOptions {Hash::SHA256, PSSOptions::cSaltLengthAuto}}) {
        auto refused = key->Sign(Bytes(32, 1), opts);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "unsupported RSA option value");
    }
    EXPECT_EQ(mForward->Count("C_SignInit"), 0u);
}

TEST_F(KeyTest, ECDSASignaturesInDER)
{
    importEC();
    auto cfg = forwarded();
    cfg.MaxSessions = 2; // one pooled session
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    auto key = find(*ctx, Bytes {2}, std::nullopt);
    ASSERT_TRUE(key);
    auto digest = Digest(EVP_sha256(), "ecdsa");
    auto sig = key->Sign(digest, Hash::SHA256);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(Verifies(key->Public().get(), EVP_sha256(), digest, *sig));

    // r of 0x80...: a leading zero byte keeps the INTEGER positive; s of 0x00 0x01...: minimal.
    Bytes raw(64, 0x11);
    raw[0] = 0x80;
    raw[32] = 0x00;
    raw[33] = 0x01;
    mForward->Add({.fn = "C_Sign", .kind = Kind::Output, .bytes = raw, .times = 1});
    auto odd = key->Sign(digest, Hash::SHA256);
    ASSERT_TRUE(odd) << odd.error().Message();
    ASSERT_GE(odd->size(), 6u);
    // DER layout: [0] is the SEQUENCE tag, [1] its length, [2] the INTEGER tag, [3] r's length of
    // 33, [4] the added zero and [5] r's first byte. Index 2 + 2 + 33 + 1 = 38 is s's length byte.
    EXPECT_EQ((*odd)[2], 0x02);
    EXPECT_EQ((*odd)[3], 33);
    EXPECT_EQ((*odd)[4], 0x00);
    EXPECT_EQ((*odd)[5], 0x80);
    EXPECT_EQ((*odd)[2 + 2 + 33 + 1], 31); // s without its zero byte

    // A raw signature of 63 bytes cannot be split into equal halves, and 0 bytes holds nothing.
    // Both are refused.
    for (size_t n : {size_t {63}, size_t {0}}) {
        mForward->Add({.fn = "C_Sign", .kind = Kind::Output, .bytes = Bytes(n, 1), .times = 1});
        auto bad = key->Sign(digest, Hash::SHA256);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().Text(), "DSA signature length is invalid from token");
    }

    // A refused signature gives its session back; the next one reuses it.
    mForward->ClearCalls();
    // times = 1 makes only the next C_SignInit fail.
    mForward->Add({.fn = "C_SignInit", .kind = Kind::Return, .rv = CKR_KEY_FUNCTION_NOT_PERMITTED, .times = 1});
    auto refused = key->Sign(digest, Hash::SHA256);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_KEY_FUNCTION_NOT_PERMITTED));
    ASSERT_TRUE(key->Sign(digest, Hash::SHA256));
    auto inits = mForward->Calls("C_SignInit");
    ASSERT_EQ(inits.size(), 2u);
    // arg0 is the session handle. The refused sign gave the pool's only session back, so the retry
    // ran on the same one.
    EXPECT_EQ(inits[0].arg0, inits[1].arg0);
}

TEST_F(KeyTest, RSADecryption)
{
    importRSA();
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    // Only RSA signers are SignerDecrypter, so the cast succeeds here.
    auto key = std::dynamic_pointer_cast<SignerDecrypter>(find(*ctx, Bytes {1}, std::nullopt));
    ASSERT_TRUE(key);
    const Bytes secret = nuv::testing::RandomBytes(32);
    using nuv::testing::RSAPadding;

    struct Case {
        const char* name;
        RSAPadding padding;
        Bytes label;
        DecrypterOpts opts;
    };
    // std::monostate means no options and must decrypt like the explicit PKCS#1 v1.5 case.
    const Case cases[] = {
        {"no options", RSAPadding::PKCS1v15, {}, std::monostate {}},
        {"PKCS#1 v1.5", RSAPadding::PKCS1v15, {}, PKCS1v15DecryptOptions {0}},
        {"OAEP SHA-1", RSAPadding::OAEPSHA1, {}, OAEPOptions {Hash::SHA1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ciphertext = nuv::testing::RSAEncrypt(key->Public().get(), secret, c.padding, c.label);
        auto plain = key->Decrypt(ciphertext, c.opts);
        ASSERT_TRUE(plain) << plain.error().Message();
        EXPECT_EQ(*plain, secret);
    }

    // OAEP with SHA-1 and no label, as the token is told.
    mForward->ClearCalls();
    ASSERT_TRUE(key->Decrypt(
        nuv::testing::RSAEncrypt(key->Public().get(), secret, RSAPadding::OAEPSHA1), OAEPOptions {Hash::SHA1, {}}));
    auto init = mForward->Calls("C_DecryptInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].mechanism, CKM_RSA_PKCS_OAEP);
    ASSERT_EQ(init[0].param.size(), sizeof(CK_RSA_PKCS_OAEP_PARAMS));
    CK_RSA_PKCS_OAEP_PARAMS params {};
    std::memcpy(&params, init[0].param.data(), sizeof(params));
    EXPECT_EQ(params.hashAlg, CKM_SHA_1);
    EXPECT_EQ(params.mgf, CKG_MGF1_SHA1);
    EXPECT_EQ(params.source, CKZ_DATA_SPECIFIED);
    // With an empty label, the token gets a null pointer and zero length rather than a pointer to
    // nothing.
    EXPECT_EQ(params.pSourceData, nullptr);
    EXPECT_EQ(params.ulSourceDataLen, 0u);

    // Other hashes and a label go to the token as given (SoftHSM itself takes SHA-1 only, without label).
    mForward->ClearCalls();
    (void)key->Decrypt(Bytes(256, 1), OAEPOptions {Hash::SHA256, bytesOf("lbl")});
    // The decryption's result is ignored here; only the parameters sent to the token are checked.
    // ulSourceDataLen is 3, the length of "lbl".
    init = mForward->Calls("C_DecryptInit");
    ASSERT_EQ(init.size(), 1u);
    std::memcpy(&params, init[0].param.data(), sizeof(params));
    EXPECT_EQ(params.hashAlg, CKM_SHA256);
    EXPECT_EQ(params.mgf, CKG_MGF1_SHA256);
    EXPECT_EQ(params.ulSourceDataLen, 3u);

    mForward->ClearCalls();
    // Both options are refused before any token call: the non-zero PKCS#1 v1.5 option value, and
    // OAEP with MD5.
    for (DecrypterOpts opts :
        {DecrypterOpts(PKCS1v15DecryptOptions {32}), DecrypterOpts(OAEPOptions {Hash::MD5, {}})}) {
        auto refused = key->Decrypt(Bytes(256, 1), opts);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "unsupported RSA option value");
    }
    EXPECT_EQ(mForward->Count("C_DecryptInit"), 0u);

    // A bad padding is the token's answer, and the key stays usable: a block
    // of type 1 (a signature's) is never a valid encryption block.
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    auto wrong = key->Decrypt(
        nuv::testing::RSAEncrypt(key->Public().get(), block, RSAPadding::None), std::monostate {});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Text().starts_with("pkcs11: 0x")) << wrong.error().Text();
    // After the refusal, the same key still decrypts normally.
    auto oaep = nuv::testing::RSAEncrypt(key->Public().get(), secret, RSAPadding::OAEPSHA1);
    auto plain = key->Decrypt(oaep, OAEPOptions {Hash::SHA1, {}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
}

TEST_F(KeyTest, OneKeySignsFromSeveralThreads)
{
    importEC();
    auto cfg = config();
    // Four threads share three sessions, so signers contend for the pool.
    cfg.MaxSessions = 3;
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    auto key = find(*ctx, Bytes {2}, std::nullopt);
    ASSERT_TRUE(key);
    auto digest = Digest(EVP_sha256(), "threads");
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto sig = key->Sign(digest, Hash::SHA256);
                if (sig && Verifies(key->Public().get(), EVP_sha256(), digest, *sig)) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 5 signatures: every one must be made and verify.
    EXPECT_EQ(good.load(), 20);

    // Keys outlive the context's close but no longer reach the token.
    ASSERT_TRUE(ctx->Close() == nuverrors::Error());
    // The key object is still valid, but its Sign now returns an error instead of calling the
    // token.
    auto closed = key->Sign(digest, Hash::SHA256);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(), "context is closed");
}

} // namespace
} // namespace nuv::pkcs11store
