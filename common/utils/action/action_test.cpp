/*
 * Tests Handler through Probe, whose bodies report their start on one shared channel and then
 * block on a gate of their own until the test releases them, while counting how many run and
 * whether two with the same ID overlap. The table-driven test hands over a list of actions, checks
 * which start at once, then releases them one at a time and checks which start next. The other
 * tests cover a body's error and exception, Wait with queued actions, Execute from inside a body,
 * many concurrent callers, and workers that end with a burst. Every blocking receive goes through
 * RecvWithin, so a fault fails after cWait instead of hanging.
 */
#include "common/utils/action/action.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"

namespace nuv::action {
namespace {

using namespace std::chrono_literals;

// Runs at static initialisation for its effect; the bool exists only so the call can sit at
// namespace scope.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// Every wait of a test ends here at the latest: a fault fails instead of hanging.
constexpr auto cWait = 10s;

// Returns the received value, or the channel's error: closed, or the timeout error once cWait has
// passed with nothing sent.
template <class T>
nuverrors::Result<T> RecvWithin(sync::Chan<T>& chan)
{
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
    auto res = chan.Recv(ctx);
    // The timeout context is ended right after the receive, whatever it returned.
    cancel();
    return res;
}

// Actions whose bodies report their start and then hold until released, while
// checking the handler's two rules as they run.
class Probe {
public:
    // Each gate holds one value, so Release can send before its body has started waiting.
    explicit Probe(size_t count) : mGates(count)
    {
        for (auto& g : mGates) {
            g = std::make_unique<sync::Chan<std::monostate>>(1);
        }
    }

    // The closure captures this, so the Probe must outlive every action that uses its bodies; the
    // tests declare it before the Handler, which is destroyed first.
    Func Body(size_t index, const nuverrors::Error& result = {})
    {
        return [this, index, result](const std::string& id) {
            {
                std::lock_guard lock(mMutex);
                // The ID already in the set means another body with this ID is still between its
                // start and its end.
                mSameIDOverlap |= mRunningIDs.contains(id);
                mRunningIDs.insert(id);
                mMaxRunning = std::max(mMaxRunning, ++mRunning);
            }
            // The start is reported before blocking, so the test sees the order in which the
            // handler started actions.
            EXPECT_FALSE(mStarted.TrySend(index));
            // A body never released fails the test after cWait but still returns, so the handler
            // can still drain and be destroyed.
            EXPECT_TRUE(RecvWithin(*mGates[index]).has_value()) << "action " << index << " never released";
            {
                std::lock_guard lock(mMutex);
                mRunningIDs.erase(id);
                --mRunning;
            }
            // The given error becomes this action's Outcome.err.
            return result;
        };
    }

    void Release(size_t index) { EXPECT_FALSE(mGates[index]->TrySend({})); }

    // The next n actions to start, in start order.
    std::vector<size_t> Started(size_t n)
    {
        // Each report is awaited up to cWait; on a timeout the shorter list is returned, so the
        // caller's comparison fails too.
        std::vector<size_t> got;
        for (size_t i = 0; i < n; ++i) {
            auto index = RecvWithin(mStarted);
            if (!index) {
                ADD_FAILURE() << "only " << got.size() << " of " << n << " actions started";
                break;
            }
            got.push_back(*index);
        }
        return got;
    }

    // No start beyond those expected so far (as far as the bodies have run).
    bool NoneStarted() { return !mStarted.TryRecv().has_value(); }

    int MaxRunning()
    {
        std::lock_guard lock(mMutex);
        return mMaxRunning;
    }
    bool SameIDOverlap()
    {
        std::lock_guard lock(mMutex);
        return mSameIDOverlap;
    }

private:
    std::vector<std::unique_ptr<sync::Chan<std::monostate>>> mGates;
    // Far more room than any test has actions, so a body's TrySend of its start never finds the
    // channel full.
    sync::Chan<size_t> mStarted {1024};
    std::mutex mMutex;
    std::multiset<std::string> mRunningIDs;
    int mRunning = 0;
    int mMaxRunning = 0;
    bool mSameIDOverlap = false;
};

// Each case hands over its IDs in order, compares the set that starts at once, then per step
// releases one action and expects exactly the listed ones to start. For limit 2 with A, B, A, C,
// D: 0 and 1 start; releasing 1 frees a place, and the oldest waiting action, 2, still has its ID
// A running, so 3 (C) starts; releasing 0 starts 2; releasing 3 starts 4.
TEST(ActionHandler, OrderOfActions)
{
    struct Step {
        size_t finish;               // this action is released ...
        std::vector<size_t> started; // ... and these start next, in this order
    };
    const struct {
        const char* name;
        int64_t limit;
        std::vector<std::string> ids; // handed over in this order
        std::vector<size_t> startedAtOnce;
        std::vector<Step> steps;
    } cases[] = {
        {"limit 10, twelve distinct IDs", 10, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
            {{0, {10}}, {1, {11}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}, {8, {}}, {9, {}}, {10, {}},
                {11, {}}}},
        {"same ID, no limit: one after the other", 0, {"x", "x", "x"}, {0}, {{0, {1}}, {1, {2}}, {2, {}}}},
        {"limit 1: A, B, A", 1, {"A", "B", "A"}, {0}, {{0, {1}}, {1, {2}}, {2, {}}}},
        {"limit 0: every free ID at once", 0, {"A", "B", "C", "A"}, {0, 1, 2}, {{1, {}}, {0, {3}}, {3, {}}, {2, {}}}},
        {"waiting on its ID, overtaken by another", 2, {"A", "A", "B"}, {0, 2}, {{0, {1}}, {2, {}}, {1, {}}}},
        {"oldest waiting action with a free ID first", 2, {"A", "B", "A", "C", "D"}, {0, 1},
            {{1, {3}}, {0, {2}}, {3, {4}}, {2, {}}, {4, {}}}},
        {"one promotion per finished action", 2, {"A", "B", "C", "D"}, {0, 1}, {{0, {2}}, {1, {3}}, {2, {}}, {3, {}}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Probe outlives the inner block, where the Handler's destructor waits for every
        // action.
        Probe probe(c.ids.size());
        std::vector<ResultChan> results;
        {
            Handler handler(c.limit);
            for (size_t i = 0; i < c.ids.size(); ++i) {
                results.push_back(handler.Execute(c.ids[i], probe.Body(i)));
            }
            auto atOnce = probe.Started(c.startedAtOnce.size());
            // Actions started together race on their workers, so only the set is compared, not the
            // order.
            std::sort(atOnce.begin(), atOnce.end());
            EXPECT_EQ(atOnce, c.startedAtOnce);
            // Only reports already sent can be seen; a start that comes later than expected shows
            // up as an extra value at a later Started call.
            EXPECT_TRUE(probe.NoneStarted());

            for (const auto& step : c.steps) {
                SCOPED_TRACE(step.finish);
                probe.Release(step.finish);
                // The result can arrive before the promotion that the action's end triggers, so
                // the following Started call waits for those starts rather than checking at once.
                auto res = RecvWithin(*results[step.finish]);
                ASSERT_TRUE(res.has_value()) << res.error().Message();
                EXPECT_FALSE(res->err);
                EXPECT_EQ(probe.Started(step.started.size()), step.started);
                EXPECT_TRUE(probe.NoneStarted());
            }
            auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
            EXPECT_FALSE(handler.Wait(ctx));
            cancel();
        }
        // Checked after the Handler's destructor, when no body can still be running; a limit of 0
        // has no bound on concurrency to check.
        EXPECT_FALSE(probe.SameIDOverlap());
        if (c.limit > 0) {
            EXPECT_LE(probe.MaxRunning(), c.limit);
        }
    }
}

// With a limit of 1, A fails and B waits behind it; A's channel gets exactly the error its body
// returned and is then closed, and B still runs and succeeds.
TEST(ActionHandler, FailingBodyDeliversItsErrorAndTheOthersGoOn)
{
    Probe probe(3);
    Handler handler(1);
    auto failure = nuverrors::New("install failed");
    auto first = handler.Execute("A", probe.Body(0, failure));
    auto second = handler.Execute("B", probe.Body(1));

    EXPECT_EQ(probe.Started(1), std::vector<size_t> {0});
    probe.Release(0);
    auto res = RecvWithin(*first);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->err, failure);
    // One value, then closed.
    auto after = RecvWithin(*first);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(nuverrors::Is(after.error(), sync::ErrChanClosed));

    EXPECT_EQ(probe.Started(1), std::vector<size_t> {1});
    probe.Release(1);
    res = RecvWithin(*second);
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->err);
}

// The exception becomes an Outcome error naming the ID and the exception's message, and a second
// action with the same ID still runs, so the ID is freed after a throw.
TEST(ActionHandler, BodyThatThrowsBecomesAnError)
{
    Handler handler(1);
    auto thrown = handler.Execute(
        "A", [](const std::string&) -> nuverrors::Error { throw std::runtime_error("boom"); });
    auto next = handler.Execute("A", [](const std::string&) { return nuverrors::Error(); });
    auto res = RecvWithin(*thrown);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->err.Text(), "action A ended by exception: boom");
    res = RecvWithin(*next);
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->err);
}

// An idle handler returns no error at once even with an ended context; with an action still
// queued, Wait returns the ended context's error instead of blocking.
TEST(ActionHandler, WaitCoversWaitingActions)
{
    Handler idle(1);
    // Nothing handed over: returns at once, even with an ended context.
    auto [ended, cancelEnded] = sync::WithCancel(sync::Background());
    cancelEnded();
    EXPECT_FALSE(idle.Wait(ended));

    Probe probe(2);
    Handler handler(1);
    auto first = handler.Execute("A", probe.Body(0));
    auto second = handler.Execute("B", probe.Body(1));
    EXPECT_TRUE(nuverrors::Is(handler.Wait(ended), sync::ErrCanceled));

    std::atomic<bool> secondDone {false};
    // Wait starts while B is still queued behind A; when it returns, B's channel must already hold
    // its single unreceived Outcome, which proves Wait covered the waiting action.
    std::jthread waiter([&] {
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        EXPECT_FALSE(handler.Wait(ctx));
        cancel();
        secondDone = second->Size() == 1;
    });
    EXPECT_EQ(probe.Started(1), std::vector<size_t> {0});
    probe.Release(0);
    EXPECT_EQ(probe.Started(1), std::vector<size_t> {1});
    probe.Release(1);
    waiter.join();
    EXPECT_TRUE(secondDone) << "Wait returned before the waiting action had run";
}

// The outer body, on ID A, hands over an inner action on A; with a limit of 2 there is room, but
// the inner one must wait until the outer one's ID is free. innerMutex orders the worker's write
// of inner before the test's final read.
TEST(ActionHandler, ExecuteFromInsideABodyAndRightAfterAResult)
{
    Handler handler(2);
    sync::Chan<std::string> ran(16);
    ResultChan inner;
    std::mutex innerMutex;
    auto outer = handler.Execute("A", [&](const std::string& id) {
        // The handler's lock is not held here: handing over must not block.
        std::lock_guard lock(innerMutex);
        inner = handler.Execute("A", [&](const std::string& innerID) {
            EXPECT_FALSE(ran.TrySend("inner " + innerID));
            return nuverrors::Error();
        });
        EXPECT_FALSE(ran.TrySend("outer " + id));
        return nuverrors::Error();
    });
    ASSERT_TRUE(RecvWithin(*outer).has_value());
    // Right after the result the finished action may still hold its ID: the
    // new one is queued and promoted when it leaves.
    auto again = handler.Execute("A", [&](const std::string&) {
        EXPECT_FALSE(ran.TrySend("again"));
        return nuverrors::Error();
    });
    auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
    EXPECT_FALSE(handler.Wait(ctx));
    cancel();

    // Whether the outer action had left or not, the inner one was waiting
    // first and is promoted first.
    for (const char* want : {"outer A", "inner A", "again"}) {
        auto got = RecvWithin(ran);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
    std::lock_guard lock(innerMutex);
    EXPECT_EQ(inner->Size(), 1u);
    EXPECT_EQ(again->Size(), 1u);
}

// Four threads hand over 150 actions each across five IDs with a limit of 3. No ID may run twice
// at once, no more than 3 may run together, each caller's actions for one ID must run in that
// caller's order, and all 600 must run.
TEST(ActionHandler, RulesHoldUnderConcurrentCallers)
{
    constexpr int cCallers = 4;
    constexpr int cPerCaller = 150;
    constexpr int64_t cLimit = 3;
    const std::vector<std::string> ids {"a", "b", "c", "d", "e"};

    std::mutex mutex;
    std::map<std::string, int> runningByID;
    int running = 0;
    int maxRunning = 0;
    bool overlap = false;
    // Per ID and caller, the sequence numbers in run order.
    std::map<std::pair<std::string, int>, std::vector<int>> runOrder;

    {
        Handler handler(cLimit);
        std::vector<std::jthread> callers;
        for (int caller = 0; caller < cCallers; ++caller) {
            callers.emplace_back([&, caller] {
                for (int seq = 0; seq < cPerCaller; ++seq) {
                    // Spreads each caller over all IDs: caller 1 at seq 2 gives (14 + 1) % 5 = 0,
                    // ID "a".
                    const auto& id = ids[static_cast<size_t>(seq * 7 + caller) % ids.size()];
                    // The result channel is dropped; completion is checked through Wait instead.
                    static_cast<void>(handler.Execute(id, [&, caller, seq](const std::string& actionID) {
                        {
                            std::lock_guard lock(mutex);
                            overlap |= runningByID[actionID]++ > 0;
                            maxRunning = std::max(maxRunning, ++running);
                            runOrder[{actionID, caller}].push_back(seq);
                        }
                        // Holds the action open a moment longer, so that a broken rule has a wider
                        // window in which to show.
                        std::this_thread::yield();
                        std::lock_guard lock(mutex);
                        --running;
                        --runningByID[actionID];
                        return nuverrors::Error();
                    }));
                }
            });
        }
        // Every action has been handed over before Wait is called, so Wait covers all 600.
        callers.clear(); // joins them
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        EXPECT_FALSE(handler.Wait(ctx));
        cancel();
    }

    std::lock_guard lock(mutex);
    EXPECT_FALSE(overlap);
    EXPECT_LE(maxRunning, cLimit);
    size_t total = 0;
    for (const auto& [key, seqs] : runOrder) {
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << key.first << " of caller " << key.second;
        total += seqs.size();
    }
    // Catches an action lost or run twice: 4 × 150 = 600.
    EXPECT_EQ(total, static_cast<size_t>(cCallers * cPerCaller));
}

// No thread per action: the actions of a burst share the workers, no more
// than the limit, which end once the last action of the burst is done.
TEST(ActionHandler, ActionsRunOnWorkersThatEndWithTheBurst)
{
    constexpr int64_t cLimit = 2;
    Handler handler(cLimit);
    // A second burst on the same Handler shows that workers are started again after the first
    // burst's workers have ended.
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        std::mutex mutex;
        std::set<int> threads;
        // Held until all are given: a burst that never runs dry midway.
        std::promise<void> given;
        // Every body blocks on this until all ten are handed over, so the queue never empties
        // midway and no worker ends before the burst is done.
        std::shared_future<void> all = given.get_future().share();
        for (int i = 0; i < 10; ++i) {
            static_cast<void>(handler.Execute("item" + std::to_string(i), [&, all](const std::string&) {
                NUV_BOUNDED(all.wait());
                std::lock_guard lock(mutex);
                threads.insert(::nuv::testing::ThreadID());
                return nuverrors::Error();
            }));
        }
        given.set_value();
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        EXPECT_FALSE(handler.Wait(ctx));
        cancel();
        std::lock_guard lock(mutex);
        EXPECT_GE(threads.size(), 1U);
        // Ten actions ran on at least one and at most cLimit distinct threads, so actions shared
        // workers.
        EXPECT_LE(threads.size(), static_cast<size_t>(cLimit));
        for (int tid : threads) {
            // Each thread seen in this burst must stop running once the burst is done.
            EXPECT_TRUE(::nuv::testing::Eventually([&] { return !::nuv::testing::ThreadRuns(tid); }))
                << "a worker outlived the burst";
        }
    }
}

} // namespace
} // namespace nuv::action
