#include "common/sync/workerpool.hpp"

#include <cstdio>
#include <exception>

#include <pthread.h>

namespace nuv::sync {

NUV_NAMED_ERROR(ErrPoolClosed, "worker pool closed");

namespace {

thread_local const WorkerPool* tPool = nullptr;

} // namespace

WorkerPool::WorkerPool(size_t maxWorkers, std::string threadName)
    : mMaxWorkers(maxWorkers), mThreadName(std::move(threadName))
{
}

nuverrors::Error WorkerPool::Go(Job job)
{
    std::lock_guard lock(mMutex);
    // While Close runs, a worker still there runs the job before it ends.
    if (mDropping || (mClosing && mWorkers == 0)) {
        return nuverrors::Wrap(ErrPoolClosed);
    }
    mJobs.push_back(std::move(job));
    mReleasing = false;
    // Each idle worker takes one of the queued jobs; a job beyond them gets a
    // worker of its own while the limit allows.
    if (!mClosing && mJobs.size() > mIdle && (mMaxWorkers == 0 || mWorkers < mMaxWorkers)) {
        ++mWorkers;
        mThreads.Go([this] { work(); });
    } else {
        mChanged.notify_one();
    }
    return {};
}

void WorkerPool::Close()
{
    {
        std::lock_guard lock(mMutex);
        mClosing = true;
        mChanged.notify_all();
    }
    // The workers return nothing: the group has no error to give.
    static_cast<void>(mThreads.Wait());
}

void WorkerPool::Drop()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mMutex);
        mDropping = true;
        mClosing = true;
        dropped.swap(mJobs);
        mChanged.notify_all();
    }
    // Unlocked: what the jobs hold may give jobs as it goes, which are refused.
    dropped.clear();
    static_cast<void>(mThreads.Wait());
}

void WorkerPool::ReleaseIdle()
{
    std::lock_guard lock(mMutex);
    mReleasing = true;
    mChanged.notify_all();
}

bool WorkerPool::InWorker() const { return tPool == this; }

void WorkerPool::work()
{
    if (!mThreadName.empty()) {
        // Else it carries the name of the thread that gave the first job.
        pthread_setname_np(pthread_self(), mThreadName.c_str());
    }
    tPool = this;
    std::unique_lock lock(mMutex);
    for (;;) {
        ++mIdle;
        mChanged.wait(lock, [&] { return !mJobs.empty() || mClosing || mReleasing; });
        --mIdle;
        if (mJobs.empty()) {
            --mWorkers; // closing or released, and nothing left to run
            return;
        }
        auto job = std::move(mJobs.front());
        mJobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "job ended by exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "job ended by unknown exception\n");
        }
        // What the job holds goes before the lock is taken again: its
        // destructors may give jobs too.
        job = nullptr;
        lock.lock();
    }
}

} // namespace nuv::sync
