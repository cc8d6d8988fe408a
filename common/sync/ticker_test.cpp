#include "common/sync/ticker.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/taskgroup.hpp"
#include "testing/deadline.hpp"

namespace nuv::test {

using namespace std::chrono_literals;
using namespace nuv::sync;
using nuverrors::Is;

TEST(Ticker, TicksOnItsGridAndDropsWhatItMissed)
{
    ManualClock clock;
    auto start = clock.Now();
    Ticker ticker(clock, 10s);
    EXPECT_EQ(ticker.Next(), start + 10s);

    clock.Advance(9s);
    EXPECT_FALSE(ticker.Take());

    clock.Advance(1s);
    EXPECT_TRUE(ticker.Take());
    EXPECT_FALSE(ticker.Take()) << "one tick per point of the grid";
    EXPECT_EQ(ticker.Next(), start + 20s);

    // Taken late: the next tick stays on the grid, not one period after the late take.
    clock.Advance(15s);
    EXPECT_TRUE(ticker.Take());
    EXPECT_EQ(ticker.Next(), start + 30s);

    // A stall of several periods gives one tick, then the grid's next point after now.
    clock.Advance(37s); // start + 62s: the ticks of 30, 40, 50 and 60 s were due
    EXPECT_TRUE(ticker.Take());
    EXPECT_FALSE(ticker.Take());
    EXPECT_EQ(ticker.Next(), start + 70s);

    // Exactly on a point: that point counts as taken.
    clock.Advance(8s);
    EXPECT_TRUE(ticker.Take());
    EXPECT_EQ(ticker.Next(), start + 80s);
}

TEST(Ticker, StoppedOrWithoutAPeriodItNeverTicks)
{
    ManualClock clock;
    Ticker stopped(clock, 1s);
    stopped.Stop();
    Ticker zero(clock, 0s);
    Ticker negative(clock, -1s);
    clock.Advance(1h);
    for (auto* t : {&stopped, &zero, &negative}) {
        EXPECT_TRUE(t->Stopped());
        EXPECT_FALSE(t->Take());
    }

    // In a Select a stopped ticker arms nothing, and another case always wins,
    // whichever case the Select tries first.
    for (int i = 0; i < 4; ++i) {
        auto res = NUV_BOUNDED(
            Select(Background(), OnTick(stopped, [] { ADD_FAILURE(); }), OnDeadline(clock, clock.Now(), [] {})));
        ASSERT_TRUE(res);
        EXPECT_EQ(*res, 1u);
    }
    EXPECT_EQ(clock.Timers(), 0u);

    // Only the context ends a Select on a stopped ticker.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto res = NUV_BOUNDED(Select(ctx, OnTick(stopped, [] { ADD_FAILURE(); })));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));
}

// A task that waits for ticks in a Select, as the components do: it wakes at
// each tick, gets one tick for a stall of several periods, and ends with its
// context. Each tick holds the task until the test lets it go on, so the
// clock can pass while the task is busy.
TEST(Ticker, SelectWakesATaskAtEachTick)
{
    ManualClock clock;
    auto start = clock.Now();
    Chan<TimePoint> ticks(16);
    Chan<bool> goOn(16);
    Ticker ticker(clock, 10s);
    auto next = [&] {
        auto tick = NUV_BOUNDED(ticks.Recv(Background()));
        EXPECT_TRUE(tick);
        return tick.value_or(TimePoint());
    };
    {
        TaskGroup tasks;
        tasks.Go([&](const Context& ctx) {
            auto onTick = [&] {
                static_cast<void>(ticks.TrySend(clock.Now()));
                static_cast<void>(goOn.Recv(ctx));
            };
            while (Select(ctx, OnTick(ticker, onTick))) {}
        });

        ASSERT_FALSE(clock.WaitForSleepers(1));
        clock.Advance(9s);
        EXPECT_FALSE(ticks.TryRecv());
        clock.Advance(1s);
        EXPECT_EQ(next(), start + 10s);

        // Busy with that tick while four more points of the grid pass.
        clock.Advance(45s);
        ASSERT_FALSE(goOn.TrySend(true));
        EXPECT_EQ(next(), start + 55s);
        ASSERT_FALSE(goOn.TrySend(true));
        ASSERT_FALSE(clock.WaitForSleepers(1));
        EXPECT_FALSE(ticks.TryRecv()) << "the missed ticks are not delivered";
        EXPECT_EQ(ticker.Next(), start + 60s) << "read while the task sleeps on it";

        clock.Advance(5s);
        EXPECT_EQ(next(), start + 60s);
        ASSERT_FALSE(goOn.TrySend(true));
        ASSERT_FALSE(clock.WaitForSleepers(1));
    }
    // The group's end cancelled the task, and its alarm went with its Select.
    EXPECT_EQ(clock.Timers(), 0u);
}

} // namespace nuv::test
