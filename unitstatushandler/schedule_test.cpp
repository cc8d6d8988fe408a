/*
 * Tests the schedule functions in fixed local zones. They cover the order of validation checks and
 * their error texts, and the timetable wait from a Wednesday 10:00 start, including sub-second and
 * zero-length windows. They also sweep every hour of more than a week, check the two Berlin
 * daylight-saving days of 2024, check the log lines of scheduleDelay, and check the overflow
 * bounds of the time to live. Each table row runs under SCOPED_TRACE with its name, so a failure
 * names its row.
 */
#include "unitstatushandler/schedule.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/nuvtypes/nuvtypes.hpp"
#include "testing/logcapture.hpp"
#include "unitstatushandler/localzone_test.hpp"

namespace nuv::unitstatushandler {
namespace {

using namespace std::chrono_literals;
using cloudprotocol::ScheduleRule;
using cloudprotocol::TimeSlot;
using cloudprotocol::TimetableEntry;
using Timetable = json::List<TimetableEntry>;
using testzone::At;
using testzone::cFriday;
using testzone::cMonday;
using testzone::cSunday;
using testzone::cWednesday;
using testzone::LocalZone;

// Parts beyond a day, such as hour 24 or second -1 or 86400, are passed on so that the validation
// cases can build times that are not only a time of day.
nuvtypes::Time Clock(int64_t hour, int64_t minute = 0, int64_t second = 0)
{
    return nuvtypes::Time::FromParts(hour, minute, second);
}

TimeSlot Slot(nuvtypes::Time start, nuvtypes::Time finish) { return {start, finish}; }
// A whole-hour slot: Slot(9, 11) is 09:00–11:00.
TimeSlot Slot(int startHour, int finishHour) { return {Clock(startHour), Clock(finishHour)}; }

TEST(Schedule, ValidateTimetableChecksInOrder)
{
    // The rows pin the order of checks. Day 8 with no slots fails on its day, and an hour-24 start
    // after its finish fails on its form. A later entry is checked as well, and an equal start and
    // finish passes.
    const struct {
        const char* name;
        Timetable timetable;
        const char* err; // nullptr: accepted
    } cases[] = {
        {"empty", {}, "timetable is empty"},
        {"day 0", {{0, {Slot(1, 2)}}}, "invalid day of week value"},
        {"day 8", {{8, {Slot(1, 2)}}}, "invalid day of week value"},
        {"day before slots", {{8, {}}}, "invalid day of week value"},
        {"no slots", {{cMonday, {}}}, "no time slots"},
        {"later entry checked too", {{cMonday, {Slot(1, 2)}}, {cFriday, {}}}, "no time slots"},
        {"start of hour 24", {{cMonday, {Slot(Clock(24), Clock(25))}}}, "start value should contain only time"},
        {"start borrowing a day", {{cMonday, {Slot(Clock(0, 0, -1), Clock(1))}}},
            "start value should contain only time"},
        {"start checked before the order", {{cMonday, {Slot(Clock(24), Clock(1))}}},
            "start value should contain only time"},
        {"finish of hour 24", {{cMonday, {Slot(Clock(23), Clock(24))}}}, "finish value should contain only time"},
        {"finish carried by its seconds", {{cMonday, {Slot(Clock(10), Clock(0, 0, 86400))}}},
            "finish value should contain only time"},
        {"start after finish", {{cMonday, {Slot(Clock(10, 0, 1), Clock(10))}}},
            "start value should be before finish value"},
        {"second slot", {{cMonday, {Slot(1, 2), Slot(5, 4)}}}, "start value should be before finish value"},
        {"equal start and finish", {{cMonday, {Slot(Clock(10), Clock(10))}}}, nullptr},
        {"last second of the day", {{cMonday, {Slot(Clock(0), Clock(23, 59, 59))}}}, nullptr},
        {"sunday as 7", {{cSunday, {Slot(1, 2)}}, {cMonday, {Slot(3, 4), Slot(1, 2)}}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = validateTimetable(c.timetable);
        if (c.err == nullptr) {
            EXPECT_FALSE(err) << err.Message();
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.err);
        // Every validation error also carries where it was made.
        EXPECT_TRUE(err.HasLocation());
    }
}

TEST(Schedule, ValidateScheduleChecksTheType)
{
    const Timetable good = {{cMonday, {Slot(1, 2)}}};
    const struct {
        const char* type;
        Timetable timetable;
        const char* err;
        const char* typeAfter;
    } cases[] = {
        {"", {}, nullptr, "force"},
        {"force", {}, nullptr, "force"},
        {"trigger", {}, nullptr, "trigger"},
        {"timetable", good, nullptr, "timetable"},
        {"timetable", {}, "timetable is empty", "timetable"},
        {"timetable", {{9, {Slot(1, 2)}}}, "invalid day of week value", "timetable"},
        {"Force", {}, "wrong update type", "Force"},
        {"TIMETABLE", good, "wrong update type", "TIMETABLE"},
        {"later", {}, "wrong update type", "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The ttl of 3600 shows that validation leaves it untouched, whatever happens to the type.
        ScheduleRule rule {3600, c.type, c.timetable};
        auto err = validateSchedule(rule);
        if (c.err == nullptr) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text(), c.err);
        }
        EXPECT_EQ(rule.type, c.typeAfter);
        EXPECT_EQ(rule.ttl, 3600u);
    }
}

TEST(Schedule, AvailableTimetableTime)
{
    // In UTC no offset or daylight-saving change alters the hour arithmetic, so each want is plain
    // calendar math from Wednesday 10:00.
    LocalZone zone("UTC");
    // Wednesday, 15 May 2024, 10:00.
    const auto wednesday = At(2024, 5, 15, 10, 0);
    // Half a second past 10:00 separates windows starting exactly at from from those already
    // begun.
    const auto fraction = At(2024, 5, 15, 10, 0, 0, 500ms);
    // In "monday and friday", Monday is 5 days ahead at 02:00 (4 d 16 h) and Friday 2 days ahead
    // at 01:00 (2 d - 9 h = 39 h), so Friday wins. In "sunday is 7", Sunday is 4 days ahead at
    // 00:00, 3 d 14 h away.
    const struct {
        const char* name;
        sync::SystemTime from;
        Timetable timetable;
        sync::Duration want;
    } cases[] = {
        {"inside a window", wednesday, {{cWednesday, {Slot(9, 11)}}}, 0s},
        {"inside, other windows ahead", wednesday, {{cFriday, {Slot(1, 2)}}, {cWednesday, {Slot(11, 12), Slot(9, 11)}}},
            0s},
        {"at the start", wednesday, {{cWednesday, {Slot(10, 11)}}}, 0s},
        {"zero-length window at from", wednesday, {{cWednesday, {Slot(10, 10)}}}, 0s},
        {"later today", wednesday, {{cWednesday, {Slot(12, 13)}}}, 2h},
        {"zero-length window ahead", wednesday, {{cWednesday, {Slot(11, 11)}}}, 1h},
        // Over today: the same window next week.
        {"at the finish", wednesday, {{cWednesday, {Slot(8, 10)}}}, 7 * 24h - 2h},
        {"earlier today", wednesday, {{cWednesday, {Slot(2, 4)}}}, 7 * 24h - 8h},
        {"over today, another day nearer", wednesday, {{cWednesday, {Slot(2, 4)}}, {cFriday, {Slot(1, 2)}}}, 39h},
        {"monday and friday", wednesday, {{cMonday, {Slot(2, 4)}}, {cFriday, {Slot(1, 2)}}}, 24h + 15h},
        {"monday only", wednesday, {{cMonday, {Slot(2, 4)}}}, 4 * 24h + 16h},
        {"sunday is 7", wednesday, {{cSunday, {Slot(0, 1)}}}, 3 * 24h + 14h},
        {"nearest slot of an entry", wednesday, {{cFriday, {Slot(3, 4), Slot(1, 2)}}}, 39h},
        {"fraction inside", fraction, {{cWednesday, {Slot(10, 11)}}}, 0s},
        {"fraction past a zero-length window", fraction, {{cWednesday, {Slot(10, 10)}}}, 7 * 24h - 500ms},
        {"fraction before the next second", fraction, {{cWednesday, {Slot(Clock(10, 0, 1), Clock(11))}}}, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = getAvailableTimetableTime(c.from, c.timetable);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.want) << nuvtypes::Duration(*got).String();
    }

    // An invalid timetable gives the first validation error text instead of a wait.
    auto invalid = getAvailableTimetableTime(wednesday, {{cWednesday, {}}});
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().Text(), "no time slots");
}

TEST(Schedule, AvailableTimetableTimeOverEveryHourOfAWeek)
{
    LocalZone zone("UTC");
    // A Sunday 10:00-11:00 window seen from each hour from Monday 00:30 on.
    const auto monday = At(2024, 5, 13, 0, 30);
    const auto sundayStart = At(2024, 5, 19, 10, 0);
    const Timetable timetable = {{cSunday, {Slot(10, 11)}}};
    for (int hour = 0; hour < 7 * 24 + 24; ++hour) {
        SCOPED_TRACE(hour);
        auto from = monday + std::chrono::hours(hour);
        auto want = sundayStart - from;
        // Want goes negative once Sunday 10:00 has passed. At 10:30 it is -30 min, which is inside
        // the window, so 0. From 11:30 on (-90 min) the next Sunday's start, a week later, is due.
        while (want < -1h) {
            want += 7 * 24h; // every hour of the window but its last half is inside it
        }
        if (want < 0s) {
            want = 0s;
        }
        auto got = getAvailableTimetableTime(from, timetable);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
}

TEST(Schedule, AvailableTimetableTimeKeepsTheClockAcrossDaylightSaving)
{
    // Berlin changes clocks twice in 2024, so clock hours and elapsed hours differ on those two
    // Sundays.
    LocalZone zone("Europe/Berlin");
    // In "next week is short", seen from Sunday 24 March 12:00 the 10:00 window is over. The next
    // Sunday's 10:00 is 7 days less 2 clock hours, and the skipped hour takes 1 h more off. In
    // "across the change", 01:00 to 04:00 is 3 clock hours but 4 elapsed hours.
    const struct {
        const char* name;
        sync::SystemTime from;
        Timetable timetable;
        sync::Duration want;
    } cases[] = {
        // Clocks go forward at 02:00 on 31 March 2024: that Sunday has 23 hours.
        {"tomorrow is short", At(2024, 3, 30, 10, 0), {{cSunday, {Slot(10, 11)}}}, 23h},
        {"next week is short", At(2024, 3, 24, 12, 0), {{cSunday, {Slot(10, 11)}}}, 7 * 24h - 2h - 1h},
        // Clocks go back at 03:00 on 27 October 2024: that Sunday has 25 hours.
        {"tomorrow is long", At(2024, 10, 26, 10, 0), {{cSunday, {Slot(10, 11)}}}, 25h},
        {"across the change within the day", At(2024, 10, 27, 1, 0), {{cSunday, {Slot(4, 5)}}}, 4h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = getAvailableTimetableTime(c.from, c.timetable);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.want) << nuvtypes::Duration(*got).String();
    }
}

TEST(Schedule, ScheduleDelayAndItsLog)
{
    LocalZone zone("UTC");
    const auto now = At(2024, 5, 15, 10, 0);
    const struct {
        const char* name;
        ScheduleRule rule;
        std::optional<sync::Duration> want;
        const char* logged;
    } cases[] = {
        {"force", {0, "force", {}}, 0s, R"(msg="Schedule forced update" in=0s)"},
        {"unknown type starts at once", {0, "other", {}}, 0s, R"(msg="Schedule forced update" in=0s)"},
        {"trigger", {0, "trigger", {{cWednesday, {Slot(12, 13)}}}}, std::nullopt, R"(msg="Wait for update trigger")"},
        {"timetable", {0, "timetable", {{cWednesday, {Slot(12, 13)}}}}, 2h,
            R"(msg="Schedule timetable update" in=2h0m0s)"},
        {"invalid timetable arms nothing", {0, "timetable", {}}, std::nullopt,
            R"(msg="Schedule timetable update" in=2562047h47m16.854775807s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::nuv::testing::LogCapture capture;
        // Both the returned delay and the logged line are checked. An unknown type logs as forced,
        // and an invalid timetable logs the largest wait while returning none.
        EXPECT_EQ(scheduleDelay(c.rule, now), c.want);
        EXPECT_NE(capture.Text().find(c.logged), std::string::npos) << capture.Text();
    }

    ::nuv::testing::LogCapture capture;
    // getAvailableTimetableTime logs its own debug line, with from in the zone's offset, shown as
    // Z in UTC.
    auto wait = getAvailableTimetableTime(now, {{cWednesday, {Slot(12, 13)}}});
    ASSERT_TRUE(wait.has_value());
    EXPECT_NE(capture.Text().find(R"(msg="Get available timetable time" fromDate=2024-05-15T10:00:00Z )"
                                  R"(availableTime=2h0m0s)"),
        std::string::npos)
        << capture.Text();
}

TEST(Schedule, TimeToLiveNeverOverflows)
{
    EXPECT_EQ(ttlFromSeconds(0), 0s);
    EXPECT_EQ(ttlFromSeconds(30 * 24 * 3600), 30 * 24h);
    // 9,223,372,036 s is the largest whole second count the duration holds, and one more
    // saturates.
    EXPECT_EQ(ttlFromSeconds(9'223'372'036), std::chrono::seconds(9'223'372'036));
    EXPECT_EQ(ttlFromSeconds(9'223'372'037), cMaxDuration);
    EXPECT_EQ(ttlFromSeconds(UINT64_MAX), cMaxDuration);

    // A fixed now leaves room, the span up to the clock's largest time, as the exact edge for the
    // overflow check.
    const auto now = sync::SystemTime(std::chrono::seconds(1'715'767'200));
    const auto room = sync::SystemTime::max() - now;
    // A negative ttl yields an expiry in the past. room itself lands exactly on the clock's end,
    // while room + 1 ns crosses it and gives none.
    const struct {
        const char* name;
        sync::Duration ttl;
        std::optional<sync::SystemTime> want;
    } cases[] = {
        {"zero: none", 0s, std::nullopt},
        {"an hour", 1h, now + 1h},
        {"already passed", -1s, now - 1s},
        {"up to the clock's end", room, sync::SystemTime::max()},
        {"beyond the clock's end", room + 1ns, std::nullopt},
        {"largest duration", cMaxDuration, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ttlExpiry(now, c.ttl), c.want);
    }
}

} // namespace
} // namespace nuv::unitstatushandler
