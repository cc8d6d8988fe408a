#include "alerts/alerts.hpp"

#include <utility>

#include "common/json/json.hpp"
#include "common/log/log.hpp"

namespace nuv::alerts {

namespace {

// The first tick of the ticker's grid after now (a ticker drops the ticks it missed).
sync::TimePoint followingTick(sync::TimePoint tick, sync::TimePoint now, sync::Duration period)
{
    if (now < tick) {
        return tick;
    }
    auto missed = (now - tick) / period + 1;
    return tick + missed * period;
}

} // namespace

nuverrors::Result<std::unique_ptr<Alerts>> Alerts::New(
    const config::Alerts& cfg, Sender& sender, sync::Clock& clock, Options opts)
{
    log::Debug("New alerts");

    if (cfg.sendPeriod.ns <= 0) {
        return nuverrors::Errorf("alerts.sendPeriod must be greater than zero, not {}", cfg.sendPeriod.String());
    }
    if (cfg.maxOfflineMessages < 0) {
        return nuverrors::Errorf("alerts.maxOfflineMessages must not be negative, not {}", cfg.maxOfflineMessages);
    }

    std::unique_ptr<Alerts> instance(new Alerts(cfg, sender, clock, opts));
    if (auto err = sender.SubscribeForConnectionEvents(*instance)) {
        return nuverrors::Wrap(err);
    }
    instance->mSubscribed = true;
    instance->mTasks.Go([self = instance.get()](const sync::Context& ctx) { self->processAlertChannels(ctx); });
    return instance;
}

Alerts::Alerts(const config::Alerts& cfg, Sender& sender, sync::Clock& clock, Options opts)
    : mSendPeriod(cfg.sendPeriod.Std())
    , mMaxMessageSize(cfg.maxMessageSize)
    , mMaxOfflineMessages(cfg.maxOfflineMessages)
    , mSender(sender)
    , mClock(clock)
    , mOptions(opts)
    , mAlertsPackageChannel(static_cast<size_t>(cfg.maxOfflineMessages))
    , mFirstTick(sync::AddSaturated(clock.Now(), cfg.sendPeriod.Std()))
{
}

void Alerts::SendAlert(const cloudprotocol::AlertItem& alert)
{
    auto err = mAlertsChannel.SendFor(mClock, mOptions.sendAlertTimeout, alert);
    if (!err || err == sync::ErrChanClosed) {
        return;
    }
    log::Warn("Skip alert, channel is full");
    std::unique_lock lock(mMutex);
    ++mSkippedAlerts;
}

void Alerts::CloudConnected()
{
    std::unique_lock lock(mMutex);
    mIsConnected = true;
}

void Alerts::CloudDisconnected()
{
    std::unique_lock lock(mMutex);
    mIsConnected = false;
}

void Alerts::Close()
{
    std::call_once(mCloseOnce, [this] {
        if (!mSubscribed) {
            return; // New failed: nothing was started
        }
        log::Debug("Close alerts");
        if (auto err = mSender.UnsubscribeFromConnectionEvents(*this)) {
            log::Errorf("Can't unsubscribe from connection events: {}", err);
        }
        // Producers waiting for room return now, and later ones at once.
        mAlertsChannel.Close();
        mTasks.Cancel();
        // The task returns nothing, so there is no error to take.
        static_cast<void>(mTasks.Wait());
    });
}

void Alerts::processAlertChannels(const sync::Context& ctx)
{
    bool intake = true;
    bool outlet = false;
    auto nextTick = mFirstTick;

    // What is ready is taken before waiting: a queued batch while the outlet
    // is open, a due tick, an alert while the intake is open. The batch queue
    // is filled only here, so the wait itself watches the tick and the intake.
    while (!ctx.Done()) {
        if (outlet) {
            if (auto package = mAlertsPackageChannel.TryRecv()) {
                sendPackage(*package);
                outlet = false;
                continue;
            }
        }

        auto now = mClock.Now();
        if (now >= nextTick) {
            onTick(intake, outlet);
            nextTick = followingTick(nextTick, now, mSendPeriod);
            continue;
        }

        if (intake) {
            if (auto alert = mAlertsChannel.TryRecv()) {
                intake = !addAlert(*alert);
                continue;
            }
        }

        // A due tick is handled by the next round, whichever case wakes us.
        auto tick = sync::OnDeadline(mClock, nextTick, [] {});
        if (intake) {
            auto onAlert = [&](const cloudprotocol::AlertItem& alert) { intake = !addAlert(alert); };
            static_cast<void>(sync::Select(ctx, tick, sync::OnRecv(mAlertsChannel, onAlert)));
        } else {
            static_cast<void>(sync::Select(ctx, tick));
        }
    }
}

void Alerts::onTick(bool& intake, bool& outlet)
{
    if (intake) {
        // Only what waits now: producers that keep sending cannot hold the tick off.
        for (size_t waiting = mAlertsChannel.Size(); waiting > 0; --waiting) {
            auto alert = mAlertsChannel.TryRecv();
            if (!alert) {
                break;
            }
            if (addAlert(*alert)) {
                break;
            }
        }
    }

    prepareAlertsPackage();
    intake = true;

    std::shared_lock lock(mMutex);
    if (!outlet && mIsConnected) {
        outlet = true;
    }
}

bool Alerts::addAlert(const cloudprotocol::AlertItem& alert)
{
    // Only this task changes the batch, so reading it and encoding need no lock.
    if (!mCurrentAlerts.empty() && mCurrentAlerts.back().payload == alert.payload) {
        std::unique_lock lock(mMutex);
        ++mDuplicatedAlerts;
        return false;
    }

    auto size = static_cast<int64_t>(json::Marshal(alert).size());

    std::unique_lock lock(mMutex);
    mAlertsSize += size;
    mCurrentAlerts.push_back(alert);
    return mAlertsSize >= mMaxMessageSize;
}

void Alerts::prepareAlertsPackage()
{
    std::unique_lock lock(mMutex);
    if (mAlertsSize == 0) {
        return;
    }

    if (static_cast<int64_t>(mAlertsPackageChannel.Size()) < mMaxOfflineMessages) {
        // There is room, and only this task sends to the queue.
        static_cast<void>(mAlertsPackageChannel.TrySend(std::exchange(mCurrentAlerts, {})));
        if (mSkippedAlerts != 0) {
            log::Warn("Alerts skipped due to channel is full", {{"count", mSkippedAlerts}});
        }
        if (mDuplicatedAlerts != 0) {
            log::Warn("Alerts skipped due to duplication", {{"count", mDuplicatedAlerts}});
        }
    } else {
        log::Warn("Skip sending alerts due to channel is full");
    }

    mCurrentAlerts.clear();
    mAlertsSize = 0;
    mSkippedAlerts = 0;
    mDuplicatedAlerts = 0;
}

void Alerts::sendPackage(const cloudprotocol::Alerts& package)
{
    // No lock held: the cloud link may wait for room in its own queue.
    if (auto err = mSender.SendAlerts(package)) {
        log::Errorf("Can't send alerts: {}", err);
    }
}

} // namespace nuv::alerts
