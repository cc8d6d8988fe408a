/*
 * Clocks built on a shared timer service: Clock forwards Now, sleeps and timers to it. RealClock
 * backs the service with steady and system time plus one lazily started thread that runs due
 * entries. ManualClock backs it with a time that moves only when Advance is called. Timer and
 * Alarm each own a TimerEntry and schedule, cancel or close it through the service they took from
 * the clock. Each variant's queuedLocked hook is how a newly queued entry reaches whoever waits on
 * it: the real worker thread, or a test waiting for sleepers or timers.
 */
#include "common/sync/clock.hpp"

#include <pthread.h>

#include "common/sync/timerservice.hpp"

namespace nuv::sync {

TimePoint AddSaturated(TimePoint now, Duration d)
{
    // Only a positive d can pass the largest time point, and it clamps there. An hour-long wait
    // from a near-maximum now becomes max, which run treats as never due.
    if (d > Duration::zero() && d > TimePoint::max() - now) {
        return TimePoint::max();
    }
    return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

namespace detail {

namespace {

class RealTimerService final : public TimerService {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }

    // Pending entries stay queued and never fire.
    void Shutdown()
    {
        {
            // Setting the flag under the lock means the worker either sees it before waiting or is
            // woken by this notify, so the join below cannot hang on a sleeping worker.
            std::lock_guard lock(mMutex);
            mStopping = true;
            mWake.notify_all();
        }
        if (!mThread.joinable()) {
            return;
        }
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach(); // a callback destroyed its own clock
        } else {
            mThread.join();
        }
    }

private:
    TimePoint nowLocked() const override { return Now(); }

    // Starts the worker on the first queued entry. After that, only a new earliest entry needs a
    // wake, because run recomputes the earliest entry on every pass of its loop.
    void queuedLocked(bool head) override
    {
        if (mStopping) {
            return;
        }
        if (!mThread.joinable()) {
            mThread = std::thread([this] { run(); });
        } else if (head) {
            ++mEpoch;
            mWake.notify_one();
        }
    }

    void run()
    {
        // Else it carries the name of whichever thread armed the first timer.
        pthread_setname_np(pthread_self(), "clock-timers");
        std::unique_lock lock(mMutex);
        while (!mStopping) {
            // The epoch snapshot lets the waits below return only on shutdown or on a new earliest
            // entry, not on spurious wake-ups. The loop then recomputes what to wait for.
            auto epoch = mEpoch;
            auto earliest = earliestLocked();
            auto changed = [&] { return mStopping || mEpoch != epoch; };
            if (!earliest || *earliest == TimePoint::max()) {
                mWake.wait(lock, changed);
                continue;
            }
            // A due entry goes to runUnlocked and the loop starts over, since the callback may
            // have queued or cancelled entries meanwhile.
            if (auto e = takeDueLocked(Now())) {
                runUnlocked(lock, e);
                continue;
            }
            mWake.wait_until(lock, *earliest, changed);
        }
    }

    std::condition_variable mWake;
    uint64_t mEpoch = 0; // bumped when a new earliest entry arrives
    bool mStopping = false;
    std::thread mThread;
};

} // namespace

class ManualTimerService final : public TimerService {
public:
    explicit ManualTimerService(SystemTime systemStart)
        : mNow(std::chrono::steady_clock::now()), mStart(mNow), mSystemStart(systemStart)
    {
    }

    TimePoint Now() const override
    {
        std::lock_guard lock(mMutex);
        return mNow;
    }

    SystemTime SystemNow() const override
    {
        std::lock_guard lock(mMutex);
        // System time moves by exactly the manual time elapsed since construction, starting from
        // systemStart.
        return mSystemStart + std::chrono::duration_cast<SystemTime::duration>(mNow - mStart);
    }

    void Advance(Duration d)
    {
        std::lock_guard advancing(mAdvance);
        std::unique_lock lock(mMutex);
        // Example: with now at 0 and entries at 10 s and 30 s, Advance(60s) runs the first at 10
        // s, then the second at 30 s, and leaves now at 60 s. Each callback reads its own firing
        // time. The max keeps now from moving back for an entry already overdue.
        auto target = AddSaturated(mNow, d);
        while (auto e = takeDueLocked(target)) {
            mNow = std::max(mNow, e->when);
            runUnlocked(lock, e);
        }
        mNow = target;
    }

    size_t Sleepers() const
    {
        std::lock_guard lock(mMutex);
        return sleepersLocked();
    }

    size_t Timers() const
    {
        std::lock_guard lock(mMutex);
        return sizeLocked();
    }

    nuverrors::Error WaitFor(size_t n, bool sleepers, Duration realLimit) const
    {
        std::unique_lock lock(mMutex);
        // queuedLocked notifies mQueued on every queued entry, so the count is rechecked each time
        // the queue grows.
        auto count = [&] { return sleepers ? sleepersLocked() : sizeLocked(); };
        // Real time on purpose: this bounds a test, it is not the code's time.
        if (mQueued.wait_for(lock, realLimit, [&] { return count() >= n; })) {
            return {};
        }
        return nuverrors::Errorf("{} {} waiting after {} ms of real time, not {}", count(),
            sleepers ? "sleepers" : "timers", std::chrono::duration_cast<std::chrono::milliseconds>(realLimit).count(),
            n);
    }

private:
    TimePoint nowLocked() const override { return mNow; }
    void queuedLocked(bool) override { mQueued.notify_all(); }

    std::mutex mAdvance; // one Advance at a time, so timers fire in order
    mutable std::condition_variable mQueued;
    TimePoint mNow;
    const TimePoint mStart;
    const SystemTime mSystemStart;
};

Alarm::Alarm(Clock& clock, TimePoint when, std::function<void()> fn)
    : mService(ClockAccess::Service(clock)), mEntry(std::make_shared<TimerEntry>(std::move(fn), true))
{
    mQueued = mService->ScheduleAhead(mEntry, when);
}

Alarm::~Alarm()
{
    // Never waits: what the callback needs it holds by value.
    mService->Cancel(*mEntry);
}

} // namespace detail

Clock::Clock(std::shared_ptr<detail::TimerService> service) : mService(std::move(service)) {}

Clock::~Clock() = default;

TimePoint Clock::Now() const { return mService->Now(); }

SystemTime Clock::SystemNow() const { return mService->SystemNow(); }

nuverrors::Error Clock::SleepUntil(const Context& ctx, TimePoint tp)
{
    if (ctx.Done()) {
        return ctx.Err();
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // WaitOn returns on the stop token or once the predicate holds. Time is checked first
    // afterwards, so a sleep that reaches tp succeeds even if the context ended at the same
    // moment.
    detail::WaitOn(cv, lock, ctx.StopToken(), this, tp, [&] { return Now() >= tp; });
    if (Now() >= tp) {
        return {};
    }
    return ctx.Err();
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn)
{
    Timer timer(*this, std::move(fn));
    // The timer is armed before it is returned, so the callback runs d later unless it is stopped
    // first.
    timer.Reset(d);
    return timer;
}

RealClock::RealClock() : Clock(std::make_shared<detail::RealTimerService>()) {}

RealClock::~RealClock() { static_cast<detail::RealTimerService&>(*service()).Shutdown(); }

Clock& DefaultClock()
{
    // Never destroyed: a timer or deadline may end during static destruction.
    static RealClock* const clock = new RealClock;
    return *clock;
}

namespace {

detail::ManualTimerService& manual(const std::shared_ptr<detail::TimerService>& service)
{
    // The cast holds because ManualClock's constructor always installs a ManualTimerService.
    return static_cast<detail::ManualTimerService&>(*service);
}

} // namespace

ManualClock::ManualClock(SystemTime systemStart) : Clock(std::make_shared<detail::ManualTimerService>(systemStart)) {}

void ManualClock::Advance(Duration d) { manual(service()).Advance(d); }

size_t ManualClock::Sleepers() const { return manual(service()).Sleepers(); }

size_t ManualClock::Timers() const { return manual(service()).Timers(); }

nuverrors::Error ManualClock::WaitForSleepers(size_t n, Duration realLimit) const
{
    return manual(service()).WaitFor(n, true, realLimit);
}

nuverrors::Error ManualClock::WaitForTimers(size_t n, Duration realLimit) const
{
    return manual(service()).WaitFor(n, false, realLimit);
}

Timer::Timer(Clock& clock, std::function<void()> callback)
    : mService(detail::ClockAccess::Service(clock))
    , mEntry(std::make_shared<detail::TimerEntry>(std::move(callback), false))
{
}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        // Closes this timer's own entry before taking the other's, so the old entry is not left
        // scheduled. The self-check keeps a self-move from closing the entry it keeps.
        close();
        mService = std::move(other.mService);
        mEntry = std::move(other.mEntry);
    }
    return *this;
}

Timer::~Timer() { close(); }

void Timer::close()
{
    if (mEntry) {
        mService->Close(*mEntry);
    }
}

// A moved-from timer has no entry, so Reset, Stop and Pending all report false for it.
bool Timer::Reset(Duration d) { return mEntry && mService->ScheduleIn(mEntry, d); }

bool Timer::Stop() { return mEntry && mService->Cancel(*mEntry); }

bool Timer::Pending() const { return mEntry && mService->Queued(*mEntry); }

} // namespace nuv::sync
