/*
 * Tests CryptoHandler against a throwaway PKI. A suite-wide testing::Pki issues leaf certificates
 * whose options set organisations, issuer alternative names, raw extension bytes and serials, and
 * each test writes them into its own temporary directory. A recording CertificateProvider hands
 * out those files' URLs, or fails on request, so the tests can check what the handler asked for
 * and how it falls back. Log captures check that the warning appears exactly when the configured
 * URL is used. The TLS test completes a real mutual handshake with a server issued by the same
 * PKI.
 */
#include "fcrypt/cryptohandler.hpp"

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "fcrypt/internal.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/tlspeer.hpp"

namespace nuv::fcrypt {
namespace {

// Answers every type with one set of URLs, or fails.
struct OneSetProvider : CertificateProvider {
    // Returned for every request regardless of type, issuer or serial.
    cryptutils::CertificateURLs urls;
    bool fail = false;
    // Every request in order, as type, issuer bytes and serial; checked after the
    // service-discovery cases.
    std::vector<std::tuple<std::string, std::vector<uint8_t>, std::string>> asked;

    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context&, const std::string& certType,
        std::span<const uint8_t> issuer, const std::string& serial) override
    {
        asked.emplace_back(certType, std::vector<uint8_t>(issuer.begin(), issuer.end()), serial);
        if (fail) {
            return nuverrors::New("IAM is not answering");
        }
        return urls;
    }
};

class CryptoHandlerTest : public ::testing::Test {
protected:
    // Built once for the suite because the CA hierarchy is shared; each test only issues new
    // leaves from it.
    static void SetUpTestSuite() { sPki = new testing::Pki(testing::Pki::Make()); }
    static void TearDownTestSuite() { delete sPki; }

    void SetUp() override
    {
        // A crypto context trusting the suite's CA, with its files under this test's temporary
        // directory.
        mCrypto = sPki->TrustingContext(mDir.Path());
        ASSERT_TRUE(mCrypto);
    }

    // Writes a fresh leaf under a new name on each call, so a loop's earlier files are not
    // overwritten; the returned URLs go to the provider.
    cryptutils::CertificateURLs online(testing::CertOptions opts)
    {
        return sPki->Leaf(std::move(opts)).Write(mDir.Path(), "online" + std::to_string(mCount++));
    }

    static testing::Pki* sPki;
    testing::TempDir mDir;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
    OneSetProvider mProvider;
    int mCount = 0;
};

testing::Pki* CryptoHandlerTest::sPki = nullptr;

TEST_F(CryptoHandlerTest, ServiceDiscoveryURLs)
{
    namespace der = cryptutils::der;
    // A GeneralName URI entry: context class, primitive, tag 6, and the raw string bytes.
    auto uri = [](const std::string& u) {
        return der::Encode(der::Class::Context, false, 6, std::vector<uint8_t>(u.begin(), u.end()));
    };
    // SEQUENCE { [6] "https://ian:9000" } followed by stray bytes.
    auto stray = der::Encode(der::Class::Universal, true, der::cTagSequence, uri("https://ian:9000"));
    // A valid GeneralNames sequence followed by extra bytes. The extension reader refuses it, and
    // the lookup falls back to the organisation.
    stray.insert(stray.end(), {0x05, 0x00});
    // Bytes the DER reader can't take as a complete element; the lookup again falls back to the
    // organisation.
    auto broken = std::vector<uint8_t> {0x30, 0x05, 0x86, 0x01};

    struct Case {
        const char* name;
        testing::CertOptions cert;
        std::string configured;
        std::vector<std::string> want;
        bool warned;
    };
    // Expected outcomes: URIs win over the organisation and keep their order, while DNS names are
    // dropped. Only the first organisation counts, and it is escaped. A broken extension falls
    // back to the organisation without a warning. Only the configured fallback warns, and an empty
    // configuration still yields one empty URL.
    const Case cases[] = {
        {"two URIs and a DNS name",
            {.organizations = {"org.example"},
                .issuerAltURIs = {"https://sd1.example:9000", "amqps://sd2.example"},
                .issuerAltDNS = {"dns.example"}},
            "https://cfg", {"https://sd1.example:9000", "amqps://sd2.example"}, false},
        {"organisation", {.organizations = {"sd.example.com", "second"}}, "https://cfg",
            {"https://sd.example.com:9000"}, false},
        {"organisation to escape", {.organizations = {"my org"}}, "", {"https://my%20org:9000"}, false},
        {"issuer names without URI", {.organizations = {"o.example"}, .issuerAltDNS = {"dns.example"}}, "",
            {"https://o.example:9000"}, false},
        {"stray bytes after the extension", {.organizations = {"o.example"}, .rawIssuerAltName = stray}, "",
            {"https://o.example:9000"}, false},
        {"extension that does not parse", {.organizations = {"o.example"}, .rawIssuerAltName = broken}, "",
            {"https://o.example:9000"}, false},
        {"empty organisation", {.organizations = {""}}, "https://cfg:9000", {"https://cfg:9000"}, true},
        {"nothing", {}, "https://cfg:9000", {"https://cfg:9000"}, true},
        {"nothing and nothing configured", {}, "", {""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mProvider.urls = online(c.cert);
        CryptoHandler handler(mProvider, *mCrypto, c.configured);
        // Captured per case, so each warning check sees only this call's log.
        testing::LogCapture logs;
        EXPECT_EQ(handler.GetServiceDiscoveryURLs(sync::Background()), c.want);
        EXPECT_EQ(logs.Text().contains(
                      "level=warning msg=\"Service discovery URL can't be found in certificate and will be used from "
                      "config\""),
            c.warned)
            << logs.Text();
    }

    // The first certificate of the chain is the one read; asked as "online" with no issuer or serial.
    ASSERT_FALSE(mProvider.asked.empty());
    EXPECT_EQ(mProvider.asked.back(), (std::tuple<std::string, std::vector<uint8_t>, std::string> {"online", {}, ""}));
}

TEST_F(CryptoHandlerTest, ServiceDiscoveryWithoutTheIAMService)
{
    mProvider.fail = true;
    CryptoHandler handler(mProvider, *mCrypto, "https://cfg:9000");
    testing::LogCapture logs;
    EXPECT_EQ(handler.GetServiceDiscoveryURLs(sync::Background()), std::vector<std::string> {"https://cfg:9000"});
    auto text = logs.Text();
    // find and rfind agree only when the warning appears at most once, so a repeated warning fails
    // here.
    EXPECT_EQ(text.find("Service discovery URL can't be found"), text.rfind("Service discovery URL can't be found"));
    EXPECT_FALSE(text.contains("IAM is not answering")) << "the cause is not logged";

    // A certificate URL that does not load is the same.
    mProvider.fail = false;
    // The provider answers, but the certificate file does not exist; fallback and warning behave
    // as before.
    mProvider.urls = {"file://" + (mDir / "missing.pem"), ""};
    EXPECT_EQ(handler.GetServiceDiscoveryURLs(sync::Background()), std::vector<std::string> {"https://cfg:9000"});
}

TEST_F(CryptoHandlerTest, ExtensionReading)
{
    struct Case {
        const char* name;
        testing::CertOptions cert;
        std::string error;
    };
    namespace der = cryptutils::der;
    // An empty SEQUENCE followed by one extra zero byte.
    auto trailing = der::Encode(der::Class::Universal, true, der::cTagSequence, std::vector<uint8_t> {});
    trailing.push_back(0x00);
    // Error texts are compared exactly; for truncated input the DER reader's own message passes
    // through unchanged.
    const Case cases[] = {
        {"trailing data", {.rawIssuerAltName = trailing}, "x509: trailing data after X.509 authority information"},
        {"no extension", {}, "URL is not in the certificate"},
        {"DNS only", {.issuerAltDNS = {"a.example"}}, "URL is not in the certificate"},
        {"truncated", {.rawIssuerAltName = {0x30, 0x05, 0x86}}, "der: data truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = sPki->Leaf(c.cert);
        auto urls = GetServiceDiscoveryFromExtensions(id.cert.get());
        ASSERT_FALSE(urls.has_value());
        EXPECT_EQ(urls.error().Text(), c.error);
    }

    auto noOrg = sPki->Leaf({});
    auto org = GetServiceDiscoveryFromOrgName(noOrg.cert.get());
    ASSERT_FALSE(org.has_value());
    EXPECT_EQ(org.error().Text(), "certificate does not have organizations");
    // An organisation entry that exists but is empty gives the second, different error.
    auto emptyOrg = sPki->Leaf({.organizations = {""}});
    org = GetServiceDiscoveryFromOrgName(emptyOrg.cert.get());
    ASSERT_FALSE(org.has_value());
    EXPECT_EQ(org.error().Text(), "URLs are not in the certificate");
}

TEST_F(CryptoHandlerTest, CertSerial)
{
    CryptoHandler handler(mProvider, *mCrypto, "");
    struct Case {
        std::vector<uint8_t> serial;
        std::string want;
    };
    // The hex form drops leading zero bytes and uses upper case, and a 16-byte serial is kept
    // whole.
    const Case cases[] = {
        {{0xff}, "FF"},
        {{0x00, 0x00, 0x0a}, "A"},
        {{0x01, 0x02, 0x03}, "10203"},
        {{0x7f, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00},
            "7FEEDDCCBBAA99887766554433221100"},
    };
    for (const auto& c : cases) {
        auto urls = online({.serial = c.serial});
        auto serial = handler.GetCertSerial(urls.certURL);
        ASSERT_TRUE(serial.has_value()) << serial.error().Message();
        EXPECT_EQ(*serial, c.want);
    }
    auto missing = handler.GetCertSerial("file://" + (mDir / "missing.pem"));
    ASSERT_FALSE(missing.has_value());
    // The load error carries the system's message for the missing file.
    EXPECT_TRUE(missing.error().Text().contains("No such file or directory")) << missing.error().Text();
}

TEST_F(CryptoHandlerTest, TLSConfigOfTheOnlineCertificate)
{
    mProvider.urls = online({.commonName = "unit"});
    CryptoHandler handler(mProvider, *mCrypto, "");
    auto cfg = handler.GetTLSConfig(sync::Background());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->side, cryptutils::TLSConfig::Side::Client);
    // The same pool object as the crypto context's, so trust follows the test CA.
    EXPECT_EQ(cfg->roots, mCrypto->GetCACertPool());
    ASSERT_TRUE(cfg->certificate.has_value());
    EXPECT_EQ(cfg->certificate->chain.size(), 2u) << "leaf and intermediate, in order";

    // A cloud endpoint that requires our certificate lets us in.
    auto server = sPki->Server().Write(mDir.Path(), "cloud");
    auto serverCfg = mCrypto->GetServerMutualTLSConfig(server.certURL, server.keyURL);
    ASSERT_TRUE(serverCfg.has_value());
    auto serverCtx = serverCfg->NewSSLContext();
    ASSERT_TRUE(serverCtx.has_value());
    testing::TLSServer peer(serverCtx->get());
    auto clientCtx = cfg->NewSSLContext();
    ASSERT_TRUE(clientCtx.has_value());
    auto res = testing::TLSConnect(clientCtx->get(), peer.Port(), "localhost");
    EXPECT_TRUE(res.has_value()) << res.error().Message();

    mProvider.fail = true;
    auto failed = handler.GetTLSConfig(sync::Background());
    ASSERT_FALSE(failed.has_value());
    // Provider errors reach the caller with their text unchanged.
    EXPECT_EQ(failed.error().Text(), "IAM is not answering");
    mProvider.fail = false;
    // The certificate still loads, but the key URL has a scheme the crypto context rejects.
    mProvider.urls.keyURL = "https://key";
    failed = handler.GetTLSConfig(sync::Background());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), "unsupported schema https for private key");
}

} // namespace
} // namespace nuv::fcrypt
