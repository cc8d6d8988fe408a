/*
 * Runs CryptoHandler::ImportSessionKey end to end. A test PKI makes RSA and EC leaf identities
 * once per suite. Each test writes them into its own directory and registers their URLs in a fake
 * provider, keyed by issuer DER and serial hex. A CryptoSessionKeyInfo carries an RSA-wrapped AES
 * key and an IV. The PackageDecrypter that comes back decrypts a package encrypted at test time.
 * Together the tests cover algorithm pairs, refusals checked by error prefix, private keys that
 * fail to load and the log line they leave, PKCS#1 v1.5 damage that shows only at decryption, and
 * single use.
 */
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/fs/fs.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace nuv::fcrypt {
namespace {

using testing::Bytes;
using testing::RSAPadding;

// Like the IAM service: offline certificates are found by issuer and serial,
// anything else is not there.
struct IAMProvider : CertificateProvider {
    // Maps (issuer DER, serial hex) to certificate and key URLs. askedTypes records every certType
    // requested, in order.
    std::map<std::pair<Bytes, std::string>, cryptutils::CertificateURLs> offline;
    std::vector<std::string> askedTypes;

    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context&, const std::string& certType,
        std::span<const uint8_t> issuer, const std::string& serial) override
    {
        askedTypes.push_back(certType);
        // Only the offline type is served. Any other type, or an unknown issuer and serial, gets
        // "certificate not found".
        if (certType == cOfflineCert) {
            if (auto it = offline.find({Bytes(issuer.begin(), issuer.end()), serial}); it != offline.end()) {
                return it->second;
            }
        }
        return nuverrors::New("certificate not found");
    }
};

class SessionKeyTest : public ::testing::Test {
protected:
    // The identities are shared by every test in the suite. They are deleted in reverse order of
    // creation.
    static void SetUpTestSuite()
    {
        sPki = new testing::Pki(testing::Pki::Make());
        sReceiver = new testing::Identity(sPki->Leaf({.commonName = "offline", .key = testing::KeyKind::RSA}));
        sOther = new testing::Identity(sPki->Leaf({.commonName = "offline 2", .key = testing::KeyKind::RSA}));
        sEC = new testing::Identity(sPki->Leaf({.commonName = "offline ec", .key = testing::KeyKind::EC}));
    }
    static void TearDownTestSuite()
    {
        delete sEC;
        delete sOther;
        delete sReceiver;
        delete sPki;
    }

    // Each test gets a fresh directory, trust context and provider map. mHandler is declared after
    // mProvider and mCrypto, so it is destroyed before them.
    void SetUp() override
    {
        mCrypto = sPki->TrustingContext(mDir.Path());
        ASSERT_TRUE(mCrypto);
        mHandler = std::make_unique<CryptoHandler>(mProvider, *mCrypto, "");
        using Named = std::pair<const testing::Identity*, const char*>;
        for (const auto& [id, name] : {Named {sReceiver, "receiver"}, Named {sOther, "other"}, Named {sEC, "ec"}}) {
            // The EC identity is registered too, so "key that cannot decrypt" finds its
            // certificate and fails later, at the key.
            mProvider.offline[{id->IssuerDER(), id->SerialHex()}] = id->Write(mDir.Path(), name);
        }
    }

    static CryptoSessionKeyInfo keyInfo(const testing::Identity& receiver, const std::string& symAlg,
        const std::string& asymAlg, const Bytes& encryptedKey, const Bytes& iv)
    {
        // The receiver is given as serial hex and issuer DER, the same pair the provider is keyed
        // by.
        return {encryptedKey, iv, symAlg, asymAlg, {receiver.SerialHex(), receiver.IssuerDER()}};
    }

    // Decrypts the package with what ImportSessionKey returned.
    nuverrors::Result<std::string> decrypt(PackageDecrypter& sym, const Bytes& encrypted)
    {
        // Both files are rewritten each call, so the same context can be tried twice. The clear
        // file is opened without O_CREAT and so must exist first.
        testing::WriteFile(mDir / "pkg.enc", std::string(encrypted.begin(), encrypted.end()));
        testing::WriteFile(mDir / "pkg.dec", "");
        NUV_TRY_ASSIGN(auto enc, fs::Open(mDir / "pkg.enc", O_RDONLY));
        NUV_TRY_ASSIGN(auto dec, fs::Open(mDir / "pkg.dec", O_WRONLY));
        NUV_TRY(sym.DecryptFile({}, enc.Get(), dec.Get()));
        return testing::ReadFile(mDir / "pkg.dec");
    }

    static testing::Pki* sPki;
    static testing::Identity* sReceiver;
    static testing::Identity* sOther;
    static testing::Identity* sEC;
    testing::TempDir mDir;
    IAMProvider mProvider;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
    std::unique_ptr<CryptoHandler> mHandler;
};

testing::Pki* SessionKeyTest::sPki = nullptr;
testing::Identity* SessionKeyTest::sReceiver = nullptr;
testing::Identity* SessionKeyTest::sOther = nullptr;
testing::Identity* SessionKeyTest::sEC = nullptr;

TEST_F(SessionKeyTest, DecryptsPackagesEndToEnd)
{
    const std::tuple<const char*, size_t> symmetric[] = {
        {"AES128/CBC/PKCS7PADDING", 16}, {"AES192", 24}, {"aes256/CBC/pkcs7", 32}};
    const std::tuple<const char*, RSAPadding> asymmetric[] = {
        {"RSA/OAEP", RSAPadding::OAEPSHA1},
        {"RSA/OAEP-256", RSAPadding::OAEPSHA256},
        {"rsa/oaep-256", RSAPadding::OAEPSHA256},
        {"RSA/OAEP-512", RSAPadding::OAEPSHA512},
        {"RSA/PKCS1V1_5", RSAPadding::PKCS1v15},
        {"rsa/pkcs1v1_5", RSAPadding::PKCS1v15},
    };
    // 70000 is a multiple of 16, so a full padding block follows. The file is 70016 bytes, read as
    // chunks of 65536 and 4480.
    auto plain = testing::RandomBytes(70000);
    // 2 receivers × 3 symmetric × 6 asymmetric names give 36 imports. Each uses its own key and
    // IV.
    for (const auto* receiver : {sReceiver, sOther}) {
        for (const auto& [symAlg, keyLen] : symmetric) {
            for (const auto& [asymAlg, padding] : asymmetric) {
                SCOPED_TRACE(receiver->SerialHex() + " " + symAlg + " " + asymAlg);
                auto key = testing::RandomBytes(keyLen);
                auto iv = testing::RandomBytes(16);
                auto info = keyInfo(
                    *receiver, symAlg, asymAlg, testing::RSAEncrypt(receiver->key.get(), key, padding), iv);
                auto sym = mHandler->ImportSessionKey(sync::Background(), info);
                ASSERT_TRUE(sym.has_value()) << sym.error().Message();
                auto clear = decrypt(**sym, testing::AESCBCEncrypt(key, iv, plain));
                ASSERT_TRUE(clear.has_value()) << clear.error().Message();
                EXPECT_EQ(*clear, std::string(plain.begin(), plain.end()));
            }
        }
    }
    // Every import asked for an offline certificate.
    for (const auto& type : mProvider.askedTypes) {
        EXPECT_EQ(type, "offline");
    }
}

TEST_F(SessionKeyTest, RefusesWhatItCannotImport)
{
    auto key32 = testing::RandomBytes(32);
    auto oaep32 = testing::RSAEncrypt(sReceiver->key.get(), key32, RSAPadding::OAEPSHA256);
    auto iv = testing::RandomBytes(16);
    // Issued by the same PKI but never registered, so the lookup fails before anything else is
    // checked.
    auto unknown = sPki->Leaf({.commonName = "unknown"});

    struct Case {
        const char* name;
        CryptoSessionKeyInfo info;
        std::string want; // the start of the error text
    };
    // Reading down the cases gives the order of checks: certificate lookup, symmetric name, IV
    // length (before the asymmetric name is looked at), asymmetric name, key type, RSA decryption,
    // then the key length and mode checked by set. Only the start of each error text is compared.
    const Case cases[] = {
        {"receiver the IAM service does not know", keyInfo(unknown, "AES256", "RSA/OAEP-256", oaep32, iv),
            "certificate not found"},
        {"unknown symmetric algorithm", keyInfo(*sReceiver, "DES/CBC", "RSA/OAEP-256", oaep32, iv),
            "unsupported symmetric algorithm"},
        // Checked before any RSA operation, even with an unknown asymmetric name.
        {"short IV", keyInfo(*sReceiver, "AES256", "RSA/OAEP-384", oaep32, testing::RandomBytes(12)),
            "invalid IV length"},
        {"IV of the wrong algorithm", keyInfo(*sReceiver, "AES256", "RSA/OAEP-256", oaep32, testing::RandomBytes(32)),
            "invalid IV length"},
        {"OAEP with SHA-384", keyInfo(*sReceiver, "AES256", "RSA/OAEP-384", oaep32, iv),
            "unsupported asymmetric alg in import key: RSA/OAEP-384"},
        {"no asymmetric name", keyInfo(*sReceiver, "AES256", "", oaep32, iv),
            "unsupported asymmetric alg in import key: "},
        {"key that cannot decrypt", keyInfo(*sEC, "AES256", "RSA/OAEP-256", oaep32, iv),
            "private key doesn't implement decrypter interface"},
        {"OAEP with another hash", keyInfo(*sReceiver, "AES256", "RSA/OAEP-512", oaep32, iv), "rsa decryption error"},
        {"session key for another receiver", keyInfo(*sOther, "AES256", "RSA/OAEP-256", oaep32, iv),
            "rsa decryption error"},
        {"session key of another length", keyInfo(*sReceiver, "AES128", "RSA/OAEP-256", oaep32, iv),
            "invalid symmetric key size"},
        {"mode in lower case", keyInfo(*sReceiver, "AES256/cbc", "RSA/OAEP-256", oaep32, iv),
            "unsupported encryption mode: cbc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sym = mHandler->ImportSessionKey(sync::Background(), c.info);
        ASSERT_FALSE(sym.has_value());
        EXPECT_EQ(sym.error().Text().substr(0, c.want.size()), c.want) << sym.error().Message();
    }
}

TEST_F(SessionKeyTest, KeyThatDoesNotLoad)
{
    // Writes the receiver again under another name and deletes that key file. The certificate URL
    // stays valid while the key URL now points nowhere.
    auto urls = sReceiver->Write(mDir.Path(), "gone");
    ASSERT_EQ(::unlink((mDir / "gone.key").c_str()), 0);
    auto key = testing::RandomBytes(32);
    auto info = keyInfo(*sReceiver, "AES256", "RSA/OAEP",
        testing::RSAEncrypt(sReceiver->key.get(), key, RSAPadding::OAEPSHA1), testing::RandomBytes(16));

    const std::pair<const char*, std::string> cases[] = {
        {"key file removed", urls.keyURL},
        {"scheme without keys", "https://keys.example/offline"},
        {"not a key", "file://" + (mDir / "ca.pem")},
    };
    for (const auto& [name, keyURL] : cases) {
        SCOPED_TRACE(name);
        // Reregisters the receiver with the real certificate and this case's key URL, so the
        // failure is only in loading the key.
        mProvider.offline[{sReceiver->IssuerDER(), sReceiver->SerialHex()}] = {urls.certURL, keyURL};
        testing::LogCapture logs;
        auto sym = mHandler->ImportSessionKey(sync::Background(), info);
        ASSERT_FALSE(sym.has_value());
        // The error returned and the logged error carry the same text after the "Cant load private
        // key: " prefix.
        EXPECT_TRUE(logs.Text().contains("level=error msg=\"Cant load private key: " + sym.error().Text()))
            << logs.Text() << "\n"
            << sym.error().Message();
    }
}

// With a key read from a file, a PKCS#1 v1.5 session key that is damaged or
// of another length imports without error; the package then does not decrypt
// to its plaintext (almost always "padding error").
TEST_F(SessionKeyTest, DamagedPKCS1SessionKeyShowsOnlyInThePackage)
{
    auto plain = testing::RandomBytes(1000);
    auto key = testing::RandomBytes(32);
    auto iv = testing::RandomBytes(16);
    auto package = testing::AESCBCEncrypt(key, iv, plain);

    auto damaged = testing::RSAEncrypt(sReceiver->key.get(), key, RSAPadding::PKCS1v15);
    // Flips one bit in the middle of the RSA ciphertext.
    damaged[damaged.size() / 2] ^= 0x40;
    const std::pair<const char*, Bytes> cases[] = {
        {"damaged", damaged},
        {"of another length",
            testing::RSAEncrypt(sReceiver->key.get(), testing::RandomBytes(16), RSAPadding::PKCS1v15)},
        {"made with OAEP", testing::RSAEncrypt(sReceiver->key.get(), key, RSAPadding::OAEPSHA1)},
    };
    for (const auto& [name, encrypted] : cases) {
        SCOPED_TRACE(name);
        auto sym = mHandler->ImportSessionKey(
            sync::Background(), keyInfo(*sReceiver, "AES256", "RSA/PKCS1V1_5", encrypted, iv));
        ASSERT_TRUE(sym.has_value()) << sym.error().Message();
        auto clear = decrypt(**sym, package);
        // Passes either when decryption fails or when it succeeds with other bytes.
        EXPECT_FALSE(clear.has_value() && *clear == std::string(plain.begin(), plain.end()));
    }
}

TEST_F(SessionKeyTest, AContextDecryptsOnce)
{
    auto key = testing::RandomBytes(16);
    auto iv = testing::RandomBytes(16);
    auto plain = testing::RandomBytes(100);
    auto sym = mHandler->ImportSessionKey(
        sync::Background(), keyInfo(*sReceiver, "AES128", "RSA/OAEP-512",
                                testing::RSAEncrypt(sReceiver->key.get(), key, RSAPadding::OAEPSHA512), iv));
    ASSERT_TRUE(sym.has_value()) << sym.error().Message();
    auto package = testing::AESCBCEncrypt(key, iv, plain);
    auto first = decrypt(**sym, package);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    // Package contents are rewritten by decrypt, yet the imported context is already spent after
    // the first decryption.
    auto again = decrypt(**sym, package);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "symmetric key is not ready");
}

} // namespace
} // namespace nuv::fcrypt
