// Schedule rules of an update: validation, the wait until the next time window
// and the time to live.
#pragma once

#include <cstdint>
#include <optional>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/time.hpp"

namespace nuv::unitstatushandler {

// The largest duration (about 292 years). A wait this long, or one that would
// carry a clock beyond its range, never ends: no timer is armed for it.
inline constexpr sync::Duration cMaxDuration = sync::Duration::max();

// The checks of a timetable in order; the first failure is returned.
nuverrors::Error validateTimetable(const json::List<cloudprotocol::TimetableEntry>& timetable);

// The type check of a new update: an empty type becomes "force" in the rule
// itself; "force" and "trigger" pass; "timetable" passes when its timetable
// does; anything else is "wrong update type".
nuverrors::Error validateSchedule(cloudprotocol::ScheduleRule& rule);

// The wait from `from` to the start of the next window of the timetable, 0
// inside a window. Windows are in local time; day offsets are calendar days,
// so a window keeps its clock time across a daylight-saving change. A window
// already over today is taken from the same weekday next week, so a valid
// timetable always gives a wait shorter than eight days. An invalid one gives
// its validation error (the wait is then the largest duration: no timer).
nuverrors::Result<sync::Duration> getAvailableTimetableTime(
    sync::SystemTime from, const json::List<cloudprotocol::TimetableEntry>& timetable);

// The delay of the schedule timer for a downloaded update, logged as the
// update's schedule is applied: 0 for "force" (and any type but the two
// below), the wait until the next window for "timetable", none for "trigger"
// and for a timetable that gives no wait (no timer is armed then).
std::optional<sync::Duration> scheduleDelay(const cloudprotocol::ScheduleRule& rule, sync::SystemTime now);

// The schedule's time to live in seconds as a duration, saturating at the
// largest duration.
sync::Duration ttlFromSeconds(uint64_t seconds);

// When an update accepted at `now` with time to live `ttl` expires: none for
// a zero ttl, and none for one that reaches beyond what the system clock can
// count (such an update never times out, and no timer is armed for it).
std::optional<sync::SystemTime> ttlExpiry(sync::SystemTime now, sync::Duration ttl);

} // namespace nuv::unitstatushandler
