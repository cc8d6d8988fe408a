/*
 * Checks the clock contract from both sides. ManualClock tests move time only with Advance, and
 * first wait with WaitForSleepers until the code under test blocks, so no test sleeps through the
 * time it simulates. RealClock tests use short real waits to check the single timer thread, its
 * deadline order and a clock destroyed with timers pending. The Timer tests pin down what Stop and
 * Reset return, re-arming and self-deletion from a callback, and a destructor that waits for a
 * running callback.
 */
#include "common/sync/clock.hpp"

#include "common/sync/chan.hpp"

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

namespace {

// Reads steady_clock directly rather than a Clock, so since() measures real elapsed time whatever
// clock is under test.
TimePoint now() { return std::chrono::steady_clock::now(); }
Duration since(TimePoint start) { return now() - start; }

} // namespace

TEST(ManualClock, SleepersWakeOnlyOnceTimePassesTheirDeadline)
{
    ManualClock clock;
    auto start = clock.Now();
    auto systemStart = clock.SystemNow();
    std::atomic<bool> woke {false};
    testing::Thread sleeper([&] {
        EXPECT_FALSE(clock.Sleep(Background(), 10s));
        woke = true;
    });
    // Advancing before the sleeper has queued its alarm would move time before its deadline
    // exists; the sleeper would then count its 10s from the later Now() and never wake.
    ASSERT_FALSE(clock.WaitForSleepers(1));
    // 9s leaves the deadline 1s ahead, so the alarm stays queued and still counts as a sleeper.
    clock.Advance(9s);
    EXPECT_EQ(clock.Sleepers(), 1u) << "its alarm is still queued, so nothing woke it";
    EXPECT_FALSE(woke);
    clock.Advance(1s);
    EXPECT_EQ(clock.Sleepers(), 0u);
    sleeper.Join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.Now() - start, 10s);
    // SystemNow moves with Now: both read 10s past their start values.
    EXPECT_EQ(clock.SystemNow() - systemStart, 10s);

    auto [ctx, cancel] = WithCancel(Background());
    testing::Thread cancelled([&, ctx = ctx] { EXPECT_TRUE(Is(clock.Sleep(ctx, 1h), ErrCanceled)); });
    ASSERT_FALSE(clock.WaitForSleepers(1));
    cancel();
    cancelled.Join();
    EXPECT_EQ(clock.Sleepers(), 0u);
    EXPECT_TRUE(Is(clock.Sleep(ctx, 0s), ErrCanceled)) << "an ended context does not sleep";
    EXPECT_FALSE(NUV_BOUNDED(clock.Sleep(Background(), 0s))) << "no time to wait";
}

TEST(ManualClock, AdvanceFiresDueTimersInOrderOnItsThread)
{
    ManualClock clock;
    auto start = clock.Now();
    std::vector<std::pair<std::string, Duration>> fired;
    auto caller = std::this_thread::get_id();
    auto record = [&](std::string name) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        fired.emplace_back(std::move(name), clock.Now() - start);
    };
    Timer chained;
    std::vector<Timer> timers;
    // Armed out of deadline order (3s before 1s), with two at 2s, so the recorded order shows
    // sorting by deadline and arming order as the tie-break.
    timers.push_back(clock.AfterFunc(3s, [&] { record("3s"); }));
    timers.push_back(clock.AfterFunc(1s, [&] {
        record("1s");
        // Armed at Now() = 1s for 500ms, so its deadline 1.5s lies inside the 4s step and must
        // fire in this same Advance, between the 1s and 2s timers.
        chained = clock.AfterFunc(500ms, [&] { record("armed at 1s for 1.5s"); });
    }));
    timers.push_back(clock.AfterFunc(2s, [&] { record("2s, first armed"); }));
    timers.push_back(clock.AfterFunc(2s, [&] { record("2s, second armed"); }));
    timers.push_back(clock.AfterFunc(5s, [&] { record("5s"); }));
    // The chained timer is not armed until the 1s callback runs, so five entries are queued here.
    EXPECT_EQ(clock.Timers(), 5u);
    EXPECT_EQ(clock.Sleepers(), 0u) << "timers are no sleepers";

    clock.Advance(4s);
    using Fired = std::vector<std::pair<std::string, Duration>>;
    EXPECT_EQ(fired, (Fired {{"1s", 1s}, {"armed at 1s for 1.5s", 1500ms}, {"2s, first armed", 2s},
                         {"2s, second armed", 2s}, {"3s", 3s}}));
    EXPECT_EQ(clock.Now() - start, 4s);
    // Only the 5s timer is left; fired entries, the chained one included, are out of the queue.
    EXPECT_EQ(clock.Timers(), 1u);

    // Armed for a point already reached: fires with the next Advance, even of nothing.
    fired.clear();
    // The deadline 4s equals Now(); AfterFunc does not run it inline, and Advance(0s) fires it
    // with Now() still at 4s.
    timers.push_back(clock.AfterFunc(0s, [&] { record("due"); }));
    EXPECT_TRUE(fired.empty());
    clock.Advance(0s);
    EXPECT_EQ(fired, (Fired {{"due", 4s}}));
}

// A lost wake-up must fail the test in seconds: the wait for sleepers has a real bound.
TEST(ManualClock, WaitingForSleepersIsBounded)
{
    ManualClock clock;
    // A timer counts toward Timers but not Sleepers, so waiting for one sleeper runs out its 20ms
    // of real time while waiting for one timer succeeds.
    auto timer = clock.AfterFunc(1h, [] {});
    auto err = clock.WaitForSleepers(1, 20ms);
    EXPECT_EQ(err.Text(), "0 sleepers waiting after 20 ms of real time, not 1");
    EXPECT_FALSE(clock.WaitForTimers(1, 20ms));
    EXPECT_EQ(clock.WaitForTimers(2, 20ms).Text(), "1 timers waiting after 20 ms of real time, not 2");
}

TEST(RealClock, SleepsUnlessTheContextEnds)
{
    auto& clock = DefaultClock();
    auto start = clock.Now();
    EXPECT_FALSE(NUV_BOUNDED(clock.Sleep(Background(), 20ms)));
    EXPECT_GE(since(start), 20ms);

    // The context's deadline is on the same clock, so Sleep(1h) ends with ErrDeadlineExceeded
    // after about 20ms; the 30s bound allows for a slow machine but still shows the hour was not
    // slept.
    auto [ctx, cancel] = WithTimeout(Background(), clock, 20ms);
    start = clock.Now();
    EXPECT_TRUE(Is(NUV_BOUNDED(clock.Sleep(ctx, 1h)), ErrDeadlineExceeded));
    EXPECT_LT(since(start), 30s);
}

TEST(RealClock, OneThreadFiresTheTimersInDeadlineOrder)
{
    RealClock clock;
    struct Armed {
        TimePoint earliest; // the deadline lies between these two
        TimePoint latest;
    };
    std::mutex mutex;
    std::vector<std::pair<size_t, TimePoint>> fired;
    std::set<std::thread::id> threads;
    std::vector<Armed> armed;
    std::latch all(3);
    std::vector<Timer> timers;
    // Armed as 30, 10, 20ms, so the firing order must differ from the arming order.
    for (auto d : {30ms, 10ms, 20ms}) {
        auto i = armed.size();
        auto before = clock.Now();
        timers.push_back(clock.AfterFunc(d, [&, i] {
            std::lock_guard lock(mutex);
            fired.emplace_back(i, clock.Now());
            threads.insert(std::this_thread::get_id());
            all.count_down();
        }));
        // The deadline is Now()+d at some instant inside AfterFunc, so it lies between before+d
        // and the later Now()+d; with before at 0, after at 2ms and d = 10ms the window is [10ms,
        // 12ms].
        armed.push_back({before + d, clock.Now() + d});
    }
    NUV_BOUNDED(all.wait());
    std::lock_guard lock(mutex);
    ASSERT_EQ(fired.size(), 3u);
    for (size_t k = 0; k < fired.size(); ++k) {
        auto [i, at] = fired[k];
        EXPECT_GE(at, armed[i].earliest) << "timer " << i << " fired early";
        // A timer surely due before another fired before it (arming may be slow under load).
        for (size_t later = k + 1; later < fired.size(); ++later) {
            // Fails only when a timer fired later has a whole window strictly before this one's;
            // overlapping windows may fire in either order.
            EXPECT_FALSE(armed[fired[later].first].latest < armed[i].earliest)
                << "timer " << fired[later].first << " fired after timer " << i;
        }
    }
    EXPECT_EQ(threads.size(), 1u);
    // The single firing thread is the service's own, not the test thread.
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(RealClock, GoesWithItsThreadAndLeavesItsTimersInert)
{
    std::atomic<bool> ran {false};
    Timer outlives;
    {
        testing::Deadline deadline("destroying a clock with a pending timer");
        RealClock clock;
        outlives = clock.AfterFunc(1h, [&] { ran = true; });
        // A 0s timer makes the service start its thread on first use, so the clock's destructor
        // has a thread to join while the 1h timer is still queued.
        auto started = clock.AfterFunc(0s, [] {}); // the thread runs
    }
    // After the clock has gone, the 1h arming is still pending, and Stop takes it back and returns
    // true; its callback never ran.
    EXPECT_TRUE(outlives.Pending());
    EXPECT_TRUE(outlives.Stop()) << "a timer may outlive its clock";
    EXPECT_FALSE(ran);
}

struct TimerTest : ::testing::Test {
    ManualClock clock;
    int count = 0; // callbacks run inside Advance, on the test thread
    // Declared after clock, so the timer is destroyed before the clock it is armed on.
    Timer timer {clock, [this] { ++count; }};
};

TEST_F(TimerTest, FiresOnceWhenDue)
{
    // Nothing was armed yet, so Reset reports no pending arming.
    EXPECT_FALSE(timer.Reset(5s));
    EXPECT_TRUE(timer.Pending());
    clock.Advance(4s);
    EXPECT_EQ(count, 0);
    clock.Advance(1s);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(timer.Pending());
    EXPECT_FALSE(timer.Stop()) << "already fired";
    clock.Advance(1h);
    EXPECT_EQ(count, 1) << "one-shot";

    // A fired one-shot timer can be armed again, and Reset again finds nothing pending.
    EXPECT_FALSE(timer.Reset(1s));
    clock.Advance(1s);
    EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, StopAndResetReplaceAPendingArming)
{
    EXPECT_FALSE(timer.Reset(5s));
    EXPECT_TRUE(timer.Reset(10s));
    // A replaced arming leaves the queue and is not kept as a stale entry, so only one entry
    // counts.
    EXPECT_EQ(clock.Timers(), 1u);
    clock.Advance(5s);
    EXPECT_EQ(count, 0) << "the first arming was replaced";
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Stop());
    EXPECT_EQ(clock.Timers(), 0u);
    clock.Advance(1h);
    EXPECT_EQ(count, 0) << "stopped";

    // A default timer has no service, so Reset arms nothing and Stop finds nothing.
    Timer none;
    EXPECT_FALSE(none.Reset(0s)) << "a default timer never fires";
    EXPECT_FALSE(none.Pending());
    EXPECT_FALSE(none.Stop());
}

TEST(Timer, StopNeverWaitsForARunningCallback)
{
    ManualClock clock;
    std::latch entered(1);
    std::promise<void> release;
    // The callback blocks until the test releases it, so it is still running on the advancer
    // thread while Stop and Reset are called.
    Timer timer(clock, [&, released = release.get_future().share()] {
        entered.count_down();
        released.wait();
    });
    timer.Reset(1s);
    testing::Thread advancer([&] { clock.Advance(1s); });
    NUV_BOUNDED(entered.wait());
    {
        // A Stop that waited would wait for good: the callback waits for us.
        testing::Deadline deadline("Stop and Reset while the callback runs");
        EXPECT_FALSE(timer.Stop()) << "the callback has started: nothing pending";
        // A new arming made while the callback runs finds nothing pending, and the Stop after it
        // takes that 1h arming back and returns true.
        EXPECT_FALSE(timer.Reset(1h));
        EXPECT_TRUE(timer.Stop());
    }
    release.set_value();
}

// The guarantee callers build on: a Stop that returned true means the callback
// never runs, and one that returned false means it has run or runs now. Timers
// due within microseconds race their Stop on the real thread; every tenth is
// surely still pending when stopped.
TEST(Timer, StopThatReturnsTrueMeansTheCallbackNeverRuns)
{
    RealClock clock;
    constexpr int cTimers = 2000;
    std::vector<std::atomic<bool>> ran(cTimers);
    std::vector<bool> stopped(cTimers);
    {
        std::vector<Timer> timers;
        timers.reserve(cTimers);
        for (int i = 0; i < cTimers; ++i) {
            // Every tenth timer gets 1h and is surely pending when stopped; the rest get 0 to 49
            // microseconds and race the timer thread.
            Duration d = i % 10 == 0 ? Duration(1h) : std::chrono::microseconds(i % 50);
            timers.push_back(clock.AfterFunc(d, [&ran, i] { ran[i] = true; }));
            // Each timer is stopped ten armings later, giving the short ones a moment to fire
            // first; the loop below stops the last ten.
            if (i >= 10) {
                stopped[i - 10] = timers[i - 10].Stop();
            }
        }
        for (int i = cTimers - 10; i < cTimers; ++i) {
            stopped[i] = timers[i].Stop();
        }
        // Going, every timer waits for a callback of its own still running.
    }
    for (int i = 0; i < cTimers; ++i) {
        // Exactly one must hold: stopped and never ran, or not stopped and ran. The destructors
        // waited for running callbacks, so ran is final here.
        EXPECT_NE(stopped[i], ran[i].load()) << "timer " << i << ": stopped " << stopped[i];
    }
}

TEST(Timer, CallbackMayRearmOrDestroyItsTimer)
{
    ManualClock clock;
    int runs = 0;
    Timer* self = nullptr;
    // Each run re-arms 1ms past its own firing point: runs at 1, 2 and 3ms all fall inside the
    // 10ms step, and the third stops re-arming.
    Timer periodic(clock, [&] {
        if (++runs < 3) {
            self->Reset(1ms);
        }
    });
    // Set after construction: the lambda captures self by reference and reads it only when it
    // fires.
    self = &periodic;
    periodic.Reset(1ms);
    clock.Advance(10ms);
    EXPECT_EQ(runs, 3) << "re-armed within the step: fired in the same Advance";

    bool ran = false;
    auto* own = new Timer;
    *own = Timer(clock, [&] {
        ran = true;
        delete own; // no waiting for itself
    });
    own->Reset(1s);
    NUV_BOUNDED(clock.Advance(1s));
    EXPECT_TRUE(ran);

    // A pending arming does not hold up destruction, and never fires.
    bool pendingRan = false;
    {
        // Destroyed with its 1h arming pending: the entry leaves the queue and never fires.
        Timer pending(clock, [&] { pendingRan = true; });
        pending.Reset(1h);
    }
    clock.Advance(2h);
    EXPECT_FALSE(pendingRan);
    EXPECT_EQ(clock.Timers(), 0u);
}

// Destroyed while its callback runs and re-arms it: the destructor waits for
// that callback only, and the new arming is dropped.
TEST(Timer, DestructorWaitsForTheRunningCallbackOnly)
{
    ManualClock clock;
    std::latch entered(1);
    std::promise<void> release;
    std::atomic<bool> callbackReturned {false};
    Timer* periodic = nullptr;
    periodic = new Timer(clock, [&, released = release.get_future().share()] {
        entered.count_down();
        released.wait();
        periodic->Reset(1h);
        callbackReturned = true;
    });
    // Due at once, so Advance(0s) on the advancer thread runs the callback.
    periodic->Reset(0s);
    testing::Thread advancer([&] { clock.Advance(0s); });
    NUV_BOUNDED(entered.wait());
    // The callback is released only after the destroyer thread has started, so its Reset(1h) runs
    // while the timer is being destroyed.
    std::latch destroying(1);
    testing::Thread destroyer([&] {
        destroying.count_down();
        delete periodic;
        // The destructor may return only after the running callback has returned.
        EXPECT_TRUE(callbackReturned) << "the destructor returned while its callback ran";
    });
    NUV_BOUNDED(destroying.wait());
    release.set_value();
    destroyer.Join();
    advancer.Join();
    EXPECT_EQ(clock.Timers(), 0u) << "the arming made by the last callback was dropped";
}

TEST(Timer, AfterFuncRunsOnceAndGoesWithItsTimer)
{
    ManualClock clock;
    int runs = 0;
    auto timer = clock.AfterFunc(5s, [&] { ++runs; });
    EXPECT_TRUE(timer.Pending());
    clock.Advance(5s);
    // A one-shot timer fires at 5s only; the further hour adds nothing.
    clock.Advance(1h);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timer.Reset(1s));
    clock.Advance(1s);
    EXPECT_EQ(runs, 2) << "the returned timer arms it again";

    {
        // The returned timer is dropped at the end of this scope, which stops its 1s callback
        // before it is due.
        auto dropped = clock.AfterFunc(1s, [&] { ++runs; });
    }
    clock.Advance(1s);
    EXPECT_EQ(runs, 2) << "a timer that goes stops its callback";
}

} // namespace nuv::test
