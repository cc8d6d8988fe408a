/*
 * Tests key generation, deletion and attribute reads against a test token. Contexts opened with
 * forwarded() let mForward record each token call's mechanism and both templates, and inject
 * return codes, so a test can check what was sent as well as what came back. Each generated key is
 * checked by signing on the token and verifying the signature with OpenSSL, and most are also
 * found again by ID.
 */
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/testtoken.hpp"
#include "testing/crypto.hpp"

namespace nuv::pkcs11store {
namespace {

using nuv::testing::Digest;
using nuv::testing::P11Rule;
using nuv::testing::Verifies;
using Kind = P11Rule::Kind;

// Returns the named big-number parameter of key as minimal big-endian bytes, with no leading
// zeros, or an empty vector when the key lacks it.
Bytes bn(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &v) != 1) {
        return {};
    }
    Bytes out(BN_num_bytes(v));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

TEST_F(TokenTest, GeneratesRSAKeyPairs)
{
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    auto key = ctx->GenerateRSAKeyPair(Bytes {0x0A}, 2048);
    ASSERT_TRUE(key) << key.error().Message();
    auto calls = mForward->Calls("C_GenerateKeyPair");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
    // Public template: the four shared defaults plus encrypt, exponent and modulus bits, plus
    // CKA_ID, makes eight. Private template: token, sign, decrypt, sensitive and extractable, plus
    // CKA_ID, makes six.
    EXPECT_EQ(calls[0].tmpl.size(), 8u);
    EXPECT_EQ(calls[0].tmpl2.size(), 6u);
    // tmpl2 is the private template; the ID copied into both sets reaches it.
    EXPECT_EQ(*valueOf(calls[0].tmpl2, CKA_ID), Bytes {0x0A});
    EXPECT_EQ(*valueOf(calls[0].tmpl, CKA_PUBLIC_EXPONENT), (Bytes {1, 0, 1}));
    // The exponent read back from the exported key matches the one sent, so the public key was
    // built from the token's object.
    EXPECT_EQ(bn((*key)->Public().get(), OSSL_PKEY_PARAM_RSA_E), (Bytes {1, 0, 1}));
    EXPECT_EQ(EVP_PKEY_get_bits((*key)->Public().get()), 2048);

    // The new key signs, and is found like any other.
    auto digest = Digest(EVP_sha256(), "generated");
    auto sig = (*key)->Sign(digest, Hash::SHA256);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(Verifies((*key)->Public().get(), EVP_sha256(), digest, *sig));
    // Found by ID alone, with the label left out of the search.
    auto found = ctx->FindKeyPair(Bytes {0x0A}, std::nullopt);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(EVP_PKEY_eq((*found)->Public().get(), (*key)->Public().get()), 1);

    // A value of the caller's set is kept: here a public key of the session only.
    AttributeSet pub;
    pub.Set(CKA_TOKEN, false);
    AttributeSet priv;
    // Cleared so that the next Calls sees only this generation.
    mForward->ClearCalls();
    ASSERT_TRUE(ctx->GenerateRSAKeyPairWithAttributes(pub, priv, 1024));
    calls = mForward->Calls("C_GenerateKeyPair");
    ASSERT_EQ(calls.size(), 1u);
    // tmpl is the public template and tmpl2 the private one: the caller's false stays, while the
    // private half keeps the default true.
    EXPECT_EQ(*valueOf(calls[0].tmpl, CKA_TOKEN), Bytes {0});
    EXPECT_EQ(*valueOf(calls[0].tmpl2, CKA_TOKEN), Bytes {1});

    // An inner label of std::nullopt still makes the outer optional present, so the label path
    // runs and refuses the missing label before any token call.
    EXPECT_EQ(ctx->GenerateRSAKeyPairWithLabel(Bytes {1}, std::nullopt, 1024).error().Text(), "label cannot be nil");
}

TEST_F(TokenTest, GeneratesECDSAAndDSAKeyPairs)
{
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    auto ec = ctx->GenerateECDSAKeyPairWithLabel(Bytes {0x0B}, bytesOf("ec"), "P-256");
    ASSERT_TRUE(ec) << ec.error().Message();
    auto calls = mForward->Calls("C_GenerateKeyPair");
    ASSERT_EQ(calls.size(), 1u);
    // The curve reaches the token only as the DER OID taken from the table's P-256 entry.
    EXPECT_EQ(
        *valueOf(calls[0].tmpl, CKA_EC_PARAMS), (Bytes {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
    auto digest = Digest(EVP_sha256(), "ec");
    auto sig = (*ec)->Sign(digest, Hash::SHA256);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(Verifies((*ec)->Public().get(), EVP_sha256(), digest, *sig));

    // A name missing from the table fails before anything is generated.
    EXPECT_EQ(ctx->GenerateECDSAKeyPair(Bytes {1}, "P-999").error().Text(), "unsupported elliptic curve");
    // Known to the table, made by the token, but no public key can be built on it.
    EXPECT_EQ(ctx->GenerateECDSAKeyPair(Bytes {1}, "P-192").error().Text(), "unsupported elliptic curve");

    // DSA over parameters of OpenSSL's making; the token's signature verifies there too.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> gen(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // Parameters with a 1024-bit P and a 160-bit Q are made locally, then handed to the token as
    // P, Q and G.
    ASSERT_TRUE(
        gen && EVP_PKEY_paramgen_init(gen.get()) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(gen.get(), 1024) == 1
        && EVP_PKEY_CTX_set_dsa_paramgen_q_bits(gen.get(), 160) == 1 && EVP_PKEY_paramgen(gen.get(), &raw) == 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> params(raw, EVP_PKEY_free);
    DSAParameters p {bn(params.get(), OSSL_PKEY_PARAM_FFC_P), bn(params.get(), OSSL_PKEY_PARAM_FFC_Q),
        bn(params.get(), OSSL_PKEY_PARAM_FFC_G)};
    auto dsa = ctx->GenerateDSAKeyPair(Bytes {0x0C}, p);
    ASSERT_TRUE(dsa) << dsa.error().Message();
    // A DSA pair is a plain Signer, not the RSA SignerDecrypter.
    EXPECT_EQ((*dsa)->Kind(), KeyKind::DSA);
    auto sha1 = Digest(EVP_sha1(), "dsa");
    sig = (*dsa)->Sign(sha1, Hash::SHA1);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(Verifies((*dsa)->Public().get(), EVP_sha1(), sha1, *sig));
    // Found again from the token, through its public key object.
    auto found = ctx->FindKeyPair(Bytes {0x0C}, std::nullopt);
    // The message shows the error when the search failed, and "none" when it found nothing.
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().Message());
    EXPECT_EQ(EVP_PKEY_eq((*found)->Public().get(), (*dsa)->Public().get()), 1);
}

TEST_F(TokenTest, DeletesKeyPairsPrivateHalfFirst)
{
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    auto key = ctx->GenerateECDSAKeyPair(Bytes {0x0D}, "P-256");
    ASSERT_TRUE(key);

    // Only one refusal is injected: the first destroy fails and every later call goes through to
    // the token.
    mForward->Add({.fn = "C_DestroyObject", .kind = Kind::Return, .rv = CKR_ACTION_PROHIBITED, .times = 1});
    auto refused = (*key)->Delete();
    EXPECT_TRUE(refused.Text().starts_with("failed to destroy key: pkcs11: 0x1B: CKR_ACTION_PROHIBITED"))
        << refused.Message();
    // A single call shows that the public half was not attempted after the private one was
    // refused.
    EXPECT_EQ(mForward->Count("C_DestroyObject"), 1u);

    EXPECT_FALSE((*key)->Delete());
    auto destroyed = mForward->Calls("C_DestroyObject");
    // One refused call plus the two successful destroys of the second Delete.
    ASSERT_EQ(destroyed.size(), 3u);
    // With the private key gone nothing pairs any more, so the search succeeds with a null key.
    EXPECT_EQ(*ctx->FindKeyPair(Bytes {0x0D}, std::nullopt), nullptr);
    auto pubLeft = ctx->GetPubAttribute(**key, CKA_ID);
    // The public object is gone too, so reading its ID fails.
    EXPECT_FALSE(pubLeft);
}

TEST_F(TokenTest, ReadsAttributesOfKeys)
{
    // Opened with config() instead of forwarded(); nothing in this test inspects token calls.
    auto ctx = open(config());
    ASSERT_TRUE(ctx);
    auto key = ctx->GenerateRSAKeyPairWithLabel(Bytes {0x0E}, bytesOf("mine"), 1024);
    ASSERT_TRUE(key);
    auto label = ctx->GetAttribute(**key, CKA_LABEL);
    ASSERT_TRUE(label) << label.error().Message();
    ASSERT_TRUE(*label);
    EXPECT_EQ((*label)->value, bytesOf("mine"));
    auto modulus = ctx->GetPubAttribute(**key, CKA_MODULUS);
    ASSERT_TRUE(modulus && *modulus);
    // This holds only if the token's modulus has no leading zero bytes, because bn gives the
    // minimal form.
    EXPECT_EQ((*modulus)->value, bn((*key)->Public().get(), OSSL_PKEY_PARAM_RSA_N));
    auto set = ctx->GetAttributes(**key, {CKA_ID, CKA_KEY_TYPE});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Get(CKA_ID)->value, Bytes {0x0E});
    // CKA_KEY_TYPE comes back as raw bytes; AttributeUint turns them into the number to compare.
    EXPECT_EQ(AttributeUint(set->Get(CKA_KEY_TYPE)->value), CKK_RSA);

    // What the token keeps secret fails the whole read.
    auto secret = ctx->GetAttributes(**key, {CKA_ID, CKA_PRIVATE_EXPONENT});
    // The readable CKA_ID is lost as well, because GetAttributes reads strictly in one call.
    ASSERT_FALSE(secret);
    EXPECT_TRUE(IsTokenError(secret.error(), CKR_ATTRIBUTE_SENSITIVE)) << secret.error().Message();

    auto aes = ctx->GenerateSecretKey(Bytes {0x0F}, 128, CipherAES);
    ASSERT_TRUE(aes) << aes.error().Message();
    // A secret key passes GetAttributes' type check and is read on its own handle.
    EXPECT_TRUE(ctx->GetAttribute(**aes, CKA_VALUE_LEN));
    // Secret keys have no public half, so the public reads refuse them.
    EXPECT_EQ(ctx->GetPubAttribute(**aes, CKA_ID).error().Text(), "not an asymmetric PKCS#11 key");
}

} // namespace
} // namespace nuv::pkcs11store
