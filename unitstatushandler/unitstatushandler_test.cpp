#include "unitstatushandler/unitstatushandler.hpp"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/fakes_test.hpp"
#include "unitstatushandler/itemstatus.hpp"

namespace nuv::unitstatushandler {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test::serviceInfo;

// For every test of the program: timers fire in the tasks they start, and a
// test that loses one fails within a minute.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

constexpr sync::Duration cPeriod = test::cSendPeriod;

cloudprotocol::InstanceStatus instance(uint64_t index, uint64_t version, const std::string& runState)
{
    cloudprotocol::InstanceStatus s;
    s.ident = {.serviceId = "s1", .subjectId = "subj", .instance = index};
    s.nuvVersion = version;
    s.runState = runState;
    return s;
}

RunInstancesStatus runStatus(const std::string& subject, std::vector<cloudprotocol::InstanceStatus> instances = {})
{
    return {.UnitSubjects = {subject}, .Instances = std::move(instances), .ErrorServices = {}};
}

using Fixture = test::HandlerFixture;

// The history rule: "installed" leaves only itself, one entry per version
// otherwise, the later status of a version replacing the earlier.
TEST(UnitStatusHandler, HistoryRule)
{
    struct Step {
        std::string version;
        std::string status;
    };
    struct Case {
        const char* name;
        std::vector<Step> reports;
        std::vector<Step> history;
    };
    const Case cases[] = {
        {"first installed", {{"1", "installed"}}, {{"1", "installed"}}},
        {"new version installing", {{"1", "installed"}, {"2", "installing"}},
            {{"1", "installed"}, {"2", "installing"}}},
        {"new version installed", {{"1", "installed"}, {"2", "installing"}, {"2", "installed"}}, {{"2", "installed"}}},
        {"same version twice", {{"1", "downloading"}, {"1", "error"}}, {{"1", "error"}}},
        {"replaced in place", {{"1", "error"}, {"2", "downloading"}, {"1", "removing"}},
            {{"1", "removing"}, {"2", "downloading"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Services by their number, components by their vendor text: both
        // kinds of version.
        ItemStatus<cloudprotocol::ServiceStatus> services;
        ItemStatus<cloudprotocol::ComponentStatus> components;
        for (const auto& r : c.reports) {
            cloudprotocol::ServiceStatus s;
            s.id = "s";
            s.nuvVersion = std::stoull(r.version);
            s.status = r.status;
            updateStatus(services, s);
            cloudprotocol::ComponentStatus cs;
            cs.id = "c";
            cs.vendorVersion = r.version;
            cs.status = r.status;
            updateStatus(components, cs);
        }
        ASSERT_EQ(services.size(), c.history.size());
        ASSERT_EQ(components.size(), c.history.size());
        for (size_t i = 0; i < c.history.size(); ++i) {
            EXPECT_EQ(std::to_string(services[i].nuvVersion), c.history[i].version);
            EXPECT_EQ(services[i].status, c.history[i].status);
            EXPECT_EQ(components[i].vendorVersion, c.history[i].version);
            EXPECT_EQ(components[i].status, c.history[i].status);
        }
    }
}

// Ten changes within a period give one unit status, one period after the
// first; a run status sends at once and drops the pending send.
TEST(UnitStatusHandler, SendsOncePerPeriod)
{
    Fixture f;
    f.build();
    f.sender.connect();
    const auto start = f.clock.Now();
    ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("first")));
    EXPECT_EQ(test::next(f.sender.sent).unitSubjects, json::List<std::string>({"first"}));
    EXPECT_EQ(test::next(f.sender.times), start);

    for (uint64_t i = 0; i < 10; ++i) {
        f.handler->ProcessUpdateInstanceStatus({instance(i, 1, "active")});
        f.clock.Advance(1ms);
    }
    f.clock.Advance(cPeriod - 11ms);
    ASSERT_EQ(f.clock.Now(), start + cPeriod - 1ms);
    f.clock.Advance(1ms); // the first change was at start
    auto batched = test::next(f.sender.sent);
    EXPECT_EQ(batched.instances.size(), 10U);
    EXPECT_EQ(test::next(f.sender.times), start + cPeriod);

    // A change, then a run status before the period ends: one send, at once.
    f.handler->ProcessUpdateInstanceStatus({instance(10, 1, "active")});
    ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("second")));
    EXPECT_EQ(test::next(f.sender.sent).unitSubjects, json::List<std::string>({"second"}));
    f.clock.Advance(3 * cPeriod);

    EXPECT_TRUE(f.closeAndCollect().empty());
}

// Before the first run status and while the link is down nothing is sent,
// and nothing is kept for later: a connection sends nothing by itself.
TEST(UnitStatusHandler, NothingBeforeTheFirstRunStatusOrWhileOffline)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> steps;
        size_t sends;
    };
    const Case cases[] = {
        {"before the first run status",
            [](Fixture& f) {
                f.sender.connect();
                f.handler->ProcessUpdateInstanceStatus({instance(0, 1, "active")});
                EXPECT_FALSE(f.handler->SendUnitStatus());
                f.clock.Advance(cPeriod);
            },
            0},
        {"offline",
            [](Fixture& f) {
                ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("offline")));
                f.handler->ProcessUpdateInstanceStatus({instance(0, 1, "failed")});
                f.clock.Advance(cPeriod);
            },
            0},
        {"connected again, until asked",
            [](Fixture& f) {
                ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("offline")));
                f.sender.connect();
                f.clock.Advance(cPeriod);
                ASSERT_FALSE(f.handler->SendUnitStatus());
            },
            1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.build();
        c.steps(f);
        EXPECT_EQ(f.closeAndCollect().size(), c.sends);
    }
}

// The whole unit status: the board configuration, the services in use and
// tracked (a cached one left out), empty lists where there is nothing, and
// the instance statuses merged: the same instance and version replaces
// checksum, run state and error only, another version is appended.
TEST(UnitStatusHandler, UnitStatusContent)
{
    Fixture f;
    ServiceStatus used;
    used.id = "s1";
    used.nuvVersion = 1;
    used.status = "installed";
    ServiceStatus cached = used;
    cached.id = "s2";
    cached.Cached = true;
    f.software.set({used, cached});
    f.build();
    f.sender.connect();

    auto first = instance(0, 1, "active");
    first.stateChecksum = "old";
    ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("subj", {first})));
    test::next(f.sender.sent);

    auto changed = instance(0, 1, "failed");
    changed.stateChecksum = "new";
    changed.errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 0, .exitCode = 3, .message = "crashed"};
    f.handler->ProcessUpdateInstanceStatus({changed, instance(0, 2, "active")});
    ASSERT_FALSE(f.handler->SendUnitStatus());

    auto sent = f.closeAndCollect();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(json::Marshal(sent[0]),
        R"({"boardConfig":[{"vendorVersion":"1","status":"installed"}],)"
        R"("services":[{"id":"s1","nuvVersion":1,"status":"installed"}],"components":[],)"
        R"("instances":[{"serviceId":"s1","subjectId":"subj","instance":0,"nuvVersion":1,"stateChecksum":"new",)"
        R"("runState":"failed","errorInfo":{"nuvCode":0,"exitCode":3,"message":"crashed"}},)"
        R"({"serviceId":"s1","subjectId":"subj","instance":0,"nuvVersion":2,"runState":"active"}],)"
        R"("unitSubjects":["subj"]})");
}

// A refused send is logged, not fatal; "not connected" is not even logged.
TEST(UnitStatusHandler, SendFailuresLeaveTheHistories)
{
    Fixture f;
    f.build();
    f.sender.connect();
    f.sender.sendErr = nuverrors::Errorf("{}: queue", nuverrors::ErrNotConnected);
    EXPECT_FALSE(f.handler->ProcessRunStatus(runStatus("subj")));
    f.sender.sendErr = nuverrors::New("broken pipe");
    EXPECT_FALSE(f.handler->SendUnitStatus());
    auto sent = f.closeAndCollect();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0], sent[1]);
}

// The decrypt directory is emptied of its regular files only, and only while
// no update is under way; a link is neither followed nor removed.
TEST(UnitStatusHandler, DecryptDirEmptiedOnlyWhenIdle)
{
    Fixture f;
    const auto decrypt = f.opts.decryptDir;
    testing::WriteFile(decrypt + "/a.dec", "a");
    testing::WriteFile(decrypt + "/b.dec", "b");
    testing::WriteFile(decrypt + "/keep/c.dec", "c");
    testing::WriteFile(f.dir / "outside.dec", "x");
    stdfs::create_symlink(f.dir / "outside.dec", decrypt + "/link.dec");
    f.downloader.plan("s1", {.content = "svc", .refuse = {}, .fail = {}, .hold = true});
    f.build();

    cloudprotocol::DecodedDesiredStatus desired;
    desired.services = {serviceInfo("s1", 1)};
    f.handler->ProcessDesiredStatus(desired);
    EXPECT_FALSE(stdfs::exists(decrypt + "/a.dec"));
    EXPECT_FALSE(stdfs::exists(decrypt + "/b.dec"));
    EXPECT_TRUE(stdfs::exists(decrypt + "/keep/c.dec"));
    EXPECT_TRUE(stdfs::is_symlink(decrypt + "/link.dec"));
    EXPECT_EQ(testing::ReadFile(f.dir / "outside.dec"), "x");

    // Now downloading: the next desired status leaves the directory alone.
    EXPECT_EQ(test::next(f.handler->GetSOTAStatusChannel()).State, cmserver::UpdateState::Downloading);
    testing::WriteFile(decrypt + "/d.dec", "d");
    f.handler->ProcessDesiredStatus(desired);
    EXPECT_TRUE(stdfs::exists(decrypt + "/d.dec"));
    f.closeAndCollect();
}

TEST(UnitStatusHandler, RefusesADecryptDirThatIsTheRootOrTheWorkingDir)
{
    Fixture f;
    stdfs::create_directories(f.opts.workingDir);
    stdfs::create_symlink(f.opts.workingDir, f.dir / "alias");
    for (const std::string& dir :
        {std::string("/"), std::string("//"), f.opts.workingDir, f.opts.workingDir + "/", f.dir / "alias"}) {
        SCOPED_TRACE(dir);
        auto opts = f.opts;
        opts.decryptDir = dir;
        auto h = Instance::New(f.board, f.firmware, f.software, f.downloader, f.store, f.sender, f.clock, opts);
        ASSERT_FALSE(h.has_value());
        EXPECT_NE(h.error().Message().find("refusing decrypt directory"), std::string::npos) << h.error().Message();
    }
}

struct ShownService {
    std::string id;
    uint64_t version;
    std::string status;
    std::string message;

    bool operator==(const ShownService&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ShownService& s)
{
    return os << "{" << s.id << " " << s.version << " " << s.status << " " << s.message << "}";
}

std::vector<ShownService> shownServices(const cloudprotocol::UnitStatus& status)
{
    std::vector<ShownService> out;
    for (const auto& s : status.services) {
        out.push_back({s.id, s.nuvVersion, s.status, s.errorInfo ? s.errorInfo->message : ""});
    }
    return out;
}

// Built with that bound, connected, and past its first run status and send.
void startWithInstanceBound(
    Fixture& f, uint64_t maxInstances, std::vector<cloudprotocol::InstanceStatus> instances = {})
{
    f.opts.maxInstances = maxInstances;
    f.build();
    f.sender.connect();
    ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("subj", std::move(instances))));
    test::next(f.sender.sent);
}

// A desired status asking for more instances than the unit runs reaches
// neither manager: nothing is stored, asked or started, and its services show
// in error over their histories, the ones asking too many on their own, or
// all when only the sum is too large.
TEST(UnitStatusHandler, DesiredStatusWithMoreInstancesThanTheUnitRunsIsRefused)
{
    auto info = [](const std::string& service, uint64_t n) {
        return cloudprotocol::InstanceInfo {.serviceId = service, .subjectId = "subj", .numInstances = n};
    };
    const std::string tail = "; the unit runs at most ";
    struct Case {
        const char* name;
        uint64_t maxInstances;
        std::vector<cloudprotocol::InstanceInfo> instances;
        std::vector<ShownService> shown;
    };
    const Case cases[] = {
        {"one service asks for 10^12", 10'000, {info("s1", 1'000'000'000'000), info("s2", 1)},
            {{"s1", 3, "error",
                "desired status refused: 1000000000000 instances of service s1 asked, 1000000000001 in all" + tail
                    + "10000"}}},
        {"too many in all", 4, {info("s1", 3), info("s2", 2), info("s3", 0)},
            {{"s1", 3, "error", "desired status refused: 3 instances of service s1 asked, 5 in all" + tail + "4"},
                {"s2", 0, "error", "desired status refused: 2 instances of service s2 asked, 5 in all" + tail + "4"}}},
        {"a service twice, past 64 bits", 10'000, {info("s1", UINT64_MAX), info("s2", 1), info("s1", 2)},
            {{"s1", 3, "error",
                "desired status refused: at least 18446744073709551615 instances of service s1 asked, at least "
                "18446744073709551615 in all"
                    + tail + "10000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.software.set({test::installedService("s1", 3)});
        ASSERT_NO_FATAL_FAILURE(startWithInstanceBound(f, c.maxInstances));
        const auto callsBefore = f.software.callsMade().size();

        cloudprotocol::DecodedDesiredStatus desired;
        desired.services = {serviceInfo("s1", 3), serviceInfo("s4", 1)};
        cloudprotocol::ComponentInfo component;
        component.id = "c1";
        component.versionInfo.vendorVersion = "2";
        desired.components = {component};
        desired.instances = c.instances;
        f.handler->ProcessDesiredStatus(desired);

        EXPECT_EQ(f.handler->GetSOTAStatus().State, cmserver::UpdateState::NoUpdate);
        EXPECT_EQ(f.handler->GetFOTAStatus().State, cmserver::UpdateState::NoUpdate);
        EXPECT_EQ(f.store.software(), "");
        EXPECT_EQ(f.software.callsMade().size(), callsBefore);
        EXPECT_TRUE(f.firmware.updatesMade().empty());

        f.clock.Advance(cPeriod);
        EXPECT_EQ(shownServices(test::next(f.sender.sent)), c.shown);
        f.closeAndCollect();
    }
}

// The refusal stays in every unit status, through a rebuild and a time
// offline, until a desired status is taken: then the instances run.
TEST(UnitStatusHandler, RefusedDesiredStatusShowsUntilOneIsTaken)
{
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(startWithInstanceBound(f, 2));

    cloudprotocol::DecodedDesiredStatus desired;
    desired.instances = {{.serviceId = "s1", .subjectId = "subj", .numInstances = 3}};
    f.handler->ProcessDesiredStatus(desired);
    const std::vector<ShownService> refused {{"s1", 0, "error",
        "desired status refused: 3 instances of service s1 asked, 3 in all; the unit runs at most 2"}};
    f.clock.Advance(cPeriod);
    EXPECT_EQ(shownServices(test::next(f.sender.sent)), refused);

    ASSERT_FALSE(f.handler->ProcessRunStatus(runStatus("subj")));
    EXPECT_EQ(shownServices(test::next(f.sender.sent)), refused);
    f.sender.disconnect();
    f.sender.connect();
    ASSERT_FALSE(f.handler->SendUnitStatus());
    EXPECT_EQ(shownServices(test::next(f.sender.sent)), refused);

    desired.instances = {{.serviceId = "s1", .subjectId = "subj", .numInstances = 2}};
    desired.sotaSchedule.type = "trigger";
    f.handler->ProcessDesiredStatus(desired);
    auto& states = f.handler->GetSOTAStatusChannel();
    EXPECT_EQ(test::next(states).State, cmserver::UpdateState::Downloading);
    EXPECT_EQ(test::next(states).State, cmserver::UpdateState::ReadyToUpdate);
    EXPECT_FALSE(f.handler->StartSOTAUpdate());
    EXPECT_EQ(test::next(states).State, cmserver::UpdateState::Updating);
    EXPECT_EQ(test::next(states).State, cmserver::UpdateState::NoUpdate);
    const std::vector<cloudprotocol::InstanceInfo> asked(desired.instances.begin(), desired.instances.end());
    EXPECT_EQ(f.software.ranInstances, (std::vector<std::vector<cloudprotocol::InstanceInfo>> {asked}));
    f.clock.Advance(cPeriod);
    EXPECT_TRUE(shownServices(test::next(f.sender.sent)).empty());
    f.closeAndCollect();
}

// Instance statuses of new instances are kept up to the most the unit runs;
// a known one is still updated past it.
TEST(UnitStatusHandler, InstanceStatusesKeptUpToTheMostTheUnitRuns)
{
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(startWithInstanceBound(f, 3, {instance(0, 1, "active"), instance(1, 1, "active")}));

    f.handler->ProcessUpdateInstanceStatus(
        {instance(2, 1, "active"), instance(3, 1, "active"), instance(0, 1, "failed"), instance(4, 1, "active")});
    f.handler->ProcessUpdateInstanceStatus({instance(5, 1, "active"), instance(1, 1, "failed")});
    f.clock.Advance(cPeriod);
    auto sent = test::next(f.sender.sent);
    std::vector<std::pair<uint64_t, std::string>> shown;
    for (const auto& s : sent.instances) {
        shown.emplace_back(s.ident.instance, s.runState);
    }
    EXPECT_EQ(shown, (std::vector<std::pair<uint64_t, std::string>> {{0, "failed"}, {1, "failed"}, {2, "active"}}));
    f.closeAndCollect();
}

// A desired status whose state change waits on the full software queue holds
// the instance lock; the scheduler views answer meanwhile, and Close lets the
// waiting post go.
TEST(UnitStatusHandler, ViewsAnswerAndCloseEndsAPostWaitingOnAFullQueue)
{
    Fixture f;
    f.downloader.plan("s1", {.content = "svc", .refuse = {}, .fail = {}, .hold = true});
    f.build();

    cloudprotocol::DecodedDesiredStatus desired;
    desired.services = {serviceInfo("s1", 1)};
    f.handler->ProcessDesiredStatus(desired); // "downloading" fills the queue
    test::next(f.downloader.holding);

    desired.services = {serviceInfo("s1", 2)};
    testing::Thread waiting([&] { f.handler->ProcessDesiredStatus(desired); }); // its "cancel" waits for room
    EXPECT_TRUE(
        testing::Eventually([&] { return f.handler->GetSOTAStatus().State == cmserver::UpdateState::NoUpdate; }, 30s));
    EXPECT_EQ(f.handler->GetFOTAStatus().State, cmserver::UpdateState::NoUpdate);
    EXPECT_EQ(&f.handler->GetSOTAStatusChannel(), &f.handler->GetSOTAStatusChannel());

    f.closeAndCollect();
    waiting.Join();
}

} // namespace
} // namespace nuv::unitstatushandler
