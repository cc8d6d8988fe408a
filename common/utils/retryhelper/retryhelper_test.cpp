#include "common/utils/retryhelper/retryhelper.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"

namespace nuv::test {

using namespace std::chrono_literals;
using nuverrors::Error;
using retryhelper::Duration;

namespace {

// A Retry that never wakes fails its test within a minute.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Runs Retry on a manual clock in a task of its own, with an operation that
// fails `failures` times; each time Retry sleeps the test thread moves the
// clock by the next of `steps`. No step may reach past the pending sleep's
// deadline: Retry arms its next sleep while Advance is still firing, and a
// longer step would fire that one too, so the run would end an advance early.
struct ManualRun {
    sync::ManualClock clock;
    std::vector<Duration> tryTimes; // clock time of each try, from the start
    std::vector<std::tuple<int, Duration, std::string>> callbacks;
    Error result;

    void Run(const sync::Context& ctx, int failures, const retryhelper::Options& opts,
        const std::vector<Duration>& steps, const std::function<void()>& afterFirstSleep = {})
    {
        auto start = clock.Now();
        testing::Thread task([&] {
            result = retryhelper::Retry(
                ctx, clock, opts,
                [&]() -> Error {
                    tryTimes.push_back(clock.Now() - start);
                    if (static_cast<int>(tryTimes.size()) <= failures) {
                        return nuverrors::Plain(fmt::format("try {} failed", tryTimes.size()));
                    }
                    return {};
                },
                [&](int i, Duration d, const Error& err) { callbacks.emplace_back(i, d, err.Message()); });
        });
        for (size_t i = 0; i < steps.size(); ++i) {
            if (auto err = clock.WaitForSleepers(1)) {
                ADD_FAILURE() << "Retry does not sleep before advance " << i + 1 << ": " << err.Message();
                break;
            }
            if (i == 0 && afterFirstSleep) {
                afterFirstSleep();
                break;
            }
            clock.Advance(steps[i]);
        }
        testing::Deadline deadline(fmt::format("Retry, to return after {} advances", steps.size()));
        task.Join();
    }
};

} // namespace

TEST(Retry, WaitsWithADoublingDelayUpToTheCeiling)
{
    ManualRun run;
    run.Run(sync::Background(), 3, {.delay = 1s, .maxDelay = 3s}, std::vector<Duration>(6, 1s));
    EXPECT_FALSE(run.result) << run.result.Message();
    EXPECT_EQ(run.tryTimes, (std::vector<Duration> {0s, 1s, 3s, 6s})) << "waits of 1, 2 and 3 s";
    using Call = std::tuple<int, Duration, std::string>;
    EXPECT_EQ(run.callbacks, (std::vector<Call> {
                                 {1, 1s, "try 1 failed"},
                                 {2, 2s, "try 2 failed"},
                                 {3, 3s, "try 3 failed"},
                             }));
}

TEST(Retry, DelaySequences)
{
    struct Case {
        const char* name;
        Duration delay;
        Duration maxDelay;
        int failures;
        std::vector<Duration> want;
    };
    const Case cases[] = {
        {"connection loop", 10s, 600s, 8, {10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s}},
        {"no ceiling", 1s, 0s, 6, {1s, 2s, 4s, 8s, 16s, 32s}},
        {"ceiling below the first delay", 5s, 2s, 3, {5s, 2s, 2s}},
        {"no delay", 0s, 0s, 3, {0s, 0s, 0s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualRun run;
        // Each sleep is ended at its deadline; a zero delay never sleeps, so
        // there is nothing to advance.
        run.Run(sync::Background(), c.failures, {.delay = c.delay, .maxDelay = c.maxDelay},
            c.delay == 0s ? std::vector<Duration> {} : c.want);
        EXPECT_FALSE(run.result);
        std::vector<Duration> delays;
        for (const auto& [i, d, text] : run.callbacks) {
            delays.push_back(d);
        }
        EXPECT_EQ(delays, c.want);
    }
}

TEST(Retry, TryLimitReturnsTheLastErrorWrapped)
{
    struct Case {
        int limit;
        size_t callbacks;
    };
    for (auto c : {Case {1, 0}, Case {2, 1}, Case {3, 2}}) {
        SCOPED_TRACE(c.limit);
        ManualRun run;
        run.Run(sync::Background(), 100, {.maxTries = c.limit, .delay = 1s, .maxDelay = 1s},
            std::vector<Duration>(c.limit - 1, 1s));
        EXPECT_EQ(run.tryTimes.size(), static_cast<size_t>(c.limit));
        EXPECT_EQ(run.callbacks.size(), c.callbacks);
        auto want = fmt::format("try {} failed [nuv::retryhelper::Retry:", c.limit);
        EXPECT_TRUE(run.result.Message().starts_with(want)) << run.result.Message();
    }
}

TEST(Retry, CancelDuringAWaitEndsWithoutAnotherTry)
{
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    ManualRun run;
    run.Run(ctx, 100, {.delay = 1h}, {1h}, [cancel = cancel] { cancel(); });
    // Run has joined the task by now.
    EXPECT_TRUE(nuverrors::Is(run.result, sync::ErrCanceled));
    EXPECT_TRUE(run.result.Message().starts_with("context canceled [nuv::retryhelper::Retry:")) << run.result.Message();
    EXPECT_EQ(run.tryTimes.size(), 1u);
    EXPECT_EQ(run.callbacks.size(), 1u) << "told before the wait, not after the cancel";
}

TEST(Retry, EndedContextStillGetsTheFirstTryButNoCallback)
{
    struct Case {
        const char* name;
        bool cancelBefore; // else the operation cancels during its try
        bool succeed;
    };
    const Case cases[] = {
        {"cancelled before, fails", true, false},
        {"cancelled before, succeeds", true, true},
        {"cancelled by the try, fails", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ctx, cancel] = sync::WithCancel(sync::Background());
        if (c.cancelBefore) {
            cancel();
        }
        int tries = 0;
        int callbacks = 0;
        sync::ManualClock clock;
        auto err = NUV_BOUNDED(retryhelper::Retry(
            ctx, clock, {.delay = 1h},
            [&, cancel = cancel]() -> Error {
                ++tries;
                cancel();
                return c.succeed ? Error() : nuverrors::Plain("failed");
            },
            [&](int, Duration, const Error&) { ++callbacks; }));
        EXPECT_EQ(tries, 1);
        EXPECT_EQ(callbacks, 0);
        EXPECT_EQ(nuverrors::Is(err, sync::ErrCanceled), !c.succeed) << err.Message();
    }
}

TEST(Retry, RealClockAndEmptyCallback)
{
    auto& clock = sync::DefaultClock();
    int tries = 0;
    auto start = clock.Now();
    auto err = NUV_BOUNDED(retryhelper::Retry(sync::Background(), clock, {.delay = 5ms, .maxDelay = 15ms},
        [&] { return ++tries < 4 ? nuverrors::Plain("again") : Error(); }));
    EXPECT_FALSE(err);
    EXPECT_EQ(tries, 4);
    EXPECT_GE(clock.Now() - start, 30ms) << "5 + 10 + 15 ms";

    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), clock, 20ms);
    err = NUV_BOUNDED(retryhelper::Retry(ctx, clock, {.delay = 1h}, [] { return nuverrors::Plain("down"); }));
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrDeadlineExceeded)) << err.Message();
}

// A context deadline on the same manual clock ends the wait: a ten-minute
// connection loop runs in no time.
TEST(Retry, DeadlineOnTheClockEndsTheWait)
{
    sync::ManualClock clock;
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), clock, 60s);
    int tries = 0;
    Error err;
    testing::Thread task([&, ctx = ctx] {
        err = retryhelper::Retry(ctx, clock, {.delay = 10s, .maxDelay = 600s}, [&] {
            ++tries;
            return nuverrors::Plain("down");
        });
    });
    // Waits of 10, 20 and 40 s: the third ends at 60 s with the deadline.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(clock.WaitForSleepers(1));
        clock.Advance(i == 2 ? 30s : std::chrono::seconds(10 << i));
    }
    task.Join();
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrDeadlineExceeded)) << err.Message();
    EXPECT_EQ(tries, 3);
}

} // namespace nuv::test
