// A ticker on a fixed grid of a clock's time, and its Select case.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/time.hpp"

namespace nuv::sync {

// Ticks one period after it is made and then every period, on that grid: a
// tick taken late does not move the ticks after it. A task held up for
// several periods gets one tick for all of them, and the next tick is the
// first point of the grid after now; missed ticks are dropped, never
// delivered in a burst. Owned by one task: not for use from several threads.
class Ticker {
public:
    // A period of zero or less never ticks; callers refuse such periods first.
    Ticker(Clock& clock, Duration period);

    // When the next tick is due; TimePoint::max() once stopped.
    TimePoint Next() const { return mNext; }
    // Whether a tick is due; if so, the ticker moves on to the first point of
    // its grid after now.
    bool Take();
    // No tick is due from now on.
    void Stop() { mNext = TimePoint::max(); }
    bool Stopped() const { return mNext == TimePoint::max(); }

    Clock& GetClock() const { return mClock; }

private:
    Clock& mClock;
    const Duration mPeriod;
    TimePoint mNext;
};

// A case of Select that fires when the ticker has a tick due, and takes it.
// Its alarm lives only while the Select waits; a stopped ticker arms none.
template <class F>
struct TickCase {
    Ticker& ticker;
    F handler;
    std::optional<detail::Alarm> alarm {};

    void Arm(const std::shared_ptr<detail::Waiter>& w)
    {
        if (!ticker.Stopped()) {
            alarm.emplace(ticker.GetClock(), ticker.Next(), [w] { w->Signal(); });
        }
    }
    void Disarm(detail::Waiter*) { alarm.reset(); }

    template <class Unregister>
    detail::CaseResult Try(Unregister& unregister)
    {
        if (!ticker.Take()) {
            return detail::CaseResult::Empty;
        }
        unregister();
        handler();
        return detail::CaseResult::Fired;
    }
};

template <class F>
TickCase<F> OnTick(Ticker& ticker, F handler)
{
    return {ticker, std::move(handler)};
}

} // namespace nuv::sync
