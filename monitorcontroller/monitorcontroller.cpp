#include "monitorcontroller/monitorcontroller.hpp"

#include "common/log/log.hpp"

namespace nuv::monitorcontroller {

nuverrors::Result<std::unique_ptr<MonitorController>> MonitorController::New(
    const config::Config& cfg, MonitoringSender& sender, sync::Clock& clock, Options opts)
{
    auto queueSize = cfg.monitoring.maxOfflineMessages;
    if (queueSize < 1) {
        return nuverrors::Errorf("monitoring.maxOfflineMessages must be at least 1, not {}", queueSize);
    }
    if (opts.sendPeriod <= sync::Duration::zero()) {
        return nuverrors::Errorf("monitoring send period must be greater than zero, not {} ns", opts.sendPeriod.count());
    }

    std::unique_ptr<MonitorController> instance(
        new MonitorController(static_cast<size_t>(queueSize), sender, clock, opts));
    if (auto err = sender.SubscribeForConnectionEvents(*instance)) {
        return nuverrors::Wrap(err);
    }
    instance->mSubscribed = true;
    instance->mTasks.Go([self = instance.get()](const sync::Context& ctx) { self->processQueue(ctx); });
    return instance;
}

MonitorController::MonitorController(size_t queueSize, MonitoringSender& sender, sync::Clock& clock, Options opts)
    : mMonitoringQueueSize(queueSize), mSender(sender), mClock(clock), mOptions(opts), mStart(clock.Now())
{
}

void MonitorController::SendMonitoringData(const cloudprotocol::MonitoringData& data)
{
    std::lock_guard lock(mMutex);
    while (mMonitoringQueue.size() >= mMonitoringQueueSize) {
        mMonitoringQueue.pop_front();
    }
    mMonitoringQueue.push_back(data);
}

void MonitorController::CloudConnected()
{
    std::lock_guard lock(mMutex);
    mIsConnected = true;
}

void MonitorController::CloudDisconnected()
{
    std::lock_guard lock(mMutex);
    mIsConnected = false;
}

void MonitorController::Close()
{
    std::call_once(mCloseOnce, [this] {
        if (!mSubscribed) {
            return; // New failed: nothing was started
        }
        if (auto err = mSender.UnsubscribeFromConnectionEvents(*this)) {
            log::Errorf("Can't unsubscribe from connection events: {}", err);
        }
        mTasks.Cancel();
        // The task returns nothing, so there is no error to take.
        static_cast<void>(mTasks.Wait());
    });
}

void MonitorController::processQueue(const sync::Context& ctx)
{
    auto period = mOptions.sendPeriod;
    for (auto tick = sync::AddSaturated(mStart, period);; tick = sync::AddSaturated(tick, period)) {
        if (mClock.SleepUntil(ctx, tick)) {
            return;
        }
        // A tick that came late is not repeated for the periods it missed.
        if (auto now = mClock.Now(); now - tick >= period) {
            tick += (now - tick) / period * period;
        }

        std::optional<cloudprotocol::MonitoringData> data;
        {
            std::lock_guard lock(mMutex);
            if (!mMonitoringQueue.empty() && mIsConnected) {
                data = std::move(mMonitoringQueue.front());
                mMonitoringQueue.pop_front();
            }
        }
        if (!data) {
            continue;
        }
        // No lock held: the cloud link may wait for room in its own queue.
        auto err = mSender.SendMonitoringData(*data);
        if (err && !nuverrors::Is(err, nuverrors::ErrNotConnected)) {
            log::Errorf("Can't send monitoring data: {}", err);
        }
    }
}

} // namespace nuv::monitorcontroller
