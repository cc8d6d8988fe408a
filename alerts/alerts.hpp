// The alerts batcher: every alert of the unit reaches the cloud through it, in
// batches bounded by their encoded size, at most one batch per send period and
// only while the cloud is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/ticker.hpp"
#include "common/sync/time.hpp"

namespace nuv::alerts {

// The cloud link as the batcher needs it.
class Sender : public cloudprotocol::ConnectionEventsSource {
public:
    // Queues one "alerts" message, also while the link is down.
    virtual nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) = 0;
};

// Places in the intake between the producers and the batching task.
inline constexpr size_t cAlertChannelSize = 64;

struct Options {
    // Period of sending alert batches; must be greater than zero.
    std::chrono::nanoseconds sendPeriod {std::chrono::seconds(10)};
    // JSON bytes of alerts at which a batch is closed.
    int64_t maxMessageSize = 65536;
    // Alert batches kept while the cloud is not connected; must not be negative.
    int64_t maxOfflineMessages = 25;
    // How long SendAlert waits for room in a full intake before the alert is skipped.
    std::chrono::nanoseconds sendAlertTimeout {std::chrono::seconds(10)};
};

// Follows the cloud link's connection events (CloudConnected, CloudDisconnected).
class Alerts final : public cloudprotocol::ConnectionFollower {
public:
    // Refuses a sendPeriod of zero or less and a negative maxOfflineMessages.
    // Subscribes to the sender's connection events, then starts the batching
    // task; nothing is started when subscribing fails.
    static nuverrors::Result<std::unique_ptr<Alerts>> New(Sender& sender, sync::Clock& clock, const Options& opts = {});

    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;
    ~Alerts() override { Close(); }

    // Waits at most sendAlertTimeout for room in the intake; the alert is then
    // skipped and counted. Returns at once after Close, and when ctx ends (the
    // alert is then dropped uncounted).
    void SendAlert(const cloudprotocol::AlertItem& alert, const sync::Context& ctx = {});

    // Unsubscribes and ends the batching task; the batch being collected and
    // the queued batches are not sent. Idempotent.
    void Close();

private:
    Alerts(Sender& sender, sync::Clock& clock, const Options& opts);

    void processAlertChannels(const sync::Context& ctx);
    // A tick: first the alerts already waiting (so that what was handed over
    // before the tick is in its batch), then the package.
    void onTick(bool& intake, bool& outlet);
    // Whether the batch is full now.
    bool addAlert(const cloudprotocol::AlertItem& alert);
    void prepareAlertsPackage();
    void sendPackage(const cloudprotocol::Alerts& package);

    Sender& mSender;
    sync::Clock& mClock;
    const Options mOptions;

    sync::Chan<cloudprotocol::AlertItem> mAlertsChannel {cAlertChannelSize};
    sync::Chan<cloudprotocol::Alerts> mAlertsPackageChannel;

    std::mutex mMutex; // the batch, its size and the counters
    cloudprotocol::Alerts mCurrentAlerts;
    int64_t mAlertsSize = 0;
    uint32_t mSkippedAlerts = 0;
    uint32_t mDuplicatedAlerts = 0;

    sync::Ticker mTicker; // of sendPeriod; only the batching task uses it
    std::once_flag mCloseOnce;
    bool mStarted = false;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::alerts
