#include "unitstatushandler/updatestatemachine.hpp"

#include <utility>

#include "common/log/log.hpp"
#include "unitstatushandler/schedule.hpp"

namespace nuv::unitstatushandler {

namespace {

using S = updateState;
using E = updateEvent;

// Releases one count of the wait group however the phase ends, so a cancel
// waiting for it never hangs.
class waitRelease {
public:
    explicit waitRelease(sync::WaitGroup& wait) : mWait(wait) {}
    waitRelease(const waitRelease&) = delete;
    waitRelease& operator=(const waitRelease&) = delete;
    ~waitRelease() { mWait.Done(); }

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
    if (state == cStateDownloading) {
        return cmserver::UpdateState::Downloading;
    }
    if (state == cStateReadyToUpdate) {
        return cmserver::UpdateState::ReadyToUpdate;
    }
    if (state == cStateUpdating) {
        return cmserver::UpdateState::Updating;
    }
    return cmserver::UpdateState::NoUpdate;
}

updateEventTable firmwareEvents()
{
    return {
        {E::startDownload, {S::noUpdate}, S::downloading},
        {E::finishDownload, {S::downloading}, S::readyToUpdate},
        {E::cancel, {S::downloading, S::readyToUpdate}, S::noUpdate},
        {E::startUpdate, {S::readyToUpdate}, S::updating},
        {E::finishUpdate, {S::updating}, S::noUpdate},
    };
}

updateEventTable softwareEvents()
{
    auto events = firmwareEvents();
    events.push_back({E::cancel, {S::updating}, S::noUpdate});
    return events;
}

std::unique_ptr<updateStateMachine> updateStateMachine::newUpdateStateMachine(std::string_view initialState,
    const updateEventTable& events, updateManager& manager, std::mutex& managerLock, syncExecutor& executor,
    sync::Clock& clock, sync::Duration defaultTTL)
{
    auto initial = fsm::Parse<updateState>(initialState);
    if (!initial) {
        // Nothing could ever leave a state that no row names.
        log::Warn("Unknown update state, starting with no update", {{"state", initialState}});
    }
    return std::unique_ptr<updateStateMachine>(new updateStateMachine(
        initial.value_or(S::noUpdate), events, manager, managerLock, executor, clock, defaultTTL));
}

updateStateMachine::updateStateMachine(updateState initial, const updateEventTable& events, updateManager& manager,
    std::mutex& managerLock, syncExecutor& executor, sync::Clock& clock, sync::Duration defaultTTL)
    : mManager(manager)
    , mManagerLock(managerLock)
    , mExecutor(executor)
    , mClock(clock)
    , mDefaultTTL(defaultTTL)
    , mFsm(initial, events, callbacks())
{
}

updateStateMachine::~updateStateMachine()
{
    if (!mClosed.load()) {
        std::lock_guard lock(mManagerLock);
        close();
    }
    // The timer tasks waiting for the manager lock find the machine closed;
    // the task group joins them as it goes.
}

updateStateMachine::machine::Callbacks updateStateMachine::callbacks()
{
    machine::Callbacks cb;
    cb.beforeEveryEvent = [this](const machine::Info& e) noexcept {
        mManager.stateChanged(fsm::Name(e.event), fsm::Name(e.dst), e.arg);
        return nuverrors::Error();
    };
    cb.enterState[S::noUpdate] = [this](const machine::Info&) noexcept { onStateNoUpdate(); };
    cb.enterState[S::downloading] = [this](const machine::Info&) noexcept { onStateDownloading(); };
    cb.enterState[S::readyToUpdate] = [this](const machine::Info&) noexcept { mManager.readyToUpdate(); };
    cb.enterState[S::updating] = [this](const machine::Info&) noexcept { onStateUpdating(); };
    return cb;
}

void updateStateMachine::onStateNoUpdate()
{
    resetTimers();
    mManager.noUpdate();
}

void updateStateMachine::onStateDownloading()
{
    // Derived from nothing: only this machine ends a download.
    auto [ctx, cancelFunc] = sync::WithCancel(sync::Background());
    mCancelFunc = std::move(cancelFunc);
    mWait.Add(1);
    mTasks.Go([this, ctx = std::move(ctx)] {
        waitRelease release(mWait);
        mManager.download(ctx);
    });
}

void updateStateMachine::onStateUpdating()
{
    auto [ctx, cancelFunc] = sync::WithCancel(sync::Background());
    mCancelFunc = std::move(cancelFunc);
    mWait.Add(1);
    mExecutor.execute(
        ctx,
        [this, ctx] {
            waitRelease release(mWait);
            mManager.update(ctx);
        },
        // Withdrawn before it ran: it counts as finished.
        [this] { mWait.Done(); });
}

void updateStateMachine::init(std::optional<sync::SystemTime> ttlDate)
{
    auto state = mFsm.Current();
    switch (state) {
    case S::downloading:
        onStateDownloading();
        break;
    case S::readyToUpdate:
        mManager.readyToUpdate();
        break;
    case S::updating:
        onStateUpdating();
        break;
    case S::noUpdate:
        break;
    }
    if (state == S::noUpdate || !ttlDate) {
        return;
    }
    if (auto left = timeLeft(*ttlDate, mClock.SystemNow())) {
        setTTLTimer(*left);
    }
}

nuverrors::Error updateStateMachine::sendEvent(updateEvent event, std::string updateErr)
{
    nuverrors::Error err;
    if (mClosed.load()) {
        err = nuverrors::New("update state machine closed");
    } else {
        if (mFsm.Can(event)) {
            cancel();
        }
        err = mFsm.Event(event, std::move(updateErr));
    }
    if (err) {
        log::Errorf("Can't send event: {}", err);
        return nuverrors::Wrap(err);
    }
    return {};
}

void updateStateMachine::finishOperation(const sync::Context& ctx, updateEvent event, std::string updateErr)
{
    if (ctx.Done()) {
        return;
    }
    if (auto err = sendEvent(event, std::move(updateErr))) {
        log::Errorf("Can't send finish event: {}", err);
    }
}

nuverrors::Error updateStateMachine::startNewUpdate(sync::Duration ttl, std::optional<sync::SystemTime>& ttlDate)
{
    // A start that is refused must not touch the timers of an update under way.
    if (mClosed.load() || !mFsm.Can(E::startDownload)) {
        return nuverrors::Wrap(sendEvent(E::startDownload));
    }
    if (ttl == sync::Duration::zero()) {
        ttl = mDefaultTTL;
    }
    ttlDate = ttlExpiry(mClock.SystemNow(), ttl);
    if (ttlDate) {
        setTTLTimer(ttl);
    }
    if (auto err = sendEvent(E::startDownload)) {
        // Still in "noUpdate", where no timer runs.
        resetTimers();
        return nuverrors::Wrap(err);
    }
    return {};
}

void updateStateMachine::setTTLTimer(sync::Duration d)
{
    mTTLTimer.reset();
    auto arming = ++mTTLArming;
    // The callback runs on the clock's timer service, which must not wait for
    // the manager lock: the task does.
    mTTLTimer.emplace(mClock.AfterFunc(d, [this, arming] { mTasks.Go([this, arming] { onTTLTimer(arming); }); }));
}

void updateStateMachine::onTTLTimer(uint64_t arming)
{
    std::lock_guard lock(mManagerLock);
    // Reset, replaced or closed since it fired: not this timer's business any more.
    if (arming != mTTLArming.load() || !mFsm.Can(E::cancel)) {
        return;
    }
    if (auto err = sendEvent(E::cancel, nuverrors::New("update timeout").Message())) {
        log::Errorf("Can't cancel update: {}", err);
    }
}

void updateStateMachine::scheduleUpdate(const cloudprotocol::ScheduleRule& rule)
{
    mUpdateTimer.reset();
    auto arming = ++mUpdateArming;
    auto delay = scheduleDelay(rule, mClock.SystemNow());
    if (!delay) {
        return;
    }
    mUpdateTimer.emplace(
        mClock.AfterFunc(*delay, [this, arming] { mTasks.Go([this, arming] { onUpdateTimer(arming); }); }));
}

void updateStateMachine::onUpdateTimer(uint64_t arming)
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

void updateStateMachine::cancel()
{
    if (mCancelFunc) {
        mCancelFunc();
    }
    mWait.Wait();
}

void updateStateMachine::resetTimers()
{
    // Going stops them; their callbacks only start a task, so waiting for a
    // running one under the manager lock is safe.
    mUpdateTimer.reset();
    mTTLTimer.reset();
    ++mUpdateArming;
    ++mTTLArming;
}

void updateStateMachine::close()
{
    if (mClosed.exchange(true)) {
        return;
    }
    resetTimers();
    cancel();
}

} // namespace nuv::unitstatushandler
