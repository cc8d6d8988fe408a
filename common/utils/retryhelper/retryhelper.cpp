#include "common/utils/retryhelper/retryhelper.hpp"

namespace nuv::retryhelper {

nuverrors::Error Retry(const sync::Context& ctx, const std::function<nuverrors::Error()>& op,
    const RetryCallback& callback, int tryLimit, Duration delay, Duration maxDelay, sync::Clock& clock)
{
    for (int i = 1;; ++i) {
        auto err = op();
        if (!err) {
            return {};
        }
        if (tryLimit != 0 && i >= tryLimit) {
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
        if (maxDelay != Duration::zero() && delay > maxDelay) {
            delay = maxDelay;
        }
    }
}

} // namespace nuv::retryhelper
