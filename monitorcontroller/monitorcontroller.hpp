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
#include "common/sync/time.hpp"
#include "config/config.hpp"

namespace nuv::monitorcontroller {

using cloudprotocol::ConnectionEventsConsumer;

// The cloud link as the controller needs it.
class MonitoringSender {
public:
    virtual ~MonitoringSender() = default;
    // Refused with nuverrors::ErrNotConnected while the link is down.
    virtual nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) = 0;
    virtual nuverrors::Error SubscribeForConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
    virtual nuverrors::Error UnsubscribeFromConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
};

struct Options {
    std::chrono::nanoseconds sendPeriod {std::chrono::seconds(10)};
};

class MonitorController final : public ConnectionEventsConsumer {
public:
    // Reads monitoring.maxOfflineMessages, which must be at least 1, and refuses
    // a sendPeriod of zero or less. Subscribes to the sender's connection
    // events, then starts the send task; nothing is started when subscribing fails.
    static nuverrors::Result<std::unique_ptr<MonitorController>> New(
        const config::Config& cfg, MonitoringSender& sender, sync::Clock& clock, Options opts = {});

    MonitorController(const MonitorController&) = delete;
    MonitorController& operator=(const MonitorController&) = delete;
    ~MonitorController() override { Close(); }

    // Queues the sample, dropping the oldest one when the queue is full. Never waits.
    void SendMonitoringData(const cloudprotocol::MonitoringData& data);

    void CloudConnected() override;
    void CloudDisconnected() override;

    // Unsubscribes and ends the send task; queued samples are not sent. Idempotent.
    void Close();

private:
    MonitorController(size_t queueSize, MonitoringSender& sender, sync::Clock& clock, Options opts);

    void processQueue(const sync::Context& ctx);

    const size_t mMonitoringQueueSize;
    MonitoringSender& mSender;
    sync::Clock& mClock;
    const Options mOptions;
    const sync::TimePoint mStart;

    std::mutex mMutex; // the queue and mIsConnected
    std::deque<cloudprotocol::MonitoringData> mMonitoringQueue;
    bool mIsConnected = false;

    std::once_flag mCloseOnce;
    bool mSubscribed = false;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::monitorcontroller
