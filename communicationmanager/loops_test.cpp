/*
 * Tests the daemon's loops: connection retries and message dispatch in handleConnection, routing
 * in processMessage, the status channels in handleStatusChannels, and periodic MemoryTrim.
 * FakeLink implements CloudLink with a list of URLs that connect and messages to deliver.
 * Recording implements all three handler interfaces and appends to the link's event list under the
 * link's mutex. One list thus shows the order of connects, handler calls and disconnects.
 * ManualClock lets a test move time by hand, and LogCapture collects the logged lines to check.
 */
#include <atomic>
#include <cstddef>

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "communicationmanager/communicationmanager.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/process.hpp"

namespace {
// Counts calls to malloc_trim anywhere in the test program.
std::atomic<int> gTrims {0};
} // namespace

// Counts the program's calls of the allocator's trim, which does its work too:
// the program's own definition comes before the C library's.
extern "C" int malloc_trim(size_t pad) noexcept
{
    // Counted before forwarding, so a call counts even when the next definition cannot be found.
    gTrims.fetch_add(1);
    using Trim = int (*)(size_t);
    // RTLD_NEXT finds the next definition after this one in lookup order; it is looked up once,
    // and if absent the call returns 0 without trimming.
    static const auto real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
    return real != nullptr ? real(pad) : 0;
}

namespace nuv::communicationmanager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The program's daemon tests include one that waits out the store's 60 s busy timeout.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest(std::chrono::minutes(3));

// A cloud link whose Connect succeeds only for the URLs in good.
class FakeLink : public CloudLink {
public:
    // Every attempt is recorded. Only a URL in good succeeds, and it replaces the channel with a
    // new one holding the queued messages.
    nuverrors::Error Connect(const sync::Context&, const std::string& url) override
    {
        std::lock_guard lock(mutex);
        events.push_back("connect " + url);
        if (std::ranges::find(good, url) == good.end()) {
            return nuverrors::Errorf("no discovery at {}", url);
        }
        channel = std::make_shared<sync::Chan<amqphandler::Message>>(16);
        for (auto& m : queued) {
            (void)channel->TrySend(std::move(m));
        }
        // Emptied so that a later connection starts with nothing to deliver.
        queued.clear();
        return {};
    }
    nuverrors::Error Disconnect() override
    {
        std::lock_guard lock(mutex);
        events.push_back("disconnect");
        return {};
    }
    std::shared_ptr<sync::Chan<amqphandler::Message>> MessageChannel() override
    {
        std::lock_guard lock(mutex);
        return channel;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<std::string> good;
    std::vector<amqphandler::Message> queued; // what the next connection delivers
    std::vector<std::string> events;
    // A channel exists before any connection, so MessageChannel returns one even if Connect never
    // succeeded.
    std::shared_ptr<sync::Chan<amqphandler::Message>> channel = std::make_shared<sync::Chan<amqphandler::Message>>(16);
};

// Records every handler call in one list, with the link's events.
struct Recording : UnitStatusHandler, ServiceManager, CertificateHandler {
    explicit Recording(FakeLink& l) : link(l) {}
    // Sharing the link's mutex and list keeps handler calls and link events in one order.
    void add(std::string what)
    {
        std::lock_guard lock(link.mutex);
        link.events.push_back(std::move(what));
    }
    nuverrors::Error SendUnitStatus() override
    {
        add("unit status");
        // Always refused, so each successful connection logs a failed status send.
        return nuverrors::New("status refused");
    }
    void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus&) override { add("desired status"); }
    nuverrors::Error ProcessRunStatus(const unitstatushandler::RunInstancesStatus& status) override
    {
        // Records only the first subject; at throws if the list is empty.
        return call("run status " + status.UnitSubjects.at(0));
    }
    void ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses) override
    {
        add("instance statuses " + std::to_string(statuses.size()));
    }
    nuverrors::Error GetSystemLog(const cloudprotocol::RequestSystemLog&) override { return call("system log"); }
    nuverrors::Error GetInstanceLog(const cloudprotocol::RequestServiceLog&) override { return call("service log"); }
    nuverrors::Error GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog&) override
    {
        return call("crash log");
    }
    nuverrors::Error InstanceStateAcceptance(const cloudprotocol::StateAcceptance&) override
    {
        return call("state acceptance");
    }
    nuverrors::Error SetInstanceState(const cloudprotocol::UpdateState&) override { return call("update state"); }
    nuverrors::Error OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars&) override { return call("env vars"); }
    nuverrors::Error RenewCertificatesNotification(
        const sync::Context&, const cloudprotocol::RenewCertsNotificationWithPwd&) override
    {
        return call("renew");
    }
    nuverrors::Error InstallCertificates(const sync::Context&, const cloudprotocol::IssuedUnitCerts&) override
    {
        return call("install");
    }

    // Fails only for the handler named in failing; every other call succeeds.
    nuverrors::Error call(const std::string& what)
    {
        add(what);
        return what == failing ? nuverrors::New("handler failed") : nuverrors::Error();
    }

    FakeLink& link;
    std::string failing;
    Handlers handlers() { return {.status = *this, .serviceManager = *this, .certificates = *this}; }
};

// Collects the text between the marker and the next quote for each match: msg="Retry connection in
// 10s" gives "10s".
std::vector<std::string> retryDelays(const std::string& logs)
{
    std::vector<std::string> out;
    const std::string marker = R"(msg="Retry connection in )";
    for (auto at = logs.find(marker); at != std::string::npos; at = logs.find(marker, at)) {
        at += marker.size();
        out.push_back(logs.substr(at, logs.find('"', at) - at));
    }
    return out;
}

TEST(ConnectionLoop, RetriesWithDoublingWaitsUpToTenMinutesWithoutLimit)
{
    nuv::testing::LogCapture logs;
    sync::ManualClock clock;
    FakeLink link;
    Recording rec(link);
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    const std::vector<std::string> urls = {"https://a", "https://b"};

    nuv::testing::Thread loop([&] { handleConnection(ctx, link, rec.handlers(), urls, {.clock = &clock}); });

    // The wait doubles from 10 s until it reaches 600 s: 320 s would become 640 s, which is held
    // at 600 s.
    const std::vector<std::chrono::seconds> waits = {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
    size_t attempts = 1;
    for (auto wait : waits) {
        ASSERT_FALSE(clock.WaitForSleepers(1));
        // Both URLs fail on every attempt, so each attempt adds two connect events.
        EXPECT_EQ(link.Events().size(), attempts * 2); // both URLs of each attempt
        // Stopping 1 ms short checks that no attempt comes before the wait is over.
        clock.Advance(wait - 1ms);
        EXPECT_EQ(link.Events().size(), attempts * 2) << "tried before the wait was over";
        clock.Advance(1ms);
        ++attempts;
    }
    ASSERT_FALSE(clock.WaitForSleepers(1));
    cancel();
    loop.Join();

    // Nine delays: the eight waited out plus the one the loop was sleeping in when cancelled.
    EXPECT_EQ(retryDelays(logs.Text()),
        (std::vector<std::string> {"10s", "20s", "40s", "1m20s", "2m40s", "5m20s", "10m0s", "10m0s", "10m0s"}));
    auto text = logs.Text();
    // The first URL's failure is a warning; the last URL's, ending the attempt, is an error.
    EXPECT_THAT(text, HasSubstr("level=warning msg=\"Can't connect to SD: no discovery at https://a"));
    EXPECT_THAT(text, HasSubstr("level=error msg=\"Can't establish connection: no discovery at https://b"));
    // Cancelled while waiting: no further attempt, no status, no disconnect.
    EXPECT_EQ(link.Events().size(), attempts * 2);
    EXPECT_EQ(std::ranges::count(link.Events(), "disconnect"), 0);
}

TEST(ConnectionLoop, ConnectsThroughTheURLsSendsTheStatusAndDispatchesUntilTheLinkFails)
{
    nuv::testing::LogCapture logs;
    sync::ManualClock clock;
    FakeLink link;
    Recording rec(link);
    rec.failing = "update state";
    link.good = {"https://c"};
    // The update state fails in its handler, the state acceptance succeeds, and the error message
    // ends the connection.
    link.queued.emplace_back(cloudprotocol::UpdateState {});
    link.queued.emplace_back(cloudprotocol::StateAcceptance {});
    link.queued.emplace_back(nuverrors::New("broker went away"));
    auto [ctx, cancel] = sync::WithCancel(sync::Background());

    nuv::testing::Thread loop([&] {
        handleConnection(ctx, link, rec.handlers(), {"https://a", "https://b", "https://c"}, {.clock = &clock});
    });
    // After the link error: disconnected, then connected again at once.
    ASSERT_TRUE(nuv::testing::Eventually([&] { return link.Events().size() >= 10; }, 10s));
    cancel();
    loop.Join();

    auto events = link.Events();
    // Cut to ten because the loop may go on reconnecting before it sees the cancel.
    events.resize(10);
    EXPECT_EQ(events, (std::vector<std::string> {"connect https://a", "connect https://b", "connect https://c",
                          "unit status", "update state", "state acceptance", "disconnect", "connect https://a",
                          "connect https://b", "connect https://c"}));
    auto text = logs.Text();
    size_t warnings = 0;
    for (size_t p = text.find("Can't connect to SD: "); p != std::string::npos;
         p = text.find("Can't connect to SD: ", p + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 4u); // two per connection
    EXPECT_THAT(text, HasSubstr("level=error msg=\"Can't send unit status: status refused"));
    EXPECT_THAT(text, HasSubstr("level=error msg=\"Error processing message: handler failed"));
    EXPECT_THAT(text, HasSubstr("level=warning msg=\"AMQP error: broker went away"));
    // A lost link reconnects at once, without a logged retry wait.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Retry connection")));
}

TEST(ProcessMessage, EachRecordReachesItsHandler)
{
    nuv::testing::LogCapture logs;
    FakeLink link;
    Recording rec(link);
    cloudprotocol::RequestServiceLog serviceLog;
    serviceLog.filter.serviceId = "svc";
    cloudprotocol::UpdateState update;
    update.ident.serviceId = "svc";
    update.stateChecksum = "abc";
    struct Case {
        amqphandler::Message msg;
        std::string handler;
        std::string line;
    };
    const Case cases[] = {
        {cloudprotocol::DecodedDesiredStatus {}, "desired status", "msg=\"Receive desired status message\""},
        {cloudprotocol::RequestSystemLog {}, "system log",
            "msg=\"Receive request system log message\" from=<nil> till=<nil>"},
        {serviceLog, "service log", "msg=\"Receive request service log message\" serviceID=svc"},
        {cloudprotocol::RequestServiceCrashLog {}, "crash log", "msg=\"Receive request service crash log message\""},
        {cloudprotocol::StateAcceptance {}, "state acceptance", "msg=\"Receive state acceptance message\""},
        {update, "update state", "msg=\"Receive update state message\" serviceID=svc checksum=abc"},
        {cloudprotocol::DecodedOverrideEnvVars {}, "env vars", "msg=\"Receive override env vars message\""},
        {cloudprotocol::RenewCertsNotificationWithPwd {}, "renew",
            "msg=\"Receive renew certificates notification message\""},
        {cloudprotocol::IssuedUnitCerts {}, "install", "msg=\"Receive issued unit certificates message\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handler);
        // Failing the handler under test makes every case return an error, except the desired
        // status, whose handler returns nothing.
        rec.failing = c.handler;
        // No other thread runs here, so the list is cleared without the mutex.
        link.events.clear();
        auto err = processMessage(sync::Background(), c.msg, rec.handlers());
        EXPECT_EQ(link.events, std::vector<std::string> {c.handler});
        // Only the desired status has no failure to report.
        EXPECT_EQ(static_cast<bool>(err), c.handler != "desired status");
        EXPECT_THAT(logs.Text(), HasSubstr(c.line));
    }
}

TEST(StatusLoop, HandsEachReportToTheUnitStatusHandlerUntilCancelled)
{
    nuv::testing::LogCapture logs;
    FakeLink link;
    Recording rec(link);
    rec.failing = "run status s2";
    sync::Chan<unitstatushandler::RunInstancesStatus> run(10);
    sync::Chan<std::vector<cloudprotocol::InstanceStatus>> update(10);
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    nuv::testing::Thread loop([&] { handleStatusChannels(ctx, run, update, rec); });

    ASSERT_FALSE(run.Send(ctx, {.UnitSubjects = {"s1"}, .Instances = {}, .ErrorServices = {}}));
    ASSERT_FALSE(update.Send(ctx, std::vector<cloudprotocol::InstanceStatus>(2)));
    ASSERT_FALSE(run.Send(ctx, {.UnitSubjects = {"s2"}, .Instances = {}, .ErrorServices = {}}));
    // Three events mean the failing s2 report has also been handled.
    ASSERT_TRUE(nuv::testing::Eventually([&] { return link.Events().size() == 3; }, 10s));
    cancel();
    loop.Join();

    // Each queue keeps its order; the two may interleave either way.
    auto events = link.Events();
    EXPECT_THAT(events, ::testing::UnorderedElementsAre("run status s1", "instance statuses 2", "run status s2"));
    EXPECT_LT(std::ranges::find(events, "run status s1"), std::ranges::find(events, "run status s2"));
    EXPECT_THAT(logs.Text(), HasSubstr("level=error msg=\"Can't process run statusL handler failed"));
    // Nothing is taken once cancelled.
    ASSERT_FALSE(run.TrySend({.UnitSubjects = {"s3"}, .Instances = {}, .ErrorServices = {}}));
    EXPECT_EQ(run.Size(), 1U);
}

TEST(MemoryTrim, TrimsOncePerPeriodUntilItGoes)
{
    sync::ManualClock clock;
    int trims = 0;
    {
        MemoryTrim trim(clock, 1min, [&] { ++trims; });
        // Times are cumulative: 59 s gives 0 trims, 60 s gives 1, 119 s gives 1, 120 s gives 2,
        // and 300 s gives 5.
        for (auto [step, want] : {std::pair {59s, 0}, {1s, 1}, {59s, 1}, {1s, 2}, {3min, 5}}) {
            clock.Advance(step);
            EXPECT_EQ(trims, want) << "after another " << step.count() << " s";
        }
    }
    // Gone: its timer with it.
    EXPECT_EQ(clock.Timers(), 0u);
    clock.Advance(10min);
    EXPECT_EQ(trims, 5);
}

TEST(MemoryTrim, GivesTheAllocatorsFreeMemoryBackByDefault)
{
    sync::ManualClock clock;
    // Without an action of its own, a trim ends in malloc_trim, which the override above counts.
    MemoryTrim trim(clock, 1min);
    const int before = gTrims.load();
    clock.Advance(1min);
    EXPECT_EQ(gTrims.load(), before + 1);
}

} // namespace
} // namespace nuv::communicationmanager
