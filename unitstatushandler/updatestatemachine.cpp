#include "unitstatushandler/updatestatemachine.hpp"

#include <utility>

#include "common/log/log.hpp"
#include "unitstatushandler/schedule.hpp"

namespace nuv::unitstatushandler {

namespace {

using S = UpdateMachineState;
using E = UpdateMachineEvent;

// Releases one count of the wait group however the phase ends, so a cancel
// waiting for it never hangs.
class WaitRelease {
public:
    explicit WaitRelease(sync::WaitGroup& wait) : mWait(wait) {}
    WaitRelease(const WaitRelease&) = delete;
    WaitRelease& operator=(const WaitRelease&) = delete;
    ~WaitRelease() { mWait.Done(); }

private:
    sync::WaitGroup& mWait;
};

// The wait from now until `until`, negative once it has passed (a timer for
// it fires at once); none when it is too long to count (no timer for it).
std::optional<sync::Duration> timeLeft(sync::SystemTime until, sync::SystemTime now)
{
    auto a = std::chrono::duration_cast<sync::Duration>(until.time_since_epoch()).count();
    auto b = std::chrono::duration_cast<sync::Duration>(now.time_since_epoch()).count();
    int64_t left = 0;
    if (__builtin_sub_overflow(a, b, &left)) {
        if (a < b) {
            return sync::Duration::zero();
        }
        return std::nullopt;
    }
    return sync::Duration(left);
}

} // namespace

cmserver::UpdateState toUpdateState(std::string_view state)
{
    return toUpdateState(fsm::Parse<UpdateMachineState>(state).value_or(S::NoUpdate));
}

UpdateEventTable firmwareEvents()
{
    return {
        {E::StartDownload, {S::NoUpdate}, S::Downloading},
        {E::FinishDownload, {S::Downloading}, S::ReadyToUpdate},
        {E::Cancel, {S::Downloading, S::ReadyToUpdate}, S::NoUpdate},
        {E::StartUpdate, {S::ReadyToUpdate}, S::Updating},
        {E::FinishUpdate, {S::Updating}, S::NoUpdate},
    };
}

UpdateEventTable softwareEvents()
{
    auto events = firmwareEvents();
    events.push_back({E::Cancel, {S::Updating}, S::NoUpdate});
    return events;
}

std::unique_ptr<UpdateStateMachine> UpdateStateMachine::newUpdateStateMachine(std::string_view initialState,
    const UpdateEventTable& events, UpdateManager& manager, std::mutex& managerLock, SyncExecutor& executor,
    sync::Clock& clock, sync::Duration defaultTTL)
{
    auto initial = fsm::Parse<UpdateMachineState>(initialState);
    if (!initial) {
        // Nothing could ever leave a state that no row names.
        log::Warn("Unknown update state, starting with no update", {{"state", initialState}});
    }
    return std::unique_ptr<UpdateStateMachine>(new UpdateStateMachine(
        initial.value_or(S::NoUpdate), events, manager, managerLock, executor, clock, defaultTTL));
}

UpdateStateMachine::UpdateStateMachine(UpdateMachineState initial, const UpdateEventTable& events,
    UpdateManager& manager, std::mutex& managerLock, SyncExecutor& executor, sync::Clock& clock,
    sync::Duration defaultTTL)
    : mManager(manager)
    , mManagerLock(managerLock)
    , mExecutor(executor)
    , mClock(clock)
    , mDefaultTTL(defaultTTL)
    , mFsm(initial, events, callbacks())
{
}

UpdateStateMachine::~UpdateStateMachine()
{
    // Closing needs the manager lock, which a destructor cannot know it holds;
    // without it a running download or a queued update phase would still call
    // into this machine once it is gone.
    if (!mClosed.load()) {
        log::Panic("Update state machine destroyed before it was closed");
    }
    // The timer tasks waiting for the manager lock find the machine closed;
    // the task group joins them as it goes.
}

void UpdateStateMachine::checkHeld(const ManagerLock& lock) const
{
    if (!lock.owns_lock() || lock.mutex() != &mManagerLock) {
        log::Panic("Update state machine called without its manager's lock");
    }
}

UpdateStateMachine::Machine::Callbacks UpdateStateMachine::callbacks()
{
    // Events fire only from sendEvent, which puts its witness into the argument.
    Machine::Callbacks cb;
    cb.beforeEveryEvent = [this](const Machine::Info& e) noexcept {
        mManager.stateChanged(*e.arg.lock, fsm::Name(e.event), fsm::Name(e.dst), e.arg.updateErr);
        return nuverrors::Error();
    };
    cb.enterState[S::NoUpdate] = [this](const Machine::Info& e) noexcept { onStateNoUpdate(*e.arg.lock); };
    cb.enterState[S::Downloading] = [this](const Machine::Info& e) noexcept { onStateDownloading(*e.arg.lock); };
    cb.enterState[S::ReadyToUpdate] = [this](const Machine::Info& e) noexcept { mManager.readyToUpdate(*e.arg.lock); };
    cb.enterState[S::Updating] = [this](const Machine::Info& e) noexcept { onStateUpdating(*e.arg.lock); };
    return cb;
}

void UpdateStateMachine::onStateNoUpdate(const ManagerLock& lock)
{
    resetTimers(lock);
    mManager.noUpdate(lock);
}

void UpdateStateMachine::onStateDownloading(const ManagerLock&)
{
    // Derived from nothing: only this machine ends a download.
    auto [ctx, cancelFunc] = sync::WithCancel(sync::Background());
    mCancelFunc = std::move(cancelFunc);
    mWait.Add(1);
    mTasks.Go([this, ctx = std::move(ctx)] {
        WaitRelease release(mWait);
        mManager.download(ctx);
    });
}

void UpdateStateMachine::onStateUpdating(const ManagerLock&)
{
    auto [ctx, cancelFunc] = sync::WithCancel(sync::Background());
    mCancelFunc = std::move(cancelFunc);
    mWait.Add(1);
    mExecutor.execute(
        ctx,
        [this, ctx] {
            WaitRelease release(mWait);
            mManager.update(ctx);
        },
        // Withdrawn before it ran: it counts as finished.
        [this] { mWait.Done(); });
}

void UpdateStateMachine::init(const ManagerLock& lock, std::optional<sync::SystemTime> ttlDate)
{
    checkHeld(lock);
    auto state = mFsm.Current();
    switch (state) {
    case S::Downloading:
        onStateDownloading(lock);
        break;
    case S::ReadyToUpdate:
        mManager.readyToUpdate(lock);
        break;
    case S::Updating:
        onStateUpdating(lock);
        break;
    case S::NoUpdate:
        break;
    }
    if (state == S::NoUpdate || !ttlDate) {
        return;
    }
    if (auto left = timeLeft(*ttlDate, mClock.SystemNow())) {
        setTTLTimer(lock, *left);
    }
}

nuverrors::Error UpdateStateMachine::sendEvent(const ManagerLock& lock, UpdateMachineEvent event, std::string updateErr)
{
    checkHeld(lock);
    nuverrors::Error err;
    if (mClosed.load()) {
        err = nuverrors::New("update state machine closed");
    } else {
        if (mFsm.Can(event)) {
            cancel(lock);
        }
        err = mFsm.Event(event, EventArg {&lock, std::move(updateErr)});
    }
    if (err) {
        log::Errorf("Can't send event: {}", err);
        return nuverrors::Wrap(err);
    }
    return {};
}

void UpdateStateMachine::finishOperation(
    const ManagerLock& lock, const sync::Context& ctx, UpdateMachineEvent event, std::string updateErr)
{
    checkHeld(lock);
    if (ctx.Done()) {
        return;
    }
    if (auto err = sendEvent(lock, event, std::move(updateErr))) {
        log::Errorf("Can't send finish event: {}", err);
    }
}

nuverrors::Error UpdateStateMachine::startNewUpdate(
    const ManagerLock& lock, sync::Duration ttl, std::optional<sync::SystemTime>& ttlDate)
{
    checkHeld(lock);
    // A start that is refused must not touch the timers of an update under way.
    if (mClosed.load() || !mFsm.Can(E::StartDownload)) {
        return nuverrors::Wrap(sendEvent(lock, E::StartDownload));
    }
    if (ttl == sync::Duration::zero()) {
        ttl = mDefaultTTL;
    }
    ttlDate = ttlExpiry(mClock.SystemNow(), ttl);
    if (ttlDate) {
        setTTLTimer(lock, ttl);
    }
    if (auto err = sendEvent(lock, E::StartDownload)) {
        // Still in "noUpdate", where no timer runs.
        resetTimers(lock);
        return nuverrors::Wrap(err);
    }
    return {};
}

void UpdateStateMachine::setTTLTimer(const ManagerLock&, sync::Duration d)
{
    mTTLTimer.reset();
    auto arming = ++mTTLArming;
    // The callback runs on the clock's timer service, which must not wait for
    // the manager lock: the task does.
    mTTLTimer.emplace(mClock.AfterFunc(d, [this, arming] { mTasks.Go([this, arming] { onTTLTimer(arming); }); }));
}

void UpdateStateMachine::onTTLTimer(uint64_t arming)
{
    ManagerLock lock(mManagerLock);
    // Reset, replaced or closed since it fired: not this timer's business any more.
    if (arming != mTTLArming.load() || !mFsm.Can(E::Cancel)) {
        return;
    }
    if (auto err = sendEvent(lock, E::Cancel, nuverrors::New("update timeout").Message())) {
        log::Errorf("Can't cancel update: {}", err);
    }
}

void UpdateStateMachine::scheduleUpdate(const ManagerLock& lock, const cloudprotocol::ScheduleRule& rule)
{
    checkHeld(lock);
    mUpdateTimer.reset();
    auto arming = ++mUpdateArming;
    auto delay = scheduleDelay(rule, mClock.SystemNow());
    if (!delay) {
        return;
    }
    mUpdateTimer.emplace(
        mClock.AfterFunc(*delay, [this, arming] { mTasks.Go([this, arming] { onUpdateTimer(arming); }); }));
}

void UpdateStateMachine::onUpdateTimer(uint64_t arming)
{
    // startUpdate takes the manager lock itself, so the arming is read without
    // it: a schedule replaced between this test and startUpdate had come due
    // before it was replaced, and a close meanwhile refuses the event.
    if (arming != mUpdateArming.load()) {
        return;
    }
    if (auto err = mManager.startUpdate()) {
        log::Errorf("Can't start update: {}", err);
    }
}

void UpdateStateMachine::cancel(const ManagerLock&)
{
    if (mCancelFunc) {
        mCancelFunc();
    }
    mWait.Wait();
}

void UpdateStateMachine::resetTimers(const ManagerLock&)
{
    // Going stops them; their callbacks only start a task, so waiting for a
    // running one under the manager lock is safe.
    mUpdateTimer.reset();
    mTTLTimer.reset();
    ++mUpdateArming;
    ++mTTLArming;
}

void UpdateStateMachine::close(const ManagerLock& lock)
{
    checkHeld(lock);
    if (mClosed.exchange(true)) {
        return;
    }
    resetTimers(lock);
    cancel(lock);
}

} // namespace nuv::unitstatushandler
