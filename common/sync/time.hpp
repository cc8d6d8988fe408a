// The time vocabulary of the sync toolkit: durations, points of a clock's
// time, and the one overflow-safe addition every deadline goes through.
#pragma once

#include <chrono>

namespace nuv::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// now + d without overflowing: a huge duration means "never".
TimePoint AddSaturated(TimePoint now, Duration d);

} // namespace nuv::sync
