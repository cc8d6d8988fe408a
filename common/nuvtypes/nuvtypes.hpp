// Small value types shared by the configuration, the cloud records and the components.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"

namespace nuv::nuvtypes {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

// A signed span of nanoseconds with lenient JSON forms.
struct Duration {
    int64_t ns = 0;

    constexpr Duration() = default;
    constexpr explicit Duration(int64_t nanoseconds) : ns(nanoseconds) {}
    template <class Rep, class Period>
    constexpr Duration(std::chrono::duration<Rep, Period> d) // NOLINT: implicit on purpose
        : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
    {
    }

    constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns); }
    constexpr operator std::chrono::nanoseconds() const { return Std(); } // NOLINT

    // Duration text: "0s", "1.5µs", "250ms", "1m30s", "720h0m0s".
    std::string String() const;

    auto operator<=>(const Duration&) const = default;
};

// Parses duration text ("1h30m", "-1.5s", "300ms", "0").
nuverrors::Result<Duration> ParseDuration(std::string_view text);
// Parses an ISO 8601 duration ("P1Y2M3DT4H5M6S", "P0000-00-00T00:00:30").
nuverrors::Result<Duration> ParseISO8601Duration(std::string_view text);

// A time of day on 1 January of year 0. Parts read beyond their range carry
// into the date like calendar arithmetic; the clock part is normalised and the
// whole days carried (or borrowed) are kept in days, which the written form
// does not show but a schedule check does.
struct Time {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t days = 0; // days after 1 January of year 0; negative: before it

    // Builds a normalised time from parts that may overflow or be negative.
    static Time FromParts(int64_t hours, int64_t minutes, int64_t seconds);
    int SecondsOfDay() const { return hour * 3600 + minute * 60 + second; }
    // Whether the time lies on 1 January of year 0, i.e. holds only a time of day.
    bool OnlyTime() const { return days == 0; }
    std::string String() const; // "08:30:00"

    // In time order: the date first, then the clock.
    std::strong_ordering operator<=>(const Time& other) const
    {
        if (auto c = days <=> other.days; c != 0) {
            return c;
        }
        return SecondsOfDay() <=> other.SecondsOfDay();
    }
    bool operator==(const Time&) const = default;
};

nuverrors::Result<Time> ParseTime(std::string_view text);

struct FileSystemMount {
    std::string destination;
    std::string type;
    std::string source;
    json::List<std::string> options;

    bool operator==(const FileSystemMount&) const = default;
};

struct Host {
    std::string ip;
    std::string hostname;

    bool operator==(const Host&) const = default;
};

struct DeviceInfo {
    std::string name;
    int64_t sharedCount = 0;
    json::List<std::string> groups;
    json::List<std::string> hostDevices;

    bool operator==(const DeviceInfo&) const = default;
};

struct ResourceInfo {
    std::string name;
    json::List<std::string> groups;
    json::List<FileSystemMount> mounts;
    json::List<std::string> env;
    json::List<Host> hosts;

    bool operator==(const ResourceInfo&) const = default;
};

struct BoardConfig {
    uint64_t formatVersion = 0;
    std::string vendorVersion;
    json::List<DeviceInfo> devices;
    json::List<ResourceInfo> resources;

    bool operator==(const BoardConfig&) const = default;
};

struct AlertRule {
    Duration minTimeout;
    uint64_t minThreshold = 0;
    uint64_t maxThreshold = 0;

    bool operator==(const AlertRule&) const = default;
};

struct ServiceAlertRules {
    std::optional<AlertRule> ram;
    std::optional<AlertRule> cpu;
    std::optional<AlertRule> usedDisk;
    std::optional<AlertRule> inTraffic;
    std::optional<AlertRule> outTraffic;

    bool operator==(const ServiceAlertRules&) const = default;
};

// One firmware component queued for an update manager, as the store keeps it.
struct SystemComponent {
    std::string id;
    std::string vendorVersion;
    uint64_t nuvVersion = 0;
    std::string annotations;
    std::string url;
    std::vector<uint8_t> sha256;
    std::vector<uint8_t> sha512;
    uint64_t size = 0;

    bool operator==(const SystemComponent&) const = default;
};

} // namespace nuv::nuvtypes

namespace nuv::json {

// Written as duration text; read from a number of nanoseconds (truncated toward
// zero), an ISO 8601 string (leading upper-case P) or duration text. Null and
// every other JSON value are refused.
template <>
void Record<nuvtypes::Duration>::Write(Writer& w, const nuvtypes::Duration& v);
template <>
Error Record<nuvtypes::Duration>::Read(Reader& r, nuvtypes::Duration& v);

// Written as "hh:mm:ss"; read from a JSON string only (null is refused too).
template <>
void Record<nuvtypes::Time>::Write(Writer& w, const nuvtypes::Time& v);
template <>
Error Record<nuvtypes::Time>::Read(Reader& r, nuvtypes::Time& v);

// Compiled in nuvtypes.cpp.
extern template struct Record<nuvtypes::FileSystemMount>;
extern template struct Record<nuvtypes::Host>;
extern template struct Record<nuvtypes::DeviceInfo>;
extern template struct Record<nuvtypes::ResourceInfo>;
extern template struct Record<nuvtypes::BoardConfig>;
extern template struct Record<nuvtypes::AlertRule>;
extern template struct Record<nuvtypes::ServiceAlertRules>;
extern template struct Record<nuvtypes::SystemComponent>;

} // namespace nuv::json
