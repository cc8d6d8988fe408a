// Keys of the signer provider in real TLS handshakes on 127.0.0.1: the SSL_CTX
// form (rabbitmq-c, libcurl) and gRPC, on either side, with a signer that
// signs in memory and records what it is asked.
#include "common/utils/cryptutils/signer.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "testing/deadline.hpp"
#include "testing/iampeer.hpp"
#include "testing/pki.hpp"
#include "testing/tlspeer.hpp"

namespace nuv::cryptutils {
namespace {

// For every test of the program.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// Signs with a key in memory, as a token or a TPM would, and records the options of each request.
class RecordingSigner final : public Signer {
public:
    // The SoftwareKey does the real signing, so what the peer verifies is a genuine signature by
    // the certificate's key; the Result of New is dereferenced as it stands.
    explicit RecordingSigner(PKey key) : mKey(*SoftwareKey::New(std::move(key))) {}

    PKey Public() const override { return mKey->Public(); }
    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        // Sign runs on the thread of the TLS connection while the test thread may call Requests or
        // Fail, so all three share this mutex over mRequests and mFail.
        std::lock_guard lock(mMutex);
        // The request is recorded before the failure check, so a refused request still counts:
        // AFailingSignerFailsTheHandshake expects exactly one.
        mRequests.push_back(opts);
        if (mFail) {
            return nuverrors::New("the token is gone");
        }
        return mKey->Sign(digest, opts);
    }

    // Returns a copy taken under the lock, so callers can read it while other connections still
    // sign.
    std::vector<SignOptions> Requests()
    {
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    // From here on every Sign returns an error without signing; nothing turns it back.
    void Fail()
    {
        std::lock_guard lock(mMutex);
        mFail = true;
    }

private:
    std::unique_ptr<SoftwareKey> mKey;
    std::mutex mMutex;
    std::vector<SignOptions> mRequests;
    bool mFail = false;
};

// A private key whose TLS form is the provider's.
class ProviderKey final : public PrivateKey {
public:
    // Shares the signer with the Party, so the test can read the requests that TLS made through
    // this key.
    explicit ProviderKey(std::shared_ptr<RecordingSigner> signer) : mSigner(std::move(signer)) {}

    PKey Public() const override { return mSigner->Public(); }
    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        return mSigner->Sign(digest, opts);
    }
    // Null: the key offers signing only.
    Decrypter* AsDecrypter() override { return nullptr; }
    // Each call makes a new provider key over the same signer; NewSSLContext and
    // ChannelCredentials take their TLS key from here, so every handshake signature reaches the
    // RecordingSigner.
    nuverrors::Result<PKey> TLSKey() const override { return NewSignerKey(mSigner); }

private:
    std::shared_ptr<RecordingSigner> mSigner;
};

// id holds the leaf chain and its in-memory key; signer signs with a reference to that same key.
struct Party {
    testing::Identity id;
    std::shared_ptr<RecordingSigner> signer;

    TLSCertificate Certificate() const { return {id.Chain(), std::make_shared<ProviderKey>(signer)}; }
};

class SignerTest : public ::testing::Test {
protected:
    // One PKI for the whole suite: every leaf chains to its root, which roots() trusts on both
    // sides.
    static void SetUpTestSuite() { sPki = new testing::Pki(testing::Pki::Make()); }
    static void TearDownTestSuite() { delete sPki; }

    static Party party(testing::KeyKind kind, const std::string& name, bool server)
    {
        testing::CertOptions opts {.commonName = name, .key = kind};
        if (server) {
            opts.dnsNames = {"localhost"};
            opts.ipAddresses = {"127.0.0.1"};
        }
        auto id = sPki->Leaf(opts);
        // RefPKey adds a reference, so id.key stays usable for comparisons after the signer takes
        // the key.
        auto signer = std::make_shared<RecordingSigner>(RefPKey(id.key.get()));
        return {std::move(id), std::move(signer)};
    }

    static std::shared_ptr<const CertPool> roots()
    {
        return std::make_shared<CertPool>(Certificates {sPki->Root().Self().cert});
    }

    // On failure this records a nonfatal failure and returns null, which the callers assert
    // against.
    static handle::Handle<SSL_CTX, SSL_CTX_free> context(TLSConfig::Side side, const Party& p)
    {
        TLSConfig cfg;
        cfg.side = side;
        cfg.roots = roots();
        cfg.certificate = p.Certificate();
        // The server demands a client certificate, so both sides sign in each handshake.
        cfg.requireClientCert = side == TLSConfig::Side::Server;
        auto ctx = cfg.NewSSLContext();
        EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
        return ctx ? std::move(*ctx) : nullptr;
    }

    static testing::Pki* sPki;
};

testing::Pki* SignerTest::sPki = nullptr;

// Both sides sign with provider keys: the client its certificate verify, the
// server its certificate verify (TLS 1.3) or key exchange (TLS 1.2).
TEST_F(SignerTest, HandshakesSignThroughTheSigner)
{
    using P = SignOptions::Padding;
    struct Case {
        const char* name;
        testing::KeyKind kind;
        // Maximum protocol version, set on the server only.
        int version;
        const char* sigalgs; // what each side accepts from the other; null: OpenSSL's own list
        // The version string that TLSConnect returns for the finished handshake.
        const char* wantVersion;
        P padding;
        Hash hash;
    };
    // TLS 1.3 with OpenSSL's own lists picks PSS with SHA-256 for RSA; EC cases carry PKCS1v15
    // only to fill the field, since padding is checked for RSA alone.
    const Case cases[] = {
        {"RSA, TLS 1.3", testing::KeyKind::RSA, TLS1_3_VERSION, nullptr, "TLSv1.3", P::PSS, Hash::SHA256},
        {"RSA, TLS 1.2, PKCS#1 v1.5", testing::KeyKind::RSA, TLS1_2_VERSION, "RSA+SHA256", "TLSv1.2", P::PKCS1v15,
            Hash::SHA256},
        {"RSA, TLS 1.2, PSS", testing::KeyKind::RSA, TLS1_2_VERSION, "rsa_pss_rsae_sha384", "TLSv1.2", P::PSS,
            Hash::SHA384},
        {"RSA, TLS 1.2, PKCS#1 v1.5 SHA-512", testing::KeyKind::RSA, TLS1_2_VERSION, "RSA+SHA512", "TLSv1.2",
            P::PKCS1v15, Hash::SHA512},
        {"EC, TLS 1.3", testing::KeyKind::EC, TLS1_3_VERSION, nullptr, "TLSv1.3", P::PKCS1v15, Hash::SHA256},
        {"EC, TLS 1.2, SHA-384", testing::KeyKind::EC, TLS1_2_VERSION, "ECDSA+SHA384", "TLSv1.2", P::PKCS1v15,
            Hash::SHA384},
        {"EC, TLS 1.2, SHA-1", testing::KeyKind::EC, TLS1_2_VERSION, "ECDSA+SHA1:@SECLEVEL=0", "TLSv1.2", P::PKCS1v15,
            Hash::SHA1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = party(c.kind, "server", true);
        auto client = party(c.kind, "client", false);
        auto serverCtx = context(TLSConfig::Side::Server, server);
        auto clientCtx = context(TLSConfig::Side::Client, client);
        ASSERT_TRUE(serverCtx && clientCtx);
        // The client offers its highest version, so the server's cap decides, e.g. TLS1_2_VERSION
        // yields "TLSv1.2".
        SSL_CTX_set_max_proto_version(serverCtx.get(), c.version);
        if (c.sigalgs != nullptr) {
            std::string list(c.sigalgs);
            // A ":@SECLEVEL=0" suffix asks for security level 0 on both contexts; it is cut off
            // before the list reaches the sigalgs calls, which take algorithm names only.
            if (auto at = list.find(":@"); at != std::string::npos) {
                SSL_CTX_set_security_level(serverCtx.get(), 0);
                SSL_CTX_set_security_level(clientCtx.get(), 0);
                list.resize(at);
            }
            // The server's client list limits what the client signs and the client's list limits
            // what the server signs, so for "rsa_pss_rsae_sha384" both sides sign PSS over
            // SHA-384.
            ASSERT_EQ(SSL_CTX_set1_client_sigalgs_list(serverCtx.get(), list.c_str()), 1);
            ASSERT_EQ(SSL_CTX_set1_sigalgs_list(clientCtx.get(), list.c_str()), 1);
        }

        testing::TLSServer peer(serverCtx.get());
        auto res = testing::TLSConnect(clientCtx.get(), peer.Port(), "localhost");
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        EXPECT_EQ(*res, c.wantVersion);
        // One result from the server side; "ok" means the server completed its half of the
        // handshake too.
        EXPECT_EQ(peer.Results(1), std::vector<std::string> {"ok"});

        // Each side signs exactly once: the client its certificate verify, the server its
        // certificate verify or key exchange.
        for (auto* p : {&server, &client}) {
            auto requests = p->signer->Requests();
            ASSERT_EQ(requests.size(), 1U) << p->id.CertPEM();
            EXPECT_EQ(requests[0].hash, c.hash);
            if (c.kind == testing::KeyKind::RSA) {
                EXPECT_EQ(requests[0].padding, c.padding);
                if (c.padding == P::PSS) {
                    EXPECT_EQ(requests[0].saltLength, SignOptions::cSaltLengthEqualsHash);
                }
            }
        }
    }
}

TEST_F(SignerTest, AFailingSignerFailsTheHandshake)
{
    auto server = party(testing::KeyKind::EC, "server", true);
    auto client = party(testing::KeyKind::RSA, "client", false);
    auto serverCtx = context(TLSConfig::Side::Server, server);
    auto clientCtx = context(TLSConfig::Side::Client, client);
    ASSERT_TRUE(serverCtx && clientCtx);
    // Only the client fails, so the server's signature, which comes first, goes through and the
    // client's refusal ends the handshake.
    client.signer->Fail();

    testing::TLSServer peer(serverCtx.get());
    auto res = testing::TLSConnect(clientCtx.get(), peer.Port(), "localhost");
    ASSERT_FALSE(res.has_value()) << *res;
    EXPECT_NE(peer.Results(1).at(0), "ok");
    // Exactly the one refused request: nothing retries the signature.
    EXPECT_EQ(client.signer->Requests().size(), 1U);
}

// gRPC gets the key as a reference its engine form resolves: a client key
// against the IAM test peer, and the peer's own key.
TEST_F(SignerTest, GRPCMutualTLS)
{
    for (auto kind : {testing::KeyKind::RSA, testing::KeyKind::EC}) {
        SCOPED_TRACE(kind == testing::KeyKind::RSA ? "RSA" : "EC");
        auto server = party(kind, "server", true);
        auto client = party(kind, "client", false);

        // The server's key reaches the IAM peer as a reference string in place of a PEM key, which
        // gRPC's engine resolves back to this provider key.
        auto serverKey = NewSignerKey(server.signer);
        ASSERT_TRUE(serverKey.has_value()) << serverKey.error().Message();
        auto serverRef = GRPCKeyReference(serverKey->get());
        ASSERT_TRUE(serverRef.has_value()) << serverRef.error().Message();
        auto peer = testing::IAMPeer::Start({server.id.ChainPEM(), *serverRef, sPki->CAPEM()});
        ASSERT_TRUE(peer.has_value()) << peer.error().Message();

        TLSConfig cfg;
        cfg.roots = roots();
        cfg.certificate = client.Certificate();
        // The client key reaches gRPC through ProviderKey::TLSKey.
        auto creds = cfg.ChannelCredentials();
        ASSERT_TRUE(creds.has_value()) << creds.error().Message();
        auto stub = ::iamanager::v2::IAMProtectedService::NewStub(grpc::CreateChannel((*peer)->ProtectedURL(), *creds));
        grpc::ClientContext ctx;
        // A deadline keeps a stuck handshake from blocking the test.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        ::iamanager::v2::CreateKeyRequest req;
        ::iamanager::v2::CreateKeyResponse resp;
        auto status = stub->CreateKey(&ctx, req, &resp);
        // UNAVAILABLE is the status gRPC gives when the connection fails; any other status means
        // the call reached the peer, even if it rejects the empty request.
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();

        auto calls = (*peer)->Calls();
        ASSERT_EQ(calls.size(), 1U);
        // The peer saw the client's certificate, so the client's signature passed.
        EXPECT_EQ(calls[0].clientCN, "client");
        // At least one, not exactly one: gRPC loads the key anew for each connection it makes.
        EXPECT_GE(client.signer->Requests().size(), 1U);
        EXPECT_GE(server.signer->Requests().size(), 1U);
    }
}

TEST_F(SignerTest, ProviderKeysStayApartFromSoftwareKeys)
{
    auto p = party(testing::KeyKind::RSA, "client", false);
    auto key = NewSignerKey(p.signer);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_TRUE(IsSignerKey(key->get()));
    // Size and equality come from the public half that Public() gave when the key was made;
    // EVP_PKEY_eq compares it with the leaf's own key.
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
    EXPECT_EQ(EVP_PKEY_eq(key->get(), p.id.key.get()), 1);

    // Its private half can't be written out.
    handle::Handle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    EXPECT_NE(PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    // The failed write leaves errors in OpenSSL's queue; clearing them keeps them out of later
    // checks.
    ERR_clear_error();

    // With the provider loaded, keys made and read in memory are still OpenSSL's own.
    for (const char* type : {"RSA", "EC"}) {
        SCOPED_TRACE(type);
        PKey soft(type == std::string("RSA") ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t {2048})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        ASSERT_TRUE(soft);
        EXPECT_FALSE(IsSignerKey(soft.get()));
        // The Identity with no certificate serves only to get the key's PEM; a key parsed from it
        // must stay a plain OpenSSL key.
        auto parsed = ParsePrivateKey(testing::Identity {nullptr, RefPKey(soft.get()), {}}.KeyPEM());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
        auto parsedKey = (*parsed)->TLSKey();
        ASSERT_TRUE(parsedKey.has_value());
        EXPECT_FALSE(IsSignerKey(parsedKey->get()));
        // 32 bytes match a SHA-256 digest, the hash of default SignOptions, with PKCS#1 v1.5
        // padding.
        std::vector<uint8_t> digest(32, 7);
        EXPECT_TRUE((*parsed)->Sign(digest, {}).has_value());
    }

    // One reference per public key, the latest key behind it.
    auto again = NewSignerKey(p.signer);
    ASSERT_TRUE(again.has_value());
    auto ref1 = GRPCKeyReference(key->get());
    auto ref2 = GRPCKeyReference(again->get());
    ASSERT_TRUE(ref1.has_value() && ref2.has_value());
    // References are keyed by public key, so both keys get one string, with the later key behind
    // it.
    EXPECT_EQ(*ref1, *ref2);
    EXPECT_TRUE(ref1->starts_with("engine:nuvkey:")) << *ref1;
    // A key not made by NewSignerKey has no reference.
    EXPECT_FALSE(GRPCKeyReference(p.id.key.get()).has_value());
}

} // namespace
} // namespace nuv::cryptutils
