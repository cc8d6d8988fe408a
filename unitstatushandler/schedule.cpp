/*
 * Decides when a downloaded update may run and how long it stays valid. validateSchedule checks a
 * rule, turning an empty type into "force". scheduleDelay then picks the wait by type. For a
 * timetable, getAvailableTimetableTime places each slot on its calendar day in local time through
 * mktime and keeps the nearest start, or returns 0 as soon as from falls inside a slot.
 * ttlFromSeconds and ttlExpiry turn the rule's time to live into a deadline, saturating or giving
 * none where the arithmetic would overflow.
 */
#include "unitstatushandler/schedule.hpp"

#include <algorithm>
#include <ctime>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::unitstatushandler {

namespace {

// Timetable days run from 1 to 7, with 7 for Sunday. tm_wday counts Sunday as 0, so an entry's day
// is taken modulo this before it is compared with today.
constexpr int cDaysPerWeek = 7;

// The clock time of t on the calendar day `day` moved by addDays, in local
// time. mktime normalises the day of the month and finds the offset in force
// on that date, so the clock time survives a daylight-saving change.
std::time_t localTimeOn(const std::tm& day, int addDays, const nuvtypes::Time& t)
{
    // Only the date and clock fields are set. A day past the month's end, such as 30 May plus 5,
    // is normalised by mktime to 4 June.
    std::tm tm {};
    tm.tm_year = day.tm_year;
    tm.tm_mon = day.tm_mon;
    tm.tm_mday = day.tm_mday + addDays;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Formats only when debug logging is on. The offset is the local zone's offset at from, so the
// logged date reads in local time.
void logAvailableTime(sync::SystemTime from, long gmtOffset, sync::Duration available)
{
    if (!log::Enabled(log::Level::Debug)) {
        return;
    }
    auto fromDate = json::Timestamp::FromSysTime(from, static_cast<int32_t>(gmtOffset)).String();
    auto availableTime = nuvtypes::Duration(available).String();
    log::Debug("Get available timetable time", {{"fromDate", fromDate}, {"availableTime", availableTime}});
}

} // namespace

// Within one entry the day range is checked before its slots. For each slot, the form of start is
// checked, then the form of finish, then their order. Equal start and finish pass.
nuverrors::Error validateTimetable(const json::List<cloudprotocol::TimetableEntry>& timetable)
{
    if (timetable.empty()) {
        return nuverrors::New("timetable is empty");
    }
    for (const auto& entry : timetable) {
        if (entry.dayOfWeek < 1 || entry.dayOfWeek > cDaysPerWeek) {
            return nuverrors::New("invalid day of week value");
        }
        if (entry.timeSlots.empty()) {
            return nuverrors::New("no time slots");
        }
        for (const auto& slot : entry.timeSlots) {
            if (!slot.start.OnlyTime()) {
                return nuverrors::New("start value should contain only time");
            }
            if (!slot.finish.OnlyTime()) {
                return nuverrors::New("finish value should contain only time");
            }
            if (slot.start > slot.finish) {
                return nuverrors::New("start value should be before finish value");
            }
        }
    }
    return {};
}

// The type is matched exactly, so "Force" or "TIMETABLE" is a wrong type. Only an empty type is
// rewritten; the ttl and timetable are left as they are.
nuverrors::Error validateSchedule(cloudprotocol::ScheduleRule& rule)
{
    if (rule.type.empty()) {
        rule.type = cloudprotocol::cForceSchedule;
    }
    if (rule.type == cloudprotocol::cForceSchedule || rule.type == cloudprotocol::cTriggerSchedule) {
        return {};
    }
    if (rule.type == cloudprotocol::cTimetableSchedule) {
        return nuverrors::Wrap(validateTimetable(rule.timetable));
    }
    return nuverrors::New("wrong update type");
}

nuverrors::Result<sync::Duration> getAvailableTimetableTime(
    sync::SystemTime from, const json::List<cloudprotocol::TimetableEntry>& timetable)
{
    // Whole seconds and the fraction apart: the windows are whole seconds, and
    // differences of seconds within a fortnight cannot overflow.
    auto sinceEpoch = std::chrono::duration_cast<sync::Duration>(from.time_since_epoch());
    // For example, from at 10:00:00.5 gives fromSeconds of 10:00:00 and a fraction of 500 ms.
    // localtime_r then sees only the whole second.
    auto fromSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    auto fraction = sinceEpoch - fromSeconds;
    std::time_t fromSec = fromSeconds.count();

    std::tm today {};
    localtime_r(&fromSec, &today);

    // Validation comes after localtime_r so that a failure can still be logged with the local
    // offset, with the largest duration as its wait.
    if (auto err = validateTimetable(timetable)) {
        logAvailableTime(from, today.tm_gmtoff, cMaxDuration);
        return nuverrors::Wrap(err);
    }

    // Whether the window second s lies before from, and from before s.
    auto beforeFrom = [&](std::time_t s) { return s < fromSec || (s == fromSec && fraction > sync::Duration::zero()); };
    // The finish is compared strictly, so a from exactly at a finish is outside the slot. An
    // 08:00–10:00 slot seen at 10:00 therefore moves to next week.
    auto fromBefore = [&](std::time_t s) { return fromSec < s; };

    sync::Duration result = cMaxDuration;
    for (const auto& entry : timetable) {
        // For example, on a Wednesday (tm_wday 3) a Monday entry gives 1 - 3 = -2 and so 5 days
        // ahead. A Sunday entry (7) gives 0 - 3 + 7 = 4 days ahead.
        int offset = static_cast<int>(entry.dayOfWeek % cDaysPerWeek) - today.tm_wday;
        if (offset < 0) {
            offset += cDaysPerWeek;
        }
        for (const auto& slot : entry.timeSlots) {
            std::time_t start = localTimeOn(today, offset, slot.start);
            if (beforeFrom(start)) {
                // Being inside any slot ends the search at once, whatever entries remain.
                if (fromBefore(localTimeOn(today, offset, slot.finish))) {
                    logAvailableTime(from, today.tm_gmtoff, sync::Duration::zero());
                    return sync::Duration::zero();
                }
                // Over for today: its next turn is the same weekday next week.
                start = localTimeOn(today, offset + cDaysPerWeek, slot.start);
            }
            // The wait is the whole seconds to the start less from's fraction. A 10:00:01 start
            // seen at 10:00:00.5 gives 1 s - 500 ms = 500 ms.
            result = std::min(result, std::chrono::seconds(start - fromSec) - fraction);
        }
    }
    logAvailableTime(from, today.tm_gmtoff, result);
    return result;
}

// Any type other than trigger and timetable, including one never validated, is treated as forced.
std::optional<sync::Duration> scheduleDelay(const cloudprotocol::ScheduleRule& rule, sync::SystemTime now)
{
    if (rule.type == cloudprotocol::cTriggerSchedule) {
        log::Debug("Wait for update trigger");
        return std::nullopt;
    }
    if (rule.type == cloudprotocol::cTimetableSchedule) {
        auto wait = getAvailableTimetableTime(now, rule.timetable);
        // A failed timetable is logged with the largest duration before none is returned.
        auto in = nuvtypes::Duration(wait ? *wait : cMaxDuration).String();
        log::Debug("Schedule timetable update", {{"in", in}});
        if (!wait) {
            return std::nullopt;
        }
        return *wait;
    }
    log::Debug("Schedule forced update", {{"in", nuvtypes::Duration().String()}});
    return sync::Duration::zero();
}

// cMaxSeconds is the largest duration truncated to whole seconds, and any count above it would
// overflow the cast. With this Duration, 9,223,372,036 s passes and 9,223,372,037 s saturates.
sync::Duration ttlFromSeconds(uint64_t seconds)
{
    constexpr auto cMaxSeconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(cMaxDuration).count());
    if (seconds > cMaxSeconds) {
        return cMaxDuration;
    }
    return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// A negative ttl gives an expiry that has already passed rather than none.
std::optional<sync::SystemTime> ttlExpiry(sync::SystemTime now, sync::Duration ttl)
{
    if (ttl == sync::Duration::zero()) {
        return std::nullopt;
    }
    // The sum is formed in Duration ticks with an overflow check. A ttl that reaches past the
    // clock's largest tick gives none instead of wrapping to an early expiry.
    auto base = std::chrono::duration_cast<sync::Duration>(now.time_since_epoch()).count();
    int64_t sum = 0;
    if (__builtin_add_overflow(base, ttl.count(), &sum)) {
        return std::nullopt;
    }
    auto expiry = std::chrono::duration_cast<sync::SystemTime::duration>(sync::Duration(sum));
    return sync::SystemTime(expiry);
}

} // namespace nuv::unitstatushandler
