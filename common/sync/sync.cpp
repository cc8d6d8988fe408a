#include "common/sync/sync.hpp"

#include <cstdio>
#include <exception>
#include <map>

namespace nuv::sync {

namespace {

constinit const nuverrors::detail::Node cCanceled("context canceled");
constinit const nuverrors::detail::Node cDeadlineExceeded("context deadline exceeded");
constinit const nuverrors::detail::Node cChanClosed("channel closed");
constinit const nuverrors::detail::Node cChanFull("channel full");

} // namespace

constinit const nuverrors::Error ErrCanceled(cCanceled);
constinit const nuverrors::Error ErrDeadlineExceeded(cDeadlineExceeded);
constinit const nuverrors::Error ErrChanClosed(cChanClosed);
constinit const nuverrors::Error ErrChanFull(cChanFull);

TimePoint AddSaturated(TimePoint now, Duration d)
{
    if (d > Duration::zero() && d > TimePoint::max() - now) {
        return TimePoint::max();
    }
    return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

namespace detail {

struct ContextState;

namespace {

// One thread for the whole process ends contexts at their deadlines.
class DeadlineWatcher {
public:
    using Key = std::pair<TimePoint, uint64_t>;

    // Never destroyed: a context may end during static destruction, after a
    // watcher of static lifetime would be gone.
    static DeadlineWatcher& Instance()
    {
        static DeadlineWatcher* const watcher = new DeadlineWatcher;
        return *watcher;
    }

    Key Add(TimePoint deadline, std::weak_ptr<ContextState> state)
    {
        std::lock_guard lock(mMutex);
        Key key {deadline, mNextID++};
        bool first = mEntries.empty() || key < mEntries.begin()->first;
        mEntries.emplace(key, std::move(state));
        if (!mThread.joinable()) {
            mThread = std::jthread([this](std::stop_token stop) { run(stop); });
        } else if (first) {
            mCv.notify_one();
        }
        return key;
    }

    void Remove(const Key& key)
    {
        std::lock_guard lock(mMutex);
        mEntries.erase(key);
    }

private:
    DeadlineWatcher() = default;

    void run(std::stop_token stop);

    std::mutex mMutex;
    std::condition_variable_any mCv;
    std::map<Key, std::weak_ptr<ContextState>> mEntries;
    uint64_t mNextID = 0;
    std::jthread mThread;
};

} // namespace

struct ContextState {
    // Cancels the child when the parent ends; runs on the thread that ends the parent.
    struct ParentLink {
        ContextState* child;
        void operator()() const noexcept { child->Cancel(child->parent->Err()); }
    };

    std::stop_source source;
    std::shared_ptr<ContextState> parent; // keeps the parent's error readable
    std::optional<TimePoint> deadline;
    std::optional<DeadlineWatcher::Key> watchKey;
    std::optional<std::stop_callback<ParentLink>> parentLink;

    std::mutex mutex;
    nuverrors::Error err; // set once, before the stop is requested

    ~ContextState()
    {
        // First: waits for a parent cancellation that is running our link right now.
        parentLink.reset();
        if (watchKey) {
            DeadlineWatcher::Instance().Remove(*watchKey);
        }
    }

    bool DeadlinePassed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

    void Cancel(const nuverrors::Error& cause)
    {
        std::optional<DeadlineWatcher::Key> key;
        {
            std::lock_guard lock(mutex);
            if (err) {
                return;
            }
            err = cause;
            key = std::exchange(watchKey, std::nullopt);
        }
        // Outside the lock: stop callbacks (children, waiters, users) run right here.
        source.request_stop();
        if (key) {
            DeadlineWatcher::Instance().Remove(*key);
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

void DeadlineWatcher::run(std::stop_token stop)
{
    std::unique_lock lock(mMutex);
    while (!stop.stop_requested()) {
        if (mEntries.empty()) {
            mCv.wait(lock, stop, [&] { return !mEntries.empty(); });
            continue;
        }
        auto due = mEntries.begin()->first.first;
        if (std::chrono::steady_clock::now() < due) {
            mCv.wait_until(lock, stop, due, [&] { return mEntries.empty() || mEntries.begin()->first.first < due; });
            continue;
        }
        auto state = mEntries.begin()->second.lock();
        mEntries.erase(mEntries.begin());
        if (state) {
            lock.unlock();
            state->Cancel(ErrDeadlineExceeded);
            state.reset();
            lock.lock();
        }
    }
}

} // namespace detail

bool Context::Done() const { return mState && mState->Done(); }

nuverrors::Error Context::Err() const { return mState ? mState->Err() : nuverrors::Error(); }

std::optional<TimePoint> Context::Deadline() const { return mState ? mState->deadline : std::nullopt; }

std::stop_token Context::StopToken() const { return mState ? mState->source.get_token() : std::stop_token(); }

bool Context::WaitUntil(TimePoint tp) const
{
    if (!mState) {
        std::this_thread::sleep_until(tp);
        return false;
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    detail::WaitOn(cv, lock, StopToken(), detail::EarlierOf(tp, mState->deadline), [] { return false; });
    return Done();
}

void Context::Wait() const
{
    // Background never ends: this blocks for good, as asked.
    while (!WaitUntil(TimePoint::max())) {
    }
}

Context Background() { return Context(); }

namespace detail {

struct ContextAccess {
    static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.mState; }
    static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
};

} // namespace detail

namespace {

std::pair<Context, CancelFunc> newChild(const std::shared_ptr<detail::ContextState>& parent, std::optional<TimePoint> own)
{
    auto state = std::make_shared<detail::ContextState>();
    state->parent = parent;
    auto inherited = parent ? parent->deadline : std::nullopt;
    state->deadline = detail::EarlierOf(own, inherited);
    if (parent) {
        state->parentLink.emplace(parent->source.get_token(), detail::ContextState::ParentLink {state.get()});
        // A parent whose error is set may not have requested its stop yet.
        if (auto err = parent->Err()) {
            state->Cancel(err);
        }
    }
    // An inherited deadline reaches the child through its parent.
    if (state->deadline && state->deadline != inherited && !state->Done()) {
        auto key = detail::DeadlineWatcher::Instance().Add(*state->deadline, state);
        std::unique_lock lock(state->mutex);
        if (state->err) {
            lock.unlock();
            detail::DeadlineWatcher::Instance().Remove(key);
        } else {
            state->watchKey = key;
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

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return newChild(detail::ContextAccess::State(parent), std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline)
{
    return newChild(detail::ContextAccess::State(parent), deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout)
{
    return WithDeadline(parent, AddSaturated(std::chrono::steady_clock::now(), timeout));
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
    if (detail::WaitOn(mCv, lock, ctx.StopToken(), ctx.Deadline(), [&] { return mCount == 0; })) {
        return {};
    }
    return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) { std::tie(mCtx, mCancel) = WithCancel(parent); }

TaskGroup::~TaskGroup()
{
    Cancel();
    Wait();
}

void TaskGroup::start(std::function<void()> body)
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
        task.thread = std::jthread([&task, body = std::move(body)]() mutable {
            {
                // The task's state goes before it counts as ended: its destructors may start tasks too.
                auto fn = std::move(body);
                // No exception leaves a task: it is reported and the task ends.
                try {
                    fn();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "task ended by exception: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "task ended by unknown exception\n");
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

void TaskGroup::Wait()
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
            return;
        }
        mJoined.wait(lock);
    }
}

nuverrors::Error RealClock::SleepUntil(const Context& ctx, TimePoint tp)
{
    if (ctx.Done()) {
        return ctx.Err();
    }
    if (ctx.WaitUntil(tp)) {
        return ctx.Err();
    }
    return {};
}

Clock& DefaultClock()
{
    static RealClock clock;
    return clock;
}

ManualClock::ManualClock(SystemTime systemStart)
    : mNow(std::chrono::steady_clock::now()), mStart(mNow), mSystemStart(systemStart)
{
}

TimePoint ManualClock::Now() const
{
    std::lock_guard lock(mMutex);
    return mNow;
}

SystemTime ManualClock::SystemNow() const
{
    std::lock_guard lock(mMutex);
    return mSystemStart + std::chrono::duration_cast<SystemTime::duration>(mNow - mStart);
}

nuverrors::Error ManualClock::SleepUntil(const Context& ctx, TimePoint tp)
{
    if (ctx.Done()) {
        return ctx.Err();
    }
    std::unique_lock lock(mMutex);
    if (mNow >= tp) {
        return {};
    }
    auto it = mSleepers.insert(tp);
    mCv.notify_all(); // for WaitForSleepers
    // A context deadline is real time and reaches us through the stop token.
    bool reached = mCv.wait(lock, ctx.StopToken(), [&] { return mNow >= tp; });
    mSleepers.erase(it);
    if (reached) {
        return {};
    }
    lock.unlock();
    return ctx.Err();
}

void ManualClock::Advance(Duration d)
{
    std::lock_guard lock(mMutex);
    mNow += std::chrono::duration_cast<TimePoint::duration>(d);
    mCv.notify_all();
}

size_t ManualClock::Sleepers() const
{
    std::lock_guard lock(mMutex);
    return static_cast<size_t>(std::distance(mSleepers.upper_bound(mNow), mSleepers.end()));
}

void ManualClock::WaitForSleepers(size_t n) const
{
    std::unique_lock lock(mMutex);
    mCv.wait(lock, [&] { return static_cast<size_t>(std::distance(mSleepers.upper_bound(mNow), mSleepers.end())) >= n; });
}

Timer::Timer(std::function<void()> callback, Clock& clock) : mCallback(std::move(callback)), mClock(clock) {}

Timer::~Timer()
{
    {
        std::lock_guard lock(mMutex);
        // Closed, not only disarmed: a callback still running may arm the timer again.
        mClosed = true;
        mArmed = false;
        if (mInterrupt) {
            mInterrupt();
        }
        mCv.notify_one();
    }
    if (mThread.joinable()) {
        mThread.request_stop();
        mThread.join();
    }
}

bool Timer::Reset(Duration d)
{
    std::lock_guard lock(mMutex);
    if (mClosed) {
        return false;
    }
    bool pending = mArmed;
    mArmed = true;
    ++mGeneration;
    mDeadline = AddSaturated(mClock.Now(), d);
    if (mInterrupt) {
        mInterrupt();
    }
    if (!mThread.joinable()) {
        mThread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    mCv.notify_one();
    return pending;
}

bool Timer::Stop()
{
    std::lock_guard lock(mMutex);
    bool pending = mArmed;
    mArmed = false;
    ++mGeneration;
    if (mInterrupt) {
        mInterrupt();
    }
    return pending;
}

bool Timer::Pending() const
{
    std::lock_guard lock(mMutex);
    return mArmed;
}

void Timer::run(std::stop_token stop)
{
    std::unique_lock lock(mMutex);
    for (;;) {
        if (!mCv.wait(lock, stop, [&] { return mArmed || mClosed; }) || mClosed) {
            return;
        }
        auto generation = mGeneration;
        auto deadline = mDeadline;
        auto [ctx, cancel] = WithCancel(Background());
        mInterrupt = cancel;
        lock.unlock();
        auto err = mClock.SleepUntil(ctx, deadline);
        lock.lock();
        mInterrupt = nullptr;
        // Re-armed or stopped meanwhile: start over with the new state.
        if (err || !mArmed || mGeneration != generation) {
            continue;
        }
        mArmed = false;
        lock.unlock();
        mCallback();
        lock.lock();
    }
}

} // namespace nuv::sync
