/*
 * Tests the firmware manager through test::ManagerFixture, whose fakes stand for the update
 * managers (f.firmware), the board configuration (f.board), the downloader, the store and a
 * recording status handler. Each test either stores a FirmwareState or hands a desired status to
 * processDesiredStatus, then builds the manager with buildFirmware. It reads the states the
 * manager publishes one at a time from statusChannel with test::next. It then checks the reported
 * item statuses, the calls the fakes received and, after close, the stored state. Tests that must
 * hold an update call open block the fake in onUpdate on an entered/gate pair of channels.
 */
#include "unitstatushandler/firmwaremanager.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/fakes_test.hpp"

namespace nuv::unitstatushandler {
namespace {

namespace stdfs = std::filesystem;
using cmserver::UpdateState;
using Strings = std::vector<std::string>;

// The board configuration used throughout; its vendorVersion "5" is the version the board status
// is expected to carry, and NewUpdateDecisions reformats this same value to show that layout alone
// is no change.
const json::RawJSON cBoard {R"({"formatVersion":1,"vendorVersion":"5","devices":[{"name":"d1","groups":["a","b"]}]})"};

// A desired component whose only URL is its ID, which is the name the downloader is asked for (see
// the final check of PendingUpdateWaitsForTheRunningOne); size 99 and the rootfs annotation show
// up unchanged in the stored JSON.
cloudprotocol::ComponentInfo component(const std::string& id, const std::string& vendorVersion)
{
    cloudprotocol::ComponentInfo c;
    c.id = id;
    c.versionInfo.nuvVersion = 2;
    c.versionInfo.vendorVersion = vendorVersion;
    c.annotations.text = R"({"type":"rootfs"})";
    c.decryptDataStruct.urls = {id};
    c.decryptDataStruct.size = 99;
    return c;
}

// A component status as an update manager reports it, with nuvVersion 1 where component() uses 2,
// so callers that need the desired version overwrite it.
cloudprotocol::ComponentStatus reported(const std::string& id, const std::string& vendorVersion,
    const std::string& status = "installed")
{
    return {.id = id, .nuvVersion = 1, .vendorVersion = vendorVersion, .status = status, .errorInfo = {}};
}

// ASSERT_FALSE in a void helper only returns from the helper, so the calling test goes on after a
// failed write, with the failure recorded.
void store(test::ManagerFixture& f, const FirmwareState& state)
{
    ASSERT_FALSE(f.store.SetFirmwareUpdateState(json::Marshal(state)));
}

// A missing or undecodable state is recorded as a failure and comes back as a default
// FirmwareState, so the caller's later checks still run.
FirmwareState stored(test::ManagerFixture& f)
{
    auto text = f.store.GetFirmwareUpdateState();
    EXPECT_TRUE(text.has_value());
    auto state = json::Unmarshal<FirmwareState>(text.value_or(""));
    EXPECT_TRUE(state.has_value()) << text.value_or("");
    return state.value_or(FirmwareState {});
}

// A stored update in "updating" whose components c1 and c2 are downloaded.
FirmwareState updating(test::ManagerFixture& f, bool withBoardConfig = true)
{
    FirmwareState state;
    state.CurrentState = "updating";
    state.CurrentUpdate = FirmwareUpdate {};
    state.CurrentUpdate->Schedule.type = "force";
    state.CurrentUpdate->Components = {component("c1", "2.0"), component("c2", "3.0")};
    if (withBoardConfig) {
        state.CurrentUpdate->BoardConfig = cBoard;
        state.BoardConfigStatus = {.vendorVersion = "5", .status = "pending", .errorInfo = {}};
    }
    for (const auto& c : state.CurrentUpdate->Components) {
        // Each download result points at a decrypted file named after the component, "c1.dec"
        // holding "image c1"; PendingUpdateWaitsForTheRunningOne checks that these files are
        // removed once the update ends.
        state.DownloadResult[c.id] = f.downloaded(c.id + ".dec", "image " + c.id);
        state.ComponentStatuses[c.id] = reported(c.id, c.versionInfo.vendorVersion, "pending");
        // Matches the nuvVersion 2 of the desired components built by component().
        state.ComponentStatuses[c.id].nuvVersion = 2;
    }
    return state;
}

// Each case is checked in both argument orders, so the comparison must be symmetric, including
// when only one side is absent or only one decodes.
TEST(FirmwareManager, BoardConfigsEqual)
{
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"both absent", "", "", true},
        {"one absent", "", R"({"vendorVersion":"1"})", false},
        {"layout and key order", R"({"a":1,"b":[true,null,"x"]})", " { \"b\" : [ true , null , \"x\" ] , \"a\" : 1.0 } ",
            true},
        {"nested key order", R"({"d":{"x":1,"y":2}})", R"({"d":{"y":2,"x":1}})", true},
        {"another value", R"({"a":1})", R"({"a":2})", false},
        {"array order counts", "[1,2]", "[2,1]", false},
        {"string escapes", R"({"a":"\u0041"})", R"({"a":"A"})", true},
        {"one does not decode", R"({"a":1})", R"({"a":1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // {c.a} builds a RawJSON from the text; an empty text is the absent board configuration.
        EXPECT_EQ(boardConfigsEqual({c.a}, {c.b}), c.equal);
        EXPECT_EQ(boardConfigsEqual({c.b}, {c.a}), c.equal);
    }
}

// The stored state: everything empty left out but the board configuration
// status and the expiry; the board configuration as the JSON value itself.
TEST(FirmwareManager, StoredStateJSON)
{
    // currentState is written because its default "noUpdate" is not empty, the board status keeps
    // its empty strings and drops errorInfo, and the unset expiry is the zero time.
    EXPECT_EQ(json::Marshal(FirmwareState {}),
        R"({"boardConfigStatus":{"vendorVersion":"","status":""},"currentState":"noUpdate",)"
        R"("ttlDate":"0001-01-01T00:00:00Z"})");

    FirmwareState state;
    state.ComponentStatuses["c1"] = reported("c1", "2.0", "error");
    state.ComponentStatuses["c1"].errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 0, .exitCode = 0, .message = "bad"};
    state.BoardConfigStatus = {.vendorVersion = "5", .status = "pending", .errorInfo = {}};
    state.CurrentUpdate = FirmwareUpdate {};
    state.CurrentUpdate->Schedule = {.ttl = 60, .type = "trigger", .timetable = {}};
    state.CurrentUpdate->BoardConfig = {R"({"vendorVersion":"5"})"};
    state.CurrentUpdate->Components = {component("c1", "2.0")};
    state.DownloadResult["c1"].FileName = "/decrypt/c1.dec";
    // The digests are written as base64 strings under the file info's own capitalized keys, as the
    // golden text shows.
    state.DownloadResult["c1"].FileInfo = image::FileInfo {.sha256 = {1, 2}, .sha512 = {3}, .size = 3};
    state.CurrentState = "readyToUpdate";
    state.UpdateErr = "c2: not found";
    // A quarter second past the start time must show in the expiry as the ".25" fraction, so
    // sub-second precision survives the round trip.
    state.TTLDate = json::Timestamp::FromSysTime(test::cStart + std::chrono::milliseconds(250));

    const std::string golden = R"({"componentStatuses":{"c1":{"id":"c1","nuvVersion":1,"vendorVersion":"2.0",)"
                               R"("status":"error","errorInfo":{"nuvCode":0,"exitCode":0,"message":"bad"}}},)"
                               R"("boardConfigStatus":{"vendorVersion":"5","status":"pending"},)"
                               R"("currentUpdate":{"schedule":{"ttl":60,"type":"trigger","timetable":null},)"
                               R"("boardConfig":{"vendorVersion":"5"},)"
                               R"("components":[{"nuvVersion":2,"vendorVersion":"2.0","description":"","id":"c1",)"
                               R"("annotations":{"type":"rootfs"},"urls":["c1"],"sha256":null,"sha512":null,)"
                               R"("size":99}]},)"
                               R"("downloadResult":{"c1":{"fileName":"/decrypt/c1.dec",)"
                               R"("fileInfo":{"Sha256":"AQI=","Sha512":"Aw==","Size":3}}},)"
                               R"("currentState":"readyToUpdate","updateErr":"c2: not found",)"
                               R"("ttlDate":"2024-05-06T07:08:09.25Z"})";
    EXPECT_EQ(json::Marshal(state), golden);
    // The golden text must decode back to a state equal field by field, so the encoding loses
    // nothing.
    EXPECT_EQ(json::Unmarshal<FirmwareState>(golden).value(), state);

    // A missing key leaves the field as it was: no state is no update.
    auto partial = json::Unmarshal<FirmwareState>(R"({"updateErr":"x"})").value();
    EXPECT_EQ(partial.CurrentState, "noUpdate");
    EXPECT_EQ(partial.UpdateErr, "x");
}

// A desired status with a component to update and a board configuration:
// downloaded, waiting for its trigger, installed through the update manager
// controller, then the board configuration.
TEST(FirmwareManager, UpdatesComponentsThenTheBoardConfig)
{
    test::ManagerFixture f;
    // Both update managers report version 1.0, which decides below which desired components need
    // an update.
    f.firmware.components = {reported("c1", "1.0"), reported("c2", "1.0")};
    f.downloader.plan("c1", {.content = "image", .refuse = {}, .fail = {}, .hold = false});
    f.buildFirmware();

    cloudprotocol::DecodedDesiredStatus desired;
    // c1 is newer than reported, c2 matches its report and c3 is reported by no update manager, so
    // only c1 should end up in the update.
    desired.components = {component("c1", "2.0"), component("c2", "1.0"), component("c3", "1.0")};
    desired.boardConfig = cBoard;
    // A trigger schedule stops the update at readyToUpdate until startUpdate is called.
    desired.fotaSchedule.type = "trigger";
    EXPECT_FALSE(f.fm->processDesiredStatus(desired));

    auto& channel = f.fm->statusChannel();
    EXPECT_EQ(test::next(channel).State, UpdateState::Downloading);
    auto ready = test::next(channel);
    EXPECT_EQ(ready.State, UpdateState::ReadyToUpdate);
    EXPECT_EQ(ready.Error, "");
    // c2 is installed already, c3 is reported by no update manager.
    EXPECT_EQ(ready.Components, (std::vector<cloudprotocol::ComponentStatus> {
                                    {.id = "c1", .nuvVersion = 2, .vendorVersion = "2.0", .status = "", .errorInfo = {}}}));
    EXPECT_EQ(ready.BoardConfig, (cloudprotocol::BoardConfigStatus {.vendorVersion = "5", .status = "", .errorInfo = {}}));
    EXPECT_EQ(f.fm->getCurrentStatus(), ready);

    // The trigger: from here on the manager installs without any further call.
    EXPECT_FALSE(f.fm->startUpdate());
    EXPECT_EQ(test::next(channel).State, UpdateState::Updating);
    auto done = test::next(channel);
    EXPECT_EQ(done.State, UpdateState::NoUpdate);
    EXPECT_EQ(done.Error, "");
    // After a successful update the published status lists no components any more.
    EXPECT_TRUE(done.Components.empty());

    auto updates = f.firmware.updatesMade();
    ASSERT_EQ(updates.size(), 1U);
    ASSERT_EQ(updates[0].size(), 1U);
    const auto& asked = updates[0][0];
    const auto file = f.opts.decryptDir + "/c1.dec";
    EXPECT_EQ(asked.decryptDataStruct.urls, (json::List<std::string> {"file://" + file}));
    testing::WriteFile(f.dir / "expected", "image");
    const auto info = image::CreateFileInfo(sync::Background(), f.dir / "expected").value();
    EXPECT_EQ(asked.decryptDataStruct.sha256, info.sha256);
    EXPECT_EQ(asked.decryptDataStruct.sha512, info.sha512);
    EXPECT_EQ(asked.decryptDataStruct.size, info.size);
    EXPECT_EQ(asked.annotations, desired.components[0].annotations);
    EXPECT_EQ(asked.versionInfo, desired.components[0].versionInfo);
    // The board configuration is checked first and only then written, each with the raw text as
    // received.
    EXPECT_EQ(f.board.checked, Strings {cBoard.text});
    EXPECT_EQ(f.board.updated, Strings {cBoard.text});

    EXPECT_EQ(f.reports.statuses("c1"), (Strings {"downloading", "downloaded", "pending", "installing", "installed"}));
    EXPECT_EQ(f.reports.statuses("board"), (Strings {"pending", "installing", "installed"}));
    f.close();
    // Closing after the finished update leaves no decrypted file behind.
    EXPECT_FALSE(stdfs::exists(file));
    auto state = stored(f);
    EXPECT_EQ(state.CurrentState, "noUpdate");
    EXPECT_EQ(state.ComponentStatuses.at("c1").status, "installed");
}

// The update phase after a restart in "updating", from the stored download
// results: what the update manager controller and the board configuration
// answer, and what it leaves.
TEST(FirmwareManager, UpdatePhaseOutcomes)
{
    const nuverrors::Error umBusy = nuverrors::New("um busy");
    struct Case {
        const char* name;
        std::function<void(test::ManagerFixture&, FirmwareState&)> arrange;
        std::string error; // a part of the update's error text; "" for none
        std::map<std::string, test::RecordingStatusHandler::Report> last;
        // Whether the board configuration was checked at all; a failure in the component part
        // never reaches it.
        bool boardTouched;
    };
    // The default answer of the fake: every asked component installed at nuvVersion 2 with no
    // error.
    auto installed = [](const std::vector<cloudprotocol::ComponentInfo>& asked) {
        ComponentsUpdate update;
        for (const auto& c : asked) {
            update.statuses.push_back({.id = c.id, .nuvVersion = 2, .vendorVersion = c.versionInfo.vendorVersion,
                .status = "installed", .errorInfo = {}});
        }
        return update;
    };
    const Case cases[] = {
        {"success", [](test::ManagerFixture&, FirmwareState&) {}, "",
            {{"c1", {"c1", "installed", ""}}, {"c2", {"c2", "installed", ""}}, {"board", {"board", "installed", ""}}},
            true},
        {"the call fails",
            [&](test::ManagerFixture& f, FirmwareState&) {
                // The call fails as a whole while c1 reports "error" without error information, so
                // c1 takes the call's message and c2, never reported, takes the "update aborted"
                // text built from it.
                f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
                    return ComponentsUpdate {{reported("c1", "2.0", "error")}, umBusy};
                };
            },
            "um busy", {{"c1", {"c1", "error", umBusy.Message()}},
                {"c2", {"c2", "error", "update aborted due to error: " + umBusy.Message()}}},
            false},
        {"a status carries its error",
            [&](test::ManagerFixture& f, FirmwareState&) {
                // c1 is reported installed and yet ends in "error" with the aborted text, because
                // one component's failure fails the whole update.
                f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
                    auto failed = reported("c2", "3.0", "error");
                    failed.errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 1, .exitCode = 2, .message = "flash failed"};
                    return ComponentsUpdate {{reported("c1", "2.0"), failed}, {}};
                };
            },
            "flash failed",
            {{"c1", {"c1", "error", "update aborted due to error: flash failed"}},
                {"c2", {"c2", "error", "flash failed"}}},
            false},
        // Never a success with a component left half done.
        {"a component not reported",
            [&](test::ManagerFixture& f, FirmwareState&) {
                // c2 is not in the answer and so stays at "installing"; that counts as a failure
                // and names the component and its status.
                f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
                    return ComponentsUpdate {{reported("c1", "2.0")}, {}};
                };
            },
            "component c2 not installed: status installing", {{"c2", {"c2", "error", ""}}}, false},
        {"no download result",
            [](test::ManagerFixture&, FirmwareState& s) { s.DownloadResult.erase("c2"); }, "update ID not found",
            {{"c1", {"c1", "error", ""}}, {"c2", {"c2", "error", ""}}}, false},
        {"board config already installed",
            [](test::ManagerFixture& f, FirmwareState&) {
                // An already-installed error, even wrapped in another, counts as success: the
                // board reports "installed" and is never written (checked at the end of the loop).
                f.board.checkErr = nuverrors::Errorf("check: {}", nuverrors::ErrAlreadyInstalled);
            },
            "", {{"board", {"board", "installed", ""}}}, true},
        {"board config refused",
            [](test::ManagerFixture& f, FirmwareState&) { f.board.checkErr = nuverrors::New("sm refused"); },
            "sm refused", {{"c1", {"c1", "installed", ""}}, {"board", {"board", "error", ""}}}, true},
        {"board config update fails",
            [](test::ManagerFixture& f, FirmwareState&) { f.board.updateErr = nuverrors::New("write failed"); },
            "write failed", {{"board", {"board", "error", ""}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerFixture f;
        f.firmware.onUpdate = installed;
        auto state = updating(f);
        c.arrange(f, state);
        store(f, state);
        // Building resumes the stored "updating" state, so the first state published is already
        // the end of the update phase.
        f.buildFirmware();

        auto done = test::next(f.fm->statusChannel());
        EXPECT_EQ(done.State, UpdateState::NoUpdate);
        if (c.error.empty()) {
            EXPECT_EQ(done.Error, "");
        } else {
            EXPECT_NE(done.Error.find(c.error), std::string::npos) << done.Error;
        }
        // A wanted error of "" with status "error" only demands some error text, because that text
        // is built inside the manager.
        for (const auto& [key, want] : c.last) {
            auto got = f.reports.last(key);
            EXPECT_EQ(got.status, want.status) << key;
            if (!want.error.empty()) {
                EXPECT_EQ(got.error, want.error) << key;
            } else if (want.status == "error") {
                EXPECT_NE(got.error, "") << key;
            }
        }
        EXPECT_EQ(!f.board.checked.empty(), c.boardTouched);
        if (c.name == std::string("board config already installed")) {
            EXPECT_TRUE(f.board.updated.empty());
        }
    }
}

// A failed download cancels the update with the first real failure: the
// board configuration's version, or a component's own text rather than the
// cancellation that it caused for the others.
TEST(FirmwareManager, DownloadFailuresCancel)
{
    struct Case {
        const char* name;
        std::function<void(test::ManagerFixture&)> arrange;
        std::string error;
        Strings boardReports;
    };
    const Case cases[] = {
        {"board config version",
            [](test::ManagerFixture& f) { f.board.versionErr = nuverrors::New("bad board config"); },
            "bad board config", {"error"}},
        {"one component",
            [](test::ManagerFixture& f) {
                f.downloader.plan("c1", {.content = {}, .refuse = {}, .fail = nuverrors::New("bad signature"),
                                            .hold = false});
            },
            "bad signature", {"pending", "error"}},
        // Our download runs on: a text that mentions a cancellation is a failure too.
        {"a cancellation that is not ours",
            [](test::ManagerFixture& f) {
                // Only the text mentions a cancellation; the manager's own download context is
                // still live, so this counts as a real failure and its text is kept as the
                // update's error.
                f.downloader.plan("c1", {.content = {}, .refuse = {},
                                            .fail = nuverrors::New("transfer: context canceled"), .hold = false});
            },
            "transfer: context canceled", {"pending", "error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerFixture f;
        f.firmware.components = {reported("c1", "1.0"), reported("c2", "1.0")};
        // c2's download never finishes on its own, so c2 can only end through the cancellation
        // caused by the other failure.
        f.downloader.plan("c2", {.content = "image", .refuse = {}, .fail = {}, .hold = true});
        c.arrange(f);
        f.buildFirmware();

        cloudprotocol::DecodedDesiredStatus desired;
        desired.components = {component("c1", "2.0"), component("c2", "2.0")};
        desired.boardConfig = cBoard;
        EXPECT_FALSE(f.fm->processDesiredStatus(desired));
        EXPECT_EQ(test::next(f.fm->statusChannel()).State, UpdateState::Downloading);
        auto cancelled = test::next(f.fm->statusChannel());
        EXPECT_EQ(cancelled.State, UpdateState::NoUpdate);
        EXPECT_NE(cancelled.Error.find(c.error), std::string::npos) << cancelled.Error;
        EXPECT_EQ(f.reports.statuses("board"), c.boardReports);
        // The version is reported also when its decoding failed.
        EXPECT_EQ(f.reports.boardVersions().back(), "5");
        // With a component failure the board had reached "pending" and both components end in
        // error; with the board version failure no download was ever asked for.
        if (c.boardReports.size() > 1) {
            EXPECT_EQ(f.reports.last("c1").status, "error");
            EXPECT_EQ(f.reports.last("c2").status, "error");
        } else {
            EXPECT_EQ(f.downloader.asked.TryRecv(), std::nullopt);
        }
    }
}

// What a desired status does to an update waiting in "readyToUpdate".
TEST(FirmwareManager, NewUpdateDecisions)
{
    struct Case {
        const char* name;
        std::string scheduleType; // of the stored update
        std::function<void(cloudprotocol::DecodedDesiredStatus&)> change;
        std::vector<UpdateState> published;
        std::string storedType;
    };
    const Case cases[] = {
        {"the same, formatted otherwise", "trigger",
            [](cloudprotocol::DecodedDesiredStatus& d) {
                // The same board configuration with other spacing and key order: nothing is
                // published and nothing is stored anew.
                d.boardConfig.text = R"({ "devices":[{"groups":["a","b"],"name":"d1"}], "vendorVersion":"5",)"
                                     R"( "formatVersion":1 })";
            },
            {}, "trigger"},
        {"only the schedule, waiting for a trigger", "trigger",
            [](cloudprotocol::DecodedDesiredStatus& d) { d.fotaSchedule.ttl = 7200; }, {}, "trigger"},
        {"only the schedule, forced", "force",
            [](cloudprotocol::DecodedDesiredStatus& d) { d.fotaSchedule.type = "force"; d.fotaSchedule.ttl = 7200; },
            {UpdateState::NoUpdate, UpdateState::Downloading}, "force"},
        {"another board config", "trigger",
            [](cloudprotocol::DecodedDesiredStatus& d) { d.boardConfig.text = R"({"vendorVersion":"6"})"; },
            {UpdateState::NoUpdate, UpdateState::Downloading}, "trigger"},
        {"nothing to do", "trigger",
            [](cloudprotocol::DecodedDesiredStatus& d) {
                // c1 at the version already reported and no board configuration leave nothing to
                // do; the waiting update is kept as stored.
                d.components = {component("c1", "1.0")};
                d.boardConfig = {};
            },
            {}, "trigger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManagerFixture f;
        f.firmware.components = {reported("c1", "1.0")};
        // Held, so that any restarted download stays in Downloading and can be seen on the
        // channel.
        f.downloader.plan("c1", {.content = "image", .refuse = {}, .fail = {}, .hold = true});
        FirmwareState state;
        state.CurrentState = "readyToUpdate";
        state.CurrentUpdate = FirmwareUpdate {};
        state.CurrentUpdate->Schedule.type = c.scheduleType;
        state.CurrentUpdate->Components = {component("c1", "2.0")};
        state.CurrentUpdate->BoardConfig = cBoard;
        store(f, state);
        f.buildFirmware();
        // The stored text before the desired status, to show below that an ignored desired status
        // leaves the stored state byte for byte unchanged.
        const auto before = f.store.GetFirmwareUpdateState().value();

        cloudprotocol::DecodedDesiredStatus desired;
        desired.components = {component("c1", "2.0")};
        desired.boardConfig = cBoard;
        desired.fotaSchedule.type = c.scheduleType;
        c.change(desired);
        EXPECT_FALSE(f.fm->processDesiredStatus(desired));

        auto& channel = f.fm->statusChannel();
        for (auto want : c.published) {
            auto got = test::next(channel);
            EXPECT_EQ(got.State, want);
            if (want == UpdateState::NoUpdate) {
                // Every restart cancels the waiting update, and that cancellation is what its
                // error text carries.
                EXPECT_NE(got.Error.find("context canceled"), std::string::npos) << got.Error;
            }
        }
        if (c.published.empty()) {
            EXPECT_EQ(channel.TryRecv(), std::nullopt);
        }
        f.close();
        auto after = stored(f);
        EXPECT_EQ(after.CurrentUpdate->Schedule.type, c.storedType);
        // The trigger-only schedule case is left out because its ttl changed in the stored state.
        if (c.published.empty() && c.name != std::string("only the schedule, waiting for a trigger")) {
            EXPECT_EQ(json::Marshal(after), before);
        }
        if (c.name == std::string("only the schedule, waiting for a trigger")) {
            EXPECT_EQ(after.CurrentUpdate->Schedule.ttl, 7200U);
        }
    }
}

// A new update during "updating" waits for the running one: then its files
// go and the new update starts its download.
TEST(FirmwareManager, PendingUpdateWaitsForTheRunningOne)
{
    test::ManagerFixture f;
    sync::Chan<std::monostate> entered(1), gate(1);
    f.firmware.components = {reported("c1", "1.0"), reported("c2", "1.0")};
    f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
        // TrySend answers with an error only on failure, so false means the signal was sent.
        EXPECT_FALSE(entered.TrySend({}));
        // Keeps the update call open until the test sends on gate, so a desired status can arrive
        // while updating.
        EXPECT_TRUE(NUV_BOUNDED(gate.Recv(sync::Background())).has_value());
        return ComponentsUpdate {{reported("c1", "2.0"), reported("c2", "3.0")}, {}};
    };
    f.downloader.plan("c1", {.content = "next", .refuse = {}, .fail = {}, .hold = true});
    // No board configuration, so the update phase consists of the component call alone.
    auto state = updating(f, false);
    store(f, state);
    f.buildFirmware();
    EXPECT_TRUE(NUV_BOUNDED(entered.Recv(sync::Background())).has_value());

    cloudprotocol::DecodedDesiredStatus desired;
    desired.components = {component("c1", "4.0")};
    // A new version of c1 arrives while the update call is still open.
    EXPECT_FALSE(f.fm->processDesiredStatus(desired));
    // While updating, the new update is only held: nothing is published and the state stays
    // Updating.
    EXPECT_EQ(f.fm->statusChannel().TryRecv(), std::nullopt);
    EXPECT_EQ(f.fm->getCurrentUpdateState(), UpdateState::Updating);

    // Releasing the call lets the running update finish first, and only then does the held update
    // start.
    EXPECT_FALSE(gate.TrySend({}));
    auto finished = test::next(f.fm->statusChannel());
    EXPECT_EQ(finished.State, UpdateState::NoUpdate);
    EXPECT_EQ(finished.Error, "");
    EXPECT_EQ(test::next(f.fm->statusChannel()).State, UpdateState::Downloading);
    // The finished update's decrypted files are gone before the new download runs.
    EXPECT_FALSE(stdfs::exists(state.DownloadResult["c2"].FileName));
    EXPECT_EQ(test::next(f.downloader.asked), "c1");
}

// Closing cancels the update phase, but waits for the update call it made:
// no task outlives the manager.
TEST(FirmwareManager, CloseWaitsForTheUpdateCall)
{
    test::ManagerFixture f;
    sync::Chan<std::monostate> entered(1), gate(1);
    // Set by the fake just before it returns, so the closer thread can show that close waited for
    // the call.
    std::atomic<bool> returned {false};
    f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
        EXPECT_FALSE(entered.TrySend({}));
        EXPECT_TRUE(NUV_BOUNDED(gate.Recv(sync::Background())).has_value());
        returned = true;
        return ComponentsUpdate {{reported("c1", "2.0"), reported("c2", "3.0")}, {}};
    };
    store(f, updating(f, false));
    f.buildFirmware();
    EXPECT_TRUE(NUV_BOUNDED(entered.Recv(sync::Background())).has_value());

    sync::Chan<std::monostate> closed(1);
    // close blocks until the update call returns, so it runs on its own thread while this one
    // holds the gate.
    testing::Thread closer([&] {
        EXPECT_FALSE(f.fm->close());
        EXPECT_TRUE(returned.load());
        EXPECT_FALSE(closed.TrySend({}));
    });
    // The queue is closed once the phase was cancelled; the close goes on waiting.
    EXPECT_FALSE(NUV_BOUNDED(f.fm->statusChannel().Recv(sync::Background())).has_value());
    // close has not returned yet, because the fake is still held at the gate.
    EXPECT_EQ(closed.TryRecv(), std::nullopt);
    EXPECT_FALSE(gate.TrySend({}));
    EXPECT_TRUE(NUV_BOUNDED(closed.Recv(sync::Background())).has_value());
    closer.Join();

    // Closed: the answer is dropped, and the update stays where it was.
    EXPECT_EQ(f.reports.statuses("c1"), (Strings {"installing"}));
    // The stored state stays "updating", so the next start resumes the update.
    EXPECT_EQ(stored(f).CurrentState, "updating");
}

// The owner marks the manager closed and then closes the update manager
// controller, whose update call answers with an error: that answer is
// dropped, and the stored update resumes at the next start.
TEST(FirmwareManager, AnUpdateEndedByTheClosingControllerStaysStored)
{
    test::ManagerFixture f;
    sync::Chan<std::monostate> entered(1), gate(1);
    f.firmware.onUpdate = [&](const std::vector<cloudprotocol::ComponentInfo>&) {
        EXPECT_FALSE(entered.TrySend({}));
        EXPECT_TRUE(NUV_BOUNDED(gate.Recv(sync::Background())).has_value());
        return ComponentsUpdate {{}, nuverrors::New("update controller closed")};
    };
    store(f, updating(f, false));
    f.buildFirmware();
    EXPECT_TRUE(NUV_BOUNDED(entered.Recv(sync::Background())).has_value());

    // Marked closed before the controller's failing answer is released, so that answer arrives
    // after the mark.
    f.fm->markClosed();
    EXPECT_FALSE(gate.TrySend({}));
    EXPECT_FALSE(f.fm->close());

    // The error caused by the closing controller is dropped as well, leaving the update stored to
    // resume at the next start.
    EXPECT_EQ(stored(f).CurrentState, "updating");
    EXPECT_EQ(f.reports.statuses("c1"), (Strings {"installing"}));
}

} // namespace
} // namespace nuv::unitstatushandler
