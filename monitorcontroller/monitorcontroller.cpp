/*
 * Keeps monitoring samples in a mutex-guarded deque capped at maxOfflineMessages and drains it
 * from one background task, which on each ticker period sends the oldest sample if the cloud is
 * connected. New checks the options, subscribes to the sender's connection events and only then
 * marks the instance started and launches the task, so Close knows whether there is anything to
 * undo. SendMonitoringData and the tick share only the queue under mMutex, and the send itself
 * runs outside the lock.
 */
#include "monitorcontroller/monitorcontroller.hpp"

#include <optional>

#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::monitorcontroller {

nuverrors::Result<std::unique_ptr<MonitorController>> MonitorController::New(
    MonitoringSender& sender, sync::Clock& clock, const Options& opts)
{
    // The eviction loop in SendMonitoringData relies on a room of at least 1.
    if (opts.maxOfflineMessages < 1) {
        return nuverrors::Errorf("maxOfflineMessages must be at least 1, not {}", opts.maxOfflineMessages);
    }
    if (opts.sendPeriod <= sync::Duration::zero()) {
        return nuverrors::Errorf(
            "sendPeriod must be greater than zero, not {}", nuvtypes::Duration(opts.sendPeriod).String());
    }

    // Built with new because the constructor is private and make_unique cannot reach it.
    std::unique_ptr<MonitorController> instance(new MonitorController(sender, clock, opts));
    // On a subscribe failure the instance is destroyed here with mStarted still false, so the
    // destructor's Close neither unsubscribes nor cancels.
    NUV_TRY(instance->subscribe(sender));
    instance->mStarted = true;
    // The raw pointer stays usable because Close, run from the destructor, waits for this task
    // before any member is destroyed.
    instance->mTasks.Go([self = instance.get()](const sync::Context& ctx) { self->processQueue(ctx); });
    return instance;
}

MonitorController::MonitorController(MonitoringSender& sender, sync::Clock& clock, const Options& opts)
    : mMonitoringQueueSize(static_cast<size_t>(opts.maxOfflineMessages))
    , mSender(sender)
    , mTicker(clock, opts.sendPeriod)
{
}

void MonitorController::SendMonitoringData(const cloudprotocol::MonitoringData& data)
{
    std::lock_guard lock(mMutex);
    // A loop rather than an if, so the queue is cut to one below its room before the push; with
    // room 3 holding 1,2,3, sample 4 drops 1 and leaves 2,3,4.
    while (mMonitoringQueue.size() >= mMonitoringQueueSize) {
        mMonitoringQueue.pop_front();
    }
    mMonitoringQueue.push_back(data);
}

void MonitorController::Close()
{
    std::call_once(mCloseOnce, [this] {
        if (!mStarted) {
            return; // New failed: nothing was started
        }
        unsubscribe();
        // Once Wait returns no tick is running, so the sender is no longer touched after Close.
        mTasks.Cancel();
        // The task returns nothing, so there is no error to take.
        static_cast<void>(mTasks.Wait());
    });
}

void MonitorController::processQueue(const sync::Context& ctx)
{
    // Each tick runs sendOldest on this task; the loop ends when Select returns false, as it does
    // after Close cancels the context.
    while (sync::Select(ctx, sync::OnTick(mTicker, [this] { sendOldest(); }))) {}
}

void MonitorController::sendOldest()
{
    std::optional<cloudprotocol::MonitoringData> data;
    {
        std::lock_guard lock(mMutex);
        // Checked together with the pop under the lock, so a tick while disconnected leaves the
        // sample queued.
        if (!mMonitoringQueue.empty() && cloudConnected()) {
            // The sample leaves the queue before the send and is not put back if the send fails.
            data = std::move(mMonitoringQueue.front());
            mMonitoringQueue.pop_front();
        }
    }
    if (!data) {
        return;
    }
    // No lock held: the cloud link may wait for room in its own queue.
    auto err = mSender.SendMonitoringData(*data);
    // ErrNotConnected means the link dropped between the check and the send, which is expected and
    // not logged; the sample is lost either way.
    if (err && !nuverrors::Is(err, nuverrors::ErrNotConnected)) {
        log::Errorf("Can't send monitoring data: {}", err);
    }
}

} // namespace nuv::monitorcontroller
