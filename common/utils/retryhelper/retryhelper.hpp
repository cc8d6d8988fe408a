// Calling an operation until it succeeds, with a doubling delay between tries.
#pragma once

#include <chrono>
#include <functional>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/sync.hpp"

namespace nuv::retryhelper {

using Duration = std::chrono::nanoseconds;

// Told before each wait: the number of the failed try (from 1), the delay about
// to be waited and the try's error.
using RetryCallback = std::function<void(int, Duration, const nuverrors::Error&)>;

// Calls op until it succeeds. The first try is made at once, even with an ended
// context. After a failed try: with tryLimit reached (0: none) the try's error is
// returned wrapped; otherwise callback (may be empty; never once ctx has ended)
// is told, and the delay is waited; a context that ends during the wait returns
// its error wrapped. The delay doubles after each wait, up to maxDelay (0: none).
nuverrors::Error Retry(const sync::Context& ctx, const std::function<nuverrors::Error()>& op,
    const RetryCallback& callback, int tryLimit, Duration delay, Duration maxDelay,
    sync::Clock& clock = sync::DefaultClock());

} // namespace nuv::retryhelper
