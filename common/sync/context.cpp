#include "common/sync/context.hpp"

#include <condition_variable>
#include <mutex>

#include "common/sync/clock.hpp"
#include "common/sync/timerservice.hpp"

namespace nuv::sync {

NUV_NAMED_ERROR(ErrCanceled, "context canceled");
NUV_NAMED_ERROR(ErrDeadlineExceeded, "context deadline exceeded");

namespace detail {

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
} // namespace nuv::sync
