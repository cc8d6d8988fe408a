/*
 * Exercises WaitGroup and TaskGroup only through what callers can observe. WaitGroup.Wait returns
 * once the count set by Add reaches zero through Done, or reports the context's error first.
 * TaskGroup.Go takes tasks that may receive a Context, a std::stop_token or nothing, and may
 * return an error. Wait joins every task, including those started by tasks; the first returned
 * error cancels the group's context and stays as the result. The destructor cancels the tasks and
 * then joins them.
 */
#include "common/sync/taskgroup.hpp"

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"

#include <future>
#include <latch>
#include <list>
#include <map>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"

namespace nuv::test {

using namespace std::chrono_literals;
using namespace nuv::sync;
using nuverrors::Is;

TEST(WaitGroup, WaitsForEveryDone)
{
    WaitGroup wg;
    std::atomic<int> done {0};
    // The count is set before any thread starts, so Wait cannot find it at zero before the three
    // Done calls.
    wg.Add(3);
    {
        std::list<testing::Thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                ++done;
                wg.Done();
            });
        }
        NUV_BOUNDED(wg.Wait());
        EXPECT_EQ(done, 3);
    }

    ManualClock clock;
    // One Done is left owing, and the advancer moves the manual clock by exactly the 20ms timeout,
    // so the deadline passes while Wait blocks.
    wg.Add();
    auto [ctx, cancel] = WithTimeout(Background(), clock, 20ms);
    testing::Thread advancer([&] { clock.Advance(20ms); });
    EXPECT_TRUE(Is(NUV_BOUNDED(wg.Wait(ctx)), ErrDeadlineExceeded));
    wg.Done();
    EXPECT_FALSE(NUV_BOUNDED(wg.Wait(ctx))) << "a zero count wins over an ended context";
}

TEST(TaskGroup, DestructorCancelsAndJoins)
{
    std::atomic<int> ended {0};
    {
        testing::Deadline deadline("the group's destructor");
        // Each task shape must end inside the destructor: the Context task when ctx.Wait returns,
        // the stop_token task when the stop request wakes its wait, and the plain task by itself.
        TaskGroup group;
        group.Go([&](Context ctx) {
            ctx.Wait();
            ++ended;
        });
        group.Go([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            // The predicate never holds, so only a stop request ends this wait.
            cv.wait(lock, stop, [] { return false; });
            ++ended;
        });
        group.Go([&] { ++ended; });
    }
    EXPECT_EQ(ended, 3);
}

TEST(TaskGroup, WaitJoinsWithoutCancelling)
{
    auto [parent, cancel] = WithCancel(Background());
    TaskGroup group(parent);
    std::atomic<int> ran {0};
    for (int i = 0; i < 50; ++i) {
        group.Go([&] {
            group.Go([&] { ++ran; }); // tasks may start tasks
            ++ran;
        });
    }
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    // Fifty outer tasks each start one inner task and both count, so 100 shows that Wait also
    // joined the tasks that tasks started.
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(group.Ctx().Done());

    nuverrors::Error seen;
    group.Go([&](const Context& ctx) {
        ctx.Wait();
        seen = ctx.Err();
    });
    // This cancels the parent given to the constructor, which ends the group's context and
    // releases the blocked task.
    cancel();
    EXPECT_FALSE(NUV_BOUNDED(group.Wait())) << "a cancel is no task's failure";
    EXPECT_TRUE(Is(seen, ErrCanceled)) << "the parent's cancel reaches the tasks";
}

// Tasks with a result: the first failure ends the others' context and is the group's result.
TEST(TaskGroup, FirstFailureCancelsTheGroupAndIsWhatWaitReturns)
{
    auto first = nuverrors::Plain("first");
    TaskGroup group;
    std::atomic<int> cancelledTasks {0};
    for (int i = 0; i < 3; ++i) {
        group.Go([&](const Context& ctx) -> nuverrors::Error {
            ctx.Wait();
            ++cancelledTasks;
            return nuverrors::Plain("later"); // after the first: not the group's result
        });
    }
    group.Go([&](const Context& ctx) {
        ctx.Wait(); // a task that returns nothing is cancelled all the same
        ++cancelledTasks;
    });
    // Only this task returns without waiting, so its error comes first; the cancel it causes
    // releases the four waiting tasks, whose errors are dropped.
    group.Go([&]() -> nuverrors::Error { return first; });
    auto err = NUV_BOUNDED(group.Wait());
    EXPECT_EQ(err, first);
    EXPECT_EQ(cancelledTasks, 4);
    EXPECT_TRUE(Is(group.Ctx().Err(), ErrCanceled));
    EXPECT_EQ(NUV_BOUNDED(group.Wait()), first) << "the result stays";

    TaskGroup fine;
    // An empty error counts as success, for both the plain and the stop_token shapes.
    fine.Go([]() -> nuverrors::Error { return {}; });
    fine.Go([](std::stop_token) -> nuverrors::Error { return {}; });
    EXPECT_FALSE(NUV_BOUNDED(fine.Wait()));
    EXPECT_FALSE(fine.Ctx().Done()) << "success cancels nothing";
}

// Close may be reached from more than one task: no Wait returns while a task
// of the group still runs, also when another Wait is already joining it.
TEST(TaskGroup, EveryWaitWaitsForTheRunningTasks)
{
    TaskGroup group;
    std::promise<void> release;
    std::atomic<bool> taskEnded {false};
    // The shared future keeps the task running until the test releases it, after all three waiters
    // are inside or about to enter Wait.
    group.Go([&, released = release.get_future().share()] {
        released.wait();
        taskEnded = true;
    });
    std::atomic<int> returned {0};
    {
        std::latch waiting(3);
        std::list<testing::Thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                waiting.count_down();
                EXPECT_FALSE(group.Wait());
                EXPECT_TRUE(taskEnded) << "Wait returned while a task still ran";
                ++returned;
            });
        }
        // The latch only shows that each waiter reached its count_down; returned still being zero
        // shows that none got past Wait early.
        NUV_BOUNDED(waiting.wait());
        EXPECT_EQ(returned, 0);
        release.set_value();
    }
    EXPECT_EQ(returned, 3);
}

// What a task holds may, as it goes, start a task of the same group: starting
// a task meanwhile must neither join that task nor wait for it.
TEST(TaskGroup, ATaskMayStartAnotherAsItsStateGoes)
{
    TaskGroup group;
    std::atomic<bool> second {false};
    std::latch stateGoing(1);
    std::latch otherStarted(1);
    // The deleter runs when the first task's lambda, its only owner, is destroyed. It blocks until
    // the test's own Go below has returned, then starts a second task from inside that
    // destruction.
    std::shared_ptr<void> onRelease(nullptr, [&](void*) {
        stateGoing.count_down();
        otherStarted.wait(); // bounded by the start below, which must not wait for us
        group.Go([&] { second = true; });
    });
    group.Go([held = std::move(onRelease)] {});
    NUV_BOUNDED(stateGoing.wait());
    {
        testing::Deadline deadline("starting a task while another task's state goes");
        // If Go joined or waited for the task whose state is being destroyed, it would never
        // return, because that destruction waits for otherStarted.
        group.Go([] {});
    }
    otherStarted.count_down();
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    EXPECT_TRUE(second);
}

TEST(TaskGroup, ExceptionEndsOnlyItsTask)
{
    TaskGroup group;
    std::atomic<bool> after {false};
    ::testing::internal::CaptureStderr();
    group.Go([] { throw std::runtime_error("boom"); });
    EXPECT_FALSE(NUV_BOUNDED(group.Wait())) << "a task without a result cannot fail the group";
    group.Go([&] { after = true; });
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    // Unlike the task without a result, this one's exception becomes the group's error and cancels
    // the group's context.
    group.Go([]() -> nuverrors::Error { throw std::runtime_error("bang"); });
    auto err = NUV_BOUNDED(group.Wait());
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(), "task ended by exception: boom\ntask ended by exception: bang\n");
    EXPECT_TRUE(after);
    EXPECT_EQ(err.Message(), "task ended by exception: bang") << "for a task with a result it is a failure";
    EXPECT_TRUE(group.Ctx().Done());
}

} // namespace nuv::test
