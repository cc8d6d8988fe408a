#include "common/sync/sync.hpp"

#include <future>
#include <latch>
#include <string>

#include <gtest/gtest.h>

namespace nuv::test {

using namespace std::chrono_literals;
using namespace nuv::sync;
using nuverrors::Is;

namespace {

TimePoint now() { return std::chrono::steady_clock::now(); }
Duration since(TimePoint start) { return now() - start; }

} // namespace

TEST(Context, CancelFlowsDownNotUp)
{
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);
    int stopped = 0;
    std::stop_callback onStop(grandchild.StopToken(), [&] { ++stopped; });

    cancelChild();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
    EXPECT_EQ(grandchild.Err().Message(), "context canceled");
    EXPECT_FALSE(parent.Done());
    EXPECT_FALSE(parent.Err());
    EXPECT_FALSE(sibling.Done());

    cancelParent();
    cancelParent();
    EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
    auto [late, cancelLate] = WithCancel(parent);
    EXPECT_TRUE(late.Done()) << "a child of an ended parent starts ended";
    EXPECT_TRUE(Is(late.Err(), ErrCanceled));

    EXPECT_FALSE(Background().Done());
    EXPECT_FALSE(Background().Err());
    EXPECT_FALSE(Background().Deadline());
    EXPECT_FALSE(Background().StopToken().stop_possible());
}

TEST(Context, DeadlineEndsContextWithoutAnyoneWaiting)
{
    auto start = now();
    auto [ctx, cancel] = WithTimeout(Background(), 300ms);
    auto [longer, cancelLonger] = WithTimeout(ctx, 1h);
    auto [shorter, cancelShorter] = WithTimeout(ctx, 10ms);
    EXPECT_EQ(longer.Deadline(), ctx.Deadline()) << "a child's deadline is the earlier one";
    EXPECT_LT(*shorter.Deadline(), *ctx.Deadline());
    EXPECT_FALSE(ctx.Done());

    std::promise<TimePoint> fired;
    std::stop_callback onStop(longer.StopToken(), [&] { fired.set_value(now()); });

    shorter.Wait();
    EXPECT_TRUE(Is(shorter.Err(), ErrDeadlineExceeded));
    EXPECT_FALSE(ctx.Done()) << "a child's deadline does not end its parent";

    // Nobody polls: the stop callback must run by itself at the deadline.
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(10s), std::future_status::ready);
    EXPECT_GE(when.get() - start, 300ms);
    EXPECT_EQ(longer.Err().Message(), "context deadline exceeded");
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first cause stays";

    auto [past, cancelPast] = WithDeadline(Background(), now() - 1s);
    EXPECT_TRUE(past.Done());
    EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitReturnsEarlyWhenTheContextEnds)
{
    auto [ctx, cancel] = WithCancel(Background());
    auto start = now();
    EXPECT_FALSE(ctx.Wait(20ms));
    EXPECT_GE(since(start), 20ms);
    EXPECT_FALSE(Background().Wait(1ms));

    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    start = now();
    EXPECT_TRUE(ctx.Wait(1h));
    EXPECT_LT(since(start), 30s);

    auto [timed, cancelTimed] = WithTimeout(Background(), 20ms);
    EXPECT_TRUE(timed.WaitUntil(now() + 1h));
    EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
}

// Children made, cancelled and dropped while their parent is cancelled from
// another thread: no child survives the parent, and nothing races (run under TSan).
TEST(Context, ChildChurnWhileParentIsCancelled)
{
    for (int round = 0; round < 20; ++round) {
        auto [parent, cancel] = WithCancel(Background());
        std::atomic<int> made {0};
        std::atomic<int> survivors {0};
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, parent] {
                    for (int i = 0; !parent.Done(); ++i) {
                        auto [child, cancelChild] = WithTimeout(parent, std::chrono::microseconds(i % 3 * 100));
                        if (i % 2 != 0) {
                            cancelChild();
                        }
                        ++made;
                    }
                    auto [last, cancelLast] = WithCancel(parent);
                    if (!Is(last.Err(), ErrCanceled)) {
                        ++survivors;
                    }
                });
            }
            while (made < 200) {
                std::this_thread::yield();
            }
            cancel();
        }
        EXPECT_EQ(survivors, 0);
    }
}

TEST(Chan, BoundedFifo)
{
    struct Case {
        size_t capacity;
        size_t holds;
    };
    for (auto c : {Case {0, 1}, Case {1, 1}, Case {3, 3}}) {
        SCOPED_TRACE(c.capacity);
        Chan<int> ch(c.capacity);
        EXPECT_EQ(ch.Capacity(), c.capacity);
        for (size_t i = 0; i < c.holds; ++i) {
            EXPECT_FALSE(ch.TrySend(static_cast<int>(i)));
        }
        EXPECT_EQ(ch.Size(), c.holds);
        EXPECT_TRUE(Is(ch.TrySend(99), ErrChanFull));
        auto start = now();
        EXPECT_TRUE(Is(ch.SendFor(99, 20ms), ErrChanFull));
        EXPECT_GE(since(start), 20ms);

        for (size_t i = 0; i < c.holds; ++i) {
            EXPECT_EQ(ch.TryRecv(), static_cast<int>(i));
        }
        EXPECT_EQ(ch.TryRecv(), std::nullopt);
        start = now();
        EXPECT_EQ(ch.RecvFor(20ms), std::nullopt);
        EXPECT_GE(since(start), 20ms);
    }
}

TEST(Chan, BlockedSendGoesOnWhenRoomIsMade)
{
    Chan<int> ch(1);
    ASSERT_FALSE(ch.TrySend(1));
    std::atomic<bool> sent {false};
    std::jthread sender([&] {
        EXPECT_FALSE(ch.Send(Background(), 2));
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(ch.Recv(Background()).value(), 1);
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(ch.RecvFor(1s), 2);
}

TEST(Chan, BlockedOperationsEndWithTheirContext)
{
    struct Case {
        const char* name;
        bool send;
        bool byDeadline;
    };
    const Case cases[] = {
        {"send cancelled", true, false},
        {"send past deadline", true, true},
        {"receive cancelled", false, false},
        {"receive past deadline", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chan<int> ch(1);
        if (c.send) {
            ASSERT_FALSE(ch.TrySend(1));
        }
        auto [ctx, cancel] = c.byDeadline ? WithTimeout(Background(), 20ms) : WithCancel(Background());
        // Only the cancel cases cancel: a late cancel must not race the deadline.
        std::jthread canceller([&, cancel = cancel] {
            if (!c.byDeadline) {
                std::this_thread::sleep_for(20ms);
                cancel();
            }
        });
        auto err = c.send ? ch.Send(ctx, 2) : ch.Recv(ctx).error();
        EXPECT_TRUE(Is(err, c.byDeadline ? ErrDeadlineExceeded : ErrCanceled)) << err.Message();
        EXPECT_EQ(ch.Size(), c.send ? 1u : 0u);

        // An operation that can complete does so even with an ended context.
        if (c.send) {
            EXPECT_EQ(ch.Recv(ctx).value(), 1);
        } else {
            EXPECT_FALSE(ch.Send(ctx, 3));
        }
    }
}

TEST(Chan, CloseDeliversQueuedValuesThenFails)
{
    Chan<std::string> ch(4);
    ASSERT_FALSE(ch.TrySend("a"));
    ASSERT_FALSE(ch.TrySend("b"));
    ch.Close();
    ch.Close();
    EXPECT_TRUE(ch.Closed());
    EXPECT_TRUE(Is(ch.TrySend("c"), ErrChanClosed));
    EXPECT_TRUE(Is(ch.Send(Background(), "c"), ErrChanClosed));
    EXPECT_EQ(ch.Recv(Background()).value(), "a");
    EXPECT_EQ(ch.TryRecv(), "b");
    auto res = ch.Recv(Background());
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrChanClosed));
    EXPECT_EQ(res.error().Message(), "channel closed");

    // Close wakes waiting senders and receivers.
    Chan<int> empty(1);
    Chan<int> full(1);
    ASSERT_FALSE(full.TrySend(1));
    std::jthread receiver([&] {
        auto r = empty.Recv(Background());
        EXPECT_TRUE(!r && Is(r.error(), ErrChanClosed));
    });
    std::jthread sender([&] { EXPECT_TRUE(Is(full.Send(Background(), 2), ErrChanClosed)); });
    std::this_thread::sleep_for(20ms);
    empty.Close();
    full.Close();
    receiver.join();
    sender.join();
    EXPECT_EQ(full.TryRecv(), 1);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing)
{
    constexpr int cProducers = 4;
    constexpr int cPerProducer = 2000;
    Chan<int> ch(4);
    Chan<int> idle(1);
    std::atomic<long> sum {0};
    std::atomic<int> count {0};
    {
        std::vector<std::jthread> consumers;
        for (int i = 0; i < 2; ++i) {
            consumers.emplace_back([&] {
                while (auto v = ch.Recv(Background())) {
                    sum += *v;
                    ++count;
                }
            });
            consumers.emplace_back([&] {
                for (bool open = true; open;) {
                    auto res = Select(
                        Background(), OnRecv(idle, [](int) { ADD_FAILURE(); }),
                        OnRecv(ch, [&](std::optional<int> v) {
                            if (!v) {
                                open = false;
                                return;
                            }
                            sum += *v;
                            ++count;
                        }));
                    EXPECT_TRUE(res);
                }
            });
        }
        {
            std::vector<std::jthread> producers;
            for (int p = 0; p < cProducers; ++p) {
                producers.emplace_back([&] {
                    for (int v = 1; v <= cPerProducer; ++v) {
                        EXPECT_FALSE(ch.Send(Background(), v));
                    }
                });
            }
        }
        ch.Close();
    }
    EXPECT_EQ(count, cProducers * cPerProducer);
    EXPECT_EQ(sum, static_cast<long>(cProducers) * cPerProducer * (cPerProducer + 1) / 2);
}

// A reply channel is often owned by its receiver: whoever sees the value, the
// room or the close may destroy the channel at once, while the other side is
// still on its way out of Send, Recv or Close.
TEST(Chan, MayBeDestroyedAsSoonAsItsStateIsSeen)
{
    struct Case {
        const char* name;
        bool startFull;
        std::function<void(Chan<int>&)> act;     // on the other thread
        std::function<bool(Chan<int>&)> observe; // polled until it sees the act
    };
    const Case cases[] = {
        {"send", false, [](Chan<int>& ch) { EXPECT_FALSE(ch.Send(Background(), 1)); },
            [](Chan<int>& ch) { return ch.TryRecv().has_value(); }},
        {"receive", true, [](Chan<int>& ch) { EXPECT_TRUE(ch.Recv(Background())); },
            [](Chan<int>& ch) { return !ch.TrySend(2); }},
        {"close", false, [](Chan<int>& ch) { ch.Close(); }, [](Chan<int>& ch) { return ch.Closed(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 500; ++round) {
            auto ch = std::make_unique<Chan<int>>(1);
            if (c.startFull) {
                ASSERT_FALSE(ch->TrySend(0));
            }
            std::thread other([&c, raw = ch.get()] { c.act(*raw); });
            while (!c.observe(*ch)) {
            }
            ch.reset();
            other.join();
        }
    }
}

TEST(Select, RunsTheCaseThatGetsAValue)
{
    Chan<int> a(1);
    Chan<std::string> b(1);
    std::string got;
    std::jthread sender([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(b.TrySend("x"));
    });
    auto res = Select(Background(), OnRecv(a, [](int) { ADD_FAILURE(); }), OnRecv(b, [&](std::string v) { got = v; }));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, "x");
    EXPECT_EQ(b.Size(), 0u);
}

TEST(Select, EndsWithItsContext)
{
    Chan<int> a(1);
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    auto res = Select(ctx, OnRecv(a, [](int) { ADD_FAILURE(); }));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));

    auto [timed, cancelTimed] = WithTimeout(Background(), 20ms);
    res = Select(timed, OnRecv(a, [](int) { ADD_FAILURE(); }));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded));
}

TEST(Select, ClosedChannels)
{
    Chan<int> closed(1);
    Chan<int> open(1);
    closed.Close();

    // A handler taking T ignores the closed channel.
    ASSERT_FALSE(open.TrySend(5));
    int got = 0;
    auto res = Select(Background(), OnRecv(closed, [](int) { ADD_FAILURE(); }), OnRecv(open, [&](int v) { got = v; }));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, 5);

    // A close-aware handler sees the close, also one that happens while waiting.
    std::optional<int> seen = 7;
    std::jthread closer([&] {
        std::this_thread::sleep_for(20ms);
        open.Close();
    });
    res = Select(Background(), OnRecv(open, [&](std::optional<int> v) { seen = v; }));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 0u);
    EXPECT_EQ(seen, std::nullopt);

    // Nothing can ever fire: no endless wait.
    res = Select(Background(), OnRecv(closed, [](int) {}), OnRecv(open, [](int) {}));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrChanClosed));
}

TEST(Select, AnAlwaysReadyCaseDoesNotStarveAnother)
{
    Chan<int> a(100);
    Chan<int> b(100);
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(a.TrySend(i));
        ASSERT_FALSE(b.TrySend(i));
    }
    int fromA = 0;
    int fromB = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(Select(Background(), OnRecv(a, [&](int) { ++fromA; }), OnRecv(b, [&](int) { ++fromB; })));
    }
    EXPECT_GT(fromA, 25);
    EXPECT_GT(fromB, 25);
}

TEST(WaitGroup, WaitsForEveryDone)
{
    WaitGroup wg;
    std::atomic<int> done {0};
    std::vector<std::jthread> threads;
    wg.Add(3);
    for (int i = 1; i <= 3; ++i) {
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(i * 5ms);
            ++done;
            wg.Done();
        });
    }
    wg.Wait();
    EXPECT_EQ(done, 3);

    wg.Add();
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    EXPECT_TRUE(Is(wg.Wait(ctx), ErrDeadlineExceeded));
    wg.Done();
    EXPECT_FALSE(wg.Wait(ctx)) << "a zero count wins over an ended context";
}

TEST(TaskGroup, DestructorCancelsAndJoins)
{
    std::atomic<int> ended {0};
    {
        TaskGroup group;
        group.Go([&](Context ctx) {
            ctx.Wait();
            ++ended;
        });
        group.Go([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(1ms);
            }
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
    group.Wait();
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(group.Ctx().Done());

    nuverrors::Error seen;
    group.Go([&](const Context& ctx) {
        ctx.Wait();
        seen = ctx.Err();
    });
    cancel();
    group.Wait();
    EXPECT_TRUE(Is(seen, ErrCanceled)) << "the parent's cancel reaches the tasks";
}

// Close may be reached from more than one task: no Wait returns while a task
// of the group still runs, also when another Wait is already joining it.
TEST(TaskGroup, EveryWaitWaitsForTheRunningTasks)
{
    TaskGroup group;
    std::promise<void> release;
    std::atomic<bool> taskEnded {false};
    group.Go([&, released = release.get_future().share()] {
        released.wait();
        taskEnded = true;
    });
    std::atomic<int> returned {0};
    {
        std::vector<std::jthread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                group.Wait();
                EXPECT_TRUE(taskEnded) << "Wait returned while a task still ran";
                ++returned;
            });
        }
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(returned, 0);
        release.set_value();
    }
    EXPECT_EQ(returned, 3);
}

// What a task holds may, as it goes, start a task of the same group: a task that
// counts as ended is joined without holding the group's lock.
TEST(TaskGroup, ATaskMayStartAnotherAsItsStateGoes)
{
    TaskGroup group;
    std::atomic<bool> second {false};
    std::latch bodyDone(1);
    std::shared_ptr<void> onRelease(nullptr, [&](void*) {
        std::this_thread::sleep_for(50ms);
        group.Go([&] { second = true; });
    });
    group.Go([&, held = std::move(onRelease)] { bodyDone.count_down(); });
    bodyDone.wait();
    std::this_thread::sleep_for(10ms);
    auto started = std::async(std::launch::async, [&] { group.Go([] {}); });
    if (started.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "starting a task waited for a task that wants the group's lock";
        std::fflush(nullptr);
        std::_Exit(1); // the group can never be joined now
    }
    group.Wait();
    EXPECT_TRUE(second);
}

TEST(TaskGroup, ExceptionEndsOnlyItsTask)
{
    TaskGroup group;
    std::atomic<bool> after {false};
    ::testing::internal::CaptureStderr();
    group.Go([] { throw std::runtime_error("boom"); });
    group.Wait();
    group.Go([&] { after = true; });
    group.Wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "task ended by exception: boom\n");
    EXPECT_TRUE(after);
}

TEST(ManualClock, SleepersWakeOnlyOnceTimePassesTheirDeadline)
{
    ManualClock clock;
    auto start = clock.Now();
    auto systemStart = clock.SystemNow();
    std::atomic<bool> woke {false};
    std::jthread sleeper([&] {
        EXPECT_FALSE(clock.Sleep(Background(), 10s));
        woke = true;
    });
    clock.WaitForSleepers(1);
    clock.Advance(9s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(1s);
    EXPECT_EQ(clock.Sleepers(), 0u);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.Now() - start, 10s);
    EXPECT_EQ(clock.SystemNow() - systemStart, 10s);

    auto [ctx, cancel] = WithCancel(Background());
    std::jthread cancelled([&] { EXPECT_TRUE(Is(clock.Sleep(ctx, 1h), ErrCanceled)); });
    clock.WaitForSleepers(1);
    cancel();
    cancelled.join();
    EXPECT_TRUE(Is(clock.Sleep(ctx, 0s), ErrCanceled)) << "an ended context does not sleep";
}

TEST(RealClock, SleepsUnlessTheContextEnds)
{
    auto& clock = DefaultClock();
    auto start = clock.Now();
    EXPECT_FALSE(clock.Sleep(Background(), 20ms));
    EXPECT_GE(since(start), 20ms);

    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    start = clock.Now();
    EXPECT_TRUE(Is(clock.Sleep(ctx, 1h), ErrDeadlineExceeded));
    EXPECT_LT(since(start), 30s);
}

struct TimerTest : ::testing::Test {
    ManualClock clock;
    Chan<int> fired {16};
    int count = 0; // touched by the timer thread only
    Timer timer {[this] { EXPECT_FALSE(fired.TrySend(++count)); }, clock};
};

TEST_F(TimerTest, FiresOnceWhenDue)
{
    EXPECT_FALSE(timer.Reset(5s));
    EXPECT_TRUE(timer.Pending());
    clock.WaitForSleepers(1);
    clock.Advance(4s);
    EXPECT_EQ(fired.RecvFor(20ms), std::nullopt);
    clock.Advance(1s);
    EXPECT_EQ(fired.RecvFor(10s), 1);
    EXPECT_FALSE(timer.Pending());
    EXPECT_FALSE(timer.Stop()) << "already fired";
    clock.Advance(1h);
    EXPECT_EQ(fired.RecvFor(20ms), std::nullopt) << "one-shot";

    EXPECT_FALSE(timer.Reset(1s));
    clock.WaitForSleepers(1);
    clock.Advance(1s);
    EXPECT_EQ(fired.RecvFor(10s), 2);
}

TEST_F(TimerTest, StopAndResetReplaceAPendingArming)
{
    EXPECT_FALSE(timer.Reset(5s));
    clock.WaitForSleepers(1);
    EXPECT_TRUE(timer.Reset(10s));
    clock.Advance(5s);
    EXPECT_EQ(fired.RecvFor(20ms), std::nullopt) << "the first arming was replaced";
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Stop());
    clock.Advance(1h);
    EXPECT_EQ(fired.RecvFor(20ms), std::nullopt) << "stopped";
}

TEST(Timer, StopNeverWaitsForARunningCallback)
{
    std::latch entered(1);
    std::promise<void> release;
    auto released = release.get_future();
    Timer timer([&] {
        entered.count_down();
        released.wait();
    });
    timer.Reset(0s);
    entered.wait();
    auto start = now();
    EXPECT_FALSE(timer.Stop()) << "the callback has started: nothing pending";
    EXPECT_FALSE(timer.Reset(1h));
    EXPECT_TRUE(timer.Stop());
    EXPECT_LT(since(start), 1s);
    release.set_value();
}

TEST(Timer, CallbackMayRearmItsTimer)
{
    Chan<int> done(1);
    int runs = 0;
    Timer* self = nullptr;
    Timer timer([&] {
        if (++runs < 3) {
            self->Reset(1ms);
        } else {
            EXPECT_FALSE(done.TrySend(runs));
        }
    });
    self = &timer;
    timer.Reset(0s);
    EXPECT_EQ(done.RecvFor(10s), 3);

    // A pending arming does not hold up destruction, and never fires.
    std::atomic<bool> ran {false};
    auto start = now();
    {
        Timer pending([&] { ran = true; });
        pending.Reset(1h);
    }
    EXPECT_LT(since(start), 1s);
    EXPECT_FALSE(ran);

    // Destroyed while its callback runs and re-arms it: the destructor waits for
    // that callback only, not for the new arming.
    ManualClock clock;
    std::latch entered(1);
    std::promise<void> release;
    int periodicRuns = 0; // touched by the timer thread only
    Timer* periodic = nullptr;
    periodic = new Timer(
        [&, released = release.get_future().share()] {
            entered.count_down();
            released.wait();
            if (++periodicRuns == 1) {
                periodic->Reset(1h);
            }
        },
        clock);
    periodic->Reset(0s);
    entered.wait();
    auto destroyed = std::async(std::launch::async, [&] { delete periodic; });
    std::this_thread::sleep_for(20ms);
    release.set_value();
    if (destroyed.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the destructor waits for an arming made by the last callback";
        clock.Advance(2h);
    }
    destroyed.get();
}

} // namespace nuv::test
