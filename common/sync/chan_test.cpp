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

// For every test of the program: a lost wake-up anywhere, a destructor's join
// included, fails its test within a minute.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

} // namespace

TEST(Chan, BoundedFifo)
{
    struct Case {
        size_t capacity;
        size_t holds;
    };
    for (auto c : {Case {0, 1}, Case {1, 1}, Case {3, 3}}) {
        SCOPED_TRACE(c.capacity);
        ManualClock clock; // nobody advances it: a timeout of zero must not wait
        Chan<int> ch(c.capacity);
        EXPECT_EQ(ch.Capacity(), c.capacity);
        for (size_t i = 0; i < c.holds; ++i) {
            EXPECT_FALSE(ch.TrySend(static_cast<int>(i)));
        }
        EXPECT_EQ(ch.Size(), c.holds);
        EXPECT_TRUE(Is(ch.TrySend(99), ErrChanFull));
        EXPECT_TRUE(Is(NUV_BOUNDED(ch.SendFor(clock, 0s, 99)), ErrChanFull));

        for (size_t i = 0; i < c.holds; ++i) {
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
        ASSERT_FALSE(clock.WaitForSleepers(1));
        clock.Advance(59s);
        EXPECT_EQ(clock.Sleepers(), 1u) << "still waiting after 59 s";
        if (!c.otherSideActs) {
            clock.Advance(1s);
        } else if (c.send) {
            EXPECT_EQ(ch.TryRecv(), 1);
        } else {
            EXPECT_FALSE(ch.TrySend(7));
        }
        op.Join();
        if (c.send) {
            EXPECT_EQ(Is(sent, ErrChanFull), !c.otherSideActs) << sent.Message();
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
        EXPECT_EQ(ch.Size(), c.send ? 1u : 0u);

        // An operation that can complete does so even with an ended context.
        if (c.send) {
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
    ch.Close();
    EXPECT_TRUE(ch.Closed());
    EXPECT_TRUE(Is(ch.TrySend("c"), ErrChanClosed));
    EXPECT_TRUE(Is(NUV_BOUNDED(ch.Send(Background(), "c")), ErrChanClosed));
    EXPECT_EQ(NUV_BOUNDED(ch.Recv(Background())).value(), "a");
    EXPECT_EQ(ch.TryRecv(), "b");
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
    waiters.clear();
    EXPECT_EQ(clock.Sleepers(), 0u) << "woken by the close, not by time";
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
        std::list<testing::Thread> consumers;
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
                        Background(), OnRecv(idle, [](int) { ADD_FAILURE(); }), OnRecv(ch, [&](std::optional<int> v) {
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
        std::function<void(Chan<int>&)> act;     // on the other thread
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
                ASSERT_FALSE(ch->TrySend(0));
            }
            current = ch.get();
            go.release();
            NUV_BOUNDED(c.observe(*ch));
            ch.reset(); // the acting side may still be on its way out
            NUV_BOUNDED(acted.acquire());
        }
    }
}

TEST(Select, RunsTheCaseThatGetsAValue)
{
    Chan<int> a(1);
    Chan<std::string> b(1);
    std::string got;
    testing::Thread sender([&] { EXPECT_FALSE(b.TrySend("x")); });
    auto res = NUV_BOUNDED(Select(
        Background(), OnRecv(a, [](int) { ADD_FAILURE(); }), OnRecv(b, [&](std::string v) { got = std::move(v); })));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, "x");
    EXPECT_EQ(b.Size(), 0u);
}

TEST(Select, EndsWithItsContext)
{
    Chan<int> a(1);
    auto [ctx, cancel] = WithCancel(Background());
    testing::Thread canceller([cancel = cancel] { cancel(); });
    auto res = NUV_BOUNDED(Select(ctx, OnRecv(a, [](int) { ADD_FAILURE(); })));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));

    ManualClock clock;
    auto [timed, cancelTimed] = WithTimeout(Background(), clock, 20ms);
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
    auto res = NUV_BOUNDED(
        Select(Background(), OnRecv(closed, [](int) { ADD_FAILURE(); }), OnRecv(open, [&](int v) { got = v; })));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(got, 5);

    // A close-aware handler sees the close, also one that happens while waiting.
    std::optional<int> seen = 7;
    testing::Thread closer([&] { open.Close(); });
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
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(
            NUV_BOUNDED(Select(Background(), OnRecv(a, [&](int) { ++fromA; }), OnRecv(b, [&](int) { ++fromB; }))));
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
    nuverrors::Result<size_t> res = 99;
    {
        testing::Thread selecting([&] {
            res = Select(Background(), OnRecv(ch, [](int) { ADD_FAILURE(); }),
                OnTimer(clock, 60s, [&] { timerFiredAt = clock.Now(); }));
        });
        ASSERT_FALSE(clock.WaitForSleepers(1));
        clock.Advance(59s);
        EXPECT_EQ(clock.Sleepers(), 1u);
        clock.Advance(1s);
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(timerFiredAt, start + 60s);

    // A value comes first: the timer case's alarm goes with the Select.
    ASSERT_FALSE(ch.TrySend(5));
    res = NUV_BOUNDED(Select(Background(), OnTimer(clock, 1h, [] { ADD_FAILURE(); }), OnRecv(ch, [](int) {})));
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, 1u);
    EXPECT_EQ(clock.Timers(), 0u);

    // A deadline already reached fires at once, without an Advance.
    bool fired = false;
    res = NUV_BOUNDED(Select(Background(), OnDeadline(clock, clock.Now() - 1s, [&] { fired = true; })));
    ASSERT_TRUE(res);
    EXPECT_TRUE(fired);

    // The context ends first.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    res = NUV_BOUNDED(Select(ctx, OnTimer(clock, 1h, [] { ADD_FAILURE(); })));
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCanceled));
    EXPECT_EQ(clock.Timers(), 0u);
}

} // namespace nuv::test
