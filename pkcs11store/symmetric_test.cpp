/*
 * Checks secret keys on SoftHSM through a forwarder that records every call, with OpenSSL
 * computing the expected bytes. The tests cover generation templates and fallbacks, lookup,
 * one-block ECB, CBC modes, GCM and CBC sealing, HMAC and CMAC, and random bytes. The fixture's
 * context keeps one pooled session, so the session the next operation gets shows whether an
 * earlier operation gave its session back, or had it closed when its operation was left running.
 * Rules added to the forwarder make chosen calls return errors or altered attribute values.
 */
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/testtoken.hpp"
#include "testing/crypto.hpp"

namespace nuv::pkcs11store {
namespace {

using nuv::testing::P11Rule;
using Kind = P11Rule::Kind;

// OpenSSL's answer for the same key, for comparison.
Bytes openssl(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool pad = false)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // An empty iv passes null, as ECB takes none.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
    // Padding is off unless asked for, so whole blocks come out at the same length, like the
    // token's CBC without padding.
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // The 32 spare bytes cover any block that padding adds.
    Bytes out(in.size() + 32);
    int len = 0;
    int tail = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail), 1);
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

Bytes opensslCMAC(const Bytes& key, const Bytes& message)
{
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    // The CMAC cipher is AES-128-CBC, so the key must be 16 bytes long.
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx.get(), message.data(), message.size()), 1);
    Bytes out(EVP_MAX_BLOCK_LENGTH);
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()), 1);
    out.resize(len);
    return out;
}

class SymmetricTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // Without a token nothing opens and mCtx stays null.
        if (!mHSM) {
            return;
        }
        auto cfg = forwarded();
        cfg.MaxSessions = 2; // one pooled session: a session not given back would show
        // Gives GCM nonces of 12 bytes, as NonceSize reports.
        cfg.GCMIVLength = 12;
        mCtx = open(cfg);
    }

    // A key whose value can be read back, to check the token against OpenSSL.
    std::pair<std::shared_ptr<SecretKey>, Bytes> readableKey(
        const SymmetricCipher& cipher, int bits, uint8_t id, bool sign = false)
    {
        AttributeSet set;
        set.Set(CKA_ID, Bytes {id});
        // Set before generation; the defaults would otherwise make the key sensitive and
        // unextractable, and they do not replace values already present.
        set.Set(CKA_SENSITIVE, false);
        set.Set(CKA_EXTRACTABLE, true);
        if (sign) {
            // CMAC needs a key allowed to sign, and AES keys are otherwise made with CKA_SIGN
            // false.
            set.Set(CKA_SIGN, true);
        }
        auto key = mCtx->GenerateSecretKeyWithAttributes(set, bits, cipher);
        EXPECT_TRUE(key) << key.error().Message();
        if (!key) {
            return {};
        }
        auto value = mCtx->GetAttribute(**key, CKA_VALUE);
        EXPECT_TRUE(value && *value);
        // If the value cannot be read it comes back empty, and later comparisons with OpenSSL
        // fail.
        return {*key, value && *value ? (*value)->value : Bytes {}};
    }

    // The sessions closed since the recorded calls were last cleared.
    std::vector<unsigned long> closedSessions() const
    {
        std::vector<unsigned long> out;
        for (const auto& call : mForward->Calls("C_CloseSession")) {
            // arg0 of C_CloseSession is the session handle.
            out.push_back(call.arg0);
        }
        return out;
    }

    // The session the pool lends next, found by one block encrypted with an
    // AES-128 key of the given value, which must come out as OpenSSL's.
    unsigned long nextSession(const SecretKey& aes, const Bytes& value)
    {
        mForward->ClearCalls();
        Bytes block(16);
        // Sixteen bytes of 7 go through ECB. Encrypt borrows the next session, and C_EncryptInit
        // records which one.
        auto err = aes.Encrypt(block, Bytes(16, 7));
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(block, openssl(EVP_aes_128_ecb(), value, {}, Bytes(16, 7)));
        auto init = mForward->Calls("C_EncryptInit");
        // Zero when no encryption started.
        return init.empty() ? 0 : init[0].arg0;
    }

    std::unique_ptr<Context> mCtx;
};

TEST_F(SymmetricTest, GeneratesAndFindsSecretKeys)
{
    ASSERT_TRUE(mCtx);
    auto aes = mCtx->GenerateSecretKeyWithLabel(Bytes {1}, bytesOf("aes"), 256, CipherAES);
    ASSERT_TRUE(aes) << aes.error().Message();
    auto gen = mForward->Calls("C_GenerateKey");
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0].mechanism, CKM_AES_KEY_GEN);
    // 256 bits become 32 bytes.
    EXPECT_EQ(AttributeUint(*valueOf(gen[0].tmpl, CKA_VALUE_LEN)), 32u);
    EXPECT_EQ(AttributeUint(*valueOf(gen[0].tmpl, CKA_KEY_TYPE)), CKK_AES);
    EXPECT_EQ(*valueOf(gen[0].tmpl, CKA_ENCRYPT), Bytes {1});
    EXPECT_EQ(*valueOf(gen[0].tmpl, CKA_DECRYPT), Bytes {1});
    // AES is not a MAC cipher, so its signing flags are false.
    EXPECT_EQ(*valueOf(gen[0].tmpl, CKA_SIGN), Bytes {0});
    EXPECT_EQ(*valueOf(gen[0].tmpl, CKA_VERIFY), Bytes {0});

    // With bits 0, the template carries no length.
    ASSERT_TRUE(mCtx->GenerateSecretKey(Bytes {2}, 0, CipherDES3));
    auto found = mCtx->FindKey(std::nullopt, bytesOf("aes"));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(&(*found)->Cipher(), &CipherAES);
    auto all = mCtx->FindAllKeys();
    ASSERT_TRUE(all);
    // Both keys: the AES one and the DES3 one.
    EXPECT_EQ(all->size(), 2u);

    EXPECT_EQ(mCtx->FindKeys(std::nullopt, std::nullopt).error().Text(), "id and label cannot both be nil");
    AttributeSet withClass;
    withClass.Set(CKA_CLASS, uint64_t {CKO_SECRET_KEY});
    EXPECT_EQ(mCtx->FindKeysWithAttributes(withClass).error().Text(), "key attribute set must not contain CkaClass");
    SymmetricCipher none;
    EXPECT_EQ(mCtx->GenerateSecretKey(Bytes {3}, 128, none).error().Text(), "cipher must have GenParams");

    // A key of a kind the table does not know fails the whole lookup.
    mForward->Add({.fn = "C_GetAttributeValue",
        .kind = Kind::Attribute,
        .value = CKA_KEY_TYPE,
        .object = (*found)->Handle(),
        .bytes = NewAttribute(0, uint64_t {0x33}).value});
    // The rule answers key type 0x33 for the AES key's handle, a type outside cipherOf's table,
    // and the whole search fails even though the DES3 key is fine.
    EXPECT_EQ(mCtx->FindAllKeys().error().Text(), "unsupported key type: 33");
    // Removes the rule, so the key reads as AES again.
    nuv::testing::P11Forward::Reset(nuv::testing::SoftHSM::ModulePath());

    ASSERT_FALSE((*found)->Delete());
    // After deletion the lookup finds nothing and gives a null pointer, not an error.
    EXPECT_EQ(*mCtx->FindKey(std::nullopt, bytesOf("aes")), nullptr);
}

TEST_F(SymmetricTest, HMACKeysFallBackToGenericSecrets)
{
    ASSERT_TRUE(mCtx);
    // SoftHSM has no vendor key generation: that answer ends the generation.
    auto refused = mCtx->GenerateSecretKey(Bytes {1}, 256, CipherHMACSHA256);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_MECHANISM_INVALID)) << refused.error().Message();
    // The first way ended the generation, because CKR_MECHANISM_INVALID is not one of the codes
    // that move on.
    EXPECT_EQ(mForward->Count("C_GenerateKey"), 1u);

    // A template the first way cannot take moves on to the generic secret.
    mForward->ClearCalls();
    // Injected once only, so the generic way that follows is not refused.
    mForward->Add({.fn = "C_GenerateKey", .kind = Kind::Return, .rv = CKR_TEMPLATE_INCONSISTENT, .times = 1});
    auto hmac = mCtx->GenerateSecretKey(Bytes {2}, 256, CipherHMACSHA256);
    ASSERT_TRUE(hmac) << hmac.error().Message();
    auto gen = mForward->Calls("C_GenerateKey");
    ASSERT_EQ(gen.size(), 2u);
    // The second call is the second way of CipherHMACSHA256.
    EXPECT_EQ(gen[1].mechanism, CKM_GENERIC_SECRET_KEY_GEN);
    EXPECT_EQ(AttributeUint(*valueOf(gen[1].tmpl, CKA_KEY_TYPE)), CKK_GENERIC_SECRET);

    // A token that refuses encryption flags on a generic secret: once more without them.
    mForward->Add({.fn = "C_GenerateKey", .kind = Kind::Return, .rv = CKR_ARGUMENTS_BAD, .times = 1});
    AttributeSet set;
    set.Set(CKA_ID, Bytes {3});
    // CipherGeneric has only the generic-secret way; the injected CKR_ARGUMENTS_BAD makes it try
    // again without the encryption flags.
    ASSERT_TRUE(mCtx->GenerateSecretKeyWithAttributes(set, 128, CipherGeneric));
    // The caller's set now holds the reduced template that worked, which keeps CKA_SIGN from the
    // defaults because CipherGeneric is a MAC cipher.
    EXPECT_FALSE(set.Has(CKA_ENCRYPT));
    EXPECT_FALSE(set.Has(CKA_DECRYPT));
    EXPECT_TRUE(set.Has(CKA_SIGN));
}

TEST_F(SymmetricTest, OneBlockAndCBCModesMatchOpenSSL)
{
    ASSERT_TRUE(mCtx);
    auto [aes, value] = readableKey(CipherAES, 128, 1);
    ASSERT_TRUE(aes);
    ASSERT_EQ(value.size(), 16u);

    // One block: exactly the first 16 bytes, whatever follows.
    auto input = nuv::testing::RandomBytes(40);
    Bytes block(16);
    // The 40-byte input is not a whole number of blocks; Encrypt accepts it here, unlike the CBC
    // modes below.
    ASSERT_FALSE(aes->Encrypt(block, input));
    EXPECT_EQ(block, openssl(EVP_aes_128_ecb(), value, {}, Bytes(input.begin(), input.begin() + 16)));
    Bytes back(16);
    ASSERT_FALSE(aes->Decrypt(back, block));
    EXPECT_EQ(back, Bytes(input.begin(), input.begin() + 16));

    auto iv = nuv::testing::RandomBytes(16);
    auto plain = nuv::testing::RandomBytes(32);
    mForward->ClearCalls();
    auto enc = aes->NewCBCEncrypterCloser(iv);
    ASSERT_TRUE(enc) << enc.error().Message();
    Bytes out(32);
    // 20 bytes is not a multiple of 16.
    EXPECT_EQ((*enc)->CryptBlocks(out, Bytes(20)).Text(), "input is not a whole number of blocks");
    Bytes small(16);
    // 32 bytes of input need 32 bytes of output, and 16 is too few.
    EXPECT_EQ((*enc)->CryptBlocks(small, plain).Text(), "destination buffer too small");
    ASSERT_FALSE((*enc)->CryptBlocks(out, plain));
    ASSERT_FALSE((*enc)->Close());
    // A second Close has nothing left to do and returns no error.
    EXPECT_FALSE((*enc)->Close());
    EXPECT_EQ(out, openssl(EVP_aes_128_cbc(), value, iv, plain));
    // One call of each kind, because the whole 32-byte input goes in a single update.
    EXPECT_EQ(mForward->Count("C_EncryptInit"), 1u);
    auto updates = mForward->Calls("C_EncryptUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(mForward->Count("C_EncryptFinal"), 1u);

    // The session is back in the pool of one place: the next operation gets it.
    auto reader = mCtx->NewRandomReader();
    ASSERT_TRUE(reader);
    Bytes random(32);
    ASSERT_TRUE((*reader)->Read(random));
    // updates[0].arg0 names the encrypter's session; a match shows Close returned that session
    // rather than closing it.
    EXPECT_EQ(mForward->Calls("C_GenerateRandom").at(0).arg0, updates[0].arg0);

    {
        // Released without Close, a mode still gives its session back.
        auto dec = aes->NewCBCDecrypter(iv);
        ASSERT_TRUE(dec);
        Bytes clear(32);
        ASSERT_FALSE((*dec)->CryptBlocks(clear, out));
        EXPECT_EQ(clear, plain);
    }
    // This read needs the pool's single session, so it shows the decrypter's destructor returned
    // it.
    ASSERT_TRUE((*reader)->Read(random));

    // With bits 0, the token picks the DES3 key length.
    auto [des3, desValue] = readableKey(CipherDES3, 0, 2);
    ASSERT_TRUE(des3);
    // DES3 blocks, and so its IVs, are 8 bytes long.
    auto desIV = nuv::testing::RandomBytes(8);
    auto desEnc = des3->NewCBCEncrypterCloser(desIV);
    ASSERT_TRUE(desEnc);
    Bytes desOut(32);
    ASSERT_FALSE((*desEnc)->CryptBlocks(desOut, plain));
    ASSERT_FALSE((*desEnc)->Close());
    EXPECT_EQ(desOut, openssl(EVP_des_ede3_cbc(), desValue, desIV, plain));
}

TEST_F(SymmetricTest, AuthenticatedEncryption)
{
    ASSERT_TRUE(mCtx);
    auto [aes, value] = readableKey(CipherAES, 256, 1);
    ASSERT_TRUE(aes);
    auto gcm = aes->NewGCM();
    ASSERT_TRUE(gcm) << gcm.error().Message();
    EXPECT_EQ((*gcm)->NonceSize(), 12u);
    // The overhead is the 16-byte tag.
    EXPECT_EQ((*gcm)->Overhead(), 16u);

    auto nonce = nuv::testing::RandomBytes(12);
    auto plain = bytesOf("field of a message");
    auto ad = bytesOf("header");
    auto sealed = (*gcm)->Seal(nonce, plain, ad);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // The 18 bytes of text plus the 16-byte tag make 34.
    ASSERT_EQ(sealed->size(), plain.size() + 16);
    // The ciphertext is OpenSSL's GCM of the same key and nonce.
    {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
        // The 12-byte nonce length is set before the key and nonce are given.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, value.data(), nonce.data()), 1);
        int len = 0;
        // A null output makes this update the additional data.
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size()));
        Bytes want(plain.size() + 16);
        EVP_EncryptUpdate(ctx.get(), want.data(), &len, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(ctx.get(), want.data() + len, &len);
        // The tag goes after the ciphertext, matching how Seal lays out its output.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, want.data() + plain.size());
        EXPECT_EQ(*sealed, want);
    }
    auto opened = (*gcm)->Open(nonce, *sealed, ad);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    // The token checks the tag.
    auto bent = *sealed;
    // Flips the last bit of the tag.
    bent.back() ^= 1;
    auto refused = (*gcm)->Open(nonce, bent, ad);
    ASSERT_FALSE(refused);
    // The token's refusal comes back as an error from C_Decrypt.
    EXPECT_TRUE(refused.error().Text().starts_with("C_Decrypt: pkcs11: 0x")) << refused.error().Text();

    // CBC in the same form.
    auto cbc = aes->NewCBC(PaddingMode::PKCS);
    ASSERT_TRUE(cbc);
    auto iv = nuv::testing::RandomBytes(16);
    auto cbcSealed = (*cbc)->Seal(iv, plain, {});
    ASSERT_TRUE(cbcSealed) << cbcSealed.error().Message();
    // With PKCS padding, 18 bytes become 32.
    EXPECT_EQ(*cbcSealed, openssl(EVP_aes_256_cbc(), value, iv, plain, true));
    EXPECT_EQ((*cbc)->Open(iv, *cbcSealed, {}).value_or(Bytes {}), plain);
    EXPECT_EQ((*cbc)->Seal(iv, plain, ad).error().Text(), "additional data not supported for CBC mode");
    EXPECT_EQ(aes->NewCBC(static_cast<PaddingMode>(7)).error().Text(), "unrecognized padding mode");

    auto des3 = mCtx->GenerateSecretKey(Bytes {2}, 0, CipherDES3);
    ASSERT_TRUE(des3);
    // CipherDES3 has no GCM mechanism, so NewGCM refuses.
    EXPECT_EQ((*des3)->NewGCM().error().Text(), "GCM not implemented for key type 0x15");
}

TEST_F(SymmetricTest, TheTokenMakesTheGCMNonceWhenConfigured)
{
    ASSERT_TRUE(mCtx);
    auto cfg = forwarded();
    cfg.UseGCMIVFromHSM = true;
    // A second context in which the token makes the nonce; the fixture's context stays open.
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    auto key = ctx->GenerateSecretKey(Bytes {1}, 128, CipherAES);
    ASSERT_TRUE(key);
    auto gcm = (*key)->NewGCM();
    ASSERT_TRUE(gcm);
    mForward->ClearCalls();
    (void)(*gcm)->Seal(Bytes(16, 7), bytesOf("x"), {});
    // Seal's result is ignored; only the recorded C_EncryptInit is checked.
    auto init = mForward->Calls("C_EncryptInit");
    ASSERT_EQ(init.size(), 1u);
    ASSERT_EQ(init[0].param.size(), sizeof(CK_GCM_PARAMS));
    CK_GCM_PARAMS params {};
    std::memcpy(&params, init[0].param.data(), sizeof(params));
    // No nonce is passed, so the token makes one.
    EXPECT_EQ(params.pIv, nullptr);
    EXPECT_EQ(params.ulIvLen, 0u);
    // The 16-byte tag, given in bits.
    EXPECT_EQ(params.ulTagBits, 128u);

    // Opening passes the nonce unless told otherwise too.
    mForward->ClearCalls();
    (void)(*gcm)->Open(Bytes(16, 7), Bytes(17, 0), {});
    // 17 zero bytes are one byte of text plus a tag; whether they open does not matter, only the
    // recorded init does.
    init = mForward->Calls("C_DecryptInit");
    ASSERT_EQ(init.size(), 1u);
    std::memcpy(&params, init[0].param.data(), sizeof(params));
    EXPECT_EQ(params.ulIvLen, 0u);
}

TEST_F(SymmetricTest, HMACMatchesOpenSSL)
{
    ASSERT_TRUE(mCtx);
    // Long enough for SoftHSM's HMAC-SHA-512.
    auto [key, value] = readableKey(CipherGeneric, 512, 1);
    ASSERT_TRUE(key);
    struct Case {
        const char* name;
        unsigned long mechanism;
        const EVP_MD* md;
    };
    const Case cases[] = {
        {"SHA-1", CKM_SHA_1_HMAC, EVP_sha1()},
        {"SHA-224", CKM_SHA224_HMAC, EVP_sha224()},
        {"SHA-256", CKM_SHA256_HMAC, EVP_sha256()},
        {"SHA-384", CKM_SHA384_HMAC, EVP_sha384()},
        {"SHA-512", CKM_SHA512_HMAC, EVP_sha512()},
    };
    const auto message = bytesOf("a message in two parts");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A length of 0 asks for the full digest size.
        auto hmac = key->NewHMAC(c.mechanism, 0);
        ASSERT_TRUE(hmac) << hmac.error().Message();
        EXPECT_EQ((*hmac)->Size(), static_cast<size_t>(EVP_MD_get_size(c.md)));
        // Two writes, 5 bytes and then the rest, must give the same MAC as the whole message at
        // once.
        ASSERT_TRUE((*hmac)->Write(std::span(message).first(5)));
        ASSERT_TRUE((*hmac)->Write(std::span(message).subspan(5)));
        auto mac = (*hmac)->Sum();
        ASSERT_TRUE(mac) << mac.error().Message();
        Bytes want(EVP_MAX_MD_SIZE);
        unsigned int len = 0;
        HMAC(c.md, value.data(), static_cast<int>(value.size()), message.data(), message.size(), want.data(), &len);
        want.resize(len);
        EXPECT_EQ(*mac, want);
    }

    // Sum without data: one empty update first; a second Sum asks the token nothing.
    auto hmac = key->NewHMAC(CKM_SHA256_HMAC, 99);
    ASSERT_TRUE(hmac);
    // The 99 does not change a non-general mechanism's size, which stays 32 bytes.
    EXPECT_EQ((*hmac)->Size(), 32u);
    EXPECT_EQ((*hmac)->BlockSize(), 64u);
    // Cleared after NewHMAC, so that call's C_SignInit is not counted.
    mForward->ClearCalls();
    auto empty = (*hmac)->Sum();
    ASSERT_TRUE(empty) << empty.error().Message();
    auto updates = mForward->Calls("C_SignUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].data.empty());
    EXPECT_EQ(mForward->Count("C_SignFinal"), 1u);
    EXPECT_EQ((*hmac)->Sum().value_or(Bytes {}), *empty);
    // Only the empty update and the final were recorded, so the second Sum came from the stored
    // MAC.
    EXPECT_EQ(mForward->Calls().size(), 2u);
    EXPECT_EQ((*hmac)->Write(bytesOf("abc")).error().Text(), "already called Sum()");
    // An empty write after Sum is not refused and writes 0 bytes.
    EXPECT_EQ((*hmac)->Write({}).value_or(99), 0u);
    // Reset starts again.
    ASSERT_FALSE((*hmac)->Reset());
    ASSERT_TRUE((*hmac)->Write(message));
    // Reset ran C_SignInit again, so the new message gets a MAC of its own.
    EXPECT_NE((*hmac)->Sum().value_or(Bytes {}), *empty);

    // A general mechanism takes the length as its parameter (SoftHSM itself has none).
    mForward->ClearCalls();
    // SoftHSM may refuse this mechanism, so the recorded init is checked whatever the result.
    auto general = key->NewHMAC(CKM_SHA256_HMAC_GENERAL, 16);
    auto init = mForward->Calls("C_SignInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].mechanism, CKM_SHA256_HMAC_GENERAL);
    // The parameter holds the length 16 as a CK_ULONG.
    EXPECT_EQ(AttributeUint(init[0].param), 16u);
    if (general) {
        EXPECT_EQ((*general)->Size(), 16u);
    }
}

TEST_F(SymmetricTest, AResetThatCannotStartLeavesNoMessage)
{
    ASSERT_TRUE(mCtx);
    auto [key, value] = readableKey(CipherGeneric, 256, 1);
    ASSERT_TRUE(key);
    auto hmac = key->NewHMAC(CKM_SHA256_HMAC, 0);
    ASSERT_TRUE(hmac) << hmac.error().Message();
    const auto message = bytesOf("first message");
    ASSERT_TRUE((*hmac)->Write(message));
    auto first = (*hmac)->Sum();
    ASSERT_TRUE(first) << first.error().Message();

    // The next C_SignInit, the one Reset makes, fails once.
    mForward->Add({.fn = "C_SignInit", .kind = Kind::Return, .rv = CKR_DEVICE_ERROR, .times = 1});
    auto refused = (*hmac)->Reset();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(IsTokenError(refused, CKR_DEVICE_ERROR)) << refused.Message();
    // Neither the last message's MAC nor a finished hash: no operation at all.
    auto sum = (*hmac)->Sum();
    ASSERT_FALSE(sum) << "the previous MAC came back";
    EXPECT_EQ(sum.error().Text(), "HMAC has no running operation");
    // Even an empty write is refused here, unlike after a Sum.
    for (const auto& data : {message, Bytes {}}) {
        auto written = (*hmac)->Write(data);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().Text(), "HMAC has no running operation");
    }

    // A Reset that starts again brings it back.
    ASSERT_FALSE((*hmac)->Reset());
    ASSERT_TRUE((*hmac)->Write(message));
    // Same key and same message, so the MAC is the same as before the failed Reset.
    EXPECT_EQ((*hmac)->Sum().value_or(Bytes {}), *first);
}

TEST_F(SymmetricTest, AMACLongerThanAskedForStillEndsItsOperation)
{
    ASSERT_TRUE(mCtx);
    auto [aes, value] = readableKey(CipherAES, 128, 1, true);
    ASSERT_TRUE(aes);
    // SoftHSM's AES-CMAC is 16 bytes: a buffer of 8 is too small for it.
    auto cmac = aes->NewHMAC(CKM_AES_CMAC, 8);
    ASSERT_TRUE(cmac) << cmac.error().Message();
    // The size reported is the 8 that was asked for, though the mechanism gives 16.
    EXPECT_EQ((*cmac)->Size(), 8u);
    const auto message = bytesOf("a message for the MAC");
    ASSERT_TRUE((*cmac)->Write(message));
    auto mac = (*cmac)->Sum();
    ASSERT_TRUE(mac) << mac.error().Message();
    // Sum returns the full 16 bytes the token gave, not 8.
    EXPECT_EQ(*mac, opensslCMAC(value, message));

    // The one pooled session went back without an operation on it.
    Bytes block(16);
    auto err = aes->Encrypt(block, Bytes(16, 1));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(block, openssl(EVP_aes_128_ecb(), value, {}, Bytes(16, 1)));
}

// A Final that the token finds too small once is asked again and ends the
// operation; one that it finds too small twice leaves the operation running
// on its session, which must then be closed, not lent to the next borrower,
// whether the caller closes the mode or releases it.
TEST_F(SymmetricTest, AFinalLeftRunningClosesItsSession)
{
    ASSERT_TRUE(mCtx);
    auto [aes, value] = readableKey(CipherAES, 128, 1);
    ASSERT_TRUE(aes);
    const auto iv = nuv::testing::RandomBytes(16);
    const auto plain = nuv::testing::RandomBytes(32);
    const auto cipher = openssl(EVP_aes_128_cbc(), value, iv, plain);
    struct Case {
        const char* name;
        bool encrypt;
        int tooSmall; // how many Final calls the token answers CKR_BUFFER_TOO_SMALL
        bool closer;  // closed by the caller, or released unclosed
    };
    const Case cases[] = {
        {"encrypter, too small once", true, 1, true},
        {"encrypter, too small twice", true, 2, true},
        {"decrypter, too small once", false, 1, true},
        {"decrypter, too small twice", false, 2, true},
        {"encrypter released unclosed, too small once", true, 1, false},
        {"decrypter released unclosed, too small twice", false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* final = c.encrypt ? "C_EncryptFinal" : "C_DecryptFinal";
        mForward->ClearCalls();
        std::unique_ptr<BlockMode> mode;
        // Set only for the closer kinds, so that Close can be called through it while mode owns
        // the object.
        BlockModeCloser* closer = nullptr;
        if (c.closer) {
            auto made = c.encrypt ? aes->NewCBCEncrypterCloser(iv) : aes->NewCBCDecrypterCloser(iv);
            ASSERT_TRUE(made) << made.error().Message();
            closer = made->get();
            mode = std::move(*made);
        } else {
            auto made = c.encrypt ? aes->NewCBCEncrypter(iv) : aes->NewCBCDecrypter(iv);
            ASSERT_TRUE(made) << made.error().Message();
            mode = std::move(*made);
        }
        Bytes out(32);
        ASSERT_FALSE(mode->CryptBlocks(out, c.encrypt ? plain : cipher));
        EXPECT_EQ(out, c.encrypt ? cipher : plain);
        // The session the mode holds, as recorded on its first update.
        const auto session = mForward->Calls(c.encrypt ? "C_EncryptUpdate" : "C_DecryptUpdate").at(0).arg0;

        // Answers the next one or two Final calls with CKR_BUFFER_TOO_SMALL.
        mForward->Add({.fn = final, .kind = Kind::Return, .rv = CKR_BUFFER_TOO_SMALL, .times = c.tooSmall});
        nuverrors::Error closed;
        if (closer != nullptr) {
            closed = closer->Close();
        } else {
            // Destroying the mode runs its final step, which has nowhere to report an error.
            mode.reset();
        }
        // Every case makes two Final calls: the first answer is too small, then there is one retry
        // and no third try.
        EXPECT_EQ(mForward->Count(final), 2u);
        if (c.tooSmall == 1) {
            EXPECT_FALSE(closed) << closed.Message();
            EXPECT_TRUE(closedSessions().empty());
        } else {
            // The caller hears the final step's failure; a released mode cannot tell it.
            EXPECT_EQ(IsTokenError(closed, CKR_BUFFER_TOO_SMALL), c.closer) << closed.Message();
            // Only the session that holds the unfinished operation is closed. In the released case
            // closed stays empty, so IsTokenError gives false, matching c.closer.
            EXPECT_EQ(closedSessions(), std::vector<unsigned long> {session});
        }

        // The pool's one session works for the next operation, whichever it is.
        const auto next = nextSession(*aes, value);
        if (c.tooSmall == 1) {
            EXPECT_EQ(next, session) << "the session did not go back to the pool";
        } else {
            // The pool opened a new session for the place that the closed one left empty.
            EXPECT_NE(next, session);
        }
    }
}

// The same for the operations of one call (sealing, opening) and for an HMAC's
// Sum: an answer too small twice leaves the operation on the session, which is
// closed, and the next borrower gets a new one.
TEST_F(SymmetricTest, AnOperationLeftRunningClosesItsSession)
{
    ASSERT_TRUE(mCtx);
    const auto [aes, value] = readableKey(CipherAES, 128, 1);
    ASSERT_TRUE(aes);
    // A second key, a generic secret, for the HMAC case.
    const auto generic = readableKey(CipherGeneric, 256, 2).first;
    ASSERT_TRUE(generic);
    auto gcm = aes->NewGCM();
    ASSERT_TRUE(gcm) << gcm.error().Message();
    const auto nonce = nuv::testing::RandomBytes(12);
    const auto plain = bytesOf("field of a message");
    // Sealed before any rule is added, to serve as input for the open case.
    auto sealed = (*gcm)->Seal(nonce, plain, {});
    ASSERT_TRUE(sealed) << sealed.error().Message();

    struct Case {
        const char* name;
        const char* fn; // the call the token answers CKR_BUFFER_TOO_SMALL twice
        std::function<nuverrors::Error()> run;
    };
    // Turns a result into its error, which is empty on success.
    auto err = [](const auto& result) { return result ? nuverrors::Error() : result.error(); };
    const Case cases[] = {
        {"seal", "C_Encrypt", [&] { return err((*gcm)->Seal(nonce, plain, {})); }},
        {"open", "C_Decrypt", [&] { return err((*gcm)->Open(nonce, *sealed, {})); }},
        {"HMAC sum", "C_SignFinal",
            [&] {
                auto hmac = generic->NewHMAC(CKM_SHA256_HMAC, 0);
                if (!hmac) {
                    return hmac.error();
                }
                // Sum without writes still sends an empty update and then C_SignFinal.
                return err((*hmac)->Sum());
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mForward->ClearCalls();
        // Twice, so that both the first answer and the one retry fail.
        mForward->Add({.fn = c.fn, .kind = Kind::Return, .rv = CKR_BUFFER_TOO_SMALL, .times = 2});
        auto failed = c.run();
        EXPECT_TRUE(IsTokenError(failed, CKR_BUFFER_TOO_SMALL)) << failed.Message();
        auto calls = mForward->Calls(c.fn);
        // The retry happens once, on the same session.
        ASSERT_EQ(calls.size(), 2u);
        const auto session = calls[0].arg0;
        EXPECT_EQ(closedSessions(), std::vector<unsigned long> {session});
        EXPECT_NE(nextSession(*aes, value), session) << "a session with a running operation was lent";
    }
}

TEST_F(SymmetricTest, RandomBytesFromTheToken)
{
    ASSERT_TRUE(mCtx);
    auto reader = mCtx->NewRandomReader();
    ASSERT_TRUE(reader);
    Bytes a(32);
    Bytes b(32);
    // Each read asks the token for 32 bytes.
    ASSERT_EQ((*reader)->Read(a).value_or(0), 32u);
    ASSERT_EQ((*reader)->Read(b).value_or(0), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    // One C_GenerateRandom for each Read.
    EXPECT_EQ(mForward->Count("C_GenerateRandom"), 2u);

    ASSERT_FALSE(mCtx->Close());
    EXPECT_EQ(mCtx->NewRandomReader().error().Text(), "cannot used closed Context");
    // A reader made before Close gets the pool's ErrContextClosed.
    EXPECT_EQ((*reader)->Read(a).error().Text(), "context is closed");
}

} // namespace
} // namespace nuv::pkcs11store
