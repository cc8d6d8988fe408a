/*
 * Implements Retry as one loop whose counter is the number of the try just made; the wait doubles
 * after each sleep and is then clamped.
 */
#include "common/utils/retryhelper/retryhelper.hpp"

namespace nuv::retryhelper {

nuverrors::Error Retry(const sync::Context& ctx, sync::Clock& clock, const Options& opts,
    const std::function<nuverrors::Error()>& op, const RetryCallback& callback)
{
    auto delay = opts.delay;
    for (int i = 1;; ++i) {
        auto err = op();
        if (!err) {
            return {};
        }
        if (opts.maxTries != 0 && i >= opts.maxTries) {
            return nuverrors::Wrap(err);
        }
        if (callback && !ctx.Done()) {
            callback(i, delay, err);
        }
        if (auto cancelled = clock.Sleep(ctx, delay)) {
            return nuverrors::Wrap(cancelled);
        }
        // Saturate instead of overflowing when there is no ceiling.
        delay = delay > Duration::max() / 2 ? Duration::max() : delay * 2;
        // Clamping comes after doubling, so a ceiling below the first delay still lets that first
        // wait run in full: delay 5s with maxDelay 2s waits 5s, then 10s clamped to 2s.
        if (opts.maxDelay != Duration::zero() && delay > opts.maxDelay) {
            delay = opts.maxDelay;
        }
    }
}

} // namespace nuv::retryhelper
