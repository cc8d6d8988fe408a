#include "common/utils/action/action.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace nuv::action {

Handler::Handler(int64_t maxConcurrentActions, std::string threadName)
    : mMaxConcurrentActions(std::max<int64_t>(maxConcurrentActions, 0))
    , mWorkers(static_cast<size_t>(mMaxConcurrentActions), std::move(threadName))
{
}

Handler::~Handler()
{
    // Bodies take no context, so there is nothing to cancel: every action
    // handed over runs, and each promotes the next before it counts as done.
    mWG.Wait();
    mWorkers.Close();
}

ResultChan Handler::Execute(std::string id, Func doAction)
{
    auto channel = std::make_shared<sync::Chan<Outcome>>(1);
    std::lock_guard lock(mMutex);
    mWG.Add(1);
    Action act {std::move(id), std::move(doAction), channel};
    bool room = mMaxConcurrentActions == 0 || static_cast<int64_t>(mWorkQueue.size()) < mMaxConcurrentActions;
    if (runningLocked(act.id) || !room) {
        mWaitQueue.push_back(std::move(act));
        return channel;
    }
    mWorkQueue.push_back(std::move(act));
    startLocked(std::prev(mWorkQueue.end()));
    return channel;
}

nuverrors::Error Handler::Wait(const sync::Context& ctx) { return mWG.Wait(ctx); }

bool Handler::runningLocked(const std::string& id) const
{
    return std::ranges::any_of(mWorkQueue, [&](const Action& a) { return a.id == id; });
}

void Handler::startLocked(Queue::iterator it)
{
    // The job gets its own copies: the body is only ever called there, and
    // the node is only read again under the lock. The pool is closed only
    // once every action has finished, so it takes every job.
    static_cast<void>(
        mWorkers.Go([this, it, id = it->id, body = std::move(it->doAction), channel = it->channel]() mutable {
            processAction(it, std::move(id), body, channel);
        }));
}

void Handler::processAction(Queue::iterator it, std::string id, const Func& doAction, const ResultChan& channel)
{
    nuverrors::Error result;
    try {
        result = doAction(id);
    } catch (const std::exception& e) {
        result = nuverrors::Errorf("action {} ended by exception: {}", id, e.what());
    } catch (...) {
        result = nuverrors::Errorf("action {} ended by unknown exception", id);
    }
    // The queue has room for its one value, so this never waits.
    static_cast<void>(channel->TrySend(Outcome {std::move(result)}));
    channel->Close();

    {
        std::lock_guard lock(mMutex);
        mWorkQueue.erase(it);
        // One promotion per finished action; its place is free, so the limit
        // is not tested again.
        auto next = std::ranges::find_if(mWaitQueue, [&](const Action& a) { return !runningLocked(a.id); });
        if (next != mWaitQueue.end()) {
            mWorkQueue.splice(mWorkQueue.end(), mWaitQueue, next);
            startLocked(next);
        }
        if (mWorkQueue.empty() && mWaitQueue.empty()) {
            // Idle workers would outlast the burst of actions by the daemon's life.
            mWorkers.ReleaseIdle();
        }
    }
    // Last, so that Wait returns only after the promotion.
    mWG.Done();
}

} // namespace nuv::action
