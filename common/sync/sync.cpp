#include "common/sync/sync.hpp"

#include <cstdio>
#include <exception>
#include <limits>

namespace nuv::sync {

NUV_NAMED_ERROR(ErrCanceled, "context canceled");
NUV_NAMED_ERROR(ErrDeadlineExceeded, "context deadline exceeded");
NUV_NAMED_ERROR(ErrChanClosed, "channel closed");
NUV_NAMED_ERROR(ErrChanFull, "channel full");

TimePoint AddSaturated(TimePoint now, Duration d)
{
    if (d > Duration::zero() && d > TimePoint::max() - now) {
        return TimePoint::max();
    }
    return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

namespace detail {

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

namespace {

class RealTimerService final : public TimerService {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }

    // Pending entries stay queued and never fire.
    void Shutdown()
    {
        {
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
        std::unique_lock lock(mMutex);
        while (!mStopping) {
            auto epoch = mEpoch;
            auto earliest = earliestLocked();
            auto changed = [&] { return mStopping || mEpoch != epoch; };
            if (!earliest || *earliest == TimePoint::max()) {
                mWake.wait(lock, changed);
                continue;
            }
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
        return mSystemStart + std::chrono::duration_cast<SystemTime::duration>(mNow - mStart);
    }

    void Advance(Duration d)
    {
        std::lock_guard advancing(mAdvance);
        std::unique_lock lock(mMutex);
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
        auto count = [&] { return sleepers ? sleepersLocked() : sizeLocked(); };
        // Real time on purpose: this bounds a test, it is not the code's time.
        if (mQueued.wait_for(lock, realLimit, [&] { return count() >= n; })) {
            return {};
        }
        return nuverrors::Errorf("{} {} waiting after {} ms of real time, not {}", count(),
            sleepers ? "sleepers" : "timers", std::chrono::duration_cast<std::chrono::milliseconds>(realLimit).count(), n);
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

struct ClockAccess {
    static const std::shared_ptr<TimerService>& Service(const Clock& clock) { return clock.mService; }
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

struct ContextState {
    // Cancels the child when the parent ends; runs on the thread that ends the parent.
    struct ParentLink {
        ContextState* child;
        void operator()() const noexcept { child->Cancel(child->parent->Err()); }
    };

    std::stop_source source;
    std::shared_ptr<ContextState> parent; // keeps the parent's error readable
    std::shared_ptr<TimerService> clock;  // of the deadline
    std::optional<TimePoint> deadline;
    std::shared_ptr<TimerEntry> alarm; // set before anyone else sees the state
    std::optional<std::stop_callback<ParentLink>> parentLink;

    std::mutex mutex;
    nuverrors::Error err; // set once, before the stop is requested

    ~ContextState()
    {
        // First: waits for a parent cancellation that is running our link right now.
        parentLink.reset();
        if (alarm) {
            clock->Cancel(*alarm);
        }
    }

    bool DeadlinePassed() const { return deadline && clock->Now() >= *deadline; }

    void Cancel(const nuverrors::Error& cause)
    {
        {
            std::lock_guard lock(mutex);
            if (err) {
                return;
            }
            err = cause;
        }
        // Outside the lock: stop callbacks (children, waiters, users) run right here.
        source.request_stop();
        if (alarm) {
            clock->Cancel(*alarm);
        }
    }

    bool Done()
    {
        if (source.stop_requested()) {
            return true;
        }
        {
            std::lock_guard lock(mutex);
            if (err) {
                return true;
            }
        }
        if (DeadlinePassed()) {
            Cancel(ErrDeadlineExceeded);
            return true;
        }
        return false;
    }

    nuverrors::Error Err()
    {
        {
            std::lock_guard lock(mutex);
            if (err || !DeadlinePassed()) {
                return err;
            }
        }
        Cancel(ErrDeadlineExceeded);
        std::lock_guard lock(mutex);
        return err;
    }
};

struct ContextAccess {
    static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.mState; }
    static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
};

} // namespace detail

bool Context::Done() const { return mState && mState->Done(); }

nuverrors::Error Context::Err() const { return mState ? mState->Err() : nuverrors::Error(); }

std::optional<TimePoint> Context::Deadline() const { return mState ? mState->deadline : std::nullopt; }

std::optional<Duration> Context::Remaining() const
{
    if (!mState || !mState->deadline) {
        return std::nullopt;
    }
    return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*mState->deadline - mState->clock->Now()));
}

std::stop_token Context::StopToken() const { return mState ? mState->source.get_token() : std::stop_token(); }

void Context::Wait() const
{
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Background never ends: this blocks for good, as asked.
    cv.wait(lock, StopToken(), [] { return false; });
}

Context Background() { return Context(); }

namespace {

std::pair<Context, CancelFunc> newChild(const std::shared_ptr<detail::ContextState>& parent,
    const std::shared_ptr<detail::TimerService>& clock, std::optional<TimePoint> own)
{
    auto state = std::make_shared<detail::ContextState>();
    state->parent = parent;
    bool ownAlarm = false;
    if (own) {
        state->clock = clock;
        state->deadline = own;
        ownAlarm = true;
        // On the same clock an earlier parent deadline is the child's too, and reaches it through the parent.
        if (parent && parent->deadline && parent->clock == clock && *parent->deadline <= *own) {
            state->deadline = parent->deadline;
            ownAlarm = false;
        }
    } else if (parent) {
        state->clock = parent->clock;
        state->deadline = parent->deadline;
    }
    if (ownAlarm) {
        state->alarm = std::make_shared<detail::TimerEntry>(
            [weak = std::weak_ptr(state)] {
                if (auto s = weak.lock()) {
                    s->Cancel(ErrDeadlineExceeded);
                }
            },
            false);
    }
    if (parent) {
        state->parentLink.emplace(parent->source.get_token(), detail::ContextState::ParentLink {state.get()});
        // A parent whose error is set may not have requested its stop yet.
        if (auto err = parent->Err()) {
            state->Cancel(err);
        }
    }
    if (ownAlarm && !state->Done()) {
        if (!clock->ScheduleAhead(state->alarm, *state->deadline)) {
            state->Cancel(ErrDeadlineExceeded);
        } else {
            // A cancel that ran before the alarm was queued could not take it out.
            std::unique_lock lock(state->mutex);
            if (state->err) {
                lock.unlock();
                clock->Cancel(*state->alarm);
            }
        }
    }
    CancelFunc cancel = [weak = std::weak_ptr(state)] {
        if (auto s = weak.lock()) {
            s->Cancel(ErrCanceled);
        }
    };
    return {detail::ContextAccess::Make(std::move(state)), std::move(cancel)};
}

} // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent)
{
    return newChild(detail::ContextAccess::State(parent), nullptr, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, TimePoint deadline)
{
    return newChild(detail::ContextAccess::State(parent), detail::ClockAccess::Service(clock), deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout)
{
    return WithDeadline(parent, clock, AddSaturated(clock.Now(), timeout));
}

namespace detail {

size_t SelectStart(size_t count)
{
    thread_local size_t next = 0;
    return next++ % count;
}

} // namespace detail

void WaitGroup::Add(int n)
{
    std::lock_guard lock(mMutex);
    mCount += n;
    if (mCount <= 0) {
        mCount = 0;
        mCv.notify_all();
    }
}

void WaitGroup::Wait()
{
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return mCount == 0; });
}

nuverrors::Error WaitGroup::Wait(const Context& ctx)
{
    std::unique_lock lock(mMutex);
    mCv.wait(lock, ctx.StopToken(), [&] { return mCount == 0; });
    // Checked again: a wait ended by the stop does not look at the count once more.
    if (mCount == 0) {
        return {};
    }
    lock.unlock();
    return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) { std::tie(mCtx, mCancel) = WithCancel(parent); }

TaskGroup::~TaskGroup()
{
    Cancel();
    // Whoever cared about the tasks' errors asked Wait before.
    std::ignore = Wait();
}

void TaskGroup::fail(nuverrors::Error err)
{
    {
        std::lock_guard lock(mMutex);
        if (mErr) {
            return;
        }
        mErr = std::move(err);
    }
    // Outside the lock: the tasks' stop callbacks run right here.
    mCancel();
}

void TaskGroup::start(std::function<void()> body, bool failsGroup)
{
    std::list<Task> ended;
    {
        std::lock_guard lock(mMutex);
        // Reap the tasks that have ended, so a long-lived group does not grow.
        for (auto it = mTasks.begin(); it != mTasks.end();) {
            auto next = std::next(it);
            if (it->finished.load(std::memory_order_acquire)) {
                ended.splice(ended.end(), mTasks, it);
            }
            it = next;
        }
        if (!ended.empty()) {
            ++mJoining;
        }
        auto& task = mTasks.emplace_back();
        task.thread = std::jthread([this, &task, failsGroup, body = std::move(body)]() mutable {
            {
                // The task's state goes before it counts as ended: its destructors may start tasks too.
                auto fn = std::move(body);
                // No exception leaves a task: it is reported and the task ends.
                std::string what;
                try {
                    fn();
                } catch (const std::exception& e) {
                    what = fmt::format("task ended by exception: {}", e.what());
                } catch (...) {
                    what = "task ended by unknown exception";
                }
                if (!what.empty()) {
                    std::fprintf(stderr, "%s\n", what.c_str());
                    if (failsGroup) {
                        fail(nuverrors::Plain(what));
                    }
                }
            }
            task.finished.store(true, std::memory_order_release);
        });
    }
    if (!ended.empty()) {
        join(ended);
    }
}

void TaskGroup::join(std::list<Task>& tasks)
{
    // Outside the lock: the tasks may start further tasks while they end.
    tasks.clear();
    std::lock_guard lock(mMutex);
    --mJoining;
    mJoined.notify_all();
}

nuverrors::Error TaskGroup::Wait()
{
    std::unique_lock lock(mMutex);
    for (;;) {
        if (!mTasks.empty()) {
            std::list<Task> tasks;
            tasks.swap(mTasks);
            ++mJoining;
            lock.unlock();
            join(tasks);
            lock.lock();
            continue;
        }
        if (mJoining == 0) {
            return mErr;
        }
        mJoined.wait(lock);
    }
}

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
    detail::WaitOn(cv, lock, ctx.StopToken(), this, tp, [&] { return Now() >= tp; });
    if (Now() >= tp) {
        return {};
    }
    return ctx.Err();
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn)
{
    Timer timer(*this, std::move(fn));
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
    : mService(detail::ClockAccess::Service(clock)), mEntry(std::make_shared<detail::TimerEntry>(std::move(callback), false))
{
}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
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

bool Timer::Reset(Duration d) { return mEntry && mService->ScheduleIn(mEntry, d); }

bool Timer::Stop() { return mEntry && mService->Cancel(*mEntry); }

bool Timer::Pending() const { return mEntry && mService->Queued(*mEntry); }

} // namespace nuv::sync
