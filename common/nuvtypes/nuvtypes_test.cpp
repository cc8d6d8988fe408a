/*
 * Checks the JSON and text forms of the nuvtypes values. Duration is read from Go-style text, from
 * ISO 8601 designator or date-time text, and from numbers of nanoseconds, and each failure must
 * give its exact message. Duration is written as Go-style text that parses back to the same count.
 * Time keeps carried whole days apart from its time of day. Board configurations, alert rules and
 * system components must match golden JSON and read back equal. Holder and its Fields
 * specialisation give record-level cases named keys, so tests can check the location suffix that
 * errors add.
 */
#include "common/nuvtypes/nuvtypes.hpp"

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "testing/jsonlists.hpp"

namespace nuv::nuvtypes {
namespace {

using namespace std::chrono_literals;

// Nanoseconds per second, so expected counts read as seconds times cSec.
constexpr int64_t cSec = 1'000'000'000;

// A record with one plain duration, one optional duration and one time, so tests can see how each
// kind reacts to null and bad values inside an object.
struct Holder {
    Duration d;
    std::optional<Duration> maybe;
    Time t;
};

} // namespace
} // namespace nuv::nuvtypes

// Maps the JSON keys "d", "maybe" and "t" to Holder's members; these names are what errors inside
// a record append as the suffix at "d".
template <>
struct nuv::json::Fields<nuv::nuvtypes::Holder> {
    static constexpr auto value = std::make_tuple(json::Field("d", &nuvtypes::Holder::d),
        json::Field("maybe", &nuvtypes::Holder::maybe), json::Field("t", &nuvtypes::Holder::t));
};

namespace nuv::nuvtypes {
namespace {

// error is compared with Text(), so it holds the message without the location that reads inside a
// record add.
struct ReadCase {
    const char* json;
    int64_t ns;        // expected when error is empty
    std::string error; // expected error text (without location)
};

// Go-style text with units, ISO designators and the P-date-T-time form are all valid; for example,
// P1W2D is 604800 + 2 × 86400 = 777600 s. JSON numbers are nanoseconds truncated toward zero, so
// 1.9 gives 1 and -1.9 gives -1. The Go-style range ends exactly at the int64 limits:
// 16.854775807s is accepted, and 16.854775808s only with a minus sign. ISO text fails with "could
// not parse duration string" or an out-of-range message, Go text with the time: messages, and any
// other JSON type is printed Go-style, objects with sorted keys.
TEST(Duration, ReadsEveryJSONForm)
{
    // The JSON number 2^63 is refused and shown as a double, while -2^63 fits. Numbers too small
    // for a double read as zero.
    const ReadCase cases[] = {
        {R"("30s")", 30 * cSec, ""},
        {R"("PT30S")", 30 * cSec, ""},
        {R"("P0000-00-00T00:00:30")", 30 * cSec, ""},
        {"30000000000", 30 * cSec, ""},
        {R"("1h30m")", 5400 * cSec, ""},
        {R"("P1Y")", 31557600 * cSec, ""},
        {R"("P1M")", 2629800 * cSec, ""},
        {R"("PT1M")", 60 * cSec, ""},
        {R"("P1W2D")", 777600 * cSec, ""},
        {R"("P1Y2M3W4DT5H6M7S")", (31557600 + 2 * 2629800 + 3 * 604800 + 4 * 86400 + 5 * 3600 + 6 * 60 + 7) * cSec, ""},
        {R"("P1-2-3T4:5:6")", (31557600 + 2 * 2629800 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6) * cSec, ""},
        {R"("PT0:0:1")", cSec, ""},
        {R"("P1D")", 86400 * cSec, ""},
        {R"("P1DT")", 86400 * cSec, ""},
        {R"("P")", 0, ""},
        {R"("PT")", 0, ""},
        {R"("-1.5s")", -1500 * 1'000'000, ""},
        {R"("+2m")", 120 * cSec, ""},
        {R"("0")", 0, ""},
        {R"(".5s")", cSec / 2, ""},
        {R"("5.s")", 5 * cSec, ""},
        {R"("1.5us")", 1500, ""},
        {"\"1\xC2\xB5s\"", 1000, ""}, // micro sign
        {"\"1\xCE\xBCs\"", 1000, ""}, // Greek mu
        {R"("1h0.5m1ns")", 3630 * cSec + 1, ""},
        {R"("2562047h47m16.854775807s")", INT64_MAX, ""},
        {R"("-2562047h47m16.854775808s")", INT64_MIN, ""},
        {"1.9", 1, ""},
        {"-1.9", -1, ""},
        {"1e3", 1000, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"1e-400", 0, ""}, // below the smallest double: zero, not an error
        {"-5e-324", 0, ""},

        {R"("PT1.5S")", 0, "could not parse duration string"},
        {R"("P1H")", 0, "could not parse duration string"},
        {R"("P1D1Y")", 0, "could not parse duration string"},
        {R"("P1Y1Y")", 0, "could not parse duration string"},
        {R"("PT1S2M")", 0, "could not parse duration string"},
        {R"("P1")", 0, "could not parse duration string"},
        {R"("P-1D")", 0, "could not parse duration string"},
        {R"("P1-2")", 0, "could not parse duration string"},
        {R"("P1-2-3T4:5")", 0, "could not parse duration string"},
        {R"("P1-2-3T")", 0, "could not parse duration string"},
        {R"("P1DT1:2:3")", 0, "could not parse duration string"},
        {R"("P1Y ")", 0, "could not parse duration string"},
        {R"("p1d")", 0, R"(time: invalid duration "p1d")"},
        {R"("")", 0, R"(time: invalid duration "")"},
        {R"("-")", 0, R"(time: invalid duration "-")"},
        {R"(".s")", 0, R"(time: invalid duration ".s")"},
        {R"("30")", 0, R"(time: missing unit in duration "30")"},
        {R"("1h30")", 0, R"(time: missing unit in duration "1h30")"},
        {R"("3d")", 0, R"(time: unknown unit "d" in duration "3d")"},
        {R"("1 s")", 0, R"(time: unknown unit " s" in duration "1 s")"},
        {"\"1\xC2\xB5x\"", 0, R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
        {R"("2562047h47m16.854775808s")", 0, R"(time: invalid duration "2562047h47m16.854775808s")"},
        {R"("9223372036854775808ns1ns")", 0, R"(time: invalid duration "9223372036854775808ns1ns")"},
        // Two terms of 1<<63 must not wrap around to zero.
        {R"("9223372036854775808ns9223372036854775808ns")", 0,
            R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
        {R"("99999999999999999999ns")", 0, R"(time: invalid duration "99999999999999999999ns")"},
        {R"("3000000h")", 0, R"(time: invalid duration "3000000h")"},
        {R"("P300Y")", 0, R"(duration "P300Y" out of range)"},
        {R"("P200YT3000000000H")", 0, R"(duration "P200YT3000000000H" out of range)"},
        {R"("PT99999999999999999999S")", 0, R"(parsing "99999999999999999999": value out of range)"},
        {"null", 0, "invalid duration value: <nil>"},
        {"true", 0, "invalid duration value: true"},
        {"false", 0, "invalid duration value: false"},
        {R"({"b":[true,null,"x",1.5],"a":{}})", 0, "invalid duration value: map[a:map[] b:[true <nil> x 1.5]]"},
        {"[1,2]", 0, "invalid duration value: [1 2]"},
        {"9223372036854775808", 0, "invalid duration value: 9.223372036854776e+18"},
        {"1e30", 0, "invalid duration value: 1e+30"},
        {"-1e19", 0, "invalid duration value: -1e+19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto d = json::Unmarshal<Duration>(c.json);
        if (c.error.empty()) {
            // ASSERT ends the whole test on failure, so d->ns is read only when d holds a value.
            ASSERT_TRUE(d.has_value()) << d.error().Message();
            EXPECT_EQ(d->ns, c.ns);
        } else {
            // gtest evaluates the streamed message only when the assertion fails, so d->ns is read
            // only when d does hold a value.
            ASSERT_FALSE(d.has_value()) << d->ns;
            EXPECT_EQ(d.error().Text(), c.error);
        }
    }
}

// Errors inside an object keep their text and add the key, both for a wrong JSON type and for a
// failed ISO parse.
TEST(Duration, ErrorsInsideARecordNameTheKey)
{
    Holder h;
    auto err = json::UnmarshalInto(R"({"d":true})", h);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), R"(invalid duration value: true at "d")");

    err = json::UnmarshalInto(R"({"d":"PT1.5S"})", h);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), R"(could not parse duration string at "d")");

    // Null is refused for a plain duration but clears an optional one.
    err = json::UnmarshalInto(R"({"d":null})", h);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), R"(invalid duration value: <nil> at "d")");

    // Preset so that reading null visibly clears the optional rather than leaving it unchanged.
    h.maybe = Duration(5s);
    ASSERT_FALSE(json::UnmarshalInto(R"({"maybe":null})", h));
    EXPECT_FALSE(h.maybe.has_value());
    // An optional duration takes the ISO form just like a plain one.
    ASSERT_FALSE(json::UnmarshalInto(R"({"maybe":"PT2S"})", h));
    EXPECT_EQ(h.maybe, Duration(2s));

    // Malformed JSON stays a syntax error.
    err = json::UnmarshalInto(R"({"d":tru})", h);
    ASSERT_TRUE(err);
    // A syntax error is not turned into a duration error. Only its "json: " prefix is checked,
    // since the rest comes from the parser.
    EXPECT_NE(err.Text().find("json: "), std::string::npos) << err.Text();
}

// Below a second, the text uses the largest of ns, µs and ms that fits, with the fraction's
// trailing zeros dropped. Minutes and hours appear only once reached, and after that the lower
// parts stay even when zero (1h0m0s). Hours are never folded into days (720h0m0s). INT64_MIN
// prints one nanosecond longer than INT64_MAX.
TEST(Duration, WritesDurationText)
{
    const std::pair<Duration, std::string> cases[] = {
        {Duration(0), "0s"},
        {Duration(1), "1ns"},
        {Duration(999), "999ns"},
        {Duration(1500), "1.5µs"},
        {Duration(1000), "1µs"},
        {Duration(250ms), "250ms"},
        {Duration(1'000'001), "1.000001ms"},
        {Duration(2500ms), "2.5s"},
        {Duration(90s), "1m30s"},
        {Duration(1h), "1h0m0s"},
        {Duration(720h), "720h0m0s"},
        {Duration(3601s + 1ns), "1h0m1.000000001s"},
        {Duration(-90s), "-1m30s"},
        {Duration(-1500), "-1.5µs"},
        {Duration(INT64_MAX), "2562047h47m16.854775807s"},
        {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& [d, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(d.String(), text);
        // Marshal writes exactly String() as a JSON string.
        EXPECT_EQ(json::Marshal(d), "\"" + text + "\"");
        // What is written reads back as the same count.
        auto back = ParseDuration(text);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(*back, d);
    }
}

// Each good case gives the printed time of day and the whole days carried out of it. For example,
// "-1:-1:-1" is -3600 - 60 - 1 = -3661 s, which is 82739 s (22:58:59) into the day before, so days
// is -1.
TEST(Time, ReadsAndRefuses)
{
    // Carries beyond the day leave the written time of day but move the date.
    const struct {
        const char* json;
        const char* text;
        int64_t days;
    } good[] = {
        {R"("08:30")", "08:30:00", 0},
        {R"("T08:30")", "08:30:00", 0},
        {R"("TT08:30")", "08:30:00", 0},
        {R"("T0830")", "08:30:00", 0},
        {R"("T08")", "08:00:00", 0},
        {R"("T083015")", "08:30:15", 0},
        {R"("8:30:0")", "08:30:00", 0},
        {R"("+8:30")", "08:30:00", 0},
        {R"("23:59:59")", "23:59:59", 0},
        {R"("24:00:00")", "00:00:00", 1},
        {R"("23:59:60")", "00:00:00", 1},
        {R"("49:00")", "01:00:00", 2},
        {R"("0:90:75")", "01:31:15", 0},
        {R"("0:0:-1")", "23:59:59", -1},
        {R"("-1:-1:-1")", "22:58:59", -1},
        {R"("0:-61")", "22:59:00", -1},
        {R"("T08-1")", "07:59:00", 0},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.json);
        auto t = json::Unmarshal<Time>(c.json);
        ASSERT_TRUE(t.has_value()) << t.error().Message();
        EXPECT_EQ(t->String(), c.text);
        EXPECT_EQ(t->days, c.days);
        // OnlyTime is expected to be true exactly when nothing was carried into days.
        EXPECT_EQ(t->OnlyTime(), c.days == 0);
        // The written form holds only the time of day, so the day carried by "24:00:00" does not
        // appear in the JSON.
        EXPECT_EQ(json::Marshal(*t), std::string("\"") + c.text + "\"");
    }

    // Each refused text is echoed after "invalid time value: ". T083 is refused while T08, T0830
    // and T083015 are read, more than three colon parts are refused, and a JSON number is refused
    // even when it looks like HHMM.
    const std::pair<const char*, const char*> bad[] = {
        {R"("T083")", "invalid time value: T083"},
        {R"("08:30:00:00")", "invalid time value: 08:30:00:00"},
        {R"("0830")", "invalid time value: 0830"},
        {R"("T")", "invalid time value: T"},
        {R"("")", "invalid time value: "},
        {R"("08:")", "invalid time value: 08:"},
        {R"("08:3a")", "invalid time value: 08:3a"},
        {R"("99999999999999999999:00")", "invalid time value: 99999999999999999999:00"},
        {"830", "invalid time value: 830"},
        {"null", "invalid time value: <nil>"},
        {"false", "invalid time value: false"},
        {"[]", "invalid time value: []"},
    };
    for (const auto& [json, text] : bad) {
        SCOPED_TRACE(json);
        auto t = json::Unmarshal<Time>(json);
        ASSERT_FALSE(t.has_value()) << t->String();
        EXPECT_EQ(t.error().Text(), text);
    }

    // Inside a record the same text gets the key "t" as its location.
    Holder h;
    auto err = json::UnmarshalInto(R"({"t":830})", h);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), R"(invalid time value: 830 at "t")");
}

// The parts add up as seconds, and the total splits into a floored day count and seconds of the
// day. For example, 25:61:61 is 93721 s, which is day 1 at 7321 s (02:02:01), and -86401 s lands
// 86399 s into day -2.
TEST(Time, FromPartsNormalisesHugeAndNegativeParts)
{
    auto t = Time::FromParts(25, 61, 61);
    EXPECT_EQ(t.String(), "02:02:01");
    EXPECT_EQ(t.days, 1);
    t = Time::FromParts(0, 0, -86401);
    EXPECT_EQ(t.String(), "23:59:59");
    EXPECT_EQ(t.days, -2);
    // Parts at the ends of the range must not overflow.
    t = Time::FromParts(INT64_MAX, INT64_MIN, INT64_MAX);
    // __extension__ keeps pedantic builds from warning about the non-standard __int128, which
    // holds the exact reference total.
    __extension__ using Int128 = __int128;
    Int128 total = static_cast<Int128>(INT64_MAX) * 3600 + static_cast<Int128>(INT64_MIN) * 60 + INT64_MAX;
    // C++ % keeps the sign of the dividend, so adding 86400 and taking % again brings a negative
    // remainder into [0, 86400); days is then an exact division.
    Int128 sod = ((total % 86400) + 86400) % 86400;
    EXPECT_EQ(t.SecondsOfDay(), static_cast<int64_t>(sod));
    EXPECT_EQ(t.days, static_cast<int64_t>((total - sod) / 86400));
    t = Time::FromParts(INT64_MIN, INT64_MIN, INT64_MIN);
    // All three parts at INT64_MIN total INT64_MIN × (3600 + 60 + 1) seconds.
    total = static_cast<Int128>(INT64_MIN) * 3661;
    sod = ((total % 86400) + 86400) % 86400;
    EXPECT_EQ(t.SecondsOfDay(), static_cast<int64_t>(sod));
    EXPECT_EQ(t.days, static_cast<int64_t>((total - sod) / 86400));
}

// Comparison includes days, so 24:00 (day 1 at 00:00) sorts after 23:00 and differs from 00:00 of
// day 0. Equality works on the normalised value, so 8:30 equals 510 minutes.
TEST(Time, OrdersByDateThenClock)
{
    const Time early = Time::FromParts(23, 0, 0);
    const Time late = Time::FromParts(24, 0, 0); // 00:00 of the next day
    EXPECT_LT(early, late);
    EXPECT_GT(late, Time::FromParts(0, 0, 0));
    EXPECT_NE(late, Time::FromParts(0, 0, 0));
    EXPECT_LT(Time::FromParts(8, 30, 0), Time::FromParts(8, 30, 1));
    EXPECT_EQ(Time::FromParts(8, 30, 0), Time::FromParts(0, 510, 0));
}

// Fixes the exact key order and which members are left out. All four board keys are always
// written, with unset lists as null. In a device, sharedCount 0 and empty groups are dropped, but
// hostDevices is written even as null. In resources and mounts, empty strings and lists are
// dropped.
TEST(BoardConfig, GoldenJSON)
{
    BoardConfig empty;
    empty.formatVersion = 1;
    empty.vendorVersion = "1.0";
    EXPECT_EQ(json::Marshal(empty), R"({"formatVersion":1,"vendorVersion":"1.0","devices":null,"resources":null})");

    BoardConfig cfg = empty;
    cfg.devices = {{"camera", 0, {}, {}}, {"gpu", 2, {"video"}, {"/dev/dri0"}}};
    cfg.resources = {{"net", {}, {}, {}, {}},
        {"sys", {"root"}, {{"/mnt", "bind", "/srv", {"ro"}}, {"/tmp", "", "", {}}}, {"A=1"}, {{"10.0.0.1", "host1"}}}};
    const std::string golden = R"({"formatVersion":1,"vendorVersion":"1.0","devices":[)"
                               R"({"name":"camera","hostDevices":null},)"
                               R"({"name":"gpu","sharedCount":2,"groups":["video"],"hostDevices":["/dev/dri0"]}],)"
                               R"("resources":[{"name":"net"},)"
                               R"({"name":"sys","groups":["root"],"mounts":[)"
                               R"({"destination":"/mnt","type":"bind","source":"/srv","options":["ro"]},)"
                               R"({"destination":"/tmp"}],"env":["A=1"],)"
                               R"("hosts":[{"ip":"10.0.0.1","hostname":"host1"}]}]})";
    EXPECT_EQ(json::Marshal(cfg), golden);
    auto back = json::Unmarshal<BoardConfig>(golden);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Reading the golden text must give back cfg, so dropped lists and the null hostDevices come
    // back equal to the empty values set above.
    EXPECT_EQ(*back, cfg);
}

// A [] that was read stays a present empty list and writes back as [], whereas unset lists write
// null, as GoldenJSON shows.
TEST(BoardConfig, ListsKeepNullApartFromEmpty)
{
    // Read from {"devices":[],"resources":[]}, a board configuration writes both back as [].
    auto cfg = json::Unmarshal<BoardConfig>(R"({"devices":[],"resources":[]})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(json::Marshal(*cfg), R"({"formatVersion":0,"vendorVersion":"","devices":[],"resources":[]})");

    // The lists flagged true are exactly those GoldenJSON shows left out when empty; unflagged
    // ones are written even when null.
    testing::ExpectListsKeepNullApartFromEmpty<BoardConfig>("BoardConfig", {{"devices"}, {"resources"}});
    testing::ExpectListsKeepNullApartFromEmpty<DeviceInfo>("DeviceInfo", {{"groups", true}, {"hostDevices"}});
    testing::ExpectListsKeepNullApartFromEmpty<ResourceInfo>(
        "ResourceInfo", {{"groups", true}, {"mounts", true}, {"env", true}, {"hosts", true}});
    testing::ExpectListsKeepNullApartFromEmpty<FileSystemMount>("FileSystemMount", {{"options", true}});
}

// An unset rule is left out entirely, but a set rule is written whole even when all its values are
// zero.
TEST(ServiceAlertRules, AbsentRulesAreLeftOut)
{
    ServiceAlertRules rules;
    EXPECT_EQ(json::Marshal(rules), "{}");
    rules.cpu = AlertRule {Duration(30s), 40, 90};
    rules.outTraffic = AlertRule {};
    const std::string golden = R"({"cpu":{"minTimeout":"30s","minThreshold":40,"maxThreshold":90},)"
                               R"("outTraffic":{"minTimeout":"0s","minThreshold":0,"maxThreshold":0}})";
    EXPECT_EQ(json::Marshal(rules), golden);

    // Reading accepts the key "CPU" for cpu and the ISO timeout "PT30S". "outTraffic":{} sets a
    // rule of all zeros and "ram":null leaves ram unset, so the result equals rules.
    auto back = json::Unmarshal<ServiceAlertRules>(
        R"({"CPU":{"minTimeout":"PT30S","minThreshold":40,"maxThreshold":90},"outTraffic":{},"ram":null})");
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, rules);
}

// Fixes the stored JSON of a system component: the sha256 bytes are written as a string, an empty
// sha512 as null, and annotations is left out while empty.
TEST(SystemComponent, StoredForm)
{
    SystemComponent c;
    c.id = "bios";
    c.vendorVersion = "2.1";
    c.nuvVersion = 3;
    c.url = "file:///a";
    c.sha256 = {0xde, 0xad, 0xbe, 0xef};
    c.size = 10;
    const std::string golden = R"({"id":"bios","vendorVersion":"2.1","nuvVersion":3,"url":"file:///a",)"
                               R"("sha256":"3q2+7w==","sha512":null,"size":10})";
    EXPECT_EQ(json::Marshal(c), golden);

    // annotations holds JSON text. It is written as an escaped string, not as a nested object, and
    // reads back unchanged inside a list.
    c.annotations = R"({"k":"v"})";
    auto text = json::Marshal(json::List<SystemComponent> {c});
    EXPECT_NE(text.find(R"("annotations":"{\"k\":\"v\"}")"), std::string::npos) << text;
    auto back = json::Unmarshal<json::List<SystemComponent>>(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), c);
}

} // namespace
} // namespace nuv::nuvtypes
