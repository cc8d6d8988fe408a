// Cancellation contexts: a tree of nodes that end by cancellation or at a
// deadline of a clock, and every blocking wait of the toolkit takes one.
//
// Cancellation callbacks (std::stop_callback on a context's token; a deadline
// runs them on its clock's timer service) must not block: see clock.hpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/time.hpp"

namespace nuv::sync {

extern constinit const nuverrors::Error ErrCanceled;         // "context canceled"
extern constinit const nuverrors::Error ErrDeadlineExceeded; // "context deadline exceeded"

class Clock;

namespace detail {
struct ContextState;
struct ContextAccess;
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

} // namespace nuv::sync
