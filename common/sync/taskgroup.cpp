#include "common/sync/taskgroup.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace nuv::sync {

void WaitGroup::Add(int n)
{
    std::lock_guard lock(mMutex);
    mCount += n;
    if (mCount <= 0) {
        mCount = 0;
        mCv.notify_all();
    }
}

void WaitGroup::Wait()
{
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mCount == 0; });
}

nuverrors::Error WaitGroup::Wait(const Context& ctx)
{
    std::unique_lock lock(mMutex);
    mCv.wait(lock, ctx.StopToken(), [&] { return mCount == 0; });
    // Checked again: a wait ended by the stop does not look at the count once more.
    if (mCount == 0) {
        return {};
    }
    lock.unlock();
    return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) { std::tie(mCtx, mCancel) = WithCancel(parent); }

TaskGroup::~TaskGroup()
{
    Cancel();
    // Whoever cared about the tasks' errors asked Wait before.
    std::ignore = Wait();
}

void TaskGroup::fail(nuverrors::Error err)
{
    {
        std::lock_guard lock(mMutex);
        if (mErr) {
            return;
        }
        mErr = std::move(err);
    }
    // Outside the lock: the tasks' stop callbacks run right here.
    mCancel();
}

void TaskGroup::start(std::function<void()> body, bool failsGroup)
{
    std::list<Task> ended;
    {
        std::lock_guard lock(mMutex);
        // Reap the tasks that have ended, so a long-lived group does not grow.
        for (auto it = mTasks.begin(); it != mTasks.end();) {
            auto next = std::next(it);
            if (it->finished.load(std::memory_order_acquire)) {
                ended.splice(ended.end(), mTasks, it);
            }
            it = next;
        }
        if (!ended.empty()) {
            ++mJoining;
        }
        auto& task = mTasks.emplace_back();
        task.thread = std::jthread([this, &task, failsGroup, body = std::move(body)]() mutable {
            {
                // The task's state goes before it counts as ended: its destructors may start tasks too.
                auto fn = std::move(body);
                // No exception leaves a task: it is reported and the task ends.
                std::string what;
                try {
                    fn();
                } catch (const std::exception& e) {
                    what = fmt::format("task ended by exception: {}", e.what());
                } catch (...) {
                    what = "task ended by unknown exception";
                }
                if (!what.empty()) {
                    std::fprintf(stderr, "%s\n", what.c_str());
                    if (failsGroup) {
                        fail(nuverrors::Plain(what));
                    }
                }
            }
            task.finished.store(true, std::memory_order_release);
        });
    }
    if (!ended.empty()) {
        join(ended);
    }
}

void TaskGroup::join(std::list<Task>& tasks)
{
    // Outside the lock: the tasks may start further tasks while they end.
    tasks.clear();
    std::lock_guard lock(mMutex);
    --mJoining;
    mJoined.notify_all();
}

nuverrors::Error TaskGroup::Wait()
{
    std::unique_lock lock(mMutex);
    for (;;) {
        if (!mTasks.empty()) {
            std::list<Task> tasks;
            tasks.swap(mTasks);
            ++mJoining;
            lock.unlock();
            join(tasks);
            lock.lock();
            continue;
        }
        if (mJoining == 0) {
            return mErr;
        }
        mJoined.wait(lock);
    }
}

} // namespace nuv::sync
