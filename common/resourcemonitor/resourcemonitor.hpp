// The resource monitor: measures the unit's CPU, memory and disk use at a
// poll period, raises quota alerts for values that stay too high, and hands
// the latest measurement on as monitoring data at a send period.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/ticker.hpp"
#include "common/sync/time.hpp"

namespace nuv::resourcemonitor {

// Takes the monitor's quota alerts (the alerts batcher).
class AlertSender {
public:
    virtual ~AlertSender() = default;
    virtual void SendAlert(const cloudprotocol::AlertItem& alert) = 0;
};

// Takes the monitoring samples (the monitoring controller).
class MonitoringSender {
public:
    virtual ~MonitoringSender() = default;
    virtual void SendMonitoringData(const cloudprotocol::MonitoringData& data) = 0;
};

struct TrafficCounters {
    uint64_t in = 0;
    uint64_t out = 0;
};

// An optional source of network traffic counters.
class TrafficMonitoring {
public:
    virtual ~TrafficMonitoring() = default;
    virtual nuverrors::Result<TrafficCounters> GetSystemTraffic() = 0;
    virtual nuverrors::Result<TrafficCounters> GetInstanceTraffic(const std::string& instanceID) = 0;
};

struct Options {
    // One rule per measured value; an absent rule raises no alerts for it.
    nuvtypes::ServiceAlertRules alertRules;
    // Periods of the monitoring data and of the measurements: no defaults,
    // both must be greater than zero.
    std::chrono::nanoseconds sendPeriod {};
    std::chrono::nanoseconds pollPeriod {};
    // The directory whose file system's used space is the unit's used disk.
    std::string workingDir;
    // Meant for per-instance disk usage, which does not run here.
    std::string storageDir;
    // Where the kernel's statistics are read: <procDir>/stat and <procDir>/meminfo.
    std::string procDir = "/proc";
};

class ResourceMonitor {
public:
    // Refuses a sendPeriod or pollPeriod of zero or less. The CPU figure of the
    // first poll covers the time since New. traffic may be null.
    static nuverrors::Result<std::unique_ptr<ResourceMonitor>> New(AlertSender& alertSender,
        MonitoringSender& monitoringSender, TrafficMonitoring* traffic, sync::Clock& clock, const Options& opts);

    ResourceMonitor(const ResourceMonitor&) = delete;
    ResourceMonitor& operator=(const ResourceMonitor&) = delete;
    ~ResourceMonitor() { Close(); }

    // Stops both tickers and ends the task. Idempotent.
    void Close();

private:
    // Jiffies of all CPUs since boot.
    struct CPUTimes {
        uint64_t busy = 0;
        uint64_t total = 0;
    };

    struct AlertProcessor {
        std::string name;
        uint64_t cloudprotocol::GlobalMonitoringData::*source;
        std::string parameter;
        nuvtypes::AlertRule rule;
        std::optional<sync::TimePoint> thresholdTime; // none: not started
        bool thresholdDetected = false;
    };

    ResourceMonitor(AlertSender& alertSender, MonitoringSender& monitoringSender, TrafficMonitoring* traffic,
        sync::Clock& clock, const Options& opts);

    void run(const sync::Context& ctx);
    void poll();
    void send();
    void checkAlert(AlertProcessor& processor, sync::TimePoint now, sync::SystemTime wallNow);

    nuverrors::Result<CPUTimes> readCPUTimes();
    nuverrors::Result<uint64_t> getCPU();
    nuverrors::Result<uint64_t> getRAM();
    nuverrors::Result<uint64_t> getDisk();

    AlertSender& mAlertSender;
    MonitoringSender& mMonitoringSender;
    TrafficMonitoring* const mTrafficMonitoring;
    sync::Clock& mClock;
    const Options mOptions;

    std::mutex mMutex; // serialises the poll and the send step
    cloudprotocol::GlobalMonitoringData mGlobalMonitoringData;
    std::vector<AlertProcessor> mAlertProcessors;
    CPUTimes mLastCPU;

    sync::Ticker mPollTicker; // of pollPeriod; only the task uses the two tickers
    sync::Ticker mSendTicker; // of sendPeriod

    std::once_flag mCloseOnce;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::resourcemonitor
