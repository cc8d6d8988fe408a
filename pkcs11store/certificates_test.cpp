/*
 * Exercises certificate storage against a test token. It covers import with default and
 * caller-given attributes, finding by id, label and serial, and deleting. It follows chain walks
 * through subject names, key identifiers, loops and empty issuers, and checks serial numbers
 * encoded as DER INTEGERs. CertificateTest builds a leaf from a test PKI and opens a Context after
 * TokenTest::SetUp. The calls recorded by mForward let tests inspect the template passed to
 * C_CreateObject.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/internal.hpp"
#include "pkcs11store/testtoken.hpp"
#include "testing/crypto.hpp"
#include "testing/pki.hpp"

namespace nuv::pkcs11store {
namespace {

// The subject's DER, used to give another certificate the same CKA_SUBJECT.
Bytes subjectOf(const Certificate& cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// OpenSSL keeps the absolute value with the sign in the string's type, so a serial of -7 gives
// {0x07} with negative set.
SerialNumber serialOf(const Certificate& cert)
{
    const auto* serial = X509_get0_serialNumber(cert.get());
    return {
        .magnitude = Bytes(ASN1_STRING_get0_data(serial), ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial)),
        .negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER};
}

// A self-made certificate whose issuer Name has no entry.
Certificate withEmptyIssuer(EVP_PKEY* key, long serial = 7)
{
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME_add_entry_by_txt(
        X509_get_subject_name(cert), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("lonely"), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    return Certificate(cert, X509_free);
}

class CertificateTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        // Without mHSM nothing else is set up and mCtx stays null, which each test's
        // ASSERT_TRUE(mCtx) catches.
        if (!mHSM) {
            return;
        }
        mLeaf = mPki.Client("tls");
        mCtx = open(forwarded());
    }

    // The names of a chain's certificates, first first.
    static std::vector<std::string> names(const std::vector<Certificate>& chain)
    {
        std::vector<std::string> out;
        for (const auto& c : chain) {
            char buf[256];
            X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof(buf));
            out.emplace_back(buf);
        }
        return out;
    }

    std::vector<std::string> chainOf(const OptionalBytes& id, const OptionalBytes& label)
    {
        auto chain = mCtx->FindCertificateChain(id, label, std::nullopt);
        EXPECT_TRUE(chain) << chain.error().Message();
        // On failure a one-element list is returned, which no expected chain equals.
        return chain ? names(*chain) : std::vector<std::string> {"failed"};
    }

    Certificate root() const { return mPki.Root().Self().cert; }
    Certificate issuing() const { return mPki.Issuing().Self().cert; }

    nuv::testing::Pki mPki = nuv::testing::Pki::Make();
    nuv::testing::Identity mLeaf;
    std::unique_ptr<Context> mCtx;
};

TEST_F(CertificateTest, WalksTheChainToTheRoot)
{
    ASSERT_TRUE(mCtx);
    ASSERT_FALSE(mCtx->ImportCertificateWithLabel(Bytes {1}, bytesOf("tls"), mLeaf.cert));
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {2}, issuing()));
    auto rootName = names({root()})[0];
    auto issuingName = names({issuing()})[0];

    // The top missing: the walk cannot end.
    auto open = mCtx->FindCertificateChain(Bytes {1}, bytesOf("tls"), std::nullopt);
    // The leaf's issuer is found by subject, but the root is not on the token yet. The key-id
    // fallback finds nothing, so the whole call fails.
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().Text(), "no certificate with required subject key ID found");

    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {3}, root()));
    // Leaf, issuing, root in that order; the walk stops at the root because it is self-issued.
    EXPECT_EQ(chainOf(Bytes {1}, bytesOf("tls")), (std::vector<std::string> {"tls", issuingName, rootName}));
    // A self-signed certificate is its own chain.
    EXPECT_EQ(chainOf(Bytes {3}, std::nullopt), (std::vector<std::string> {rootName}));
    // No match: an empty chain, no error.
    EXPECT_TRUE(chainOf(Bytes {9}, std::nullopt).empty());
    // The present empty label is part of the search, and the leaf's label is "tls", so nothing
    // matches.
    EXPECT_TRUE(chainOf(Bytes {1}, Bytes {}).empty());
}

TEST_F(CertificateTest, AnIssuerOfAnotherNameEncodingIsFoundByItsKeyID)
{
    ASSERT_TRUE(mCtx);
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {1}, mLeaf.cert));
    AttributeSet differentSubject;
    differentSubject.Set(CKA_ID, Bytes {2});
    // The issuing certificate is stored under an encoded empty Name as subject. The search by the
    // leaf's issuer name finds nothing, so the walk must match the leaf's authority key identifier
    // instead.
    differentSubject.Set(CKA_SUBJECT, Bytes {0x30, 0x00});
    ASSERT_FALSE(mCtx->ImportCertificateWithAttributes(differentSubject, issuing()));
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {3}, root()));
    EXPECT_EQ(chainOf(Bytes {1}, std::nullopt).size(), 3u);
}

TEST_F(CertificateTest, TheWalkStopsAtACertificateAlreadyInTheChain)
{
    ASSERT_TRUE(mCtx);
    // The leaf claims the root's name: the intermediate's issuer leads back to it.
    AttributeSet claimsRoot;
    claimsRoot.Set(CKA_ID, Bytes {1});
    claimsRoot.Set(CKA_SUBJECT, subjectOf(root()));
    ASSERT_FALSE(mCtx->ImportCertificateWithAttributes(claimsRoot, mLeaf.cert));
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {2}, issuing()));
    // The walk goes leaf, then issuing by subject. The issuing certificate's issuer name is the
    // leaf's stored subject, so the leaf is found again, is already seen, and the walk stops.
    EXPECT_EQ(chainOf(Bytes {1}, std::nullopt), (std::vector<std::string> {"tls", names({issuing()})[0]}));
}

TEST_F(CertificateTest, ACertificateWithoutIssuerIsItsOwnChain)
{
    ASSERT_TRUE(mCtx);
    auto key = nuv::testing::MakeECKey();
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {1}, withEmptyIssuer(key.get())));
    EXPECT_EQ(chainOf(Bytes {1}, std::nullopt), (std::vector<std::string> {"lonely"}));
}

TEST_F(CertificateTest, ImportFindAndDelete)
{
    ASSERT_TRUE(mCtx);
    AttributeSet set;
    set.Set(CKA_ID, Bytes {1});
    set.Set(CKA_TOKEN, false);
    // Clearing first leaves only this import's C_CreateObject among the recorded calls.
    mForward->ClearCalls();
    ASSERT_FALSE(mCtx->ImportCertificateWithAttributes(set, mLeaf.cert));
    // The caller's value stays; the other seven are added to its set.
    EXPECT_EQ(set.Size(), 9u);
    EXPECT_EQ(set.Get(CKA_TOKEN)->value, Bytes {0});
    auto created = mForward->Calls("C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].tmpl.size(), 9u);

    ASSERT_FALSE(mCtx->ImportCertificateWithLabel(Bytes {2}, bytesOf("two"), issuing()));
    struct Case {
        const char* name;
        OptionalBytes id, label;
        OptionalSerial serial;
        Certificate want; // null: none
    };
    // The last case needs every attribute of the template to match: id 2 with the leaf's serial
    // matches nothing and gives a null certificate without error.
    const Case cases[] = {
        {"by id", Bytes {1}, std::nullopt, std::nullopt, mLeaf.cert},
        {"by label", std::nullopt, bytesOf("two"), std::nullopt, issuing()},
        {"by serial", std::nullopt, std::nullopt, serialOf(mLeaf.cert), mLeaf.cert},
        {"by id and serial of another", Bytes {2}, std::nullopt, serialOf(mLeaf.cert), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = mCtx->FindCertificate(c.id, c.label, c.serial);
        ASSERT_TRUE(got) << got.error().Message();
        if (!c.want) {
            EXPECT_EQ(*got, nullptr);
        } else {
            ASSERT_NE(*got, nullptr);
            EXPECT_EQ(X509_cmp(got->get(), c.want.get()), 0);
        }
    }

    ASSERT_FALSE(mCtx->DeleteCertificate(Bytes {1}, std::nullopt, std::nullopt));
    EXPECT_EQ(*mCtx->FindCertificate(Bytes {1}, std::nullopt, std::nullopt), nullptr);
    // Nothing to delete is no error.
    EXPECT_FALSE(mCtx->DeleteCertificate(Bytes {1}, std::nullopt, std::nullopt));

    EXPECT_EQ(mCtx->FindCertificate(std::nullopt, std::nullopt, std::nullopt).error().Text(),
        "id, label and serial cannot all be nil");
    EXPECT_EQ(mCtx->DeleteCertificate(std::nullopt, std::nullopt, std::nullopt).Text(),
        "id, label and serial cannot all be nil");
    // nullptr converts to an empty Certificate, which the import rejects before anything else.
    EXPECT_EQ(mCtx->ImportCertificate(Bytes {3}, nullptr).Text(), "certificate cannot be nil");
    EXPECT_EQ(mCtx->ImportCertificate(std::nullopt, mLeaf.cert).Text(), "id cannot be nil");
    EXPECT_EQ(mCtx->ImportCertificateWithLabel(Bytes {3}, std::nullopt, mLeaf.cert).Text(), "label cannot be nil");
}

TEST(CertificateSerial, EncodesAsADERInteger)
{
    struct Case {
        SerialNumber serial;
        Bytes der;
    };
    // Traces: an empty magnitude is 0, and leading zeros drop. Positive 0x80 needs a 0x00 pad so
    // it isn't read as negative. -128 fits in the one byte 0x80, while -129 needs FF 7F and -256
    // needs FF 00.
    const Case cases[] = {
        {{{}, false}, {0x02, 0x01, 0x00}},
        {{{0x00, 0x00, 0x05}, false}, {0x02, 0x01, 0x05}},
        {{{0x7F}, false}, {0x02, 0x01, 0x7F}},
        {{{0x80}, false}, {0x02, 0x02, 0x00, 0x80}},
        {{{0x01}, true}, {0x02, 0x01, 0xFF}},
        {{{0x07}, true}, {0x02, 0x01, 0xF9}},
        {{{0x80}, true}, {0x02, 0x01, 0x80}},
        {{{0x81}, true}, {0x02, 0x02, 0xFF, 0x7F}},
        {{{0x01, 0x00}, true}, {0x02, 0x02, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        auto der = detail::EncodeSerial(c.serial);
        ASSERT_TRUE(der) << der.error().Text();
        EXPECT_EQ(*der, c.der) << c.serial.negative << " " << c.serial.magnitude.size();
    }
    // 0xAB has its top bit set, so a 0x00 pad makes 201 content bytes. A length above 127 takes
    // the long form 0x81 followed by 201.
    Bytes big(200, 0xAB);
    auto der = detail::EncodeSerial({big, false});
    ASSERT_TRUE(der);
    EXPECT_EQ(Bytes(der->begin(), der->begin() + 4), (Bytes {0x02, 0x81, 201, 0x00}));
}

// A negative serial is written as the certificate has it and can be searched for.
TEST_F(CertificateTest, ANegativeSerialIsWrittenAndFoundAsGiven)
{
    ASSERT_TRUE(mCtx);
    auto key = nuv::testing::MakeECKey();
    auto cert = withEmptyIssuer(key.get(), -7);
    mForward->ClearCalls();
    ASSERT_FALSE(mCtx->ImportCertificate(Bytes {9}, cert));
    auto created = mForward->Calls("C_CreateObject");
    ASSERT_EQ(created.size(), 1u);
    Bytes written;
    for (const auto& [type, value] : created[0].tmpl) {
        if (type == CKA_SERIAL_NUMBER) {
            written = value;
        }
    }
    // 0xF9 is -7 as one byte of two's complement.
    EXPECT_EQ(written, (Bytes {0x02, 0x01, 0xF9}));

    EXPECT_EQ(serialOf(cert), (SerialNumber {{0x07}, true}));
    auto found = mCtx->FindCertificate(std::nullopt, std::nullopt, SerialNumber {{0x07}, true});
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ(X509_cmp(found->get(), cert.get()), 0);
    // Searching for +7 encodes 02 01 07, which differs from the stored 02 01 F9, so nothing
    // matches.
    auto positive = mCtx->FindCertificate(std::nullopt, std::nullopt, SerialNumber {{0x07}, false});
    ASSERT_TRUE(positive);
    EXPECT_EQ(*positive, nullptr);
    ASSERT_FALSE(mCtx->DeleteCertificate(std::nullopt, std::nullopt, SerialNumber {{0x07}, true}));
    EXPECT_EQ(*mCtx->FindCertificate(Bytes {9}, std::nullopt, std::nullopt), nullptr);
}

TEST_F(CertificateTest, ACertificateObjectThatIsNoCertificate)
{
    ASSERT_TRUE(mCtx);
    AttributeSet garbage;
    garbage.Set(CKA_ID, Bytes {5});
    // The caller's CKA_VALUE outlives AddIfNotPresent, so the object stores these bytes instead of
    // the certificate's DER. The import succeeds, and only reading it back fails.
    garbage.Set(CKA_VALUE, bytesOf("not DER"));
    ASSERT_FALSE(mCtx->ImportCertificateWithAttributes(garbage, mLeaf.cert));
    auto got = mCtx->FindCertificate(Bytes {5}, std::nullopt, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("x509: can't parse certificate")) << got.error().Text();
}

} // namespace
} // namespace nuv::pkcs11store
