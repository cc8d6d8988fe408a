// Long-lived workers for short jobs: an owner whose work comes as many short
// items (downloads, update actions, gRPC's closures) would otherwise start and
// end a thread for each one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/taskgroup.hpp"

namespace nuv::sync {

// "worker pool closed": a job given once the pool no longer takes any.
extern constinit const nuverrors::Error ErrPoolClosed;

// Runs jobs in the order given, each on a worker: an idle one, or a new one
// while fewer than the limit exist. Workers are started as the jobs need them
// and stay, waiting for the next job, until ReleaseIdle, Close or Drop. A job
// that finds every worker busy waits for the first to be free.
class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    // A maxWorkers of 0 means no limit: the pool grows to the most jobs that
    // ever ran at once. threadName, when given, names the workers' threads.
    explicit WorkerPool(size_t maxWorkers = 0, std::string threadName = {});
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { Close(); }

    // Never waits. May be called from a job. An exception that a job lets out
    // is reported on standard error and ends only that job. Refused with
    // ErrPoolClosed once Close has ended the workers, and once Drop has begun;
    // a job given while Close runs (by a job, say) runs before Close returns.
    nuverrors::Error Go(Job job);

    // Lets the workers run every job given (so a job that waits must be ended
    // by its owner first), then ends and joins them. Idempotent; not from a job.
    void Close();
    // Ends and joins the workers once each has finished the job it runs; the
    // jobs not begun are destroyed, without the pool's lock, and never run.
    // Not from a job.
    void Drop();

    // Ends the workers that wait for a job now and those that come to wait
    // before the next Go: for an owner whose burst of work is over, so that
    // its threads do not outlast it. Never waits; may be called from a job.
    void ReleaseIdle();

    // Whether the calling thread is one of this pool's workers.
    bool InWorker() const;

private:
    void work();

    const size_t mMaxWorkers;
    const std::string mThreadName;
    std::mutex mMutex; // guards everything below
    std::condition_variable mChanged;
    std::deque<Job> mJobs;
    size_t mWorkers = 0; // started and not ended
    size_t mIdle = 0;    // workers waiting for a job
    bool mClosing = false;
    bool mReleasing = false; // from ReleaseIdle to the next Go
    bool mDropping = false;
    TaskGroup mThreads; // last: its tasks use everything above
};

} // namespace nuv::sync
