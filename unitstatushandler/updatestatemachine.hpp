// The update state machine that the firmware and the software update manager
// drive their updates with: states and events, the hooks a manager implements,
// the running task of a manager, the time-to-live and schedule timers and the
// resumption of a stored state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmserver/updatehandler.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/fsm/fsm.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/time.hpp"
#include "unitstatushandler/syncexecutor.hpp"

namespace nuv::unitstatushandler {

// The states of an update, numbered as the update scheduler server shows them.
enum class UpdateMachineState {
    NoUpdate = std::to_underlying(cmserver::UpdateState::NoUpdate),
    Downloading = std::to_underlying(cmserver::UpdateState::Downloading),
    ReadyToUpdate = std::to_underlying(cmserver::UpdateState::ReadyToUpdate),
    Updating = std::to_underlying(cmserver::UpdateState::Updating),
};

// Each event may carry one argument, an error text (empty for none).
enum class UpdateMachineEvent { StartDownload, FinishDownload, Cancel, StartUpdate, FinishUpdate };

} // namespace nuv::unitstatushandler

// The names are the texts the managers persist as their state, and those of
// the refusals.
template <>
struct nuv::fsm::Names<nuv::unitstatushandler::UpdateMachineState> {
    using S = nuv::unitstatushandler::UpdateMachineState;
    static constexpr Named<S> value[] = {
        {S::NoUpdate, "noUpdate"},
        {S::Downloading, "downloading"},
        {S::ReadyToUpdate, "readyToUpdate"},
        {S::Updating, "updating"},
    };
};

template <>
struct nuv::fsm::Names<nuv::unitstatushandler::UpdateMachineEvent> {
    using E = nuv::unitstatushandler::UpdateMachineEvent;
    static constexpr Named<E> value[] = {
        {E::StartDownload, "startDownload"},
        {E::FinishDownload, "finishDownload"},
        {E::Cancel, "cancel"},
        {E::StartUpdate, "startUpdate"},
        {E::FinishUpdate, "finishUpdate"},
    };
};

namespace nuv::unitstatushandler {

// The number the update scheduler server shows for a state.
constexpr cmserver::UpdateState toUpdateState(UpdateMachineState state)
{
    return static_cast<cmserver::UpdateState>(std::to_underlying(state));
}

// The same for a persisted state; a text that names no state reads as "no update".
cmserver::UpdateState toUpdateState(std::string_view state);

using UpdateEventTable = std::vector<fsm::EventDesc<UpdateMachineState, UpdateMachineEvent>>;

// The firmware table: a running firmware update cannot be cancelled.
UpdateEventTable firmwareEvents();
// The software table: as the firmware one, plus "cancel" from "updating".
UpdateEventTable softwareEvents();

// The witness that the caller holds the manager lock: every operation that
// must run with it held takes it, and so does every hook that runs with it.
using ManagerLock = std::unique_lock<std::mutex>;

// The hooks each manager implements for its state machine. Those given the
// manager lock run with it held; download and update run in a task of their
// own without it, each with the context that cancels it.
class UpdateManager {
public:
    virtual ~UpdateManager() = default;

    // Downloads every item of the current update; on return it starts a
    // separate task that takes the manager lock and reports the outcome
    // ("finishDownload" or "cancel") with finishOperation.
    virtual void download(const sync::Context& ctx) = 0;
    // On entering "noUpdate": cleans up and starts a pending update, if any,
    // from a separate task.
    virtual void noUpdate(const ManagerLock& lock) = 0;
    // On entering "readyToUpdate" and on resuming in it: hands the current
    // update's schedule to scheduleUpdate.
    virtual void readyToUpdate(const ManagerLock& lock) = 0;
    // Called by the schedule timer without the manager lock: takes it and
    // fires "startUpdate".
    virtual nuverrors::Error startUpdate() = 0;
    // Before every event: records, publishes and persists the new state and error.
    virtual void stateChanged(
        const ManagerLock& lock, std::string_view event, std::string_view state, std::string_view updateErr)
        = 0;
    // The update phase, run by the phase serialiser; on return it starts a
    // separate task that takes the manager lock and fires "finishUpdate" with
    // the update's error text through finishOperation.
    virtual void update(const sync::Context& ctx) = 0;
};

// One manager's update state machine.
//
// It runs under the manager lock, the manager's own mutex, handed over at
// building: every operation that reads or changes the machine takes the lock
// witness, which must hold that mutex, and passes it on to the hooks. The
// time-to-live timer's task takes the lock itself before it tests and fires.
// The download and update phases run without it, so a cancel may wait for
// them while it is held. Locks nest in this order: the manager lock, the
// state machine facility's own, the phase serialiser's. Timers run on the
// given clock; their callbacks only start a task, which is joined when the
// machine goes.
class UpdateStateMachine {
public:
    // Starts in initialState, the manager's persisted state; a name that is no
    // state starts in "noUpdate". defaultTTL stands for a time to live of 0
    // given to startNewUpdate (0 again: no time to live).
    static std::unique_ptr<UpdateStateMachine> newUpdateStateMachine(std::string_view initialState,
        const UpdateEventTable& events, UpdateManager& manager, std::mutex& managerLock, SyncExecutor& executor,
        sync::Clock& clock, sync::Duration defaultTTL);

    UpdateStateMachine(const UpdateStateMachine&) = delete;
    UpdateStateMachine& operator=(const UpdateStateMachine&) = delete;
    // Joins the timer tasks, which may wait for the manager lock: close the
    // machine first, then destroy it with the lock released. Destroying a
    // machine that was never closed ends the process, since its tasks would
    // outlive it.
    ~UpdateStateMachine();

    // Right after building: resumes the initial state. "downloading" downloads
    // anew, "readyToUpdate" applies the schedule anew, "updating" queues the
    // update phase again; no event is fired and nothing stored. In a busy state
    // with a ttlDate, the time-to-live timer gets the time left until it (one
    // already passed fires at once).
    void init(const ManagerLock& lock, std::optional<sync::SystemTime> ttlDate);

    // Fires the event with the error text. An event that may fire now first
    // cancels the running task and waits for it. A refusal is logged and
    // returned wrapped: the state machine's own texts, or "update state
    // machine closed" after close.
    nuverrors::Error sendEvent(const ManagerLock& lock, UpdateMachineEvent event, std::string updateErr = {});

    // Reports the end of a download or update phase with the context it ran
    // with: a phase whose context has ended was cancelled by whoever drives the
    // state now, so nothing is fired; else sendEvent, a refusal logged.
    void finishOperation(
        const ManagerLock& lock, const sync::Context& ctx, UpdateMachineEvent event, std::string updateErr);

    // Starts the manager's current update: a ttl of 0 takes the default; a
    // non-zero one arms the time-to-live timer and sets ttlDate, the manager's
    // persisted expiry time, before "startDownload" fires, so the state stored
    // by that change carries it. A ttl that reaches beyond what the clocks can
    // count never expires: no timer, no ttlDate. When "startDownload" may not
    // fire now, the refusal is returned and ttlDate and the timers stay as
    // they were.
    nuverrors::Error startNewUpdate(
        const ManagerLock& lock, sync::Duration ttl, std::optional<sync::SystemTime>& ttlDate);

    // Replaces the schedule timer by one for rule: at once for "force" (and
    // any type but the two below), at the next window for "timetable", none
    // for "trigger" or a timetable without a next window. When it fires, a
    // task calls the manager's startUpdate.
    void scheduleUpdate(const ManagerLock& lock, const cloudprotocol::ScheduleRule& rule);

    // Safe anywhere; what they tell holds while the manager lock is held.
    bool canEvent(UpdateMachineEvent event) const { return mFsm.Can(event); }
    UpdateMachineState currentState() const { return mFsm.Current(); }

    // Marks the machine closed, stops both timers, cancels the running task
    // and waits for it. Timer tasks that get the manager lock after this do
    // nothing, and every event is refused. Idempotent.
    void close(const ManagerLock& lock);

private:
    // An event's argument: its error text, and the lock witness of its
    // firing, for the hooks it runs.
    struct EventArg {
        const ManagerLock* lock = nullptr;
        std::string updateErr;
    };
    using Machine = fsm::Fsm<UpdateMachineState, UpdateMachineEvent, EventArg>;

    UpdateStateMachine(UpdateMachineState initial, const UpdateEventTable& events, UpdateManager& manager,
        std::mutex& managerLock, SyncExecutor& executor, sync::Clock& clock, sync::Duration defaultTTL);

    void checkHeld(const ManagerLock& lock) const;
    Machine::Callbacks callbacks();
    void onStateDownloading(const ManagerLock& lock);
    void onStateUpdating(const ManagerLock& lock);
    void onStateNoUpdate(const ManagerLock& lock);

    void cancel(const ManagerLock& lock);
    void resetTimers(const ManagerLock& lock);
    void setTTLTimer(const ManagerLock& lock, sync::Duration d);
    void onTTLTimer(uint64_t arming);
    void onUpdateTimer(uint64_t arming);

    UpdateManager& mManager;
    std::mutex& mManagerLock;
    SyncExecutor& mExecutor;
    sync::Clock& mClock;
    const sync::Duration mDefaultTTL;
    Machine mFsm;

    // Changed with the manager lock held; the running task releases mWait.
    sync::WaitGroup mWait;
    sync::CancelFunc mCancelFunc;
    std::optional<sync::Timer> mUpdateTimer;
    std::optional<sync::Timer> mTTLTimer;
    // Which arming of each timer is current: a timer task that finds another
    // arming (its timer was reset or replaced after it fired) does nothing.
    // Written with the manager lock held; the schedule task reads it without.
    std::atomic<uint64_t> mUpdateArming {0};
    std::atomic<uint64_t> mTTLArming {0};
    std::atomic<bool> mClosed {false};

    sync::TaskGroup mTasks; // last: its tasks use everything above
};

} // namespace nuv::unitstatushandler
