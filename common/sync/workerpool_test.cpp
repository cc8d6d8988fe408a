#include "common/sync/workerpool.hpp"

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "testing/deadline.hpp"
#include "testing/process.hpp"

namespace nuv::test {

using namespace nuv::sync;

namespace {

// Jobs that tell which thread runs them and hold until released.
class Jobs {
public:
    explicit Jobs(size_t count) : mGates(count)
    {
        for (auto& gate : mGates) {
            mOpen.push_back(gate.get_future().share());
        }
    }

    std::function<void()> job(size_t index)
    {
        return [this, index, open = mOpen[index]] {
            EXPECT_FALSE(mStarted.TrySend({index, testing::ThreadID()}));
            NUV_BOUNDED(open.wait());
        };
    }
    void release(size_t index) { mGates[index].set_value(); }

    struct Start {
        size_t index = 0;
        int thread = 0;
    };
    // The next n jobs to start, in start order.
    std::vector<Start> started(size_t n)
    {
        std::vector<Start> got;
        for (size_t i = 0; i < n; ++i) {
            auto s = NUV_BOUNDED(mStarted.Recv(Context()));
            EXPECT_TRUE(s.has_value());
            got.push_back(s.value_or(Start {}));
        }
        return got;
    }
    bool noneStarted() { return !mStarted.TryRecv().has_value(); }

private:
    std::vector<std::promise<void>> mGates;
    std::vector<std::shared_future<void>> mOpen;
    Chan<Start> mStarted {64};
};

} // namespace

// As many workers as the limit, started as jobs come; a job beyond them waits
// for the first to be free and runs on one of the same threads, which stay
// until Close ends them.
TEST(WorkerPool, ReusesItsWorkersUpToTheLimitAndCloseEndsThem)
{
    for (size_t limit : {1U, 3U}) {
        SCOPED_TRACE(limit);
        const size_t count = limit + 3;
        Jobs jobs(count);
        std::set<int> threads;
        {
            WorkerPool pool(limit);
            for (size_t i = 0; i < count; ++i) {
                ASSERT_FALSE(pool.Go(jobs.job(i)));
            }
            for (const auto& s : jobs.started(limit)) {
                EXPECT_LT(s.index, limit);
                threads.insert(s.thread);
            }
            EXPECT_EQ(threads.size(), limit);
            EXPECT_TRUE(jobs.noneStarted());

            // Each job that ends lets the oldest waiting one start, on a thread of the pool.
            for (size_t i = 0; i < count; ++i) {
                jobs.release(i);
                if (i + limit < count) {
                    auto next = jobs.started(1);
                    ASSERT_EQ(next.size(), 1U);
                    EXPECT_EQ(next[0].index, i + limit);
                    EXPECT_TRUE(threads.contains(next[0].thread)) << "a job beyond the limit got a thread of its own";
                }
            }
            for (int tid : threads) {
                EXPECT_TRUE(testing::ThreadRuns(tid)) << "an idle worker ended before Close";
            }
            NUV_BOUNDED(pool.Close());
        }
        for (int tid : threads) {
            EXPECT_FALSE(testing::ThreadRuns(tid)) << "Close left a worker running";
        }
    }
}

TEST(WorkerPool, WithoutALimitEveryJobStartsAtOnce)
{
    constexpr size_t cCount = 6;
    Jobs jobs(cCount);
    WorkerPool pool;
    for (size_t i = 0; i < cCount; ++i) {
        ASSERT_FALSE(pool.Go(jobs.job(i)));
    }
    std::set<int> threads;
    for (const auto& s : jobs.started(cCount)) {
        threads.insert(s.thread);
    }
    EXPECT_EQ(threads.size(), cCount);
    for (size_t i = 0; i < cCount; ++i) {
        jobs.release(i);
    }
    NUV_BOUNDED(pool.Close());
    for (int tid : threads) {
        EXPECT_FALSE(testing::ThreadRuns(tid));
    }
}

// ReleaseIdle ends the workers that wait at once and a busy one once its job
// is done; a job given after it, even before a released worker has gone, runs.
TEST(WorkerPool, ReleaseIdleEndsTheWorkersAndALaterJobStillRuns)
{
    Jobs jobs(3);
    WorkerPool pool(3);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_FALSE(pool.Go(jobs.job(i)));
    }
    std::vector<int> tids(3); // by job
    for (const auto& s : jobs.started(3)) {
        tids.at(s.index) = s.thread;
    }
    jobs.release(0);
    jobs.release(1);
    // The third is still busy when the pool is released: it ends after its job.
    pool.ReleaseIdle();
    EXPECT_TRUE(testing::Eventually([&] { return !testing::ThreadRuns(tids[0]) && !testing::ThreadRuns(tids[1]); }));
    EXPECT_TRUE(testing::ThreadRuns(tids[2])) << "a busy worker ended";
    jobs.release(2);
    EXPECT_TRUE(testing::Eventually([&] { return !testing::ThreadRuns(tids[2]); }));

    // Given at once after a release, while a released worker may still be on its way out.
    for (int round = 0; round < 20; ++round) {
        Chan<int> ran(1);
        pool.ReleaseIdle();
        ASSERT_FALSE(pool.Go([&] { EXPECT_FALSE(ran.TrySend(testing::ThreadID())); }));
        EXPECT_TRUE(NUV_BOUNDED(ran.Recv(Context())).has_value()) << round;
    }
    NUV_BOUNDED(pool.Close());
}

// Close lets the workers run what was given, in order, the jobs that jobs
// give included, and refuses what comes after it.
TEST(WorkerPool, CloseRunsWhatWasGivenAndRefusesMore)
{
    Jobs jobs(1);
    Chan<std::string> ran(16);
    WorkerPool pool(1);
    ASSERT_FALSE(pool.Go(jobs.job(0)));
    ASSERT_EQ(jobs.started(1).size(), 1U);
    for (const char* name : {"b", "c"}) {
        ASSERT_FALSE(pool.Go([&, name] {
            EXPECT_FALSE(ran.TrySend(name));
            if (std::string(name) == "b") {
                EXPECT_FALSE(pool.Go([&] { EXPECT_FALSE(ran.TrySend("from b")); }));
            }
        }));
    }
    testing::Thread closer([&] { pool.Close(); });
    EXPECT_FALSE(ran.TryRecv().has_value()) << "a queued job overtook the running one";
    jobs.release(0);
    closer.Join();
    std::vector<std::string> order;
    while (auto name = ran.TryRecv()) {
        order.push_back(*name);
    }
    EXPECT_EQ(order, (std::vector<std::string> {"b", "c", "from b"}));

    auto late = pool.Go([&] { ADD_FAILURE() << "a job given after Close ran"; });
    EXPECT_TRUE(nuverrors::Is(late, ErrPoolClosed)) << late.Message();
    NUV_BOUNDED(pool.Close());
}

// Drop lets the running job end, destroys those not begun without running
// them, and refuses what comes after; the workers carry the pool's name and
// know they are its own.
TEST(WorkerPool, DropEndsTheWorkersWithoutRunningWhatWaits)
{
    Jobs jobs(1);
    WorkerPool pool(1, "pool-worker");
    ASSERT_FALSE(pool.Go(jobs.job(0)));
    ASSERT_EQ(jobs.started(1).size(), 1U);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    ASSERT_FALSE(pool.Go([&ran, held = std::move(held)] { ran = true; }));
    Chan<std::pair<bool, std::string>> seen(1);
    EXPECT_FALSE(pool.InWorker());

    testing::Thread dropper([&] { pool.Drop(); });
    // What waits is destroyed before the running job ends.
    EXPECT_TRUE(testing::Eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(nuverrors::Is(pool.Go([] {}), ErrPoolClosed));
    jobs.release(0);
    dropper.Join();
    EXPECT_FALSE(ran);

    WorkerPool named(1, "pool-worker");
    ASSERT_FALSE(named.Go([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        EXPECT_FALSE(seen.TrySend({named.InWorker() && !pool.InWorker(), name}));
    }));
    auto got = NUV_BOUNDED(seen.Recv(Context()));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->first);
    EXPECT_EQ(got->second, "pool-worker");
}

TEST(WorkerPool, AJobThatThrowsEndsOnlyItself)
{
    WorkerPool pool(1);
    Chan<int> ran(4);
    ASSERT_FALSE(pool.Go([&] {
        EXPECT_FALSE(ran.TrySend(testing::ThreadID()));
        throw std::runtime_error("boom");
    }));
    ASSERT_FALSE(pool.Go([&] { EXPECT_FALSE(ran.TrySend(testing::ThreadID())); }));
    auto first = NUV_BOUNDED(ran.Recv(Context()));
    auto second = NUV_BOUNDED(ran.Recv(Context()));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, *second) << "the worker ended with the exception";
}

} // namespace nuv::test
