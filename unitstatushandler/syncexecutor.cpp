#include "unitstatushandler/syncexecutor.hpp"

#include <algorithm>
#include <exception>
#include <stop_token>

#include "common/log/log.hpp"

namespace nuv::unitstatushandler {

namespace {

// A phase that throws must not stop the queue: every later update of the
// process would wait behind it for ever.
void runGuarded(const SyncExecutor::Func& fn)
{
    if (!fn) {
        return;
    }
    try {
        fn();
    } catch (const std::exception& e) {
        log::Errorf("Update phase ended by exception: {}", e.what());
    } catch (...) {
        log::Error("Update phase ended by unknown exception");
    }
}

} // namespace

void SyncExecutor::execute(const sync::Context& ctx, Func phase, Func withdrawal)
{
    {
        std::lock_guard lock(mMutex);
        if (!mClosed) {
            // Tasks start under the lock, so close, which marks closed under
            // it, joins every task started here.
            if (!mInProgress) {
                mInProgress = true;
                mTasks.Go([this, phase = std::move(phase)]() mutable { work(std::move(phase)); });
                return;
            }
            auto entry = std::make_shared<ExecuteData>();
            entry->phase = std::move(phase);
            entry->withdrawal = std::move(withdrawal);
            mWaitQueue.push_back(entry);
            mTasks.Go([this, ctx, entry = std::move(entry)]() mutable { waitTurn(ctx, std::move(entry)); });
            return;
        }
    }
    runGuarded(withdrawal);
}

void SyncExecutor::work(Func phase)
{
    for (;;) {
        runGuarded(phase);
        std::lock_guard lock(mMutex);
        // Once closed, what still waits is left to its waiter to withdraw.
        if (mWaitQueue.empty() || mClosed) {
            mInProgress = false;
            return;
        }
        auto next = std::move(mWaitQueue.front());
        mWaitQueue.pop_front();
        // Taken off the queue under the lock: from here its waiter leaves the
        // entry to us, even if its context ends before the phase starts.
        static_cast<void>(next->turn.TrySend({})); // room for the one signal
        phase = std::move(next->phase);
    }
}

void SyncExecutor::waitTurn(const sync::Context& ctx, std::shared_ptr<ExecuteData> entry)
{
    // The wait ends with the phase's own context or with close.
    auto [waitCtx, cancel] = sync::WithCancel(ctx);
    {
        std::stop_callback onClose(mTasks.Ctx().StopToken(), [&cancel] { cancel(); });
        if (entry->turn.Recv(waitCtx)) {
            cancel();
            return;
        }
    }
    cancel();
    {
        std::lock_guard lock(mMutex);
        auto it = std::find(mWaitQueue.begin(), mWaitQueue.end(), entry);
        if (it == mWaitQueue.end()) {
            return; // taken by the worker just now: it runs the phase
        }
        mWaitQueue.erase(it);
    }
    runGuarded(entry->withdrawal);
}

void SyncExecutor::close()
{
    {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }
    mTasks.Cancel();
    // The phases return nothing, so the group has no error to give.
    static_cast<void>(mTasks.Wait());
}

} // namespace nuv::unitstatushandler
