// DecryptMetadata on CMS data made here with OpenSSL, then bent where a case needs it.
#include "fcrypt/cms.hpp"

#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "testing/crypto.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/softhsm.hpp"

namespace nuv::fcrypt {
namespace {

namespace der = cryptutils::der;

// The search restarts one past each hit, so overlapping matches count too. The tests use this to
// check that a warning is logged an exact number of times.
size_t count(const std::string& s, const std::string& part)
{
    size_t n = 0;
    for (auto pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + 1)) {
        ++n;
    }
    return n;
}

// A DER tree that a test can edit and encode again.
struct Node {
    der::Class cls = der::Class::Universal;
    bool constructed = false;
    uint32_t tag = 0;
    // Content bytes of a primitive element only; a constructed element keeps its content in kids
    // instead.
    std::vector<uint8_t> value;
    std::vector<Node> kids;

    // Parses the first element of data and recurses into constructed ones. A parse failure is
    // recorded as a test failure by EXPECT_TRUE.
    static Node Parse(std::span<const uint8_t> data)
    {
        auto el = der::ParseSingle(data);
        EXPECT_TRUE(el.has_value()) << el.error().Message();
        Node n {el->cls, el->constructed, el->tag, {}, {}};
        if (!n.constructed) {
            n.value.assign(el->content.begin(), el->content.end());
            return n;
        }
        der::Reader r(el->content);
        while (!r.Empty()) {
            n.kids.push_back(Parse(r.Next()->raw));
        }
        return n;
    }

    // Encodes bottom-up, so every enclosing length follows an edited child. kids are written in
    // vector order, so a reordered SET keeps its new order.
    std::vector<uint8_t> Encode() const
    {
        if (!constructed) {
            return der::Encode(cls, false, tag, value);
        }
        std::vector<uint8_t> content;
        for (const auto& k : kids) {
            auto e = k.Encode();
            content.insert(content.end(), e.begin(), e.end());
        }
        return der::Encode(cls, true, tag, content);
    }
};

// ContentInfo { OID, [0] { EnvelopedData { version, SET { recipients }, EncryptedContentInfo } } }
Node& enveloped(Node& root) { return root.kids.at(1).kids.at(0); }
// These paths assume the envelopes built here have no OriginatorInfo. The recipients SET is then
// the second child of EnvelopedData and EncryptedContentInfo the third.
Node& recipients(Node& root) { return enveloped(root).kids.at(1); }
Node& contentInfo(Node& root) { return enveloped(root).kids.at(2); }
// The second child of EncryptedContentInfo, after its content type.
Node& contentAlgorithm(Node& root) { return contentInfo(root).kids.at(1); }

// OID content bytes, with no tag or length. KeyLengthPicksTheAESVariant writes them over an
// AES-128 or AES-192 envelope's algorithm OID, so the envelope carries the identifier
// DecryptMessage accepts.
const std::vector<uint8_t> cAES256OID {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a};

// oaep asks for OAEP key transport and keyID for the subject key identifier form of the
// recipient's rid. cms.cpp refuses both.
struct Recipient {
    const testing::Identity* id;
    bool oaep = false;
    bool keyID = false;
};

// CMS_PARTIAL holds back encryption so each recipient, and its padding, can be set before
// CMS_final encrypts plain. The content cipher defaults to AES-256-CBC.
std::vector<uint8_t> envelope(
    const std::vector<Recipient>& to, std::string_view plain, const EVP_CIPHER* cipher = EVP_aes_256_cbc())
{
    CMS_ContentInfo* cms = CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL);
    EXPECT_NE(cms, nullptr);
    for (const auto& r : to) {
        // CMS_KEY_PARAM leaves the recipient's key context open, so the OAEP padding set below is
        // used when the key is wrapped.
        unsigned flags = (r.oaep ? CMS_KEY_PARAM : 0) | (r.keyID ? CMS_USE_KEYID : 0);
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, r.id->cert.get(), flags);
        EXPECT_NE(ri, nullptr);
        if (r.oaep) {
            EVP_PKEY_CTX_set_rsa_padding(CMS_RecipientInfo_get0_pkey_ctx(ri), RSA_PKCS1_OAEP_PADDING);
        }
    }
    handle::Handle<BIO, BIO_free_all> in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(CMS_final(cms, in.get(), nullptr, CMS_BINARY), 1);
    unsigned char* der = nullptr;
    int len = i2d_CMS_ContentInfo(cms, &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    return out;
}

// Serial (hex) of a key-transport recipient node.
std::string serialOf(const Node& ri)
{
    // Takes the serial, the second child of the issuer-and-serial SEQUENCE, and re-encodes it so
    // der::IntegerHex reads the same form cms.cpp does. For sOurs, made with serial byte 0xff,
    // this gives "FF".
    auto serial = ri.kids.at(1).kids.at(1).Encode();
    return *der::IntegerHex(*der::ParseSingle(serial));
}

// DER sorts a SET; this puts the recipient with the serial last.
void moveLast(Node& root, const std::string& serial)
{
    // std::rotate moves the match to the end and keeps the others in order. Encode then writes the
    // SET in exactly this order. ASSERT_NE returns from the function when the serial is absent.
    auto& kids = recipients(root).kids;
    auto it = std::find_if(kids.begin(), kids.end(), [&](const Node& n) { return serialOf(n) == serial; });
    ASSERT_NE(it, kids.end());
    std::rotate(it, it + 1, kids.end());
}

// Answers a (issuer DER, serial) pair it knows with a key URL, and records every question, refused
// ones included, so tests can count how many recipients were tried.
struct Provider : CertificateProvider {
    std::map<std::pair<std::vector<uint8_t>, std::string>, std::string> keys; // (issuer, serial) → key URL
    std::vector<std::pair<std::string, std::string>> asked;                   // (type, serial)

    // Like the IAM client: an ended context cuts the question.
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context& ctx, const std::string& certType,
        std::span<const uint8_t> issuer, const std::string& serial) override
    {
        asked.emplace_back(certType, serial);
        // The question is recorded before the context check, so a canceled call still counts once.
        if (auto err = ctx.Err(); err) {
            return nuverrors::Errorf("GetCert: {}", err);
        }
        auto it = keys.find({{issuer.begin(), issuer.end()}, serial});
        if (it == keys.end()) {
            return nuverrors::Errorf("no {} certificate with serial {}", certType, serial);
        }
        // Only the second URL, the key's, is filled in.
        return cryptutils::CertificateURLs {"", it->second};
    }
};

class DecryptMetadataTest : public ::testing::Test {
protected:
    // The identities are made once for the whole suite. sOurs gets serial byte 0xff so it shows as
    // "FF". sTheirs comes from the same CA with an empty serial option, sOther from a foreign CA,
    // and sEC is a client identity whose envelope becomes a key agreement recipient.
    static void SetUpTestSuite()
    {
        sPki = new testing::Pki(testing::Pki::Make());
        testing::CertOptions rsa;
        rsa.key = testing::KeyKind::RSA;
        rsa.commonName = "ours";
        rsa.serial = {0xff};
        sOurs = new testing::Identity(sPki->Leaf(rsa));
        rsa.commonName = "theirs";
        rsa.serial = {};
        sTheirs = new testing::Identity(sPki->Leaf(rsa));
        sOther = new testing::Identity(sPki->Foreign().Issue(rsa));
        sEC = new testing::Identity(sPki->Client("ec"));
    }
    static void TearDownTestSuite()
    {
        for (auto* p : {sOurs, sTheirs, sOther, sEC}) {
            delete p;
        }
        delete sPki;
    }

    // Every test starts with a fresh crypto context and a provider that knows only sOurs, under
    // its own key. Tests add more with know or replace mCrypto.
    void SetUp() override
    {
        auto ctx = cryptutils::NewCryptoContext("");
        ASSERT_TRUE(ctx.has_value());
        mCrypto = std::move(*ctx);
        know(*sOurs, *sOurs);
    }

    // The IAM service knows the certificate cert with the key of keyOf.
    void know(const testing::Identity& cert, const testing::Identity& keyOf)
    {
        auto name = "key" + std::to_string(mProvider.keys.size());
        testing::WriteFile(mDir / name, keyOf.KeyPEM());
        mProvider.keys[{cert.IssuerDER(), cert.SerialHex()}] = "file://" + (mDir / name);
    }

    // Builds a new CryptoHandler per call and runs it with a background context. The plaintext
    // comes back as a string so it can be compared with cSecret.
    nuverrors::Result<std::string> decrypt(const std::vector<uint8_t>& blob)
    {
        CryptoHandler handler(mProvider, *mCrypto, "");
        NUV_TRY_ASSIGN(auto plain, handler.DecryptMetadata(sync::Background(), blob));
        return std::string(plain.begin(), plain.end());
    }

    static testing::Pki* sPki;
    static testing::Identity* sOurs;
    static testing::Identity* sTheirs;
    static testing::Identity* sOther;
    static testing::Identity* sEC;
    testing::TempDir mDir;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
    Provider mProvider;
};

testing::Pki* DecryptMetadataTest::sPki = nullptr;
testing::Identity* DecryptMetadataTest::sOurs = nullptr;
testing::Identity* DecryptMetadataTest::sTheirs = nullptr;
testing::Identity* DecryptMetadataTest::sOther = nullptr;
testing::Identity* DecryptMetadataTest::sEC = nullptr;

// Contains "top secret", so OneRecipient can check that no plaintext reaches the log.
const std::string cSecret = "{\"ownerPassword\":\"top secret value\"}";

TEST_F(DecryptMetadataTest, OneRecipient)
{
    testing::LogCapture logs;
    auto plain = decrypt(envelope({{sOurs}}, cSecret));
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, cSecret);

    // Asked as "offline", issuer and serial: DER INTEGER 00 FF is "FF".
    ASSERT_EQ(mProvider.asked.size(), 1u);
    EXPECT_EQ(mProvider.asked[0], (std::pair<std::string, std::string> {"offline", "FF"}));
    EXPECT_FALSE(logs.Text().contains("top secret")) << logs.Text();

    // Bytes after the ContentInfo are ignored.
    auto blob = envelope({{sOurs}}, cSecret);
    blob.insert(blob.end(), {0xde, 0xad, 0xbe, 0xef});
    EXPECT_EQ(decrypt(blob).value_or("failed"), cSecret);
}

TEST_F(DecryptMetadataTest, OnlyTheLastRecipientIsOurs)
{
    // moveLast forces sOurs to the end of the SET, so both unknown recipients are asked before the
    // one that works.
    auto root = Node::Parse(envelope({{sTheirs}, {sOurs}, {sOther}}, cSecret));
    moveLast(root, "FF");
    ASSERT_EQ(recipients(root).kids.size(), 3u);

    testing::LogCapture logs;
    auto plain = decrypt(root.Encode());
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, cSecret);
    // The handler asks for every recipient in order. Each of the two unknown ones leaves exactly
    // one warning, and the third succeeds.
    ASSERT_EQ(mProvider.asked.size(), 3u);
    EXPECT_EQ(mProvider.asked[2].second, "FF");
    auto text = logs.Text();
    EXPECT_EQ(count(text, "level=warning msg=\"Can't get key for envelope: no offline certificate with serial "), 2u)
        << text;
}

TEST_F(DecryptMetadataTest, AStopEndsTheRecipientsLeft)
{
    // The context is canceled before decryption, so the first question already fails. The test
    // expects the handler to stop there, without asking for sOurs and without a per-recipient
    // warning.
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    cancel();
    CryptoHandler handler(mProvider, *mCrypto, "");
    testing::LogCapture logs;
    auto plain = handler.DecryptMetadata(ctx, envelope({{sTheirs}, {sOurs}}, cSecret));
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(nuverrors::Is(plain.error(), sync::ErrCanceled)) << plain.error().Message();
    EXPECT_EQ(mProvider.asked.size(), 1u) << "no recipient after the cut";
    EXPECT_FALSE(logs.Text().contains("Can't get key for envelope")) << logs.Text();
}

TEST_F(DecryptMetadataTest, RecipientsThatFail)
{
    // Known to the IAM service, but with keys that cannot do the job.
    know(*sTheirs, *sEC);
    // sOther is mapped to sTheirs's key, so its lookup succeeds and the unwrap itself fails with
    // an RSA error.
    know(*sOther, *sTheirs);

    struct Case {
        const char* name;
        std::vector<Recipient> to;
        std::string warning; // one per recipient
    };
    const Case cases[] = {
        {"key transport with OAEP", {{sOurs, true}}, "Can't get key for envelope: unknown public encryption OID"},
        {"key that cannot decrypt", {{sTheirs}},
            "Can't get key for envelope: private key doesn't have a decryption suite"},
        {"key of another certificate", {{sOther}}, "Can't get key for envelope: rsa decryption error"},
    };
    // Each case has a single recipient, so its warning appears once and the returned error is only
    // the generic "can't decrypt metadata".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        auto plain = decrypt(envelope(c.to, cSecret));
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error().Text(), "can't decrypt metadata");
        auto text = logs.Text();
        EXPECT_EQ(count(text, c.warning), 1u) << text;
    }

    // A failing recipient does not stop the next one.
    auto root = Node::Parse(envelope({{sTheirs}, {sOurs}}, cSecret));
    moveLast(root, "FF");
    EXPECT_EQ(decrypt(root.Encode()).value_or("failed"), cSecret);
}

TEST_F(DecryptMetadataTest, WithATokenKey)
{
    // NUV_NEED_SOFTHSM supplies hsm. The pkcs11 URL below names the object imported here, so the
    // Decrypter works on the token's key.
    NUV_NEED_SOFTHSM(hsm);
    ASSERT_EQ(hsm->ImportKey(sOurs->key.get(), "6f", "ours"), "");
    // The key never leaves the token: the crypto context reaches it by URL.
    auto ctx = cryptutils::NewCryptoContext("", {.moduleOwner = ::getuid()});
    ASSERT_TRUE(ctx.has_value());
    mCrypto = std::move(*ctx);
    // The key URL now points at the token, with module path and PIN. This covers DecryptCMSKey's
    // call with no options on a key that stays on the token.
    mProvider.keys[{sOurs->IssuerDER(), sOurs->SerialHex()}] = "pkcs11:token=" + hsm->Label()
                                                             + ";object=ours;id=o?module-path="
                                                             + testing::SoftHSM::ModulePath()
                                                             + "&pin-value=" + hsm->Pin();

    auto plain = decrypt(envelope({{sOurs}}, cSecret));
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, cSecret);
}

TEST_F(DecryptMetadataTest, BentEnvelopes)
{
    using Bend = std::function<void(Node&)>;
    // iv is the OCTET STRING parameter of the content algorithm. content is the [0] encrypted
    // content, the third child of EncryptedContentInfo.
    auto iv = [](Node& root) -> Node& { return contentAlgorithm(root).kids.at(1); };
    auto content = [](Node& root) -> Node& { return contentInfo(root).kids.at(2); };

    struct Case {
        const char* name;
        std::string plain;
        Bend bend;
        std::string warning;
    };
    // In "corrupt IV", "short" is 5 bytes, so its one block ends in eleven bytes of 0x0b. Flipping
    // the IV's last byte flips the same plaintext byte to 0x0b ^ 0xff = 0xf4, which is above 16,
    // so the padding check fails.
    const Case cases[] = {
        {"RSA parameters absent", cSecret, [](Node& r) { recipients(r).kids.at(0).kids.at(2).kids.resize(1); },
            "Can't get key for envelope: extra parameters for RSA algorithm found"},
        {"RSA parameters not NULL", cSecret,
            [](Node& r) {
                // A primitive universal tag-4 element with one byte replaces the parameter, so it
                // no longer matches NULL byte for byte.
                recipients(r).kids.at(0).kids.at(2).kids.at(1) = Node {der::Class::Universal, false, 4, {1}, {}};
            },
            "Can't get key for envelope: extra parameters for RSA algorithm found"},
        {"other content algorithm", cSecret,
            [](Node& r) { contentAlgorithm(r).kids.at(0).value.back() = 0x02; }, // AES-128-CBC
            "Can't decrypt message: unknown symmetric algorithm OID"},
        {"IV of 8 bytes", cSecret, [&](Node& r) { iv(r).value.resize(8); }, "Can't decrypt message: invalid IV length"},
        {"IV absent", cSecret, [](Node& r) { contentAlgorithm(r).kids.resize(1); },
            "Can't decrypt message: can't find IV in extended params"},
        {"IV not an octet string", cSecret,
            [&](Node& r) {
                // An empty tag-5 element stands where the IV was, so the parameter parses but is
                // not an OCTET STRING.
                iv(r) = Node {der::Class::Universal, false, 5, {}, {}};
            },
            "Can't decrypt message: can't find IV in extended params"},
        // One block: a changed IV byte changes the padding byte.
        {"corrupt IV", "short", [&](Node& r) { iv(r).value.back() ^= 0xff; }, "Can't decrypt message: padding error"},
        {"empty content", cSecret, [&](Node& r) { content(r).value.clear(); }, "Can't decrypt message: padding error"},
        {"content of 17 bytes", cSecret, [&](Node& r) { content(r).value.resize(17); },
            "Can't decrypt message: padding error"},
        {"content absent", cSecret, [](Node& r) { contentInfo(r).kids.resize(2); },
            "Can't decrypt message: padding error"},
    };
    // Each case builds a fresh envelope, bends one part, re-encodes it and expects exactly one
    // warning, carrying the message of the step that refused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = Node::Parse(envelope({{sOurs}}, c.plain));
        c.bend(root);
        testing::LogCapture logs;
        auto plain = decrypt(root.Encode());
        ASSERT_FALSE(plain.has_value()) << *plain;
        EXPECT_EQ(plain.error().Text(), "can't decrypt metadata");
        auto text = logs.Text();
        EXPECT_EQ(count(text, "level=warning msg=\"" + c.warning), 1u) << text;
    }
}

TEST_F(DecryptMetadataTest, KeyLengthPicksTheAESVariant)
{
    // AES-128 and AES-192 envelopes are relabelled with the accepted OID. They still decrypt,
    // because the unwrapped key's length, 16 or 24 bytes, picks the cipher.
    for (auto* cipher : {EVP_aes_128_cbc(), EVP_aes_192_cbc()}) {
        auto root = Node::Parse(envelope({{sOurs}}, cSecret, cipher));
        contentAlgorithm(root).kids.at(0).value = cAES256OID;
        EXPECT_EQ(decrypt(root.Encode()).value_or("failed"), cSecret) << EVP_CIPHER_get0_name(cipher);
    }

    // A recipient key of 8 bytes is no AES key at all.
    auto root = Node::Parse(envelope({{sOurs}}, cSecret));
    const std::vector<uint8_t> shortKey(8, 0x11);
    // The 8-byte key is wrapped with PKCS#1 v1.5 under sOurs's key and put in the fourth child,
    // encryptedKey. The unwrap therefore succeeds and DecryptMessage refuses the length, logging
    // an error that the handler repeats as a warning.
    auto wrapped = testing::RSAEncrypt(sOurs->key.get(), shortKey, testing::RSAPadding::PKCS1v15);
    recipients(root).kids.at(0).kids.at(3).value = wrapped;
    testing::LogCapture logs;
    EXPECT_FALSE(decrypt(root.Encode()).has_value());
    auto text = logs.Text();
    EXPECT_TRUE(text.contains("level=error msg=\"Can't create cipher: invalid AES key size 8")) << text;
    EXPECT_TRUE(text.contains("level=warning msg=\"Can't decrypt message: invalid AES key size 8")) << text;
}

TEST_F(DecryptMetadataTest, BlobsThatDoNotParse)
{
    auto wrongType = Node::Parse(envelope({{sOurs}}, cSecret));
    wrongType.kids.at(0).value.back() = 0x02; // signed data
    // keyID names the recipient by subject key identifier. getRecipientInfo then finds no
    // issuer-and-serial SEQUENCE where it expects one.
    auto keyID = envelope({{sOurs, false, true}}, cSecret);

    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        std::string error; // start of the text
        bool parseLogged;
    };
    // parseLogged is true only where parseContentInfo fails. Content-type and recipient errors
    // come back unlogged.
    const Case cases[] = {
        {"not DER", {'h', 'e', 'l', 'l', 'o'}, "der: ", true},
        {"empty", {}, "der: no element where one is expected", true},
        {"truncated",
            [&] {
                auto b = envelope({{sOurs}}, cSecret);
                b.resize(b.size() / 2);
                return b;
            }(),
            "der: data truncated", true},
        {"signed data", wrongType.Encode(), "unknown object identifier in ContentInfo", false},
        {"key agreement recipient", envelope({{sEC}}, cSecret), "getRecipientInfo: unknown tag", false},
        {"subject key identifier", keyID, "der: unexpected element", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        auto plain = decrypt(c.blob);
        ASSERT_FALSE(plain.has_value());
        EXPECT_TRUE(plain.error().Text().starts_with(c.error)) << plain.error().Text();
        EXPECT_EQ(logs.Text().contains("level=error msg=\"Error parsing CMS container: "), c.parseLogged)
            << logs.Text();
        // Every case fails before any recipient is looked up, so the provider is never asked.
        EXPECT_TRUE(mProvider.asked.empty());
    }
}

TEST(PKCS7Padding, Removal)
{
    // A 16-byte block of 'x' that ends in tail.
    auto block = [](std::initializer_list<uint8_t> tail) {
        std::vector<uint8_t> b(16 - tail.size(), 'x');
        b.insert(b.end(), tail);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::optional<size_t> kept;
    };
    // kept is the length left after the pad is removed; nullopt means the data is rejected.
    const Case cases[] = {
        {"one byte", block({1}), 15},
        {"three bytes", block({3, 3, 3}), 13},
        {"a whole block", std::vector<uint8_t>(16, 16), 0},
        {"zero", block({0}), std::nullopt},
        {"seventeen", block({17}), std::nullopt},
        {"mismatch", block({2, 3, 3}), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c.data is copied into the by-value parameter, so the cases stay unchanged.
        auto got = cms::RemovePkcs7Padding(c.data, 16);
        ASSERT_EQ(got.has_value(), c.kept.has_value());
        if (got) {
            EXPECT_EQ(got->size(), *c.kept);
        } else {
            EXPECT_EQ(got.error().Text(), "padding error");
        }
    }
}

} // namespace
} // namespace nuv::fcrypt
