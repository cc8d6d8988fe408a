// Inside common_sync only: the queue of a clock's timer service, which
// clocks, timers, alarms and context deadlines share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/sync/clock.hpp"
#include "common/sync/time.hpp"

namespace nuv::sync::detail {

constexpr size_t cNotQueued = std::numeric_limits<size_t>::max();

// One callback of a timer service. Everything but fn and sleeper is guarded by
// the service's mutex.
struct TimerEntry {
    TimerEntry(std::function<void()> f, bool s) : fn(std::move(f)), sleeper(s) {}

    const std::function<void()> fn;
    const bool sleeper; // a thread waits for it (ManualClock::Sleepers)

    TimePoint when {};
    uint64_t seq = 0;         // arming order, for equal deadlines
    size_t slot = cNotQueued; // position in the heap
    bool closed = false;      // its owner has gone: never queued again
    bool running = false;
    std::thread::id runner {};
};

// The queue of one clock: a binary min-heap by (deadline, arming order) whose
// entries know their slot, so that taking one back costs O(log n) and nothing
// stale stays behind. Subclasses decide who fires the due entries.
class TimerService {
public:
    TimerService() = default;
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;
    virtual ~TimerService() = default;

    virtual TimePoint Now() const = 0;
    virtual SystemTime SystemNow() const = 0;

    // Arms e for d from now, replacing a pending arming; whether one was pending.
    bool ScheduleIn(const std::shared_ptr<TimerEntry>& e, Duration d)
    {
        std::lock_guard lock(mMutex);
        if (e->closed) {
            return false;
        }
        bool pending = e->slot != cNotQueued;
        if (pending) {
            remove(*e);
        }
        push(e, AddSaturated(nowLocked(), d));
        return pending;
    }

    // Queues e for when, unless when has come already; whether it was queued.
    bool ScheduleAhead(const std::shared_ptr<TimerEntry>& e, TimePoint when)
    {
        std::lock_guard lock(mMutex);
        if (e->closed || when <= nowLocked()) {
            return false;
        }
        if (e->slot != cNotQueued) {
            remove(*e);
        }
        push(e, when);
        return true;
    }

    // Takes e out of the queue; whether it was queued. Never waits.
    bool Cancel(TimerEntry& e)
    {
        std::lock_guard lock(mMutex);
        if (e.slot == cNotQueued) {
            return false;
        }
        remove(e);
        return true;
    }

    bool Queued(const TimerEntry& e) const
    {
        std::lock_guard lock(mMutex);
        return e.slot != cNotQueued;
    }

    // Takes e out for good and waits for its running callback, unless that
    // callback is the caller.
    void Close(TimerEntry& e)
    {
        std::unique_lock lock(mMutex);
        e.closed = true;
        if (e.slot != cNotQueued) {
            remove(e);
        }
        mIdle.wait(lock, [&] { return !e.running || e.runner == std::this_thread::get_id(); });
    }

protected:
    virtual TimePoint nowLocked() const = 0;
    // An entry was queued; head: it is the new earliest one.
    virtual void queuedLocked(bool head) = 0;

    // The earliest entry when it is due by limit, taken out and marked running.
    std::shared_ptr<TimerEntry> takeDueLocked(TimePoint limit)
    {
        if (mHeap.empty() || mHeap.front()->when > limit) {
            return nullptr;
        }
        auto e = mHeap.front();
        remove(*e);
        e->running = true;
        e->runner = std::this_thread::get_id();
        return e;
    }

    // Runs a taken entry's callback without the lock, then wakes Close.
    void runUnlocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<TimerEntry>& e)
    {
        lock.unlock();
        // Nothing may throw out of the timer thread; the other timers go on.
        try {
            e->fn();
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "timer callback ended by exception: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "timer callback ended by unknown exception\n");
        }
        lock.lock();
        e->running = false;
        mIdle.notify_all();
    }

    size_t sleepersLocked() const { return mSleepers; }
    size_t sizeLocked() const { return mHeap.size(); }
    std::optional<TimePoint> earliestLocked() const
    {
        return mHeap.empty() ? std::nullopt : std::optional(mHeap.front()->when);
    }

    mutable std::mutex mMutex;

private:
    static bool before(const TimerEntry& a, const TimerEntry& b)
    {
        return a.when < b.when || (a.when == b.when && a.seq < b.seq);
    }

    void place(size_t i, std::shared_ptr<TimerEntry> e)
    {
        e->slot = i;
        mHeap[i] = std::move(e);
    }

    void siftUp(size_t i)
    {
        auto e = std::move(mHeap[i]);
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(*e, *mHeap[parent])) {
                break;
            }
            place(i, std::move(mHeap[parent]));
            i = parent;
        }
        place(i, std::move(e));
    }

    void siftDown(size_t i)
    {
        auto e = std::move(mHeap[i]);
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= mHeap.size()) {
                break;
            }
            if (child + 1 < mHeap.size() && before(*mHeap[child + 1], *mHeap[child])) {
                ++child;
            }
            if (!before(*mHeap[child], *e)) {
                break;
            }
            place(i, std::move(mHeap[child]));
            i = child;
        }
        place(i, std::move(e));
    }

    void push(const std::shared_ptr<TimerEntry>& e, TimePoint when)
    {
        e->when = when;
        e->seq = mSeq++;
        mHeap.push_back(e);
        siftUp(mHeap.size() - 1);
        if (e->sleeper) {
            ++mSleepers;
        }
        queuedLocked(e->slot == 0);
    }

    void remove(TimerEntry& e)
    {
        size_t i = e.slot;
        size_t last = mHeap.size() - 1;
        e.slot = cNotQueued;
        if (e.sleeper) {
            --mSleepers;
        }
        if (i != last) {
            place(i, std::move(mHeap[last]));
            mHeap.pop_back();
            if (i > 0 && before(*mHeap[i], *mHeap[(i - 1) / 2])) {
                siftUp(i);
            } else {
                siftDown(i);
            }
        } else {
            mHeap.pop_back();
        }
    }

    std::vector<std::shared_ptr<TimerEntry>> mHeap;
    std::condition_variable mIdle; // a callback has ended
    size_t mSleepers = 0;
    uint64_t mSeq = 0;
};

struct ClockAccess {
    static const std::shared_ptr<TimerService>& Service(const Clock& clock) { return clock.mService; }
};

} // namespace nuv::sync::detail
