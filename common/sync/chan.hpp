// Bounded channels between tasks, and Select over channels, timers, deadlines
// and cancellation.
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/time.hpp"

namespace nuv::sync {

extern constinit const nuverrors::Error ErrChanClosed; // "channel closed"
extern constinit const nuverrors::Error ErrChanFull;   // "channel full"

namespace detail {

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
        return SendFor(Context(), clock, timeout, std::move(value));
    }
    // The same wait, cut short by ctx (then its error).
    nuverrors::Error SendFor(const Context& ctx, Clock& clock, Duration timeout, T value)
    {
        return send(ctx, limit(clock, timeout), std::move(value));
    }

    // Waits for a value; after Close the queued values are still delivered, then ErrChanClosed.
    nuverrors::Result<T> Recv(const Context& ctx) { return recv(ctx, {}); }
    std::optional<T> TryRecv() { return optional(recv(Context(), {.wait = false})); }
    // Nothing once clock has moved on by timeout, or when closed and drained.
    std::optional<T> RecvFor(Clock& clock, Duration timeout)
    {
        return optional(recv(Context(), limit(clock, timeout)));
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
    auto attempt = [&]<size_t... Is>(size_t i, std::index_sequence<Is...>)
    {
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

} // namespace nuv::sync
