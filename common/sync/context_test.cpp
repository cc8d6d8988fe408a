/*
 * Exercises the cancellation tree: cancellation flows to descendants only, deadlines are driven by
 * a ManualClock's Advance, a parent and child can have deadlines on different clocks, a real
 * deadline is fired by DefaultClock's timer thread, and children are created and dropped while
 * their parent is cancelled from another thread. Stop callbacks on context tokens record when and
 * on which thread a context ended.
 */
#include "common/sync/context.hpp"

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

TEST(Context, CancelFlowsDownNotUp)
{
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);
    int stopped = 0;
    // Counts stops of the grandchild, which only its ancestors' cancellation reaches.
    std::stop_callback onStop(grandchild.StopToken(), [&] { ++stopped; });

    cancelChild();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    // Cancellation ran the callback synchronously, inside cancelChild, through the grandchild's
    // link to the child.
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
    EXPECT_EQ(grandchild.Err().Message(), "context canceled");
    EXPECT_FALSE(parent.Done());
    EXPECT_FALSE(parent.Err());
    EXPECT_FALSE(sibling.Done());

    cancelParent();
    // A second cancel finds the error already set and does nothing.
    cancelParent();
    EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
    // The parent's error is already set, so the new child is cancelled while it is being made,
    // with the parent's error.
    auto [late, cancelLate] = WithCancel(parent);
    EXPECT_TRUE(late.Done()) << "a child of an ended parent starts ended";
    EXPECT_TRUE(Is(late.Err(), ErrCanceled));

    EXPECT_FALSE(Background().Done());
    EXPECT_FALSE(Background().Err());
    EXPECT_FALSE(Background().Deadline());
    EXPECT_FALSE(Background().Remaining());
    EXPECT_FALSE(Background().StopToken().stop_possible());
}

// Deadlines are timers of their clock: nobody polls, and a test moves through
// a minute without waiting for it.
TEST(Context, DeadlineEndsTheContextAtItsClocksTime)
{
    ManualClock clock;
    auto start = clock.Now();
    auto [ctx, cancel] = WithTimeout(Background(), clock, 60s);
    // 1h is later than the parent's 60s on the same clock, so this child takes the parent's
    // deadline, queues no alarm of its own and ends through its parent.
    auto [longer, cancelLonger] = WithTimeout(ctx, clock, 1h);
    auto [shorter, cancelShorter] = WithTimeout(ctx, clock, 10s);
    EXPECT_EQ(ctx.Deadline(), start + 60s) << "in the clock's own time";
    EXPECT_EQ(longer.Deadline(), ctx.Deadline()) << "a child's deadline is the earlier one";
    EXPECT_EQ(shorter.Remaining(), 10s);

    // Stop callbacks run where the deadline is enforced: inside Advance.
    std::map<std::string, Duration> endedAt;
    auto record = [&](const char* name) { endedAt[name] = clock.Now() - start; };
    std::stop_callback onCtx(ctx.StopToken(), [&] { record("ctx"); });
    std::stop_callback onLonger(longer.StopToken(), [&] { record("longer"); });
    std::stop_callback onShorter(shorter.StopToken(), [&] { record("shorter"); });

    // Only the 10s child has its own alarm due; its stop callback runs inside Advance and records
    // 10s.
    clock.Advance(10s);
    EXPECT_TRUE(Is(shorter.Err(), ErrDeadlineExceeded));
    EXPECT_FALSE(ctx.Done()) << "a child's deadline does not end its parent";
    clock.Advance(49s);
    EXPECT_FALSE(ctx.Done());
    // Remaining is the 60s deadline minus the 59s of clock time passed so far.
    EXPECT_EQ(ctx.Remaining(), 1s);
    clock.Advance(1s);
    EXPECT_EQ(endedAt, (std::map<std::string, Duration> {{"ctx", 60s}, {"longer", 60s}, {"shorter", 10s}}));
    EXPECT_EQ(longer.Err().Message(), "context deadline exceeded");
    EXPECT_EQ(longer.Remaining(), 0s);
    // The error was set at the deadline, so this cancel leaves ErrDeadlineExceeded in place.
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first cause stays";

    // The deadline has already passed when the child is made, so it is cancelled at once and no
    // alarm is queued.
    auto [past, cancelPast] = WithDeadline(Background(), clock, clock.Now() - 1s);
    EXPECT_TRUE(past.Done());
    EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));

    // A context that ends otherwise, or goes, takes its timer with it.
    EXPECT_EQ(clock.Timers(), 0u);
    auto [cancelled, cancelIt] = WithTimeout(Background(), clock, 1h);
    {
        // Dropping the context destroys its state, which takes its alarm out of the queue;
        // cancelling takes the other one out.
        auto [dropped, cancelDropped] = WithTimeout(Background(), clock, 1h);
        EXPECT_EQ(clock.Timers(), 2u);
    }
    cancelIt();
    EXPECT_EQ(clock.Timers(), 0u);
    clock.Advance(2h);
    EXPECT_TRUE(Is(cancelled.Err(), ErrCanceled));
}

TEST(Context, DeadlinesOnTwoClocks)
{
    ManualClock a;
    ManualClock b;
    auto [parent, cancelParent] = WithTimeout(Background(), a, 10s);
    // The two deadlines are on different clocks, so the child keeps its own 1h deadline and its
    // own alarm on b.
    auto [child, cancelChild] = WithTimeout(parent, b, 1h);
    auto [inherits, cancelInherits] = WithCancel(child);
    EXPECT_EQ(child.Deadline(), b.Now() + 1h) << "the child reports the deadline of its own clock";
    EXPECT_EQ(inherits.Deadline(), child.Deadline());
    b.Advance(30min);
    // Counted on b: 1h minus the 30min advanced.
    EXPECT_EQ(inherits.Remaining(), 30min) << "counted on the deadline's clock";

    // a's alarm ends the parent, whose link cancels the child with the same error, and that cancel
    // removes the child's alarm from b.
    a.Advance(10s);
    EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded)) << "the parent's deadline still ends the child";
    EXPECT_TRUE(Is(inherits.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(b.Timers(), 0u);
}

TEST(Context, RealDeadlineFiresOnTheTimerThread)
{
    // Quadruples the timeout on each retry (20, 80, 320, 1280ms); a fifth try at 5120ms fails the
    // assertion.
    for (Duration timeout = 20ms;; timeout *= 4) {
        auto start = std::chrono::steady_clock::now();
        auto [ctx, cancel] = WithTimeout(Background(), DefaultClock(), timeout);
        std::promise<std::thread::id> fired;
        // A stop callback registered on a token that has already stopped runs at once on this
        // thread, so the thread id shows whether the timer thread ended the context.
        std::stop_callback onStop(ctx.StopToken(), [&] { fired.set_value(std::this_thread::get_id()); });
        auto firedOn = fired.get_future();
        auto id = NUV_BOUNDED(firedOn.get());
        if (id == std::this_thread::get_id()) {
            // Ended before the callback was registered, which then ran at once: a slow machine.
            ASSERT_LT(timeout, 5s) << "every deadline passed before its stop callback was registered";
            continue;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
        EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "nobody polled, the timer thread ended it";
        break;
    }
}

// Children made, cancelled and dropped while their parent is cancelled from
// another thread: no child survives the parent, and nothing races (run under
// TSan). The deadlines of a few microseconds churn the real timer thread too.
TEST(Context, ChildChurnWhileParentIsCancelled)
{
    for (int round = 0; round < 20; ++round) {
        auto [parent, cancel] = WithCancel(Background());
        std::atomic<int> made {0};
        std::atomic<int> survivors {0};
        std::latch enough(1);
        {
            std::list<testing::Thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, parent = parent] {
                    for (int i = 0; !parent.Done(); ++i) {
                        // Timeouts of 0, 100 and 200 microseconds: the zero one has passed by the
                        // time it is checked, so that child ends while it is made, and the others
                        // race the real timer thread.
                        auto [child, cancelChild] = WithTimeout(
                            parent, DefaultClock(), std::chrono::microseconds(i % 3 * 100));
                        // Odd children are cancelled explicitly; even ones are dropped with their
                        // alarm possibly still pending.
                        if (i % 2 != 0) {
                            cancelChild();
                        }
                        // After 200 children across all threads the main thread cancels, so
                        // cancellation overlaps the churn.
                        if (++made == 200) {
                            enough.count_down();
                        }
                    }
                    // Once a thread sees the parent done, a new child must start already cancelled
                    // with ErrCanceled.
                    auto [last, cancelLast] = WithCancel(parent);
                    if (!Is(last.Err(), ErrCanceled)) {
                        ++survivors;
                    }
                });
            }
            NUV_BOUNDED(enough.wait());
            cancel();
        }
        EXPECT_EQ(survivors, 0);
    }
}

} // namespace nuv::test
