// The controller against test service managers over mutual TLS on 127.0.0.1,
// with its waits on a manual clock.
#include "smcontroller/smcontroller.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "smcontroller/dial.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/loopback.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/smpeer.hpp"

namespace nuv::unitstatushandler {

// Test printers: the cloud record's redacted JSON, then Cached (the cloud
// records' own printer would take these for records of its own).
void PrintTo(const LayerStatus& v, std::ostream* os)
{
    *os << json::MarshalRedacted<cloudprotocol::LayerStatus>(v) << " Cached=" << v.Cached;
}
// Prints a service status the same way as the layer printer above: the cloud record's redacted
// JSON, then the Cached flag that the record lacks.
void PrintTo(const ServiceStatus& v, std::ostream* os)
{
    *os << json::MarshalRedacted<cloudprotocol::ServiceStatus>(v) << " Cached=" << v.Cached;
}

} // namespace nuv::unitstatushandler

namespace nuv::smcontroller {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::smpb::SMNotifications;
namespace cp = cloudprotocol;
namespace smpb = testing::smpb;

// Bounds every test of this file to two minutes of wall time, so a hung wait ends the run instead
// of stalling it; the constant is kept only for that side effect.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest(std::chrono::minutes(2));

// The wall-clock bound of each wait for something another thread does. The controller's own
// timeouts run on the manual clock instead, so this value never shortens or lengthens them.
constexpr auto cWait = std::chrono::seconds(30);

// Shortened, and each unlike the others, so that a wait on the wrong one shows.
const Options cTimings {.certStorage = "sm",
    .smList = {},
    .connectTimeout = 3s,
    .callTimeout = 30s,
    .updateTimeout = 300s,
    .resubscribeDelay = 1s};

// Everything the notifications and the install reach, recorded.
class Sinks : public MessageSender, public AlertSender, public MonitoringSender, public URLTranslator {
public:
    // The senders that may wait for room in a queue.
    enum class Kind { None, NewState, StateRequest, Log, EnvStatus, Alert };

    // Recorded, then answered with newStateErr, which lets a test make the cloud refuse new
    // states.
    nuverrors::Error SendInstanceNewState(const sync::Context& ctx, const cp::NewState& state) override
    {
        return add(ctx, Kind::NewState, states, state, newStateErr);
    }
    // Always accepted once recorded; no test makes it fail.
    nuverrors::Error SendInstanceStateRequest(const sync::Context& ctx, const cp::StateRequest& request) override
    {
        return add(ctx, Kind::StateRequest, stateRequests, request, {});
    }
    // Log and environment-variable status sends share sendErr, so setting it once makes both of
    // them fail.
    nuverrors::Error SendLog(const sync::Context& ctx, const cp::PushLog& log) override
    {
        return add(ctx, Kind::Log, logs, log, sendErr);
    }
    nuverrors::Error SendOverrideEnvVarsStatus(
        const sync::Context& ctx, const cp::OverrideEnvVarsStatus& status) override
    {
        return add(ctx, Kind::EnvStatus, envStatuses, status, sendErr);
    }
    // The alert sender returns nothing, so add's result is dropped; a held alert still waits for
    // Release or for its context to stop.
    void SendAlert(const sync::Context& ctx, const cp::AlertItem& alert) override
    {
        (void)add(ctx, Kind::Alert, alerts, alert, {});
    }
    // Monitoring has no context and Kind::None, so it is recorded at once and never held.
    void SendMonitoringData(const cp::MonitoringData& data) override
    {
        (void)add(sync::Context(), Kind::None, monitoring, data, {});
    }

    // A local peer gets the URL as it is, any other one the file server's.
    nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) override
    {
        // Guarded because commands translate on the caller's thread while a test may set
        // translateErr from its own.
        std::lock_guard lock(mutex);
        if (translateErr) {
            return translateErr;
        }
        return isLocal ? url : "http://fileserver:8092" + url.substr(url.rfind('/'));
    }

    // Waits (bounded) until pred holds under the lock.
    bool WaitFor(const std::function<bool()>& pred)
    {
        // Shares the mutex with add, so pred sees every list and counter as of the last notify.
        std::unique_lock lock(mutex);
        // False when cWait passes with pred still false; the callers assert on the result.
        return changed.wait_for(lock, cWait, pred);
    }

    // Sends of kind then hold, as a full queue does, until their context ends
    // or Release.
    void Hold(Kind kind)
    {
        std::lock_guard lock(mutex);
        // Sends already recorded are unaffected; only sends that reach add from now on hold.
        held = kind;
    }
    void Release()
    {
        std::lock_guard lock(mutex);
        // Clearing held and notifying wakes every waiting add, whose predicate then holds.
        held = Kind::None;
        changed.notify_all();
    }

    std::mutex mutex;
    // The any variant is needed because the wait in add also ends on the context's stop token.
    std::condition_variable_any changed;
    std::vector<cp::NewState> states;
    std::vector<cp::StateRequest> stateRequests;
    std::vector<cp::PushLog> logs;
    std::vector<cp::OverrideEnvVarsStatus> envStatuses;
    std::vector<cp::AlertItem> alerts;
    std::vector<cp::MonitoringData> monitoring;
    // The answer of SendInstanceNewState; empty means success.
    nuverrors::Error newStateErr;
    nuverrors::Error sendErr;
    nuverrors::Error translateErr;
    // The kind of send that holds now; None holds nothing.
    Kind held = Kind::None;
    // Read by tests through WaitFor to learn that a send has entered its hold.
    size_t holding = 0; // sends waiting in Hold now

private:
    // Records item in list first, so a test sees it even while the send holds. If kind is the held
    // one, the send counts itself in holding and waits until Release or until ctx stops; a stopped
    // context makes it return ctx's error instead of err. Every change to a list or to holding is
    // followed by notify_all so that WaitFor checks again.
    template <class T>
    nuverrors::Error add(
        const sync::Context& ctx, Kind kind, std::vector<T>& list, const T& item, const nuverrors::Error& err)
    {
        std::unique_lock lock(mutex);
        list.push_back(item);
        changed.notify_all();
        if (kind != Kind::None && held == kind) {
            ++holding;
            changed.notify_all();
            // Wakes on Release or on a stop request of ctx, whichever comes first; the lock is
            // held again on return.
            changed.wait(lock, ctx.StopToken(), [&] { return held != kind; });
            --holding;
            changed.notify_all();
            // Checked after the wait, so a release that comes after the context has ended still
            // reports the context's error.
            if (ctx.Done()) {
                return ctx.Err();
            }
        }
        return err;
    }
};

// Plays both the IAM client and the crypto context for the controller.
class Certificates : public CertificateProvider, public ClientCrypto {
public:
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) override
    {
        // Each requested type is recorded so that a test can count how often the controller asked,
        // and for what.
        asked.push_back(certType);
        // The controller asks for its own certificate by type only, without issuer or serial.
        EXPECT_TRUE(issuer.empty());
        EXPECT_EQ(serial, "");
        // Only the type of cTimings.certStorage is known; any other is refused with a message
        // naming it, which RefusesMissingCredentials looks for.
        if (certType != "sm") {
            return nuverrors::Errorf("no certificate of type {}", certType);
        }
        return urls;
    }
    nuverrors::Result<cryptutils::TLSConfig> GetClientMutualTLSConfig(
        std::string_view certURL, std::string_view keyURL) override
    {
        // Passes through to a crypto context that trusts the suite's CA.
        return crypto->GetClientMutualTLSConfig(certURL, keyURL);
    }

    std::unique_ptr<cryptutils::CryptoContext> crypto;
    cryptutils::CertificateURLs urls;
    std::vector<std::string> asked;
};

class SMControllerTest : public ::testing::Test {
protected:
    // One PKI for the whole suite; each test then writes its own client certificate into its
    // temporary directory.
    static void SetUpTestSuite() { sPki = new testing::Pki(testing::Pki::Make()); }
    static void TearDownTestSuite() { delete sPki; }

    void SetUp() override
    {
        // A crypto context trusting the suite's CA, rooted in this test's directory.
        mCerts.crypto = sPki->TrustingContext(mDir.Path());
        ASSERT_TRUE(mCerts.crypto);
        // Writes the client certificate and key under mDir and keeps their URLs for GetCertificate
        // to return.
        mCerts.urls = sPki->Client("communicationmanager").Write(mDir.Path(), "client");
    }

    void TearDown() override
    {
        // Destroying the controller closes it; the deadline reports a Close that hangs.
        testing::Deadline deadline("Controller::Close");
        mController.reset();
    }

    std::unique_ptr<testing::SMPeer> StartSM(int port = 0, const testing::Identity* server = nullptr)
    {
        // Holds a fresh server identity only when the caller passes none.
        std::optional<testing::Identity> own;
        if (server == nullptr) {
            server = &own.emplace(sPki->Server());
        }
        // The peer gets the server chain, key and CA so that it can present its certificate and
        // check the client's; a nonzero port reuses one that a HeldPort has given up.
        auto sm = testing::SMPeer::Start({server->ChainPEM(), server->KeyPEM(), sPki->CAPEM(), port});
        EXPECT_TRUE(sm.has_value()) << sm.error().Message();
        // Null on failure, after the failure has been reported by the expectation above.
        return sm ? std::move(*sm) : nullptr;
    }

    // A service manager that lists one service, id.
    std::unique_ptr<testing::SMPeer> StartSMListing(const std::string& id, int port = 0)
    {
        auto sm = StartSM(port);
        if (sm) {
            smpb::ServicesStatus services;
            // Its one service makes each peer's part of a concatenated GetServicesStatus
            // recognisable by id.
            services.add_services()->set_service_id(id);
            sm->SetAnswer("GetServicesStatus", services);
        }
        return sm;
    }

    nuverrors::Result<std::unique_ptr<Controller>> New(std::vector<SMSettings> smList)
    {
        auto opts = cTimings;
        opts.smList = std::move(smList);
        // The four sink roles all go to mSinks and both certificate roles to mCerts.
        return Controller::New({mSinks, mSinks, mSinks, mSinks, mCerts, mCerts}, mClock, opts);
    }

    void Start(std::vector<SMSettings> smList)
    {
        auto ctl = New(std::move(smList));
        // The error message is shown when New fails.
        ASSERT_TRUE(ctl.has_value()) << ctl.error().Message();
        mController = std::move(*ctl);
    }

    // How many lines of text log msg for the SM id.
    static size_t Lines(const std::string& text, const std::string& msg, const std::string& id)
    {
        // A log line counts when it holds msg="<msg>" and ends in " id=<id>"; for msg Connected to
        // SM and id twin, a line ending in id=twin counts, while one ending in id=twin2 or one
        // with another field after the id does not.
        std::istringstream in(text);
        size_t seen = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("msg=\"" + msg + "\"") != std::string::npos && line.ends_with(" id=" + id)) {
                ++seen;
            }
        }
        return seen;
    }

    // The dials of id (n of them) have begun, so their connect waits are on the clock.
    static void WaitForDial(testing::LogCapture& logs, const std::string& id, size_t n = 1)
    {
        // The log line must come first because advancing the manual clock before a connect wait
        // has started would not end that wait.
        ASSERT_TRUE(testing::Eventually([&] { return Lines(logs.Text(), "Connecting to SM...", id) >= n; }, cWait));
    }

    static inline testing::Pki* sPki = nullptr;
    testing::TempDir mDir;
    sync::ManualClock mClock;
    Sinks mSinks;
    Certificates mCerts;
    std::unique_ptr<Controller> mController;
};

// Both ways in which New fails on credentials: a certificate type the provider refuses, and a key
// the TLS configuration can't load.
TEST_F(SMControllerTest, RefusesMissingCredentials)
{
    auto opts = cTimings;
    opts.certStorage = "other";
    // The provider knows only the type sm, so this request is refused.
    auto noCert = Controller::New({mSinks, mSinks, mSinks, mSinks, mCerts, mCerts}, mClock, opts);
    ASSERT_FALSE(noCert.has_value());
    EXPECT_THAT(noCert.error().Message(), HasSubstr("no certificate of type other"));

    // The certificate is found but its key file doesn't exist, so the TLS configuration can't be
    // built.
    mCerts.urls.keyURL = "file://" + mDir / "missing.key";
    auto noKey = New({});
    ASSERT_FALSE(noKey.has_value());
}

TEST_F(SMControllerTest, NoServiceManagerMeansEverythingSucceedsAtOnce)
{
    // With no service manager there is nothing to wait for, so each command returns at once with
    // nothing to report.
    Start({});
    // New asked for the client certificate exactly once, by the type in certStorage.
    EXPECT_EQ(mCerts.asked, std::vector<std::string> {"sm"});
    // NUV_BOUNDED bounds the call in wall time, so a command that waited here would be caught.
    auto services = NUV_BOUNDED(mController->GetServicesStatus());
    ASSERT_TRUE(services.has_value());
    EXPECT_TRUE(services->empty());
    auto layers = mController->GetLayersStatus();
    ASSERT_TRUE(layers.has_value());
    EXPECT_TRUE(layers->empty());
    EXPECT_FALSE(mController->RunInstances({}));
    EXPECT_FALSE(mController->OverrideEnvVars({}));
    // Only an install without URL still fails.
    EXPECT_THAT(mController->InstallService({}).Message(), HasSubstr("no service URL"));
    EXPECT_THAT(mController->InstallLayer({}).Message(), HasSubstr("no layer URL"));
}

TEST_F(SMControllerTest, CommandsWaitForReadinessThenSkipAndLaterIncludeALateSM)
{
    // Captures the controller's log from here on for the text checks below.
    testing::LogCapture logs;
    auto up = StartSMListing("on-up");
    // Refused until the service manager comes; no other socket takes it meanwhile.
    testing::HeldPort down;
    auto downPort = down.Port();
    ASSERT_TRUE(up && downPort != 0);

    // late points at the held port, so its dial keeps failing until the port is released.
    Start({{"up", up->URL(), false}, {"late", "localhost:" + std::to_string(downPort), false}});

    std::optional<nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>>> first;
    // The query runs on its own thread because it must wait until the clock passes late's connect
    // timeout.
    testing::Thread query([&] { first = mController->GetServicesStatus(); });
    // The connect waits run on the clock; until the late one's ends nothing is asked.
    WaitForDial(logs, "late");
    // up is connected and subscribed, yet it has received no status query: the command still waits
    // for late.
    ASSERT_TRUE(up->WaitForSubscriptions(1));
    EXPECT_TRUE(up->Requests<google::protobuf::Empty>("GetServicesStatus").empty());
    // One connect timeout on the clock ends late's wait, and the query then goes to up alone.
    mClock.Advance(cTimings.connectTimeout);
    query.Join();
    ASSERT_TRUE(first && first->has_value());
    ASSERT_EQ((*first)->size(), 1U);
    EXPECT_EQ((**first)[0].id, "on-up");
    // The timeout is logged with the id of the one that didn't connect.
    EXPECT_THAT(logs.Text(), HasSubstr(R"(msg="SM connection timeout" id=late)"));

    // The dial goes on: once the SM is there, commands reach it too.
    down.Release();
    // The new service manager listens on the port that late has been dialling all along.
    auto late = StartSMListing("on-late", downPort);
    ASSERT_TRUE(late);
    // Polled because the dial retries on its own schedule; the count reaches 2 once late answers
    // as well.
    EXPECT_TRUE(testing::Eventually(
        [&] {
            auto got = mController->GetServicesStatus();
            return got && got->size() == 2;
        },
        cWait));
    // Neither the timeout nor the retries are logged as a failure to connect.
    EXPECT_THAT(logs.Text(), Not(HasSubstr("Can't connect to SM")));
}

TEST_F(SMControllerTest, ARepeatedSMIdConnectsBothAndCommandsReachTheLaterDial)
{
    testing::LogCapture logs;
    auto first = StartSMListing("on-first");
    testing::HeldPort down;
    auto downPort = down.Port();
    ASSERT_TRUE(first && downPort != 0);

    // Three entries share the id twin; the last two dial the same held port, one of them as local.
    Start({{"twin", first->URL(), false}, {"twin", "localhost:" + std::to_string(downPort), false},
        {"twin", "localhost:" + std::to_string(downPort), true}});
    // One warning, naming the id.
    auto text = logs.Text();
    const std::string warning = R"(msg="SM configured more than once: commands reach the one connected last" id=twin)";
    auto at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << text;
    // No second warning follows the first, though three entries share the id.
    EXPECT_EQ(text.find("configured more than once", at + warning.size()), std::string::npos) << text;

    // All three dials must have started before the clock moves, so that all three connect waits
    // end together.
    WaitForDial(logs, "twin", 3);
    ASSERT_TRUE(first->WaitForSubscriptions(1));
    mClock.Advance(cTimings.connectTimeout);
    // Only the first entry is connected at this point, so it alone answers.
    auto got = NUV_BOUNDED(mController->GetServicesStatus());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ(got->front().id, "on-first");

    // The one that connects later takes the name over; the first one's stream goes on.
    down.Release();
    // Both later entries dial this port; a connection that succeeds after the first takes the id
    // over.
    auto second = StartSMListing("on-second", downPort);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->WaitForSubscriptions(1));
    got = mController->GetServicesStatus();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1U);
    EXPECT_EQ(got->front().id, "on-second");
    // The first one was asked once, before the take-over, and not again.
    EXPECT_EQ(first->Requests<google::protobuf::Empty>("GetServicesStatus").size(), 1U);

    // Both streams still deliver: one sample from each, told apart by ram.
    for (auto* sm : {first.get(), second.get()}) {
        SMNotifications n;
        n.mutable_monitoring()->mutable_system_monitoring()->set_ram(sm == first.get() ? 1 : 2);
        sm->Notify(n);
    }
    EXPECT_TRUE(mSinks.WaitFor([&] { return mSinks.monitoring.size() == 2; }));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("Can't connect to SM")));

    // Close disconnects every connection made, also the ones whose name a later dial took.
    ASSERT_TRUE(testing::Eventually([&] { return Lines(logs.Text(), "Connected to SM", "twin") == 3; }, cWait))
        << logs.Text();
    // All three connections are up by now, so none is still dialling when Close runs.
    ASSERT_FALSE(mController->Close());
    auto closing = logs.Text();
    // Only lines logged after the close message are counted.
    closing = closing.substr(closing.find(R"(msg="Close SM controller")"));
    EXPECT_EQ(Lines(closing, "Disconnect from SM", "twin"), 3u) << closing;
    // The streams of both peers end once the connections are dropped.
    EXPECT_TRUE(testing::Eventually([&] { return first->OpenStreams() == 0 && second->OpenStreams() == 0; }, cWait));
}

TEST_F(SMControllerTest, TheDialWakesOnlyWhenTheConnectivityChangesAndEndsWithItsContext)
{
    // Credentials built the way the controller builds its own, so that Dial can be driven
    // directly.
    auto tls = mCerts.GetClientMutualTLSConfig(mCerts.urls.certURL, mCerts.urls.keyURL);
    ASSERT_TRUE(tls.has_value()) << tls.error().Message();
    auto creds = tls->ChannelCredentials();
    ASSERT_TRUE(creds.has_value()) << creds.error().Message();
    testing::HeldPort down;
    auto port = down.Port();
    ASSERT_NE(port, 0);
    // By address: no name lookup stands between the tries.
    auto url = "127.0.0.1:" + std::to_string(port);

    // observe records each wake of the dial's wait with its state and whether the connectivity had
    // changed.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::vector<std::pair<grpc_connectivity_state, bool>> wakes;
    auto observe = [&](grpc_connectivity_state now, bool changed) {
        std::lock_guard lock(mutex);
        wakes.emplace_back(now, changed);
        woken.notify_all();
    };
    // True once any wake has reported a transient failure, meaning the first try was refused.
    auto failedOnce = [&] {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, cWait, [&] {
            return std::ranges::any_of(wakes, [](const auto& w) { return w.first == GRPC_CHANNEL_TRANSIENT_FAILURE; });
        });
    };

    // Down until the runtime's next try, after its back-off: the wait must not
    // wake in between.
    std::optional<nuverrors::Result<std::shared_ptr<grpc::Channel>>> dialled;
    std::unique_ptr<testing::SMPeer> sm;
    {
        // The dial blocks on the held port; after its first failure the port is released and the
        // peer starts there, so the runtime's next try succeeds.
        testing::Thread dialer([&] { dialled = Dial({}, url, *creds, observe); });
        ASSERT_TRUE(failedOnce()) << [&] {
            std::lock_guard lock(mutex);
            return "woken in: " + ::testing::PrintToString(wakes);
        }();
        down.Release();
        sm = StartSM(port);
        ASSERT_TRUE(sm);
    }
    // The dial returned a channel once the peer was up.
    ASSERT_TRUE(dialled && dialled->has_value()) << dialled->error().Message();
    {
        std::lock_guard lock(mutex);
        for (const auto& [state, changed] : wakes) {
            // A wake with changed false would mean the wait woke during the back-off with nothing
            // new to see.
            EXPECT_TRUE(changed) << "woke with the connectivity unchanged in state " << state;
        }
        // Cleared so that the second dial's wakes are checked on their own.
        wakes.clear();
    }

    // Cancelled while the service manager is down: the wait ends at once. A
    // port of its own: a connection to the first one may still be taken for up.
    testing::HeldPort otherDown;
    auto otherPort = otherDown.Port();
    ASSERT_NE(otherPort, 0);
    // A cancellable context for ending a dial that can't succeed.
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::atomic<bool> ended = false;
    testing::Thread dialer([&] {
        dialled = Dial(ctx, "127.0.0.1:" + std::to_string(otherPort), *creds, observe);
        ended = true;
    });
    ASSERT_TRUE(failedOnce()) << [&] {
        std::lock_guard lock(mutex);
        return "woken in: " + ::testing::PrintToString(wakes);
    }();
    // Cancelling while the port still refuses must end Dial without waiting for further tries.
    cancel();
    EXPECT_TRUE(testing::Eventually([&] { return ended.load(); }, cWait));
    dialer.Join();
    ASSERT_FALSE(dialled->has_value());
    // The error names the cancellation.
    EXPECT_THAT(dialled->error().Message(), HasSubstr("context canceled"));
}

TEST_F(SMControllerTest, EveryCallCarriesItsDeadlineToTheSM)
{
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});

    nuvtypes::BoardConfig config;
    config.vendorVersion = "2.0";
    cp::ServiceInfo service;
    // One URL each for the installs, since an install without one fails before any call is made.
    service.decryptDataStruct.urls = {"file:///s.tar"};
    cp::LayerInfo layer;
    layer.decryptDataStruct.urls = {"file:///l.tar"};
    // Each command once; SetBoardConfig also asks for the board configuration status, the only
    // caller of GetBoardConfigStatus here, so every method in the table below has exactly one
    // recorded call.
    ASSERT_TRUE(NUV_BOUNDED(mController->GetServicesStatus()).has_value());
    ASSERT_TRUE(mController->GetLayersStatus().has_value());
    ASSERT_FALSE(mController->CheckBoardConfig(config));
    ASSERT_FALSE(mController->SetBoardConfig(config));
    ASSERT_FALSE(mController->RunInstances({}));
    ASSERT_FALSE(mController->InstallService(service));
    ASSERT_FALSE(mController->InstallLayer(layer));
    ASSERT_FALSE(mController->RemoveService("s"));
    ASSERT_FALSE(mController->RemoveLayer("l"));
    ASSERT_FALSE(mController->RestoreService("s"));
    ASSERT_FALSE(mController->RestoreLayer("l"));
    ASSERT_FALSE(mController->InstanceStateAcceptance({}));
    ASSERT_FALSE(mController->SetInstanceState({}));
    ASSERT_FALSE(mController->OverrideEnvVars({}));
    ASSERT_FALSE(mController->GetSystemLog({}));
    ASSERT_FALSE(mController->GetInstanceLog({}));
    ASSERT_FALSE(mController->GetInstanceCrashLog({}));
    // The subscription was made at connect, without a deadline.
    ASSERT_TRUE(sm->WaitForSubscriptions(1));

    // What was left of it on arrival: more than half (a busy machine is slow)
    // and no more than the whole, give or take the rounding of its transfer.
    const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
        {"GetServicesStatus", cTimings.callTimeout},
        {"GetLayersStatus", cTimings.callTimeout},
        {"GetBoardConfigStatus", cTimings.callTimeout},
        {"CheckBoardConfig", cTimings.callTimeout},
        {"SetBoardConfig", cTimings.callTimeout},
        {"InstanceStateAcceptance", cTimings.callTimeout},
        {"SetInstanceState", cTimings.callTimeout},
        {"OverrideEnvVars", cTimings.callTimeout},
        {"GetSystemLog", cTimings.callTimeout},
        {"GetInstanceLog", cTimings.callTimeout},
        {"GetInstanceCrashLog", cTimings.callTimeout},
        {"RunInstances", cTimings.updateTimeout},
        {"InstallService", cTimings.updateTimeout},
        {"InstallLayer", cTimings.updateTimeout},
        {"RemoveService", cTimings.updateTimeout},
        {"RemoveLayer", cTimings.updateTimeout},
        {"RestoreService", cTimings.updateTimeout},
        {"RestoreLayer", cTimings.updateTimeout},
        {"SubscribeSMNotifications", std::nullopt},
    };
    // seen holds, per call, the time left of its deadline as the peer saw it, or nothing when the
    // call had none.
    for (const auto& [method, deadline] : cases) {
        SCOPED_TRACE(method);
        auto seen = sm->Deadlines(method);
        ASSERT_EQ(seen.size(), 1U);
        if (!deadline) {
            EXPECT_FALSE(seen[0].has_value());
            continue;
        }
        ASSERT_TRUE(seen[0].has_value());
        // With a callTimeout of 30s the remaining time must lie above 15s and at most at 31s; with
        // an updateTimeout of 300s, above 150s and at most 301s.
        EXPECT_GT(*seen[0], *deadline / 2);
        EXPECT_LE(*seen[0], *deadline + 1s);
    }
}

TEST_F(SMControllerTest, ServerNameIsTheHostOfServerURL)
{
    testing::LogCapture logs;
    // The certificate names only localhost, with no IP address.
    auto only = sPki->Server({"localhost"}, {});
    auto sm = StartSM(0, &only);
    ASSERT_TRUE(sm);
    // The certificate names localhost, not 127.0.0.1.
    Start({{"by-ip", "127.0.0.1:" + std::to_string(sm->Port()), false}});
    WaitForDial(logs, "by-ip");
    mClock.Advance(cTimings.connectTimeout);
    // After the connect timeout the command runs with no service manager connected, so it returns
    // an empty list.
    auto services = NUV_BOUNDED(mController->GetServicesStatus());
    ASSERT_TRUE(services.has_value());
    EXPECT_TRUE(services->empty());
    // The TLS check failed before any call could reach the peer.
    EXPECT_EQ(sm->Calls().size(), 0U);
    EXPECT_THAT(logs.Text(), HasSubstr(R"(msg="SM connection timeout" id=by-ip)"));
    // Closed before the second controller is started.
    mController.reset();

    // The same service manager by the name its certificate holds.
    Start({{"by-name", sm->URL(), false}});
    // sm->URL() addresses the peer by the name its certificate holds, so the connection succeeds
    // and the call arrives.
    ASSERT_TRUE(NUV_BOUNDED(mController->GetServicesStatus()).has_value());
    ASSERT_FALSE(sm->Calls().empty());
    // The peer saw the common name of the client certificate that SetUp wrote.
    EXPECT_EQ(sm->Calls().back().clientCN, "communicationmanager");
}

TEST_F(SMControllerTest, StatusQueriesConcatenateInSMIdOrder)
{
    auto a = StartSM();
    auto b = StartSM();
    ASSERT_TRUE(a && b);
    // a's single service sets every field that the comparison below depends on.
    smpb::ServicesStatus sa;
    auto* s = sa.add_services();
    s->set_service_id("s1");
    s->set_nuv_version(3);
    s->set_vendor_version("v3");
    s->set_cached(true);
    a->SetAnswer("GetServicesStatus", sa);
    smpb::ServicesStatus sb;
    sb.add_services()->set_service_id("s1");
    sb.add_services()->set_service_id("s2");
    b->SetAnswer("GetServicesStatus", sb);
    smpb::LayersStatus lb;
    auto* l = lb.add_layers();
    l->set_layer_id("l1");
    l->set_digest("sha256:1");
    l->set_nuv_version(7);
    b->SetAnswer("GetLayersStatus", lb);

    // Listed with sm2 first, but commands go in smId order, so a's answer comes first.
    Start({{"sm2", b->URL(), false}, {"sm1", a->URL(), false}});

    auto services = NUV_BOUNDED(mController->GetServicesStatus());
    ASSERT_TRUE(services.has_value()) << services.error().Message();
    // Three entries: a's s1, then b's s1 and s2; entries repeated across service managers are all
    // kept.
    std::vector<unitstatushandler::ServiceStatus> want(3);
    want[0].id = "s1";
    want[0].nuvVersion = 3;
    want[0].Cached = true;
    want[1].id = "s1";
    want[2].id = "s2";
    for (auto& w : want) {
        // Each converted entry carries status installed, which no answer sets.
        w.status = "installed";
    }
    EXPECT_EQ(*services, want);

    auto layers = mController->GetLayersStatus();
    ASSERT_TRUE(layers.has_value());
    ASSERT_EQ(layers->size(), 1U);
    unitstatushandler::LayerStatus wantLayer;
    wantLayer.id = "l1";
    wantLayer.digest = "sha256:1";
    wantLayer.nuvVersion = 7;
    wantLayer.status = "installed";
    EXPECT_EQ(layers->front(), wantLayer);

    // One failing peer makes the whole query fail, with the method, the gRPC code and the message
    // in the error.
    b->Fail("GetLayersStatus", grpc::Status(grpc::StatusCode::INTERNAL, "no layers"));
    auto failed = mController->GetLayersStatus();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().Message(), HasSubstr("GetLayersStatus: INTERNAL: no layers"));
}

TEST_F(SMControllerTest, FanOutStopsAtTheFirstError)
{
    auto a = StartSM();
    auto b = StartSM();
    auto c = StartSM();
    ASSERT_TRUE(a && b && c);
    // The middle one in smId order fails the call.
    b->Fail("RemoveService", grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "busy"));
    Start({{"sm1", a->URL(), false}, {"sm2", b->URL(), false}, {"sm3", c->URL(), false}});

    // sm1 gets the call first, sm2 fails it, and sm3 is never called.
    auto err = NUV_BOUNDED(mController->RemoveService("service1"));
    EXPECT_THAT(err.Message(), HasSubstr("RemoveService: FAILED_PRECONDITION: busy"));
    auto first = a->Requests<smpb::RemoveServiceRequest>("RemoveService");
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].service_id(), "service1");
    EXPECT_EQ(b->Requests<smpb::RemoveServiceRequest>("RemoveService").size(), 1U);
    EXPECT_TRUE(c->Requests<smpb::RemoveServiceRequest>("RemoveService").empty());

    // With no failure every SM gets it, the same for each.
    b->Fail("RemoveService", grpc::Status::OK);
    EXPECT_FALSE(mController->RemoveService("service2"));
    // sm3 receives the same service id as the others.
    EXPECT_EQ(c->Requests<smpb::RemoveServiceRequest>("RemoveService").at(0).service_id(), "service2");
}

TEST_F(SMControllerTest, InstallTranslatesTheFirstURLForEachSM)
{
    auto local = StartSM();
    auto remote = StartSM();
    ASSERT_TRUE(local && remote);
    // The remote one sorts first: the order must not matter.
    Start({{"b-local", local->URL(), true}, {"a-remote", remote->URL(), false}});

    cp::LayerInfo layer;
    layer.id = "layer1";
    layer.digest = "sha256:abc";
    layer.versionInfo = {.nuvVersion = 2, .vendorVersion = "1.2", .description = "a layer"};
    // Only the first URL is used; the second never reaches a service manager.
    layer.decryptDataStruct.urls = {"file:///var/nuv/layer1.tar", "http://second"};
    // Hash bytes travel as the bytes of the request's string fields, as the checks below show.
    layer.decryptDataStruct.sha256 = {1, 2};
    layer.decryptDataStruct.sha512 = {3};
    layer.decryptDataStruct.size = 1234;
    // The remote one gets the file server URL of the archive's last segment, the local one the
    // file URL unchanged.
    ASSERT_FALSE(NUV_BOUNDED(mController->InstallLayer(layer)));
    auto atLocal = local->Requests<smpb::InstallLayerRequest>("InstallLayer");
    auto atRemote = remote->Requests<smpb::InstallLayerRequest>("InstallLayer");
    ASSERT_EQ(atLocal.size(), 1U);
    ASSERT_EQ(atRemote.size(), 1U);
    EXPECT_EQ(atLocal[0].url(), "file:///var/nuv/layer1.tar");
    EXPECT_EQ(atRemote[0].url(), "http://fileserver:8092/layer1.tar");
    const auto& req = atLocal[0];
    EXPECT_EQ(req.layer_id(), "layer1");
    EXPECT_EQ(req.digest(), "sha256:abc");
    EXPECT_EQ(req.nuv_version(), 2U);
    EXPECT_EQ(req.vendor_version(), "1.2");
    EXPECT_EQ(req.description(), "a layer");
    EXPECT_EQ(req.sha256(), std::string("\x01\x02", 2));
    EXPECT_EQ(req.sha512(), std::string("\x03", 1));
    EXPECT_EQ(req.size(), 1234U);

    cp::ServiceInfo service;
    service.id = "service1";
    service.providerId = "provider";
    service.versionInfo = {.nuvVersion = 5, .vendorVersion = "3.0", .description = "a service"};
    service.decryptDataStruct.urls = {"file:///var/nuv/service1.tar"};
    service.decryptDataStruct.sha256 = {4, 5, 6};
    service.decryptDataStruct.sha512 = {7, 8};
    service.decryptDataStruct.size = 5678;
    ASSERT_FALSE(mController->InstallService(service));
    auto svc = remote->Requests<smpb::InstallServiceRequest>("InstallService");
    ASSERT_EQ(svc.size(), 1U);
    EXPECT_EQ(svc[0].url(), "http://fileserver:8092/service1.tar");
    EXPECT_EQ(svc[0].service_id(), "service1");
    EXPECT_EQ(svc[0].provider_id(), "provider");
    EXPECT_EQ(svc[0].nuv_version(), 5U);
    EXPECT_EQ(svc[0].vendor_version(), "3.0");
    EXPECT_EQ(svc[0].description(), "a service");
    EXPECT_EQ(svc[0].sha256(), std::string("\x04\x05\x06", 3));
    EXPECT_EQ(svc[0].sha512(), std::string("\x07\x08", 2));
    EXPECT_EQ(svc[0].size(), 5678U);

    // No URL: no SM is called. A failing translation stops the fan-out.
    service.decryptDataStruct.urls = json::List<std::string>::Items {};
    // Fails before any call: local's InstallService count stays at one below.
    EXPECT_THAT(mController->InstallService(service).Message(), HasSubstr("no service URL"));
    {
        std::lock_guard lock(mSinks.mutex);
        // Set under the lock that TranslateURL takes.
        mSinks.translateErr = nuverrors::New("file server not available");
    }
    // a-remote sorts first and its translation fails, so no second InstallLayer reaches either
    // peer.
    EXPECT_THAT(mController->InstallLayer(layer).Message(), HasSubstr("file server not available"));
    EXPECT_EQ(local->Requests<smpb::InstallServiceRequest>("InstallService").size(), 1U);
    EXPECT_EQ(remote->Requests<smpb::InstallLayerRequest>("InstallLayer").size(), 1U);
    EXPECT_EQ(local->Requests<smpb::InstallLayerRequest>("InstallLayer").size(), 1U);
}

TEST_F(SMControllerTest, SetBoardConfigSkipsAnSMAtTheSameVersion)
{
    auto same = StartSM();
    auto older = StartSM();
    ASSERT_TRUE(same && older);
    smpb::BoardConfigStatus status;
    // same answers with the configuration's vendor version, older with an earlier one.
    status.set_vendor_version("2.0");
    same->SetAnswer("GetBoardConfigStatus", status);
    status.set_vendor_version("1.0");
    older->SetAnswer("GetBoardConfigStatus", status);
    Start({{"same", same->URL(), false}, {"older", older->URL(), false}});

    nuvtypes::BoardConfig config;
    config.formatVersion = 1;
    config.vendorVersion = "2.0";
    // same is only asked for its status, while older gets the configuration.
    ASSERT_FALSE(NUV_BOUNDED(mController->SetBoardConfig(config)));
    EXPECT_EQ(same->Requests<google::protobuf::Empty>("GetBoardConfigStatus").size(), 1U);
    EXPECT_TRUE(same->Requests<smpb::BoardConfig>("SetBoardConfig").empty());
    auto set = older->Requests<smpb::BoardConfig>("SetBoardConfig");
    ASSERT_EQ(set.size(), 1U);
    // The configuration travels as JSON, decoded here and compared whole.
    auto sent = json::Unmarshal<nuvtypes::BoardConfig>(set[0].board_config());
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_EQ(*sent, config);

    // CheckBoardConfig has no version skip, so both peers receive it.
    ASSERT_FALSE(mController->CheckBoardConfig(config));
    EXPECT_EQ(same->Requests<smpb::BoardConfig>("CheckBoardConfig").size(), 1U);
    EXPECT_EQ(older->Requests<smpb::BoardConfig>("CheckBoardConfig").size(), 1U);

    older->Fail("GetBoardConfigStatus", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    // A failing status query ends SetBoardConfig with that call's error.
    EXPECT_THAT(mController->SetBoardConfig(config).Message(), HasSubstr("GetBoardConfigStatus: UNAVAILABLE"));
}

TEST_F(SMControllerTest, CommandsReachEverySMConverted)
{
    testing::LogCapture logs;
    auto a = StartSM();
    auto b = StartSM();
    ASSERT_TRUE(a && b);
    smpb::OverrideEnvVarStatus answer;
    auto* st = answer.add_env_vars_status();
    st->mutable_instance()->set_service_id("service1");
    // Instance -1 in the answer becomes a filter without an instance in the cloud status checked
    // below.
    st->mutable_instance()->set_instance(-1);
    auto* vs = st->add_vars_status();
    vs->set_var_id("v1");
    vs->set_error("refused");
    // Only sm1 answers with a status; sm2 gives its default, empty answer.
    a->SetAnswer("OverrideEnvVars", answer);
    Start({{"sm1", a->URL(), false}, {"sm2", b->URL(), false}});

    // Logs: a filter with only a service ID, no bounds.
    cp::RequestServiceLog serviceLog;
    serviceLog.logId = "log1";
    serviceLog.filter.serviceId = "service1";
    // A filter with only a service id: the request carries an empty subject, instance -1 and
    // neither bound.
    ASSERT_FALSE(NUV_BOUNDED(mController->GetInstanceLog(serviceLog)));
    cp::RequestServiceCrashLog crashLog;
    crashLog.logId = "log2";
    crashLog.filter = {.serviceId = "service2", .subjectId = "subject", .instance = 4};
    // Only from is set for the crash log and only till for the system log; the absent bound stays
    // unset in each request.
    crashLog.from = json::Timestamp {.seconds = 100, .nanos = 5, .offsetSeconds = 0};
    ASSERT_FALSE(mController->GetInstanceCrashLog(crashLog));
    cp::RequestSystemLog systemLog;
    systemLog.logId = "log3";
    systemLog.till = json::Timestamp {.seconds = 200, .nanos = 0, .offsetSeconds = 3600};
    ASSERT_FALSE(mController->GetSystemLog(systemLog));
    for (auto* sm : {a.get(), b.get()}) {
        auto service = sm->Requests<smpb::InstanceLogRequest>("GetInstanceLog");
        ASSERT_EQ(service.size(), 1U);
        EXPECT_EQ(service[0].log_id(), "log1");
        EXPECT_EQ(service[0].instance().service_id(), "service1");
        EXPECT_EQ(service[0].instance().subject_id(), "");
        EXPECT_EQ(service[0].instance().instance(), -1);
        EXPECT_FALSE(service[0].has_from());
        EXPECT_FALSE(service[0].has_till());
        auto crash = sm->Requests<smpb::InstanceLogRequest>("GetInstanceCrashLog");
        ASSERT_EQ(crash.size(), 1U);
        EXPECT_EQ(crash[0].instance().subject_id(), "subject");
        EXPECT_EQ(crash[0].instance().instance(), 4);
        EXPECT_EQ(crash[0].from().seconds(), 100);
        EXPECT_EQ(crash[0].from().nanos(), 5);
        EXPECT_FALSE(crash[0].has_till());
        auto system = sm->Requests<smpb::SystemLogRequest>("GetSystemLog");
        ASSERT_EQ(system.size(), 1U);
        EXPECT_FALSE(system[0].has_from());
        EXPECT_EQ(system[0].till().seconds(), 200);
    }

    // Instance state both ways, whether or not the SM runs the instance.
    ASSERT_FALSE(mController->InstanceStateAcceptance(
        {.ident = {"service1", "subject1", 2}, .checksum = "sum", .result = "rejected", .reason = "bad"}));
    // The largest uint64 instance reaches the service manager as -1, the same as an absent
    // instance.
    ASSERT_FALSE(mController->SetInstanceState(
        {.ident = {"service1", "subject1", 18446744073709551615ULL}, .stateChecksum = "sum2", .state = "state"}));
    auto acceptance = b->Requests<smpb::StateAcceptance>("InstanceStateAcceptance");
    ASSERT_EQ(acceptance.size(), 1U);
    EXPECT_EQ(acceptance[0].instance().instance(), 2);
    EXPECT_EQ(acceptance[0].state_checksum(), "sum");
    EXPECT_EQ(acceptance[0].result(), "rejected");
    EXPECT_EQ(acceptance[0].reason(), "bad");
    auto state = b->Requests<smpb::InstanceState>("SetInstanceState");
    ASSERT_EQ(state.size(), 1U);
    EXPECT_EQ(state[0].instance().instance(), -1);
    EXPECT_EQ(state[0].state(), "state");

    // One run request for all, the same for each SM.
    ASSERT_FALSE(mController->RunInstances({{"service1", "subject1", 2}, {"service2", "subject1", 1}}));
    for (auto* sm : {a.get(), b.get()}) {
        auto run = sm->Requests<smpb::RunInstancesRequest>("RunInstances");
        ASSERT_EQ(run.size(), 1U);
        ASSERT_EQ(run[0].instances_size(), 2);
        EXPECT_EQ(run[0].instances(1).service_id(), "service2");
        // Each initialiser is service, subject and instance count; the first one carries a count
        // of 2.
        EXPECT_EQ(run[0].instances(0).num_instances(), 2U);
    }

    // Environment variables: each SM's answer is a cloud message of its own.
    cp::DecodedOverrideEnvVars envVars;
    cp::EnvVarsInstanceInfo info;
    info.filter.serviceId = "service1";
    // v1 has no ttl and v2 has one; the request carries a ttl only where it is set.
    info.envVars = {{.id = "v1", .variable = "SECRET_TOKEN=hunter2", .ttl = std::nullopt},
        {.id = "v2", .variable = "B=2", .ttl = json::Timestamp {.seconds = 50, .nanos = 0, .offsetSeconds = 0}}};
    envVars.overrideEnvVars = {info};
    ASSERT_FALSE(mController->OverrideEnvVars(envVars));
    auto env = a->Requests<smpb::OverrideEnvVarsRequest>("OverrideEnvVars");
    ASSERT_EQ(env.size(), 1U);
    ASSERT_EQ(env[0].env_vars(0).vars_size(), 2);
    EXPECT_EQ(env[0].env_vars(0).instance().instance(), -1);
    // The variable's text reaches the service manager as given; that it stays out of the log is
    // checked at the end.
    EXPECT_EQ(env[0].env_vars(0).vars(0).variable(), "SECRET_TOKEN=hunter2");
    EXPECT_FALSE(env[0].env_vars(0).vars(0).has_ttl());
    EXPECT_EQ(env[0].env_vars(0).vars(1).ttl().seconds(), 50);
    {
        std::lock_guard lock(mSinks.mutex);
        // One status message per service manager, in smId order.
        ASSERT_EQ(mSinks.envStatuses.size(), 2U);
        cp::OverrideEnvVarsStatus want;
        want.overrideEnvVarsStatus = {{.filter = {.serviceId = "service1", .subjectId = {}, .instance = {}},
            .statuses = {{.id = "v1", .error = "refused"}}}};
        EXPECT_EQ(mSinks.envStatuses[0], want);
        // sm2's empty answer still gives a message, with an empty list rather than a null one.
        EXPECT_TRUE(mSinks.envStatuses[1].overrideEnvVarsStatus.empty());
        EXPECT_FALSE(mSinks.envStatuses[1].overrideEnvVarsStatus.IsNull());
        // A refused status message ends the fan-out.
        mSinks.sendErr = nuverrors::New("send channel full");
    }
    // The first status message is refused, so sm2 never receives the second request.
    EXPECT_THAT(mController->OverrideEnvVars(envVars).Message(), HasSubstr("send channel full"));
    EXPECT_EQ(b->Requests<smpb::OverrideEnvVarsRequest>("OverrideEnvVars").size(), 1U);

    auto text = logs.Text();
    // An unset bound is logged as an empty value.
    EXPECT_THAT(text, HasSubstr(R"(msg="Get instance log" id=sm1 logID=log1 serviceID=service1 from= till=)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="override env vars SM " id=sm1)"));
    // Variable values never appear in the log.
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

TEST_F(SMControllerTest, CallsEndAtTheirDeadlineOnTheClock)
{
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    ASSERT_TRUE(NUV_BOUNDED(mController->GetServicesStatus()).has_value());
    ASSERT_TRUE(sm->WaitForSubscriptions(1));

    struct Case {
        const char* method;
        std::function<nuverrors::Error()> call;
        std::chrono::nanoseconds deadline;
    };
    // One case timed by callTimeout and one by updateTimeout.
    const Case cases[] = {
        {"GetLayersStatus", [&] { return nuverrors::ErrOf(mController->GetLayersStatus()); }, cTimings.callTimeout},
        {"RestoreLayer", [&] { return mController->RestoreLayer("sha256:1"); }, cTimings.updateTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Just short of its deadline the call goes on, and ends well once answered.
        sm->Hold(c.method);
        nuverrors::Error err;
        {
            testing::Thread caller([&] { err = c.call(); });
            ASSERT_TRUE(sm->WaitForCalls(c.method, 1));
            // At 1ms short of its deadline the call still runs; once released, it answers and
            // succeeds.
            mClock.Advance(c.deadline - 1ms);
            sm->Release(c.method);
        }
        EXPECT_FALSE(err) << err.Message();

        // At its deadline it ends.
        sm->Hold(c.method);
        {
            testing::Thread caller([&] { err = c.call(); });
            ASSERT_TRUE(sm->WaitForCalls(c.method, 2));
            // The clock has already moved; the second call's deadline counts from its own start,
            // so a further full deadline reaches it.
            mClock.Advance(c.deadline);
        }
        // The error carries the method and the deadline that ended it.
        EXPECT_THAT(err.Message(), HasSubstr(std::string(c.method) + ": context deadline exceeded"));
        // Released so that the held call doesn't carry into the next case.
        sm->Release(c.method);
    }
}

TEST_F(SMControllerTest, CloseEndsACallInFlightAndAPendingDial)
{
    testing::LogCapture logs;
    auto sm = StartSM();
    testing::HeldPort down;
    auto downPort = down.Port();
    ASSERT_TRUE(sm && downPort != 0);
    // down never comes up, so its dial is still pending when Close runs.
    Start({{"sm1", sm->URL(), false}, {"down", "localhost:" + std::to_string(downPort), false}});
    WaitForDial(logs, "down");
    ASSERT_TRUE(sm->WaitForSubscriptions(1));
    // Past the connect timeout, so the command goes to sm1 alone.
    mClock.Advance(cTimings.connectTimeout);

    // RunInstances is held so that Close comes while the call is in flight.
    sm->Hold("RunInstances");
    nuverrors::Error err;
    testing::Thread caller([&] { err = mController->RunInstances({{"service1", "subject1", 1}}); });
    ASSERT_TRUE(sm->WaitForCalls("RunInstances", 1));
    {
        testing::Deadline deadline("Close during a call");
        // Close must not wait out the held call's updateTimeout: it cancels the call and returns.
        EXPECT_FALSE(mController->Close());
    }
    caller.Join();
    EXPECT_THAT(err.Message(), HasSubstr("RunInstances: context canceled"));
    EXPECT_TRUE(testing::Eventually([&] { return sm->OpenStreams() == 0; }, cWait));

    auto text = logs.Text();
    // The pending dial is logged as a disconnect too, not as a failure to connect.
    EXPECT_THAT(text, HasSubstr(R"(msg="Disconnect from SM" id=down)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="Disconnect from SM" id=sm1)"));
    EXPECT_THAT(text, Not(HasSubstr("Can't connect to SM")));
    // Closed: commands fail, Close again is nothing.
    EXPECT_THAT(mController->RemoveLayer("d").Message(), HasSubstr("closed"));
    EXPECT_FALSE(mController->Close());
}

TEST_F(SMControllerTest, CloseEndsASendThatWaitsForRoom)
{
    struct Case {
        const char* name;
        Sinks::Kind kind;
        std::function<void(SMNotifications&)> fill;
    };
    // For each send that may wait for room, a notification that causes it; a null fill marks the
    // case reached through a command instead.
    const Case cases[] = {
        {"alert", Sinks::Kind::Alert, [](SMNotifications& n) { n.mutable_alert()->set_tag("tag"); }},
        {"log", Sinks::Kind::Log, [](SMNotifications& n) { n.mutable_log()->set_log_id("log1"); }},
        {"instance state request", Sinks::Kind::StateRequest,
            [](SMNotifications& n) { n.mutable_instance_state_request()->mutable_instance()->set_service_id("s"); }},
        {"new instance state", Sinks::Kind::NewState,
            [](SMNotifications& n) {
                n.mutable_new_instance_state()->mutable_state()->mutable_instance()->set_service_id("s");
            }},
        // The answer of a command, sent from the caller's task.
        {"environment variable status", Sinks::Kind::EnvStatus, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        auto sm = StartSM();
        ASSERT_TRUE(sm);
        Start({{"sm1", sm->URL(), false}});
        ASSERT_TRUE(sm->WaitForSubscriptions(1));
        // Held before the trigger, so the send waits inside add.
        mSinks.Hold(c.kind);
        nuverrors::Error commandErr;
        std::optional<testing::Thread> command;
        if (c.fill) {
            SMNotifications n;
            c.fill(n);
            sm->Notify(n);
        } else {
            // A command with no variables; each service manager's empty answer still makes a
            // status send.
            command.emplace([&] { commandErr = mController->OverrideEnvVars({}); });
        }
        // The send has entered its hold.
        ASSERT_TRUE(mSinks.WaitFor([&] { return mSinks.holding == 1; }));

        std::atomic<bool> closed = false;
        {
            // Close runs on its own thread; closed turning true shows that it returned while the
            // send was still held.
            testing::Thread closer([&] {
                (void)mController->Close();
                closed = true;
            });
            EXPECT_TRUE(testing::Eventually([&] { return closed.load(); }, cWait));
            // Released only after Close, so a Close that waited for the release would have failed
            // the Eventually above.
            mSinks.Release();
        }
        if (command) {
            command->Join();
            // The command's send ends with the cancellation of the controller's context.
            EXPECT_THAT(commandErr.Message(), HasSubstr("context canceled"));
        }
        mController.reset();
        // A send ended by Close isn't logged as a failed send.
        EXPECT_THAT(logs.Text(), Not(HasSubstr("Can't send")));
    }
}

// A notification with one alert, its tag and timestamp set; fill adds the payload or changes the
// tag.
SMNotifications alertOf(const std::function<void(smpb::Alert&)>& fill)
{
    SMNotifications n;
    auto* alert = n.mutable_alert();
    alert->set_tag("tag");
    alert->mutable_timestamp()->set_seconds(1700000000);
    alert->mutable_timestamp()->set_nanos(42);
    fill(*alert);
    return n;
}

TEST_F(SMControllerTest, EveryNotificationReachesItsSink)
{
    testing::LogCapture logs;
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    ASSERT_TRUE(sm->WaitForSubscriptions(1));
    {
        std::lock_guard lock(mSinks.mutex);
        // Wraps ErrNotConnected, so the controller treats the refusal as the cloud link being
        // down.
        mSinks.newStateErr = nuverrors::Errorf("can't queue: {}", nuverrors::ErrNotConnected);
    }

    sm->Notify(alertOf([](smpb::Alert& a) {
        a.mutable_core_alert()->set_core_component("SM");
        a.mutable_core_alert()->set_message("core message");
    }));
    sm->Notify(alertOf([](smpb::Alert&) {})); // of no kind this build knows
    // A quota tag on a system alert's payload: the cloud would read a quota of 0.
    sm->Notify(alertOf([](smpb::Alert& a) {
        a.set_tag("systemQuotaAlert");
        a.mutable_system_alert()->set_message("cpu");
    }));
    SMNotifications n;
    // Every counter its own value, so that two swapped show.
    auto* m = n.mutable_monitoring();
    auto* sys = m->mutable_system_monitoring();
    sys->set_ram(10);
    sys->set_cpu(20);
    sys->set_used_disk(30);
    sys->set_in_traffic(40);
    sys->set_out_traffic(50);
    auto* im = m->add_instance_monitoring();
    im->mutable_instance()->set_service_id("service1");
    im->mutable_instance()->set_instance(1);
    im->set_ram(11);
    im->set_cpu(21);
    im->set_used_disk(31);
    im->set_in_traffic(41);
    im->set_out_traffic(51);
    sm->Notify(n);
    n.Clear();
    n.mutable_instance_state_request()->mutable_instance()->set_service_id("service1");
    n.mutable_instance_state_request()->set_default_(true);
    sm->Notify(n);
    n.Clear();
    auto* st = n.mutable_new_instance_state()->mutable_state();
    st->mutable_instance()->set_service_id("service1");
    st->set_state_checksum("sum");
    // The last byte isn't valid UTF-8.
    st->set_state(std::string("ok\xff", 3));
    sm->Notify(n);
    for (uint64_t part = 1; part <= 3; ++part) {
        n.Clear();
        n.mutable_log()->set_log_id("log1");
        n.mutable_log()->set_part_count(3);
        n.mutable_log()->set_part(part);
        n.mutable_log()->set_data("part" + std::to_string(part));
        sm->Notify(n);
    }
    n.Clear();
    n.mutable_run_instances_status();
    sm->Notify(n);
    n.Clear();
    auto* is = n.mutable_update_instances_status()->add_instances();
    is->mutable_instance()->set_service_id("service1");
    is->set_run_state("active");
    is->mutable_error_info()->set_nuvcode(-1);
    sm->Notify(n);
    n.Clear();
    sm->Notify(n); // nothing set

    // The empty run status arrives as a default RunInstancesStatus.
    auto run = NUV_BOUNDED(mController->GetRunInstancesStatusChannel().Recv({}));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(*run, unitstatushandler::RunInstancesStatus {});
    auto update = NUV_BOUNDED(mController->GetUpdateInstancesStatusChannel().Recv({}));
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->size(), 1U);
    EXPECT_EQ((*update)[0].ident.serviceId, "service1");
    EXPECT_EQ((*update)[0].runState, "active");
    ASSERT_TRUE((*update)[0].errorInfo.has_value());
    EXPECT_EQ((*update)[0].errorInfo->nuvCode, -1);
    // Still one subscription: the unsupported notification didn't end the stream.
    ASSERT_TRUE(sm->WaitForSubscriptions(1));
    ASSERT_TRUE(testing::Eventually(
        [&] { return logs.Text().find("Receive unsupported SM notification: none") != std::string::npos; }, cWait));

    std::lock_guard lock(mSinks.mutex);
    // The quota-tagged alert with a system payload was dropped; the other two arrived.
    ASSERT_EQ(mSinks.alerts.size(), 2U);
    EXPECT_EQ(mSinks.alerts[0].tag, "tag");
    EXPECT_EQ(mSinks.alerts[0].timestamp.seconds, 1700000000);
    EXPECT_EQ(mSinks.alerts[0].timestamp.nanos, 42);
    EXPECT_EQ(mSinks.alerts[0].payload,
        cp::AlertPayload(cp::CoreAlert {.coreComponent = "SM", .message = "core message"}));
    // The alert of no known kind arrives with an empty payload.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mSinks.alerts[1].payload));
    ASSERT_EQ(mSinks.monitoring.size(), 1U);
    EXPECT_EQ(mSinks.monitoring[0].timestamp.seconds, 0); // unset: the Unix epoch
    EXPECT_EQ(mSinks.monitoring[0].global,
        (cp::GlobalMonitoringData {.ram = 10, .cpu = 20, .usedDisk = 30, .inTraffic = 40, .outTraffic = 50}));
    ASSERT_EQ(mSinks.monitoring[0].serviceInstances.size(), 1U);
    EXPECT_EQ(mSinks.monitoring[0].serviceInstances[0],
        (cp::InstanceMonitoringData {.ident = {.serviceId = "service1", .subjectId = "", .instance = 1},
            .ram = 11,
            .cpu = 21,
            .usedDisk = 31,
            .inTraffic = 41,
            .outTraffic = 51}));
    ASSERT_EQ(mSinks.stateRequests.size(), 1U);
    EXPECT_TRUE(mSinks.stateRequests[0].defaultState);
    ASSERT_EQ(mSinks.states.size(), 1U);
    // The invalid byte arrives replaced by the UTF-8 encoding of the Unicode replacement
    // character.
    EXPECT_EQ(mSinks.states[0].state, "ok\xef\xbf\xbd");
    EXPECT_EQ(mSinks.states[0].stateChecksum, "sum");
    // Three parts, in the order sent.
    ASSERT_EQ(mSinks.logs.size(), 3U);
    for (uint64_t part = 1; part <= 3; ++part) {
        EXPECT_EQ(mSinks.logs[part - 1].part, part);
        EXPECT_EQ(mSinks.logs[part - 1].partCount, 3U);
    }
    auto text = logs.Text();
    EXPECT_THAT(text, HasSubstr(R"(msg="Receive SM alert" id=sm1 tag=tag)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="Unsupported alert alert notification")"));
    EXPECT_THAT(text,
        HasSubstr(R"(msg="Drop SM alert whose payload is not the one its tag names" id=sm1 tag=systemQuotaAlert)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="Receive SM instance state request" id=sm1 serviceID=service1 default=true)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="Receive SM push log" id=sm1 logID=log1 part=3 partCount=3)"));
    // Not connected: the new state is dropped without a word.
    EXPECT_THAT(text, Not(HasSubstr("Can't send service new state")));
}

TEST_F(SMControllerTest, SendFailuresAreLoggedAndReceivingGoesOn)
{
    testing::LogCapture logs;
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    {
        std::lock_guard lock(mSinks.mutex);
        // Both refusals are errors other than ErrNotConnected, so both are logged.
        mSinks.newStateErr = nuverrors::New("queue broken");
        mSinks.sendErr = nuverrors::New("send channel full");
    }
    SMNotifications n;
    n.mutable_new_instance_state()->mutable_state()->mutable_instance()->set_service_id("service1");
    sm->Notify(n);
    n.Clear();
    n.mutable_log()->set_log_id("log1");
    sm->Notify(n);
    n.Clear();
    n.mutable_run_instances_status()->add_unit_subjects("subject1");
    sm->Notify(n);
    // The run status sent after both refusals still arrives: the stream went on.
    auto run = NUV_BOUNDED(mController->GetRunInstancesStatusChannel().Recv({}));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->UnitSubjects, std::vector<std::string> {"subject1"});
    auto text = logs.Text();
    EXPECT_THAT(text, HasSubstr("Can't send service new state: queue broken"));
    EXPECT_THAT(text, HasSubstr("Can't send log: send channel full"));
}

// A status with more instances or services in error than the unit runs is
// dropped before it is converted or queued; one at the bound comes through,
// and the stream goes on.
TEST_F(SMControllerTest, StatusesListingMoreThanTheUnitRunsAreDropped)
{
    testing::LogCapture logs;
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    // The bound as an int, for the protobuf loops below.
    const auto limit = static_cast<int>(cp::cMaxUnitInstances);
    // unit_subjects encodes the counts, so the status that comes through shows which one it was.
    auto runStatus = [](int instances, int errors) {
        SMNotifications n;
        auto* run = n.mutable_run_instances_status();
        run->add_unit_subjects(std::to_string(instances) + "/" + std::to_string(errors));
        for (int i = 0; i < instances; ++i) {
            run->add_instances()->mutable_instance()->set_instance(i);
        }
        for (int i = 0; i < errors; ++i) {
            run->add_error_services()->set_service_id("s" + std::to_string(i));
        }
        return n;
    };
    auto updateStatus = [](int instances) {
        SMNotifications n;
        auto* update = n.mutable_update_instances_status();
        for (int i = 0; i < instances; ++i) {
            update->add_instances()->mutable_instance()->set_instance(i);
        }
        return n;
    };
    auto monitoring = [](int instances) {
        SMNotifications n;
        auto* m = n.mutable_monitoring();
        // ram encodes the instance count for the same reason.
        m->mutable_system_monitoring()->set_ram(static_cast<uint64_t>(instances));
        for (int i = 0; i < instances; ++i) {
            m->add_instance_monitoring()->mutable_instance()->set_instance(i);
        }
        return n;
    };
    // Four notifications over the bound come first, then three at it.
    sm->Notify(monitoring(limit + 1));
    sm->Notify(runStatus(limit + 1, 0));
    sm->Notify(runStatus(0, limit + 1));
    sm->Notify(updateStatus(limit + 1));
    sm->Notify(runStatus(limit, limit));
    sm->Notify(updateStatus(limit));
    sm->Notify(monitoring(limit));

    auto run = NUV_BOUNDED(mController->GetRunInstancesStatusChannel().Recv({}));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->UnitSubjects, (std::vector<std::string> {std::to_string(limit) + "/" + std::to_string(limit)}));
    EXPECT_EQ(run->Instances.size(), cp::cMaxUnitInstances);
    EXPECT_EQ(run->ErrorServices.size(), cp::cMaxUnitInstances);
    auto update = NUV_BOUNDED(mController->GetUpdateInstancesStatusChannel().Recv({}));
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->size(), cp::cMaxUnitInstances);
    // Nothing else was queued: each status over the bound was dropped.
    EXPECT_EQ(mController->GetRunInstancesStatusChannel().Size(), 0U);
    EXPECT_EQ(mController->GetUpdateInstancesStatusChannel().Size(), 0U);
    auto text = logs.Text();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    // Two run statuses are over the bound, one by instances and one by error services.
    EXPECT_EQ(count("Skip SM run instances status"), 2U);
    EXPECT_EQ(count("Skip SM update instances status"), 1U);
    EXPECT_EQ(count("Skip SM monitoring"), 1U);
    ASSERT_TRUE(mSinks.WaitFor([&] { return !mSinks.monitoring.empty(); }));
    std::lock_guard lock(mSinks.mutex);
    ASSERT_EQ(mSinks.monitoring.size(), 1U);
    // The sample that came through is the one at the bound.
    EXPECT_EQ(mSinks.monitoring[0].global.ram, cp::cMaxUnitInstances);
    EXPECT_EQ(mSinks.monitoring[0].serviceInstances.size(), cp::cMaxUnitInstances);
    // The log gives the entry count and the bound it exceeds.
    EXPECT_THAT(text, HasSubstr(R"(msg="Skip SM run instances status: more entries than the unit runs instances" )"
                                R"(id=sm1 entries=10001 maxInstances=10000)"));
    EXPECT_THAT(text, HasSubstr(R"(msg="Skip SM update instances status: more entries than the unit runs )"
                                R"(instances" id=sm1 entries=10001 maxInstances=10000)"));
}

TEST_F(SMControllerTest, ResubscribesAfterTheStreamEnds)
{
    testing::LogCapture logs;
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    ASSERT_TRUE(sm->WaitForSubscriptions(1));

    // The peer ends the stream, and the task then sleeps resubscribeDelay on the manual clock.
    sm->EndStream();
    // The task waits out the delay on the clock, then subscribes again.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    EXPECT_EQ(sm->OpenStreams(), 0U);
    EXPECT_THAT(logs.Text(), HasSubstr("Error subscribe to SM notifications: end of notification stream"));
    EXPECT_THAT(logs.Text(), HasSubstr(R"(msg="Reconnect to SM in 1s...")"));
    // One delay on the clock, and the task subscribes again.
    mClock.Advance(cTimings.resubscribeDelay);
    ASSERT_TRUE(sm->WaitForSubscriptions(2));

    // A stream that can't be had is tried again the same way; notifications then flow.
    sm->Fail("SubscribeSMNotifications", grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now"));
    sm->EndStream();
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    mClock.Advance(cTimings.resubscribeDelay);
    // The third call is the refused one, and the task sleeps again after it.
    ASSERT_TRUE(sm->WaitForCalls("SubscribeSMNotifications", 3));
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    EXPECT_THAT(logs.Text(), HasSubstr("SubscribeSMNotifications: UNAVAILABLE: not now"));
    sm->Fail("SubscribeSMNotifications", grpc::Status::OK);
    mClock.Advance(cTimings.resubscribeDelay);
    // The fourth call succeeds, so notifications flow again.
    ASSERT_TRUE(sm->WaitForSubscriptions(4));
    SMNotifications n;
    n.mutable_monitoring();
    sm->Notify(n);
    EXPECT_TRUE(mSinks.WaitFor([&] { return mSinks.monitoring.size() == 1; }));

    // Closing during the wait ends the task at once, without another subscription.
    sm->EndStream();
    // The task is now sleeping in the delay.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    {
        testing::Deadline deadline("Close during the resubscribe wait");
        mController.reset();
    }
    // No subscription came after the close.
    EXPECT_EQ(sm->Requests<google::protobuf::Empty>("SubscribeSMNotifications").size(), 4U);
}

TEST_F(SMControllerTest, FullStatusQueueHoldsTheStreamUntilTaken)
{
    auto sm = StartSM();
    ASSERT_TRUE(sm);
    Start({{"sm1", sm->URL(), false}});
    auto& queue = mController->GetRunInstancesStatusChannel();
    // Eleven, one more than the queue holds.
    for (int i = 0; i < 11; ++i) {
        SMNotifications n;
        n.mutable_run_instances_status()->add_unit_subjects("s" + std::to_string(i));
        sm->Notify(n);
    }
    SMNotifications monitoring;
    monitoring.mutable_monitoring();
    // Sent after the eleventh on the same stream.
    sm->Notify(monitoring);
    ASSERT_TRUE(testing::Eventually([&] { return queue.Size() == cStatusQueueCapacity; }, cWait));
    // The eleventh waits for room, and what comes after it waits on the stream.
    {
        std::lock_guard lock(mSinks.mutex);
        // Not delivered yet: the stream's task is held at the eleventh.
        EXPECT_TRUE(mSinks.monitoring.empty());
    }
    std::vector<std::string> got;
    for (int i = 0; i < 11; ++i) {
        auto run = NUV_BOUNDED(queue.Recv({}));
        ASSERT_TRUE(run.has_value());
        got.push_back(run->UnitSubjects.at(0));
    }
    // All eleven arrive in order, the held one last.
    EXPECT_EQ(got.front(), "s0");
    EXPECT_EQ(got.back(), "s10");
    // Once there is room, the stream resumes and the monitoring sample arrives.
    EXPECT_TRUE(mSinks.WaitFor([&] { return mSinks.monitoring.size() == 1; }));

    // A task waiting on a full queue gives up when the controller closes.
    SMNotifications run;
    run.mutable_run_instances_status();
    for (int i = 0; i < 11; ++i) {
        sm->Notify(run);
    }
    // Full again, so the eleventh waits; closing must end that wait.
    ASSERT_TRUE(testing::Eventually([&] { return queue.Size() == cStatusQueueCapacity; }, cWait));
    testing::Deadline deadline("Close with a full queue");
    mController.reset();
}

} // namespace
} // namespace nuv::smcontroller
