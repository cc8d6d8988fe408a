// The IAM client against the in-process IAM test peer over real TLS on 127.0.0.1.
#include "iamclient/iamclient.hpp"

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/iampeer.hpp"
#include "testing/logcapture.hpp"
#include "testing/loopback.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace nuv::iamclient {
namespace {

using namespace std::chrono_literals;
using cloudprotocol::InstallCertData;
using cloudprotocol::IssueCertData;
using testing::iampb::ApplyCertRequest;
using testing::iampb::ApplyCertResponse;
using testing::iampb::CreateKeyRequest;
using testing::iampb::CreateKeyResponse;
using testing::iampb::GetCertRequest;

// The result is kept only so that the call runs at static initialisation.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Records each batch it is given and returns failure, which means success unless a test sets it.
struct FakeSender : Sender {
    std::vector<std::vector<IssueCertData>> issued;
    std::vector<std::vector<InstallCertData>> confirmed;
    nuverrors::Error failure;

    nuverrors::Error SendIssueUnitCerts(const std::vector<IssueCertData>& requests) override
    {
        issued.push_back(requests);
        return failure;
    }
    nuverrors::Error SendInstallCertsConfirmation(const std::vector<InstallCertData>& certs) override
    {
        confirmed.push_back(certs);
        return failure;
    }
};

// Succeeds only for URLs listed in serials, so a test picks which applied chains fail at the
// serial read.
struct FakeProvider : CertSerialReader {
    std::map<std::string, std::string> serials; // cert URL → serial; others fail

    nuverrors::Result<std::string> GetCertSerial(const std::string& certURL) override
    {
        if (auto it = serials.find(certURL); it != serials.end()) {
            return it->second;
        }
        return nuverrors::Errorf("no certificate at {}", certURL);
    }
};

// How long a dial or call that must fail waits for its deadline. The same
// deadline bounds the dials and calls before it that must succeed, so it is
// far above what those take on a busy machine.
constexpr auto cMustFailWithin = 5s;

// One PKI serves the whole suite. Each test gets a fresh temp dir, a crypto context, an IAM peer
// and a fake sender.
class IAMClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sPki = new testing::Pki(testing::Pki::Make()); }
    static void TearDownTestSuite() { delete sPki; }

    void SetUp() override
    {
        // The test fails before the peer starts if no crypto context could be made.
        mCrypto = sPki->TrustingContext(mDir.Path());
        ASSERT_TRUE(mCrypto);

        mPeer = startPeer(sPki->Server());
        ASSERT_TRUE(mPeer);
        mPeer->SetSystemInfo("system-1", "board");
        // The peer answers a GetCert for type "cm" with what Write returns. New asks for that type
        // because certStorage is "cm", and uses it on the protected link.
        mPeer->SetCert("cm", sPki->Client("cm-client").Write(mDir.Path(), "cm"));

        mOpts.certStorage = "cm";
        mOpts.iamPublicServerUrl = mPeer->PublicURL();
        mOpts.iamServerUrl = mPeer->ProtectedURL();
    }

    // Uses EXPECT rather than ASSERT because it returns a value; it returns null on failure so the
    // caller's ASSERT_TRUE stops the test.
    std::unique_ptr<testing::IAMPeer> startPeer(const testing::Identity& server)
    {
        auto peer = testing::IAMPeer::Start({server.ChainPEM(), server.KeyPEM(), sPki->CAPEM()});
        EXPECT_TRUE(peer.has_value()) << peer.error().Message();
        return peer ? std::move(*peer) : nullptr;
    }

    // The test's services with other time limits.
    Options Timed(std::chrono::milliseconds dialTimeout, std::chrono::milliseconds callTimeout) const
    {
        // Copies the fixture's addresses and certStorage, so only the two limits differ.
        auto opts = mOpts;
        opts.dialTimeout = dialTimeout;
        opts.callTimeout = callTimeout;
        return opts;
    }

    std::unique_ptr<Client> connect() { return connect(mOpts); }
    std::unique_ptr<Client> connect(const Options& opts)
    {
        // Same pattern as startPeer: report the error, then return null.
        auto client = Client::New(&mSender, *mCrypto, opts);
        EXPECT_TRUE(client.has_value()) << client.error().Message();
        return client ? std::move(*client) : nullptr;
    }

    static testing::Pki* sPki;
    testing::TempDir mDir;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
    std::unique_ptr<testing::IAMPeer> mPeer;
    Options mOpts;
    FakeSender mSender;
};

testing::Pki* IAMClientTest::sPki = nullptr;

TEST_F(IAMClientTest, ConnectsAndReadsTheSystemID)
{
    testing::LogCapture logs;
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetSystemID(), "system-1");

    // New makes exactly two calls: the certStorage GetCert on the public link, then GetSystemInfo.
    auto calls = mPeer->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GetCert");
    EXPECT_EQ(calls[1].method, "GetSystemInfo");
    auto own = mPeer->Requests<GetCertRequest>("GetCert").at(0);
    EXPECT_EQ(own.type(), "cm");
    // Neither issuer nor serial is written when any certificate of the type will do.
    EXPECT_EQ(calls[0].request, own.SerializeAsString());
    EXPECT_EQ(calls[0].request, std::string("\x0a\x02"
                                            "cm",
                                    4));

    auto text = logs.Text();
    for (auto line : {"level=debug msg=\"Connecting to IAM...\"", "level=debug msg=\"Connected to IAM\"",
             "level=debug msg=\"Get system ID\" systemID=system-1"}) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    // Connecting is logged before Connected.
    EXPECT_LT(text.find("Connecting to IAM..."), text.find("Connected to IAM"));

    EXPECT_FALSE(client->Close());
    EXPECT_FALSE(client->Close());
    // text was taken before Close, so the line cannot be there yet.
    EXPECT_EQ(text.find("Disconnected from IAM"), std::string::npos);
    text = logs.Text();
    // After two Closes, the first and last positions of the line are the same, so the second Close
    // added nothing.
    EXPECT_EQ(text.find("Disconnected from IAM"), text.rfind("Disconnected from IAM")) << "logged once";
    // A call after Close fails at the connections check and makes no RPC.
    auto after = client->GetCertificate(sync::Background(), "online", {}, "");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Text(), "IAM client is closed");
}

TEST_F(IAMClientTest, ProtectedLinkPresentsTheCertStorageCertificate)
{
    auto client = connect();
    ASSERT_TRUE(client);
    mPeer->OnCreateKey([](const CreateKeyRequest& req, CreateKeyResponse& resp) {
        resp.set_type(req.type());
        resp.set_csr("csr");
        return grpc::Status::OK;
    });
    // One renewal makes one CreateKey on the protected link, so the peer can report the client
    // certificate it saw.
    ASSERT_FALSE(client->RenewCertificatesNotification(sync::Background(), {"pw"}, {{"online", "01", {}}}));
    auto calls = mPeer->Calls();
    ASSERT_EQ(calls.back().method, "CreateKey");
    // The protected link presents the cm-client certificate that the peer served for certStorage.
    EXPECT_EQ(calls.back().clientCN, "cm-client");
    EXPECT_EQ(calls.front().clientCN, "") << "the public link has no client certificate";
}

TEST_F(IAMClientTest, StartFailures)
{
    // Unreachable services fail within cMustFailWithin, while the 30s call timeout gives the
    // GetCert and GetSystemInfo cases room to answer.
    auto quick = Timed(cMustFailWithin, 30s);
    struct Case {
        const char* name;
        std::function<void(Options&)> change;
        std::string error; // part of the error text
    };
    // Each case changes one thing on a fresh copy of quick, and New must fail with text containing
    // error.
    const Case cases[] = {
        {"public service unreachable",
            [](Options& c) { c.iamPublicServerUrl = "127.0.0.1:" + std::to_string(testing::FreePort()); },
            ": deadline exceeded"},
        {"protected service unreachable",
            [](Options& c) { c.iamServerUrl = "127.0.0.1:" + std::to_string(testing::FreePort()); }, ": deadline exceeded"},
        {"no certificate for certStorage", [](Options& c) { c.certStorage = "other"; },
            "GetCert: NOT_FOUND: no certificate of type other"},
        {"system info refused",
            [this](Options&) {
                // This case changes the peer rather than the options, so both dials and the
                // GetCert succeed first.
                mPeer->OnGetSystemInfo([](const google::protobuf::Empty&, testing::iampb::SystemInfo&) {
                    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away");
                });
            },
            "GetSystemInfo: PERMISSION_DENIED: go away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = quick;
        c.change(opts);
        auto client = Client::New(&mSender, *mCrypto, opts);
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(contains(client.error().Text(), c.error)) << client.error().Text();
    }

    // An address left out fails at once, naming it, with no dial at all.
    const auto calls = mPeer->Calls().size();
    struct Missing {
        std::string Options::*field;
        const char* error;
    };
    for (const auto& m :
        {Missing {&Options::iamPublicServerUrl, "no address of the IAM public service: iamPublicServerUrl is empty"},
            Missing {&Options::iamServerUrl, "no address of the IAM protected service: iamServerUrl is empty"}}) {
        // Ten-minute limits: had a dial begun, this case would run far past the test, so the empty
        // address must fail before dialing.
        auto opts = Timed(10min, 10min);
        opts.*m.field = "";
        auto client = NUV_BOUNDED(Client::New(&mSender, *mCrypto, opts));
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().Text(), m.error);
    }
    // Neither empty address let a call reach the peer.
    EXPECT_EQ(mPeer->Calls().size(), calls);

    // A null sender is refused before anything else.
    auto nil = Client::New(nullptr, *mCrypto, quick);
    ASSERT_FALSE(nil.has_value());
    EXPECT_EQ(nil.error().Text(), "sender is nil");
}

TEST_F(IAMClientTest, RefusesPeersItCannotTrust)
{
    auto quick = Timed(cMustFailWithin, 30s);
    // A service whose certificate our CA did not issue.
    auto foreign = startPeer(sPki->ForeignServer());
    ASSERT_TRUE(foreign);
    foreign->SetCert("cm", sPki->Client("cm-client").Write(mDir.Path(), "cm2"));
    auto opts = quick;
    opts.iamPublicServerUrl = foreign->PublicURL();
    auto client = Client::New(&mSender, *mCrypto, opts);
    EXPECT_FALSE(client.has_value());
    // The untrusted server saw no call.
    EXPECT_TRUE(foreign->Calls().empty());

    // A client certificate that the protected service does not trust.
    mPeer->SetCert("cm", sPki->ForeignClient().Write(mDir.Path(), "foreign"));
    // The public link still works because it presents no client certificate, so GetCert returns
    // the foreign certificate. The protected dial with it never connects and ends on the dial
    // deadline.
    client = Client::New(&mSender, *mCrypto, quick);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(contains(client.error().Text(), ": deadline exceeded")) << client.error().Text();
}

TEST_F(IAMClientTest, GetCertificate)
{
    auto client = connect();
    ASSERT_TRUE(client);
    // The key URL carries a PIN, which must not reach the log.
    mPeer->SetCert("online", {"file:///online.pem", "pkcs11:token=t;object=o;id=01?pin-value=4321"});

    testing::LogCapture logs;
    // Arbitrary bytes, sent as the issuer unchanged.
    const std::vector<uint8_t> issuer {0x30, 0x03, 0x01, 0x02, 0xff};
    auto urls = client->GetCertificate(sync::Background(), "online", issuer, "FF");
    ASSERT_TRUE(urls.has_value()) << urls.error().Message();
    EXPECT_EQ(urls->certURL, "file:///online.pem");
    EXPECT_EQ(urls->keyURL, "pkcs11:token=t;object=o;id=01?pin-value=4321");

    auto req = mPeer->Requests<GetCertRequest>("GetCert").back();
    EXPECT_EQ(req.type(), "online");
    // The issuer arrives byte for byte as given.
    EXPECT_EQ(req.issuer(), std::string(issuer.begin(), issuer.end()));
    EXPECT_EQ(req.serial(), "FF");

    auto text = logs.Text();
    EXPECT_TRUE(contains(text, "msg=\"Get certificate\" type=online issuer=\"MAMBAv8=\" serial=FF")) << text;
    EXPECT_TRUE(contains(text,
        "msg=\"Certificate info\" certURL=file:///online.pem keyURL=\"pkcs11:token=t;object=o;id=01?pin-value=xxxxx\""))
        << text;
    // The PIN appears nowhere in the captured log.
    EXPECT_FALSE(contains(text, "4321")) << text;
    // The key store reads the PIN by its decoded name: so does the mask.
    mPeer->SetCert("online", {"file:///online.pem", "pkcs11:token=t;object=o?module-path=/m.so&pin%2Dvalue=8765"});
    ASSERT_TRUE(client->GetCertificate(sync::Background(), "online", issuer, "FF"));
    text = logs.Text();
    // The value of the percent-escaped pin-value name is masked too, and the escape stays as
    // written.
    EXPECT_TRUE(contains(text, "keyURL=\"pkcs11:token=t;object=o?module-path=/m.so&pin%2Dvalue=xxxxx\"")) << text;
    EXPECT_FALSE(contains(text, "8765")) << text;

    // The peer has no certificate of type offline; its NOT_FOUND comes back under the RPC name.
    auto missing = client->GetCertificate(sync::Background(), "offline", {}, "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "GetCert: NOT_FOUND: no certificate of type offline");
}

TEST_F(IAMClientTest, CallsHaveADeadline)
{
    // Calls end after cMustFailWithin; the handler below blocks past that.
    auto client = connect(Timed(30s, cMustFailWithin));
    ASSERT_TRUE(client);
    std::promise<void> release;
    auto released = release.get_future().share();
    mPeer->OnCreateKey([released](const CreateKeyRequest&, CreateKeyResponse&) {
        released.wait();
        return grpc::Status::OK;
    });
    auto err = client->RenewCertificatesNotification(sync::Background(), {"pw"}, {{"online", "01", {}}});
    // Released only after the client has given up, so the peer's handler can return.
    release.set_value();
    ASSERT_TRUE(err);
    // The deadline ends the call, and the renewal stops before anything is sent.
    EXPECT_TRUE(err.Text().starts_with("CreateKey: DEADLINE_EXCEEDED: ")) << err.Text();
    EXPECT_TRUE(mSender.issued.empty());
}

// The caller's context ends a call that IAM holds, long before its deadline,
// and with it every call the operation would have made after it.
TEST_F(IAMClientTest, TheCallersContextEndsACallInFlight)
{
    // The call deadline is far beyond the test, so only the cancel can end a held call.
    auto client = connect(Timed(30s, 10min));
    ASSERT_TRUE(client);
    FakeProvider provider;
    // Two renewals and three chains, so a cut after the first call would leave later calls that
    // must not happen.
    const std::vector<cloudprotocol::RenewCertData> renew {{"online", "01", {}}, {"offline", "02", {}}};
    const std::vector<cloudprotocol::IssuedCertData> issued {{"online", "a"}, {"offline", "b"}, {"cm", "c"}};
    struct Case {
        const char* name;
        const char* method;
        std::function<nuverrors::Error(const sync::Context&)> run;
    };
    const Case cases[] = {
        {"a certificate's URLs", "GetCert",
            [&](const sync::Context& ctx) {
                auto urls = client->GetCertificate(ctx, "offline", {}, "0A");
                return urls ? nuverrors::Error() : urls.error();
            }},
        {"the key of the first of two renewals", "CreateKey",
            [&](const sync::Context& ctx) { return client->RenewCertificatesNotification(ctx, {"pw"}, renew); }},
        {"the first of three chains", "ApplyCert",
            [&](const sync::Context& ctx) { return client->InstallCertificates(ctx, issued, provider); }},
    };
    // Counts the peer's calls of one method. The peer keeps every call across cases, hence the
    // before value.
    auto calls = [&](const std::string& method) {
        auto all = mPeer->Calls();
        return std::count_if(all.begin(), all.end(), [&](const auto& call) { return call.method == method; });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the batches and failure recorded in the previous case.
        mSender = {};
        const auto before = calls(c.method);
        std::promise<void> arrived;
        std::promise<void> release;
        auto released = release.get_future().share();
        // One generic handler serves all three RPCs. It signals that the call arrived, blocks
        // until released, then answers INTERNAL, which the client must never report because the
        // cancel came first.
        auto hold = [&arrived, released](const auto&, auto&) {
            arrived.set_value();
            released.wait();
            return grpc::Status(grpc::StatusCode::INTERNAL, "answered after the caller left");
        };
        mPeer->OnGetCert(hold);
        mPeer->OnCreateKey(hold);
        mPeer->OnApplyCert(hold);

        auto [ctx, cancel] = sync::WithCancel(sync::Background());
        // Runs the operation on another thread with its own copy of ctx, so this thread can cancel
        // it mid-call.
        auto result = std::async(std::launch::async, [&, ctx = ctx] { return c.run(ctx); });
        // Cancelling only after the call is held ensures the cut hits a call in flight, not call's
        // first check.
        arrived.get_future().wait();
        cancel();
        auto err = result.get();
        // The result came back while the handler was still held, so ending the call did not wait
        // for IAM.
        release.set_value();

        ASSERT_TRUE(err);
        // The error Is the context's, and is prefixed by the RPC name.
        EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Text();
        EXPECT_TRUE(err.Text().starts_with(std::string(c.method) + ": context canceled")) << err.Text();
        // Exactly one call of the method: the second key and the later chains were never asked
        // for.
        EXPECT_EQ(calls(c.method) - before, 1) << "no call after the cut";
        EXPECT_TRUE(mSender.issued.empty());
        EXPECT_TRUE(mSender.confirmed.empty());

        // Once ended, the context lets no call reach IAM.
        err = c.run(ctx);
        // The ended context fails at call's first check, so the peer's count does not move.
        EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Text();
        EXPECT_EQ(calls(c.method) - before, 1);
    }
}

TEST_F(IAMClientTest, Renewal)
{
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string password = "owner-secret-pw";

    struct Case {
        const char* name;
        std::vector<std::string> types;
        std::string failing; // the type whose CreateKey fails
        size_t createKeyCalls;
        bool sent;
    };
    // Types are renewed in order, and the first failing CreateKey stops the rest. "second of three
    // fails" therefore makes two calls and sends nothing.
    const Case cases[] = {
        {"nothing to renew", {}, "", 0, false},
        {"three types", {"online", "offline", "cm"}, "", 3, true},
        {"second of three fails", {"online", "offline", "cm"}, "offline", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mSender = {};
        // The peer keeps requests across cases, so only those after this count belong to the case.
        auto before = mPeer->Requests<CreateKeyRequest>("CreateKey").size();
        // Captures c by reference; it stays valid because the handler is replaced in each
        // iteration before use.
        mPeer->OnCreateKey([&](const CreateKeyRequest& req, CreateKeyResponse& resp) {
            if (req.type() == c.failing) {
                return grpc::Status(grpc::StatusCode::INTERNAL, "no room for keys");
            }
            resp.set_type(req.type());
            resp.set_csr("csr of " + req.type());
            return grpc::Status::OK;
        });

        std::vector<cloudprotocol::RenewCertData> certs;
        for (const auto& t : c.types) {
            certs.push_back({t, "0A", {}});
        }
        testing::LogCapture logs;
        auto err = client->RenewCertificatesNotification(sync::Background(), {password}, certs);
        EXPECT_EQ(static_cast<bool>(err), !c.failing.empty()) << err.Message();
        if (err) {
            EXPECT_EQ(err.Text(), "CreateKey: INTERNAL: no room for keys");
        }

        auto reqs = mPeer->Requests<CreateKeyRequest>("CreateKey");
        ASSERT_EQ(reqs.size() - before, c.createKeyCalls);
        for (size_t i = before; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].type(), c.types[i - before]);
            // The peer receives the password intact; zeroing touches only the client's copy after
            // the call.
            EXPECT_EQ(reqs[i].password(), password);
        }
        ASSERT_EQ(mSender.issued.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            std::vector<IssueCertData> want;
            for (const auto& t : c.types) {
                want.push_back({t, "csr of " + t});
            }
            EXPECT_EQ(mSender.issued[0], want);
        }
        auto text = logs.Text();
        // The first type, online, is logged with its serial and validTill whenever the list is
        // non-empty.
        EXPECT_EQ(contains(text, "msg=\"Renew certificate\" type=online serial=0A validTill="), !c.types.empty())
            << text;
        // The owner password never reaches the log.
        EXPECT_FALSE(contains(text, password)) << text;
    }

    mSender = {};
    // With every key made, the sender's failure is what the renewal returns.
    mSender.failure = nuverrors::New("not connected");
    auto err = client->RenewCertificatesNotification(sync::Background(), {password}, {{"online", "01", {}}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "not connected");
}

// A list longer than a unit holds certificates is refused before IAM is
// asked anything; one at the bound is served.
TEST_F(IAMClientTest, ListsLongerThanAUnitHoldsAreRefusedUnasked)
{
    auto client = connect();
    ASSERT_TRUE(client);
    mPeer->OnCreateKey([](const CreateKeyRequest& req, CreateKeyResponse& resp) {
        resp.set_type(req.type());
        // The CSR is left empty; only the count of requests matters here.
        return grpc::Status::OK;
    });
    mPeer->OnApplyCert([](const ApplyCertRequest& req, ApplyCertResponse& resp) {
        resp.set_type(req.type());
        resp.set_cert_url("file:///" + req.type() + ".pem");
        return grpc::Status::OK;
    });
    FakeProvider provider;
    // One past the bound (33) must be refused, and the bound itself (32) served in full.
    for (size_t n : {cMaxCertificates + 1, cMaxCertificates}) {
        SCOPED_TRACE(n);
        mSender = {};
        const auto keysBefore = mPeer->Requests<CreateKeyRequest>("CreateKey").size();
        const auto appliedBefore = mPeer->Requests<ApplyCertRequest>("ApplyCert").size();
        std::vector<cloudprotocol::RenewCertData> renew;
        std::vector<cloudprotocol::IssuedCertData> issued;
        for (size_t i = 0; i < n; ++i) {
            renew.push_back({"type" + std::to_string(i), "01", {}});
            issued.push_back({"type" + std::to_string(i), "chain"});
        }
        auto renewErr = client->RenewCertificatesNotification(sync::Background(), {"pw"}, renew);
        auto installErr = client->InstallCertificates(sync::Background(), issued, provider);
        const bool refused = n > cMaxCertificates;
        // A refused list makes no call of either kind.
        EXPECT_EQ(mPeer->Requests<CreateKeyRequest>("CreateKey").size() - keysBefore, refused ? 0 : n);
        EXPECT_EQ(mPeer->Requests<ApplyCertRequest>("ApplyCert").size() - appliedBefore, refused ? 0 : n);
        if (refused) {
            EXPECT_EQ(renewErr.Text(), "33 certificates to renew, at most 32");
            EXPECT_EQ(installErr.Text(), "33 certificates to install, at most 32");
            EXPECT_TRUE(mSender.issued.empty());
            EXPECT_TRUE(mSender.confirmed.empty());
        } else {
            EXPECT_FALSE(renewErr) << renewErr.Message();
            EXPECT_FALSE(installErr) << installErr.Message();
            ASSERT_EQ(mSender.issued.size(), 1u);
            EXPECT_EQ(mSender.issued[0].size(), n);
            ASSERT_EQ(mSender.confirmed.size(), 1u);
            EXPECT_EQ(mSender.confirmed[0].size(), n);
        }
    }
}

TEST_F(IAMClientTest, Installation)
{
    auto client = connect();
    ASSERT_TRUE(client);
    // Only "bad chain" is refused. Any other chain gets a file URL named after its type.
    mPeer->OnApplyCert([](const ApplyCertRequest& req, ApplyCertResponse& resp) {
        if (req.cert() == "bad chain") {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "chain does not verify");
        }
        resp.set_type(req.type());
        resp.set_cert_url("file:///" + req.type() + ".pem");
        return grpc::Status::OK;
    });
    FakeProvider provider;
    // Only online has a serial, so cm is applied but fails at the serial read.
    provider.serials["file:///online.pem"] = "1F";

    testing::LogCapture logs;
    // Neither failure stops the loop, and all three outcomes go out in one message.
    auto err = client->InstallCertificates(
        sync::Background(), {{"offline", "bad chain"}, {"online", "good chain"}, {"cm", "good chain"}}, provider);
    EXPECT_FALSE(err) << err.Message();

    auto applied = mPeer->Requests<ApplyCertRequest>("ApplyCert");
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[1].type(), "online");
    EXPECT_EQ(applied[1].cert(), "good chain");

    ASSERT_EQ(mSender.confirmed.size(), 1u);
    const auto& got = mSender.confirmed[0];
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, "offline");
    // A failed entry keeps its empty serial.
    EXPECT_EQ(got[0].serial, "");
    EXPECT_EQ(got[0].status, "not installed");
    EXPECT_TRUE(got[0].description.starts_with("ApplyCert: INVALID_ARGUMENT: chain does not verify"))
        << got[0].description;
    EXPECT_EQ(got[1], (InstallCertData {"online", "1F", "installed", ""}));
    EXPECT_EQ(got[2].status, "not installed");
    // The serial read's failure becomes the description of the cm entry.
    EXPECT_TRUE(got[2].description.starts_with("no certificate at file:///cm.pem")) << got[2].description;

    auto text = logs.Text();
    EXPECT_TRUE(contains(text, "level=debug msg=\"Install certificate\" type=offline")) << text;
    EXPECT_TRUE(contains(text, "level=error msg=\"Can't install certificate: ApplyCert: INVALID_ARGUMENT: chain does "
                               "not verify"))
        << text;
    // The cm failure is logged with its type.
    EXPECT_TRUE(contains(text, " type=cm")) << text;

    // Nothing to install sends nothing; a send failure is returned.
    mSender = {};
    // An empty list sends no confirmation.
    EXPECT_FALSE(client->InstallCertificates(sync::Background(), {}, provider));
    EXPECT_TRUE(mSender.confirmed.empty());
    mSender.failure = nuverrors::New("not connected");
    // One good chain is applied, and the send failure is returned.
    err = client->InstallCertificates(sync::Background(), {{"online", "good chain"}}, provider);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "not connected");
}

} // namespace
} // namespace nuv::iamclient
