// Concurrency primitives: cancellation contexts, bounded channels with select,
// wait and task groups, clocks and the timers that run on them.
//
// Time comes only from a Clock. Each clock has one timer service: for a
// RealClock a queue ordered by deadline and one thread, started on first use;
// for a ManualClock the same queue, fired by Advance on the caller's thread.
// Timers, AfterFunc callbacks, context deadlines, Clock::Sleep and the timed
// channel operations are all entries of that queue, so a test that moves a
// ManualClock drives every wait of the code under test without sleeping.
//
// Callbacks that run on a timer service (Timer and AfterFunc callbacks) and
// cancellation callbacks (std::stop_callback on a context's token; a deadline
// runs them on the timer service) must not block: they hold up every other
// timer of their clock, and a callback waiting for a lock held by a thread that
// waits for the timer deadlocks both. Work that may block belongs in a task.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

extern constinit const nuverrors::Error ErrCanceled;         // "context canceled"
extern constinit const nuverrors::Error ErrDeadlineExceeded; // "context deadline exceeded"
extern constinit const nuverrors::Error ErrChanClosed;       // "channel closed"
extern constinit const nuverrors::Error ErrChanFull;         // "channel full"

// now + d without overflowing: a huge duration means "never".
TimePoint AddSaturated(TimePoint now, Duration d);

class Clock;
class Timer;

namespace detail {
struct ContextState;
struct ContextAccess;
struct ClockAccess;
struct TimerEntry;
class TimerService;
} // namespace detail

// A node of a cancellation tree; copies are cheap handles to the same node.
// A default-constructed Context is Background: never cancelled, no deadline.
// A deadline is an entry of its clock's timer service, so Done(), the stop
// token and every wait react at the deadline even when nobody polls.
class Context {
public:
    Context() = default;

    bool Done() const;
    // No error while running, else ErrCanceled or ErrDeadlineExceeded (first cause wins).
    nuverrors::Error Err() const;
    // The deadline as a point of the time of the clock it was set on. A child
    // takes the earlier of its own and its parent's when both are on one clock;
    // on different clocks it reports its own (the parent's still ends it).
    std::optional<TimePoint> Deadline() const;
    // Time left until the deadline on that clock, zero once it has passed.
    std::optional<Duration> Remaining() const;

    // Blocks until the context is done (forever for Background). Waits bounded
    // by time are Clock::SleepUntil and Clock::Sleep.
    void Wait() const;

    // Requested when the context ends; a default token (stop never possible) for Background.
    std::stop_token StopToken() const;

private:
    friend struct detail::ContextAccess;

    explicit Context(std::shared_ptr<detail::ContextState> state) : mState(std::move(state)) {}

    std::shared_ptr<detail::ContextState> mState;
};

// Cancels its context (and every descendant); safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded once clock reaches deadline. The clock is
// required: no deadline silently runs on real time. A context (like a timer)
// may outlive its clock, whose entries then never fire.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout);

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
bool WaitOn(std::condition_variable_any& cv, Lock& lock, const std::stop_token& token, Clock* clock,
    TimePoint deadline, Pred pred)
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

// How long a channel operation may wait: not at all, until its context ends,
// or also until a point of a clock's time.
struct WaitLimit {
    bool wait = true;
    Clock* clock = nullptr;
    TimePoint deadline {};
};

enum class Poll { Value, Empty, Closed };

// What a Select sleeps on; every channel or alarm it watches signals it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool signalled = false;

    void Signal()
    {
        std::lock_guard lock(mutex);
        signalled = true;
        cv.notify_one();
    }
};

} // namespace detail

// A bounded FIFO queue between tasks. Capacity 0 behaves as capacity 1: a send
// completes once the value is queued, not when a receiver has taken it.
// An operation that can complete does so even when its context has already
// ended; the context only cuts a wait short.
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity) : mCapacity(capacity), mLimit(capacity == 0 ? 1 : capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    // Waits for room; ErrChanClosed, or the context's error when it ends first.
    nuverrors::Error Send(const Context& ctx, T value) { return send(ctx, {}, std::move(value)); }
    // ErrChanFull when there is no room now.
    nuverrors::Error TrySend(T value) { return send(Context(), {.wait = false}, std::move(value)); }
    // ErrChanFull when there is still no room once clock has moved on by timeout.
    nuverrors::Error SendFor(Clock& clock, Duration timeout, T value)
    {
        return send(Context(), limit(clock, timeout), std::move(value));
    }

    // Waits for a value; after Close the queued values are still delivered, then ErrChanClosed.
    nuverrors::Result<T> Recv(const Context& ctx) { return recv(ctx, {}); }
    std::optional<T> TryRecv() { return optional(recv(Context(), {.wait = false})); }
    // Nothing once clock has moved on by timeout, or when closed and drained.
    std::optional<T> RecvFor(Clock& clock, Duration timeout) { return optional(recv(Context(), limit(clock, timeout))); }

    // Idempotent; wakes every waiting sender (they fail) and receiver.
    void Close()
    {
        std::unique_lock lock(mMutex);
        if (mClosed) {
            return;
        }
        mClosed = true;
        for (auto* w : mWaiters) {
            w->Signal();
        }
        // Notified under the lock: a woken side may destroy the channel as soon as it sees the close.
        mNotEmpty.notify_all();
        mNotFull.notify_all();
    }

    bool Closed() const
    {
        std::lock_guard lock(mMutex);
        return mClosed;
    }
    size_t Size() const
    {
        std::lock_guard lock(mMutex);
        return mQueue.size();
    }
    size_t Capacity() const { return mCapacity; }

    // Used by Select.
    detail::Poll TryTake(std::optional<T>& out)
    {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) {
            return mClosed ? detail::Poll::Closed : detail::Poll::Empty;
        }
        out.emplace(std::move(mQueue.front()));
        mQueue.pop_front();
        mNotFull.notify_one();
        return detail::Poll::Value;
    }
    void AddWaiter(detail::Waiter* w)
    {
        std::lock_guard lock(mMutex);
        mWaiters.push_back(w);
    }
    void RemoveWaiter(detail::Waiter* w)
    {
        std::lock_guard lock(mMutex);
        std::erase(mWaiters, w);
    }

private:
    static detail::WaitLimit limit(Clock& clock, Duration timeout)
    {
        if (timeout <= Duration::zero()) {
            return {.wait = false};
        }
        return {.wait = true, .clock = &clock, .deadline = AddSaturated(clock.Now(), timeout)};
    }

    static std::optional<T> optional(nuverrors::Result<T>&& res)
    {
        return res ? std::optional<T>(std::move(*res)) : std::nullopt;
    }

    nuverrors::Error send(const Context& ctx, detail::WaitLimit lim, T&& value)
    {
        std::unique_lock lock(mMutex);
        auto ready = [&] { return mClosed || mQueue.size() < mLimit; };
        if (!ready()) {
            if (lim.wait) {
                detail::WaitOn(mNotFull, lock, ctx.StopToken(), lim.clock, lim.deadline, ready);
            }
            if (!ready()) {
                // Err may end the context by its deadline and run its stop callbacks: not under our lock.
                lock.unlock();
                auto err = ctx.Err();
                return err ? err : ErrChanFull;
            }
        }
        if (mClosed) {
            return ErrChanClosed;
        }
        mQueue.push_back(std::move(value));
        for (auto* w : mWaiters) {
            w->Signal();
        }
        // Under the lock, as everywhere here: the receiver may destroy the channel
        // as soon as it has the value.
        mNotEmpty.notify_one();
        return {};
    }

    nuverrors::Result<T> recv(const Context& ctx, detail::WaitLimit lim)
    {
        std::unique_lock lock(mMutex);
        auto ready = [&] { return mClosed || !mQueue.empty(); };
        if (!ready()) {
            if (lim.wait) {
                detail::WaitOn(mNotEmpty, lock, ctx.StopToken(), lim.clock, lim.deadline, ready);
            }
            if (!ready()) {
                lock.unlock();
                auto err = ctx.Err();
                return err ? err : ErrDeadlineExceeded;
            }
        }
        if (mQueue.empty()) {
            return ErrChanClosed;
        }
        T value = std::move(mQueue.front());
        mQueue.pop_front();
        mNotFull.notify_one();
        return value;
    }

    const size_t mCapacity;
    const size_t mLimit;
    mutable std::mutex mMutex;
    std::condition_variable_any mNotEmpty;
    std::condition_variable_any mNotFull;
    std::deque<T> mQueue;
    std::vector<detail::Waiter*> mWaiters;
    bool mClosed = false;
};

namespace detail {

enum class CaseResult { Fired, Empty, Dead };

} // namespace detail

// A receive case of Select. A handler taking std::optional<T> also fires, with
// nothing, once its channel is closed and drained; a handler taking T ignores a
// closed channel.
template <class T, class F>
struct RecvCase {
    Chan<T>& chan;
    F handler;

    void Arm(const std::shared_ptr<detail::Waiter>& w) { chan.AddWaiter(w.get()); }
    void Disarm(detail::Waiter* w) { chan.RemoveWaiter(w); }

    template <class Unregister>
    detail::CaseResult Try(Unregister& unregister)
    {
        constexpr bool seesClose = std::invocable<F&, std::optional<T>>;
        std::optional<T> value;
        switch (chan.TryTake(value)) {
        case detail::Poll::Value:
            unregister();
            if constexpr (seesClose) {
                handler(std::move(value));
            } else {
                handler(std::move(*value));
            }
            return detail::CaseResult::Fired;
        case detail::Poll::Closed:
            if constexpr (seesClose) {
                unregister();
                handler(std::nullopt);
                return detail::CaseResult::Fired;
            }
            return detail::CaseResult::Dead;
        case detail::Poll::Empty:
            break;
        }
        return detail::CaseResult::Empty;
    }
};

template <class T, class F>
RecvCase<T, F> OnRecv(Chan<T>& chan, F handler)
{
    return {chan, std::move(handler)};
}

// A case of Select that fires once its clock reaches the deadline; its alarm
// lives only while the Select waits.
template <class F>
struct TimerCase {
    Clock& clock;
    TimePoint deadline;
    F handler;
    std::optional<detail::Alarm> alarm {};

    void Arm(const std::shared_ptr<detail::Waiter>& w)
    {
        alarm.emplace(clock, deadline, [w] { w->Signal(); });
    }
    void Disarm(detail::Waiter*) { alarm.reset(); }

    template <class Unregister>
    detail::CaseResult Try(Unregister& unregister)
    {
        if (clock.Now() < deadline) {
            return detail::CaseResult::Empty;
        }
        unregister();
        handler();
        return detail::CaseResult::Fired;
    }
};

// Fires once clock has moved on by d from the call of OnTimer.
template <class F>
TimerCase<F> OnTimer(Clock& clock, Duration d, F handler)
{
    return {clock, AddSaturated(clock.Now(), d), std::move(handler)};
}

// Fires once clock reaches deadline (at once when it has).
template <class F>
TimerCase<F> OnDeadline(Clock& clock, TimePoint deadline, F handler)
{
    return {clock, deadline, std::move(handler)};
}

namespace detail {

// Rotating start, so that a case that is always ready does not starve the others.
size_t SelectStart(size_t count);

} // namespace detail

// Takes the first case that can fire: a channel with a value (or, for
// close-aware handlers, a closed one) or a timer case whose deadline has come.
// Runs that case's handler outside every lock and returns the case's index.
// Fails with the context's error when it ends first, and with ErrChanClosed
// when no case can ever fire (every case a closed channel that none sees).
template <class... Cases>
nuverrors::Result<size_t> Select(const Context& ctx, Cases&&... cases)
{
    constexpr size_t count = sizeof...(Cases);
    static_assert(count > 0);
    auto all = std::forward_as_tuple(cases...);
    // Shared: an alarm may still be signalling it while Select returns.
    auto waiter = std::make_shared<detail::Waiter>();
    std::apply([&](auto&... c) { (c.Arm(waiter), ...); }, all);
    auto unregister = [&] { std::apply([&](auto&... c) { (c.Disarm(waiter.get()), ...); }, all); };
    auto attempt = [&]<size_t... Is>(size_t i, std::index_sequence<Is...>) {
        auto res = detail::CaseResult::Empty;
        ((i == Is ? (void)(res = std::get<Is>(all).Try(unregister)) : void()), ...);
        return res;
    };

    for (;;) {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->signalled = false;
        }
        size_t start = detail::SelectStart(count);
        size_t dead = 0;
        for (size_t k = 0; k < count; ++k) {
            size_t i = (start + k) % count;
            switch (attempt(i, std::make_index_sequence<count> {})) {
            case detail::CaseResult::Fired:
                return i;
            case detail::CaseResult::Dead:
                ++dead;
                break;
            case detail::CaseResult::Empty:
                break;
            }
        }
        if (dead == count) {
            unregister();
            return ErrChanClosed;
        }
        std::unique_lock lock(waiter->mutex);
        waiter->cv.wait(lock, ctx.StopToken(), [&] { return waiter->signalled; });
        if (!waiter->signalled && ctx.Done()) {
            lock.unlock();
            unregister();
            return ctx.Err();
        }
    }
}

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
public:
    void Add(int n = 1);
    void Done() { Add(-1); }
    void Wait();
    // The context's error when it ends first.
    nuverrors::Error Wait(const Context& ctx);

private:
    std::mutex mMutex;
    std::condition_variable_any mCv;
    int mCount = 0;
};

// Owns the threads of a set of tasks. The tasks share the group's context,
// cancelled by Cancel(), by the first task that fails and by the destructor,
// which then joins every task.
//
// A task takes a Context, a std::stop_token (the context's) or nothing, and
// returns nothing or an nuverrors::Error. The first task that returns an error
// cancels the group's context, and that error is what Wait returns from then
// on. An exception that a task lets out is reported on standard error and ends
// only that task; for a task that returns an error it counts as its failure.
class TaskGroup {
public:
    explicit TaskGroup(const Context& parent = Context());
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    template <class F>
    void Go(F fn)
    {
        using R = decltype(call(fn));
        static_assert(std::is_void_v<R> || std::same_as<R, nuverrors::Error>,
            "a task returns nothing or an nuverrors::Error");
        constexpr bool fails = std::same_as<R, nuverrors::Error>;
        start(
            [this, fn = std::move(fn)]() mutable {
                if constexpr (fails) {
                    if (auto err = call(fn)) {
                        fail(std::move(err));
                    }
                } else {
                    call(fn);
                }
            },
            fails);
    }

    const Context& Ctx() const { return mCtx; }
    void Cancel() { mCancel(); }
    // Joins every task started so far (and those they start) without cancelling;
    // returns only once every such task has been joined, also when another Wait
    // runs at the same time. Not for the group's own tasks. Returns the error of
    // the first task that failed, if any.
    nuverrors::Error Wait();

private:
    struct Task {
        std::atomic<bool> finished {false}; // set once the body and its state are gone
        std::jthread thread;
    };

    template <class F>
    decltype(auto) call(F& fn)
    {
        if constexpr (std::invocable<F&, Context>) {
            return fn(mCtx);
        } else if constexpr (std::invocable<F&, std::stop_token>) {
            return fn(mCtx.StopToken());
        } else {
            return fn();
        }
    }

    void start(std::function<void()> body, bool failsGroup);
    void fail(nuverrors::Error err);
    // Joins tasks taken out of mTasks, without the lock.
    void join(std::list<Task>& tasks);

    Context mCtx;
    CancelFunc mCancel;
    std::mutex mMutex;
    std::condition_variable mJoined;
    std::list<Task> mTasks;
    int mJoining = 0; // lists being joined outside the lock
    nuverrors::Error mErr;
};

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
