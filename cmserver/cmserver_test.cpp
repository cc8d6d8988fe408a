/*
 * Tests CMServer over real gRPC with mutual TLS made from a test PKI: FakeHandler plays the update
 * handler with two status queues and scripted start answers, TestTLS hands New the server's TLS
 * configuration, and real stubs dial the port the server reports. CMServerTest::Start builds one
 * server per test, listening on a loopback address with a port the system picks unless mNoServer
 * is set. Statuses the handler holds are read once when the server is built, while later changes
 * reach it only through the queues the tests publish on. Each client call carries a deadline of
 * cCallBound, so a fault fails the test instead of hanging it.
 */
#include "cmserver/cmserver.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "communicationmanager/v1/updatescheduler.grpc.pb.h"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace nuv::cmserver {
namespace {

using namespace std::chrono_literals;
namespace pb = ::communicationmanager::v1;

// For every test of the program.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Every real-time bound of a gRPC call; a fault fails within it instead of hanging.
constexpr auto cCallBound = 20s;

// Wrapped into fotaStartErr so the test can compare the message the client gets with the handler's
// whole error text.
NUV_NAMED_ERROR(ErrNotReady, "wrong state");

// The unit status handler: its two status queues and scripted start answers.
class FakeHandler : public UpdateHandler {
public:
    // Read under mMutex, the lock the start calls also take on the server's threads; the server
    // calls this once while it is built.
    UpdateFOTAStatus GetFOTAStatus() override
    {
        std::lock_guard lock(mMutex);
        return fota;
    }
    // The server's drain selects on this channel; tests feed it through fotaQueue.Publish.
    sync::Chan<UpdateFOTAStatus>& GetFOTAStatusChannel() override { return fotaQueue.Channel(); }
    UpdateSOTAStatus GetSOTAStatus() override
    {
        std::lock_guard lock(mMutex);
        return sota;
    }
    sync::Chan<UpdateSOTAStatus>& GetSOTAStatusChannel() override { return sotaQueue.Channel(); }
    // Counts the call before it may block, so FOTAStarts shows that a call has reached the handler
    // and holds a server thread even while holdFOTA keeps it waiting; after release it answers
    // fotaStartErr.
    nuverrors::Error StartFOTAUpdate() override
    {
        std::unique_lock lock(mMutex);
        ++fotaStarts;
        mReleased.wait(lock, [this] { return !holdFOTA; });
        return fotaStartErr;
    }
    // notify_all, because more than one start call can be waiting here at once, as two are in
    // CallsBeyondTheThreadBoundAreRefused.
    void ReleaseFOTA()
    {
        std::lock_guard lock(mMutex);
        holdFOTA = false;
        mReleased.notify_all();
    }
    // Taken under the lock: start calls change the count on the server's threads while the test
    // polls it.
    int FOTAStarts()
    {
        std::lock_guard lock(mMutex);
        return fotaStarts;
    }
    // Unlike the FOTA start it never waits; it only counts and returns the scripted error.
    nuverrors::Error StartSOTAUpdate() override
    {
        std::lock_guard lock(mMutex);
        ++sotaStarts;
        return sotaStartErr;
    }

    // The fields are public so a test sets them before Start or reads them after the calls that
    // change them have returned.
    std::mutex mMutex;
    std::condition_variable mReleased;
    // Start calls wait inside the handler until released.
    bool holdFOTA = false;
    // Set before Start: the server copies them as its current statuses when it is built, and never
    // asks again.
    UpdateFOTAStatus fota;
    UpdateSOTAStatus sota;
    nuverrors::Error fotaStartErr;
    nuverrors::Error sotaStartErr;
    int fotaStarts = 0;
    int sotaStarts = 0;
    // Tests publish here; a second Publish on a queue goes through only once the drain has taken
    // the status before it.
    StatusQueue<UpdateFOTAStatus> fotaQueue;
    StatusQueue<UpdateSOTAStatus> sotaQueue;
};

// The core's join of the IAM client and the crypto context: a server
// certificate from the test PKI, made into TLS by a real crypto context.
class TestTLS : public ServerTLSSource {
public:
    // Writes the server certificate and key under dir and keeps their URLs, then builds a crypto
    // context that trusts the test PKI.
    TestTLS(const testing::Pki& pki, const std::string& dir)
    {
        mURLs = pki.Server().Write(dir, "server");
        mCrypto = pki.TrustingContext(dir);
    }

    // Records every certificate type asked for, so a test can check that New asks for "cm" exactly
    // once, or not at all without an address; with err set it fails before any TLS work.
    nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(const std::string& certType) override
    {
        certTypes.push_back(certType);
        if (err) {
            return err;
        }
        return mCrypto->GetServerMutualTLSConfig(mURLs.certURL, mURLs.keyURL);
    }

    std::vector<std::string> certTypes;
    nuverrors::Error err;

private:
    cryptutils::CertificateURLs mURLs;
    std::unique_ptr<cryptutils::CryptoContext> mCrypto;
};

// The client presents the given identity; tests pass null for the case where no client certificate
// is shown.
std::unique_ptr<pb::UpdateSchedulerService::Stub> Dial(uint16_t port, const testing::Pki& pki,
    const testing::Identity* client)
{
    auto channel = grpc::CreateChannel(
        "localhost:" + std::to_string(port), grpc::SslCredentials(pki.ClientTLS(client)));
    return pb::UpdateSchedulerService::NewStub(channel);
}

// One subscription call of a real client; reads are bounded by the call's deadline.
struct Subscriber {
    // The deadline is set before the call starts, as a ClientContext's options take effect only
    // for calls begun after they are set.
    Subscriber(pb::UpdateSchedulerService::Stub& stub)
    {
        ctx.set_deadline(std::chrono::system_clock::now() + cCallBound);
        reader = stub.SubscribeNotifications(&ctx, google::protobuf::Empty());
    }

    // A failed read is recorded as a test failure with the status Finish gives, and an empty
    // message is returned, so the caller's following checks fail instead of waiting.
    pb::SchedulerNotifications Next()
    {
        pb::SchedulerNotifications msg;
        EXPECT_TRUE(reader->Read(&msg)) << "the stream ended: " << reader->Finish().error_message();
        return msg;
    }

    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pb::SchedulerNotifications>> reader;
};

// Only state and error are set; all lists stay empty and there is no board configuration.
UpdateFOTAStatus FOTA(UpdateState state, std::string err = {})
{
    UpdateFOTAStatus status;
    status.State = state;
    status.Error = std::move(err);
    return status;
}

UpdateSOTAStatus SOTA(UpdateState state, std::string err = {})
{
    UpdateSOTAStatus status;
    status.State = state;
    status.Error = std::move(err);
    return status;
}

cloudprotocol::ServiceStatus Service(std::string id, uint64_t version)
{
    cloudprotocol::ServiceStatus s;
    s.id = std::move(id);
    s.nuvVersion = version;
    s.status = "installing"; // not carried
    return s;
}

cloudprotocol::LayerStatus Layer(std::string id, uint64_t version, std::string digest)
{
    cloudprotocol::LayerStatus l;
    l.id = std::move(id);
    l.nuvVersion = version;
    l.digest = std::move(digest);
    return l;
}

// vendorVersion is the one free-form string a component carries to the client, which is why the
// stalled-subscriber test puts its bulk there.
cloudprotocol::ComponentStatus Component(std::string id, uint64_t version, std::string vendorVersion)
{
    cloudprotocol::ComponentStatus c;
    c.id = std::move(id);
    c.nuvVersion = version;
    c.vendorVersion = std::move(vendorVersion);
    return c;
}

class CMServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, read back through Port(); certStorage is always
    // "cm" so TestTLS can record it. EXPECT, not ASSERT, as this returns a value; callers ASSERT
    // on the null it returns on failure.
    std::unique_ptr<CMServer> Start(Options opts = {})
    {
        if (opts.cmServerUrl.empty() && !mNoServer) {
            opts.cmServerUrl = "127.0.0.1:0";
        }
        opts.certStorage = "cm";
        auto server = CMServer::New(mHandler, mTLS, opts);
        EXPECT_TRUE(server.has_value()) << server.error().Message();
        return server ? std::move(*server) : nullptr;
    }

    // Order matters: members start in declaration order, and mTLS reads mPki and mDir.Path() in
    // its initializer, mClient reads mPki.
    testing::TempDir mDir;
    testing::Pki mPki = testing::Pki::Make();
    testing::Identity mClient = mPki.Client();
    FakeHandler mHandler;
    TestTLS mTLS {mPki, mDir.Path()};
    bool mNoServer = false;
};

TEST_F(CMServerTest, WithoutAddressTheQueuesAreStillDrained)
{
    // Without an address no TLS is asked for, no port is open, and yet the drain must still run.
    mNoServer = true;
    auto server = Start();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Port(), 0);
    EXPECT_TRUE(mTLS.certTypes.empty());

    // Each queue holds one status: the handler's publishing goes through only while they are taken.
    testing::Deadline deadline("publishing without subscribers");
    // Twenty rounds on each queue: every Publish after the first succeeds only if the drain has
    // taken the status before it.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(mHandler.fotaQueue.Publish(FOTA(UpdateState::Downloading)));
        ASSERT_TRUE(mHandler.sotaQueue.Publish(SOTA(UpdateState::Updating)));
    }
}

TEST_F(CMServerTest, SubscribersGetTheCurrentStatusesThenEveryChangeInOrder)
{
    mHandler.fota = FOTA(UpdateState::ReadyToUpdate);
    mHandler.fota.Components = {Component("bios", 3, "1.2")};
    // errorInfo, like the board configuration's status below, is set but expected nowhere:
    // convertToPBStatus copies only a component's id, version and vendor version.
    mHandler.fota.Components[0].errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 1, .exitCode = 2, .message = "kept out"};
    mHandler.fota.BoardConfig.emplace();
    mHandler.fota.BoardConfig->vendorVersion = "7.0";
    mHandler.fota.BoardConfig->status = "pending";
    mHandler.sota = SOTA(UpdateState::Downloading, "last failure");
    mHandler.sota.InstallServices = {Service("svc1", 1), Service("svc2", 2)};
    mHandler.sota.RemoveServices = {Service("svc0", 5)};
    mHandler.sota.InstallLayers = {Layer("layer1", 4, "sha256:aa")};
    mHandler.sota.RemoveLayers = {Layer("layer0", 9, "sha256:bb")};
    auto server = Start();
    ASSERT_TRUE(server);
    // New asked exactly once, for the certificate type Start passed.
    ASSERT_EQ(mTLS.certTypes, std::vector<std::string> {"cm"});
    auto stub = Dial(server->Port(), mPki, &mClient);

    // Two subscribers share one channel; each must first see the FOTA status and then the SOTA
    // status, the order in which SubscribeNotifications queues them.
    Subscriber first(*stub);
    Subscriber second(*stub);
    for (auto* sub : {&first, &second}) {
        auto fota = sub->Next();
        ASSERT_TRUE(fota.has_fota_status());
        EXPECT_EQ(fota.fota_status().state(), pb::READY_TO_UPDATE);
        ASSERT_EQ(fota.fota_status().components_size(), 1);
        EXPECT_EQ(fota.fota_status().components(0).id(), "bios");
        EXPECT_EQ(fota.fota_status().components(0).nuv_version(), 3u);
        EXPECT_EQ(fota.fota_status().components(0).vendor_version(), "1.2");
        ASSERT_TRUE(fota.fota_status().has_board_config());
        EXPECT_EQ(fota.fota_status().board_config().vendor_version(), "7.0");

        auto sota = sub->Next();
        ASSERT_TRUE(sota.has_sota_status());
        const auto& s = sota.sota_status();
        EXPECT_EQ(s.state(), pb::DOWNLOADING);
        EXPECT_EQ(s.error(), "last failure");
        ASSERT_EQ(s.install_services_size(), 2);
        EXPECT_EQ(s.install_services(1).id(), "svc2");
        EXPECT_EQ(s.install_services(1).nuv_version(), 2u);
        ASSERT_EQ(s.remove_services_size(), 1);
        EXPECT_EQ(s.remove_services(0).id(), "svc0");
        ASSERT_EQ(s.install_layers_size(), 1);
        EXPECT_EQ(s.install_layers(0).digest(), "sha256:aa");
        ASSERT_EQ(s.remove_layers_size(), 1);
        EXPECT_EQ(s.remove_layers(0).nuv_version(), 9u);
    }

    // Both are subscribed once they have their current statuses: the changes follow in order.
    const UpdateState fotaSteps[] = {UpdateState::Updating, UpdateState::NoUpdate};
    // The drain may take from either queue first, so only the order within each kind is fixed, and
    // that is all the loop below checks.
    ASSERT_TRUE(mHandler.fotaQueue.Publish(FOTA(fotaSteps[0])));
    ASSERT_TRUE(mHandler.sotaQueue.Publish(SOTA(UpdateState::ReadyToUpdate)));
    ASSERT_TRUE(mHandler.fotaQueue.Publish(FOTA(fotaSteps[1], "update timeout")));
    for (auto* sub : {&first, &second}) {
        std::vector<pb::UpdateState> fotaSeen;
        std::vector<pb::UpdateState> sotaSeen;
        for (int i = 0; i < 3; ++i) {
            auto msg = sub->Next();
            if (msg.has_fota_status()) {
                fotaSeen.push_back(msg.fota_status().state());
                // The published FOTA statuses carry no board configuration, so none appears: each
                // message is built from the status just received, not merged with the last.
                EXPECT_FALSE(msg.fota_status().has_board_config());
                if (msg.fota_status().state() == pb::NO_UPDATE) {
                    EXPECT_EQ(msg.fota_status().error(), "update timeout");
                }
            } else {
                sotaSeen.push_back(msg.sota_status().state());
            }
        }
        EXPECT_EQ(fotaSeen, (std::vector<pb::UpdateState> {pb::UPDATING, pb::NO_UPDATE}));
        EXPECT_EQ(sotaSeen, (std::vector<pb::UpdateState> {pb::READY_TO_UPDATE}));
    }

    // A later subscriber starts from the statuses the queues brought.
    Subscriber late(*stub);
    // The handler's initial FOTA status has been replaced: NO_UPDATE from the queue, with no
    // components since the published status had none.
    auto fota = late.Next();
    EXPECT_EQ(fota.fota_status().state(), pb::NO_UPDATE);
    EXPECT_EQ(fota.fota_status().components_size(), 0);
    auto sota = late.Next();
    EXPECT_EQ(sota.sota_status().state(), pb::READY_TO_UPDATE);
}

TEST_F(CMServerTest, StartCallsCarryTheHandlersError)
{
    // toStatus turns any error into UNKNOWN with the error's message; a call without error is OK,
    // as the SOTA start shows.
    mHandler.fotaStartErr = nuverrors::Errorf("can't start FOTA update: {}", ErrNotReady);
    auto server = Start();
    ASSERT_TRUE(server);
    auto stub = Dial(server->Port(), mPki, &mClient);

    google::protobuf::Empty empty;
    grpc::ClientContext fotaCtx;
    fotaCtx.set_deadline(std::chrono::system_clock::now() + cCallBound);
    auto fota = stub->StartFOTAUpdate(&fotaCtx, empty, &empty);
    EXPECT_FALSE(fota.ok());
    EXPECT_EQ(fota.error_message(), mHandler.fotaStartErr.Message());

    grpc::ClientContext sotaCtx;
    sotaCtx.set_deadline(std::chrono::system_clock::now() + cCallBound);
    auto sota = stub->StartSOTAUpdate(&sotaCtx, empty, &empty);
    EXPECT_TRUE(sota.ok()) << sota.error_message();
    // Read without the lock: both calls have returned, so nothing changes the counts any more.
    EXPECT_EQ(mHandler.fotaStarts, 1);
    EXPECT_EQ(mHandler.sotaStarts, 1);
}

TEST_F(CMServerTest, CallsBeyondTheThreadBoundAreRefused)
{
    // Each FOTA start waits in the handler, holding one of the two threads the server was built
    // with through grpcengine::BoundSyncServer.
    mHandler.holdFOTA = true;
    auto server = Start();
    ASSERT_TRUE(server);
    auto stub = Dial(server->Port(), mPki, &mClient);
    auto call = [&] {
        return std::async(std::launch::async, [&] {
            google::protobuf::Empty empty;
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + cCallBound);
            return stub->StartFOTAUpdate(&ctx, empty, &empty);
        });
    };
    // Two calls hold the two threads the server runs calls on.
    auto first = call();
    auto second = call();
    // Waiting until both calls are in the handler ensures the third finds no free thread, rather
    // than racing the first two for one.
    ASSERT_TRUE(testing::Eventually([&] { return mHandler.FOTAStarts() == 2; }, cCallBound));
    auto third = call().get();
    EXPECT_EQ(third.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << third.error_message();
    mHandler.ReleaseFOTA();
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    // Still two: the refused call never reached the handler.
    EXPECT_EQ(mHandler.FOTAStarts(), 2);
    // Once they are done, calls are served again.
    EXPECT_TRUE(call().get().ok());
}

TEST_F(CMServerTest, OnlyClientsWithTrustedCertificatesAreServed)
{
    auto server = Start();
    ASSERT_TRUE(server);
    auto foreign = mPki.ForeignClient();
    auto expired = mPki.ExpiredClient();
    // Only the identity the PKI trusts is served; no certificate, one from another authority, and
    // an expired one are all turned away during the TLS handshake.
    const struct {
        const char* name;
        const testing::Identity* client;
        bool served;
    } cases[] = {
        {"trusted", &mClient, true},
        {"no certificate", nullptr, false},
        {"foreign", &foreign, false},
        {"expired", &expired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stub = Dial(server->Port(), mPki, c.client);
        google::protobuf::Empty empty;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + cCallBound);
        auto status = stub->StartSOTAUpdate(&ctx, empty, &empty);
        EXPECT_EQ(status.ok(), c.served) << status.error_message();
    }
    // One start counted: the refused clients never reached the handler.
    EXPECT_EQ(mHandler.sotaStarts, 1);
}

TEST_F(CMServerTest, AStalledSubscriberIsEndedAndHoldsNothingUp)
{
    Options opts;
    // A small queue: after four unsent notifications Push ends the stalled call with
    // ErrNotificationsNotRead.
    opts.subscriberQueueSize = 4;
    auto server = Start(opts);
    ASSERT_TRUE(server);
    auto stub = Dial(server->Port(), mPki, &mClient);

    testing::LogCapture logs;
    Subscriber stalled(*stub);
    Subscriber reading(*stub);
    ASSERT_TRUE(reading.Next().has_fota_status());
    ASSERT_TRUE(reading.Next().has_sota_status());

    // Large notifications fill the stalled client's flow-control window after a few.
    const std::string bulk(256 << 10, 'v');
    bool ended = false;
    int steps = 0;
    // Each step publishes one status and waits until the reading subscriber has it, so the drain
    // has pushed to both before the next; once the stalled client's transport stops taking writes
    // its queue fills and the call is ended.
    for (; steps < 200 && !ended; ++steps) {
        auto status = FOTA(UpdateState::Downloading);
        status.Components = {Component("c" + std::to_string(steps), 1, bulk)};
        ASSERT_TRUE(NUV_BOUNDED(mHandler.fotaQueue.Publish(status)));
        auto msg = reading.Next();
        ASSERT_TRUE(msg.has_fota_status());
        ASSERT_EQ(msg.fota_status().components(0).id(), "c" + std::to_string(steps));
        // The end is seen only through the log line notifyAllClients writes when Push fails with
        // anything but the end of a subscription.
        ended = logs.Text().find("Can't send notification: subscriber does not read its notifications")
            != std::string::npos;
    }
    ASSERT_TRUE(ended) << "the stalled subscriber was never ended";

    // The one still reading gets the rest as before.
    ASSERT_TRUE(mHandler.sotaQueue.Publish(SOTA(UpdateState::Updating)));
    // The stalled subscription left the list, and the reader still gets every change.
    EXPECT_EQ(reading.Next().sota_status().state(), pb::UPDATING);

    // The stalled one finds at most what it was sent before, in order (ending
    // the call may discard what its transport still held), then the end of its call.
    std::vector<pb::SchedulerNotifications> got;
    for (pb::SchedulerNotifications msg; stalled.reader->Read(&msg);) {
        got.push_back(msg);
    }
    // Index 0 and 1 are the statuses queued on subscribing; from there the bulk notifications
    // follow, so index i holds step i minus 2, e.g. got[2] is "c0".
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 0) {
            EXPECT_TRUE(got[i].has_fota_status());
        } else if (i == 1) {
            EXPECT_TRUE(got[i].has_sota_status());
        } else {
            ASSERT_EQ(got[i].fota_status().components(0).id(), "c" + std::to_string(i - 2));
        }
    }
    // Steps plus the two first statuses were sent in all; fewer arrive, since the queue is cleared
    // when the call is ended.
    EXPECT_LT(got.size(), static_cast<size_t>(steps) + 2);
    EXPECT_FALSE(stalled.reader->Finish().ok());
}

TEST_F(CMServerTest, EndedSubscriptionsAreLetGo)
{
    auto server = Start();
    ASSERT_TRUE(server);
    auto stub = Dial(server->Port(), mPki, &mClient);
    for (int i = 0; i < 50; ++i) {
        Subscriber sub(*stub);
        ASSERT_TRUE(sub.Next().has_fota_status());
        ASSERT_TRUE(sub.Next().has_sota_status());
        // The client ends each call itself; reading to the end and Finish release the client side
        // before the next round.
        sub.ctx.TryCancel();
        for (pb::SchedulerNotifications msg; sub.reader->Read(&msg);) {
        }
        (void)sub.reader->Finish();
    }
    // No status change comes meanwhile: the ends of the calls alone free them.
    EXPECT_TRUE(testing::Eventually([&] { return server->Subscribers() == 0; }, cCallBound))
        << server->Subscribers() << " still held";

    Subscriber live(*stub);
    ASSERT_TRUE(live.Next().has_fota_status());
    ASSERT_TRUE(live.Next().has_sota_status());
    // Exactly one: the fifty ended ones are gone and this one was added after its two first
    // statuses.
    EXPECT_EQ(server->Subscribers(), 1u);
    ASSERT_TRUE(mHandler.sotaQueue.Publish(SOTA(UpdateState::Downloading)));
    EXPECT_EQ(live.Next().sota_status().state(), pb::DOWNLOADING);
}

TEST_F(CMServerTest, CloseEndsSubscriptionsAndTheDrain)
{
    auto server = Start();
    ASSERT_TRUE(server);
    auto stub = Dial(server->Port(), mPki, &mClient);
    Subscriber sub(*stub);
    ASSERT_TRUE(sub.Next().has_fota_status());
    ASSERT_TRUE(sub.Next().has_sota_status());

    NUV_BOUNDED(server->Close());
    pb::SchedulerNotifications msg;
    // Close shut the server down, which ends every open subscription call at once.
    EXPECT_FALSE(sub.reader->Read(&msg));
    auto status = sub.reader->Finish();
    EXPECT_FALSE(status.ok());
    // The call ended by the shutdown, well before its own deadline ran out.
    EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

    // Nothing takes from the queues any more: the first status stays queued.
    ASSERT_TRUE(mHandler.fotaQueue.Publish(FOTA(UpdateState::Downloading)));
    // One status stays queued: the drain has stopped, so nothing takes it.
    EXPECT_EQ(mHandler.fotaQueue.Channel().Size(), 1u);
    // A second Close does nothing, as the first already ran.
    server->Close();
}

TEST_F(CMServerTest, ClosedQueuesLeaveTheDrainWaitingForTheStop)
{
    mNoServer = true;
    auto server = Start();
    ASSERT_TRUE(server);
    // A queued status, then both queues closed: the drain must keep waiting for the stop rather
    // than return, and Close must still end it.
    ASSERT_TRUE(mHandler.sotaQueue.Publish(SOTA(UpdateState::Updating)));
    mHandler.fotaQueue.Close();
    mHandler.sotaQueue.Close();
    NUV_BOUNDED(server->Close());
}

TEST_F(CMServerTest, NewFailsWithoutTLSOrListener)
{
    // The TLS source fails first: New returns its error, with the message kept, before building
    // any server.
    mTLS.err = nuverrors::New("no certificate of type cm");
    Options opts;
    opts.cmServerUrl = "127.0.0.1:0";
    auto noTLS = CMServer::New(mHandler, mTLS, opts);
    ASSERT_FALSE(noTLS.has_value());
    EXPECT_NE(noTLS.error().Message().find("no certificate of type cm"), std::string::npos);

    mTLS.err = {};
    auto first = Start();
    ASSERT_TRUE(first);
    // Same port as a running server: New must fail, as the listener is built with port reuse
    // turned off.
    opts.cmServerUrl = "127.0.0.1:" + std::to_string(first->Port());
    auto taken = CMServer::New(mHandler, mTLS, opts);
    EXPECT_FALSE(taken.has_value());
}

} // namespace
} // namespace nuv::cmserver
