/*
 * Measures the unit's CPU, memory and disk use, plus network traffic when a source is given, then
 * raises quota alerts and forwards the measurements. New checks the options and starts one task.
 * That task's run waits on two tickers, calling poll at the poll period and send at the send
 * period. poll fills the shared GlobalMonitoringData under mMutex and runs each configured
 * AlertProcessor against it, and send hands a copy made under the same mutex to the monitoring
 * sender. Close, also called by the destructor, cancels the task and waits for it once.
 */
#include "common/resourcemonitor/resourcemonitor.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>

#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/chan.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::resourcemonitor {

namespace {

// Enough for /proc/stat of a machine with thousands of CPUs and interrupts.
constexpr size_t cMaxProcFileSize = 16 * 1024 * 1024;

using Global = cloudprotocol::GlobalMonitoringData;

// Links one measured value to its optional rule in ServiceAlertRules, to its member in the
// monitoring data, and to the parameter name sent in its alerts; the member pointers let one loop
// handle every row.
struct ProcessorKind {
    std::string_view name;
    std::optional<nuvtypes::AlertRule> nuvtypes::ServiceAlertRules::*rule;
    uint64_t Global::*source;
    std::string_view parameter;
};

// The constructor makes a processor only for the rows whose rule is set, in this order, which is
// also the order in which poll checks them.
constexpr ProcessorKind cProcessorKinds[] = {
    {"System CPU", &nuvtypes::ServiceAlertRules::cpu, &Global::cpu, "cpu"},
    {"System RAM", &nuvtypes::ServiceAlertRules::ram, &Global::ram, "ram"},
    {"System Disk", &nuvtypes::ServiceAlertRules::usedDisk, &Global::usedDisk, "disk"},
    {"IN Traffic", &nuvtypes::ServiceAlertRules::inTraffic, &Global::inTraffic, "inTraffic"},
    {"OUT Traffic", &nuvtypes::ServiceAlertRules::outTraffic, &Global::outTraffic, "outTraffic"},
};

// Returns the next word bounded by spaces, tabs or a newline, and leaves text at that delimiter;
// an empty result means there is no word. For example, "  12 kB" gives "12" and leaves " kB".
// Leading newlines are not skipped: text that starts with one gives an empty word and stays
// unchanged, so callers pass single lines.
std::string_view nextWord(std::string_view& text)
{
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    auto end = text.find_first_of(" \t\n");
    auto word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

// Accepts only a nonempty run of decimal digits that fits in a uint64. from_chars takes no sign
// for an unsigned type, and the end check refuses trailing text such as "12kB". The error names
// what, which callers pass as the file path.
nuverrors::Result<uint64_t> parseNumber(std::string_view word, std::string_view what)
{
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || word.empty()) {
        return nuverrors::Errorf("bad {} value \"{}\"", what, word);
    }
    return value;
}

// "Jan _2 15:04:05" in local time.
std::string stampText(sync::SystemTime t)
{
    auto secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm {};
    localtime_r(&secs, &tm);
    char buf[32];
    auto n = std::strftime(buf, sizeof(buf), "%b %e %H:%M:%S", &tm);
    return std::string(buf, n);
}

} // namespace

// The tickers are built from the two periods, so those are checked first, and procDir must pass
// fs::CheckPath before anything is built. The task holds a plain pointer, and Close, which the
// destructor calls, waits for the task before any member is destroyed.
nuverrors::Result<std::unique_ptr<ResourceMonitor>> ResourceMonitor::New(AlertSender& alertSender,
    MonitoringSender& monitoringSender, TrafficMonitoring* traffic, sync::Clock& clock, const Options& opts)
{
    log::Debug("Create monitor");

    if (opts.sendPeriod <= sync::Duration::zero()) {
        return nuverrors::Errorf(
            "sendPeriod must be greater than zero, not {}", nuvtypes::Duration(opts.sendPeriod).String());
    }
    if (opts.pollPeriod <= sync::Duration::zero()) {
        return nuverrors::Errorf(
            "pollPeriod must be greater than zero, not {}", nuvtypes::Duration(opts.pollPeriod).String());
    }
    NUV_TRY(fs::CheckPath(opts.procDir));

    std::unique_ptr<ResourceMonitor> monitor(new ResourceMonitor(alertSender, monitoringSender, traffic, clock, opts));
    monitor->mTasks.Go([self = monitor.get()](const sync::Context& ctx) { self->run(ctx); });
    return monitor;
}

ResourceMonitor::ResourceMonitor(AlertSender& alertSender, MonitoringSender& monitoringSender,
    TrafficMonitoring* traffic, sync::Clock& clock, const Options& opts)
    : mAlertSender(alertSender)
    , mMonitoringSender(monitoringSender)
    , mTrafficMonitoring(traffic)
    , mClock(clock)
    , mOptions(opts)
    , mPollTicker(clock, opts.pollPeriod)
    , mSendTicker(clock, opts.sendPeriod)
{
    for (const auto& kind : cProcessorKinds) {
        if (const auto& rule = opts.alertRules.*kind.rule) {
            mAlertProcessors.push_back(
                {std::string(kind.name), kind.source, std::string(kind.parameter), *rule, std::nullopt, false});
        }
    }
    // The first poll's CPU figure is measured from here; without a reading, from boot.
    if (auto times = readCPUTimes()) {
        mLastCPU = *times;
    }
}

void ResourceMonitor::Close()
{
    // Users may call Close and the destructor calls it again; later calls do nothing, and
    // concurrent calls wait for the first. Wait blocks until run has returned, so no tick handler
    // runs afterwards.
    std::call_once(mCloseOnce, [this] {
        log::Debug("Close monitor");
        mTasks.Cancel();
        // The task returns nothing, so there is no error to take.
        static_cast<void>(mTasks.Wait());
    });
}

// Each Select waits for whichever ticker fires and runs its handler; the loop ends when Select
// returns false.
void ResourceMonitor::run(const sync::Context& ctx)
{
    auto onPoll = [this] { poll(); };
    auto onSend = [this] {
        // A poll due at the same time goes first, so the send carries it.
        if (mPollTicker.Take()) {
            poll();
        }
        send();
    };
    while (sync::Select(ctx, sync::OnTick(mPollTicker, onPoll), sync::OnTick(mSendTicker, onSend))) {}
}

// A failed reading is logged and its value set to 0, so a later send does not repeat an older
// figure. Without a traffic source, the traffic values are left as they were. All processors are
// checked against one clock reading.
void ResourceMonitor::poll()
{
    std::lock_guard lock(mMutex);
    auto& data = mGlobalMonitoringData;

    if (auto cpu = getCPU()) {
        data.cpu = *cpu;
    } else {
        log::Errorf("Can't get system CPU: {}", cpu.error());
        data.cpu = 0;
    }
    if (auto ram = getRAM()) {
        data.ram = *ram;
    } else {
        log::Errorf("Can't get system RAM: {}", ram.error());
        data.ram = 0;
    }
    if (auto disk = getDisk()) {
        data.usedDisk = *disk;
    } else {
        log::Errorf("Can't get system Disk usage: {}", disk.error());
        data.usedDisk = 0;
    }
    if (mTrafficMonitoring != nullptr) {
        if (auto traffic = mTrafficMonitoring->GetSystemTraffic()) {
            data.inTraffic = traffic->in;
            data.outTraffic = traffic->out;
        } else {
            log::Errorf("Can't get system traffic value: {}", traffic.error());
            data.inTraffic = 0;
            data.outTraffic = 0;
        }
    }

    log::Debug("Monitoring data", {{"CPU", data.cpu}, {"RAM", data.ram}, {"Disk", data.usedDisk},
                                      {"IN", data.inTraffic}, {"OUT", data.outTraffic}});

    // now measures how long a value stays high; wallNow only stamps the log line and the alert.
    auto now = mClock.Now();
    auto wallNow = mClock.SystemNow();
    for (auto& processor : mAlertProcessors) {
        checkAlert(processor, now, wallNow);
    }
}

// Timing starts when the value reaches maxThreshold. It is cleared, which re-arms the alert, only
// when the value falls below minThreshold; values in between keep the timer running. One alert is
// sent per episode once minTimeout has passed, checked only at polls. With rule {30s, 40, 90}: 95
// at 0 s starts the timer, 60 at 10 s keeps it, 92 at 30 s sends the alert, and nothing more is
// sent until a value falls under 40.
void ResourceMonitor::checkAlert(AlertProcessor& processor, sync::TimePoint now, sync::SystemTime wallNow)
{
    auto value = mGlobalMonitoringData.*processor.source;
    const auto& rule = processor.rule;

    if (value >= rule.maxThreshold && !processor.thresholdTime) {
        processor.thresholdTime = now;
    }
    if (value < rule.minThreshold && processor.thresholdTime) {
        processor.thresholdTime.reset();
        processor.thresholdDetected = false;
    }
    if (processor.thresholdTime && now - *processor.thresholdTime >= rule.minTimeout.Std()
        && !processor.thresholdDetected) {
        auto time = stampText(wallNow);
        log::Debug(processor.name + " alert", {{"value", value}, {"time", time}});
        processor.thresholdDetected = true;
        // This runs inside poll's lock, so SendAlert is called with mMutex held.
        mAlertSender.SendAlert({.timestamp = json::Timestamp::FromSysTime(wallNow),
            .tag = std::string(cloudprotocol::cAlertTagSystemQuotaAlert),
            .payload = cloudprotocol::SystemQuotaAlert {processor.parameter, value}});
    }
}

// Copies the snapshot under mMutex so a poll cannot change it halfway; SendMonitoringData is also
// called with the lock held.
void ResourceMonitor::send()
{
    std::lock_guard lock(mMutex);
    cloudprotocol::MonitoringData data;
    data.timestamp = json::Timestamp::FromSysTime(mClock.SystemNow());
    data.global = mGlobalMonitoringData;
    mMonitoringSender.SendMonitoringData(data);
}

// Sums the first line of <procDir>/stat: total is the sum of every field read, and busy is total
// minus idle and iowait. For example, "cpu 100 0 50 800 50" gives total 1000 and busy 150. With
// exactly four fields, iowait stays 0.
nuverrors::Result<ResourceMonitor::CPUTimes> ResourceMonitor::readCPUTimes()
{
    auto path = fs::JoinPath(mOptions.procDir, "stat");
    NUV_TRY_ASSIGN(auto text, fs::ReadFile(path, cMaxProcFileSize));

    std::string_view rest = text;
    if (nextWord(rest) != "cpu") {
        return nuverrors::Errorf("{}: no cpu line first", path);
    }
    // user nice system idle iowait irq softirq steal guest guest_nice; the
    // guest times are already counted in user and nice.
    uint64_t fields[8] = {};
    size_t count = 0;
    // Only the aggregate first line is read; the per-CPU lines below it are ignored.
    auto line = rest.substr(0, rest.find('\n'));
    for (auto word = nextWord(line); !word.empty() && count < std::size(fields); word = nextWord(line)) {
        NUV_TRY_ASSIGN(fields[count], parseNumber(word, path));
        ++count;
    }
    // With fewer than four fields, idle is not present.
    if (count < 4) {
        return nuverrors::Errorf("{}: cpu line has {} fields", path, count);
    }
    CPUTimes times;
    for (size_t i = 0; i < count; ++i) {
        times.total += fields[i];
    }
    auto idle = fields[3] + fields[4]; // idle and iowait
    times.busy = times.total - idle;
    return times;
}

// Gives the busy share of the jiffies since the previous reading as a whole percent, capped at
// 100. The new reading is stored even when the result is 0, which happens when total did not grow
// or busy went down. For example, busy 1 of 8 gives (200 + 8) / 16 = 13, which is 12.5 rounded up.
nuverrors::Result<uint64_t> ResourceMonitor::getCPU()
{
    NUV_TRY_ASSIGN(auto times, readCPUTimes());
    auto last = std::exchange(mLastCPU, times);
    if (times.total <= last.total || times.busy < last.busy) {
        return 0;
    }
    auto busy = times.busy - last.busy;
    auto total = times.total - last.total;
    // Nearest integer, halves up, in integers: floor(100 * busy / total + 1/2).
    return std::min<uint64_t>((200 * busy + total) / (2 * total), 100);
}

// Reads MemTotal, MemAvailable and MemFree in kB and returns used bytes. Lines without a colon and
// other keys are skipped, a bad number fails the whole reading, and a repeated key keeps its last
// value. For example, MemTotal 1000 kB with MemAvailable 400 kB gives 614400 bytes.
nuverrors::Result<uint64_t> ResourceMonitor::getRAM()
{
    auto path = fs::JoinPath(mOptions.procDir, "meminfo");
    NUV_TRY_ASSIGN(auto text, fs::ReadFile(path, cMaxProcFileSize));

    std::optional<uint64_t> total;
    std::optional<uint64_t> available;
    std::optional<uint64_t> free;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto line = rest.substr(0, rest.find('\n'));
        // min stops the last line, which may lack a newline, from removing past the end.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        auto key = line.substr(0, colon);
        std::optional<uint64_t>* slot = key == "MemTotal"     ? &total
                                      : key == "MemAvailable" ? &available
                                      : key == "MemFree"      ? &free
                                                              : nullptr;
        if (slot == nullptr) {
            continue;
        }
        auto value = line.substr(colon + 1);
        NUV_TRY_ASSIGN(auto kb, parseNumber(nextWord(value), path));
        *slot = kb * 1024;
    }
    if (!total) {
        return nuverrors::Errorf("{}: no MemTotal", path);
    }
    // As free(1) counts it: what is not available; kernels before 3.14 give only MemFree.
    auto unused = available ? *available : free.value_or(0);
    // Clamped at 0 so an unused figure above the total cannot wrap around.
    return *total > unused ? *total - unused : 0;
}

nuverrors::Result<uint64_t> ResourceMonitor::getDisk()
{
    // Without a working directory this fails on every poll, which logs the error and reports 0.
    if (mOptions.workingDir.empty()) {
        return nuverrors::New("no working directory");
    }
    return fs::GetUsedSize(mOptions.workingDir);
}

} // namespace nuv::resourcemonitor
