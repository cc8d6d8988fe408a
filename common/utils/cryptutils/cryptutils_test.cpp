#include "common/utils/cryptutils/cryptutils.hpp"

#include <filesystem>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "common/tpmkey/tpmkey.hpp"

#include "testing/crypto.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/tlspeer.hpp"
#include "testing/tpm.hpp"

namespace nuv::cryptutils {
namespace {

using testing::KeyFormat;
using testing::Digest;
using testing::KeyKind;
using testing::Verifies;

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string pemOf(const std::string& type, const std::vector<uint8_t>& der)
{
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out = "-----BEGIN " + type + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) {
        out += b64.substr(i, 64) + "\n";
    }
    return out + "-----END " + type + "-----\n";
}

class CryptoContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sPki = new testing::Pki(testing::Pki::Make());
        testing::CertOptions rsa;
        rsa.key = KeyKind::RSA;
        sRSA = new testing::Identity(sPki->Leaf(rsa));
        sEC = new testing::Identity(sPki->Client());
    }
    static void TearDownTestSuite()
    {
        delete sRSA;
        delete sEC;
        delete sPki;
    }

    std::string write(const std::string& name, const std::string& content)
    {
        testing::WriteFile(mDir / name, content);
        return mDir / name;
    }
    std::string url(const std::string& name, const std::string& content) { return "file://" + write(name, content); }

    std::unique_ptr<CryptoContext> context(const std::string& caPath = "", Options opts = {})
    {
        auto ctx = NewCryptoContext(caPath, std::move(opts));
        EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
        return ctx ? std::move(*ctx) : nullptr;
    }

    static testing::Pki* sPki;
    static testing::Identity* sRSA;
    static testing::Identity* sEC;
    testing::TempDir mDir;
};

testing::Pki* CryptoContextTest::sPki = nullptr;
testing::Identity* CryptoContextTest::sRSA = nullptr;
testing::Identity* CryptoContextTest::sEC = nullptr;

TEST_F(CryptoContextTest, CAPool)
{
    auto none = context();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->GetCACertPool(), nullptr);

    auto two = context(write("two.pem", sEC->KeyPEM() + sPki->CAPEM() + sPki->Foreign().CertPEM()));
    ASSERT_TRUE(two);
    ASSERT_NE(two->GetCACertPool(), nullptr);
    EXPECT_EQ(two->GetCACertPool()->Certs().size(), 2u);

    // A block that does not parse is passed over, like a trust store does.
    auto one = context(write("one.pem", pemOf("CERTIFICATE", {0x30, 0x00}) + sPki->CAPEM()));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->GetCACertPool()->Certs().size(), 1u);

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"key only", write("key.pem", sEC->KeyPEM()), "failed to add CA's certificate"},
        {"empty", write("empty.pem", ""), "failed to add CA's certificate"},
        {"missing", mDir / "missing.pem", "open " + (mDir / "missing.pem") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = NewCryptoContext(c.path);
        ASSERT_FALSE(ctx.has_value());
        EXPECT_EQ(ctx.error().Text(), c.error);
    }
}

TEST_F(CryptoContextTest, Certificates)
{
    auto ctx = context();
    auto server = sPki->Server();

    auto certs = ctx->LoadCertificateByURL(url("chain.pem", sEC->KeyPEM() + server.ChainPEM()));
    ASSERT_TRUE(certs.has_value()) << certs.error().Message();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ(CertificateDER(certs->at(0).get()), CertificateDER(server.cert.get()));
    EXPECT_EQ(CertificateDER(certs->at(1).get()), CertificateDER(server.issuers.at(0).get()));

    // "file:" right before an absolute path names the file too.
    auto direct = ctx->LoadCertificateByURL("file:" + write("direct.pem", server.CertPEM()));
    ASSERT_TRUE(direct.has_value()) << direct.error().Message();
    EXPECT_EQ(direct->size(), 1u);

    struct Case {
        const char* name;
        std::string url;
        std::string error; // the whole text, or its start when it ends with "*"
    };
    const Case cases[] = {
        {"key only", url("key.pem", sEC->KeyPEM()), "wrong certificate PEM format"},
        {"broken certificate", url("broken.pem", pemOf("CERTIFICATE", {0x30, 0x03, 0x02, 0x01, 0x01})),
            "can't parse certificate: *"},
        {"opaque file URL", "file:relative.pem", "open : No such file or directory"},
        {"NUL in path", "file://" + (mDir / "a%00b"), "file path contains a NUL byte"},
        {"other scheme", "https://host/cert.pem", "unsupported schema https for certificate"},
        {"tpm certificate", "tpm:0x81000001", "unsupported schema tpm for certificate"},
        {"token without module", "pkcs11:token=nuv;object=online;id=01", "PKCS11 library is not defined"},
        {"bad URL", "file:///a%zz", "can't parse URL file:///a%zz: invalid URL escape \"%zz\" *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ctx->LoadCertificateByURL(c.url);
        ASSERT_FALSE(got.has_value());
        if (c.error.ends_with('*')) {
            EXPECT_TRUE(got.error().Text().starts_with(c.error.substr(0, c.error.size() - 1))) << got.error().Text();
        } else {
            EXPECT_EQ(got.error().Text(), c.error);
        }
    }
}

TEST_F(CryptoContextTest, KeyFormats)
{
    auto ctx = context();
    auto pkcs1 = sRSA->KeyDER(KeyFormat::PKCS1);
    auto sec1 = sEC->KeyDER(KeyFormat::SEC1);

    struct Case {
        const char* name;
        std::string content;
        const testing::Identity* want; // nullptr: "invalid key format"
    };
    const Case cases[] = {
        {"RSA PKCS#1 PEM", sRSA->KeyPEM(KeyFormat::PKCS1), sRSA},
        {"RSA PKCS#8 PEM", sRSA->KeyPEM(KeyFormat::PKCS8), sRSA},
        {"RSA PKCS#1 DER", text(pkcs1), sRSA},
        {"RSA PKCS#8 DER", text(sRSA->KeyDER(KeyFormat::PKCS8)), sRSA},
        {"EC SEC 1 PEM", sEC->KeyPEM(KeyFormat::SEC1), sEC},
        {"EC SEC 1 DER", text(sec1), sEC},
        {"EC PKCS#8 PEM", sEC->KeyPEM(KeyFormat::PKCS8), sEC},
        {"EC PKCS#8 DER", text(sEC->KeyDER(KeyFormat::PKCS8)), sEC},
        {"other PEM type holding PKCS#1", pemOf("PRIVATE KEY", pkcs1), sRSA},
        {"other PEM type holding SEC 1", pemOf("KEY", sec1), sEC},
        {"key block first, certificate after", sEC->KeyPEM() + sEC->CertPEM(), sEC},
        // The first block decides.
        {"certificate block first", sEC->CertPEM() + sEC->KeyPEM(), nullptr},
        {"RSA PEM type holding PKCS#8", pemOf("RSA PRIVATE KEY", sRSA->KeyDER(KeyFormat::PKCS8)), nullptr},
        {"EC PEM type holding PKCS#1", pemOf("EC PRIVATE KEY", pkcs1), nullptr},
        {"DER with a trailing byte", text(pkcs1) + "x", nullptr},
        {"public key",
            pemOf("PUBLIC KEY",
                [] {
                    unsigned char* der = nullptr;
                    int len = i2d_PUBKEY(sRSA->key.get(), &der);
                    std::vector<uint8_t> out(der, der + len);
                    OPENSSL_free(der);
                    return out;
                }()),
            nullptr},
        {"garbage", "not a key", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = ctx->LoadPrivateKeyByURL(url("key", c.content));
        if (c.want == nullptr) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().Text(), "invalid key format");
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
        EXPECT_TRUE(loaded->isFileKey);
        EXPECT_EQ(EVP_PKEY_eq(loaded->key->Public().get(), c.want->key.get()), 1);
        EXPECT_EQ(loaded->key->AsDecrypter() != nullptr, c.want == sRSA);
    }
}

// Sets a file's modification time to an hour and offset seconds ago.
void setModified(const std::string& path, int offset)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - 3600 + offset, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(CryptoContextTest, FileKeysAreParsedOncePerContent)
{
    auto ctx = context();
    testing::CertOptions rsa;
    rsa.key = KeyKind::RSA;
    const auto other = sPki->Leaf(rsa);
    const auto path = mDir / "key.pem";
    const auto keyURL = "file://" + path;
    auto load = [&]() -> std::shared_ptr<PrivateKey> {
        auto loaded = ctx->LoadPrivateKeyByURL(keyURL);
        EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
        return loaded ? loaded->key : nullptr;
    };

    struct Case {
        const char* name;
        std::function<void()> change;
        const testing::Identity* want;
        bool parsedAgain;
        bool kept = true; // the next load gives the same key
    };
    const Case cases[] = {
        {"left as it is", [] {}, sRSA, false},
        {"rewritten in place with another key",
            [&] {
                write("key.pem", other.KeyPEM());
                setModified(path, 2);
            },
            &other, true},
        {"the same bytes in a new file renamed over it",
            [&] {
                write("new.pem", sRSA->KeyPEM());
                setModified(mDir / "new.pem", 0);
                std::filesystem::rename(mDir / "new.pem", path);
            },
            sRSA, true},
        {"touched", [&] { setModified(path, 1); }, sRSA, true},
        // Written again within the file system's tick, it would look the same.
        {"just written", [&] { write("key.pem", sRSA->KeyPEM()); }, sRSA, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("key.pem", sRSA->KeyPEM());
        setModified(path, 0);
        auto before = load();
        ASSERT_EQ(load(), before) << "kept while the file stays";

        c.change();
        auto after = load();
        ASSERT_TRUE(after);
        EXPECT_EQ(EVP_PKEY_eq(after->Public().get(), c.want->key.get()), 1);
        EXPECT_EQ(after != before, c.parsedAgain);
        EXPECT_EQ(load() == after, c.kept);
    }

    // A few files are kept; the least used goes first.
    std::vector<std::shared_ptr<PrivateKey>> first;
    for (int i = 0; i < 9; ++i) {
        auto name = "key" + std::to_string(i) + ".pem";
        write(name, sRSA->KeyPEM());
        setModified(mDir / name, 0);
        auto key = ctx->LoadPrivateKeyByURL("file://" + (mDir / name));
        ASSERT_TRUE(key.has_value());
        first.push_back(key->key);
    }
    auto again = [&](int i) {
        return ctx->LoadPrivateKeyByURL("file://" + (mDir / ("key" + std::to_string(i) + ".pem")))->key;
    };
    EXPECT_EQ(again(8), first[8]);
    EXPECT_NE(again(0), first[0]) << "the least used was let go";

    // Many tasks at once get the one key.
    write("key.pem", other.KeyPEM());
    setModified(path, 5);
    std::vector<std::future<bool>> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.push_back(std::async(std::launch::async, [&] {
            bool same = true;
            for (int i = 0; i < 50; ++i) {
                auto key = ctx->LoadPrivateKeyByURL(keyURL);
                same = same && key && EVP_PKEY_eq(key->key->Public().get(), other.key.get()) == 1;
            }
            return same;
        }));
    }
    for (auto& t : tasks) {
        EXPECT_TRUE(t.get());
    }
}

TEST_F(CryptoContextTest, KeyURLs)
{
    auto ctx = context();
    struct Case {
        const char* name;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"other scheme", "https://host/key.pem", "unsupported schema https for private key"},
        {"token without module", "pkcs11:token=nuv;object=online;id=01?pin-value=1234",
            "PKCS11 library is not defined"},
        {"TPM without default device", "tpm:0x81000001", "default TPM device is not defined"},
        {"TPM with a host", "tpm://tpm0/0x81000001", "invalid TPM handle \"\""},
        {"TPM bad handle", "tpm:0xzz", "invalid TPM handle \"0xzz\""},
        {"missing file", "file://" + (mDir / "none"), "open " + (mDir / "none") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ctx->LoadPrivateKeyByURL(c.url);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), c.error);
        EXPECT_EQ(got.error().Message().find("1234"), std::string::npos) << "PIN in " << got.error().Message();
    }
}

// tpm URLs against a software TPM: the key at the handle of the default
// device, in every number form, up to a mutual TLS handshake.
TEST_F(CryptoContextTest, TPMURLs)
{
    auto tpm = testing::SoftwareTPM::Start();
    NUV_NEED_SWTPM(tpm.has_value(), tpm ? "" : tpm.error().Message());
    constexpr uint32_t cPrimary = 0x81000100;
    for (auto err : {(*tpm)->CreatePrimary(cPrimary), (*tpm)->CreatePersistentKey(cPrimary, "rsa2048", 0x81000001),
             (*tpm)->CreatePersistentKey(cPrimary, "ecc256", 0x81000002)}) {
        ASSERT_FALSE(err) << err.Message();
    }
    auto device = tpmkey::Device::Open((*tpm)->Path());
    ASSERT_TRUE(device.has_value()) << device.error().Message();
    auto ctx = context(write("ca.pem", sPki->CAPEM()), {.tpmDevice = *device});

    struct Case {
        std::string url;
        const char* type;
    };
    const Case cases[] = {
        {"tpm:0x81000001", "RSA"},
        {"tpm:2164260865", "RSA"},
        {"tpm:0b10000001000000000000000000000001", "RSA"},
        {"tpm:0o20100000002", "EC"},
        {"tpm:020100000002", "EC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto loaded = ctx->LoadPrivateKeyByURL(c.url);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
        EXPECT_FALSE(loaded->isFileKey);
        EXPECT_EQ(EVP_PKEY_is_a(loaded->key->Public().get(), c.type), 1);
        EXPECT_EQ(loaded->key->AsDecrypter() != nullptr, c.type == std::string("RSA"));
        auto digest = Digest(EVP_sha256(), "signed in the TPM");
        auto sig = loaded->key->Sign(digest, {});
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        EXPECT_TRUE(Verifies(loaded->key->Public().get(), digest, *sig, {}));
    }
    auto missing = ctx->LoadPrivateKeyByURL("tpm:0x81000099");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Text().starts_with("TPM2_ReadPublic: ")) << missing.error().Text();

    // A client certificate whose key is the TPM's, as the IAM service would name them.
    auto key = ctx->LoadPrivateKeyByURL("tpm:0x81000002");
    ASSERT_TRUE(key.has_value());
    auto id = sPki->Leaf({.commonName = "tpm client", .publicKey = std::shared_ptr<EVP_PKEY>(key->key->Public())});
    auto certURL = url("tpm.pem", id.ChainPEM());
    auto server = sPki->Server().Write(mDir.Path(), "server");
    auto serverCfg = ctx->GetServerMutualTLSConfig(server.certURL, server.keyURL);
    auto clientCfg = ctx->GetClientMutualTLSConfig(certURL, "tpm:0x81000002");
    ASSERT_TRUE(serverCfg.has_value() && clientCfg.has_value()) << clientCfg.error().Message();
    auto serverCtx = serverCfg->NewSSLContext();
    auto clientCtx = clientCfg->NewSSLContext();
    ASSERT_TRUE(serverCtx.has_value() && clientCtx.has_value()) << clientCtx.error().Message();
    testing::TLSServer peer(serverCtx->get());
    auto res = testing::TLSConnect(clientCtx->get(), peer.Port(), "localhost");
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(peer.Results(1), std::vector<std::string> {"ok"});

    auto none = context()->LoadPrivateKeyByURL("tpm:0x81000001");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "default TPM device is not defined");
    EXPECT_FALSE(ctx->Close());
    EXPECT_FALSE((*device)->Close());
}

TEST_F(CryptoContextTest, KeyURLErrorsMaskSecrets)
{
    auto ctx = context();
    auto got = ctx->LoadPrivateKeyByURL("file://user:pw@host/a%zz?pin-value=1234");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("can't parse URL file://user:xxxxx@host/a%zz?pin-value=xxxxx: "))
        << got.error().Text();
}

TEST_F(CryptoContextTest, SignsWithEveryScheme)
{
    auto rsa = SoftwareKey::New(RefPKey(sRSA->key.get()));
    auto ec = SoftwareKey::New(RefPKey(sEC->key.get()));
    ASSERT_TRUE(rsa.has_value() && ec.has_value());
    struct Case {
        const char* name;
        PrivateKey* key;
        SignOptions opts;
    };
    const Case cases[] = {
        {"RSA PKCS#1 v1.5 SHA-256", rsa->get(), {}},
        {"RSA PKCS#1 v1.5 SHA-512", rsa->get(), {.hash = Hash::SHA512}},
        {"RSA PSS salt = hash", rsa->get(), {.padding = SignOptions::Padding::PSS}},
        {"RSA PSS auto salt", rsa->get(),
            {.padding = SignOptions::Padding::PSS, .saltLength = SignOptions::cSaltLengthAuto}},
        {"RSA PSS 20-byte salt", rsa->get(),
            {.hash = Hash::SHA384, .padding = SignOptions::Padding::PSS, .saltLength = 20}},
        {"ECDSA SHA-256", ec->get(), {}},
        {"ECDSA SHA3-256", ec->get(), {.hash = Hash::SHA3_256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = Digest(HashMD(c.opts.hash), "message");
        auto sig = c.key->Sign(digest, c.opts);
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        EXPECT_TRUE(Verifies(c.key->Public().get(), digest, *sig, c.opts));
        auto other = Digest(HashMD(c.opts.hash), "other");
        EXPECT_FALSE(Verifies(c.key->Public().get(), other, *sig, c.opts));
    }

    auto shortDigest = (*rsa)->Sign(std::vector<uint8_t>(20), {});
    ASSERT_FALSE(shortDigest.has_value());
    EXPECT_EQ(shortDigest.error().Text(), "digest length does not match its hash");
}

TEST_F(CryptoContextTest, RSAKeysAreDecrypters)
{
    auto rsa = SoftwareKey::New(RefPKey(sRSA->key.get()));
    ASSERT_TRUE(rsa.has_value());
    auto* decrypter = (*rsa)->AsDecrypter();
    ASSERT_NE(decrypter, nullptr);
    const std::vector<uint8_t> secret(32, 0x42);
    auto plain = decrypter->Decrypt(testing::RSAEncrypt(sRSA->key.get(), secret, testing::RSAPadding::PKCS1v15), {});
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, secret);
    EXPECT_EQ(EVP_PKEY_eq(decrypter->Public().get(), sRSA->key.get()), 1);

    auto ec = SoftwareKey::New(RefPKey(sEC->key.get()));
    ASSERT_TRUE(ec.has_value());
    EXPECT_EQ((*ec)->AsDecrypter(), nullptr);
}

TEST_F(CryptoContextTest, PEMBlocks)
{
    auto blocks = DecodePEM(
        "junk\n" + pemOf("A", {1, 2, 3}) + "-----BEGIN B-----\n!!!!\n-----END B-----\n"
        + "-----BEGIN C-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAQID\n-----END C-----\n"
        + "  -----BEGIN D-----\nAQID\n-----END D-----\n" + pemOf("E", {4}));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].type, "A");
    EXPECT_EQ(blocks[0].bytes, (std::vector<uint8_t> {1, 2, 3}));
    EXPECT_FALSE(blocks[0].hasHeaders);
    EXPECT_EQ(blocks[1].type, "C");
    EXPECT_TRUE(blocks[1].hasHeaders);
    EXPECT_EQ(blocks[1].bytes, (std::vector<uint8_t> {1, 2, 3}));
    EXPECT_EQ(blocks[2].type, "E");
    EXPECT_EQ(blocks[2].bytes, (std::vector<uint8_t> {4}));
}

} // namespace
} // namespace nuv::cryptutils
