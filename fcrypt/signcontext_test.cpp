/*
 * Tests SignContext through the PackageVerifier that CryptoHandler creates. The PKI is built once
 * per suite, together with a long-lived root, a short-lived CA and an RSA signer under that CA.
 * Each test writes a CA file holding both roots and a random package file, signs content with
 * testing::RSASign and verifies it through a freshly opened descriptor, matching error texts by
 * prefix. The cases cover name parsing, signature schemes, a digest taken beforehand, reading from
 * the current position, validity at the trusted time, pool certificates acting as roots, duplicate
 * and malformed input, concurrent use and cancellation while hashing.
 */
#include "fcrypt/signcontext.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "common/json/json.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/fs/fs.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "fcrypt/internal.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace nuv::fcrypt {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

// Kept only for its initializer, which calls BoundEachTest during static initialization.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// Fingerprints as the cloud may send them: hexadecimal of the DER's SHA-256, in lower case.
std::string fingerprint(const cryptutils::X509Ptr& cert)
{
    auto der = cryptutils::CertificateDER(cert.get());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char cHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte gives two digits, high nibble first, so 0xA5 becomes "a5" and the 32-byte
        // SHA-256 gives 64 characters.
        out += cHex[md[i] >> 4];
        out += cHex[md[i] & 0xf];
    }
    return out;
}

// The upper-case form of the fingerprint. Chains must list fingerprints this way, because
// AddCertificateChain keeps them as given and lookups compare exactly against the upper-cased
// stored ones.
std::string upperFP(const cryptutils::X509Ptr& cert)
{
    auto fp = fingerprint(cert);
    std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::toupper(c); });
    return fp;
}

// A trusted time offset from now, for example -36h for a day and a half ago, in the JSON form that
// Signs carries.
std::string timestamp(std::chrono::seconds fromNow)
{
    return json::Timestamp::FromSysTime(std::chrono::system_clock::now() + fromNow).String();
}

// A CertificateProvider that fails every request with "not asked". CryptoHandler needs one, and
// none of these tests should cause a certificate fetch.
struct NoProvider : CertificateProvider {
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const sync::Context&, const std::string&, std::span<const uint8_t>, const std::string&) override
    {
        return nuverrors::New("not asked");
    }
};

class SignContextTest : public ::testing::Test {
protected:
    // The suite objects are shared by all tests through static pointers, created here and deleted
    // in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        sPki = new testing::Pki(testing::Pki::Make());
        // A second trusted root valid for days around now, and under it a CA
        // valid from three days ago for one hour more: leaves under it can be
        // checked at times before the usual CAs existed and after it expires.
        sLongRoot = new testing::Authority(testing::Authority::Root(
            "Long-lived Root CA", {.notBefore = std::chrono::hours(-96), .notAfter = std::chrono::hours(96)}));
        sShortCA = new testing::Authority(sLongRoot->Intermediate(
            "Short-lived CA", {.notBefore = std::chrono::hours(-72), .notAfter = std::chrono::hours(1)}));
        // With these windows the chain signer, short CA, long root is valid only from -48h to +1h.
        // The Chains cases at -60h and +2h fall just outside that span, one on each side.
        sSigner = new testing::Identity(sShortCA->Issue({.commonName = "signer",
            .notBefore = std::chrono::hours(-48),
            .notAfter = std::chrono::hours(48),
            .key = testing::KeyKind::RSA}));
    }
    static void TearDownTestSuite()
    {
        // Deleted in the reverse order of creation, issued certificates before their issuers.
        delete sSigner;
        delete sShortCA;
        delete sLongRoot;
        delete sPki;
    }

    void SetUp() override
    {
        // The CA file lists the usual PKI's CA certificates followed by the long-lived root, so
        // both families can chain to the pool.
        testing::WriteFile(mDir / "ca.pem", sPki->CAPEM() + sLongRoot->CertPEM());
        auto crypto = cryptutils::NewCryptoContext(mDir / "ca.pem");
        ASSERT_TRUE(crypto.has_value()) << crypto.error().Message();
        mCrypto = std::move(*crypto);
        mHandler = std::make_unique<CryptoHandler>(mProvider, *mCrypto, "");
        // 3 * 64 KiB + 100 bytes is more than three 64 KiB hash reads, so hashing spans several
        // reads and ends with a partial one.
        mContent = testing::RandomBytes(3 * 64 * 1024 + 100);
        testing::WriteFile(mDir / "pkg", std::string(mContent.begin(), mContent.end()));
    }

    std::unique_ptr<PackageVerifier> newContext()
    {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. On failure the error is recorded and nullptr is returned.
        auto sign = mHandler->CreateSignContext();
        EXPECT_TRUE(sign.has_value()) << sign.error().Message();
        return sign ? std::move(*sign) : nullptr;
    }

    // The signer and the short-lived CA stored, and the chain "main" naming both.
    std::unique_ptr<PackageVerifier> signerContext()
    {
        auto sign = newContext();
        // Certificates are added under lower-case fingerprints, which AddCertificate upper-cases.
        // The chain must use upper case to find them.
        EXPECT_FALSE(sign->AddCertificate(fingerprint(sSigner->cert), der(sSigner->cert)));
        EXPECT_FALSE(sign->AddCertificate(fingerprint(sShortCA->Self().cert), der(sShortCA->Self().cert)));
        EXPECT_FALSE(sign->AddCertificateChain("main", {upperFP(sSigner->cert), upperFP(sShortCA->Self().cert)}));
        return sign;
    }

    static Bytes der(const cryptutils::X509Ptr& cert) { return cryptutils::CertificateDER(cert.get()); }

    cloudprotocol::Signs signs(
        const std::string& alg, Bytes value, std::string chain = "main", std::string at = timestamp(0s))
    {
        cloudprotocol::Signs s;
        s.chainName = std::move(chain);
        s.alg = alg;
        s.value = std::move(value);
        s.trustedTimestamp = std::move(at);
        return s;
    }

    Bytes signFile(EVP_PKEY* key, const EVP_MD* md = EVP_sha256(),
        testing::SignPadding padding = testing::SignPadding::PKCS1v15, int saltLen = RSA_PSS_SALTLEN_DIGEST)
    {
        return testing::RSASign(key, md, mContent, padding, saltLen);
    }

    nuverrors::Error verify(const PackageVerifier& sign, const cloudprotocol::Signs& s, const sync::Context& ctx = {})
    {
        // Opens the package anew on each call, so hashing starts at offset zero whatever earlier
        // calls read.
        auto fd = fs::Open(mDir / "pkg", O_RDONLY, 0);
        EXPECT_TRUE(fd.has_value());
        return sign.VerifySign(ctx, fd->Get(), s);
    }

    static testing::Pki* sPki;
    static testing::Authority* sLongRoot;
    static testing::Authority* sShortCA;
    static testing::Identity* sSigner;
    testing::TempDir mDir;
    NoProvider mProvider;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
    std::unique_ptr<CryptoHandler> mHandler;
    Bytes mContent;
};

testing::Pki* SignContextTest::sPki = nullptr;
testing::Authority* SignContextTest::sLongRoot = nullptr;
testing::Authority* SignContextTest::sShortCA = nullptr;
testing::Identity* SignContextTest::sSigner = nullptr;

TEST(SignAlgNames, DecodeWithDefaults)
{
    // Missing parts take SHA256 and PKCS1v1_5, parts present but empty stay empty, letter case is
    // kept, and a fourth part is dropped.
    const std::tuple<const char*, SignAlgNames> cases[] = {
        {"RSA", {"RSA", "SHA256", "PKCS1v1_5"}},
        {"RSA/SHA384", {"RSA", "SHA384", "PKCS1v1_5"}},
        {"RSA/sha512/PSS/extra", {"RSA", "sha512", "PSS"}},
        {"", {"", "SHA256", "PKCS1v1_5"}},
        {"RSA//", {"RSA", "", ""}},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        auto got = decodeSignAlgNames(name);
        EXPECT_EQ(got.alg, want.alg);
        EXPECT_EQ(got.hash, want.hash);
        EXPECT_EQ(got.scheme, want.scheme);
    }
}

TEST_F(SignContextTest, NeedsACAPool)
{
    // A crypto context from an empty CA path has no pool, and CreateSignContext refuses it with
    // the expected text.
    auto crypto = cryptutils::NewCryptoContext("");
    ASSERT_TRUE(crypto.has_value());
    CryptoHandler handler(mProvider, **crypto, "");
    auto sign = handler.CreateSignContext();
    ASSERT_FALSE(sign.has_value());
    EXPECT_EQ(sign.error().Text(), "asymmetric context not initialized");
}

TEST_F(SignContextTest, SignatureAlgorithms)
{
    EVP_PKEY* key = sSigner->key.get();
    auto otherKey = testing::MakeRSAKey();
    // Each case is verified twice: against the full context, and against brokenChain, whose chain
    // lacks the intermediate. A case that should pass must reach the chain stage there and fail
    // with an x509 error. A case that should fail must give the same text in both, which shows the
    // chain is never reached.
    struct Case {
        const char* alg;
        Bytes value;
        std::string want; // empty: verifies; else the start of the error text
    };
    auto pss = testing::SignPadding::PSS;
    // Hash names match in any letter case (sha512, Sha384), but alg and scheme match exactly, so
    // rsa and pss are refused. An empty signature fails as a bad signature rather than as a
    // malformed one.
    const Case cases[] = {
        {"RSA", signFile(key), ""},
        {"RSA/SHA256/PKCS1v1_5", signFile(key), ""},
        {"RSA/SHA384", signFile(key, EVP_sha384()), ""},
        {"RSA/sha512/PSS", signFile(key, EVP_sha512(), pss), ""},
        {"RSA/SHA256/PSS", signFile(key, EVP_sha256(), pss), ""},
        {"RSA/Sha384/PSS/ignored", signFile(key, EVP_sha384(), pss), ""},
        // The salt length is read from the signature.
        {"RSA/SHA256/PSS", signFile(key, EVP_sha256(), pss, RSA_PSS_SALTLEN_MAX), ""},
        {"RSA/SHA256/PSS", signFile(key, EVP_sha256(), pss, 0), ""},
        {"RSA/SHA512/pss", signFile(key, EVP_sha512(), pss), "unknown scheme for RSA signature: pss"},
        {"RSA/SHA256/PKCS1", signFile(key), "unknown scheme for RSA signature: PKCS1"},
        {"RSA/SHA256/", signFile(key), "unknown scheme for RSA signature: "},
        {"RSA/MD5", signFile(key), "unknown or unsupported hashing algorithm: MD5"},
        {"RSA/SHA-256", signFile(key), "unknown or unsupported hashing algorithm: SHA-256"},
        {"ECDSA/SHA256", signFile(key), "unknown or unsupported signature alg: ECDSA"},
        {"rsa", signFile(key), "unknown or unsupported signature alg: rsa"},
        // Signatures that do not match the name or the file.
        {"RSA/SHA384", signFile(key), "rsa verification error"},
        {"RSA/SHA256/PKCS1v1_5", signFile(key, EVP_sha256(), pss), "rsa verification error"},
        {"RSA/SHA256/PSS", signFile(key), "rsa verification error"},
        {"RSA", signFile(otherKey.get()), "rsa verification error"},
        {"RSA", {}, "rsa verification error"},
    };
    auto sign = signerContext();
    // The same signer without its intermediate: its chain never verifies.
    auto brokenChain = newContext();
    ASSERT_FALSE(brokenChain->AddCertificate(fingerprint(sSigner->cert), der(sSigner->cert)));
    ASSERT_FALSE(brokenChain->AddCertificateChain("main", {upperFP(sSigner->cert)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg + (": " + c.want));
        auto err = verify(*sign, signs(c.alg, c.value));
        auto broken = verify(*brokenChain, signs(c.alg, c.value));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << err.Message();
            EXPECT_TRUE(broken.Text().starts_with("x509: ")) << broken.Message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << err.Message();
            // The signature is checked before any chain work.
            EXPECT_EQ(broken.Text().substr(0, c.want.size()), c.want) << broken.Message();
        }
    }

    // A changed byte of the file breaks the signature.
    auto value = signFile(key);
    // Offset 70000 lies in the second 64 KiB read (65536 to 131071), so a change past the first
    // buffer is still caught. The file is rewritten because verification reads the file, not
    // mContent.
    mContent[70000] ^= 1;
    testing::WriteFile(mDir / "pkg", std::string(mContent.begin(), mContent.end()));
    EXPECT_EQ(verify(*sign, signs("RSA", value)).Text(), "rsa verification error");
}

// A digest taken while the file was written gives the verdicts of hashing the
// file, with the same texts; SignHash names the hash to take.
TEST_F(SignContextTest, VerifiesADigestTakenBeforehand)
{
    EVP_PKEY* key = sSigner->key.get();
    auto pss = testing::SignPadding::PSS;
    struct Case {
        const char* alg;
        Bytes value;
        std::optional<image::Hash> hash;
        std::string chain = "main";
    };
    // Failing cases are included too. The digest path must give the same text as the file path
    // whether the failure is on the scheme, the alg, the signature or the chain name. ECDSA still
    // gets SHA256 from SignHash, since only the hash part matters to it.
    const Case cases[] = {
        {"RSA", signFile(key), image::Hash::SHA256},
        {"RSA/sha384", signFile(key, EVP_sha384()), image::Hash::SHA384},
        {"RSA/SHA512/PSS", signFile(key, EVP_sha512(), pss), image::Hash::SHA512},
        {"RSA/SHA256/pss", signFile(key), image::Hash::SHA256},
        {"ECDSA/SHA256", signFile(key), image::Hash::SHA256},
        {"RSA/SHA384", signFile(key), image::Hash::SHA384},
        {"RSA", signFile(key), image::Hash::SHA256, "other"},
        {"RSA/MD5", signFile(key), std::nullopt},
    };
    auto sign = signerContext();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        auto s = signs(c.alg, c.value, c.chain);
        auto hash = SignHash(s);
        ASSERT_EQ(hash, c.hash);
        auto fromFile = verify(*sign, s);
        if (!hash) {
            EXPECT_EQ(fromFile.Text(), "unknown or unsupported hashing algorithm: MD5");
            continue;
        }
        const image::Hash hashes[] = {*hash};
        auto fd = fs::Open(mDir / "pkg", O_RDONLY, 0);
        ASSERT_TRUE(fd.has_value());
        // Digests the file with just the hash SignHash named, so front() is that digest.
        auto digest = image::DigestFile({}, fd->Get(), mContent.size(), hashes);
        ASSERT_TRUE(digest.has_value());
        auto fromDigest = sign->VerifySignDigest(s, digest->front());
        EXPECT_EQ(fromDigest.Text(), fromFile.Text());
        // A digest of another length never passes for the one named.
        auto shortDigest = std::span<const uint8_t>(digest->front()).first(20);
        // Every call here fails: "other" at the chain name, and every other case at the length
        // check, since 20 bytes matches none of 32, 48 or 64.
        EXPECT_TRUE(sign->VerifySignDigest(s, shortDigest));
    }
}

TEST_F(SignContextTest, HashesFromTheCurrentPosition)
{
    // The signature covers the content from byte 1000 onward, and the descriptor is moved there
    // before the call. Hashing must start at the current offset and not rewind.
    auto sign = signerContext();
    const size_t skip = 1000;
    auto value = testing::RSASign(sSigner->key.get(), EVP_sha256(), std::span<const uint8_t>(mContent).subspan(skip),
        testing::SignPadding::PKCS1v15);
    auto fd = fs::Open(mDir / "pkg", O_RDONLY, 0);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::lseek(fd->Get(), skip, SEEK_SET), static_cast<off_t>(skip));
    auto err = sign->VerifySign({}, fd->Get(), signs("RSA", value));
    EXPECT_FALSE(err) << err.Message();
}

TEST_F(SignContextTest, Chains)
{
    auto rootSigner = sPki->Root().Issue({.commonName = "root signer", .key = testing::KeyKind::RSA});
    auto issued = sPki->Leaf({.commonName = "issued", .key = testing::KeyKind::RSA});
    auto foreign = sPki->Foreign().Issue({.commonName = "foreign", .key = testing::KeyKind::RSA});
    auto foreignCA = sPki->Foreign().Intermediate("Foreign CA");
    auto underForeignCA = foreignCA.Issue({.commonName = "under foreign CA", .key = testing::KeyKind::RSA});
    const auto& shortCA = sShortCA->Self();

    // Each case gets a fresh context holding its signer, the short-lived CA, the usual issuing CA
    // and the foreign CA, all under lower-case fingerprints, and no cached chain result carries
    // over. logged marks the cases that reach the chain check and fail, the only ones whose error
    // verify logs.
    struct Case {
        const char* name;
        const testing::Identity* signer;
        std::vector<std::string> chain;
        std::string at;
        std::string want; // empty: verifies; else the start of the error text
        bool logged = false;
    };
    const std::string chainFailure = "x509: certificate verification failed: ";
    // Certificates that are added but not listed in the chain are never offered as intermediates.
    // So "intermediate missing from the chain" fails even though the short CA is in the context.
    // Fingerprints with no matching certificate, or in lower case, fail with their own texts
    // before any chain work.
    const Case cases[] = {
        {"signer and intermediate", sSigner, {upperFP(sSigner->cert), upperFP(shortCA.cert)}, timestamp(0s), ""},
        {"the usual intermediate", &issued, {upperFP(issued.cert), upperFP(sPki->Issuing().Self().cert)}, timestamp(0s),
            ""},
        {"signed by the root, chain of one", &rootSigner, {upperFP(rootSigner.cert)}, timestamp(0s), ""},
        // Validity is taken at the trusted time, not now.
        {"before the usual intermediate existed", sSigner, {upperFP(sSigner->cert), upperFP(shortCA.cert)},
            timestamp(-36h), ""},
        {"intermediate expired at the trusted time", sSigner, {upperFP(sSigner->cert), upperFP(shortCA.cert)},
            timestamp(2h), chainFailure + "certificate has expired", true},
        {"signer not yet valid at the trusted time", sSigner, {upperFP(sSigner->cert), upperFP(shortCA.cert)},
            timestamp(-60h), chainFailure + "certificate is not yet valid", true},
        {"intermediate missing from the chain", sSigner, {upperFP(sSigner->cert)}, timestamp(0s), chainFailure, true},
        {"signer outside the pool", &foreign, {upperFP(foreign.cert)}, timestamp(0s), chainFailure, true},
        {"intermediate outside the pool", &underForeignCA,
            {upperFP(underForeignCA.cert), upperFP(foreignCA.Self().cert)}, timestamp(0s), chainFailure, true},
        {"intermediate not sent", sSigner, {upperFP(sSigner->cert), "0BADF00D"}, timestamp(0s),
            "cannot find certificate in chain fingerprint: 0BADF00D"},
        {"lower-case intermediate", sSigner, {upperFP(sSigner->cert), fingerprint(shortCA.cert)}, timestamp(0s),
            "cannot find certificate in chain fingerprint: " + fingerprint(shortCA.cert)},
        {"lower-case signer", sSigner, {fingerprint(sSigner->cert), upperFP(shortCA.cert)}, timestamp(0s),
            "signing certificate is absent"},
        {"signer not sent", sSigner, {"0BADF00D"}, timestamp(0s), "signing certificate is absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sign = newContext();
        for (const auto* cert :
            {&c.signer->cert, &shortCA.cert, &sPki->Issuing().Self().cert, &foreignCA.Self().cert}) {
            ASSERT_FALSE(sign->AddCertificate(fingerprint(*cert), der(*cert)));
        }
        ASSERT_FALSE(sign->AddCertificateChain("chain", c.chain));
        testing::LogCapture logs;
        auto err = verify(*sign, signs("RSA/SHA256", signFile(c.signer->key.get()), "chain", c.at));
        if (c.want.empty()) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << err.Message();
        }
        // The chain-failure log line must appear exactly when logged is set. Earlier failures,
        // such as a certificate not found, are returned without it.
        EXPECT_EQ(
            logs.Text().contains("level=error msg=\"Error verifying certificate chain: " + chainFailure), c.logged)
            << logs.Text();
    }

    // A trusted time that does not parse fails before the chain is looked at.
    auto sign = signerContext();
    testing::LogCapture logs;
    EXPECT_TRUE(verify(*sign, signs("RSA", signFile(sSigner->key.get()), "main", "yesterday")));
    EXPECT_FALSE(logs.Text().contains("Error verifying certificate chain")) << logs.Text();
}

// Because partial chains are accepted, a leaf directly under a pool certificate verifies even when
// that certificate is an intermediate whose root is absent. sSigner, none of whose issuers is in
// this pool, fails.
TEST_F(SignContextTest, EveryPoolCertificateIsARoot)
{
    // A CA pool holding only the issuing intermediate, not its root.
    testing::WriteFile(mDir / "issuing.pem", sPki->Issuing().CertPEM());
    auto crypto = cryptutils::NewCryptoContext(mDir / "issuing.pem");
    ASSERT_TRUE(crypto.has_value()) << crypto.error().Message();
    CryptoHandler handler(mProvider, **crypto, "");
    auto signer = sPki->Leaf({.commonName = "under the pool", .key = testing::KeyKind::RSA});

    const std::pair<const testing::Identity*, const char*> cases[] = {{&signer, ""}, {sSigner, "x509: "}};
    for (const auto& [id, want] : cases) {
        SCOPED_TRACE(id->cert.get() == signer.cert.get() ? "under the pool" : "under another root");
        auto sign = handler.CreateSignContext();
        ASSERT_TRUE(sign.has_value());
        ASSERT_FALSE((*sign)->AddCertificate(fingerprint(id->cert), der(id->cert)));
        ASSERT_FALSE((*sign)->AddCertificateChain("main", {upperFP(id->cert)}));
        auto err = verify(**sign, signs("RSA", signFile(id->key.get())));
        EXPECT_EQ(err.Text().substr(0, std::string_view(want).size()), want) << err.Message();
        // A non-empty want means an error is expected, and an empty one means none.
        EXPECT_EQ(bool(err), *want != 0);
    }
}

TEST_F(SignContextTest, ContextContent)
{
    auto other = sPki->Leaf({.commonName = "other", .key = testing::KeyKind::RSA});
    auto ec = sPki->Leaf({.commonName = "ec", .key = testing::KeyKind::EC});
    auto value = signFile(sSigner->key.get());

    // Nothing, or only one kind, stored.
    {
        auto sign = newContext();
        // The first check refuses before the chain name is looked at: with nothing added, with
        // only a certificate, and with only a chain.
        EXPECT_EQ(verify(*sign, signs("RSA", value)).Text(), "sign context not initialized (no certificates)");
        ASSERT_FALSE(sign->AddCertificate(fingerprint(sSigner->cert), der(sSigner->cert)));
        EXPECT_EQ(verify(*sign, signs("RSA", value)).Text(), "sign context not initialized (no certificates)");
        auto chainOnly = newContext();
        ASSERT_FALSE(chainOnly->AddCertificateChain("main", {upperFP(sSigner->cert)}));
        EXPECT_EQ(verify(*chainOnly, signs("RSA", value)).Text(), "sign context not initialized (no certificates)");
    }

    auto sign = signerContext();
    // Chain names are compared exactly, so "other", the empty name and "MAIN" all miss "main".
    EXPECT_EQ(verify(*sign, signs("RSA", value, "other")).Text(), "unknown chain name");
    EXPECT_EQ(verify(*sign, signs("RSA", value, "")).Text(), "unknown chain name");
    EXPECT_EQ(verify(*sign, signs("RSA", value, "MAIN")).Text(), "unknown chain name");

    // The first certificate under a fingerprint stays, whatever its case.
    EXPECT_FALSE(sign->AddCertificate(upperFP(sSigner->cert), der(other.cert)));
    // Both calls succeed without replacing the signer, even the one with bytes that are no
    // certificate, because the upper-case fingerprint finds the entry first added in lower case.
    // Verification still passes with the original certificate.
    EXPECT_FALSE(sign->AddCertificate(upperFP(sSigner->cert), Bytes {1, 2, 3}));
    EXPECT_FALSE(verify(*sign, signs("RSA", value)));
    // So does the first chain under a name.
    EXPECT_FALSE(sign->AddCertificateChain("main", {upperFP(other.cert)}));
    EXPECT_FALSE(verify(*sign, signs("RSA", value)));

    auto err = sign->AddCertificateChain("empty", {});
    EXPECT_EQ(err.Text(), "can't add certificate chain with empty fingerprint list");

    auto certDer = der(other.cert);
    // Empty input, a short byte sequence, a certificate cut by one byte and a whole certificate
    // followed by one extra byte (the trailing-data case) all fail to add.
    for (const Bytes& bad :
        {Bytes {}, Bytes {0x30, 0x03, 0x02, 0x01, 0x01}, Bytes(certDer.begin(), certDer.end() - 1), [&] {
             auto longer = certDer;
             longer.push_back(0);
             return longer;
         }()}) {
        err = sign->AddCertificate("BAD", bad);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.Text().starts_with("error parsing sign certificate: ")) << err.Text();
    }

    // A signer whose key is not RSA fails whatever the signature.
    ASSERT_FALSE(sign->AddCertificate(fingerprint(ec.cert), der(ec.cert)));
    ASSERT_FALSE(sign->AddCertificateChain("ec", {upperFP(ec.cert)}));
    EXPECT_EQ(verify(*sign, signs("RSA", value, "ec")).Text(), "incorrect RSA public key data type");
}

// One filled context serves every package of a desired status, from several
// tasks at once; each verification ends as it would alone.
TEST_F(SignContextTest, VerifiesFromSeveralTasksAtOnce)
{
    const std::unique_ptr<const PackageVerifier> sign = signerContext();
    auto good = signFile(sSigner->key.get());
    auto bad = good;
    bad[7] ^= 1;
    struct Case {
        cloudprotocol::Signs signs;
        std::string want; // empty: verifies; else the start of the error text
    };
    const Case cases[] = {
        {signs("RSA", good), ""},
        {signs("RSA", bad), "rsa verification error"},
        {signs("RSA", good, "other"), "unknown chain name"},
        // The short-lived CA has expired by then: "main" passing at another
        // trusted time, before or after, changes nothing.
        {signs("RSA", good, "main", timestamp(2h)), "x509: certificate verification failed: certificate has expired"},
        {signs("RSA", good, "main", timestamp(-36h)), ""},
    };
    // Six tasks each run the five cases four times, 20 results per task. Each task starts at a
    // different case, so the same checks overlap in time.
    constexpr size_t cTasks = 6;
    constexpr size_t cRounds = 4;
    std::vector<std::vector<std::string>> got(cTasks);
    {
        // The jthreads join when this block ends, before the results are read.
        std::vector<std::jthread> tasks;
        for (size_t t = 0; t < cTasks; ++t) {
            tasks.emplace_back([&, t] {
                for (size_t r = 0; r < cRounds; ++r) {
                    for (size_t i = 0; i < std::size(cases); ++i) {
                        // Each task starts at another case: the same steps meet.
                        const auto& c = cases[(i + t) % std::size(cases)];
                        auto err = verify(*sign, c.signs);
                        got[t].push_back(err ? err.Text() : std::string());
                    }
                }
            });
        }
    }
    for (size_t t = 0; t < cTasks; ++t) {
        ASSERT_EQ(got[t].size(), cRounds * std::size(cases));
        for (size_t n = 0; n < got[t].size(); ++n) {
            // Result n of task t came from step i = n % 5 of a round, so its case is (i + t) % 5.
            // For example, t = 2 and n = 7 give i = 2 and case 4, the one at -36h.
            const auto& want = cases[(n % std::size(cases) + t) % std::size(cases)].want;
            SCOPED_TRACE("want \"" + want + "\"");
            if (want.empty()) {
                EXPECT_EQ(got[t][n], "");
            } else {
                EXPECT_EQ(got[t][n].substr(0, want.size()), want) << got[t][n];
            }
        }
    }
}

TEST_F(SignContextTest, CancelledWhileHashing)
{
    // Cancellation must give an error satisfying Is(err, ErrCanceled) both when the context is
    // cancelled before hashing and when data is still arriving.
    auto sign = signerContext();
    auto value = signFile(sSigner->key.get());

    // Cancelled before the call: the hash step reports it, before the
    // algorithm is looked at.
    for (const char* alg : {"RSA", "ECDSA"}) {
        SCOPED_TRACE(alg);
        auto [ctx, cancel] = sync::WithCancel({});
        cancel();
        testing::LogCapture logs;
        auto err = verify(*sign, signs(alg, value), ctx);
        ASSERT_TRUE(err);
        EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
        // The log line comes from VerifySign's digest source, which logs hashing errors before
        // wrapping them.
        EXPECT_TRUE(logs.Text().contains("level=error msg=\"Error hashing file: context canceled")) << logs.Text();
    }

    // Cancelled in the middle: the writer cancels after the first part and only
    // then sends the rest, so the reader meets the cancellation before the end.
    // A socket rather than a pipe: the writer must not die of SIGPIPE when the reader stops.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fs::UniqueFd readEnd(fds[0]);
    auto [ctx, cancelFn] = sync::WithCancel({});
    auto cancel = cancelFn;
    std::jthread writer([&, w = fs::UniqueFd(fds[1])] {
        auto put = [&](const uint8_t* p, size_t n) {
            while (n > 0) {
                auto done = ::send(w.Get(), p, n, MSG_NOSIGNAL);
                if (done <= 0) {
                    return;
                }
                p += done;
                n -= static_cast<size_t>(done);
            }
        };
        // Sends 1000 bytes, cancels, then sends the rest. put retries partial sends and stops at
        // the first error.
        put(mContent.data(), 1000);
        cancel();
        put(mContent.data() + 1000, mContent.size() - 1000);
    });
    auto err = sign->VerifySign(ctx, readEnd.Get(), signs("RSA", value));
    // The read end is closed before join. The rest of the content can exceed what the socket
    // buffers, and the writer, blocked in send, only returns once the peer is gone; MSG_NOSIGNAL
    // makes that an error instead of a signal.
    readEnd = fs::UniqueFd();
    writer.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
}

} // namespace
} // namespace nuv::fcrypt
