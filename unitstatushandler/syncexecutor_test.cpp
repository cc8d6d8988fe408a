/*
 * Drives a SyncExecutor through ordered hand-over, the withdrawal of waiting phases, close, and a
 * race between many cancels and the worker, checking what happened and in what order. Each phase
 * the fixture builds writes start and end events to a buffered channel, and a gate can hold it in
 * the middle. The tests read the events back one at a time with a bounded wait, so a wrong order
 * shows as a mismatched string and a stuck executor as a timeout. A counter inside each phase
 * turns any overlap of two phases into an extra "overlap" event.
 */
#include "unitstatushandler/syncexecutor.hpp"

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::unitstatushandler {
namespace {

using namespace std::chrono_literals;

// Every wait of a test ends here at the latest: a fault fails instead of hanging.
constexpr auto cWait = 10s;

// What the phases did, in the order they did it.
class Events {
public:
    // The send never waits, so a phase can report even when nobody is reading. The check on its
    // result fails the test instead of blocking.
    void Add(std::string event) { EXPECT_FALSE(mChan.TrySend(std::move(event))); }

    std::string Next()
    {
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        auto event = mChan.Recv(ctx);
        cancel();
        // On a timeout, the returned text names the wait's error. The caller's EXPECT_EQ then
        // fails with a readable mismatch instead of hanging.
        return event ? *event : "nothing: " + event.error().Message();
    }

    // Takes an event if one is there. Call it only at the end of a test, once nothing more is
    // expected.
    bool Empty() { return !mChan.TryRecv().has_value(); }

private:
    sync::Chan<std::string> mChan {1024};
};

// Holds a phase until the test opens it.
class Gate {
public:
    void Open() { EXPECT_FALSE(mChan.TrySend({})); }
    void Pass()
    {
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        EXPECT_TRUE(mChan.Recv(ctx).has_value()) << "gate never opened";
        cancel();
    }

private:
    // One slot: each Open lets one Pass through, and each gate is opened once per test.
    sync::Chan<std::monostate> mChan {1};
};

class SyncExecutorTest : public ::testing::Test {
protected:
    SyncExecutor::Func Phase(const std::string& name, Gate* gate = nullptr)
    {
        return [this, name, gate] {
            // Any value but 1 means another phase is still between its increment and its
            // decrement.
            if (++mRunning != 1) {
                mEvents.Add("overlap");
            }
            mEvents.Add("start " + name);
            if (gate != nullptr) {
                gate->Pass();
            }
            // Lowered before the end event, so once the test has read "end X", the next phase
            // counts only itself.
            --mRunning;
            mEvents.Add("end " + name);
        };
    }

    SyncExecutor::Func Withdrawal(const std::string& name)
    {
        return [this, name] { mEvents.Add("withdraw " + name); };
    }

    void ExpectEvents(std::initializer_list<const char*> events)
    {
        for (const char* e : events) {
            EXPECT_EQ(mEvents.Next(), e);
        }
    }

    Events mEvents;
    std::array<Gate, 3> mGates;
    std::atomic<int> mRunning {0};
    const sync::Context mBackground;
    SyncExecutor mExecutor; // last: closed before the rest goes
};

TEST_F(SyncExecutorTest, RunsPhasesOneAtATimeInHandOverOrder)
{
    // execute never waits: the later phases are queued while the first runs.
    mExecutor.execute(mBackground, Phase("firmware", &mGates[0]), Withdrawal("firmware"));
    mExecutor.execute(mBackground, Phase("software", &mGates[1]), Withdrawal("software"));
    mExecutor.execute(mBackground, Phase("third"), Withdrawal("third"));

    ExpectEvents({"start firmware"});
    mGates[0].Open();
    ExpectEvents({"end firmware", "start software"});
    mGates[1].Open();
    ExpectEvents({"end software", "start third", "end third"});

    // Handed over as the queue runs dry, it still runs.
    mExecutor.execute(mBackground, Phase("later"), Withdrawal("later"));
    // Whether the worker was still looping or had already stopped, this phase either joins the
    // queue or starts a new worker. It runs in both cases.
    ExpectEvents({"start later", "end later"});

    mExecutor.close();
    EXPECT_TRUE(mEvents.Empty());
}

TEST_F(SyncExecutorTest, CancelledQueuedPhaseIsWithdrawnWhileTheRunningOneGoesOn)
{
    mExecutor.execute(mBackground, Phase("firmware", &mGates[0]), Withdrawal("firmware"));
    ExpectEvents({"start firmware"});

    // As the state machine does: the wait count is released by the phase or
    // by its withdrawal, and a cancel waits for it.
    sync::WaitGroup software;
    // Only one of the two functions below brings the count to zero, so the wait after the cancel
    // proves that the withdrawal ran.
    software.Add(1);
    auto [softwareCtx, cancelSoftware] = sync::WithCancel(mBackground);
    mExecutor.execute(
        softwareCtx,
        [&, phase = Phase("software")] {
            phase();
            software.Done();
        },
        [&, withdraw = Withdrawal("software")] {
            withdraw();
            software.Done();
        });
    mExecutor.execute(mBackground, Phase("third"), Withdrawal("third"));

    cancelSoftware();
    auto [ctx, cancel] = sync::WithTimeout(mBackground, sync::DefaultClock(), cWait);
    // Gate 0 is still closed here, so withdrawing a waiting phase must not wait for the running
    // one.
    EXPECT_FALSE(software.Wait(ctx)) << "the cancel did not return while the firmware phase ran";
    cancel();
    ExpectEvents({"withdraw software"});

    mGates[0].Open();
    // "third" was queued behind the withdrawn phase and still runs in its turn.
    ExpectEvents({"end firmware", "start third", "end third"});
    mExecutor.close();
    EXPECT_TRUE(mEvents.Empty());
}

TEST_F(SyncExecutorTest, EndedContextWithdrawsOnlyWhileWaiting)
{
    auto [ended, cancelEnded] = sync::WithCancel(mBackground);
    cancelEnded();

    mExecutor.execute(mBackground, Phase("first", &mGates[0]), Withdrawal("first"));
    ExpectEvents({"start first"});
    // The first phase is held at its gate, so this one waits with a context that has already ended
    // and is withdrawn at once.
    mExecutor.execute(ended, Phase("queued"), Withdrawal("queued"));
    ExpectEvents({"withdraw queued"});
    mGates[0].Open();
    ExpectEvents({"end first"});

    mExecutor.close();

    // On an idle serialiser its turn comes at once: it runs, and the phase
    // itself sees its context. (A fresh one: the worker above may not have
    // let go yet.)
    SyncExecutor idle;
    // On an idle executor, execute starts the phase directly and never looks at the context.
    idle.execute(ended, Phase("idle"), Withdrawal("idle"));
    ExpectEvents({"start idle", "end idle"});
    idle.close();
    EXPECT_TRUE(mEvents.Empty());
}

TEST_F(SyncExecutorTest, CloseWithdrawsWaitingPhasesAndWaitsForTheRunningOne)
{
    mExecutor.execute(mBackground, Phase("running", &mGates[0]), Withdrawal("running"));
    ExpectEvents({"start running"});
    mExecutor.execute(mBackground, Phase("queued"), Withdrawal("queued"));

    std::atomic<bool> closed {false};
    std::jthread closer([&] {
        mExecutor.close();
        closed = true;
    });
    ExpectEvents({"withdraw queued"});
    // By now close has withdrawn the queued phase, but it still waits for the running one behind
    // its closed gate.
    EXPECT_FALSE(closed);
    mGates[0].Open();
    ExpectEvents({"end running"});
    closer.join();
    EXPECT_TRUE(closed);

    // After close, execute runs the withdrawal on the calling thread at once, and the phase never
    // runs. The second close below checks that close can be called again.
    mExecutor.execute(mBackground, Phase("late"), Withdrawal("late"));
    ExpectEvents({"withdraw late"});
    mExecutor.close();
    EXPECT_TRUE(mEvents.Empty());
}

TEST(SyncExecutor, EveryPhaseRunsOrIsWithdrawnOnceUnderCancellation)
{
    constexpr int cPhases = 300;
    std::vector<std::atomic<int>> outcomes(cPhases);
    std::atomic<int> running {0};
    std::atomic<bool> overlap {false};
    std::mutex ranMutex;
    std::vector<int> ran;
    sync::WaitGroup finished;
    // Sized for every phase, so queuing a cancel never finds the channel full.
    sync::Chan<sync::CancelFunc> toCancel(cPhases);

    {
        SyncExecutor executor;
        // Cancels arrive from another task, racing with the worker.
        std::jthread canceller([&] {
            for (;;) {
                auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
                auto next = toCancel.Recv(ctx);
                cancel();
                if (!next) {
                    return;
                }
                (*next)();
            }
        });
        finished.Add(cPhases);
        for (int i = 0; i < cPhases; ++i) {
            auto [ctx, cancel] = sync::WithCancel(sync::Background());
            executor.execute(
                ctx,
                [&, i] {
                    if (++running != 1) {
                        overlap = true;
                    }
                    {
                        std::lock_guard lock(ranMutex);
                        ran.push_back(i);
                    }
                    --running;
                    ++outcomes[i];
                    finished.Done();
                },
                [&, i] {
                    ++outcomes[i];
                    finished.Done();
                });
            // Phases whose index is a multiple of 3 are never sent to the canceller. Each of the
            // others may run or be withdrawn, depending on whether its cancel or its turn comes
            // first.
            if (i % 3 != 0) {
                EXPECT_FALSE(toCancel.TrySend(cancel));
            }
        }
        toCancel.Close();
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), cWait);
        // Every outcome must be in before the executor closes. A lost phase then shows as a
        // timeout here, not as a withdrawal done by close.
        EXPECT_FALSE(finished.Wait(ctx));
        cancel();
    }

    EXPECT_FALSE(overlap);
    for (int i = 0; i < cPhases; ++i) {
        EXPECT_EQ(outcomes[i], 1) << "phase " << i;
    }
    std::lock_guard lock(ranMutex);
    // Because phases run in hand-over order, the ones that ran did so with rising indices,
    // whichever others were withdrawn.
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
    // cPhases / 3 is 100: the indices 0, 3, …, 297, which never get a cancel.
    EXPECT_GE(ran.size(), static_cast<size_t>(cPhases / 3)); // the uncancelled ones at least
}

} // namespace
} // namespace nuv::unitstatushandler
