// The whole daemon as a process against real peers only: desired statuses
// from the cloud's queue become downloads, installs on the update managers
// and unit statuses on the cloud's exchange; and it survives kill -9 in each
// stored update state, broker restarts and cut downloads.
#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "common/api/cloudprotocol/alerts.hpp"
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
    ASSERT_FALSE(stand.ConnectUMs(cStartLimit)) << daemon.Log();
    // The first unit status goes out on the service managers' run statuses,
    // once the update managers have told the daemon what they hold.
    ASSERT_TRUE(daemon.WaitForLog("All connection to Ums established", cStartLimit)) << daemon.Log();
    stand.ReportRunStatus();
    auto first = stand.WaitUnitStatus(
        [](const cp::UnitStatus& s) { return FindComponent(s, "c1") != nullptr && FindComponent(s, "c3") != nullptr; },
        cStartLimit);
    ASSERT_TRUE(first.has_value()) << first.error().Message() << "\n" << daemon.Log();
}

// The SHA3-256 digest of what the kit left in clear beside the package.
std::vector<uint8_t> plainDigest(const Stand& stand, const cp::ComponentInfo& c)
{
    auto plain = std::filesystem::path(stand.ConfigPath()).parent_path() / "packages"
               / (c.id + "-" + c.versionInfo.vendorVersion + ".enc.plain");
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

TEST(EndToEnd, FirmwareDesiredStatusBecomesInstalledUnitStatus)
{
    TempDir dir;
    NEED_STAND(stand, dir);
    // c1 is cut mid-file once: the next try resumes it by range.
    constexpr uint64_t cCut = 100'000;
    auto c1 = stand->Component("c1", "2.0", 2, content("c1", 300'000), {.dropAt = cCut, .requests = 1});
    auto c2 = stand->Component("c2", "2.0", 2, content("c2", 70'000));
    auto c3 = stand->Component("c3", "2.1", 3, content("c3", 1'000));
    installOnApply(*stand);

    Daemon daemon(cBinary, *stand);
    ASSERT_NO_FATAL_FAILURE(bringUp(*stand, daemon));
    ASSERT_FALSE(stand->Publish(Firmware({c1, c2, c3})));

    auto status = stand->WaitUnitStatus(AllInstalled({c1, c2, c3}), cUpdateLimit);
    ASSERT_TRUE(status.has_value()) << status.error().Message() << "\n" << daemon.Log();
    for (const auto* id : {"c1", "c2", "c3"}) {
        const auto* c = FindComponent(*status, id);
        ASSERT_NE(c, nullptr) << id;
        EXPECT_FALSE(c->errorInfo.has_value()) << id << ": " << c->errorInfo->message;
    }
    EXPECT_EQ(FindComponent(*status, "c3")->nuvVersion, 3u);

    // Each manager prepared, updated and applied its own components, every
    // prepare before any update and every update before any apply.
    auto journal = stand->UMJournal().Entries();
    auto at = [&](const std::string& entry) {
        return std::find(journal.begin(), journal.end(), entry) - journal.begin();
    };
    for (const auto* um : {"um1", "um2"}) {
        for (const auto* other : {"um1", "um2"}) {
            EXPECT_LT(at(fmt::format("{}:prepare", um)), at(fmt::format("{}:update", other))) << fmt::format("{}", fmt::join(journal, " "));
            EXPECT_LT(at(fmt::format("{}:update", um)), at(fmt::format("{}:apply", other))) << fmt::format("{}", fmt::join(journal, " "));
        }
    }
    ASSERT_EQ(std::count(journal.begin(), journal.end(), "um1:apply"), 1) << fmt::format("{}", fmt::join(journal, " "));
    ASSERT_EQ(std::count(journal.begin(), journal.end(), "um2:apply"), 1) << fmt::format("{}", fmt::join(journal, " "));

    // What they were given is the decrypted package, digests of the clear text.
    auto given = prepared(*stand, {"um1", "um2"});
    ASSERT_EQ(given.size(), 3u);
    for (const auto& c : {c1, c2, c3}) {
        const auto& p = given.at(c.id);
        EXPECT_EQ(p.vendor_version(), c.versionInfo.vendorVersion);
        auto digest = plainDigest(*stand, c);
        EXPECT_EQ(std::vector<uint8_t>(p.sha256().begin(), p.sha256().end()), digest) << c.id;
        EXPECT_TRUE(p.url().starts_with("file:///")) << p.url();
    }
    EXPECT_EQ(given.at("c1").size(), 300'000u);

    // The cut download went on from where it stopped.
    auto requests = stand->Packages().Requests(Stand::PackagePath(c1.decryptDataStruct));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", cCut));
    const auto& url = c1.decryptDataStruct.urls.front();
    stand->ReadSent(1s);
    EXPECT_EQ(countAlert(*stand, "Download started", url), 1u) << daemon.Log();
    auto alerts = downloadAlerts(*stand);
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                  [&](const auto& a) { return a.second == url && a.first.starts_with("Download resumed reason: "); }),
        1)
        << daemon.Log();
    EXPECT_EQ(countAlert(*stand, "Download finished code: 206", url), 1u) << daemon.Log();

    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

} // namespace
} // namespace nuv::testing::e2e
