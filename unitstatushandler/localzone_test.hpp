// For the tests of this directory: a local time zone set for one test, and
// wall-clock times in it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/sync/time.hpp"

namespace nuv::unitstatushandler::testzone {

// Sets the local time zone for one test and puts the old one back.
class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            mOld = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (mOld) {
            setenv("TZ", mOld->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> mOld;
};

// The days of a timetable's entries.
inline constexpr uint64_t cMonday = 1, cWednesday = 3, cFriday = 5, cSunday = 7;

// A wall-clock time in the local zone of the test.
inline sync::SystemTime At(int year, int month, int day, int hour, int minute, int second = 0,
    sync::Duration fraction = sync::Duration::zero())
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    return t + std::chrono::duration_cast<sync::SystemTime::duration>(fraction);
}

} // namespace nuv::unitstatushandler::testzone
