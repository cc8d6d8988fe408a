// Clocks and the timers that run on them.
//
// Time comes only from a Clock. Each clock has one timer service: for a
// RealClock a queue ordered by deadline and one thread, started on first use;
// for a ManualClock the same queue, fired by Advance on the caller's thread.
// Timers, AfterFunc callbacks, context deadlines, Clock::Sleep, tickers and the
// timed channel operations are all entries of that queue, so a test that moves
// a ManualClock drives every wait of the code under test without sleeping.
//
// Callbacks that run on a timer service (Timer and AfterFunc callbacks) and
// cancellation callbacks (std::stop_callback on a context's token; a deadline
// runs them on the timer service) must not block: they hold up every other
// timer of their clock, and a callback waiting for a lock held by a thread that
// waits for the timer deadlocks both. Work that may block belongs in a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"
#include "common/sync/time.hpp"

namespace nuv::sync {

class Timer;

namespace detail {
struct ClockAccess;
struct TimerEntry;
class TimerService;
} // namespace detail

// A source of time with a timer service. RealClock for the daemon, ManualClock for tests.
class Clock {
public:
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock();

    TimePoint Now() const;
    SystemTime SystemNow() const;

    // Blocks until Now() reaches tp; the context's error when it ends first
    // (also when it has ended already).
    nuverrors::Error SleepUntil(const Context& ctx, TimePoint tp);
    nuverrors::Error Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, AddSaturated(Now(), d)); }

    // Runs fn once, d from now, on the timer service; the returned timer stops
    // it (also by going), and Reset arms it again.
    [[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn);

protected:
    explicit Clock(std::shared_ptr<detail::TimerService> service);

    const std::shared_ptr<detail::TimerService>& service() const { return mService; }

private:
    friend struct detail::ClockAccess;

    std::shared_ptr<detail::TimerService> mService;
};

namespace detail {

// A wake-up of a waiting thread at a point of a clock's time, taken out of the
// clock's queue when it goes. Counts as a sleeper of a ManualClock.
class Alarm {
public:
    Alarm(Clock& clock, TimePoint when, std::function<void()> fn);
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;
    ~Alarm();

    // False when `when` had already come: fn never runs, the caller goes on at once.
    bool Queued() const { return mQueued; }

private:
    std::shared_ptr<TimerService> mService;
    std::shared_ptr<TimerEntry> mEntry;
    bool mQueued = false;
};

// Blocks on cv until pred holds, the token is stopped or (with a clock) the
// clock reaches deadline; returns pred().
template <class Lock, class Pred>
bool WaitOn(std::condition_variable_any& cv, Lock& lock, const std::stop_token& token, Clock* clock, TimePoint deadline,
    Pred pred)
{
    if (pred()) {
        return true;
    }
    if (clock == nullptr) {
        return cv.wait(lock, token, std::move(pred));
    }
    // One token for both ends of the wait: the caller's stop and the clock's alarm.
    std::stop_source wake;
    Alarm alarm(*clock, deadline, [wake]() mutable { wake.request_stop(); });
    if (!alarm.Queued()) {
        return pred();
    }
    std::stop_callback link(token, [&wake] { wake.request_stop(); });
    return cv.wait(lock, wake.get_token(), std::move(pred));
}

} // namespace detail

// The real clock: std::chrono::steady_clock, with one timer thread started on
// first use and joined by the destructor (pending timers then never fire).
class RealClock final : public Clock {
public:
    RealClock();
    ~RealClock() override;
};

// The process-wide real clock. Never destroyed, so timers and deadlines on it
// stay safe during static destruction.
Clock& DefaultClock();

// Time moves only when a test calls Advance. Timers fire only within Advance,
// on its caller's thread, so a test knows that every callback due by then has
// run when Advance returns.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime systemStart = std::chrono::system_clock::now());

    // Moves time on by d. Every timer due by then fires, in deadline order (in
    // arming order for equal deadlines), with Now() at its own deadline; one
    // armed by a callback for a point within the step fires in the same call.
    // A timer armed for a point already passed fires at the next Advance, also
    // Advance(0s). Not to be called from a callback.
    void Advance(Duration d);

    // Threads blocked in a wait that this clock ends: Sleep, SleepUntil, timed
    // channel operations and Select timer cases.
    size_t Sleepers() const;
    // Everything an Advance could fire: sleepers, armed timers and deadlines of contexts.
    size_t Timers() const;

    // Blocks until at least n sleepers (or timers) wait, so a test advances only
    // once the code under test waits. A lost wake-up must fail the test, not hang
    // it: after realLimit of real time the count is returned as an error.
    nuverrors::Error WaitForSleepers(size_t n, Duration realLimit = std::chrono::seconds(10)) const;
    nuverrors::Error WaitForTimers(size_t n, Duration realLimit = std::chrono::seconds(10)) const;
};

// A one-shot timer on a clock's timer service; it owns no thread. Callbacks of
// one clock run one at a time on its timer service (see ManualClock::Advance).
//
// Stop() and Reset() never wait. Stop() returns true when an arming was pending
// and has been taken back: that arming's callback never runs. It returns false
// when nothing was pending, also when the callback has already started: Stop()
// then does not wait for it, and it runs to its end concurrently. Callbacks that
// must not act after a Stop() that returned false check a mark of their own, set
// under a lock they take too.
//
// The destructor stops the timer and waits for a running callback, unless it
// runs on that callback's own thread (a callback may destroy its own timer); an
// arming that the running callback makes is dropped. So a timer must not be
// destroyed while holding a lock its callback takes.
class Timer {
public:
    // Never fires.
    Timer() = default;
    Timer(Clock& clock, std::function<void()> callback);
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Arms the timer to fire d from now, replacing a pending arming; returns whether one was pending.
    bool Reset(Duration d);
    // Disarms; returns whether an arming was pending.
    bool Stop();
    bool Pending() const;

private:
    void close();

    std::shared_ptr<detail::TimerService> mService;
    std::shared_ptr<detail::TimerEntry> mEntry;
};

} // namespace nuv::sync
