// Real TLS handshakes on 127.0.0.1 with the configurations the crypto context
// builds: the SSL_CTX form (rabbitmq-c, libcurl) and the gRPC form.
#include "common/utils/cryptutils/tls.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "iamanager/v2/iamanagerpublic.grpc.pb.h"
#include "testing/deadline.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/tlspeer.hpp"

namespace nuv::cryptutils {
namespace {

// The PKI, temporary directory and identity map are built once in SetUpTestSuite and deleted in
// TearDownTestSuite. Each test gets a new CryptoContext in SetUp that trusts only ca.pem.
class TLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sPki = new testing::Pki(testing::Pki::Make());
        sDir = new testing::TempDir();
        testing::WriteFile(*sDir / "ca.pem", sPki->CAPEM());
        // Keys are the names the test cases use. id() looks them up with at(), so a misspelled
        // case name throws std::out_of_range instead of inserting an empty entry.
        auto& ids = *(sIDs = new std::map<std::string, CertificateURLs>());
        ids["server"] = sPki->Server().Write(sDir->Path(), "server");
        // This server certificate names only other.example, so connecting as localhost must fail
        // the name check.
        ids["other host"] = sPki->Server({"other.example"}, {}).Write(sDir->Path(), "otherhost");
        ids["foreign server"] = sPki->ForeignServer().Write(sDir->Path(), "foreignserver");
        ids["expired server"] = sPki->ExpiredServer().Write(sDir->Path(), "expiredserver");
        ids["server under expired CA"] = sPki->ServerUnderExpiredCA().Write(sDir->Path(), "expiredcaserver");
        ids["client"] = sPki->Client().Write(sDir->Path(), "client");
        ids["foreign client"] = sPki->ForeignClient().Write(sDir->Path(), "foreignclient");
        ids["expired client"] = sPki->ExpiredClient().Write(sDir->Path(), "expiredclient");
        // A leaf (for either side) under the expired intermediate: its chain has expired.
        ids["client under expired CA"] = sPki->ServerUnderExpiredCA().Write(sDir->Path(), "expiredcaclient");
    }
    static void TearDownTestSuite()
    {
        delete sIDs;
        delete sDir;
        delete sPki;
    }

    void SetUp() override
    {
        // The ASSERT stops the test when the CA file cannot be loaded, so later mCtx uses never
        // see a null context.
        auto ctx = NewCryptoContext(*sDir / "ca.pem");
        ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
        mCtx = std::move(*ctx);
    }

    static const CertificateURLs& id(const std::string& name) { return sIDs->at(name); }

    // Failures are recorded as non-fatal expectations and return a null handle, so each caller
    // follows with ASSERT_TRUE on the handle.
    handle::Handle<SSL_CTX, SSL_CTX_free> sslContext(const nuverrors::Result<TLSConfig>& cfg)
    {
        EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
        if (!cfg) {
            return nullptr;
        }
        auto ctx = cfg->NewSSLContext();
        EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
        return ctx ? std::move(*ctx) : nullptr;
    }

    static testing::Pki* sPki;
    static testing::TempDir* sDir;
    static std::map<std::string, CertificateURLs>* sIDs;
    std::unique_ptr<CryptoContext> mCtx;
};

testing::Pki* TLSTest::sPki = nullptr;
testing::TempDir* TLSTest::sDir = nullptr;
std::map<std::string, CertificateURLs>* TLSTest::sIDs = nullptr;

TEST_F(TLSTest, MutualServerRefusesClientsItCannotTrust)
{
    // A single server handles all five connections in turn; only the first, a client of the
    // trusted CA, may get through.
    auto server = sslContext(mCtx->GetServerMutualTLSConfig(id("server").certURL, id("server").keyURL));
    ASSERT_TRUE(server);
    testing::TLSServer peer(server.get());
    ASSERT_NE(peer.Port(), 0);

    struct Case {
        const char* name;
        bool withCert;
        bool accepted;
    };
    const Case cases[] = {
        {"client", true, true},
        {"foreign client", true, false},
        {"expired client", true, false},
        {"client under expired CA", true, false},
        {"no certificate", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "no certificate" case uses a plain client configuration, so id() is never called
        // with that name.
        auto cfg = c.withCert ? mCtx->GetClientMutualTLSConfig(id(c.name).certURL, id(c.name).keyURL)
                              : mCtx->GetClientTLSConfig();
        auto client = sslContext(cfg);
        ASSERT_TRUE(client);
        auto res = testing::TLSConnect(client.get(), peer.Port(), "localhost");
        EXPECT_EQ(res.has_value(), c.accepted) << (res ? *res : res.error().Message());
    }
    // Results waits for one outcome per case. The connections are made one at a time, so
    // results[i] belongs to cases[i].
    auto results = peer.Results(std::size(cases));
    ASSERT_EQ(results.size(), std::size(cases));
    EXPECT_EQ(results[0], "ok");
    // Every case after the first must be refused by the server itself, not just fail on the client
    // side.
    for (size_t i = 1; i < results.size(); ++i) {
        EXPECT_NE(results[i], "ok") << cases[i].name;
    }
}

TEST_F(TLSTest, ClientRefusesServersItCannotTrust)
{
    struct Case {
        const char* server;
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {"server", "localhost", true},
        {"server", "127.0.0.1", true},
        {"other host", "localhost", false},
        {"server", "127.0.0.2", false},
        {"foreign server", "localhost", false},
        {"expired server", "localhost", false},
        {"server under expired CA", "localhost", false},
    };
    auto client = sslContext(mCtx->GetClientTLSConfig());
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " as " + c.host);
        auto server = sslContext(mCtx->GetServerTLSConfig(id(c.server).certURL, id(c.server).keyURL));
        ASSERT_TRUE(server);
        testing::TLSServer peer(server.get());
        auto res = testing::TLSConnect(client.get(), peer.Port(), c.host);
        EXPECT_EQ(res.has_value(), c.accepted) << (res ? *res : res.error().Message());
        // Each refusal must come from certificate verification, whose OpenSSL text is "certificate
        // verify failed", rather than from some other connection error.
        if (!c.accepted && !res) {
            EXPECT_NE(res.error().Message().find("certificate verify failed"), std::string::npos)
                << res.error().Message();
        }
    }
}

TEST_F(TLSTest, NothingBelowTLS12)
{
    // A peer that offers at most TLS 1.1, with its security level lowered so
    // that only our side can be the one refusing.
    auto old = [](SSL_CTX* ctx) {
        // Security level 0, in the context and in the cipher string, lets this peer offer TLS 1.0
        // and 1.1 suites that the default level would drop.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    };

    auto server = sslContext(mCtx->GetServerTLSConfig(id("server").certURL, id("server").keyURL));
    ASSERT_TRUE(server);
    testing::TLSServer peer(server.get());
    handle::Handle<SSL_CTX, SSL_CTX_free> oldClient(SSL_CTX_new(TLS_client_method()));
    old(oldClient.get());
    // Verification is off, so only the protocol version can make this handshake fail.
    SSL_CTX_set_verify(oldClient.get(), SSL_VERIFY_NONE, nullptr);
    auto res = testing::TLSConnect(oldClient.get(), peer.Port(), "");
    EXPECT_FALSE(res.has_value()) << *res;

    // The same old client meets a modern server: proof the refusal is the version's.
    auto modern = sslContext(mCtx->GetClientTLSConfig());
    ASSERT_TRUE(modern);
    // The modern client succeeds against the same server, so the refusal above comes from the old
    // client's version.
    auto ok = testing::TLSConnect(modern.get(), peer.Port(), "localhost");
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();

    auto key = mCtx->LoadPrivateKeyByURL(id("server").keyURL);
    auto chain = mCtx->LoadCertificateByURL(id("server").certURL);
    ASSERT_TRUE(key.has_value() && chain.has_value());
    // This server is built by hand rather than from a TLSConfig, so it carries none of Apply's TLS
    // 1.2 floor. Only the client side can refuse it.
    handle::Handle<SSL_CTX, SSL_CTX_free> oldServer(SSL_CTX_new(TLS_server_method()));
    old(oldServer.get());
    auto tlsKey = key->key->TLSKey();
    ASSERT_TRUE(tlsKey.has_value());
    SSL_CTX_use_certificate(oldServer.get(), chain->front().get());
    SSL_CTX_use_PrivateKey(oldServer.get(), tlsKey->get());
    testing::TLSServer oldPeer(oldServer.get());
    res = testing::TLSConnect(modern.get(), oldPeer.Port(), "localhost");
    EXPECT_FALSE(res.has_value()) << *res;
}

TEST_F(TLSTest, WithoutCAPoolClientsTrustTheSystemAndServersRefuseToRequireClients)
{
    // An empty path gives a context with no CA pool.
    auto none = NewCryptoContext("");
    ASSERT_TRUE(none.has_value());

    auto mutual = (*none)->GetServerMutualTLSConfig(id("server").certURL, id("server").keyURL);
    ASSERT_FALSE(mutual.has_value());
    EXPECT_EQ(mutual.error().Text(), "client certificates can't be verified without a CA certificate");

    // Built by hand, the same configuration is refused by each form.
    auto cfg = mCtx->GetServerMutualTLSConfig(id("server").certURL, id("server").keyURL);
    ASSERT_TRUE(cfg.has_value());
    // Clearing roots on a configuration that passed the getter sends it to Check through both
    // NewSSLContext and ServerCredentials, and each must refuse it.
    cfg->roots = nullptr;
    EXPECT_FALSE(cfg->NewSSLContext().has_value());
    EXPECT_FALSE(cfg->ServerCredentials().has_value());

    // Our private CA is not among the system's roots.
    auto server = sslContext(mCtx->GetServerTLSConfig(id("server").certURL, id("server").keyURL));
    testing::TLSServer peer(server.get());
    // With no pool, the client falls back to the system's roots, so the handshake fails
    // verification rather than connecting.
    auto client = sslContext((*none)->GetClientTLSConfig());
    ASSERT_TRUE(client);
    auto res = testing::TLSConnect(client.get(), peer.Port(), "localhost");
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().Message().find("certificate verify failed"), std::string::npos) << res.error().Message();
}

// The gRPC forms, against a real gRPC server on 127.0.0.1.
class EchoService final : public ::iamanager::v2::IAMPublicService::Service {
    // The fixed system_id lets callEcho tell a real answer from an empty one.
    grpc::Status GetSystemInfo(
        grpc::ServerContext*, const google::protobuf::Empty*, ::iamanager::v2::SystemInfo* resp) override
    {
        resp->set_system_id("echo");
        return grpc::Status::OK;
    }
};

// Port 0 lets the builder pick a free port and write it into mPort when it starts. mPort stays 0
// if the server does not start, which the tests assert against.
class GRPCServer {
public:
    explicit GRPCServer(std::shared_ptr<grpc::ServerCredentials> creds)
    {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", std::move(creds), &mPort);
        builder.RegisterService(&mService);
        mServer = builder.BuildAndStart();
    }
    ~GRPCServer()
    {
        if (mServer) {
            // A deadline of now cancels pending calls at once; Wait then blocks until the server
            // has stopped.
            mServer->Shutdown(std::chrono::system_clock::now());
            mServer->Wait();
        }
    }
    int Port() const { return mPort; }

private:
    EchoService mService;
    int mPort = 0;
    std::unique_ptr<grpc::Server> mServer;
};

// The 10-second deadline keeps a refused handshake from hanging the test. A successful call with
// the wrong payload becomes INTERNAL, so status.ok() means the echo service really answered.
grpc::Status callEcho(const std::shared_ptr<grpc::ChannelCredentials>& creds, const std::string& target)
{
    auto channel = grpc::CreateChannel(target, creds);
    auto stub = ::iamanager::v2::IAMPublicService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    google::protobuf::Empty req;
    ::iamanager::v2::SystemInfo resp;
    auto status = stub->GetSystemInfo(&ctx, req, &resp);
    if (status.ok() && resp.system_id() != "echo") {
        return grpc::Status(grpc::StatusCode::INTERNAL, "wrong answer");
    }
    return status;
}

// gRPC reports every refused handshake as UNAVAILABLE, which the loop checks for each refused
// case.
TEST_F(TLSTest, GRPCMutualTLS)
{
    auto serverCfg = mCtx->GetServerMutualTLSConfig(id("server").certURL, id("server").keyURL);
    ASSERT_TRUE(serverCfg.has_value()) << serverCfg.error().Message();
    auto creds = serverCfg->ServerCredentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    GRPCServer server(*creds);
    ASSERT_NE(server.Port(), 0);
    auto target = "localhost:" + std::to_string(server.Port());

    struct Case {
        const char* name;
        bool withCert;
        bool accepted;
    };
    const Case cases[] = {
        {"client", true, true},
        {"foreign client", true, false},
        {"expired client", true, false},
        {"no certificate", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = c.withCert ? mCtx->GetClientMutualTLSConfig(id(c.name).certURL, id(c.name).keyURL)
                              : mCtx->GetClientTLSConfig();
        ASSERT_TRUE(cfg.has_value());
        auto channelCreds = cfg->ChannelCredentials();
        ASSERT_TRUE(channelCreds.has_value()) << channelCreds.error().Message();
        auto status = callEcho(*channelCreds, target);
        EXPECT_EQ(status.ok(), c.accepted) << status.error_message();
        if (!c.accepted) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        }
    }
}

// One set of channel credentials is used against a new server for each case. The "other host" case
// shows that the gRPC channel checks the dialled name itself.
TEST_F(TLSTest, GRPCClientChecksTheServer)
{
    struct Case {
        const char* server;
        bool accepted;
    };
    const Case cases[] = {
        {"server", true},
        {"other host", false},
        {"foreign server", false},
        {"expired server", false},
    };
    auto cfg = mCtx->GetClientTLSConfig();
    ASSERT_TRUE(cfg.has_value());
    auto channelCreds = cfg->ChannelCredentials();
    ASSERT_TRUE(channelCreds.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto serverCfg = mCtx->GetServerTLSConfig(id(c.server).certURL, id(c.server).keyURL);
        ASSERT_TRUE(serverCfg.has_value());
        auto creds = serverCfg->ServerCredentials();
        ASSERT_TRUE(creds.has_value()) << creds.error().Message();
        GRPCServer server(*creds);
        auto status = callEcho(*channelCreds, "localhost:" + std::to_string(server.Port()));
        EXPECT_EQ(status.ok(), c.accepted) << status.error_message();
    }
}

// The two error prefixes tell where each client stopped. The modern client completes the handshake
// and then fails reading, because it speaks no HTTP/2 ("read: "). The TLS 1.1 client is refused
// during the handshake ("handshake: ").
TEST_F(TLSTest, GRPCServerTakesNothingBelowTLS12)
{
    auto serverCfg = mCtx->GetServerTLSConfig(id("server").certURL, id("server").keyURL);
    ASSERT_TRUE(serverCfg.has_value());
    auto creds = serverCfg->ServerCredentials();
    ASSERT_TRUE(creds.has_value());
    GRPCServer server(*creds);

    // A plain TLS client completes the handshake (and then is no gRPC peer);
    // one that offers at most TLS 1.1 does not get that far.
    auto modern = sslContext(mCtx->GetClientTLSConfig());
    ASSERT_TRUE(modern);
    auto res = testing::TLSConnect(modern.get(), static_cast<uint16_t>(server.Port()), "localhost");
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Text().starts_with("read: ")) << res.error().Text();

    handle::Handle<SSL_CTX, SSL_CTX_free> old(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(old.get(), 0);
    // Only the upper version is capped; the lowest version stays at the library default.
    SSL_CTX_set_max_proto_version(old.get(), TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(old.get(), "ALL:@SECLEVEL=0");
    SSL_CTX_set_verify(old.get(), SSL_VERIFY_NONE, nullptr);
    res = testing::TLSConnect(old.get(), static_cast<uint16_t>(server.Port()), "");
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Text().starts_with("handshake: ")) << res.error().Text();
}

TEST_F(TLSTest, ConfigurationsThatCannotWork)
{
    // A server configuration with no certificate is caught by Check's first rule.
    TLSConfig noCert;
    noCert.side = TLSConfig::Side::Server;
    auto err = noCert.Check();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "TLS server configuration without certificate");

    TLSConfig client;
    // A default TLSConfig is a client, so ServerCredentials refuses it; the reverse holds for the
    // server configuration on the next line.
    EXPECT_FALSE(client.ServerCredentials().has_value());
    TLSConfig server = *mCtx->GetServerTLSConfig(id("server").certURL, id("server").keyURL);
    EXPECT_FALSE(server.ChannelCredentials().has_value());

    // A server certificate whose key is not the leaf's.
    auto other = mCtx->LoadPrivateKeyByURL(id("client").keyURL);
    ASSERT_TRUE(other.has_value());
    // This key belongs to another identity. Check still passes because a chain and a key are
    // present, so the refusal comes from SSL_CTX_check_private_key in Apply.
    server.certificate->key = other->key;
    EXPECT_FALSE(server.NewSSLContext().has_value());
}

} // namespace
} // namespace nuv::cryptutils
