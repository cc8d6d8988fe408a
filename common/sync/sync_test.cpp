/*
 * Tests the nuv::sync primitives: cancellable and deadline-bound contexts, bounded channels and
 * Select, WaitGroup, TaskGroup, a manual and a real clock, and timers. Most tests drive time with
 * ManualClock, whose Advance runs due timers and stop callbacks on the calling thread, so waits of
 * minutes or hours finish at once. Before moving the clock, a test calls WaitForSleepers so that a
 * waiting thread is known to be asleep on it, and Timers() shows whether armings are left behind.
 * Tests that need real concurrency use the real clock, testing::Thread helpers, latches and
 * semaphores. Blocking calls are wrapped in NUV_BOUNDED or a testing::Deadline, so a hang fails
 * instead of stalling.
 */
#include "common/sync/sync.hpp"

#include <future>
#include <latch>
#include <list>
#include <map>
#include <semaphore>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"

namespace nuv::test {

using namespace std::chrono_literals;
using namespace nuv::sync;
using nuverrors::Is;

namespace {

// A lost wake-up anywhere, a destructor's join included, fails its test within a minute.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// These read the real steady clock, not a ManualClock. They are only used where a test checks that
// a real wait really took its time.
TimePoint now() { return std::chrono::steady_clock::now(); }
Duration since(TimePoint start) { return now() - start; }

} // namespace

TEST(Context, CancelFlowsDownNotUp)
{
    // The tree is parent, then child, then grandchild, with sibling as a second child of parent.
    // It shows that a cancel reaches descendants but not ancestors or siblings.
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);
    int stopped = 0;
    // Counts stop requests on the grandchild's token. Exactly one is expected after the child's
    // cancel, so the cancel reaches the grandchild through its parent once.
    std::stop_callback onStop(grandchild.StopToken(), [&] { ++stopped; });

    // Cancelling the middle node must end child and grandchild while parent and sibling stay live.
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
    // A second cancel of an ended context is expected to do nothing: the sibling still ends with
    // ErrCanceled.
    cancelParent();
    EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
    auto [late, cancelLate] = WithCancel(parent);
    EXPECT_TRUE(late.Done()) << "a child of an ended parent starts ended";
    EXPECT_TRUE(Is(late.Err(), ErrCanceled));

    // Background is the root that never ends: no error, no deadline, no remaining time, and a
    // token that cannot be stopped.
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
    // The child asks for 1h, but its parent ends at 60s, so the child reports the parent's
    // deadline.
    auto [longer, cancelLonger] = WithTimeout(ctx, clock, 1h);
    auto [shorter, cancelShorter] = WithTimeout(ctx, clock, 10s);
    EXPECT_EQ(ctx.Deadline(), start + 60s) << "in the clock's own time";
    EXPECT_EQ(longer.Deadline(), ctx.Deadline()) << "a child's deadline is the earlier one";
    // The clock has not moved yet, so the full 10s remains.
    EXPECT_EQ(shorter.Remaining(), 10s);

    // Stop callbacks run where the deadline is enforced: inside Advance.
    std::map<std::string, Duration> endedAt;
    // Stores how far the clock had moved when each stop callback ran. For example, after
    // Advance(10s) the shorter context's entry is 10s.
    auto record = [&](const char* name) { endedAt[name] = clock.Now() - start; };
    std::stop_callback onCtx(ctx.StopToken(), [&] { record("ctx"); });
    std::stop_callback onLonger(longer.StopToken(), [&] { record("longer"); });
    std::stop_callback onShorter(shorter.StopToken(), [&] { record("shorter"); });

    // At 10s only the shorter child is due.
    clock.Advance(10s);
    EXPECT_TRUE(Is(shorter.Err(), ErrDeadlineExceeded));
    EXPECT_FALSE(ctx.Done()) << "a child's deadline does not end its parent";
    // Adding 49s brings the clock to 59s, which leaves the 60s context one second.
    clock.Advance(49s);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(ctx.Remaining(), 1s);
    // The last second reaches 60s, so ctx and longer end together. This matches the expected map:
    // 60s for ctx and longer, 10s for shorter.
    clock.Advance(1s);
    EXPECT_EQ(endedAt, (std::map<std::string, Duration> {{"ctx", 60s}, {"longer", 60s}, {"shorter", 10s}}));
    EXPECT_EQ(longer.Err().Message(), "context deadline exceeded");
    EXPECT_EQ(longer.Remaining(), 0s);
    // A cancel after the deadline has fired does not replace the cause.
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << "the first cause stays";

    // A deadline one second before now gives a context that is already done, without any Advance.
    auto [past, cancelPast] = WithDeadline(Background(), clock, clock.Now() - 1s);
    EXPECT_TRUE(past.Done());
    EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));

    // A context that ends otherwise, or goes, takes its timer with it.
    EXPECT_EQ(clock.Timers(), 0u);
    // Two live one-hour contexts give two armings. One is dropped when its scope ends, and the
    // other is removed by its cancel, so neither is left on the clock.
    auto [cancelled, cancelIt] = WithTimeout(Background(), clock, 1h);
    {
        auto [dropped, cancelDropped] = WithTimeout(Background(), clock, 1h);
        EXPECT_EQ(clock.Timers(), 2u);
    }
    cancelIt();
    EXPECT_EQ(clock.Timers(), 0u);
    // Moving past both deadlines must not turn the cancelled context's cause into a deadline.
    clock.Advance(2h);
    EXPECT_TRUE(Is(cancelled.Err(), ErrCanceled));
}

TEST(Context, DeadlinesOnTwoClocks)
{
    ManualClock a;
    ManualClock b;
    auto [parent, cancelParent] = WithTimeout(Background(), a, 10s);
    // The parent's deadline is on clock a and the child's is on clock b. The two deadlines are not
    // compared: the child keeps its own.
    auto [child, cancelChild] = WithTimeout(parent, b, 1h);
    auto [inherits, cancelInherits] = WithCancel(child);
    EXPECT_EQ(child.Deadline(), b.Now() + 1h) << "the child reports the deadline of its own clock";
    EXPECT_EQ(inherits.Deadline(), child.Deadline());
    // Only b moves, so the child's one hour drops to 30min.
    b.Advance(30min);
    EXPECT_EQ(inherits.Remaining(), 30min) << "counted on the deadline's clock";

    // The parent's 10s on clock a passes and ends the child through the tree. The child's own
    // arming on b is then expected to be gone.
    a.Advance(10s);
    EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded)) << "the parent's deadline still ends the child";
    EXPECT_TRUE(Is(inherits.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(b.Timers(), 0u);
}

TEST(Context, RealDeadlineFiresOnTheTimerThread)
{
    // Each retry quadruples the timeout: 20ms, 80ms, 320ms, 1280ms, 5120ms. The fifth try fails
    // the ASSERT_LT below, so a machine too slow for all five fails instead of looping.
    for (Duration timeout = 20ms;; timeout *= 4) {
        auto start = now();
        auto [ctx, cancel] = WithTimeout(Background(), DefaultClock(), timeout);
        std::promise<std::thread::id> fired;
        // A std::stop_callback registered on a token already stopped runs at once on the
        // registering thread. The promise records which thread ran it.
        std::stop_callback onStop(ctx.StopToken(), [&] { fired.set_value(std::this_thread::get_id()); });
        auto firedOn = fired.get_future();
        auto id = NUV_BOUNDED(firedOn.get());
        // If the test thread itself ran the callback, the deadline had passed before registration,
        // so this timeout proves nothing about the timer thread.
        if (id == std::this_thread::get_id()) {
            // Ended before the callback was registered, which then ran at once: a slow machine.
            ASSERT_LT(timeout, 5s) << "every deadline passed before its stop callback was registered";
            continue;
        }
        // Measured on the real steady clock: the stop cannot come before the timeout has passed.
        EXPECT_GE(since(start), timeout);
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
                // Each thread holds its own copy of the parent context and loops until it sees the
                // parent done.
                threads.emplace_back([&, parent = parent] {
                    for (int i = 0; !parent.Done(); ++i) {
                        // The timeouts cycle through 0, 100 and 200 microseconds as i % 3 goes 0,
                        // 1, 2. Odd-numbered children are cancelled explicitly, and the rest are
                        // dropped at the end of the iteration, so timers are armed, fired and
                        // removed all at once.
                        auto [child, cancelChild] = WithTimeout(parent, DefaultClock(), std::chrono::microseconds(i % 3 * 100));
                        if (i % 2 != 0) {
                            cancelChild();
                        }
                        // Each increment of the atomic returns a unique value, so exactly one
                        // thread sees 200. The main thread then cancels while all four are still
                        // making children.
                        if (++made == 200) {
                            enough.count_down();
                        }
                    }
                    // A child made after the loop saw the parent done must start cancelled. Any
                    // other result counts as a survivor.
                    auto [last, cancelLast] = WithCancel(parent);
                    if (!Is(last.Err(), ErrCanceled)) {
                        ++survivors;
                    }
                });
            }
            NUV_BOUNDED(enough.wait());
            cancel();
        }
        // The inner scope has ended, so every thread has been joined before survivors is read.
        EXPECT_EQ(survivors, 0);
    }
}

TEST(Chan, BoundedFifo)
{
    struct Case {
        size_t capacity;
        size_t holds;
    };
    // The table expects a capacity-0 channel to hold one value through TrySend, and capacities 1
    // and 3 to hold exactly that many.
    for (auto c : {Case {0, 1}, Case {1, 1}, Case {3, 3}}) {
        SCOPED_TRACE(c.capacity);
        ManualClock clock; // nobody advances it: a timeout of zero must not wait
        Chan<int> ch(c.capacity);
        EXPECT_EQ(ch.Capacity(), c.capacity);
        for (size_t i = 0; i < c.holds; ++i) {
            // A send returns an Error that is false on success.
            EXPECT_FALSE(ch.TrySend(static_cast<int>(i)));
        }
        EXPECT_EQ(ch.Size(), c.holds);
        EXPECT_TRUE(Is(ch.TrySend(99), ErrChanFull));
        // With a zero timeout on a clock nobody advances, SendFor must report the channel full at
        // once instead of sleeping.
        EXPECT_TRUE(Is(NUV_BOUNDED(ch.SendFor(clock, 0s, 99)), ErrChanFull));

        for (size_t i = 0; i < c.holds; ++i) {
            // Values come back in the order they were sent, 0 upward.
            EXPECT_EQ(ch.TryRecv(), static_cast<int>(i));
        }
        EXPECT_EQ(ch.TryRecv(), std::nullopt);
        EXPECT_EQ(NUV_BOUNDED(ch.RecvFor(clock, 0s)), std::nullopt);
    }
}

// A minute-long timed send or receive, ended either by the clock or by the
// other side, with the test never waiting for time to pass.
TEST(Chan, TimedOperationsWaitOnTheClock)
{
    struct Case {
        const char* name;
        bool send;
        bool otherSideActs; // else the time runs out
    };
    const Case cases[] = {
        {"send runs out of time", true, false},
        {"receive runs out of time", false, false},
        {"send gets room", true, true},
        {"receive gets a value", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Chan<int> ch(1);
        if (c.send) {
            // Fills the single slot so the timed send has to wait.
            ASSERT_FALSE(ch.TrySend(1));
        }
        nuverrors::Error sent;
        std::optional<int> received;
        testing::Thread op([&] {
            if (c.send) {
                sent = ch.SendFor(clock, 60s, 2);
            } else {
                received = ch.RecvFor(clock, 60s);
            }
        });
        // Waits until the operation thread is asleep on the clock. Advancing earlier could pass
        // its deadline before it started waiting.
        ASSERT_FALSE(clock.WaitForSleepers(1));
        // 59s is one second short of the 60s limit, so the waiter must still be asleep.
        clock.Advance(59s);
        EXPECT_EQ(clock.Sleepers(), 1u) << "still waiting after 59 s";
        if (!c.otherSideActs) {
            clock.Advance(1s);
        } else if (c.send) {
            // Taking the queued 1 frees the slot that the blocked SendFor(…, 2) is waiting for.
            EXPECT_EQ(ch.TryRecv(), 1);
        } else {
            EXPECT_FALSE(ch.TrySend(7));
        }
        op.Join();
        if (c.send) {
            EXPECT_EQ(Is(sent, ErrChanFull), !c.otherSideActs) << sent.Message();
            // If time ran out, the original 1 is still queued. If room was made, the 1 was taken
            // and the 2 took its place.
            EXPECT_EQ(ch.TryRecv(), c.otherSideActs ? std::optional(2) : std::optional(1));
        } else {
            EXPECT_EQ(received, c.otherSideActs ? std::optional(7) : std::nullopt);
        }
        EXPECT_EQ(clock.Timers(), 0u) << "the wait takes its alarm with it";
    }
}

TEST(Chan, BlockedSendGoesOnWhenRoomIsMade)
{
    Chan<int> ch(1);
    ASSERT_FALSE(ch.TrySend(1));
    std::atomic<bool> sent {false};
    testing::Thread sender([&] {
        EXPECT_FALSE(ch.Send(Background(), 2));
        sent = true;
    });
    // Receiving the queued 1 frees the slot, so the sender's blocked Send can put 2 and return.
    EXPECT_EQ(NUV_BOUNDED(ch.Recv(Background())).value(), 1);
    sender.Join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(ch.TryRecv(), 2);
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
        ManualClock clock;
        Chan<int> ch(1);
        if (c.send) {
            ASSERT_FALSE(ch.TrySend(1));
        }
        // The context ends either by a 20ms timeout on the manual clock or by an explicit cancel,
        // chosen by the case.
        auto [ctx, cancel] = c.byDeadline ? WithTimeout(Background(), clock, 20ms) : WithCancel(Background());
        nuverrors::Error err;
        // The context may end before or after the operation blocks: the result is the same.
        testing::Thread op([&, ctx = ctx] { err = c.send ? ch.Send(ctx, 2) : ch.Recv(ctx).error(); });
        if (c.byDeadline) {
            clock.Advance(20ms);
        } else {
            cancel();
        }
        op.Join();
        EXPECT_TRUE(Is(err, c.byDeadline ? ErrDeadlineExceeded : ErrCanceled)) << err.Message();
        // A failed send leaves the original 1 queued, and a failed receive takes nothing.
        EXPECT_EQ(ch.Size(), c.send ? 1u : 0u);

        // An operation that can complete does so even with an ended context.
        if (c.send) {
            // The ended context does not stop a Recv of a queued value or a Send into a free slot.
            EXPECT_EQ(NUV_BOUNDED(ch.Recv(ctx)).value(), 1);
        } else {
            EXPECT_FALSE(NUV_BOUNDED(ch.Send(ctx, 3)));
        }
    }
}

TEST(Chan, CloseDeliversQueuedValuesThenFails)
{
    Chan<std::string> ch(4);
    ASSERT_FALSE(ch.TrySend("a"));
    ASSERT_FALSE(ch.TrySend("b"));
    ch.Close();
    // Closing twice is expected to be harmless.
    ch.Close();
    EXPECT_TRUE(ch.Closed());
    EXPECT_TRUE(Is(ch.TrySend("c"), ErrChanClosed));
    EXPECT_TRUE(Is(NUV_BOUNDED(ch.Send(Background(), "c")), ErrChanClosed));
    EXPECT_EQ(NUV_BOUNDED(ch.Recv(Background())).value(), "a");
    EXPECT_EQ(ch.TryRecv(), "b");
    // After "a" and "b" are drained, the next Recv fails with ErrChanClosed instead of blocking.
    auto res = NUV_BOUNDED(ch.Recv(Background()));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrChanClosed));
    EXPECT_EQ(res.error().Message(), "channel closed");
}

TEST(Chan, CloseWakesWaitingSendersAndReceivers)
{
    ManualClock clock;
    Chan<int> empty(1);
    Chan<int> full(1);
    ASSERT_FALSE(full.TrySend(1));
    std::list<testing::Thread> waiters;
    // Timed waits show that they are asleep; the untimed ones wait the same way on the token.
    waiters.emplace_back([&] { EXPECT_EQ(empty.RecvFor(clock, 1h), std::nullopt); });
    waiters.emplace_back([&] { EXPECT_TRUE(Is(full.SendFor(clock, 1h, 2), ErrChanClosed)); });
    waiters.emplace_back([&] {
        auto r = empty.Recv(Background());
        EXPECT_TRUE(!r && Is(r.error(), ErrChanClosed));
    });
    waiters.emplace_back([&] { EXPECT_TRUE(Is(full.Send(Background(), 3), ErrChanClosed)); });
    ASSERT_FALSE(clock.WaitForSleepers(2));
    empty.Close();
    full.Close();
    // Destroying the list joins all four waiters. Each has checked its own ErrChanClosed or
    // nullopt by then.
    waiters.clear();
    EXPECT_EQ(clock.Sleepers(), 0u) << "woken by the close, not by time";
    // A close keeps the value already queued.
    EXPECT_EQ(full.TryRecv(), 1);
}

TEST(Chan, ManyProducersAndConsumersLoseNothing)
{
    constexpr int cProducers = 4;
    constexpr int cPerProducer = 2000;
    Chan<int> ch(4);
    // idle is never sent to. Its int handler fails the test if Select ever picks it.
    Chan<int> idle(1);
    std::atomic<long> sum {0};
    std::atomic<int> count {0};
    {
        std::list<testing::Thread> consumers;
        for (int i = 0; i < 2; ++i) {
            consumers.emplace_back([&] {
                // The loop ends when Recv fails, which happens once the channel is closed and
                // drained.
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
            // Leaving this scope joins every producer, so all 8000 values have been sent before
            // the Close below.
            std::list<testing::Thread> producers;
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
    // Each producer sends 1 to 2000, which sum to 2000 × 2001 / 2 = 2001000. Four producers give
    // 8004000.
    EXPECT_EQ(sum, static_cast<long>(cProducers) * cPerProducer * (cPerProducer + 1) / 2);
}

// A reply channel is often owned by its receiver: whoever sees the value, the
// room or the close may destroy the channel at once, while the other side is
// still on its way out of Send, Recv or Close. The observer blocks until it
// sees the act, so it wakes right as the acting side notifies; a wake-up sent
// after the lock is released shows up as a race under the thread sanitizer.
TEST(Chan, MayBeDestroyedAsSoonAsItsStateIsSeen)
{
    struct Case {
        const char* name;
        bool startFull;
        std::function<void(Chan<int>&)> act;    // on the other thread
        std::function<void(Chan<int>&)> observe; // blocks until it sees the act
    };
    const Case cases[] = {
        {"send", false, [](Chan<int>& ch) { EXPECT_FALSE(ch.Send(Background(), 1)); },
            [](Chan<int>& ch) { EXPECT_EQ(ch.Recv(Background()).value(), 1); }},
        {"receive", true, [](Chan<int>& ch) { EXPECT_TRUE(ch.Recv(Background())); },
            [](Chan<int>& ch) { EXPECT_FALSE(ch.Send(Background(), 2)); }},
        {"close", false, [](Chan<int>& ch) { ch.Close(); },
            [](Chan<int>& ch) { EXPECT_TRUE(Is(ch.Recv(Background()).error(), ErrChanClosed)); }},
    };
    constexpr int cRounds = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One thread acts in every round: a hand-over per round, not a thread.
        std::binary_semaphore go(0);
        std::binary_semaphore acted(0);
        // Written before go.release and read after go.acquire. The semaphore pair orders the write
        // and the read.
        Chan<int>* current = nullptr;
        testing::Thread other([&] {
            for (int round = 0; round < cRounds; ++round) {
                go.acquire();
                c.act(*current);
                acted.release();
            }
        });
        for (int round = 0; round < cRounds; ++round) {
            auto ch = std::make_unique<Chan<int>>(1);
            if (c.startFull) {
                // A full channel makes the act's Recv take the 0, and the observer's Send blocks
                // until that frees the slot.
                ASSERT_FALSE(ch->TrySend(0));
            }
            current = ch.get();
            go.release();
            NUV_BOUNDED(c.observe(*ch));
            ch.reset(); // the acting side may still be on its way out
            // Waiting for the act to return keeps the next round from replacing current while the
            // other thread still uses it.
            NUV_BOUNDED(acted.acquire());
        }
    }
}

TEST(Select, RunsTheCaseThatGetsAValue)
{
    Chan<int> a(1);
    Chan<std::string> b(1);
    std::string got;
    // The value arrives from another thread, before or during the Select. Either way, case 1 must
    // run.
    testing::Thread sender([&] { EXPECT_FALSE(b.TrySend("x")); });
    auto res = NUV_BOUNDED(
        Select(Background(), OnRecv(a, [](int) { ADD_FAILURE(); }), OnRecv(b, [&](std::string v) { got = std::move(v); })));
    ASSERT_TRUE(res);
    // Select returns the index of the case that ran: 1 for b.
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, "x");
    // The value was taken out of b, not copied.
    EXPECT_EQ(b.Size(), 0u);
}

TEST(Select, EndsWithItsContext)
{
    Chan<int> a(1);
    auto [ctx, cancel] = WithCancel(Background());
    // The cancel may come before or during the Select. Both must end it with ErrCanceled.
    testing::Thread canceller([cancel = cancel] { cancel(); });
    auto res = NUV_BOUNDED(Select(ctx, OnRecv(a, [](int) { ADD_FAILURE(); })));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));

    ManualClock clock;
    auto [timed, cancelTimed] = WithTimeout(Background(), clock, 20ms);
    // The manual clock is advanced from another thread so that the blocked Select can be released
    // by the context's deadline.
    testing::Thread advancer([&] { clock.Advance(20ms); });
    res = NUV_BOUNDED(Select(timed, OnRecv(a, [](int) { ADD_FAILURE(); })));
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
    // The int handler on the closed channel is never chosen, so the open channel's 5 wins at index
    // 1.
    auto res = NUV_BOUNDED(
        Select(Background(), OnRecv(closed, [](int) { ADD_FAILURE(); }), OnRecv(open, [&](int v) { got = v; })));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, 5);

    // A close-aware handler sees the close, also one that happens while waiting.
    std::optional<int> seen = 7;
    testing::Thread closer([&] { open.Close(); });
    // The handler is only called with nullopt, so seen changes from 7 to nullopt.
    res = NUV_BOUNDED(Select(Background(), OnRecv(open, [&](std::optional<int> v) { seen = v; })));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 0u);
    EXPECT_EQ(seen, std::nullopt);

    // Nothing can ever fire: no endless wait.
    res = NUV_BOUNDED(Select(Background(), OnRecv(closed, [](int) {}), OnRecv(open, [](int) {})));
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
    // Both channels stay ready for all 100 rounds. More than 25 picks each shows the choice is not
    // fixed to the first ready case.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(NUV_BOUNDED(Select(Background(), OnRecv(a, [&](int) { ++fromA; }), OnRecv(b, [&](int) { ++fromB; }))));
    }
    EXPECT_GT(fromA, 25);
    EXPECT_GT(fromB, 25);
}

TEST(Select, TimerAndDeadlineCases)
{
    ManualClock clock;
    Chan<int> ch(1);

    // A minute-long timer case ends the Select once the clock gets there.
    std::optional<TimePoint> timerFiredAt;
    auto start = clock.Now();
    // Starts at 99 so that a Select that never assigned res fails the index check.
    nuverrors::Result<size_t> res = 99;
    {
        testing::Thread selecting([&] {
            res = Select(Background(), OnRecv(ch, [](int) { ADD_FAILURE(); }),
                OnTimer(clock, 60s, [&] { timerFiredAt = clock.Now(); }));
        });
        ASSERT_FALSE(clock.WaitForSleepers(1));
        clock.Advance(59s);
        EXPECT_EQ(clock.Sleepers(), 1u);
        // The final second reaches 60s. The timer case (index 1) fires, and its handler sees the
        // clock at start + 60s.
        clock.Advance(1s);
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(timerFiredAt, start + 60s);

    // A value comes first: the timer case's alarm goes with the Select.
    ASSERT_FALSE(ch.TrySend(5));
    // The queued 5 makes the receive case (index 1) win, and the one-hour timer case must leave no
    // arming behind.
    res = NUV_BOUNDED(Select(Background(), OnTimer(clock, 1h, [] { ADD_FAILURE(); }), OnRecv(ch, [](int) {})));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(clock.Timers(), 0u);

    // A deadline already reached fires at once, without an Advance.
    bool fired = false;
    // A deadline one second in the past fires during the Select itself; nobody advances the clock
    // here.
    res = NUV_BOUNDED(Select(Background(), OnDeadline(clock, clock.Now() - 1s, [&] { fired = true; })));
    ASSERT_TRUE(res);
    EXPECT_TRUE(fired);

    // The context ends first.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    // The context was cancelled before the call, so the timer case never fires and its arming is
    // removed.
    res = NUV_BOUNDED(Select(ctx, OnTimer(clock, 1h, [] { ADD_FAILURE(); })));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));
    EXPECT_EQ(clock.Timers(), 0u);
}

TEST(WaitGroup, WaitsForEveryDone)
{
    WaitGroup wg;
    std::atomic<int> done {0};
    // Three Done calls, one from each thread, bring the count from 3 to 0.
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
    // Takes the count to one with nobody to call Done, so Wait can only end through the context.
    wg.Add();
    auto [ctx, cancel] = WithTimeout(Background(), clock, 20ms);
    // Another thread advances the clock past the 20ms timeout while Wait is blocked.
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
        TaskGroup group;
        // The three tasks take a Context, a stop_token, or nothing. The first two end only when
        // the group's destructor cancels them.
        group.Go([&](Context ctx) {
            ctx.Wait();
            ++ended;
        });
        group.Go([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            // condition_variable_any::wait with a stop_token returns when stop is requested. With
            // a predicate that is always false, this is the only way out.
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
            // Each of the 50 outer tasks starts one inner task, so 100 increments are expected.
            group.Go([&] { ++ran; }); // tasks may start tasks
            ++ran;
        });
    }
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    EXPECT_EQ(ran, 100);
    // Wait joins but does not cancel, so the group's context stays live.
    EXPECT_FALSE(group.Ctx().Done());

    nuverrors::Error seen;
    group.Go([&](const Context& ctx) {
        ctx.Wait();
        seen = ctx.Err();
    });
    // Cancelling the parent context reaches the group's context and so ends the waiting task.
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
        // These three tasks return only after the group is cancelled, which here only the failing
        // task below causes.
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
    // The only task that returns without waiting. Its error ends the group and becomes the result.
    group.Go([&]() -> nuverrors::Error { return first; });
    auto err = NUV_BOUNDED(group.Wait());
    EXPECT_EQ(err, first);
    // All four waiting tasks were released by the group's cancel: three with a result and one
    // without.
    EXPECT_EQ(cancelledTasks, 4);
    EXPECT_TRUE(Is(group.Ctx().Err(), ErrCanceled));
    EXPECT_EQ(NUV_BOUNDED(group.Wait()), first) << "the result stays";

    TaskGroup fine;
    // An empty Error counts as success for both task signatures.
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
    // The task blocks on a shared future until release is set, so all three Waits find it still
    // running.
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
                // Counting down before Wait only proves that each waiter has started. Returned
                // staying 0 then shows that none returned early.
                waiting.count_down();
                EXPECT_FALSE(group.Wait());
                EXPECT_TRUE(taskEnded) << "Wait returned while a task still ran";
                ++returned;
            });
        }
        NUV_BOUNDED(waiting.wait());
        EXPECT_EQ(returned, 0);
        release.set_value();
    }
    // The scope's end joins the waiters, so all three have returned, each after the task ended.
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
    // The deleter runs when the last owner goes. That is the task's captured copy, released as the
    // finished task is torn down inside the group.
    std::shared_ptr<void> onRelease(nullptr, [&](void*) {
        stateGoing.count_down();
        otherStarted.wait(); // bounded by the start below, which must not wait for us
        group.Go([&] { second = true; });
    });
    // The task does nothing. Its only effect is releasing onRelease, which runs the deleter above.
    group.Go([held = std::move(onRelease)] {});
    NUV_BOUNDED(stateGoing.wait());
    {
        testing::Deadline deadline("starting a task while another task's state goes");
        // This start must return while the first task's state is still being torn down, blocked on
        // otherStarted.
        group.Go([] {});
    }
    otherStarted.count_down();
    // Wait also covers the task that the deleter starts.
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    EXPECT_TRUE(second);
}

TEST(TaskGroup, ExceptionEndsOnlyItsTask)
{
    TaskGroup group;
    std::atomic<bool> after {false};
    ::testing::internal::CaptureStderr();
    // A task without a result that throws is logged to stderr. The group keeps its success and
    // stays usable, as the next task shows.
    group.Go([] { throw std::runtime_error("boom"); });
    EXPECT_FALSE(NUV_BOUNDED(group.Wait())) << "a task without a result cannot fail the group";
    group.Go([&] { after = true; });
    EXPECT_FALSE(NUV_BOUNDED(group.Wait()));
    // A task with a result that throws turns the exception's message into the group's error, and
    // the group's context ends.
    group.Go([]() -> nuverrors::Error { throw std::runtime_error("bang"); });
    auto err = NUV_BOUNDED(group.Wait());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "task ended by exception: boom\ntask ended by exception: bang\n");
    EXPECT_TRUE(after);
    EXPECT_EQ(err.Message(), "task ended by exception: bang") << "for a task with a result it is a failure";
    EXPECT_TRUE(group.Ctx().Done());
}

TEST(ManualClock, SleepersWakeOnlyOnceTimePassesTheirDeadline)
{
    ManualClock clock;
    auto start = clock.Now();
    // SystemNow is checked too, to show that it moves by the same amount as Now.
    auto systemStart = clock.SystemNow();
    std::atomic<bool> woke {false};
    testing::Thread sleeper([&] {
        EXPECT_FALSE(clock.Sleep(Background(), 10s));
        woke = true;
    });
    ASSERT_FALSE(clock.WaitForSleepers(1));
    // Nine seconds is one short of the 10s sleep.
    clock.Advance(9s);
    EXPECT_EQ(clock.Sleepers(), 1u) << "its alarm is still queued, so nothing woke it";
    EXPECT_FALSE(woke);
    clock.Advance(1s);
    EXPECT_EQ(clock.Sleepers(), 0u);
    sleeper.Join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.Now() - start, 10s);
    // Both the steady and the system reading moved by exactly the advanced 10s.
    EXPECT_EQ(clock.SystemNow() - systemStart, 10s);

    auto [ctx, cancel] = WithCancel(Background());
    // The sleeper waits an hour on a cancellable context, and only the cancel below can end it.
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
    // The timers are kept alive here because a dropped Timer stops its callback.
    std::vector<Timer> timers;
    // Armed for 3s, 1s, 2s, 2s and 5s. Advance(4s) runs the first four deadlines in time order,
    // with the two 2s timers in arming order.
    timers.push_back(clock.AfterFunc(3s, [&] { record("3s"); }));
    timers.push_back(clock.AfterFunc(1s, [&] {
        record("1s");
        // Armed from inside a callback at 1s for 500ms. It falls due at 1.5s within the same
        // Advance, before the 2s timers.
        chained = clock.AfterFunc(500ms, [&] { record("armed at 1s for 1.5s"); });
    }));
    timers.push_back(clock.AfterFunc(2s, [&] { record("2s, first armed"); }));
    timers.push_back(clock.AfterFunc(2s, [&] { record("2s, second armed"); }));
    timers.push_back(clock.AfterFunc(5s, [&] { record("5s"); }));
    EXPECT_EQ(clock.Timers(), 5u);
    EXPECT_EQ(clock.Sleepers(), 0u) << "timers are no sleepers";

    clock.Advance(4s);
    using Fired = std::vector<std::pair<std::string, Duration>>;
    EXPECT_EQ(fired, (Fired {{"1s", 1s}, {"armed at 1s for 1.5s", 1500ms}, {"2s, first armed", 2s},
                         {"2s, second armed", 2s}, {"3s", 3s}}));
    EXPECT_EQ(clock.Now() - start, 4s);
    // Only the 5s timer is left pending.
    EXPECT_EQ(clock.Timers(), 1u);

    // Armed for a point already reached: fires with the next Advance, even of nothing.
    fired.clear();
    // Armed at 4s for zero delay. It does not fire at arming time, only inside the next Advance.
    timers.push_back(clock.AfterFunc(0s, [&] { record("due"); }));
    EXPECT_TRUE(fired.empty());
    clock.Advance(0s);
    EXPECT_EQ(fired, (Fired {{"due", 4s}}));
}

// A lost wake-up must fail the test in seconds: the wait for sleepers has a real bound.
TEST(ManualClock, WaitingForSleepersIsBounded)
{
    ManualClock clock;
    // A timer is armed but nobody sleeps. The wait for one sleeper runs out after its 20ms of real
    // time and reports the count it saw.
    auto timer = clock.AfterFunc(1h, [] {});
    auto err = clock.WaitForSleepers(1, 20ms);
    EXPECT_EQ(err.Text(), "0 sleepers waiting after 20 ms of real time, not 1");
    // One timer is armed, so waiting for one succeeds, while waiting for two times out.
    EXPECT_FALSE(clock.WaitForTimers(1, 20ms));
    EXPECT_EQ(clock.WaitForTimers(2, 20ms).Text(), "1 timers waiting after 20 ms of real time, not 2");
}

TEST(RealClock, SleepsUnlessTheContextEnds)
{
    auto& clock = DefaultClock();
    auto start = clock.Now();
    // On the real clock, the sleep really takes at least its 20ms.
    EXPECT_FALSE(NUV_BOUNDED(clock.Sleep(Background(), 20ms)));
    EXPECT_GE(since(start), 20ms);

    auto [ctx, cancel] = WithTimeout(Background(), clock, 20ms);
    start = clock.Now();
    // The context's 20ms deadline ends the hour-long sleep. The 30s check only guards against a
    // sleep that ignored it.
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
    // Armed for 30ms, 10ms and 20ms, so firing order differs from arming order.
    for (auto d : {30ms, 10ms, 20ms}) {
        auto i = armed.size();
        // The deadline lies between the readings taken before and after arming. Armed records
        // both, plus d, as the range.
        auto before = clock.Now();
        timers.push_back(clock.AfterFunc(d, [&, i] {
            std::lock_guard lock(mutex);
            fired.emplace_back(i, clock.Now());
            threads.insert(std::this_thread::get_id());
            all.count_down();
        }));
        // The callbacks cannot run before the wait below, so armed[i] is written before any
        // callback reads it.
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
            // A timer fired later must not be one whose latest possible deadline is before this
            // one's earliest.
            EXPECT_FALSE(armed[fired[later].first].latest < armed[i].earliest)
                << "timer " << fired[later].first << " fired after timer " << i;
        }
    }
    // All three ran on one thread, and not the test thread.
    EXPECT_EQ(threads.size(), 1u);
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
        // A zero-delay timer makes sure the clock's thread has started before the clock is
        // destroyed.
        auto started = clock.AfterFunc(0s, [] {}); // the thread runs
    }
    // After the clock is gone, the one-hour arming still reports pending and can still be stopped,
    // and its callback never ran.
    EXPECT_TRUE(outlives.Pending());
    EXPECT_TRUE(outlives.Stop()) << "a timer may outlive its clock";
    EXPECT_FALSE(ran);
}

struct TimerTest : ::testing::Test {
    ManualClock clock;
    int count = 0; // callbacks run inside Advance, on the test thread
    // Declared after clock, so it is destroyed before the clock.
    Timer timer {clock, [this] { ++count; }};
};

TEST_F(TimerTest, FiresOnceWhenDue)
{
    // Reset returns false when nothing was pending and true when it replaced a pending arming.
    EXPECT_FALSE(timer.Reset(5s));
    EXPECT_TRUE(timer.Pending());
    clock.Advance(4s);
    EXPECT_EQ(count, 0);
    clock.Advance(1s);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(timer.Pending());
    // Once fired, the timer is not pending, so Stop has nothing to cancel.
    EXPECT_FALSE(timer.Stop()) << "already fired";
    clock.Advance(1h);
    EXPECT_EQ(count, 1) << "one-shot";

    // A one-shot timer can be armed again after it has fired.
    EXPECT_FALSE(timer.Reset(1s));
    clock.Advance(1s);
    EXPECT_EQ(count, 2);
}

TEST_F(TimerTest, StopAndResetReplaceAPendingArming)
{
    EXPECT_FALSE(timer.Reset(5s));
    // The 10s arming replaces the 5s one instead of being added, so only one arming is on the
    // clock.
    EXPECT_TRUE(timer.Reset(10s));
    EXPECT_EQ(clock.Timers(), 1u);
    clock.Advance(5s);
    EXPECT_EQ(count, 0) << "the first arming was replaced";
    EXPECT_TRUE(timer.Stop());
    EXPECT_FALSE(timer.Stop());
    EXPECT_EQ(clock.Timers(), 0u);
    clock.Advance(1h);
    EXPECT_EQ(count, 0) << "stopped";

    Timer none;
    // A default-constructed timer has no clock or callback. Arming it does nothing, and it never
    // becomes pending.
    EXPECT_FALSE(none.Reset(0s)) << "a default timer never fires";
    EXPECT_FALSE(none.Pending());
    EXPECT_FALSE(none.Stop());
}

TEST(Timer, StopNeverWaitsForARunningCallback)
{
    ManualClock clock;
    std::latch entered(1);
    std::promise<void> release;
    // The callback blocks on a shared future until the test releases it, holding the advancer
    // thread inside Advance.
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
        // While the callback runs, nothing is pending, so Stop returns false.
        EXPECT_FALSE(timer.Stop()) << "the callback has started: nothing pending";
        // A new arming made during the callback is pending, so the Stop after it returns true.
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
            Duration d = i % 10 == 0 ? Duration(1h) : std::chrono::microseconds(i % 50);
            timers.push_back(clock.AfterFunc(d, [&ran, i] { ran[i] = true; }));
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
        EXPECT_NE(stopped[i], ran[i].load()) << "timer " << i << ": stopped " << stopped[i];
    }
}

TEST(Timer, CallbackMayRearmOrDestroyItsTimer)
{
    ManualClock clock;
    int runs = 0;
    Timer* self = nullptr;
    Timer periodic(clock, [&] {
        // Runs at 1ms, 2ms and 3ms. The first two re-arm for 1ms more, and the third stops.
        if (++runs < 3) {
            self->Reset(1ms);
        }
    });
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
        Timer pending(clock, [&] { pendingRan = true; });
        // An hour-long arming is pending when the scope ends. The destructor drops it, and it must
        // never fire.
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
    // The callback holds the advancer inside Advance(0s) until released. It then re-arms through
    // periodic, whose destructor is running on another thread by then.
    periodic = new Timer(clock, [&, released = release.get_future().share()] {
        entered.count_down();
        released.wait();
        periodic->Reset(1h);
        callbackReturned = true;
    });
    periodic->Reset(0s);
    testing::Thread advancer([&] { clock.Advance(0s); });
    NUV_BOUNDED(entered.wait());
    std::latch destroying(1);
    testing::Thread destroyer([&] {
        destroying.count_down();
        // Deleting while the callback is blocked. The destructor must wait for that one running
        // callback and then return.
        delete periodic;
        EXPECT_TRUE(callbackReturned) << "the destructor returned while its callback ran";
    });
    NUV_BOUNDED(destroying.wait());
    release.set_value();
    destroyer.Join();
    advancer.Join();
    // The one-hour arming made by the last callback was dropped by the destructor.
    EXPECT_EQ(clock.Timers(), 0u) << "the arming made by the last callback was dropped";
}

TEST(Timer, AfterFuncRunsOnceAndGoesWithItsTimer)
{
    ManualClock clock;
    int runs = 0;
    // AfterFunc returns the Timer that owns the callback.
    auto timer = clock.AfterFunc(5s, [&] { ++runs; });
    EXPECT_TRUE(timer.Pending());
    clock.Advance(5s);
    // The callback fired once at 5s. A further hour does not fire it again.
    clock.Advance(1h);
    EXPECT_EQ(runs, 1);
    // Nothing is pending after the firing, so Reset returns false and arms the same callback
    // again.
    EXPECT_FALSE(timer.Reset(1s));
    clock.Advance(1s);
    EXPECT_EQ(runs, 2) << "the returned timer arms it again";

    {
        // This timer is destroyed at once. Its pending one-second arming goes with it, so runs
        // stays at 2.
        auto dropped = clock.AfterFunc(1s, [&] { ++runs; });
    }
    clock.Advance(1s);
    EXPECT_EQ(runs, 2) << "a timer that goes stops its callback";
}

} // namespace nuv::test
