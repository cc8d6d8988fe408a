// The alerts batcher: every alert of the unit reaches the cloud through it, in
// batches bounded by their encoded size, at most one batch per send period and
// only while the cloud is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/time.hpp"
#include "config/config.hpp"

namespace nuv::alerts {

using cloudprotocol::ConnectionEventsConsumer;

// The cloud link as the batcher needs it.
class Sender {
public:
    virtual ~Sender() = default;
    // Queues one "alerts" message, also while the link is down.
    virtual nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) = 0;
    virtual nuverrors::Error SubscribeForConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
    virtual nuverrors::Error UnsubscribeFromConnectionEvents(ConnectionEventsConsumer& consumer) = 0;
};

// Places in the intake between the producers and the batching task.
inline constexpr size_t cAlertChannelSize = 64;

struct Options {
    // How long SendAlert waits for room in a full intake before the alert is skipped.
    std::chrono::nanoseconds sendAlertTimeout {std::chrono::seconds(10)};
};

class Alerts final : public ConnectionEventsConsumer {
public:
    // Refuses a sendPeriod of zero or less and a negative maxOfflineMessages.
    // Subscribes to the sender's connection events, then starts the batching
    // task; nothing is started when subscribing fails.
    static nuverrors::Result<std::unique_ptr<Alerts>> New(
        const config::Alerts& cfg, Sender& sender, sync::Clock& clock, Options opts = {});

    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;
    ~Alerts() override { Close(); }

    // Waits at most sendAlertTimeout for room in the intake; the alert is then
    // skipped and counted. Returns at once after Close.
    void SendAlert(const cloudprotocol::AlertItem& alert);

    void CloudConnected() override;
    void CloudDisconnected() override;

    // Unsubscribes and ends the batching task; the batch being collected and
    // the queued batches are not sent. Idempotent.
    void Close();

private:
    Alerts(const config::Alerts& cfg, Sender& sender, sync::Clock& clock, Options opts);

    void processAlertChannels(const sync::Context& ctx);
    // A tick: first the alerts already waiting (so that what was handed over
    // before the tick is in its batch), then the package.
    void onTick(bool& intake, bool& outlet);
    // Whether the batch is full now.
    bool addAlert(const cloudprotocol::AlertItem& alert);
    void prepareAlertsPackage();
    void sendPackage(const cloudprotocol::Alerts& package);

    const sync::Duration mSendPeriod;
    const int64_t mMaxMessageSize;
    const int64_t mMaxOfflineMessages;
    Sender& mSender;
    sync::Clock& mClock;
    const Options mOptions;

    sync::Chan<cloudprotocol::AlertItem> mAlertsChannel {cAlertChannelSize};
    sync::Chan<cloudprotocol::Alerts> mAlertsPackageChannel;

    std::shared_mutex mMutex; // the batch, its size, the counters and mIsConnected
    cloudprotocol::Alerts mCurrentAlerts;
    int64_t mAlertsSize = 0;
    uint32_t mSkippedAlerts = 0;
    uint32_t mDuplicatedAlerts = 0;
    bool mIsConnected = false;

    const sync::TimePoint mFirstTick;
    std::once_flag mCloseOnce;
    bool mSubscribed = false;
    sync::TaskGroup mTasks; // last: its task uses everything above
};

} // namespace nuv::alerts
