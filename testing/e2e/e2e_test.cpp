// The whole daemon as a process against real peers only: desired statuses
// from the cloud's queue become downloads, installs on the service and update
// managers and unit statuses on the cloud's exchange; and it survives kill -9
// in each stored update state, broker restarts and cut downloads.
#include <chrono>
#include <filesystem>
#include <future>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/certificates.hpp"
#include "common/image/image.hpp"
#include "common/json/codec.hpp"
#include "common/json/json.hpp"
#include "testing/e2e/stand.hpp"

namespace nuv::testing::e2e {
namespace {

namespace cp = cloudprotocol;
using namespace std::chrono_literals;
using Cmd = TestUM::Command;

const std::string cBinary = CM_DAEMON_BINARY;

// Generous: two busy cores, sanitizers, a daemon with debug logs.
constexpr auto cUpdateLimit = 180s;
constexpr auto cStartLimit = 60s;

// Content that is not the same in every block, so a resume at the wrong offset shows.
std::string content(const std::string& seed, size_t size)
{
    std::string out;
    out.reserve(size);
    std::mt19937 gen(static_cast<unsigned>(std::hash<std::string> {}(seed)));
    while (out.size() < size) {
        out.push_back(static_cast<char>(gen()));
    }
    return out;
}

std::unique_ptr<Stand> startStand(const TempDir& dir, Stand::Options opts = {})
{
    auto stand = Stand::Start(dir.Path(), std::move(opts));
    if (!stand) {
        ADD_FAILURE() << "the stand: " << stand.error().Message();
        return nullptr;
    }
    return std::move(*stand);
}

#define NEED_STAND(var, ...)                                                                                           \
    if (::nuv::testing::Broker::Shared() == nullptr) {                                                                 \
        if (::nuv::testing::InCI()) {                                                                                  \
            FAIL() << "RabbitMQ: " << ::nuv::testing::Broker::StartError();                                            \
        }                                                                                                              \
        GTEST_SKIP() << "RabbitMQ: " << ::nuv::testing::Broker::StartError();                                          \
    }                                                                                                                  \
    auto var = startStand(__VA_ARGS__);                                                                                \
    ASSERT_NE(var, nullptr)

// The daemon up with its managers connected and its first unit status at the cloud.
void bringUp(Stand& stand, const Daemon& daemon)
{
    // The first unit status comes once the update managers have told the daemon what they hold.
    auto err = stand.BringUp(
        cStartLimit, [&] { return daemon.WaitForLog("All connection to Ums established", cStartLimit); });
    ASSERT_FALSE(err) << err.Message() << "\n" << daemon.Log();
}

// The SHA3-256 digest of what the kit left in clear beside the package.
std::vector<uint8_t> plainDigest(const Stand& stand, const cp::DecryptDataStruct& item)
{
    auto plain = std::filesystem::path(stand.ConfigPath()).parent_path() / "packages"
               / (Stand::PackagePath(item).substr(1) + ".plain");
    auto info = image::CreateFileInfo({}, plain.string());
    EXPECT_TRUE(info.has_value()) << plain;
    return info ? info->sha256 : std::vector<uint8_t> {};
}

// What the managers were asked to install, by component ID.
std::map<std::string, umpb::PrepareComponentInfo> prepared(Stand& stand, const std::vector<std::string>& ums)
{
    std::map<std::string, umpb::PrepareComponentInfo> out;
    for (const auto& um : ums) {
        for (const auto& r : stand.UM(um).Commands()) {
            for (const auto& c : r.components) {
                out[c.id()] = c;
            }
        }
    }
    return out;
}

// The download alerts the cloud received: (message, url).
std::vector<std::pair<std::string, std::string>> downloadAlerts(Stand& stand)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& sent : stand.SentMessages()) {
        if (sent.type != "alerts") {
            continue;
        }
        auto alerts = json::Unmarshal<cp::Alerts>(sent.data);
        EXPECT_TRUE(alerts.has_value()) << sent.data;
        if (!alerts) {
            continue;
        }
        for (const auto& item : *alerts) {
            if (const auto* d = std::get_if<cp::DownloadAlert>(&item.payload)) {
                out.emplace_back(d->message, d->url);
            }
        }
    }
    return out;
}

size_t countAlert(Stand& stand, const std::string& message, const std::string& url)
{
    auto alerts = downloadAlerts(stand);
    return static_cast<size_t>(std::count(alerts.begin(), alerts.end(), std::pair {message, url}));
}

void installOnApply(Stand& stand)
{
    for (const auto* um : {"um1", "um2"}) {
        stand.UM(um).Script(Cmd::Apply, TestUM::Reply::Install());
    }
}

// The daemon on the stand; Restart kills it with -9 and starts it again on the same working directory.
struct Running {
    explicit Running(Stand& s) : stand(s), daemon(std::make_unique<Daemon>(cBinary, s)) {}

    void Restart(const std::string& logName, const std::function<void()>& whileDown = {})
    {
        daemon->Kill();
        ASSERT_FALSE(stand.WaitUMsDropped(cStartLimit));
        if (whileDown) {
            whileDown();
        }
        daemon = std::make_unique<Daemon>(cBinary, stand, Daemon::Options {.logName = logName, .logLevel = "debug", .env = {}});
        ASSERT_NO_FATAL_FAILURE(bringUp(stand, *daemon));
    }

    ~Running()
    {
        // For a look after the run: CM_E2E_KEEP_LOGS=<dir> keeps the daemon's logs of failed tests.
        static int kept = 0;
        if (::testing::Test::HasFailure() && std::getenv("CM_E2E_KEEP_LOGS") != nullptr) {
            for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(daemon->LogPath()).parent_path())) {
                if (entry.path().extension() == ".log") {
                    std::filesystem::copy(entry.path(),
                        fmt::format("{}/{}-{}-{}", std::getenv("CM_E2E_KEEP_LOGS"),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name(), ++kept,
                            entry.path().filename().string()),
                        std::filesystem::copy_options::overwrite_existing);
                }
            }
        }
    }

    Stand& stand;
    std::unique_ptr<Daemon> daemon;
};

TEST(EndToEnd, DesiredStatusBecomesInstalledUnitStatus)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    // c1 is cut mid-file once: the next try resumes it by range.
    constexpr uint64_t cCut = 100'000;
    auto c1 = stand->Component("c1", "2.0", 2, content("c1", 300'000), {.dropAt = cCut, .requests = 1});
    auto c2 = stand->Component("c2", "2.0", 2, content("c2", 70'000));
    auto c3 = stand->Component("c3", "2.1", 3, content("c3", 1'000));
    auto l1 = stand->Layer("l1", 1, content("l1", 50'000));
    auto s1 = stand->Service("s1", 1, content("s1", 20'000));
    auto s2 = stand->Service("s2", 4, content("s2", 3'000));
    auto desired = Firmware({c1, c2, c3});
    desired.boardConfig.text = R"({"formatVersion": 1, "vendorVersion": "2.0", "devices": [], "resources": []})";
    desired.layers = {l1};
    desired.services = {s1, s2};
    desired.instances = {{.serviceId = "s1", .subjectId = "subject1", .numInstances = 2},
        {.serviceId = "s2", .subjectId = "subject1", .numInstances = 1}};
    installOnApply(*stand);

    Running up(*stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
    ASSERT_FALSE(stand->Publish(desired));

    auto status = stand->WaitUnitStatus(Reports(desired), cUpdateLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();
    EXPECT_EQ(FindComponent(*status, "c3")->nuvVersion, 3u);
    for (const auto& c : status->components) {
        EXPECT_FALSE(c.errorInfo.has_value()) << c.id << ": " << c.errorInfo->message;
    }
    for (const auto& sv : status->services) {
        EXPECT_FALSE(sv.errorInfo.has_value()) << sv.id << ": " << sv.errorInfo->message;
    }
    EXPECT_EQ(std::vector<std::string>(status->unitSubjects.begin(), status->unitSubjects.end()),
        std::vector<std::string> {"subject1"});
    // The board configuration too, and the service managers were given it. Its
    // status may go out in a later unit status than the one above.
    auto withBoard = stand->WaitUnitStatus(
        [reports = Reports(desired)](const cp::UnitStatus& s) {
            return reports(s) && std::any_of(s.boardConfig.begin(), s.boardConfig.end(), [](const auto& b) {
                return b.vendorVersion == "2.0" && b.status == cp::cInstalledStatus;
            });
        },
        cStartLimit);
    ASSERT_TRUE(withBoard.has_value()) << withBoard.error().Message() << "\n" << up.daemon->Log();
    for (const auto* sm : {"sm1", "sm2"}) {
        // The one from the file at the first start, then the new one.
        auto set = stand->SM(sm).Peer().Requests<smpb::BoardConfig>("SetBoardConfig");
        ASSERT_EQ(set.size(), 2u) << sm;
        EXPECT_NE(set[1].board_config().find("\"2.0\""), std::string::npos) << set[1].board_config();
    }

    // Each update manager prepared, updated and applied its own components,
    // every prepare before any update and every update before any apply.
    auto journal = stand->UMJournal().Entries();
    auto at = [&](const std::string& entry) {
        return std::find(journal.begin(), journal.end(), entry) - journal.begin();
    };
    const auto shown = fmt::format("{}", fmt::join(journal, " "));
    for (const auto* um : {"um1", "um2"}) {
        EXPECT_EQ(std::count(journal.begin(), journal.end(), fmt::format("{}:apply", um)), 1) << shown;
        for (const auto* other : {"um1", "um2"}) {
            EXPECT_LT(at(fmt::format("{}:prepare", um)), at(fmt::format("{}:update", other))) << shown;
            EXPECT_LT(at(fmt::format("{}:update", um)), at(fmt::format("{}:apply", other))) << shown;
        }
    }

    // What the managers were given are the decrypted packages: the digests of the clear text.
    auto given = prepared(*stand, {"um1", "um2"});
    ASSERT_EQ(given.size(), 3u);
    for (const auto& c : {c1, c2, c3}) {
        const auto& p = given.at(c.id);
        EXPECT_EQ(p.vendor_version(), c.versionInfo.vendorVersion);
        EXPECT_EQ(std::vector<uint8_t>(p.sha256().begin(), p.sha256().end()), plainDigest(*stand, c.decryptDataStruct))
            << c.id;
        EXPECT_TRUE(p.url().starts_with("file:///")) << p.url();
    }
    EXPECT_EQ(given.at("c1").size(), 300'000u);
    for (const auto* sm : {"sm1", "sm2"}) {
        auto services = stand->SM(sm).ServiceInstalls();
        ASSERT_EQ(services.size(), 2u) << sm;
        for (const auto& req : services) {
            const auto& want = req.service_id() == "s1" ? s1 : s2;
            EXPECT_EQ(req.nuv_version(), want.versionInfo.nuvVersion);
            EXPECT_EQ(std::vector<uint8_t>(req.sha256().begin(), req.sha256().end()),
                plainDigest(*stand, want.decryptDataStruct))
                << req.service_id();
        }
        auto layers = stand->SM(sm).LayerInstalls();
        ASSERT_EQ(layers.size(), 1u) << sm;
        EXPECT_EQ(layers[0].digest(), l1.digest);
    }

    // The cut download went on from where it stopped, and said so.
    auto requests = stand->Packages().Requests(Stand::PackagePath(c1.decryptDataStruct));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cCut));
    const auto& url = c1.decryptDataStruct.urls.front();
    stand->ReadSent(1s);
    EXPECT_EQ(countAlert(*stand, "Download started", url), 1u);
    EXPECT_EQ(countAlert(*stand, "Download finished code: 206", url), 1u);
    auto alerts = downloadAlerts(*stand);
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                  [&](const auto& a) { return a.second == url && a.first.starts_with("Download resumed reason: "); }),
        1);

    EXPECT_EQ(up.daemon->Stop(), 0) << up.daemon->Log();
}

TEST(EndToEnd, PackageWhoseDigestDoesNotMatchInstallsNothing)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    auto c1 = stand->Component("c1", "2.0", 2, content("c1", 10'000));
    auto c2 = stand->Component("c2", "2.0", 2, content("c2", 10'000));
    stand->Corrupt(c2.decryptDataStruct);
    auto s1 = stand->Service("s1", 1, content("s1", 5'000));
    auto s2 = stand->Service("s2", 1, content("s2", 5'000));
    stand->Corrupt(s2.decryptDataStruct);
    // Tries go on until the update's time to live ends them.
    auto desired = Firmware({c1, c2}, {.ttl = 5, .type = "force", .timetable = {}});
    desired.services = {s1, s2};
    desired.sotaSchedule = desired.fotaSchedule;
    installOnApply(*stand);

    Running up(*stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
    ASSERT_FALSE(stand->Publish(desired));

    auto failed = [](const auto& items, const std::string& id) {
        return std::any_of(items.begin(), items.end(),
            [&](const auto& item) { return item.id == id && item.status == cp::cErrorStatus; });
    };
    auto status = stand->WaitUnitStatus(
        [&](const cp::UnitStatus& s) {
            return failed(s.components, "c1") && failed(s.components, "c2") && failed(s.services, "s2");
        },
        cUpdateLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();
    for (const auto& c : status->components) {
        if (c.id == "c2" && c.status == cp::cErrorStatus) {
            ASSERT_TRUE(c.errorInfo.has_value());
            EXPECT_NE(c.errorInfo->message.find("checksum sha256 mismatch"), std::string::npos) << c.errorInfo->message;
        }
    }
    for (const auto& sv : status->services) {
        if (sv.id == "s2" && sv.status == cp::cErrorStatus) {
            ASSERT_TRUE(sv.errorInfo.has_value());
            EXPECT_NE(sv.errorInfo->message.find("checksum sha256 mismatch"), std::string::npos)
                << sv.errorInfo->message;
        }
    }
    // Firmware goes all or nothing: no manager was asked for anything.
    EXPECT_TRUE(stand->UMJournal().Entries().empty()) << fmt::format("{}", fmt::join(stand->UMJournal().Entries(), " "));
    // Software takes what is good: s1 is installed, s2 never reached a service manager.
    for (const auto* sm : {"sm1", "sm2"}) {
        for (const auto& req : stand->SM(sm).ServiceInstalls()) {
            EXPECT_NE(req.service_id(), "s2") << sm;
        }
    }
    EXPECT_GE(stand->Packages().Requests(Stand::PackagePath(c2.decryptDataStruct)).size(), 2u);
    EXPECT_EQ(up.daemon->Stop(), 0) << up.daemon->Log();
}

TEST(EndToEnd, DownloadsCutAtRandomOffsetsResumeAndVerify)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    const auto seed = std::random_device {}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 gen(seed);
    constexpr size_t cSize = 200'000;
    std::vector<cp::ComponentInfo> components;
    std::map<std::string, uint64_t> cuts;
    for (const auto* id : {"c1", "c2", "c3"}) {
        // The encrypted file is the clear text padded to the next block.
        auto cut = std::uniform_int_distribution<uint64_t>(1, cSize)(gen);
        cuts[id] = cut;
        components.push_back(stand->Component(id, "2.0", 2, content(id, cSize), {.dropAt = cut, .requests = 1}));
    }
    installOnApply(*stand);

    Running up(*stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
    ASSERT_FALSE(stand->Publish(Firmware(components)));
    auto status = stand->WaitUnitStatus(AllInstalled(components), cUpdateLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();

    auto given = prepared(*stand, {"um1", "um2"});
    for (const auto& c : components) {
        auto requests = stand->Packages().Requests(Stand::PackagePath(c.decryptDataStruct));
        ASSERT_EQ(requests.size(), 2u) << c.id;
        EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cuts[c.id])) << c.id;
        const auto& p = given.at(c.id);
        EXPECT_EQ(p.size(), cSize);
        EXPECT_EQ(std::vector<uint8_t>(p.sha256().begin(), p.sha256().end()), plainDigest(*stand, c.decryptDataStruct))
            << c.id;
    }
    EXPECT_EQ(up.daemon->Stop(), 0) << up.daemon->Log();
}

TEST(EndToEnd, KillNineInEveryStoredUpdateStateLosesNothing)
{
    using Step = std::function<void(Stand&, cp::DecodedDesiredStatus&)>;
    auto firmwarePath = [](const cp::DecodedDesiredStatus& d) {
        return Stand::PackagePath(d.components[0].decryptDataStruct);
    };
    auto softwarePath = [](const cp::DecodedDesiredStatus& d) {
        return Stand::PackagePath(d.services[0].decryptDataStruct);
    };
    struct Case {
        std::string name;
        bool software;
        // The stored state the daemon is killed in.
        std::string state;
        // Makes the update hold in state.
        Step hold;
        // True once the daemon stands there.
        std::function<bool(Stand&, const cp::DecodedDesiredStatus&)> holding;
        // What lets the update go on: while the daemon is dead, and once it is back.
        Step onKilled;
        Step onRestarted;
    };
    // The package held mid-file, which the kill cuts.
    auto pause = [](auto path) {
        return [path](Stand& s, cp::DecodedDesiredStatus& d) {
            s.Packages().SetFaults(path(d), {.pauseAt = 30'000, .requests = 1});
        };
    };
    // Held, and what came before the hold is on disk: a cut that leaves something to resume.
    auto paused = [](auto path) {
        return [path](Stand& s, const cp::DecodedDesiredStatus& d) {
            if (!s.Packages().WaitPaused(path(d), 0ms)) {
                return false;
            }
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(s.WorkingDir() + "/download", ec)) {
                if (entry.path().extension() == ".enc" && entry.file_size(ec) == 30'000) {
                    return true;
                }
            }
            return false;
        };
    };
    auto release = [](auto path) {
        return [path](Stand& s, cp::DecodedDesiredStatus& d) { s.Packages().Release(path(d)); };
    };
    // The same update with another schedule starts it, with no new download.
    auto force = [](Stand& s, cp::DecodedDesiredStatus& d) {
        d.fotaSchedule.type = "force";
        d.sotaSchedule.type = "force";
        ASSERT_FALSE(s.Publish(d));
    };
    const Case cases[] = {
        {"firmware downloading, mid-file", false, "downloading", pause(firmwarePath), paused(firmwarePath),
            release(firmwarePath), nullptr},
        {"firmware ready, waiting for its trigger", false, "readyToUpdate",
            [](Stand&, cp::DecodedDesiredStatus& d) { d.fotaSchedule.type = "trigger"; }, nullptr, nullptr, force},
        {"firmware updating, a manager preparing", false, "updating",
            // um2 never answers its prepare: the daemon waits in the update phase.
            [](Stand& s, cp::DecodedDesiredStatus&) { s.UM("um2").Script(Cmd::Prepare, TestUM::Reply::Silent()); },
            [](Stand& s, const cp::DecodedDesiredStatus&) {
                auto cmds = s.UM("um2").Commands();
                return !cmds.empty() && cmds.back().command == Cmd::Prepare;
            },
            [](Stand& s, cp::DecodedDesiredStatus&) {
                s.UM("um2").Script(Cmd::Prepare, TestUM::Reply::State(umpb::PREPARED));
            },
            nullptr},
        {"software downloading, mid-file", true, "downloading", pause(softwarePath), paused(softwarePath),
            release(softwarePath), nullptr},
        {"software ready, waiting for its trigger", true, "readyToUpdate",
            [](Stand&, cp::DecodedDesiredStatus& d) { d.sotaSchedule.type = "trigger"; }, nullptr, nullptr, force},
        {"software updating, a service manager installing", true, "updating",
            [](Stand& s, cp::DecodedDesiredStatus&) { s.SM("sm1").Peer().Hold("InstallService"); },
            [](Stand& s, const cp::DecodedDesiredStatus&) { return s.SM("sm1").Peer().WaitForCalls("InstallService", 1, 0ms); },
            [](Stand& s, cp::DecodedDesiredStatus&) { s.SM("sm1").Peer().Release("InstallService"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        NEED_STAND(stand, dir);
        auto desired = Firmware({stand->Component("c1", "2.0", 2, content("c1", 80'000)),
            stand->Component("c3", "2.0", 2, content("c3", 8'000))});
        desired.services = {stand->Service("s1", 1, content("s1", 80'000))};
        desired.instances = {{.serviceId = "s1", .subjectId = "subject1", .numInstances = 1}};
        installOnApply(*stand);
        c.hold(*stand, desired);
        auto stored = [&] { return c.software ? stand->SoftwareState() : stand->FirmwareState(); };

        Running up(*stand);
        ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
        ASSERT_FALSE(stand->Publish(desired));
        // Killed amid the firmware phase, the managers would rightly be walked again: not this case.
        // (begun, and not yet stored as ended).
        auto otherBusy = [&] {
            return c.software && !stand->UMJournal().Entries().empty() && stand->FirmwareState() == "updating";
        };
        // Killed mid-file, the one held is the only download cut: the other two are in.
        auto othersIn = [&] {
            return c.state != "downloading" || Count(up.daemon->Log(), "msg=\"Download completed\"") >= 2;
        };
        ASSERT_TRUE(Eventually(
            [&] {
                return stored() == c.state && (!c.holding || c.holding(*stand, desired)) && !otherBusy() && othersIn();
            },
            cUpdateLimit))
            << "stored state " << stored() << "\n" << up.daemon->Log();

        ASSERT_NO_FATAL_FAILURE(up.Restart("daemon-after-kill.log", [&] {
            if (c.onKilled) {
                c.onKilled(*stand, desired);
            }
        }));
        if (c.onRestarted) {
            ASSERT_NO_FATAL_FAILURE(c.onRestarted(*stand, desired));
        }

        auto status = stand->WaitUnitStatus(Reports(desired), cUpdateLimit);
        ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();
        for (const auto& comp : status->components) {
            EXPECT_FALSE(comp.errorInfo.has_value()) << comp.id << ": " << comp.errorInfo->message;
        }
        for (const auto& sv : status->services) {
            EXPECT_FALSE(sv.errorInfo.has_value()) << sv.id << ": " << sv.errorInfo->message;
        }
        ASSERT_TRUE(Eventually(
            [&] { return stand->FirmwareState() == "noUpdate" && stand->SoftwareState() == "noUpdate"; }, cStartLimit))
            << stand->FirmwareState() << " " << stand->SoftwareState();
        // Nothing fetched twice but what the kill cut, and that one resumed.
        const std::string cut = c.state == "downloading" ? (c.software ? softwarePath : firmwarePath)(desired) : "";
        for (const auto& path : {firmwarePath(desired), softwarePath(desired),
                 Stand::PackagePath(desired.components[1].decryptDataStruct)}) {
            auto requests = stand->Packages().Requests(path);
            if (path == cut) {
                ASSERT_EQ(requests.size(), 2u) << path;
                EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
            } else {
                EXPECT_EQ(requests.size(), 1u) << path;
            }
        }
        // Every update manager applied once.
        auto journal = stand->UMJournal().Entries();
        for (const auto* um : {"um1", "um2"}) {
            EXPECT_EQ(std::count(journal.begin(), journal.end(), fmt::format("{}:apply", um)), 1)
                << fmt::format("{}", fmt::join(journal, " "));
        }
        EXPECT_EQ(up.daemon->Stop(), 0) << up.daemon->Log();
    }
}

TEST(EndToEnd, BrokerRestartsUnderTrafficLoseNoQueuedMessage)
{
    TempDir dir;
    constexpr int cRestarts = 5;
    Stand::Options opts;
    opts.ums = {{"um1", {{"c1", "1.0"}, {"c2", "1.0"}, {"c3", "1.0"}}, 0}, {"um2", {{"c4", "1.0"}, {"c5", "1.0"}}, 1}};
    NEED_STAND(stand, dir, opts);
    // One download held mid-file per restart, let go while the broker is down:
    // its alerts and item statuses come about with no link.
    std::vector<cp::ComponentInfo> components;
    for (int i = 0; i < cRestarts; ++i) {
        auto id = fmt::format("c{}", i + 1);
        components.push_back(stand->Component(id, "2.0", 2, content(id, 40'000), {.pauseAt = 10'000, .requests = 1}));
    }
    installOnApply(*stand);

    Running up(*stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
    ASSERT_FALSE(stand->Publish(Firmware(components)));
    for (int i = 0; i < cRestarts; ++i) {
        SCOPED_TRACE(fmt::format("restart {}", i + 1));
        const auto path = Stand::PackagePath(components[i].decryptDataStruct);
        ASSERT_TRUE(stand->Packages().WaitPaused(path, cUpdateLimit)) << up.daemon->Log();
        stand->ReadSent(0ms);
        if (auto err = stand->Cloud().Stop()) {
            FAIL() << err.Message();
        }
        ASSERT_TRUE(up.daemon->WaitForLog("msg=\"AMQP error: ", cStartLimit, i + 1)) << up.daemon->Log();
        stand->Packages().Release(path);
        ASSERT_TRUE(stand->Packages().WaitFinished(path, 1, cStartLimit));
        if (auto err = stand->Cloud().Start()) {
            FAIL() << err.Message();
        }
        // Queued in the broker before the daemon is back: delivered once it is.
        ASSERT_FALSE(stand->Cloud().Publish(fmt::format("{}.in", stand->SystemID()),
            fmt::format(R"({{"header":{{"version":4,"systemId":"{}","messageType":"stateAcceptance"}},)"
                        R"("data":{{"serviceId":"r{}","subjectId":"subject1","instance":0,"result":"accepted"}}}})",
                stand->SystemID(), i + 1)));
        ASSERT_TRUE(up.daemon->WaitForLog("msg=\"Start AMQP receiver\"", cUpdateLimit, i + 2)) << up.daemon->Log();
    }

    auto status = stand->WaitUnitStatus(AllInstalled(components), cUpdateLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();
    // The alerts kept while the link was down go out one batch per send period.
    // A download held across slow broker restarts may outlast the stall limit
    // and finish resumed (206): either way its end is told.
    auto arrived = [&](int i) {
        const auto& url = components[i].decryptDataStruct.urls.front();
        auto alerts = downloadAlerts(*stand);
        return countAlert(*stand, "Download started", url) >= 1
            && std::any_of(alerts.begin(), alerts.end(), [&](const auto& a) {
                   return a.second == url
                       && (a.first == "Download finished code: 200" || a.first == "Download finished code: 206");
               });
    };
    EXPECT_TRUE(Eventually(
        [&] {
            stand->ReadSent(200ms);
            for (int i = 0; i < cRestarts; ++i) {
                if (!arrived(i)) {
                    return false;
                }
            }
            return true;
        },
        cStartLimit));
    auto log = up.daemon->Log();
    for (int i = 0; i < cRestarts; ++i) {
        EXPECT_EQ(Count(log, fmt::format("msg=\"Receive state acceptance message\" serviceID=r{} ", i + 1)), 1u)
            << "r" << i + 1;
        EXPECT_TRUE(arrived(i)) << components[i].decryptDataStruct.urls.front();
    }
    EXPECT_EQ(up.daemon->Stop(), 0) << log;
}

// A desired status asking for 10^12 instances is refused whole: the daemon
// goes on, its unit status shows the refusal on the service, nothing is
// fetched, stored or asked of a manager, and the next desired status applies.
TEST(EndToEnd, DesiredStatusAskingForMoreInstancesThanTheUnitRunsIsRefused)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    auto c1 = stand->Component("c1", "2.0", 2, content("c1", 5'000));
    auto s1 = stand->Service("s1", 1, content("s1", 5'000));
    auto refused = Firmware({c1});
    refused.services = {s1};
    refused.instances = {{.serviceId = "s1", .subjectId = "subject1", .numInstances = 1'000'000'000'000}};
    installOnApply(*stand);

    Running up(*stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, *up.daemon));
    auto runCalls = [&] {
        return stand->SM("sm1").Peer().Requests<smpb::RunInstancesRequest>("RunInstances").size()
             + stand->SM("sm2").Peer().Requests<smpb::RunInstancesRequest>("RunInstances").size();
    };
    const auto runsBefore = runCalls();
    const auto from = stand->SentMessages().size();
    ASSERT_FALSE(stand->Publish(refused));

    auto status = stand->WaitUnitStatus(
        [](const cp::UnitStatus& s) {
            return std::any_of(s.services.begin(), s.services.end(), [](const cp::ServiceStatus& sv) {
                return sv.id == "s1" && sv.status == cp::cErrorStatus && sv.errorInfo.has_value();
            });
        },
        cUpdateLimit, from);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << up.daemon->Log();
    for (const auto& sv : status->services) {
        if (sv.id == "s1") {
            EXPECT_EQ(sv.nuvVersion, 1U);
            EXPECT_EQ(sv.errorInfo->message,
                "desired status refused: 1000000000000 instances of service s1 asked, 1000000000000 in all; the unit "
                "runs at most 10000");
        }
    }
    EXPECT_TRUE(stand->Packages().Requests(Stand::PackagePath(c1.decryptDataStruct)).empty());
    EXPECT_TRUE(stand->Packages().Requests(Stand::PackagePath(s1.decryptDataStruct)).empty());
    EXPECT_TRUE(stand->UMJournal().Entries().empty())
        << fmt::format("{}", fmt::join(stand->UMJournal().Entries(), " "));
    EXPECT_EQ(runCalls(), runsBefore);
    EXPECT_EQ(stand->FirmwareState(), "noUpdate");
    EXPECT_EQ(stand->SoftwareState(), "noUpdate");

    auto desired = refused;
    desired.instances.front().numInstances = 2;
    ASSERT_FALSE(stand->Publish(desired));
    auto applied = stand->WaitUnitStatus(Reports(desired), cUpdateLimit);
    ASSERT_TRUE(applied.has_value()) << applied.error().Message() << "\n" << up.daemon->Log();
    for (const auto& sv : applied->services) {
        EXPECT_FALSE(sv.errorInfo.has_value()) << sv.id << ": " << sv.errorInfo->message;
    }
    EXPECT_EQ(up.daemon->Stop(), 0) << up.daemon->Log();
}

// The stand's update managers dial a daemon that stopped and started again by
// themselves, as for a daemon run by hand beside the unit stand: each new
// daemon takes them and reports their components.
TEST(EndToEnd, UpdateManagersRedialARestartedDaemon)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    stand->KeepUMsConnected();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        stand->ReadSent(0ms);
        const auto from = stand->SentMessages().size();
        Daemon daemon(cBinary, *stand, {.logName = fmt::format("daemon-{}.log", run), .logLevel = "debug", .env = {}});
        ASSERT_TRUE(daemon.WaitForLog("All connection to Ums established", cStartLimit)) << daemon.Log();
        stand->ReportRunStatus();
        auto err = stand->WaitUMComponents(cStartLimit, from);
        ASSERT_FALSE(err) << err.Message() << "\n" << daemon.Log();
        EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    }
}

// Update scheduler subscriptions that come and go by the thousand leave gRPC's
// executor threads (the server's callbacks run there) as few as a quiet unit
// has, whatever the number of cores.
TEST(EndToEnd, SchedulerSubscriptionsThatComeAndGoLeaveNoThreadsBehind)
{
    TempDir dir;
    Stand::Options opts;
    opts.cmServer = true;
    NEED_STAND(stand, dir, opts);
    Daemon daemon(cBinary, *stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, daemon));
    // Four clients at once: the callbacks of one queue up while another's run.
    auto err = stand->SubscribeAndCancel(250, 4);
    ASSERT_FALSE(err) << err.Message() << "\n" << daemon.Log();
    auto threads = ThreadsByName(daemon.Pid());
    std::cout << "threads after the subscriptions:";
    for (const auto& [name, n] : threads) {
        std::cout << " " << name << "=" << n;
    }
    std::cout << "\n";
    EXPECT_LE(threads["default-executor"], 2);
    EXPECT_LE(threads["resolver-executo"], 2); // comm keeps 15 characters
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

// Connections of HTTP clients that asked for a file and stop reading it.
class StuckDownloads {
public:
    ~StuckDownloads()
    {
        for (int fd : mFds) {
            ::close(fd);
        }
    }

    // count clients on 127.0.0.1:port ask for path.
    void Open(uint16_t port, const std::string& path, int count)
    {
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            mFds.push_back(fd);
            // Small, so that the server's side fills at once.
            int size = 4096;
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            sockaddr_in addr {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
            auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        }
    }

    // Every client has the first bytes of its answer: the server is in the middle of each.
    bool Answered() const
    {
        char byte = 0;
        return std::all_of(mFds.begin(), mFds.end(),
            [&](int fd) { return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0; });
    }

private:
    std::vector<int> mFds;
};

// SIGTERM ends the daemon with exit code 0 in every state that a peer can
// hold it in; each stop's time is printed and recorded.
TEST(EndToEnd, SigtermEndsTheDaemonInEveryState)
{
    // Generous: the stop itself takes well under a second on an idle machine.
    constexpr auto cStopLimit = 30s;
    // Far below the 30 s a call to IAM may last by its own deadline: a stop
    // that waits for the call, or makes the next one, shows.
    constexpr auto cIAMStopLimit = 10s;
    struct Case {
        std::string name;
        bool fileServer;
        // Brings the started daemon into its state; false when that failed.
        std::function<void(Stand&, const Daemon&)> reach;
        std::chrono::seconds limit = cStopLimit;
        // Before the daemon starts.
        std::function<void(Stand&)> prepare = {};
    };
    // Calls of an IAM method (of a certificate type, when given) so far.
    auto iamCalls = [](Stand& s, const std::string& method, const std::string& type = "") {
        auto calls = s.IAM().Peer().Calls();
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& call) {
            if (call.method != method) {
                return false;
            }
            iampb::GetCertRequest req; // type is the first field of every held request
            return type.empty() || (req.ParseFromString(call.request) && req.type() == type);
        }));
    };
    // Waits until the daemon has made more than count calls of method to IAM.
    auto awaitCall = [&](Stand& s, const Daemon& d, const std::string& method, const std::string& type, size_t count) {
        ASSERT_TRUE(Eventually([&] { return iamCalls(s, method, type) > count; }, cStartLimit)) << d.Log();
    };
    auto renewal = [](int types) {
        cp::RenewCertsNotification n;
        std::vector<cp::RenewCertData> certs;
        for (int i = 0; i < types; ++i) {
            certs.push_back({fmt::format("type{}", i), "0A", {}});
        }
        n.certificates = json::List<cp::RenewCertData>(std::move(certs));
        return json::Marshal(n);
    };
    auto issued = [](int chains) {
        std::vector<cp::IssuedCertData> certs;
        for (int i = 0; i < chains; ++i) {
            certs.push_back({fmt::format("type{}", i), "chain"});
        }
        return json::Marshal(cp::IssuedUnitCerts {json::List<cp::IssuedCertData>(std::move(certs))});
    };
    // IAM holds the applying of the chains of one message.
    auto applyHeld = [&](int chains) {
        return [&, chains](Stand& s, const Daemon& d) {
            ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
            s.IAM().Peer().Hold("ApplyCert");
            ASSERT_FALSE(s.Send("issuedUnitCertificates", issued(chains)));
            ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "ApplyCert", "", 0));
        };
    };
    auto* broker = Broker::Shared();
    bool brokerDown = false;
    // The broker is shared by every test of the run: it is started again
    // whatever happens, once the daemon has ended and before the stand goes.
    struct BrokerBack {
        ~BrokerBack()
        {
            if (down) {
                down = false;
                EXPECT_FALSE(broker->Start());
            }
        }
        Broker* broker;
        bool& down;
    };
    std::optional<StuckDownloads> stuck;
    // With the broker down, 32 messages fill the cloud queue; the next waits
    // for room in a service manager's notification task. Messages of the
    // daemon's own (a unit status still due, say) may hold some of the room,
    // so the requests taken stop at 33 or a few below: once their count holds
    // still for a second, the task waits.
    auto fillCloudQueue = [&](Stand& s, const Daemon& d) {
        brokerDown = true;
        ASSERT_FALSE(broker->Stop());
        // The sender has gone; the connection loop may be busy with a message.
        ASSERT_TRUE(d.WaitForLog("msg=\"AMQP sender closed\"", cStartLimit)) << d.Log();
        for (int i = 0; i < 40; ++i) {
            smpb::SMNotifications n;
            auto* request = n.mutable_instance_state_request();
            request->mutable_instance()->set_service_id(fmt::format("s{}", i));
            request->mutable_instance()->set_subject_id("subject1");
            s.SM("sm1").Peer().Notify(n);
        }
        const std::string taken = "msg=\"Receive SM instance state request\"";
        ASSERT_TRUE(d.WaitForLog(taken, cStartLimit, 28)) << d.Log();
        size_t last = 0;
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(Eventually(
            [&] {
                auto now = Count(d.Log(), taken);
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return now >= 33 || std::chrono::steady_clock::now() - since >= 1s;
            },
            cStartLimit))
            << d.Log();
        // Held, not dropped: the rest of the 40 were never taken.
        ASSERT_LE(last, 33U) << d.Log();
    };
    const Case cases[] = {
        {"steady: every link up", false, [](Stand& s, const Daemon& d) { ASSERT_NO_FATAL_FAILURE(bringUp(s, d)); }},
        {"update managers configured, none connected yet", false,
            [](Stand& s, const Daemon& d) {
                // The first run status reaches the unit status handler, which
                // then asks for the components of managers that are not there.
                s.ReportRunStatus();
                ASSERT_TRUE(d.WaitForLog("msg=\"Receive SM run instances status\"", cStartLimit, 2)) << d.Log();
                ASSERT_TRUE(d.WaitForLog("msg=\"Start AMQP receiver\"", cStartLimit)) << d.Log();
            }},
        {"file server with 50 downloads that stopped reading", true,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                // Sparse: large enough to fill every connection, nothing on disk.
                const auto file = s.WorkingDir() + "/decrypt/stuck.dec";
                std::filesystem::create_directories(s.WorkingDir() + "/decrypt");
                WriteFile(file, "");
                std::filesystem::resize_file(file, 256ULL << 20);
                auto port = static_cast<uint16_t>(
                    std::stoi(s.FileServerAddress().substr(s.FileServerAddress().rfind(':') + 1)));
                ASSERT_NO_FATAL_FAILURE(stuck.emplace().Open(port, "/stuck.dec", 50));
                ASSERT_TRUE(Eventually([&] { return stuck->Answered(); }, cStartLimit)) << d.Log();
            }},
        {"a service manager's notification waits for room in the cloud queue", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                ASSERT_NO_FATAL_FAILURE(fillCloudQueue(s, d));
            }},
        {"the connection loop waits for room in the cloud queue", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                // The loop dispatches issued certificates: held in ApplyCert
                // while the queue fills, it then waits to confirm them.
                auto release = std::make_shared<std::promise<void>>();
                std::shared_future<void> released = release->get_future().share();
                struct Release {
                    ~Release() { p->set_value(); }
                    std::shared_ptr<std::promise<void>> p;
                } guard {release};
                s.IAM().Peer().OnApplyCert([released](const iampb::ApplyCertRequest&, iampb::ApplyCertResponse&) {
                    (void)released.wait_for(cStartLimit);
                    return grpc::Status::OK;
                });
                cp::IssuedUnitCerts certs;
                certs.certificates = {{.type = "online", .certificateChain = "chain"}};
                ASSERT_FALSE(s.Cloud().Publish(s.SystemID() + ".in",
                    fmt::format(
                        R"({{"header":{{"version":4,"systemId":"{}","messageType":"issuedUnitCertificates"}},"data":{}}})",
                        s.SystemID(), json::Marshal(certs))));
                ASSERT_TRUE(
                    Eventually([&] { return !s.IAM().Peer().Requests<iampb::ApplyCertRequest>("ApplyCert").empty(); },
                        cStartLimit))
                    << d.Log();
                ASSERT_NO_FATAL_FAILURE(fillCloudQueue(s, d));
            }},
        {"IAM holds the key of the first of three renewed certificates", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                s.IAM().Peer().Hold("CreateKey");
                ASSERT_FALSE(s.Send("renewCertificatesNotification", renewal(3)));
                ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "CreateKey", "", 0));
            },
            cIAMStopLimit},
        {"IAM holds the applying of the one issued chain", false, applyHeld(1), cIAMStopLimit},
        {"IAM holds the applying of the first of three issued chains", false, applyHeld(3), cIAMStopLimit},
        {"IAM holds the offline key's URLs while a desired status is decrypted", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                const auto before = iamCalls(s, "GetCert", "offline");
                s.IAM().Peer().Hold("GetCert", "offline");
                ASSERT_FALSE(s.Publish({}));
                ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "GetCert", "offline", before));
            },
            cIAMStopLimit},
        {"IAM answers each look-up of a desired status of seven encrypted fields in 3 s", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                cp::DecodedDesiredStatus desired;
                desired.boardConfig.text
                    = R"({"formatVersion": 1, "vendorVersion": "2.0", "devices": [], "resources": []})";
                desired.components = json::List<cp::ComponentInfo>(std::vector<cp::ComponentInfo> {});
                desired.layers = json::List<cp::LayerInfo>(std::vector<cp::LayerInfo> {});
                desired.services = json::List<cp::ServiceInfo>(std::vector<cp::ServiceInfo> {});
                desired.instances = json::List<cp::InstanceInfo>(std::vector<cp::InstanceInfo> {});
                const auto before = iamCalls(s, "GetCert", "offline");
                s.IAM().Peer().Hold("GetCert", "offline", 3s);
                ASSERT_FALSE(s.Publish(desired));
                // The second field's look-up: the first was answered, slowly.
                ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "GetCert", "offline", before + 1));
            },
            cIAMStopLimit},
        {"IAM holds the online certificate's URLs during a reconnect", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                const auto before = iamCalls(s, "GetCert", "online");
                s.IAM().Peer().Hold("GetCert", "online");
                brokerDown = true;
                ASSERT_FALSE(broker->Stop());
                ASSERT_TRUE(d.WaitForLog("msg=\"AMQP error: ", cStartLimit)) << d.Log();
                ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "GetCert", "online", before));
            },
            cIAMStopLimit},
        {"IAM holds the online certificate's URLs as the discovery URLs are taken at start", false,
            [&](Stand& s, const Daemon& d) { ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "GetCert", "online", 0)); },
            cIAMStopLimit, [](Stand& s) { s.IAM().Peer().Hold("GetCert", "online"); }},
        {"IAM holds the offline key's URLs while a package's session key is imported", false,
            [&](Stand& s, const Daemon& d) {
                ASSERT_NO_FATAL_FAILURE(bringUp(s, d));
                auto c1 = s.Component("c1", "2.0", 2, content("c1", 40'000), {.pauseAt = 10'000, .requests = 1});
                ASSERT_FALSE(s.Publish(Firmware({c1})));
                const auto path = Stand::PackagePath(c1.decryptDataStruct);
                ASSERT_TRUE(s.Packages().WaitPaused(path, cStartLimit)) << d.Log();
                // The desired status's fields are decrypted: the next look-up is the package's.
                const auto before = iamCalls(s, "GetCert", "offline");
                s.IAM().Peer().Hold("GetCert", "offline");
                s.Packages().Release(path);
                ASSERT_NO_FATAL_FAILURE(awaitCall(s, d, "GetCert", "offline", before));
            },
            cIAMStopLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Stand::Options opts;
        opts.fileServer = c.fileServer;
        NEED_STAND(stand, dir, opts);
        BrokerBack back {broker, brokerDown};
        if (c.prepare) {
            c.prepare(*stand);
        }
        Daemon daemon(cBinary, *stand);
        ASSERT_NO_FATAL_FAILURE(c.reach(*stand, daemon));

        const auto start = std::chrono::steady_clock::now();
        auto code = daemon.Stop(c.limit);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << "Stopped in " << took.count() << " ms: " << c.name << "\n";
        ::testing::Test::RecordProperty("stop ms: " + c.name, static_cast<int>(took.count()));
        stuck.reset();
        // The next state is measured all the same (a daemon that hangs is killed with its Daemon).
        auto log = daemon.Log();
        EXPECT_EQ(code, std::optional<int>(0)) << "no end within " << c.limit.count() << " s; the log's end:\n"
                                                << log.substr(log.size() - std::min<size_t>(log.size(), 20'000));
    }
}

} // namespace
} // namespace nuv::testing::e2e
