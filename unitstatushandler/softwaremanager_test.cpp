/*
 * Exercises the software manager through a handler fixture whose fakes stand in for the service
 * managers, the downloader, the store and the clock. Small helpers build schedules and stored
 * states, write them to the fake store before the handler is built, and read the stored JSON back
 * after the fixture is closed. Most tests feed a desired status or a stored state, then check what
 * the SOTA status channel publishes and what ends up stored. Tests that call the manager's status
 * methods directly use a manager fixture that builds only the software manager.
 */
#include "unitstatushandler/softwaremanager.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/fakes_test.hpp"
#include "unitstatushandler/managercommon.hpp"

namespace nuv::unitstatushandler {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using cmserver::UpdateState;
using Fixture = test::HandlerFixture;
using test::serviceInfo;

// A timetable rule is parsed from a one-slot timetable; any other type gets the given ttl and no
// timetable. A parse failure is recorded and a default rule returned, so the calling test still
// runs.
cloudprotocol::ScheduleRule schedule(const std::string& type, uint64_t ttl = 0)
{
    if (type == cloudprotocol::cTimetableSchedule) {
        auto rule = json::Unmarshal<cloudprotocol::ScheduleRule>(
            R"({"type":"timetable","timetable":[{"dayOfWeek":1,"timeSlots":[{"start":"01:00:00","finish":"02:00:00"}]}]})");
        EXPECT_TRUE(rule.has_value());
        return rule.value_or(cloudprotocol::ScheduleRule {});
    }
    return {.ttl = ttl, .type = type, .timetable = {}};
}

// The stored update installs only s1. The default version 1 equals the desired service of the
// cases that expect no restart.
SoftwareState storedState(const std::string& state, const std::string& scheduleType, uint64_t version = 1)
{
    SoftwareState s;
    s.CurrentState = state;
    s.CurrentUpdate = SoftwareUpdate {};
    s.CurrentUpdate->Schedule = schedule(scheduleType);
    s.CurrentUpdate->InstallServices = {serviceInfo("s1", version)};
    return s;
}

// ASSERT in a void helper leaves only this helper on failure; the calling test goes on with
// whatever the store holds.
void store(Fixture& f, const SoftwareState& state)
{
    ASSERT_FALSE(f.store.SetSoftwareUpdateState(json::Marshal(state)));
}

// A state that fails to parse fails the check with the raw text and yields a default state, so
// later expectations fail rather than crash.
SoftwareState stored(Fixture& f)
{
    auto state = json::Unmarshal<SoftwareState>(f.store.software());
    EXPECT_TRUE(state.has_value()) << f.store.software();
    return state.value_or(SoftwareState {});
}

TEST(SoftwareManager, NeedRunInstances)
{
    auto status = [](const std::string& service, uint64_t index) {
        cloudprotocol::InstanceStatus s;
        s.ident = {.serviceId = service, .subjectId = "subj", .instance = index};
        return s;
    };
    auto info = [](const std::string& service, uint64_t n) {
        return cloudprotocol::InstanceInfo {.serviceId = service, .subjectId = "subj", .numInstances = n};
    };
    struct Case {
        const char* name;
        json::List<cloudprotocol::InstanceInfo> desired;
        json::List<cloudprotocol::InstanceStatus> current;
        bool run;
    };
    // "duplicates not counted": two copies of index 0 give a count of 2, but index 1 is missing,
    // so it runs. In "a sum that wraps", UINT64_MAX plus 2 wraps to 1, the one instance running,
    // yet no instance of "a" runs, so the result is still true.
    const Case cases[] = {
        {"both empty", {}, {}, false},
        {"the same", {info("a", 2)}, {status("a", 1), status("a", 0)}, false},
        {"one more", {info("a", 2)}, {status("a", 0)}, true},
        {"one less", {info("a", 1)}, {status("a", 0), status("a", 1)}, true},
        {"another index", {info("a", 2)}, {status("a", 0), status("a", 2)}, true},
        {"duplicates not counted", {info("a", 2)}, {status("a", 0), status("a", 0)}, true},
        {"zero instances", {info("a", 0)}, {}, false},
        {"another service", {info("a", 1)}, {status("b", 0)}, true},
        {"same count, split otherwise", {info("a", 1), info("b", 1)}, {status("a", 0), status("a", 1)}, true},
        // Counts far beyond what runs are told apart without walking their indices.
        {"10^12 asked", {info("a", 1'000'000'000'000)}, {status("a", 0), status("a", 1)}, true},
        {"a sum that wraps to what runs", {info("a", UINT64_MAX), info("b", 2)}, {status("b", 0)}, true},
        {"a count far beyond, then one that matches", {info("b", UINT64_MAX), info("a", 1)}, {status("a", 0)}, true},
    };
    for (const auto& c : cases) {
        // The trace names the failing case, because every case runs in one test body.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needRunInstances(c.desired, c.current), c.run);
    }
}

// The stored state: everything empty left out, "ttlDate" always there.
TEST(SoftwareManager, StoredStateJSON)
{
    // A default state keeps only the default "noUpdate" and the zero-time "ttlDate"; every empty
    // list and map is dropped.
    EXPECT_EQ(json::Marshal(SoftwareState {}), R"({"currentState":"noUpdate","ttlDate":"0001-01-01T00:00:00Z"})");

    Fixture f;
    f.software.set({test::installedService("s0", 1)});
    // Held downloads keep the update in downloading, so the stored JSON below is the state at the
    // start of the download.
    f.downloader.plan("s1", {.content = "service", .refuse = {}, .fail = {}, .hold = true});
    f.downloader.plan("l1", {.content = "layer", .refuse = {}, .fail = {}, .hold = true});
    f.build();

    cloudprotocol::DecodedDesiredStatus desired;
    desired.services = {serviceInfo("s1", 1)};
    cloudprotocol::LayerInfo layer;
    layer.id = "l1";
    layer.digest = "sha256:l1";
    layer.versionInfo.nuvVersion = 2;
    layer.decryptDataStruct.urls = {"l1"};
    desired.layers = {layer};
    desired.instances = {{.serviceId = "s1", .subjectId = "subj", .numInstances = 1}};
    desired.sotaSchedule = schedule("trigger", 3600);
    f.handler->ProcessDesiredStatus(desired);

    // Empty top-level lists such as restoreServices and certs are absent from the stored JSON,
    // while nested empty fields ("timetable", "sha256") stay as null. s0 is reported installed but
    // not desired, so it lands in removeServices. A ttl schedule sets a non-zero "ttlDate".
    EXPECT_EQ(test::next(f.handler->GetSOTAStatusChannel()).State, UpdateState::Downloading);
    EXPECT_EQ(f.store.software(),
        R"({"currentUpdate":{"schedule":{"ttl":3600,"type":"trigger","timetable":null},)"
        R"("installServices":[{"nuvVersion":1,"vendorVersion":"","description":"","id":"s1","providerId":"",)"
        R"("urls":["s1"],"sha256":null,"sha512":null,"size":0}],)"
        R"("removeServices":[{"id":"s0","nuvVersion":1,"status":"installed"}],)"
        R"("installLayers":[{"nuvVersion":2,"vendorVersion":"","description":"","id":"l1","digest":"sha256:l1",)"
        R"("urls":["l1"],"sha256":null,"sha512":null,"size":0}],)"
        R"("runInstances":[{"serviceId":"s1","subjectId":"subj","numInstances":1}]},)"
        R"("currentState":"downloading","ttlDate":"2024-05-06T08:08:09Z"})");

    // Downloaded: the tracked items are "pending", the results hold the files.
    f.downloader.release("s1");
    f.downloader.release("l1");
    // Both downloads have to finish before the update becomes ready.
    EXPECT_EQ(test::next(f.handler->GetSOTAStatusChannel()).State, UpdateState::ReadyToUpdate);
    // The state is stored after it is published: closed, the manager has done both.
    f.closeAndCollect();
    auto state = stored(f);
    EXPECT_EQ(state.CurrentState, "readyToUpdate");
    EXPECT_EQ(state.ServiceStatuses["s1"].status, "pending");
    EXPECT_EQ(state.LayerStatuses["sha256:l1"].status, "pending");
    ASSERT_EQ(state.DownloadResult.size(), 2U);
    // Download results are keyed by layer digest for layers and by ID for services.
    const auto& result = state.DownloadResult["sha256:l1"];
    EXPECT_EQ(result.FileName, f.opts.decryptDir + "/l1.dec");
    // The file info is computed afresh from the file, so the decrypted file must still be on disk
    // after close.
    EXPECT_EQ(result.FileInfo, image::CreateFileInfo(sync::Background(), result.FileName).value());
    EXPECT_EQ(result.Error, "");
}

ServiceStatus reportedService(const std::string& id, uint64_t version, bool cached = false)
{
    ServiceStatus s;
    // Only the cloud part is assigned through a reference to the base; the Cached flag set next is
    // kept apart from it.
    static_cast<cloudprotocol::ServiceStatus&>(s) = serviceStatus(id, version, "installed");
    s.Cached = cached;
    return s;
}

LayerStatus reportedLayer(const std::string& id, bool cached = false)
{
    LayerStatus l;
    // The digest is always "sha256:" plus the ID, as in the cases' expected removeLayers.
    static_cast<cloudprotocol::LayerStatus&>(l) = layerStatus(id, 1, "sha256:" + id, "installed");
    l.Cached = cached;
    return l;
}

// What the reported items and the desired ones make of an update: a service
// at another version is installed beside the one there, and what is cached
// stays when it is not desired.
TEST(SoftwareManager, DesiredStatusDiff)
{
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<ServiceStatus> services;
        std::vector<LayerStatus> layers;
        std::vector<cloudprotocol::ServiceInfo> desired;
        Strings install;   // "id version"
        Strings remove;    // service IDs
        Strings restore;   // service IDs
        Strings removeLayers;
    };
    // Case 1: s1 at version 2 is installed and s1 at version 1 is not removed. Case 2: the cached
    // s1 and cached l1 are not desired and stay; only s3 is new. Case 3: the cached s1 is desired,
    // so it is restored; l1 is not cached and no layer is desired, so it is removed.
    const Case cases[] = {
        {"another version", {reportedService("s1", 1)}, {}, {serviceInfo("s1", 2)}, {"s1 2"}, {}, {}, {}},
        {"cached, not desired", {reportedService("s1", 1, true), reportedService("s2", 1)},
            {reportedLayer("l1", true)}, {serviceInfo("s2", 1), serviceInfo("s3", 1)}, {"s3 1"}, {}, {}, {}},
        {"cached and desired", {reportedService("s1", 1, true)}, {reportedLayer("l1")}, {serviceInfo("s1", 1)}, {},
            {}, {"s1"}, {"sha256:l1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.software.set(c.services, c.layers);
        for (const auto& d : c.desired) {
            // Each desired service's download is held, so the update never leaves downloading and
            // the stored update is the computed one.
            f.downloader.plan(d.id, {.content = "service", .refuse = {}, .fail = {}, .hold = true});
        }
        f.build();
        cloudprotocol::DecodedDesiredStatus desired;
        desired.services = c.desired;
        desired.sotaSchedule = schedule("trigger");
        f.handler->ProcessDesiredStatus(desired);
        // Published before the desired status returns.
        auto published = f.handler->GetSOTAStatusChannel().TryRecv();
        ASSERT_TRUE(published.has_value()) << "no update started";
        EXPECT_EQ(published->State, UpdateState::Downloading);
        // The state is read only after close, so the manager's last write is in the store.
        f.closeAndCollect();

        auto state = stored(f);
        ASSERT_TRUE(state.CurrentUpdate.has_value());
        const auto& update = *state.CurrentUpdate;
        Strings install, remove, restore, removeLayers;
        for (const auto& s : update.InstallServices) {
            install.push_back(s.id + " " + std::to_string(s.versionInfo.nuvVersion));
        }
        for (const auto& s : update.RemoveServices) {
            remove.push_back(s.id);
        }
        for (const auto& s : update.RestoreServices) {
            restore.push_back(s.id);
        }
        for (const auto& l : update.RemoveLayers) {
            removeLayers.push_back(l.digest);
        }
        EXPECT_EQ(install, c.install);
        EXPECT_EQ(remove, c.remove);
        EXPECT_EQ(restore, c.restore);
        EXPECT_EQ(removeLayers, c.removeLayers);
        EXPECT_TRUE(update.RestoreLayers.empty());
    }
}

// The unit status parts: the tracked services of the last update stay in them
// after it, its tracked layers only while an update is under way.
TEST(SoftwareManager, TrackedItemsInTheUnitStatus)
{
    // With no update under way, only the reported l2 appears. While an update is ready, the
    // tracked l1 follows the reported layers.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"noUpdate", {"sha256:l2"}},
        {"readyToUpdate", {"sha256:l2", "sha256:l1"}},
    };
    for (const auto& [stateName, layers] : cases) {
        SCOPED_TRACE(stateName);
        test::ManagerFixture f;
        auto state = storedState(stateName, "trigger");
        state.LayerStatuses["sha256:l1"] = layerStatus("l1", 1, "sha256:l1", "removed");
        state.ServiceStatuses["s1"] = serviceStatus("s1", 1, "removed");
        ASSERT_FALSE(f.store.SetSoftwareUpdateState(json::Marshal(state)));
        // s3 is cached and so missing from the expected services. The tracked removed s1 follows
        // the installed s2 in both states.
        f.software.set({reportedService("s2", 1), reportedService("s3", 1, true)}, {reportedLayer("l2")});
        f.buildSoftware();

        auto gotLayers = f.sm->getLayersStatus();
        ASSERT_TRUE(gotLayers.has_value());
        std::vector<std::string> digests;
        for (const auto& l : *gotLayers) {
            digests.push_back(l.digest);
        }
        EXPECT_EQ(digests, layers);
        auto gotServices = f.sm->getServiceStatus();
        ASSERT_TRUE(gotServices.has_value());
        EXPECT_EQ(*gotServices, (std::vector<cloudprotocol::ServiceStatus> {
                                    serviceStatus("s2", 1, "installed"), serviceStatus("s1", 1, "removed")}));
    }
}

// A service that a run status reports failed is tracked, and so reported,
// although no update touches it.
TEST(SoftwareManager, TracksAFailedServiceOfARunStatus)
{
    test::ManagerFixture f;
    f.buildSoftware();
    auto failed = serviceStatus("s5", 3, "error");
    failed.errorInfo = cloudprotocol::ErrorInfo {};
    failed.errorInfo->message = "crashed";
    // Neither instances nor subjects are given; only the failed service matters.
    f.sm->processRunStatus({.UnitSubjects = {}, .Instances = {}, .ErrorServices = {failed}});

    auto services = f.sm->getServiceStatus();
    ASSERT_TRUE(services.has_value());
    EXPECT_EQ(*services, (std::vector<cloudprotocol::ServiceStatus> {failed}));
    // The failed service is also reported as an item status, not only returned in the unit status.
    EXPECT_EQ(f.reports.last("s5").status, "error");
}

// What a desired status does to an update under way.
TEST(SoftwareManager, NewUpdateDecisions)
{
    struct Case {
        const char* name;
        std::string state;        // stored
        std::string scheduleType; // of the stored update
        uint64_t version;         // of the desired service
        std::string newType;      // of the desired schedule
        std::vector<UpdateState> published;
        std::string storedType; // afterwards
    };
    // Only a schedule change while waiting for a trigger or a window is applied in place, with
    // nothing published. A forced or downloading update is restarted (NoUpdate, then Downloading),
    // as is a new version. An empty type is stored as "force". A type that differs only in case is
    // rejected and the stored update is kept.
    const Case cases[] = {
        {"equal", "readyToUpdate", "trigger", 1, "trigger", {}, "trigger"},
        {"only the schedule, waiting for a trigger", "readyToUpdate", "trigger", 1, "timetable", {}, "timetable"},
        {"only the schedule, waiting for a window", "readyToUpdate", "timetable", 1, "trigger", {}, "trigger"},
        {"only the schedule, forced", "readyToUpdate", "force", 1, "trigger",
            {UpdateState::NoUpdate, UpdateState::Downloading}, "trigger"},
        {"only the schedule, downloading", "downloading", "trigger", 1, "force",
            {UpdateState::NoUpdate, UpdateState::Downloading}, "force"},
        {"another version", "readyToUpdate", "trigger", 2, "trigger", {UpdateState::NoUpdate, UpdateState::Downloading},
            "trigger"},
        {"empty type is force", "readyToUpdate", "trigger", 2, "", {UpdateState::NoUpdate, UpdateState::Downloading},
            "force"},
        {"wrong type", "readyToUpdate", "trigger", 2, "Force", {}, "trigger"},
        {"no update under way: not compared", "noUpdate", "trigger", 1, "trigger", {UpdateState::Downloading},
            "trigger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The held download keeps a restarted update in Downloading until close.
        f.downloader.plan("s1", {.content = "service", .refuse = {}, .fail = {}, .hold = true});
        store(f, storedState(c.state, c.scheduleType));
        f.build();
        // The stored text before the desired status, compared with afterwards to prove that
        // nothing was written.
        const auto before = f.store.software();

        cloudprotocol::DecodedDesiredStatus desired;
        desired.services = {serviceInfo("s1", c.version)};
        desired.sotaSchedule = schedule(c.newType);
        f.handler->ProcessDesiredStatus(desired);

        auto& channel = f.handler->GetSOTAStatusChannel();
        for (auto want : c.published) {
            EXPECT_EQ(test::next(channel).State, want);
        }
        if (c.published.empty()) {
            // Decided at once: nothing was fired, and nothing follows.
            EXPECT_FALSE(channel.TryRecv().has_value());
            // A schedule swapped in place rewrites the stored update, so byte equality is checked
            // only when the type stays the same.
            if (c.storedType == c.scheduleType) {
                EXPECT_EQ(f.store.software(), before);
            }
        }
        f.closeAndCollect();
        auto state = stored(f);
        ASSERT_TRUE(state.CurrentUpdate.has_value());
        EXPECT_EQ(state.CurrentUpdate->Schedule.type, c.storedType);
        // With nothing published, the stored update keeps version 1 even when a higher version was
        // desired, as in "wrong type". A restart stores the desired version.
        EXPECT_EQ(state.CurrentUpdate->InstallServices[0].versionInfo.nuvVersion, c.published.empty() ? 1 : c.version);
    }
}

// While it lives, the process works in another directory.
class InDirectory {
public:
    // mOld has a default member initializer, so it takes the old directory before this body
    // changes it.
    explicit InDirectory(const std::string& dir) { stdfs::current_path(dir); }
    ~InDirectory() { stdfs::current_path(mOld); }
    // Copying is deleted so the old directory is restored exactly once.
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    stdfs::path mOld = stdfs::current_path();
};

// A decrypt directory given relative, as the downloader's files are named
// absolute: the files of a finished update still go.
TEST(SoftwareManager, RemovesTheFilesOfAFinishedUpdateInARelativeDecryptDir)
{
    Fixture f;
    // Declared after the fixture, so it is destroyed first and the old directory is restored
    // before the fixture's directory goes.
    InDirectory cwd(f.dir.Path());
    f.opts.decryptDir = "decrypt";
    auto state = storedState("updating", "trigger");
    // The same file named absolute, as the stored download result holds it; the relative decrypt
    // directory reaches it only through the changed working directory.
    const auto file = f.dir / "decrypt/s1.dec";
    testing::WriteFile(file, "service");
    state.DownloadResult["s1"].FileName = file;
    state.ServiceStatuses["s1"] = serviceStatus("s1", 1, "pending");
    store(f, state);

    // Capture starts before build, because the stored update is resumed while the handler is
    // built.
    testing::LogCapture logs;
    f.build();
    // A stored "updating" state is resumed at build and ends in NoUpdate, which removes the
    // update's files.
    EXPECT_EQ(test::next(f.handler->GetSOTAStatusChannel()).State, UpdateState::NoUpdate);
    f.closeAndCollect();
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_EQ(logs.Text().find("Can't remove update file"), std::string::npos) << logs.Text();
}

// A rebuilt handler resumes each stored state.
TEST(SoftwareManager, ResumesAfterRestart)
{
    struct Published {
        UpdateState state;
        std::string error; // a part of its error text; "" for none
    };
    struct Case {
        const char* name;
        std::string state;
        std::string scheduleType;
        sync::Duration ttlLeft; // 0: no ttl date stored
        std::function<void(Fixture&)> act;
        std::vector<Published> published;
    };
    // A stored "downloading" state downloads again; the plan does not hold it, so it gets to
    // ReadyToUpdate. With a trigger, a day passing starts nothing; StartSOTAUpdate returns no
    // error and the update runs. With a negative ttl, the stored ttl date is already past, so the
    // update times out. With 2h left, advancing exactly 2h times it out.
    const Case cases[] = {
        {"downloading: downloads again", "downloading", "trigger", 0s, [](Fixture&) {},
            {{UpdateState::ReadyToUpdate, ""}}},
        {"ready with trigger: waits for the start", "readyToUpdate", "trigger", 0s,
            [](Fixture& f) {
                f.clock.Advance(24h);
                // EXPECT_FALSE checks that the returned error is empty.
                EXPECT_FALSE(f.handler->StartSOTAUpdate());
            },
            {{UpdateState::Updating, ""}, {UpdateState::NoUpdate, ""}}},
        {"ready with force: starts at once", "readyToUpdate", "force", 0s, [](Fixture& f) { f.clock.Advance(0s); },
            {{UpdateState::Updating, ""}, {UpdateState::NoUpdate, ""}}},
        {"updating: updates again", "updating", "trigger", 0s, [](Fixture&) {}, {{UpdateState::NoUpdate, ""}}},
        {"ttl already past", "readyToUpdate", "trigger", -1h, [](Fixture& f) { f.clock.Advance(0s); },
            {{UpdateState::NoUpdate, "update timeout"}}},
        {"ttl ahead", "readyToUpdate", "trigger", 2h, [](Fixture& f) { f.clock.Advance(2h); },
            {{UpdateState::NoUpdate, "update timeout"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.downloader.plan("s1", {.content = "service", .refuse = {}, .fail = {}, .hold = false});
        auto state = storedState(c.state, c.scheduleType);
        // A zero ttlLeft keeps the zero-time TTLDate of storedState.
        if (c.ttlLeft != 0s) {
            state.TTLDate = json::Timestamp::FromSysTime(test::cStart + c.ttlLeft);
        }
        // A result file in the decrypt directory and one elsewhere: only the first goes with the update.
        const auto inside = f.opts.decryptDir + "/s1.dec";
        const auto outside = f.dir / "l1.dec";
        testing::WriteFile(inside, "service");
        testing::WriteFile(outside, "layer");
        state.DownloadResult["s1"].FileName = inside;
        state.DownloadResult["sha256:l1"].FileName = outside;
        // s1 is tracked as pending so that a timeout has an item to mark as error.
        state.ServiceStatuses["s1"] = {};
        state.ServiceStatuses["s1"].id = "s1";
        state.ServiceStatuses["s1"].status = "pending";
        store(f, state);

        f.build();
        c.act(f);
        for (const auto& want : c.published) {
            auto got = test::next(f.handler->GetSOTAStatusChannel());
            EXPECT_EQ(got.State, want.state);
            if (want.error.empty()) {
                EXPECT_EQ(got.Error, "");
            } else {
                EXPECT_NE(got.Error.find(want.error), std::string::npos) << got.Error;
            }
        }
        f.closeAndCollect();
        auto after = stored(f);
        // Every case publishes at least once, so back() exists; the last published state must
        // match the stored state.
        auto last = c.published.back();
        EXPECT_EQ(toUpdateState(after.CurrentState), last.state);
        // Ending in NoUpdate removes the result file inside the decrypt directory and leaves the
        // one outside it.
        if (last.state == UpdateState::NoUpdate) {
            EXPECT_FALSE(stdfs::exists(inside));
            EXPECT_TRUE(stdfs::exists(outside));
        }
        // A timeout marks the pending tracked service as error.
        if (last.error == "update timeout") {
            EXPECT_EQ(after.ServiceStatuses["s1"].status, "error");
        }
    }
}

} // namespace
} // namespace nuv::unitstatushandler
