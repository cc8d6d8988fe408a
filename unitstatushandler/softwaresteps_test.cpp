#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/fakes_test.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/softwaremanager.hpp"

namespace nuv::unitstatushandler {
namespace {

namespace stdfs = std::filesystem;
using cmserver::UpdateState;
using Call = test::FakeSoftwareUpdater::Call;
using Strings = std::vector<std::string>;

// A desired record with download data that the install record must not keep.
cloudprotocol::DecryptDataStruct downloadData(const std::string& url)
{
    cloudprotocol::DecryptDataStruct data;
    data.urls = {url};
    data.sha256 = {1, 2, 3};
    data.size = 99;
    data.decryptionInfo = cloudprotocol::DecryptionInfo {};
    data.decryptionInfo->blockAlg = "AES256/CBC/pkcs7";
    data.signs = cloudprotocol::Signs {};
    data.signs->alg = "RSA/SHA256";
    return data;
}

cloudprotocol::ServiceInfo downloadableService(const std::string& id, uint64_t version = 1)
{
    cloudprotocol::ServiceInfo s;
    s.id = id;
    s.versionInfo.nuvVersion = version;
    s.providerId = "provider";
    s.decryptDataStruct = downloadData(id);
    return s;
}

cloudprotocol::LayerInfo layerInfo(const std::string& id)
{
    cloudprotocol::LayerInfo l;
    l.id = id;
    l.digest = "sha256:" + id;
    l.versionInfo.nuvVersion = 1;
    l.decryptDataStruct = downloadData(id);
    return l;
}

cloudprotocol::LayerStatus installedLayer(const std::string& id)
{
    return layerStatus(id, 1, "sha256:" + id, "installed");
}

void store(test::ManagerFixture& f, const SoftwareState& state)
{
    ASSERT_FALSE(f.store.SetSoftwareUpdateState(json::Marshal(state)));
}

SoftwareState updating(SoftwareUpdate update)
{
    SoftwareState state;
    state.CurrentState = "updating";
    state.CurrentUpdate = std::move(update);
    return state;
}

// The calls as "op key" lines, in the order they started.
Strings callLines(test::FakeSoftwareUpdater& software)
{
    Strings lines;
    for (const auto& c : software.callsMade()) {
        lines.push_back(c.op + " " + c.key);
    }
    return lines;
}

TEST(SoftwareSteps, FileURL)
{
    EXPECT_EQ(fileURL("/var/decrypt/s1.dec"), "file:///var/decrypt/s1.dec");
    EXPECT_EQ(fileURL("/a b/c%d#e?f"), "file:///a%20b/c%25d%23e%3Ff");
    EXPECT_EQ(fileURL(std::string("/x\0y", 4)), "file:///x%00y");
    // Relative: made absolute, so that its first part never reads as a host.
    EXPECT_EQ(fileURL("rel/s1.dec"), "file://" + stdfs::current_path().string() + "/rel/s1.dec");
}

// A restart in "updating" runs the seven steps again, in their order, from the
// stored download results and tracked statuses; each item gets the statuses
// of its step, and the first step error ends the update.
TEST(SoftwareSteps, StepsInOrderFromStoredResults)
{
    test::ManagerFixture f;
    SoftwareUpdate update;
    update.RemoveServices = {serviceStatus("r1", 1, "installed")};
    update.InstallLayers = {layerInfo("l1"), layerInfo("l2"), layerInfo("l3")};
    update.RestoreServices = {downloadableService("rs1")};
    update.InstallServices = {downloadableService("s1", 2), downloadableService("s2", 2)};
    update.RemoveLayers = {installedLayer("rl1")};
    update.RestoreLayers = {installedLayer("rsl1")};
    auto state = updating(update);
    state.DownloadResult["sha256:l1"] = f.downloaded("l1.dec", "layer one");
    state.DownloadResult["sha256:l2"].Error = "download failed";
    state.DownloadResult["s1"] = f.downloaded("s1.dec", "service one");
    for (const auto& l : update.InstallLayers) {
        state.LayerStatuses[l.digest] = layerStatus(l.id, 1, l.digest, "pending");
    }
    state.LayerStatuses["sha256:l2"].status = "error";
    state.ServiceStatuses["s1"] = serviceStatus("s1", 2, "pending");
    state.ServiceStatuses["s2"] = serviceStatus("s2", 2, "pending");
    store(f, state);

    f.buildSoftware();
    auto view = test::next(f.sm->statusChannel());
    EXPECT_EQ(view.State, UpdateState::NoUpdate);

    EXPECT_EQ(callLines(f.software), (Strings {"RemoveService r1", "InstallLayer sha256:l1", "RestoreService rs1",
                                         "InstallService s1", "RemoveLayer sha256:rl1", "RestoreLayer sha256:rsl1",
                                         "RunInstances "}));
    // Sent although the update has no instances.
    EXPECT_EQ(f.software.ranInstances, std::vector<std::vector<cloudprotocol::InstanceInfo>> {{}});

    // The install records point at the decrypted files and carry nothing else of the download.
    ASSERT_EQ(f.software.installedLayers.size(), 1U);
    const auto& record = f.software.installedLayers[0];
    const auto& l1 = state.DownloadResult["sha256:l1"];
    EXPECT_EQ(record.decryptDataStruct.urls, (json::List<std::string> {"file://" + l1.FileName}));
    EXPECT_EQ(record.decryptDataStruct.sha256, l1.FileInfo->sha256);
    EXPECT_EQ(record.decryptDataStruct.sha512, l1.FileInfo->sha512);
    EXPECT_EQ(record.decryptDataStruct.size, l1.FileInfo->size);
    EXPECT_FALSE(record.decryptDataStruct.decryptionInfo.has_value());
    EXPECT_FALSE(record.decryptDataStruct.signs.has_value());
    EXPECT_EQ(record.id, "l1");
    ASSERT_EQ(f.software.installedServices.size(), 1U);
    EXPECT_EQ(f.software.installedServices[0].providerId, "provider");
    EXPECT_EQ(f.software.installedServices[0].versionInfo.nuvVersion, 2U);

    struct Want {
        std::string key;
        Strings statuses;
    };
    const Want wants[] = {
        {"r1", {"removing", "removed"}},
        {"l1", {"installing", "installed"}},
        {"l2", {}}, // its download failed: skipped
        {"l3", {"error"}}, // no download result
        {"rs1", {"installed"}}, // "installing" is tracked only
        {"s1", {"installing", "installed"}},
        {"s2", {"error"}},
        {"rl1", {"removed"}}, // the empty starting status is not reported
        {"rsl1", {"installed"}},
    };
    for (const auto& want : wants) {
        SCOPED_TRACE(want.key);
        EXPECT_EQ(f.reports.statuses(want.key), want.statuses);
    }
    const auto noResult = f.reports.last("l3").error;
    EXPECT_NE(noResult.find("can't get download result"), std::string::npos) << noResult;
    // Installing layers is the first step that failed.
    EXPECT_EQ(view.Error, noResult);

    // The decrypted files went with the update.
    f.close();
    EXPECT_FALSE(stdfs::exists(l1.FileName));
    EXPECT_FALSE(stdfs::exists(state.DownloadResult["s1"].FileName));
}

// A failing call fails its item and can be the update's error; the other
// items and the later steps go on, and the first failing step wins.
TEST(SoftwareSteps, FirstStepErrorWins)
{
    struct Case {
        const char* name;
        std::set<std::string> failing; // keys whose call fails with "<key> refused"
        std::string winner;            // whose text the update ends with; "" for none
        std::string failText = "refused";
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"layer removal alone", {"sha256:rl1"}, "sha256:rl1"},
        {"an earlier install", {"s1", "sha256:rl1"}, "s1"},
        {"service removal first", {"r1", "s1"}, "r1"},
        {"instances only", {""}, ""},
        // Our own phase runs: a text that mentions a cancellation is a failure too.
        {"cancellation that is not ours", {"s1"}, "s1", "rpc error: context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerFixture f;
        f.software.onCall = [&](const Call& call) {
            if (c.failing.contains(call.key)) {
                return nuverrors::New((call.key.empty() ? "instances" : call.key) + " " + c.failText);
            }
            return nuverrors::Error();
        };
        SoftwareUpdate update;
        update.RemoveServices = {serviceStatus("r1", 1, "installed")};
        update.InstallServices = {downloadableService("s1")};
        update.RemoveLayers = {installedLayer("rl1")};
        update.RunInstances = {{.serviceId = "s1", .subjectId = "subj", .numInstances = 1}};
        auto state = updating(update);
        state.DownloadResult["s1"] = f.downloaded("s1.dec");
        state.ServiceStatuses["s1"] = serviceStatus("s1", 1, "pending");
        store(f, state);

        f.buildSoftware();
        auto view = test::next(f.sm->statusChannel());
        EXPECT_EQ(view.State, UpdateState::NoUpdate);
        EXPECT_EQ(callLines(f.software),
            (Strings {"RemoveService r1", "InstallService s1", "RemoveLayer sha256:rl1", "RunInstances "}));

        const std::map<std::string, std::string> items = {{"r1", "removed"}, {"s1", "installed"},
            {"sha256:rl1", "removed"}};
        for (const auto& [key, success] : items) {
            auto id = key.starts_with("sha256:") ? key.substr(7) : key;
            auto last = f.reports.last(id);
            EXPECT_EQ(last.status, c.failing.contains(key) ? "error" : success) << key;
        }
        if (c.winner.empty() && c.failing.empty()) {
            EXPECT_EQ(view.Error, "");
        } else if (c.winner.empty()) {
            // The instances' failure changes no item status.
            EXPECT_NE(view.Error.find("instances refused"), std::string::npos) << view.Error;
        } else {
            auto id = c.winner.starts_with("sha256:") ? c.winner.substr(7) : c.winner;
            EXPECT_EQ(view.Error, f.reports.last(id).error);
            EXPECT_NE(view.Error.find(c.winner + " " + c.failText), std::string::npos) << view.Error;
        }
    }
}

// At most ten items of a step run at once, never two with one key, and a
// step starts only when the one before it has ended.
TEST(SoftwareSteps, TenAtOnceOneKeyAtATime)
{
    test::ManagerFixture f;
    sync::Chan<std::string> started(64);
    sync::Chan<std::monostate> gate(64);
    f.software.onCall = [&](const Call& call) {
        if (call.op == "RemoveService") {
            EXPECT_FALSE(started.TrySend(call.key));
            EXPECT_TRUE(NUV_BOUNDED(gate.Recv(sync::Background())).has_value());
        }
        return nuverrors::Error();
    };
    SoftwareUpdate update;
    update.RemoveServices = {serviceStatus("dup", 1, "installed"), serviceStatus("dup", 1, "installed")};
    for (int i = 0; i < 12; ++i) {
        update.RemoveServices.push_back(serviceStatus("s" + std::to_string(i), 1, "installed"));
    }
    update.RemoveLayers = {installedLayer("rl1")};
    store(f, updating(update));

    f.buildSoftware();
    for (int i = 0; i < 10; ++i) {
        test::next(started);
    }
    EXPECT_EQ(f.software.peakConcurrency(), 10U);
    for (int i = 0; i < 14; ++i) {
        EXPECT_FALSE(gate.TrySend({}));
    }
    EXPECT_EQ(test::next(f.sm->statusChannel()).State, UpdateState::NoUpdate);

    EXPECT_EQ(f.software.peakConcurrency(), 10U);
    auto calls = callLines(f.software);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RemoveService dup"), 2);
    EXPECT_EQ(calls.size(), 16U);
    EXPECT_EQ(calls[calls.size() - 2], "RemoveLayer sha256:rl1");
}

// A cancel while updating waits for every step; the phase's end reports
// nothing, and the cancel marks every tracked item.
TEST(SoftwareSteps, CancelWhileUpdatingRunsEveryStep)
{
    test::ManagerFixture f;
    sync::Chan<std::monostate> entered(1);
    sync::Chan<std::monostate> gate(1);
    f.software.onCall = [&](const Call& call) {
        if (call.op != "InstallService") {
            return nuverrors::Error();
        }
        EXPECT_FALSE(entered.TrySend({}));
        EXPECT_TRUE(NUV_BOUNDED(gate.Recv(sync::Background())).has_value());
        return nuverrors::New("install: context canceled");
    };
    f.downloader.plan("s9", {.content = "new", .refuse = {}, .fail = {}, .hold = true});
    SoftwareUpdate update;
    update.InstallServices = {downloadableService("s1")};
    update.RemoveLayers = {installedLayer("rl1")};
    auto state = updating(update);
    state.DownloadResult["s1"] = f.downloaded("s1.dec");
    state.ServiceStatuses["s1"] = serviceStatus("s1", 1, "pending");
    store(f, state);

    // The desired status compares under the manager lock, which it keeps
    // until its cancel has fired: from then on the phase cannot report its end first.
    sync::Chan<std::monostate> comparing(1);
    f.software.onLayersQuery = [&] { EXPECT_FALSE(comparing.TrySend({})); };

    f.buildSoftware();
    EXPECT_TRUE(NUV_BOUNDED(entered.Recv(sync::Background())).has_value());
    // Another desired status cancels the update; the cancel waits for the phase.
    testing::Thread desired([&] {
        cloudprotocol::DecodedDesiredStatus status;
        status.services = {downloadableService("s9")};
        EXPECT_FALSE(f.sm->processDesiredStatus(status));
    });
    EXPECT_TRUE(NUV_BOUNDED(comparing.Recv(sync::Background())).has_value());
    EXPECT_FALSE(gate.TrySend({}));

    auto cancelled = test::next(f.sm->statusChannel());
    EXPECT_EQ(cancelled.State, UpdateState::NoUpdate);
    EXPECT_EQ(cancelled.Error, "");
    EXPECT_EQ(test::next(f.sm->statusChannel()).State, UpdateState::Downloading);
    desired.Join();

    EXPECT_EQ(callLines(f.software), (Strings {"InstallService s1", "RemoveLayer sha256:rl1", "RunInstances "}));
    // The cancel marks even what the interrupted update removed.
    EXPECT_EQ(f.reports.last("s1").status, "error");
    EXPECT_EQ(f.reports.statuses("rl1"), (Strings {"removed", "error"}));
}

// Only the end of our own phase makes a cancellation text no failure.
TEST(SoftwareSteps, CancelledWithOurOwnContextOnly)
{
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    const std::string cancelText = nuverrors::Wrap(sync::ErrCanceled).Message();
    EXPECT_FALSE(cancelledWith(ctx, cancelText));
    EXPECT_FALSE(cancelledWith(ctx, "rpc error: context canceled"));
    cancel();
    EXPECT_TRUE(cancelledWith(ctx, cancelText));
    EXPECT_TRUE(cancelledWith(ctx, "rpc error: context canceled"));
    EXPECT_FALSE(cancelledWith(ctx, "layer refused"));
}

// How the download phase ends: items failed in part go on to the update,
// all failed with nothing to remove cancel it, and nothing to download skips it.
TEST(SoftwareSteps, DownloadFinishRule)
{
    struct Case {
        const char* name;
        std::vector<std::string> desired;                                 // services, by URL
        std::map<std::string, test::FakeDownloader::Plan> plans;          // by URL
        std::vector<std::string> installed;                               // reported, not desired: removed
        UpdateState afterDownload;
        std::vector<std::string> failedTexts;                             // one of them is the error
        Strings calls;                                                    // after the start
    };
    const test::FakeDownloader::Plan ok {.content = "ok", .refuse = {}, .fail = {}, .hold = false};
    const test::FakeDownloader::Plan failed {.content = {}, .refuse = {}, .fail = nuverrors::New("s1 broken"),
        .hold = false};
    const test::FakeDownloader::Plan refused {.content = {}, .refuse = nuverrors::New("s2 refused"), .fail = {},
        .hold = false};
    const Case cases[] = {
        {"two of three fail", {"s1", "s2", "s3"}, {{"s1", failed}, {"s2", refused}, {"s3", ok}}, {},
            UpdateState::ReadyToUpdate, {"s1 broken", "s2 refused"}, {"InstallService s3", "RunInstances "}},
        {"all fail, a service to remove", {"s1"}, {{"s1", failed}}, {"r0"}, UpdateState::ReadyToUpdate,
            {"s1 broken"}, {"RemoveService r0", "RunInstances "}},
        {"all fail, nothing to remove", {"s1"}, {{"s1", failed}}, {}, UpdateState::NoUpdate, {"s1 broken"}, {}},
        {"nothing to download", {}, {}, {"r0"}, UpdateState::ReadyToUpdate, {}, {"RemoveService r0", "RunInstances "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerFixture f;
        for (const auto& [url, plan] : c.plans) {
            f.downloader.plan(url, plan);
        }
        std::vector<ServiceStatus> reported;
        for (const auto& id : c.installed) {
            ServiceStatus s;
            s.id = id;
            s.nuvVersion = 1;
            s.status = "installed";
            reported.push_back(s);
        }
        f.software.set(reported);
        f.buildSoftware();

        cloudprotocol::DecodedDesiredStatus desired;
        for (const auto& id : c.desired) {
            desired.services.push_back(downloadableService(id));
        }
        desired.sotaSchedule.type = "trigger";
        EXPECT_FALSE(f.sm->processDesiredStatus(desired));
        EXPECT_EQ(test::next(f.sm->statusChannel()).State, UpdateState::Downloading);
        auto view = test::next(f.sm->statusChannel());
        EXPECT_EQ(view.State, c.afterDownload);
        if (c.failedTexts.empty()) {
            EXPECT_EQ(view.Error, "");
            EXPECT_EQ(f.downloader.asked.TryRecv(), std::nullopt);
        } else {
            EXPECT_TRUE(std::any_of(c.failedTexts.begin(), c.failedTexts.end(),
                [&](const std::string& text) { return view.Error.find(text) != std::string::npos; }))
                << view.Error;
        }
        for (const auto& [url, plan] : c.plans) {
            EXPECT_EQ(f.reports.last(url).status, plan.content.empty() ? "error" : "pending") << url;
        }
        if (c.afterDownload != UpdateState::ReadyToUpdate) {
            continue;
        }
        // The start clears the error; only what downloaded is installed.
        EXPECT_FALSE(f.sm->startUpdate());
        auto started = test::next(f.sm->statusChannel());
        EXPECT_EQ(started.State, UpdateState::Updating);
        EXPECT_EQ(started.Error, "");
        auto done = test::next(f.sm->statusChannel());
        EXPECT_EQ(done.State, UpdateState::NoUpdate);
        EXPECT_EQ(done.Error, "");
        EXPECT_EQ(callLines(f.software), c.calls);
    }
}

} // namespace
} // namespace nuv::unitstatushandler
