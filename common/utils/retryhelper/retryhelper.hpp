// Calling an operation until it succeeds, with a doubling delay between tries.
#pragma once

#include <chrono>
#include <functional>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"

namespace nuv::retryhelper {

using Duration = std::chrono::nanoseconds;

struct Options {
    int maxTries = 0;     // tries in all; 0: no limit
    Duration delay {};    // the first wait
    Duration maxDelay {}; // the ceiling of the wait; 0: none
};

// Told before each wait: the number of the failed try (from 1), the delay about
// to be waited and the try's error.
using RetryCallback = std::function<void(int, Duration, const nuverrors::Error&)>;

// Calls op until it succeeds. The first try is made at once, even with an ended
// context. After a failed try: with maxTries reached the try's error is returned
// wrapped; otherwise callback (may be empty; never once ctx has ended) is told,
// and the delay is waited on clock; a context that ends during the wait returns
// its error wrapped. The delay doubles after each wait, up to maxDelay.
//
//   retryhelper::Retry(ctx, clock, {.delay = 10s, .maxDelay = 600s}, [&] { return connect(); });
nuverrors::Error Retry(const sync::Context& ctx, sync::Clock& clock, const Options& opts,
    const std::function<nuverrors::Error()>& op, const RetryCallback& callback = {});

} // namespace nuv::retryhelper
