/*
 * Tests the resource monitor against fixture /proc files, fake traffic, alert and monitoring
 * senders, and a manual clock that the Rig moves on one due tick at a time. Each test starts a
 * monitor with a copy of the Rig's options, advances to the next send, and checks what was sent or
 * logged. Together they cover CPU and RAM arithmetic, failing measurements, send timing, alert
 * rules and their order, option checks, and Close. One test compares the figures with the real
 * system's free and df output.
 */
#include "common/resourcemonitor/resourcemonitor.hpp"

#include <deque>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/process.hpp"

namespace nuv::resourcemonitor {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// The manual clock's wall time at zero; alert and send timestamps are checked as offsets from it.
const sync::SystemTime cWallStart {1700000000s};

class FakeAlerts : public AlertSender {
public:
    // Sends can arrive while the test reads, so every access goes through the lock.
    void SendAlert(const cloudprotocol::AlertItem& alert) override
    {
        std::lock_guard lock(mMutex);
        mAlerts.push_back(alert);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the monitor keeps
    // sending.
    std::vector<cloudprotocol::AlertItem> Alerts()
    {
        std::lock_guard lock(mMutex);
        return mAlerts;
    }

private:
    std::mutex mMutex;
    std::vector<cloudprotocol::AlertItem> mAlerts;
};

class FakeMonitoring : public MonitoringSender {
public:
    void SendMonitoringData(const cloudprotocol::MonitoringData& data) override
    {
        std::lock_guard lock(mMutex);
        mData.push_back(data);
    }
    // A copy taken under the lock, like FakeAlerts::Alerts.
    std::vector<cloudprotocol::MonitoringData> Data()
    {
        std::lock_guard lock(mMutex);
        return mData;
    }

private:
    std::mutex mMutex;
    std::vector<cloudprotocol::MonitoringData> mData;
};

// Gives the next of its values at each poll, then the last one again.
class FakeTraffic : public TrafficMonitoring {
public:
    explicit FakeTraffic(std::vector<uint64_t> in) : mIn(in.begin(), in.end()) {}

    nuverrors::Result<TrafficCounters> GetSystemTraffic() override
    {
        std::lock_guard lock(mMutex);
        // With no values, every poll fails, so each poll takes the monitor's error path.
        if (mIn.empty()) {
            return nuverrors::New("no counters");
        }
        auto value = mIn.front();
        if (mIn.size() > 1) {
            mIn.pop_front();
        }
        // Out is always in + 1, so a test can tell the two apart: a poll of 20 is sent as in 20
        // and out 21.
        return TrafficCounters {.in = value, .out = value + 1};
    }
    nuverrors::Result<TrafficCounters> GetInstanceTraffic(const std::string&) override
    {
        return nuverrors::New("no instances");
    }

private:
    std::mutex mMutex;
    std::deque<uint64_t> mIn;
};

// All counters are zero, so the first measurement has no busy time.
constexpr const char* cIdleStat = "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\nintr 1 2 3\n";
// Total 1000 kB less 600 kB available gives a RAM figure of 400 kB, the 409600 bytes the tests
// expect.
constexpr const char* cMeminfo = "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     600 kB\n"
                                 "Buffers:           10 kB\nCached:           300 kB\n";

// A monitor over fixture /proc files, a temporary working directory and a
// manual clock, with its time moved on tick by tick.
struct Rig {
    Rig()
    {
        testing::WriteFile(proc / "stat", cIdleStat);
        testing::WriteFile(proc / "meminfo", cMeminfo);
        // A one-hour send period means nothing is sent unless a test shortens it.
        cfg.pollPeriod = 10s;
        cfg.sendPeriod = 1h;
        cfg.workingDir = workDir.Path();
    }
    ~Rig() { Stop(); }

    void Start(TrafficMonitoring* traffic = nullptr, const std::string& procDir = "")
    {
        // A copy, so changes to rig.cfg after Start take effect only at the next Start.
        auto opts = cfg;
        opts.procDir = procDir.empty() ? proc.Path() : procDir;
        auto res = ResourceMonitor::New(alerts, monitoring, traffic, clock, opts);
        // ASSERT returns from Start only; the test goes on with a null monitor.
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        monitor = std::move(*res);
        // Advance and NextSend count ticks from this monitor's start, not from the Rig's.
        started = elapsed;
    }

    void Stop()
    {
        // Destroying the monitor shuts it down; the deadline fails the test if that hangs.
        testing::Deadline deadline("ResourceMonitor::Close");
        monitor.reset();
    }

    // Moves time on by d, one tick at a time, each time until the monitor
    // waits for both tickers again: every poll and send due has happened.
    void Advance(sync::Duration d)
    {
        const auto poll = cfg.pollPeriod;
        const auto send = cfg.sendPeriod;
        const auto end = elapsed + d;
        while (elapsed < end) {
            auto since = elapsed - started;
            // The next instant is the earliest of the next poll, the next send and the end. With
            // poll 10 s, send 25 s and d = 25 s from the start, the steps land at 10, 20 and 25 s.
            auto next = std::min({started + (since / poll + 1) * poll, started + (since / send + 1) * send, end});
            clock.Advance(next - elapsed);
            elapsed = next;
            // Two sleepers are the poll and send tickers, both waiting again after handling this
            // tick.
            ASSERT_FALSE(clock.WaitForSleepers(2));
        }
    }

    // Runs up to the next send and returns what it sent.
    cloudprotocol::MonitoringData NextSend()
    {
        const auto send = cfg.sendPeriod;
        auto since = elapsed - started;
        auto before = monitoring.Data().size();
        // Runs to the next multiple of the send period strictly after now. With send 25 s and 25 s
        // already gone, it advances another 25 s.
        Advance((since / send + 1) * send - since);
        auto data = monitoring.Data();
        EXPECT_EQ(data.size(), before + 1);
        // The default value avoids calling back() on an empty list once the EXPECT above has
        // already failed.
        return data.empty() ? cloudprotocol::MonitoringData {} : data.back();
    }

    testing::TempDir proc;
    testing::TempDir workDir;
    Options cfg;
    sync::ManualClock clock {cWallStart};
    sync::Duration elapsed {};
    sync::Duration started {};
    FakeAlerts alerts;
    FakeMonitoring monitoring;
    std::unique_ptr<ResourceMonitor> monitor;
};

TEST(ResourceMonitor, CPUIsTheBusyShareOfEveryCPUSinceTheLastPoll)
{
    Rig rig;
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        uint64_t want;
    };
    // Each share is busy over total time between the two rows, rounded half up. A quarter busy:
    // busy 50 + 50 = 100, idle 300, giving 100 / 400 = 25. Iowait counts as idle: 10 / (10 + 50 +
    // 40) = 10. Guest time is already inside user time: 50 / 100 = 50. One eighth is 12.5, rounded
    // to 13. Counters that went back give 0.
    const Case cases[] = {
        {"a quarter busy", "cpu  100 0 100 800 0 0 0 0 0 0", "cpu  150 0 150 1100 0 0 0 0 0 0", 25},
        {"iowait is idle", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  10 0 0 50 40 0 0 0 0 0", 10},
        {"nice, irq, softirq and steal are busy", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  0 5 0 65 0 10 10 10 0 0", 35},
        {"guest time is counted once", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  50 0 0 50 0 0 0 0 40 0", 50},
        {"a half rounds up", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  1 0 0 7 0 0 0 0 0 0", 13},
        {"three eighths", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  3 0 0 5 0 0 0 0 0 0", 38},
        {"just below a half", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  1 0 0 999 0 0 0 0 0 0", 0},
        {"all busy", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  7 0 3 0 0 0 0 0 0 0", 100},
        {"no time passed", "cpu  5 0 5 10 0 0 0 0 0 0", "cpu  5 0 5 10 0 0 0 0 0 0", 0},
        {"counters went back", "cpu  500 0 0 500 0 0 0 0 0 0", "cpu  10 0 0 20 0 0 0 0 0 0", 0},
        {"an old kernel's four fields", "cpu  0 0 0 0", "cpu  30 0 0 70", 30},
    };
    // The send falls on the poll's tick, so each NextSend returns the one poll after Start.
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cpu0 row differs between before and after. Only the aggregate "cpu " row may count,
        // or the results would change. The monitor must take its baseline from the file as it
        // stands at Start.
        testing::WriteFile(rig.proc / "stat", std::string(c.before) + "\ncpu0 1 2 3 4\n");
        rig.Start();
        testing::WriteFile(rig.proc / "stat", std::string(c.after) + "\ncpu0 9 9 9 9\n");
        EXPECT_EQ(rig.NextSend().global.cpu, c.want);
        rig.Stop();
    }

    // Each poll measures from the previous one.
    testing::WriteFile(rig.proc / "stat", "cpu  0 0 0 0 0 0 0 0 0 0\n");
    rig.Start();
    // Deltas against the previous poll: 10/100 gives 10; busy 60 and idle 40 give 60; then only
    // idle time passes, giving 0.
    for (auto [line, want] : {std::pair {"cpu  10 0 0 90 0 0 0 0 0 0\n", 10}, {"cpu  70 0 0 130 0 0 0 0 0 0\n", 60},
             {"cpu  70 0 0 230 0 0 0 0 0 0\n", 0}}) {
        testing::WriteFile(rig.proc / "stat", line);
        EXPECT_EQ(rig.NextSend().global.cpu, static_cast<uint64_t>(want)) << line;
    }
}

TEST(ResourceMonitor, RAMIsWhatIsNotAvailable)
{
    Rig rig;
    struct Case {
        const char* name;
        const char* meminfo;
        uint64_t want;
        bool fails;
    };
    // RAM is total less available, in bytes. Without MemAvailable, MemFree stands in: (1000 - 250)
    // × 1024. Available above total clamps to 0. A missing total or a malformed number logs the
    // error and sends 0.
    const Case cases[] = {
        {"total less available", cMeminfo, 400 * 1024, false},
        {"an old kernel without MemAvailable", "MemTotal: 1000 kB\nMemFree: 250 kB\nBuffers: 5 kB\n", 750 * 1024,
            false},
        {"more available than total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 0, false},
        {"no total", "MemFree: 250 kB\nMemAvailable: 600 kB\n", 0, true},
        {"a broken number", "MemTotal: 10x0 kB\nMemAvailable: 600 kB\n", 0, true},
    };
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        testing::WriteFile(rig.proc / "meminfo", c.meminfo);
        rig.Start();
        EXPECT_EQ(rig.NextSend().global.ram, c.want);
        EXPECT_EQ(logs.Text().find("Can't get system RAM: ") != std::string::npos, c.fails) << logs.Text();
        rig.Stop();
    }
}

// Returns the column-th whitespace-separated word of the first line starting with rowStart. Word 0
// is the row label, so in free's "Mem:" row, column 1 is total and column 2 is used.
uint64_t Column(const std::string& text, const std::string& rowStart, size_t column)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(rowStart)) {
            continue;
        }
        std::istringstream words(line);
        std::string word;
        for (size_t i = 0; i <= column; ++i) {
            words >> word;
        }
        return std::stoull(word);
    }
    ADD_FAILURE() << "no row " << rowStart << " in " << text;
    return 0;
}

// Starts inverted, so the first Add sets both low and high to that value.
struct Bracket {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    void Add(uint64_t v)
    {
        low = std::min(low, v);
        high = std::max(high, v);
    }
};

TEST(ResourceMonitor, FiguresOfTheRealSystemAgreeWithFreeAndDf)
{
    Rig rig;
    // The other tests of the run use memory and disk meanwhile: the figures
    // must lie within what free and df say just before and just after.
    auto free = [] {
        auto res = testing::Run("/usr/bin/free", {"-b"});
        EXPECT_EQ(res.code, 0) << res.err;
        return res.out;
    };
    auto df = [&rig] {
        auto res = testing::Run("/usr/bin/df", {"-B1", "--output=used", rig.workDir.Path()});
        EXPECT_EQ(res.code, 0) << res.err;
        // A heading, then the figure.
        return std::stoull(res.out.substr(res.out.find('\n') + 1));
    };
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    // The real /proc, with disk usage measured for the work directory, the same directory df is
    // asked about.
    rig.Start(nullptr, "/proc");

    Bracket ram;
    Bracket disk;
    auto before = free();
    ram.Add(Column(before, "Mem:", 2));
    disk.Add(df());
    auto data = rig.NextSend();
    auto after = free();
    ram.Add(Column(after, "Mem:", 2));
    disk.Add(df());

    auto totalRAM = Column(after, "Mem:", 1);
    // The slack is 2% of total RAM plus 64 MiB. On 8 GiB that is about 164 MiB + 64 MiB either
    // side of the free bracket.
    const uint64_t ramSlack = totalRAM / 50 + (64 << 20);
    const uint64_t diskSlack = 256 << 20;
    EXPECT_GE(data.global.ram + ramSlack, ram.low);
    EXPECT_LE(data.global.ram, ram.high + ramSlack);
    EXPECT_GE(data.global.usedDisk + diskSlack, disk.low);
    EXPECT_LE(data.global.usedDisk, disk.high + diskSlack);
    EXPECT_LE(data.global.cpu, 100u);
}

TEST(ResourceMonitor, AFailingDiskMeasurementIsLoggedAtEveryPoll)
{
    Rig rig;
    // An empty path, a missing directory, and a path with an embedded NUL: the std::string of 3
    // characters keeps the "\0".
    for (const auto& dir : {std::string(), rig.workDir / "missing", rig.workDir.Path() + std::string("\0/x", 3)}) {
        SCOPED_TRACE(dir);
        testing::LogCapture logs;
        rig.cfg.workingDir = dir;
        // Three 10 s polls fall within the 30 s before the send, so the failure must be logged
        // three times, once per poll.
        rig.cfg.sendPeriod = 30s;
        rig.Start();
        EXPECT_EQ(rig.NextSend().global.usedDisk, 0u);
        auto text = logs.Text();
        size_t count = 0;
        for (auto pos = text.find("Can't get system Disk usage: "); pos != std::string::npos;
             pos = text.find("Can't get system Disk usage: ", pos + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3u) << text;
        rig.Stop();
    }
}

TEST(ResourceMonitor, ASendCarriesTheLatestPollOnly)
{
    FakeTraffic traffic({10, 20, 30, 40});
    Rig rig;
    // Polls at 10 and 20 s read 10 and 20; the send at 25 s carries only the 20, not an average.
    rig.cfg.sendPeriod = 25s;
    rig.Start(&traffic);
    // Two polls, then the send: the second poll's counters, no averaging.
    auto data = rig.NextSend();
    EXPECT_EQ(data.global.inTraffic, 20u);
    EXPECT_EQ(data.global.outTraffic, 21u);
    EXPECT_EQ(data.global.ram, 400u * 1024);
    // Stamped with the send's wall time, not the poll's.
    EXPECT_TRUE(data.timestamp.Equal(json::Timestamp::FromSysTime(cWallStart + 25s)));
    EXPECT_TRUE(data.serviceInstances.empty());
}

TEST(ResourceMonitor, ASendBeforeTheFirstPollSendsZeros)
{
    FakeTraffic traffic({10});
    Rig rig;
    // The send at 3 s comes before the first poll at 10 s.
    rig.cfg.sendPeriod = 3s;
    rig.Start(&traffic);
    auto data = rig.NextSend();
    EXPECT_EQ(data.global, cloudprotocol::GlobalMonitoringData {});
}

TEST(ResourceMonitor, AFailingTrafficSourceIsLoggedAndGivesZero)
{
    testing::LogCapture logs;
    FakeTraffic traffic({});
    Rig rig;
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    rig.Start(&traffic);
    auto data = rig.NextSend();
    EXPECT_EQ(data.global.inTraffic, 0u);
    EXPECT_NE(logs.Text().find("Can't get system traffic value: no counters"), std::string::npos) << logs.Text();
    // The failed traffic still lets the rest of the data be logged, with RAM at the fixture's
    // 409600.
    EXPECT_NE(logs.Text().find("msg=\"Monitoring data\" CPU=0 RAM=409600 Disk="), std::string::npos) << logs.Text();
}

// Polls every 10 s with the given inTraffic values and returns the alerts as
// (poll number from 1, value).
std::vector<std::pair<int, uint64_t>> RunRule(const nuvtypes::AlertRule& rule, const std::vector<uint64_t>& values)
{
    FakeTraffic traffic(values);
    Rig rig;
    rig.cfg.alertRules.inTraffic = rule;
    rig.Start(&traffic);
    // One poll per value, so the n-th value is read at n × 10 s.
    rig.Advance(static_cast<int64_t>(values.size()) * rig.cfg.pollPeriod);
    rig.Stop();

    std::vector<std::pair<int, uint64_t>> out;
    for (const auto& alert : rig.alerts.Alerts()) {
        EXPECT_EQ(alert.tag, "systemQuotaAlert");
        const auto& quota = std::get<cloudprotocol::SystemQuotaAlert>(alert.payload);
        EXPECT_EQ(quota.parameter, "inTraffic");
        // Stamped with the time of the check.
        auto at = alert.timestamp.ToSysTime() - cWallStart;
        // The alert's offset from the wall start, divided by 10 s, gives the poll number, from 1.
        EXPECT_EQ(at % 10s, 0s);
        out.emplace_back(static_cast<int>(at / 10s), quota.value);
    }
    return out;
}

TEST(ResourceMonitor, OneAlertPerExcursion)
{
    using Alerts = std::vector<std::pair<int, uint64_t>>;
    struct Case {
        const char* name;
        nuvtypes::AlertRule rule;
        std::vector<uint64_t> values;
        Alerts want;
    };
    const nuvtypes::AlertRule band {.minTimeout = 30s, .minThreshold = 60, .maxThreshold = 80};
    // Values at or above the maximum start the timer, staying in the band keeps it running, and
    // only a value below the minimum re-arms. Case one: 85 at poll 1 starts the timer, and poll 4
    // is 30 s later, giving an alert with 70. The 50 at poll 7 re-arms; 85 at poll 8 starts again,
    // and poll 11 alerts with 90. Reaching exactly the maximum counts (80 at poll 4 in case
    // three). When both checks hold, as with 0 against a minimum of 10 and a maximum of 0, the
    // reset wins.
    const Case cases[] = {
        {"the band keeps the timer running; below the minimum re-arms", band,
            {85, 85, 70, 70, 65, 65, 50, 85, 70, 70, 90}, {{4, 70}, {11, 90}}},
        {"below the minimum before the time is up", band, {85, 85, 50, 70, 70, 70, 70}, {}},
        {"no minimum time", {.minTimeout = 0s, .minThreshold = 60, .maxThreshold = 80}, {85, 90, 50, 80},
            {{1, 85}, {4, 80}}},
        {"zero thresholds start at once", {.minTimeout = 30s, .minThreshold = 0, .maxThreshold = 0}, {0, 0, 0, 0, 0, 0},
            {{4, 0}}},
        {"a minimum above zero resets what a zero maximum starts",
            {.minTimeout = 0s, .minThreshold = 10, .maxThreshold = 0}, {0, 0, 0}, {}},
        {"a higher maximum is never reached", {.minTimeout = 0s, .minThreshold = 0, .maxThreshold = 100}, {0, 99, 0},
            {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunRule(c.rule, c.values), c.want);
    }
}

TEST(ResourceMonitor, EveryRuleHasItsProcessorInTableOrder)
{
    testing::LogCapture logs;
    FakeTraffic traffic({7});
    Rig rig;
    const nuvtypes::AlertRule atOnce {.minTimeout = 0s, .minThreshold = 0, .maxThreshold = 0};
    // Rules are given here in a different order from the one expected below, so the order of
    // alerts comes from the monitor, not from the options.
    rig.cfg.alertRules = {.ram = atOnce, .cpu = atOnce, .usedDisk = atOnce, .inTraffic = atOnce, .outTraffic = atOnce};
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    rig.Start(&traffic);
    // One busy to three idle gives the 25 expected for CPU.
    testing::WriteFile(rig.proc / "stat", "cpu  1 0 0 3 0 0 0 0 0 0\n");
    auto data = rig.NextSend();

    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& alert : rig.alerts.Alerts()) {
        const auto& quota = std::get<cloudprotocol::SystemQuotaAlert>(alert.payload);
        got.emplace_back(quota.parameter, quota.value);
    }
    using Got = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(got, (Got {{"cpu", 25}, {"ram", uint64_t {400 * 1024}}, {"disk", data.global.usedDisk}, {"inTraffic", 7},
                       {"outTraffic", 8}}));
    auto text = logs.Text();
    for (auto name : {"System CPU", "System RAM", "System Disk", "IN Traffic", "OUT Traffic"}) {
        EXPECT_NE(text.find(fmt::format("msg=\"{} alert\" value=", name)), std::string::npos) << name;
    }

    // No rule, no processor.
    rig.Stop();
    // With no rules, no further alerts may come; the five from the first run stay the only ones.
    rig.cfg.alertRules = {};
    rig.Start(&traffic);
    rig.NextSend();
    EXPECT_EQ(rig.alerts.Alerts().size(), 5u);
}

TEST(ResourceMonitor, NewRefusesPeriodsThatCannotTick)
{
    Rig rig;
    struct Case {
        const char* name;
        sync::Duration send;
        sync::Duration poll;
        std::string want;
    };
    // Each message names the option and repeats the refused value.
    const Case cases[] = {
        {"zero send period", 0s, 1s, "sendPeriod must be greater than zero, not 0s"},
        {"negative poll period", 1s, -2s, "pollPeriod must be greater than zero, not -2s"},
        {"missing poll period", 1s, 0s, "pollPeriod must be greater than zero, not 0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.cfg.sendPeriod = c.send;
        rig.cfg.pollPeriod = c.poll;
        auto res = ResourceMonitor::New(rig.alerts, rig.monitoring, nullptr, rig.clock, rig.cfg);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.want);
    }
}

TEST(ResourceMonitor, CloseStopsBothTickers)
{
    Rig rig;
    rig.cfg.sendPeriod = rig.cfg.pollPeriod;
    rig.Start();
    rig.NextSend();
    {
        testing::Deadline deadline("Close");
        rig.monitor->Close();
        // A second Close must return at once; the deadline catches a hang.
        rig.monitor->Close();
    }
    // No timers left means neither ticker can fire. The hour that follows must add nothing to the
    // one send already made.
    EXPECT_EQ(rig.clock.Timers(), 0u);
    rig.clock.Advance(1h);
    EXPECT_EQ(rig.monitoring.Data().size(), 1u);
}

} // namespace
} // namespace nuv::resourcemonitor
