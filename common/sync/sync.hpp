// Concurrency primitives: cancellation contexts, bounded channels with select,
// wait and task groups, timers and clocks.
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
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>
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

namespace detail {
struct ContextState;
struct ContextAccess;
}

// A node of a cancellation tree; copies are cheap handles to the same node.
// A default-constructed Context is Background: never cancelled, no deadline.
// Deadlines are enforced by one process-wide watcher thread, so Done(), the
// stop token and every wait react at the deadline even when nobody polls.
class Context {
public:
    Context() = default;

    bool Done() const;
    // No error while running, else ErrCanceled or ErrDeadlineExceeded (first cause wins).
    nuverrors::Error Err() const;
    std::optional<TimePoint> Deadline() const;

    // Sleep until tp, d or cancellation; true when the context is done.
    bool WaitUntil(TimePoint tp) const;
    bool Wait(Duration d) const { return WaitUntil(AddSaturated(std::chrono::steady_clock::now(), d)); }
    // Blocks until the context is done (forever for Background).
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
// The child's deadline is the earlier of its own and its parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

namespace detail {

// Blocks on cv until pred holds, the token is stopped or the deadline passes; returns pred().
template <class Lock, class Pred>
bool WaitOn(std::condition_variable_any& cv, Lock& lock, std::stop_token token, std::optional<TimePoint> deadline, Pred pred)
{
    if (deadline && *deadline != TimePoint::max()) {
        return cv.wait_until(lock, std::move(token), *deadline, std::move(pred));
    }
    return cv.wait(lock, std::move(token), std::move(pred));
}

inline std::optional<TimePoint> EarlierOf(std::optional<TimePoint> a, std::optional<TimePoint> b)
{
    if (!a) {
        return b;
    }
    if (!b) {
        return a;
    }
    return std::min(*a, *b);
}

enum class Poll { Value, Empty, Closed };

// What a Select sleeps on; every channel it watches signals it on a new value or close.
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
    nuverrors::Error Send(const Context& ctx, T value) { return send(ctx, std::nullopt, std::move(value)); }
    // ErrChanFull when there is no room now.
    nuverrors::Error TrySend(T value) { return send(Context(), cNoWait, std::move(value)); }
    // ErrChanFull when there is still no room after timeout.
    nuverrors::Error SendFor(T value, Duration timeout)
    {
        return send(Context(), AddSaturated(std::chrono::steady_clock::now(), timeout), std::move(value));
    }

    // Waits for a value; after Close the queued values are still delivered, then ErrChanClosed.
    nuverrors::Result<T> Recv(const Context& ctx) { return recv(ctx, std::nullopt); }
    std::optional<T> TryRecv()
    {
        auto res = recv(Context(), cNoWait);
        return res ? std::optional<T>(std::move(*res)) : std::nullopt;
    }
    // Nothing on timeout or when closed and drained.
    std::optional<T> RecvFor(Duration timeout)
    {
        auto res = recv(Context(), AddSaturated(std::chrono::steady_clock::now(), timeout));
        return res ? std::optional<T>(std::move(*res)) : std::nullopt;
    }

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
    static constexpr TimePoint cNoWait = TimePoint::min();

    // deadline: none waits without limit, cNoWait does not wait at all.
    nuverrors::Error send(const Context& ctx, std::optional<TimePoint> deadline, T&& value)
    {
        std::unique_lock lock(mMutex);
        auto ready = [&] { return mClosed || mQueue.size() < mLimit; };
        if (!ready()) {
            if (deadline != cNoWait) {
                detail::WaitOn(mNotFull, lock, ctx.StopToken(), detail::EarlierOf(deadline, ctx.Deadline()), ready);
            }
            if (!ready()) {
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

    nuverrors::Result<T> recv(const Context& ctx, std::optional<TimePoint> deadline)
    {
        std::unique_lock lock(mMutex);
        auto ready = [&] { return mClosed || !mQueue.empty(); };
        if (!ready()) {
            if (deadline != cNoWait) {
                detail::WaitOn(mNotEmpty, lock, ctx.StopToken(), detail::EarlierOf(deadline, ctx.Deadline()), ready);
            }
            if (!ready()) {
                auto err = ctx.Err();
                return nuverrors::Fail(err ? err : ErrDeadlineExceeded);
            }
        }
        if (mQueue.empty()) {
            return nuverrors::Fail(ErrChanClosed);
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

// One receive case of Select. A handler taking std::optional<T> also fires, with
// nothing, once its channel is closed and drained; a handler taking T ignores a
// closed channel.
template <class T, class F>
struct RecvCase {
    using Value = T;
    static constexpr bool cSeesClose = std::invocable<F&, std::optional<T>>;

    Chan<T>& chan;
    F handler;
};

template <class T, class F>
RecvCase<T, F> OnRecv(Chan<T>& chan, F handler)
{
    return {chan, std::move(handler)};
}

namespace detail {

// Rotating start, so that a case that is always ready does not starve the others.
size_t SelectStart(size_t count);

enum class CaseResult { Fired, Empty, Dead };

template <class Case, class Unregister>
CaseResult TryCase(Case& c, Unregister& unregister)
{
    std::optional<typename Case::Value> value;
    switch (c.chan.TryTake(value)) {
    case Poll::Value:
        unregister();
        if constexpr (Case::cSeesClose) {
            c.handler(std::move(value));
        } else {
            c.handler(std::move(*value));
        }
        return CaseResult::Fired;
    case Poll::Closed:
        if constexpr (Case::cSeesClose) {
            unregister();
            c.handler(std::nullopt);
            return CaseResult::Fired;
        }
        return CaseResult::Dead;
    case Poll::Empty:
        break;
    }
    return CaseResult::Empty;
}

} // namespace detail

// Receives from the first channel that has a value (or, for close-aware handlers,
// that is closed), runs that case's handler outside every lock and returns the
// case's index. Fails with the context's error when it ends first, and with
// ErrChanClosed when every case's channel is closed and none sees the close.
template <class... Cases>
nuverrors::Result<size_t> Select(const Context& ctx, Cases&&... cases)
{
    constexpr size_t count = sizeof...(Cases);
    static_assert(count > 0);
    auto all = std::forward_as_tuple(cases...);
    detail::Waiter waiter;
    std::apply([&](auto&... c) { (c.chan.AddWaiter(&waiter), ...); }, all);
    auto unregister = [&] { std::apply([&](auto&... c) { (c.chan.RemoveWaiter(&waiter), ...); }, all); };
    auto attempt = [&]<size_t... Is>(size_t i, std::index_sequence<Is...>) {
        auto res = detail::CaseResult::Empty;
        ((i == Is ? (void)(res = detail::TryCase(std::get<Is>(all), unregister)) : void()), ...);
        return res;
    };

    for (;;) {
        {
            std::lock_guard lock(waiter.mutex);
            waiter.signalled = false;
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
            return nuverrors::Fail(ErrChanClosed);
        }
        std::unique_lock lock(waiter.mutex);
        detail::WaitOn(waiter.cv, lock, ctx.StopToken(), ctx.Deadline(), [&] { return waiter.signalled; });
        if (!waiter.signalled && ctx.Done()) {
            lock.unlock();
            unregister();
            return nuverrors::Fail(ctx.Err());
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
// cancelled by Cancel() and by the destructor, which then joins every task.
// An exception that a task lets out is reported on standard error and ends
// only that task.
class TaskGroup {
public:
    explicit TaskGroup(const Context& parent = Context());
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // fn takes a Context, a std::stop_token (the context's) or nothing.
    template <class F>
    void Go(F fn)
    {
        start([this, fn = std::move(fn)]() mutable {
            if constexpr (std::invocable<F&, Context>) {
                fn(mCtx);
            } else if constexpr (std::invocable<F&, std::stop_token>) {
                fn(mCtx.StopToken());
            } else {
                fn();
            }
        });
    }

    const Context& Ctx() const { return mCtx; }
    void Cancel() { mCancel(); }
    // Joins every task started so far (and those they start) without cancelling;
    // returns only once every such task has been joined, also when another Wait
    // runs at the same time. Not for the group's own tasks.
    void Wait();

private:
    struct Task {
        std::atomic<bool> finished {false}; // set once the body and its state are gone
        std::jthread thread;
    };

    void start(std::function<void()> body);
    // Joins tasks taken out of mTasks, without the lock.
    void join(std::list<Task>& tasks);

    Context mCtx;
    CancelFunc mCancel;
    std::mutex mMutex;
    std::condition_variable mJoined;
    std::list<Task> mTasks;
    int mJoining = 0; // lists being joined outside the lock
};

// Time source with waits; RealClock for the daemon, ManualClock for tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    virtual SystemTime SystemNow() const = 0;
    // Blocks until Now() reaches tp; the context's error when it ends first
    // (also when it has ended already).
    virtual nuverrors::Error SleepUntil(const Context& ctx, TimePoint tp) = 0;
    nuverrors::Error Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, AddSaturated(Now(), d)); }
};

class RealClock : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }
    nuverrors::Error SleepUntil(const Context& ctx, TimePoint tp) override;
};

// The process-wide real clock.
Clock& DefaultClock();

// Time moves only when a test calls Advance; sleepers wake once it passes their deadline.
class ManualClock : public Clock {
public:
    explicit ManualClock(SystemTime systemStart = std::chrono::system_clock::now());

    TimePoint Now() const override;
    SystemTime SystemNow() const override;
    nuverrors::Error SleepUntil(const Context& ctx, TimePoint tp) override;

    void Advance(Duration d);
    // Sleepers whose deadline lies ahead of Now().
    size_t Sleepers() const;
    // Blocks until at least n sleepers wait for a time ahead of Now(), so a test
    // advances only once the code under test is asleep.
    void WaitForSleepers(size_t n) const;

private:
    mutable std::mutex mMutex;
    mutable std::condition_variable_any mCv;
    TimePoint mNow;
    const TimePoint mStart;
    const SystemTime mSystemStart;
    std::multiset<TimePoint> mSleepers;
};

// A one-shot timer that runs its callback on its own thread once armed and due.
// Stop() and Reset() never wait for a callback: if it has already started, they
// return false and it runs to its end concurrently. A Stop() that returns true
// guarantees the callback of that arming never runs. Callbacks that must not act
// after a Stop() check a mark of their own, set under a lock they take too.
// The destructor stops the timer and joins its thread, waiting for a running
// callback (an arming that callback makes is dropped), so a callback must not
// destroy its own timer.
class Timer {
public:
    explicit Timer(std::function<void()> callback, Clock& clock = DefaultClock());
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Arms the timer to fire d from now, replacing a pending arming; returns whether one was pending.
    bool Reset(Duration d);
    // Disarms; returns whether an arming was pending.
    bool Stop();
    bool Pending() const;

private:
    void run(std::stop_token stop);

    std::function<void()> mCallback;
    Clock& mClock;
    mutable std::mutex mMutex;
    std::condition_variable_any mCv;
    bool mArmed = false;
    bool mClosed = false; // the destructor has begun: no further arming
    uint64_t mGeneration = 0;
    TimePoint mDeadline;
    CancelFunc mInterrupt; // cuts the worker's current sleep short
    std::jthread mThread;  // started on first Reset
};

} // namespace nuv::sync
