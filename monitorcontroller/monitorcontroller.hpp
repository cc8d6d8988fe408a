// The monitoring controller: keeps the unit's monitoring samples in one
// bounded queue and sends the oldest one per period while the cloud is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/ticker.hpp"

namespace nuv::monitorcontroller {

// The cloud link as the controller needs it.
class MonitoringSender : public cloudprotocol::ConnectionEventsSource {
public:
    // Refused with nuverrors::ErrNotConnected while the link is down.
    virtual nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) = 0;
};

struct Options {
    // Samples kept while the cloud is not connected; at least 1.
    int64_t maxOfflineMessages = 25;
    // One sample goes out per period.
    std::chrono::nanoseconds sendPeriod {std::chrono::seconds(10)};
};

// Follows the cloud link's connection events (CloudConnected, CloudDisconnected).
class MonitorController final : public cloudprotocol::ConnectionFollower {
public:
    // Refuses a maxOfflineMessages below 1 and a sendPeriod of zero or less.
    // Subscribes to the sender's connection events, then starts the send task;
    // nothing is started when subscribing fails.
    static nuverrors::Result<std::unique_ptr<MonitorController>> New(
        MonitoringSender& sender, sync::Clock& clock, const Options& opts = {});

    MonitorController(const MonitorController&) = delete;
    MonitorController& operator=(const MonitorController&) = delete;
    ~MonitorController() override { Close(); }

    // Queues the sample, dropping the oldest one when the queue is full. Never waits.
    void SendMonitoringData(const cloudprotocol::MonitoringData& data);

    // Unsubscribes and ends the send task; queued samples are not sent. Idempotent.
    void Close();

private:
    MonitorController(MonitoringSender& sender, sync::Clock& clock, const Options& opts);

    void processQueue(const sync::Context& ctx);
    // A tick: takes the oldest sample while connected and sends it without the lock.
    void sendOldest();

    const size_t mMonitoringQueueSize;
    MonitoringSender& mSender;

    std::mutex mMutex; // the queue
    std::deque<cloudprotocol::MonitoringData> mMonitoringQueue;

    sync::Ticker mTicker; // of sendPeriod; only the send task uses it
    std::once_flag mCloseOnce;
    bool mStarted = false;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::monitorcontroller
