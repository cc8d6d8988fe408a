#include "alerts/alerts.hpp"

#include <utility>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::alerts {

nuverrors::Result<std::unique_ptr<Alerts>> Alerts::New(Sender& sender, sync::Clock& clock, const Options& opts)
{
    log::Debug("New alerts");

    if (opts.sendPeriod <= sync::Duration::zero()) {
        return nuverrors::Errorf(
            "sendPeriod must be greater than zero, not {}", nuvtypes::Duration(opts.sendPeriod).String());
    }
    if (opts.maxOfflineMessages < 0) {
        return nuverrors::Errorf("maxOfflineMessages must not be negative, not {}", opts.maxOfflineMessages);
    }

    std::unique_ptr<Alerts> instance(new Alerts(sender, clock, opts));
    NUV_TRY(instance->subscribe(sender));
    instance->mStarted = true;
    instance->mTasks.Go([self = instance.get()](const sync::Context& ctx) { self->processAlertChannels(ctx); });
    return instance;
}

Alerts::Alerts(Sender& sender, sync::Clock& clock, const Options& opts)
    : mSender(sender)
    , mClock(clock)
    , mOptions(opts)
    , mAlertsPackageChannel(static_cast<size_t>(opts.maxOfflineMessages))
    , mTicker(clock, opts.sendPeriod)
{
}

void Alerts::SendAlert(const cloudprotocol::AlertItem& alert, const sync::Context& ctx)
{
    auto err = mAlertsChannel.SendFor(ctx, mClock, mOptions.sendAlertTimeout, alert);
    if (!err || err == sync::ErrChanClosed || ctx.Done()) {
        return;
    }
    log::Warn("Skip alert, channel is full");
    std::lock_guard lock(mMutex);
    ++mSkippedAlerts;
}

void Alerts::Close()
{
    std::call_once(mCloseOnce, [this] {
        if (!mStarted) {
            return; // New failed: nothing was started
        }
        log::Debug("Close alerts");
        unsubscribe();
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

    // A queued batch goes out as soon as the outlet opens. The batch queue is
    // filled only here, so the wait itself watches the tick and the intake.
    while (!ctx.Done()) {
        if (outlet) {
            if (auto package = mAlertsPackageChannel.TryRecv()) {
                sendPackage(*package);
                outlet = false;
                continue;
            }
        }

        auto tick = sync::OnTick(mTicker, [&] { onTick(intake, outlet); });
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

    if (!outlet && cloudConnected()) {
        outlet = true;
    }
}

bool Alerts::addAlert(const cloudprotocol::AlertItem& alert)
{
    // Only this task changes the batch, so reading it and encoding need no lock.
    if (!mCurrentAlerts.empty() && mCurrentAlerts.back().payload == alert.payload) {
        std::lock_guard lock(mMutex);
        ++mDuplicatedAlerts;
        return false;
    }

    auto size = static_cast<int64_t>(json::Marshal(alert).size());

    std::lock_guard lock(mMutex);
    mAlertsSize += size;
    mCurrentAlerts.push_back(alert);
    return mAlertsSize >= mOptions.maxMessageSize;
}

void Alerts::prepareAlertsPackage()
{
    std::lock_guard lock(mMutex);
    if (mAlertsSize == 0) {
        return;
    }

    if (static_cast<int64_t>(mAlertsPackageChannel.Size()) < mOptions.maxOfflineMessages) {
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
