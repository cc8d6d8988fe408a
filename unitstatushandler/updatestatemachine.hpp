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

// States, persisted by the managers as their current state.
inline constexpr std::string_view cStateNoUpdate = "noUpdate";
inline constexpr std::string_view cStateDownloading = "downloading";
inline constexpr std::string_view cStateReadyToUpdate = "readyToUpdate";
inline constexpr std::string_view cStateUpdating = "updating";

// Events; each may carry one argument, an error text (empty for none).
inline constexpr std::string_view cEventStartDownload = "startDownload";
inline constexpr std::string_view cEventFinishDownload = "finishDownload";
inline constexpr std::string_view cEventCancel = "cancel";
inline constexpr std::string_view cEventStartUpdate = "startUpdate";
inline constexpr std::string_view cEventFinishUpdate = "finishUpdate";

enum class updateState { noUpdate, downloading, readyToUpdate, updating };
enum class updateEvent { startDownload, finishDownload, cancel, startUpdate, finishUpdate };

} // namespace nuv::unitstatushandler

template <>
struct nuv::fsm::Names<nuv::unitstatushandler::updateState> {
    using S = nuv::unitstatushandler::updateState;
    static constexpr Named<S> value[] = {
        {S::noUpdate, nuv::unitstatushandler::cStateNoUpdate},
        {S::downloading, nuv::unitstatushandler::cStateDownloading},
        {S::readyToUpdate, nuv::unitstatushandler::cStateReadyToUpdate},
        {S::updating, nuv::unitstatushandler::cStateUpdating},
    };
};

template <>
struct nuv::fsm::Names<nuv::unitstatushandler::updateEvent> {
    using E = nuv::unitstatushandler::updateEvent;
    static constexpr Named<E> value[] = {
        {E::startDownload, nuv::unitstatushandler::cEventStartDownload},
        {E::finishDownload, nuv::unitstatushandler::cEventFinishDownload},
        {E::cancel, nuv::unitstatushandler::cEventCancel},
        {E::startUpdate, nuv::unitstatushandler::cEventStartUpdate},
        {E::finishUpdate, nuv::unitstatushandler::cEventFinishUpdate},
    };
};

namespace nuv::unitstatushandler {

// The number the update scheduler server shows for a state; any state but the
// four above reads as "no update".
cmserver::UpdateState toUpdateState(std::string_view state);

using updateEventTable = std::vector<fsm::EventDesc<updateState, updateEvent>>;

// The firmware table: a running firmware update cannot be cancelled.
updateEventTable firmwareEvents();
// The software table: as the firmware one, plus "cancel" from "updating".
updateEventTable softwareEvents();

// The hooks each manager implements for its state machine. Every hook but
// download and update runs with the manager's lock held; those two run in a
// task of their own without it, each with the context that cancels it.
class updateManager {
public:
    virtual ~updateManager() = default;

    // Downloads every item of the current update; on return it starts a
    // separate task that takes the manager lock and reports the outcome
    // ("finishDownload" or "cancel") with finishOperation.
    virtual void download(const sync::Context& ctx) = 0;
    // On entering "noUpdate": cleans up and starts a pending update, if any,
    // from a separate task.
    virtual void noUpdate() = 0;
    // On entering "readyToUpdate" and on resuming in it: hands the current
    // update's schedule to scheduleUpdate.
    virtual void readyToUpdate() = 0;
    // Called by the schedule timer: takes the manager lock and fires "startUpdate".
    virtual nuverrors::Error startUpdate() = 0;
    // Before every event: records, publishes and persists the new state and error.
    virtual void stateChanged(std::string_view event, std::string_view state, std::string_view updateErr) = 0;
    // The update phase, run by the phase serialiser; on return it starts a
    // separate task that takes the manager lock and fires "finishUpdate" with
    // the update's error text through finishOperation.
    virtual void update(const sync::Context& ctx) = 0;
};

// One manager's update state machine.
//
// The manager lock is the manager's own mutex, handed over at building: every
// call below but init is made with it held, so the hooks run with it held too,
// and the time-to-live timer's task takes it before it tests and fires. The
// download and update phases run without it, so a cancel may wait for them
// while it is held. Timers run on the given clock; their callbacks only start
// a task, which is joined when the machine goes.
class updateStateMachine {
public:
    // Starts in initialState, the manager's persisted state; a name that is no
    // state starts in "noUpdate". defaultTTL stands for a time to live of 0
    // given to startNewUpdate (0 again: no time to live).
    static std::unique_ptr<updateStateMachine> newUpdateStateMachine(std::string_view initialState,
        const updateEventTable& events, updateManager& manager, std::mutex& managerLock, syncExecutor& executor,
        sync::Clock& clock, sync::Duration defaultTTL);

    updateStateMachine(const updateStateMachine&) = delete;
    updateStateMachine& operator=(const updateStateMachine&) = delete;
    // Closes (taking the manager lock) unless closed already, then joins the
    // timer tasks: never destroy it with the manager lock held.
    ~updateStateMachine();

    // Right after building: resumes the initial state. "downloading" downloads
    // anew, "readyToUpdate" applies the schedule anew, "updating" queues the
    // update phase again; no event is fired and nothing stored. In a busy state
    // with a ttlDate, the time-to-live timer gets the time left until it (one
    // already passed fires at once). Runs the hooks without the manager lock
    // unless the caller holds it.
    void init(std::optional<sync::SystemTime> ttlDate);

    // Fires the event with the error text. An event that may fire now first
    // cancels the running task and waits for it. A refusal is logged and
    // returned wrapped: the state machine's own texts, or "update state
    // machine closed" after close.
    nuverrors::Error sendEvent(updateEvent event, std::string updateErr = {});

    // Reports the end of a download or update phase with the context it ran
    // with: a phase whose context has ended was cancelled by whoever drives the
    // state now, so nothing is fired; else sendEvent, a refusal logged.
    void finishOperation(const sync::Context& ctx, updateEvent event, std::string updateErr);

    // Starts the manager's current update: a ttl of 0 takes the default; a
    // non-zero one arms the time-to-live timer and sets ttlDate, the manager's
    // persisted expiry time, before "startDownload" fires, so the state stored
    // by that change carries it. A ttl that reaches beyond what the clocks can
    // count never expires: no timer, no ttlDate. When "startDownload" may not
    // fire now, the refusal is returned and ttlDate and the timers stay as
    // they were.
    nuverrors::Error startNewUpdate(sync::Duration ttl, std::optional<sync::SystemTime>& ttlDate);

    // Replaces the schedule timer by one for rule: at once for "force" (and
    // any type but the two below), at the next window for "timetable", none
    // for "trigger" or a timetable without a next window. When it fires, a
    // task calls the manager's startUpdate.
    void scheduleUpdate(const cloudprotocol::ScheduleRule& rule);

    bool canEvent(updateEvent event) const { return mFsm.Can(event); }
    updateState currentState() const { return mFsm.Current(); }

    // Marks the machine closed, stops both timers, cancels the running task
    // and waits for it. Timer tasks that get the manager lock after this do
    // nothing, and every event is refused. Idempotent.
    void close();

private:
    using machine = fsm::Fsm<updateState, updateEvent, std::string>;

    updateStateMachine(updateState initial, const updateEventTable& events, updateManager& manager,
        std::mutex& managerLock, syncExecutor& executor, sync::Clock& clock, sync::Duration defaultTTL);

    machine::Callbacks callbacks();
    void onStateDownloading();
    void onStateUpdating();
    void onStateNoUpdate();

    void cancel();
    void resetTimers();
    void setTTLTimer(sync::Duration d);
    void onTTLTimer(uint64_t arming);
    void onUpdateTimer(uint64_t arming);

    updateManager& mManager;
    std::mutex& mManagerLock;
    syncExecutor& mExecutor;
    sync::Clock& mClock;
    const sync::Duration mDefaultTTL;
    machine mFsm;

    // With the manager lock held (or before anything runs, in init).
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
