#include "common/sync/ticker.hpp"

namespace nuv::sync {

Ticker::Ticker(Clock& clock, Duration period)
    : mClock(clock)
    , mPeriod(period)
    , mNext(period > Duration::zero() ? AddSaturated(clock.Now(), period) : TimePoint::max())
{
}

bool Ticker::Take()
{
    auto now = mClock.Now();
    if (Stopped() || now < mNext) {
        return false;
    }
    // Whole periods only, so the next tick stays on the grid.
    auto behind = std::chrono::duration_cast<Duration>(now - mNext);
    mNext = AddSaturated(mNext, behind - behind % mPeriod + mPeriod);
    return true;
}

} // namespace nuv::sync
