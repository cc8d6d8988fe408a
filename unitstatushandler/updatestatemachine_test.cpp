/*
 * Tests the update state machine by driving it through fake managers that record every hook call
 * and phase in journals, then checking the exact order of those lines. A FakeManager owns the
 * machine and the mutex that guards it. Tests hand it the outcome of each download or update
 * through channels, and each phase reports back from a task of its own that calls finishOperation
 * under the lock. All fakes in a test share one manual clock, one executor and one phase journal.
 * Advancing the clock fires schedule and time-to-live timers, and the phase journal shows how the
 * phases of several managers interleave. Every machine is closed before it is destroyed.
 */
#include "unitstatushandler/updatestatemachine.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "common/sync/chan.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "unitstatushandler/localzone_test.hpp"
#include "unitstatushandler/schedule.hpp"

namespace nuv::unitstatushandler {
namespace {

using namespace std::chrono_literals;
using S = UpdateMachineState;
using E = UpdateMachineEvent;
using cloudprotocol::ScheduleRule;

// The time-to-live timer's cancel, whatever its line number.
constexpr std::string_view cTimedOut
    = "cancel -> noUpdate [update timeout [nuv::unitstatushandler::UpdateStateMachine::onTTLTimer:*]]";

// One "*" in want stands for any text.
bool matches(std::string_view got, std::string_view want)
{
    // Only the first star is a wildcard; any later star in want is compared literally against the
    // tail.
    auto star = want.find('*');
    if (star == std::string_view::npos) {
        return got == want;
    }
    auto head = want.substr(0, star);
    auto tail = want.substr(star + 1);
    // The size check stops head and tail from overlapping: got "ab" against want "ab*b" fails,
    // though it starts with "ab" and ends with "b".
    return got.size() >= head.size() + tail.size() && got.starts_with(head) && got.ends_with(tail);
}

// One line per thing a fake manager did, in the order it did them.
class Journal {
public:
    // The send never waits: if the channel refuses the line, the expectation fails instead of
    // blocking the hook that logged it.
    void add(std::string line) { EXPECT_FALSE(mChan.TrySend(std::move(line))); }

    std::string next()
    {
        // When no line arrives, a "nothing: ..." text carrying the receive error comes back
        // instead, so expect reports a mismatch rather than hanging.
        auto line = NUV_BOUNDED(mChan.Recv(sync::Background()));
        return line ? *line : "nothing: " + line.error().Message();
    }

    void expect(std::initializer_list<std::string_view> want) { expect(std::vector<std::string_view>(want)); }
    void expect(const std::vector<std::string_view>& want)
    {
        // Lines are consumed one per pattern, in order; lines beyond the patterns stay queued for
        // a later expect or rest, and an empty list consumes nothing.
        for (auto w : want) {
            auto got = next();
            EXPECT_TRUE(matches(got, w)) << "want: " << w << "\n got: " << got;
        }
    }

    // What is there now, without waiting.
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        // Stops at the first empty TryRecv, so a line logged by a task after this call is not
        // included.
        while (auto line = mChan.TryRecv()) {
            lines.push_back(std::move(*line));
        }
        return lines;
    }

private:
    // Buffered, so hooks and phase tasks can log without a reader waiting on the other end.
    sync::Chan<std::string> mChan {1024};
};

// What a phase hands to finishOperation: the event it ends with and an error text, which is empty
// on success.
struct Outcome {
    E event;
    std::string err;
};

// A manager as the firmware and software managers will be, reduced to what
// the state machine sees: its lock, its hooks, its ending tasks. What its
// download and update phases end with is handed over by the test.
class FakeManager final : public UpdateManager {
public:
    // The phase journal is shared with the other fakes, so the start and end lines of several
    // managers land in one common order.
    FakeManager(std::string name, SyncExecutor& executor, sync::Clock& clock, Journal& phases)
        : mName(std::move(name)), mExecutor(executor), mClock(clock), mPhases(phases)
    {
    }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;
    // Closing here means a test that skips close never destroys an unclosed machine, which
    // LockContractIsEnforced shows would end the process.
    ~FakeManager() override { close(); }

    // Builds the machine in state and, with resume, resumes it with ttlDate.
    void build(std::string_view state, const UpdateEventTable& events, std::optional<sync::SystemTime> resumeTTL = {},
        bool resume = true, sync::Duration defaultTTL = 0s)
    {
        machine = UpdateStateMachine::newUpdateStateMachine(state, events, *this, mutex, mExecutor, mClock, defaultTTL);
        // Without resume, init never runs, so no phase task starts; tests use this to fire single
        // events at a machine built directly in any state.
        if (resume) {
            ManagerLock lock(mutex);
            machine->init(lock, resumeTTL);
        }
    }

    nuverrors::Error send(E event, std::string err = {})
    {
        ManagerLock lock(mutex);
        return machine->sendEvent(lock, event, std::move(err));
    }

    nuverrors::Error start(sync::Duration ttl)
    {
        ManagerLock lock(mutex);
        // startNewUpdate writes the computed expiry into ttlDate, and stateChanged then copies it
        // into storedTTLDate.
        return machine->startNewUpdate(lock, ttl, ttlDate);
    }

    void reschedule(ScheduleRule rule)
    {
        ManagerLock lock(mutex);
        // The rule is kept because readyToUpdate applies it again on every later entry into that
        // state.
        schedule = std::move(rule);
        machine->scheduleUpdate(lock, schedule);
    }

    S state()
    {
        ManagerLock lock(mutex);
        return machine->currentState();
    }

    // As a manager closes: the machine under the lock, then its own tasks, then
    // the machine goes (joining its timer tasks).
    void close()
    {
        // Makes the destructor do nothing after an explicit close, and skips fakes whose machine
        // was never built.
        if (!machine) {
            return;
        }
        {
            // The lock is released before waitEndings because the ending tasks take the same
            // mutex; joining them while holding it would deadlock.
            ManagerLock lock(mutex);
            machine->close(lock);
        }
        waitEndings();
        machine.reset();
    }

    // Joins the ending and pending-start tasks started so far.
    void waitEndings() { EXPECT_FALSE(NUV_BOUNDED(mEndings.Wait())); }

    void download(const sync::Context& ctx) override
    {
        // Blocks until the test hands over an outcome or ctx is cancelled. On cancel it reports
        // onCancel if that is set, otherwise Cancel with the context's error, which tests see as
        // "context canceled".
        lines.add("download");
        auto got = downloads.Recv(ctx);
        auto out = got ? *got : onCancel.value_or(Outcome {E::Cancel, ctx.Err().Message()});
        lines.add(fmt::format("download returned {} [{}]", fsm::Name(out.event), out.err));
        // The outcome is reported from a separate task that carries the phase's own context, so
        // the machine can tell a report from a cancelled phase apart from a current one.
        report(ctx, out);
    }

    void update(const sync::Context& ctx) override
    {
        lines.add("update");
        // The start and end lines bracket the wait, so the shared phase journal shows whether
        // phases of different managers ever overlapped.
        mPhases.add(mName + " start");
        auto got = updates.Recv(ctx);
        // A cancelled update still ends with FinishUpdate, and the context's error becomes the
        // update error.
        auto out = got ? *got : Outcome {E::FinishUpdate, ctx.Err().Message()};
        mPhases.add(mName + " end");
        lines.add(fmt::format("update returned {} [{}]", fsm::Name(out.event), out.err));
        report(ctx, out);
    }

    void noUpdate(const ManagerLock&) override
    {
        lines.add("noUpdate");
        // pendingTTL models an update that arrived while another one was running. It starts only
        // once the machine is back in noUpdate, and it is started from a task because this hook
        // runs with the lock held while startNewUpdate takes it again.
        if (!pendingTTL) {
            return;
        }
        auto ttl = *pendingTTL;
        // Cleared before the task starts, so each pending update is started only once.
        pendingTTL.reset();
        mEndings.Go([this, ttl] {
            ManagerLock lock(mutex);
            // A refusal is logged as a journal line so the test sees it.
            if (auto err = machine->startNewUpdate(lock, ttl, ttlDate)) {
                lines.add("pending start refused: " + err.Text());
            }
        });
    }

    void readyToUpdate(const ManagerLock& lock) override
    {
        // Each entry into readyToUpdate, a resume included, applies the current rule. With "force"
        // this arms a zero-delay timer, which is why tests advance the clock by 0s to start the
        // update.
        machine->scheduleUpdate(lock, schedule);
        lines.add("readyToUpdate");
    }

    nuverrors::Error startUpdate() override
    {
        // Takes the lock itself, so neither the schedule timer nor a test may hold it when calling
        // this. With refuseStart the error returns without sending any event, and the machine logs
        // it.
        ManagerLock lock(mutex);
        lines.add("startUpdate");
        if (refuseStart) {
            return nuverrors::New("not now");
        }
        return machine->sendEvent(lock, E::StartUpdate);
    }

    void stateChanged(
        const ManagerLock&, std::string_view event, std::string_view state, std::string_view updateErr) override
    {
        // Models persisting the expiry together with each state, so a test can check that the
        // expiry was already set when the machine entered downloading.
        storedTTLDate = ttlDate;
        lines.add(fmt::format("{} -> {} [{}]", event, state, updateErr));
    }

    // The manager lock; the fields below it are guarded by it.
    std::mutex mutex;
    std::unique_ptr<UpdateStateMachine> machine;
    // A "trigger" rule arms no timer, so by default a ready update waits for startUpdate to be
    // called.
    ScheduleRule schedule {0, "trigger", {}};
    std::optional<sync::SystemTime> ttlDate;
    std::optional<sync::SystemTime> storedTTLDate; // as the last state change persisted it
    std::optional<sync::Duration> pendingTTL;      // an update waiting for "noUpdate"
    // Makes startUpdate fail with "not now", as RefusedStartByTheScheduleIsLogged expects.
    bool refuseStart = false;

    // Set before the download starts: what a cancelled download reports.
    std::optional<Outcome> onCancel;

    // Hook and phase lines of this fake alone, whereas phase start and end lines of all fakes go
    // to the shared journal.
    Journal lines;
    // What the running download or update ends with, unless cancelled first.
    sync::Chan<Outcome> downloads {8};
    sync::Chan<Outcome> updates {8};

private:
    // ctx is copied into the task, so finishOperation sees the context the phase ran under even
    // after the machine has moved on.
    void report(const sync::Context& ctx, Outcome out)
    {
        mEndings.Go([this, ctx, out = std::move(out)] {
            ManagerLock lock(mutex);
            machine->finishOperation(lock, ctx, out.event, out.err);
        });
    }

    std::string mName;
    SyncExecutor& mExecutor;
    sync::Clock& mClock;
    Journal& mPhases;
    // Holds the phase reports and pending starts; waitEndings and close join them.
    sync::TaskGroup mEndings;
};

class UpdateStateMachineTest : public ::testing::Test {
protected:
    // std::list keeps each fake at a fixed address as more are added, which the returned reference
    // and the fakes' own tasks rely on.
    FakeManager& Fake(std::string name = "fw")
    {
        return mFakes.emplace_back(std::move(name), mExecutor, mClock, mPhases);
    }

    static void Finish(sync::Chan<Outcome>& chan, E event, std::string err = {})
    {
        // The channel holds up to 8 outcomes, so an outcome sent before its phase starts waits
        // there until the phase receives it.
        EXPECT_FALSE(chan.TrySend({event, std::move(err)}));
    }

    // Schedule waits below are counted from the clock's time in this zone: Wednesday 10:00 to
    // Friday 01:00 is 24h plus 15h.
    testzone::LocalZone mZone {"UTC"};
    // A Wednesday, 10:00.
    sync::ManualClock mClock {testzone::At(2024, 5, 15, 10, 0)};
    Journal mPhases;
    // Shared by all fakes; PhasesOfBothManagersRunOneAfterTheOther shows that one manager's phase
    // waits for another's to end.
    SyncExecutor mExecutor;
    std::list<FakeManager> mFakes; // last: closed before the executor goes
};

using Lines = std::vector<std::string>;

// Only the four exact state names map to their scheduler states, while the empty string, a
// different case or a spaced spelling all give NoUpdate.
TEST(UpdateStateMachine, StatesAsTheSchedulerShowsThem)
{
    const std::pair<std::string_view, cmserver::UpdateState> cases[] = {
        {"noUpdate", cmserver::UpdateState::NoUpdate},
        {"downloading", cmserver::UpdateState::Downloading},
        {"readyToUpdate", cmserver::UpdateState::ReadyToUpdate},
        {"updating", cmserver::UpdateState::Updating},
        {"", cmserver::UpdateState::NoUpdate},
        {"Updating", cmserver::UpdateState::NoUpdate},
        {"ready to update", cmserver::UpdateState::NoUpdate},
    };
    for (const auto& [state, want] : cases) {
        SCOPED_TRACE(state);
        EXPECT_EQ(toUpdateState(state), want);
    }
}

TEST_F(UpdateStateMachineTest, DrivesAnUpdateThroughEveryEvent)
{
    auto& fw = Fake();
    // With "force", entering readyToUpdate arms a zero-delay schedule timer. A zero ttl with no
    // default arms no time-to-live timer, so the timer count below is the schedule timer alone.
    fw.schedule = {0, "force", {}};
    fw.build("noUpdate", firmwareEvents());

    // A download that fails cancels the update with its error.
    ASSERT_FALSE(fw.start(0s));
    fw.lines.expect({"startDownload -> downloading []", "download"});
    // A download that ends with Cancel sends the update straight back to noUpdate, carrying its
    // error, without passing through readyToUpdate.
    Finish(fw.downloads, E::Cancel, "download failed");
    fw.lines.expect({"download returned cancel [download failed]", "cancel -> noUpdate [download failed]", "noUpdate"});

    // One that succeeds waits for its schedule: "force", so at once.
    ASSERT_FALSE(fw.start(0s));
    fw.lines.expect({"startDownload -> downloading []", "download"});
    Finish(fw.downloads, E::FinishDownload);
    fw.lines.expect({"download returned finishDownload []", "finishDownload -> readyToUpdate []", "readyToUpdate"});
    EXPECT_EQ(mClock.Timers(), 1u) << "the schedule timer";
    mClock.Advance(0s);
    fw.lines.expect({"startUpdate", "startUpdate -> updating []", "update"});
    // An update that finishes with an error still reaches noUpdate, and the error is passed on to
    // stateChanged.
    Finish(fw.updates, E::FinishUpdate, "install failed");
    fw.lines.expect(
        {"update returned finishUpdate [install failed]", "finishUpdate -> noUpdate [install failed]", "noUpdate"});
    EXPECT_EQ(fw.state(), S::NoUpdate);
    EXPECT_EQ(mClock.Timers(), 0u);

    fw.close();
    EXPECT_EQ(fw.lines.rest(), Lines {});
    // Only the update phase writes to the phase journal, so two downloads and one update leave
    // just one start and end pair.
    EXPECT_EQ(mPhases.rest(), (Lines {"fw start", "fw end"}));
}

TEST_F(UpdateStateMachineTest, EventsFireOnlyFromTheirSources)
{
    ::nuv::testing::LogCapture capture;
    // Every state and event pair missing from these maps must be refused.
    const std::map<S, std::map<E, S>> firmware = {
        {S::NoUpdate, {{E::StartDownload, S::Downloading}}},
        {S::Downloading, {{E::FinishDownload, S::ReadyToUpdate}, {E::Cancel, S::NoUpdate}}},
        {S::ReadyToUpdate, {{E::Cancel, S::NoUpdate}, {E::StartUpdate, S::Updating}}},
        {S::Updating, {{E::FinishUpdate, S::NoUpdate}}},
    };
    auto software = firmware;
    // Software differs from firmware only in allowing Cancel while updating.
    software[S::Updating][E::Cancel] = S::NoUpdate;

    const struct {
        const char* name;
        UpdateEventTable table;
        std::map<S, std::map<E, S>> allowed;
    } tables[] = {{"firmware", firmwareEvents(), firmware}, {"software", softwareEvents(), software}};

    for (const auto& t : tables) {
        for (const auto& [state, allowed] : t.allowed) {
            for (auto event : {E::StartDownload, E::FinishDownload, E::Cancel, E::StartUpdate, E::FinishUpdate}) {
                SCOPED_TRACE(fmt::format("{}: {} in {}", t.name, fsm::Name(event), fsm::Name(state)));
                // Built in the state without resuming it: no task runs.
                auto& f = Fake();
                // Without a resume no phase runs, so an allowed event leaves exactly one journal
                // line: the state change.
                f.build(fsm::Name(state), t.table, {}, false);
                auto it = allowed.find(event);
                EXPECT_EQ(f.machine->canEvent(event), it != allowed.end());
                auto err = f.send(event, "why");
                if (it != allowed.end()) {
                    EXPECT_FALSE(err);
                    EXPECT_EQ(f.state(), it->second);
                    f.lines.expect({fmt::format("{} -> {} [why]", fsm::Name(event), fsm::Name(it->second))});
                    f.close();
                    continue;
                }
                auto text = fmt::format(
                    "event {} inappropriate in current state {}", fsm::Name(event), fsm::Name(state));
                // A refused event returns an error naming sendEvent, logs the same text, and
                // leaves the state unchanged.
                EXPECT_EQ(err.Text(), text);
                EXPECT_EQ(err.Function(), "nuv::unitstatushandler::UpdateStateMachine::sendEvent");
                EXPECT_NE(capture.Text().find("Can't send event: " + text), std::string::npos);
                EXPECT_EQ(f.state(), state);
                f.close();
                EXPECT_EQ(f.lines.rest(), Lines {}) << "a refused event runs no hook";
            }
        }
    }

    // An event that no row names, and any event once closed.
    auto& f = Fake();
    auto table = softwareEvents();
    // With the FinishUpdate row removed, the machine reports that the event does not exist rather
    // than that it is inappropriate.
    std::erase_if(table, [](const auto& row) { return row.event == E::FinishUpdate; });
    f.build("updating", table, {}, false);
    EXPECT_EQ(f.send(E::FinishUpdate).Text(), "event finishUpdate does not exist");
    f.close();
    auto& closed = Fake();
    closed.build("noUpdate", softwareEvents());
    {
        ManagerLock lock(closed.mutex);
        // Closed without waitEndings, so the refusals below come from the closed machine itself.
        closed.machine->close(lock);
    }
    EXPECT_EQ(closed.send(E::StartDownload).Text(), "update state machine closed");
    EXPECT_EQ(closed.start(1h).Text(), "update state machine closed");
    // A refused start computes no expiry and arms no timer.
    EXPECT_EQ(closed.ttlDate, std::nullopt);
    EXPECT_EQ(mClock.Timers(), 0u);
    EXPECT_EQ(closed.lines.rest(), Lines {});
}

TEST_F(UpdateStateMachineTest, CancelWaitsForTheRunningPhase)
{
    ::nuv::testing::LogCapture capture;
    const struct {
        const char* name;
        UpdateEventTable table;
        const char* stored; // resumed from; "noUpdate" starts a download
        std::vector<std::string_view> running;
        std::vector<std::string_view> cancelled;
    } cases[] = {
        {"download", firmwareEvents(), "noUpdate", {"startDownload -> downloading []", "download"},
            {"download returned cancel [context canceled]", "cancel -> noUpdate [replaced]", "noUpdate"}},
        {"software update", softwareEvents(), "updating", {"update"},
            {"update returned finishUpdate [context canceled]", "cancel -> noUpdate [replaced]", "noUpdate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Fake();
        f.build(c.stored, c.table);
        // Resumed in noUpdate, a new update has to be started to reach downloading; resumed in
        // updating, the update phase is already running.
        if (f.state() == S::NoUpdate) {
            ASSERT_FALSE(f.start(0s));
        }
        f.lines.expect(c.running);
        // The phase's return comes before the event: the cancel waited for it.
        EXPECT_FALSE(NUV_BOUNDED(f.send(E::Cancel, "replaced")));
        f.lines.expect(c.cancelled);
        // The phase's own report comes with its cancelled context: ignored.
        f.waitEndings();
        EXPECT_EQ(f.state(), S::NoUpdate);
        EXPECT_EQ(f.lines.rest(), Lines {});
        f.close();
    }
    // The cancelled phase's own report is dropped without a logged error.
    EXPECT_EQ(capture.Text().find("Can't send finish event"), std::string::npos) << capture.Text();

    // A running firmware update cannot be cancelled: it goes on to its end.
    auto& fw = Fake();
    // A resumed firmware update runs its phase, and a cancel is refused until that phase finishes.
    fw.build("updating", firmwareEvents());
    fw.lines.expect({"update"});
    EXPECT_EQ(fw.send(E::Cancel).Text(), "event cancel inappropriate in current state updating");
    Finish(fw.updates, E::FinishUpdate);
    fw.lines.expect({"update returned finishUpdate []", "finishUpdate -> noUpdate []", "noUpdate"});
}

TEST_F(UpdateStateMachineTest, LateReportOfACancelledDownloadNeverReachesTheNextUpdate)
{
    auto& f = Fake();
    // A download that, cancelled, still says it finished.
    f.onCancel = Outcome {E::FinishDownload, ""};
    f.build("noUpdate", softwareEvents());
    ASSERT_FALSE(f.start(0s));
    f.lines.expect({"startDownload -> downloading []", "download"});

    // A new update replaces it: cancel, and start it once in "noUpdate".
    {
        ManagerLock lock(f.mutex);
        // Set under the lock because the noUpdate hook reads it with the lock held.
        f.pendingTTL = 0s;
    }
    ASSERT_FALSE(f.send(E::Cancel));
    // The late FinishDownload is not applied: the machine passes through noUpdate, and the pending
    // start begins a new download.
    f.lines.expect({"download returned finishDownload []", "cancel -> noUpdate []", "noUpdate",
        "startDownload -> downloading []", "download"});

    // Both the late report and the pending start have run: the new download goes on.
    f.waitEndings();
    // After the old report has been delivered with its cancelled context, the new download is
    // still in downloading, not readyToUpdate.
    EXPECT_EQ(f.state(), S::Downloading);
    EXPECT_EQ(f.lines.rest(), Lines {});
}

TEST_F(UpdateStateMachineTest, TimeToLiveCancelsAnUpdateThatTakesTooLong)
{
    ::nuv::testing::LogCapture capture;
    const struct {
        const char* name;
        UpdateEventTable table;
        S at; // where the time to live ends
        std::vector<std::string_view> timedOut;
    } cases[] = {
        {"firmware downloading", firmwareEvents(), S::Downloading,
            {"download returned cancel [context canceled]", cTimedOut, "noUpdate"}},
        {"software downloading", softwareEvents(), S::Downloading,
            {"download returned cancel [context canceled]", cTimedOut, "noUpdate"}},
        {"waiting for its trigger", firmwareEvents(), S::ReadyToUpdate, {cTimedOut, "noUpdate"}},
        {"software updating", softwareEvents(), S::Updating,
            {"update returned finishUpdate [context canceled]", cTimedOut, "noUpdate"}},
        {"firmware updating: never timed out", firmwareEvents(), S::Updating, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Fake();
        // "force" only where the update phase has to start. Elsewhere "trigger" arms no schedule
        // timer, so the single timer counted below is the time-to-live.
        f.schedule = {0, c.at == S::Updating ? "force" : "trigger", {}};
        f.build("noUpdate", c.table);
        // A 10s ttl puts the expiry at 10:00:10 on the clock.
        ASSERT_FALSE(f.start(10s));
        f.lines.expect({"startDownload -> downloading []", "download"});
        if (c.at != S::Downloading) {
            Finish(f.downloads, E::FinishDownload);
            f.lines.expect(
                {"download returned finishDownload []", "finishDownload -> readyToUpdate []", "readyToUpdate"});
        }
        if (c.at == S::Updating) {
            mClock.Advance(0s);
            f.lines.expect({"startUpdate", "startUpdate -> updating []", "update"});
        }

        // One nanosecond short of the expiry the timer is still pending, and it fires exactly at
        // 10s.
        mClock.Advance(10s - 1ns);
        EXPECT_EQ(mClock.Timers(), 1u) << "the time-to-live timer waits";
        mClock.Advance(1ns);
        EXPECT_EQ(mClock.Timers(), 0u);
        f.lines.expect(c.timedOut);
        // A firmware update produces no line when the time expires; it still ends only through its
        // own FinishUpdate.
        if (c.timedOut.empty()) {
            Finish(f.updates, E::FinishUpdate);
            f.lines.expect({"update returned finishUpdate []", "finishUpdate -> noUpdate []", "noUpdate"});
        }
        EXPECT_EQ(f.state(), S::NoUpdate);
        f.close();
        EXPECT_EQ(f.lines.rest(), Lines {});
    }
    // No timer's cancel failed while being applied.
    EXPECT_EQ(capture.Text().find("Can't cancel update"), std::string::npos) << capture.Text();
}

TEST_F(UpdateStateMachineTest, StartNewUpdateRecordsTheExpiryBeforeTheStart)
{
    const auto now = mClock.SystemNow();
    // The largest ttl whose sum with now still fits in a SystemTime.
    const auto room = sync::SystemTime::max() - now;
    const struct {
        const char* name;
        sync::Duration ttl;
        sync::Duration defaultTTL;
        std::optional<sync::SystemTime> want;
    } cases[] = {
        {"none, no default", 0s, 0s, std::nullopt},
        {"the default", 0s, 30 * 24h, now + 30 * 24h},
        {"its own", 5s, 30 * 24h, now + 5s},
        {"up to the clock's end", room, 0s, sync::SystemTime::max()},
        {"beyond the clock's end", room + 1ns, 0s, std::nullopt},
        {"the largest duration", cMaxDuration, 0s, std::nullopt},
        {"the largest number of seconds", ttlFromSeconds(UINT64_MAX), 30 * 24h, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Fake();
        f.build("noUpdate", firmwareEvents(), {}, true, c.defaultTTL);
        // An older value is set first, so the test shows that start overwrites it, with nullopt as
        // well.
        f.ttlDate = now - 1h; // an older update's
        ASSERT_FALSE(f.start(c.ttl));
        EXPECT_EQ(f.ttlDate, c.want);
        f.lines.expect({"startDownload -> downloading []", "download"});
        {
            ManagerLock lock(f.mutex);
            // Read under the lock because stateChanged writes it with the lock held.
            EXPECT_EQ(f.storedTTLDate, c.want) << "stored with the change to downloading";
        }
        EXPECT_EQ(mClock.Timers(), c.want ? 1u : 0u) << "a time to live without an end arms no timer";
        f.close();
    }
}

TEST_F(UpdateStateMachineTest, RefusedStartLeavesTheUpdateUnderWay)
{
    auto& f = Fake();
    f.build("noUpdate", softwareEvents());
    ASSERT_FALSE(f.start(10s));
    const auto ttlDate = f.ttlDate;
    f.lines.expect({"startDownload -> downloading []", "download"});

    // A second start is refused, and it leaves both the first expiry and its single timer in
    // place.
    EXPECT_EQ(f.start(1h).Text(), "event startDownload inappropriate in current state downloading");
    EXPECT_EQ(f.ttlDate, ttlDate);
    EXPECT_EQ(mClock.Timers(), 1u);

    // The first update's time to live still holds.
    mClock.Advance(10s);
    f.lines.expect({"download returned cancel [context canceled]", cTimedOut, "noUpdate"});
}

TEST_F(UpdateStateMachineTest, ScheduleTimerStartsTheDownloadedUpdate)
{
    using cloudprotocol::TimeSlot;
    // Whole-hour slots, from the first hour up to the second.
    auto slot = [](int from, int to) {
        return TimeSlot {nuvtypes::Time::FromParts(from, 0, 0), nuvtypes::Time::FromParts(to, 0, 0)};
    };
    using testzone::cFriday;
    using testzone::cWednesday;
    // The clock stands on a Wednesday at 10:00.
    const struct {
        const char* name;
        ScheduleRule rule;
        // nullopt means no timer is armed; 0s means a timer due at once, which fires only when the
        // clock is advanced.
        std::optional<sync::Duration> wait;
    } cases[] = {
        {"force", {0, "force", {}}, 0s},
        {"inside a window", {0, "timetable", {{cWednesday, {slot(9, 11)}}}}, 0s},
        {"next window on Friday 01:00", {0, "timetable", {{cFriday, {slot(1, 2)}}}}, 24h + 15h},
        {"trigger", {0, "trigger", {}}, std::nullopt},
        {"invalid timetable", {0, "timetable", {}}, std::nullopt},
    };
    // Friday 01:00 from Wednesday 10:00 is 24h to Thursday 10:00, plus 15h: 39 hours. An empty
    // timetable, like a trigger, arms no timer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Fake();
        f.schedule = c.rule;
        // A restart in "readyToUpdate" applies the schedule anew.
        f.build("readyToUpdate", firmwareEvents());
        f.lines.expect({"readyToUpdate"});
        if (!c.wait) {
            EXPECT_EQ(mClock.Timers(), 0u) << "the update waits for its trigger";
            f.close();
            continue;
        }
        // One nanosecond before the due time the schedule timer is still pending.
        if (*c.wait > 0s) {
            mClock.Advance(*c.wait - 1ns);
            EXPECT_EQ(mClock.Timers(), 1u) << "not yet";
            mClock.Advance(1ns);
        } else {
            mClock.Advance(0s);
        }
        f.lines.expect({"startUpdate", "startUpdate -> updating []", "update"});
        f.close();
    }

    // Without a timer the trigger starts it.
    auto& f = Fake();
    f.build("readyToUpdate", firmwareEvents());
    f.lines.expect({"readyToUpdate"});
    // startUpdate called directly, as a trigger would call it, moves the machine to updating.
    EXPECT_FALSE(f.startUpdate());
    f.lines.expect({"startUpdate", "startUpdate -> updating []", "update"});
}

TEST_F(UpdateStateMachineTest, NoUpdateStopsBothTimers)
{
    using cloudprotocol::TimeSlot;
    auto& f = Fake();
    const TimeSlot fridayNight {nuvtypes::Time::FromParts(1, 0, 0), nuvtypes::Time::FromParts(2, 0, 0)};
    // Day 5 with a 01:00 to 02:00 slot arms a schedule timer beside the 1h time-to-live.
    f.schedule = {0, "timetable", {{5, {fridayNight}}}};
    f.build("noUpdate", firmwareEvents());
    ASSERT_FALSE(f.start(1h));
    f.lines.expect({"startDownload -> downloading []", "download"});
    Finish(f.downloads, E::FinishDownload);
    f.lines.expect({"download returned finishDownload []", "finishDownload -> readyToUpdate []", "readyToUpdate"});
    EXPECT_EQ(mClock.Timers(), 2u) << "the time to live and the schedule";

    ASSERT_FALSE(f.send(E::Cancel, "replaced"));
    f.lines.expect({"cancel -> noUpdate [replaced]", "noUpdate"});
    // Entering noUpdate removes both timers, so the week that passes afterwards starts nothing.
    EXPECT_EQ(mClock.Timers(), 0u);
    mClock.Advance(7 * 24h);
    EXPECT_EQ(f.state(), S::NoUpdate);
}

TEST_F(UpdateStateMachineTest, NewScheduleReplacesThePendingOne)
{
    using cloudprotocol::TimeSlot;
    auto window = [](uint64_t day) {
        return ScheduleRule {0, "timetable",
            {{day, {TimeSlot {nuvtypes::Time::FromParts(1, 0, 0), nuvtypes::Time::FromParts(2, 0, 0)}}}}};
    };
    auto& f = Fake();
    f.schedule = window(5); // Friday 01:00: in 1 day 15 hours
    f.build("readyToUpdate", softwareEvents());
    f.lines.expect({"readyToUpdate"});
    ASSERT_EQ(mClock.Timers(), 1u);

    f.reschedule(window(6)); // Saturday 01:00: a day later
    // Replacing the rule drops the Friday timer, and the Saturday one takes its place.
    EXPECT_EQ(mClock.Timers(), 1u) << "the old timer is gone";
    // Reaching Friday 01:00 fires nothing; the one pending timer is still Saturday's.
    mClock.Advance(24h + 15h);
    EXPECT_EQ(mClock.Timers(), 1u) << "the old time passed without firing";
    f.reschedule({0, "trigger", {}});
    EXPECT_EQ(mClock.Timers(), 0u);
    mClock.Advance(7 * 24h);
    EXPECT_EQ(f.state(), S::ReadyToUpdate);

    // "force" arms a zero-delay timer, which fires on the next advance.
    f.reschedule({0, "force", {}});
    mClock.Advance(0s);
    f.lines.expect({"startUpdate", "startUpdate -> updating []", "update"});
}

// An unknown stored name resumes as noUpdate. A past date, even SystemTime::min, still arms a
// timer, which fires on the next advance. A download resumed without a date runs until the close.
TEST_F(UpdateStateMachineTest, ResumesEachStoredState)
{
    const auto now = mClock.SystemNow();
    constexpr std::string_view cDownloadCancelled = "download returned cancel [context canceled]";
    constexpr std::string_view cUpdateCancelled = "update returned finishUpdate [context canceled]";
    const struct {
        const char* name;
        UpdateEventTable table;
        const char* stored;
        std::optional<sync::SystemTime> ttlDate;
        S state;
        std::vector<std::string_view> resumed;
        size_t timers;                           // the time-to-live timer, when armed
        std::vector<std::string_view> expired;   // once its time has come
        std::vector<std::string_view> closed {}; // what the close ends
    } cases[] = {
        {"no update: nothing, whatever the date", firmwareEvents(), "noUpdate", now - 1h, S::NoUpdate, {}, 0, {}},
        {"unknown: no update", softwareEvents(), "paused", now + 1h, S::NoUpdate, {}, 0, {}},
        {"downloading: downloads anew", firmwareEvents(), "downloading", std::nullopt, S::Downloading, {"download"}, 0,
            {}, {cDownloadCancelled}},
        {"downloading with time left", softwareEvents(), "downloading", now + 5s, S::Downloading, {"download"}, 1,
            {cDownloadCancelled, cTimedOut, "noUpdate"}},
        {"ready: scheduled anew, expired", firmwareEvents(), "readyToUpdate", now - 1h, S::ReadyToUpdate,
            {"readyToUpdate"}, 1, {cTimedOut, "noUpdate"}},
        {"software updating: queued again, expired", softwareEvents(), "updating", now - 1s, S::Updating, {"update"}, 1,
            {cUpdateCancelled, cTimedOut, "noUpdate"}},
        {"firmware updating: expired, ended only by the close", firmwareEvents(), "updating", now - 1s, S::Updating,
            {"update"}, 1, {}, {cUpdateCancelled}},
        {"a date the clocks cannot reach back to", firmwareEvents(), "downloading", sync::SystemTime::min(),
            S::Downloading, {"download"}, 1, {cDownloadCancelled, cTimedOut, "noUpdate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& f = Fake();
        f.build(c.stored, c.table, c.ttlDate);
        EXPECT_EQ(f.state(), c.state);
        f.lines.expect(c.resumed);
        EXPECT_EQ(mClock.Timers(), c.timers);
        // A 5s advance reaches every date these cases arm a timer for.
        mClock.Advance(5s);
        f.lines.expect(c.expired);
        f.close();
        // Closing cancels a running phase, but its return line is the last one: no state change
        // follows.
        f.lines.expect(c.closed);
        // Resuming fires no event: nothing is stored anew.
        EXPECT_EQ(f.lines.rest(), Lines {});
    }
}

TEST_F(UpdateStateMachineTest, PhasesOfBothManagersRunOneAfterTheOther)
{
    auto& fw = Fake("fw");
    auto& sw = Fake("sw");
    // The resumed firmware update holds the shared executor.
    fw.build("updating", firmwareEvents());
    fw.lines.expect({"update"});
    // The resumed software update is queued behind it, so no "update" line appears yet.
    sw.build("updating", softwareEvents());

    // A software update queued behind the firmware phase and cancelled never
    // runs, and its cancel does not wait for the firmware phase.
    EXPECT_FALSE(NUV_BOUNDED(sw.send(E::Cancel, "replaced")));
    sw.lines.expect({"cancel -> noUpdate [replaced]", "noUpdate"});

    // The next one waits its turn.
    sw.schedule = {0, "force", {}};
    ASSERT_FALSE(sw.start(0s));
    sw.lines.expect({"startDownload -> downloading []", "download"});
    Finish(sw.downloads, E::FinishDownload);
    sw.lines.expect({"download returned finishDownload []", "finishDownload -> readyToUpdate []", "readyToUpdate"});
    mClock.Advance(0s);
    // The software update has entered updating, but its phase waits for the firmware phase to end.
    sw.lines.expect({"startUpdate", "startUpdate -> updating []"});

    Finish(fw.updates, E::FinishUpdate);
    fw.lines.expect({"update returned finishUpdate []", "finishUpdate -> noUpdate []", "noUpdate"});
    sw.lines.expect({"update"});
    Finish(sw.updates, E::FinishUpdate);
    sw.lines.expect({"update returned finishUpdate []", "finishUpdate -> noUpdate []", "noUpdate"});

    // The two phases never overlapped: the firmware phase ended before the software phase started.
    EXPECT_EQ(mPhases.rest(), (Lines {"fw start", "fw end", "sw start", "sw end"}));
}

TEST_F(UpdateStateMachineTest, CloseStopsTimersAndTasks)
{
    ::nuv::testing::LogCapture capture;
    auto& f = Fake();
    f.build("noUpdate", softwareEvents());
    ASSERT_FALSE(f.start(10s));
    f.lines.expect({"startDownload -> downloading []", "download"});
    {
        // The time to live runs out while the manager closes: its task gets the
        // lock only once the machine is closed.
        ManagerLock lock(f.mutex);
        // The expired timer's task blocks on the held lock, so it can act only after close has
        // run.
        mClock.Advance(10s);
        NUV_BOUNDED(f.machine->close(lock));
        EXPECT_EQ(mClock.Timers(), 0u);
        // close fires no event: the state stays downloading.
        EXPECT_EQ(f.machine->currentState(), S::Downloading);
    }
    // The download returns its cancellation, but no state change follows.
    f.lines.expect({"download returned cancel [context canceled]"});
    f.close(); // joins the timer task and the download's report
    EXPECT_EQ(f.lines.rest(), Lines {});
    // Neither the late timer task nor the download's report logged an error against the closed
    // machine.
    EXPECT_EQ(capture.Text().find("Can't"), std::string::npos) << capture.Text();
}

// Breaking the lock contract ends the process at once, where a race or a
// machine outliving its tasks would otherwise follow.
TEST_F(UpdateStateMachineTest, LockContractIsEnforced)
{
    // The threadsafe style runs each death test in a newly started child process, since the
    // fixture already runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& f = Fake();
    f.build("noUpdate", firmwareEvents());
    std::mutex other;
    const struct {
        const char* name;
        // A defer_lock witness holds no lock, and a lock on another mutex is held but is not the
        // manager's.
        std::function<ManagerLock()> witness;
    } cases[] = {
        {"not locked", [&] { return ManagerLock(f.mutex, std::defer_lock); }},
        {"another mutex", [&] { return ManagerLock(other); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                log::SetOutput(stderr);
                auto lock = c.witness();
                static_cast<void>(f.machine->sendEvent(lock, E::StartDownload));
            },
            "Update state machine called without its manager's lock");
    }
    // Destroying the machine without closing it ends the process.
    EXPECT_DEATH(
        {
            log::SetOutput(stderr);
            f.machine.reset();
        },
        "Update state machine destroyed before it was closed");
    // The death happened in a child process, so this fake's machine is intact and the fixture
    // still closes it.
    EXPECT_EQ(f.state(), S::NoUpdate);
    EXPECT_EQ(f.lines.rest(), Lines {});
}

TEST_F(UpdateStateMachineTest, RefusedStartByTheScheduleIsLogged)
{
    ::nuv::testing::LogCapture capture;
    auto& f = Fake();
    // startUpdate refuses, so the schedule timer's start fails.
    f.refuseStart = true;
    f.schedule = {0, "force", {}};
    f.build("readyToUpdate", firmwareEvents());
    f.lines.expect({"readyToUpdate"});
    // The zero-delay "force" timer fires and calls startUpdate, and no state change follows its
    // refusal.
    mClock.Advance(0s);
    f.lines.expect({"startUpdate"});
    f.close(); // joins the timer task
    // The refusal is logged with the error text and the name of the calling function.
    EXPECT_NE(capture.Text().find("Can't start update: not now [nuv::unitstatushandler::"), std::string::npos)
        << capture.Text();
    EXPECT_EQ(f.lines.rest(), Lines {});
}

} // namespace
} // namespace nuv::unitstatushandler
