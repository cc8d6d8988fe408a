/*
 * Converts durations and times of day between their text forms and their numeric values, and
 * compiles the JSON field tables and codecs for the shared records. Record<Duration>::Read chooses
 * a path by JSON kind. A number is truncated to nanoseconds. A string that begins with P goes to
 * ParseISO8601Duration, which collects IsoGroup entries through matchDesignators or matchExtended
 * and then sums them. Any other string goes to ParseDuration, which is built on leadingInt,
 * leadingFraction and unitOf. Record<Time>::Read accepts only strings, which ParseTime splits into
 * at most three signed parts for Time::FromParts to normalise, and both Write methods emit
 * String(). Every other value is rendered by describeValue for the error text.
 */
#include "common/nuvtypes/nuvtypes.hpp"

#include "common/nuvtypes/fields.hpp"

#include <charconv>
#include <map>
#include <span>

namespace nuv::nuvtypes {

namespace {

// Unit sizes in nanoseconds. An hour is 3.6e12 ns, so ParseDuration checks each multiplication by
// a unit against cMaxMagnitude.
constexpr uint64_t cNanosecond = 1;
constexpr uint64_t cMicrosecond = 1000 * cNanosecond;
constexpr uint64_t cMillisecond = 1000 * cMicrosecond;
constexpr uint64_t cSecond = 1000 * cMillisecond;
constexpr uint64_t cMinute = 60 * cSecond;
constexpr uint64_t cHour = 60 * cMinute;

// 1<<63 is one more than the largest int64, so a parser may hold it only as an unsigned magnitude.
// That lets a negative text reach the most negative count, while a positive total must stay below
// it.
constexpr uint64_t cMaxMagnitude = uint64_t(1) << 63; // magnitude of the most negative count

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the digits of v backwards ending at buf[w]; returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v)
{
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

// Writes the prec lowest decimal digits of v as a fraction (without trailing
// zeros, the point only when a digit is left) backwards; v becomes the rest.
size_t putFrac(char* buf, size_t w, uint64_t& v, int prec)
{
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = v % 10;
        print = print || digit != 0;
        if (print) {
            buf[--w] = static_cast<char>('0' + digit);
        }
        v /= 10;
    }
    if (print) {
        buf[--w] = '.';
    }
    return w;
}

// Quotes text for an error message; bytes outside printable ASCII are escaped.
std::string quote(std::string_view s)
{
    static constexpr char cHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += cHex[c >> 4];
            out += cHex[c & 0xF];
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += ch;
    }
    out += '"';
    return out;
}

// Used for both syntax and range failures, and always quotes the whole original text, sign
// included.
nuverrors::Error invalidDuration(std::string_view orig)
{
    return nuverrors::Errorf("time: invalid duration {}", quote(orig));
}

// Consumes leading digits; false when the value exceeds 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x)
{
    size_t i = 0;
    x = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        if (x > cMaxMagnitude / 10) {
            return false;
        }
        x = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (x > cMaxMagnitude) {
            return false;
        }
    }
    s.remove_prefix(i);
    return true;
}

// Consumes leading fraction digits; digits beyond what the count can hold are
// dropped, they cannot change the nanoseconds.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale)
{
    size_t i = 0;
    x = 0;
    scale = 1;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) {
            continue;
        }
        if (x > (cMaxMagnitude - 1) / 10) {
            overflow = true;
            continue;
        }
        uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > cMaxMagnitude) {
            overflow = true;
            continue;
        }
        x = y;
        scale *= 10;
    }
    s.remove_prefix(i);
}

// Matching is exact and case-sensitive, and microseconds have three spellings. On an unknown unit
// it returns false and leaves unit untouched.
bool unitOf(std::string_view u, uint64_t& unit)
{
    if (u == "ns") {
        unit = cNanosecond;
    } else if (u == "us" || u == "\xC2\xB5s" /* micro sign */ || u == "\xCE\xBCs" /* Greek mu */) {
        unit = cMicrosecond;
    } else if (u == "ms") {
        unit = cMillisecond;
    } else if (u == "s") {
        unit = cSecond;
    } else if (u == "m") {
        unit = cMinute;
    } else if (u == "h") {
        unit = cHour;
    } else {
        return false;
    }
    return true;
}

// One ISO 8601 group: digits in group, seconds per unit.
struct IsoGroup {
    std::string_view digits;
    int64_t unitSeconds;
};

// cYear is 365.25 times cDay and cMonth is a twelfth of cYear, so years and months have fixed
// lengths here rather than calendar ones.
constexpr int64_t cYear = 31557600;
constexpr int64_t cMonth = 2629800;
constexpr int64_t cWeek = 604800;
constexpr int64_t cDay = 86400;

// Returns the index of the first non-digit at or after pos, which is pos itself when no digit
// follows.
size_t scanDigits(std::string_view s, size_t pos)
{
    while (pos < s.size() && isDigit(s[pos])) {
        ++pos;
    }
    return pos;
}

// P[nY][nM][nW][nD][T[nH][nM][nS]]
bool matchDesignators(std::string_view s, std::vector<IsoGroup>& groups)
{
    struct Designator {
        char letter;
        int64_t unitSeconds;
    };
    static constexpr Designator cDate[] = {{'Y', cYear}, {'M', cMonth}, {'W', cWeek}, {'D', cDay}};
    static constexpr Designator cClock[] = {{'H', 3600}, {'M', 60}, {'S', 1}};

    size_t pos = 1;
    auto section = [&](std::span<const Designator> designators) {
        size_t next = 0;
        while (pos < s.size() && isDigit(s[pos])) {
            size_t end = scanDigits(s, pos);
            // Digits that run to the end of the text with no designator letter after them fail the
            // match.
            if (end >= s.size()) {
                return false;
            }
            while (next < designators.size() && designators[next].letter != s[end]) {
                ++next;
            }
            if (next == designators.size()) {
                return false;
            }
            groups.push_back({s.substr(pos, end - pos), designators[next].unitSeconds});
            ++next;
            pos = end + 1;
        }
        return true;
    };
    if (!section(cDate)) {
        return false;
    }
    if (pos < s.size() && s[pos] == 'T') {
        ++pos;
        if (!section(cClock)) {
            return false;
        }
    }
    return pos == s.size();
}

// P[yyyy-mm-dd][Thh:mm:ss]
bool matchExtended(std::string_view s, std::vector<IsoGroup>& groups)
{
    size_t pos = 1;
    // Three digit groups joined by sep, each with its unit.
    auto triple = [&](char sep, const int64_t(&units)[3]) {
        for (int i = 0; i < 3; ++i) {
            size_t end = scanDigits(s, pos);
            if (end == pos) {
                return false;
            }
            groups.push_back({s.substr(pos, end - pos), units[i]});
            pos = end;
            if (i < 2) {
                if (pos >= s.size() || s[pos] != sep) {
                    return false;
                }
                ++pos;
            }
        }
        return true;
    };
    static constexpr int64_t cDateUnits[3] = {cYear, cMonth, cDay};
    static constexpr int64_t cClockUnits[3] = {3600, 60, 1};
    if (pos < s.size() && isDigit(s[pos]) && !triple('-', cDateUnits)) {
        return false;
    }
    if (pos < s.size() && s[pos] == 'T') {
        ++pos;
        if (!triple(':', cClockUnits)) {
            return false;
        }
    }
    return pos == s.size();
}

// A float64 as the value printer shows it: shortest digits, exponent form
// outside [1e-4, 1e6).
std::string formatFloat(double d)
{
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    auto e = text.find('e');
    int exp = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        // The '+' is stripped first because from_chars does not accept a leading plus.
        std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    }
    if (d != 0 && (exp < -4 || exp >= 6)) {
        return std::string(text);
    }
    auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// The %v text of a JSON value that is not a string, consuming it: null as
// <nil>, numbers as floats, lists as [a b], objects as map[k:v ...] in key order.
nuverrors::Result<std::string> describeValue(json::Reader& r)
{
    switch (r.Peek()) {
    case json::Reader::Kind::String: {
        auto s = r.ReadString();
        if (!s) {
            return s.error();
        }
        return *s;
    }
    case json::Reader::Kind::Array: {
        std::string out = "[";
        auto err = r.ReadArray([&](size_t index) -> nuverrors::Error {
            auto item = describeValue(r);
            if (!item) {
                return item.error();
            }
            if (index > 0) {
                out += ' ';
            }
            out += *item;
            return {};
        });
        if (err) {
            return err;
        }
        return out + "]";
    }
    case json::Reader::Kind::Object: {
        std::map<std::string, std::string> members;
        auto err = r.ReadObject([&](std::string_view key) -> nuverrors::Error {
            auto item = describeValue(r);
            if (!item) {
                return item.error();
            }
            members[std::string(key)] = std::move(*item);
            return {};
        });
        if (err) {
            return err;
        }
        std::string out = "map[";
        for (const auto& [key, item] : members) {
            // Anything beyond the four characters of "map[" means a member is already present, so
            // every member except the first gets a separating space.
            if (out.size() > 4) {
                out += ' ';
            }
            out += key;
            out += ':';
            out += item;
        }
        return out + "]";
    }
    case json::Reader::Kind::Null:
        if (auto err = r.ReadNull(); err) {
            return err;
        }
        return std::string("<nil>");
    case json::Reader::Kind::Bool: {
        auto b = r.ReadBool();
        if (!b) {
            return b.error();
        }
        return std::string(*b ? "true" : "false");
    }
    case json::Reader::Kind::Number: {
        auto lit = r.ReadNumber();
        if (!lit) {
            return lit.error();
        }
        auto d = json::ParseDouble(*lit);
        // A literal that ParseDouble refuses is shown exactly as it was written.
        if (!d) {
            return std::string(*lit);
        }
        return formatFloat(*d);
    }
    default: {
        // Any other kind is read raw so that the reader still moves past the value.
        auto raw = r.ReadRaw();
        if (!raw) {
            return raw.error();
        }
        return std::string(*raw);
    }
    }
}

// A signed decimal integer with an optional sign, nothing else.
bool parseInt(std::string_view s, int64_t& out)
{
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return false;
    }
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || ptr != s.data() + s.size()) {
        return false;
    }
    if (neg) {
        if (magnitude > cMaxMagnitude) {
            return false;
        }
        // Negating in unsigned arithmetic and then casting gives the two's-complement value, so
        // 1<<63 becomes the most negative int64 without signed overflow.
        out = static_cast<int64_t>(0 - magnitude);
    } else {
        if (magnitude >= cMaxMagnitude) {
            return false;
        }
        out = static_cast<int64_t>(magnitude);
    }
    return true;
}

} // namespace

// The text is built backwards from the end of buf, with w marking the current start.
std::string Duration::String() const
{
    // Large enough for "-2562047h47m16.854775808s".
    char buf[32];
    size_t w = sizeof(buf);

    // The magnitude is taken as unsigned so that the most negative count negates without overflow.
    uint64_t u = static_cast<uint64_t>(ns);
    bool neg = ns < 0;
    if (neg) {
        u = 0 - u;
    }

    // Example: 1500000 ns takes the milli branch with prec=6, which prints "1.5ms".
    if (u < cSecond) {
        // Below one second: one number with the largest unit that keeps it whole.
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) {
            return "0s";
        } else if (u < cMicrosecond) {
            buf[--w] = 'n';
        } else if (u < cMillisecond) {
            prec = 3;
            // The micro sign is two UTF-8 bytes, so they are stored in forward order at w and w+1.
            w -= 2; // the micro sign
            buf[w] = '\xC2';
            buf[w + 1] = '\xB5';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = putFrac(buf, w, u, prec);
        w = putInt(buf, w, u);
    } else {
        // Example: 90e9 ns drops all nine zero fraction digits, leaves u=90, writes "30s" and then
        // "1m". For 720h, putInt writes "0" for zero parts, which gives "720h0m0s".
        buf[--w] = 's';
        w = putFrac(buf, w, u, 9);
        // u is now whole seconds.
        w = putInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = putInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = putInt(buf, w, u);
            }
        }
    }
    if (neg) {
        buf[--w] = '-';
    }
    return std::string(buf + w, sizeof(buf) - w);
}

// The grammar is an optional sign followed by one or more terms, each a number with an optional
// fraction and a required unit. The sum is kept as an unsigned magnitude, and the sign is applied
// at the end. Example: "-1.5s" gives v=1, f=5 and scale=10, so the term is 1e9 + 5*(1e9/10) =
// 1.5e9, which is then negated.
nuverrors::Result<Duration> ParseDuration(std::string_view text)
{
    const std::string_view orig = text;
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // Only "0", with an optional sign, may omit the unit. "00" still reaches the loop and fails
    // with a missing unit.
    if (s == "0") {
        return Duration();
    }
    if (s.empty()) {
        return invalidDuration(orig);
    }

    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s.front() == '.' || isDigit(s.front()))) {
            return invalidDuration(orig);
        }
        size_t before = s.size();
        uint64_t v = 0;
        if (!leadingInt(s, v)) {
            return invalidDuration(orig);
        }
        bool pre = before != s.size();

        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            size_t fracBefore = s.size();
            leadingFraction(s, f, scale);
            post = fracBefore != s.size();
        }
        if (!pre && !post) {
            // No digits at all, as in ".s".
            return invalidDuration(orig);
        }

        // The unit is everything up to the next '.' or digit, so "1h30m" splits into "h" and then
        // "30m", and a multi-byte micro spelling stays whole.
        size_t i = 0;
        while (i < s.size() && s[i] != '.' && !isDigit(s[i])) {
            ++i;
        }
        if (i == 0) {
            return nuverrors::Errorf("time: missing unit in duration {}", quote(orig));
        }
        auto unitText = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = 0;
        if (!unitOf(unitText, unit)) {
            return nuverrors::Errorf("time: unknown unit {} in duration {}", quote(unitText), quote(orig));
        }

        // Dividing first avoids overflow. Example: "2562048h" fails here because 2562048*3.6e12
        // exceeds 2^63.
        if (v > cMaxMagnitude / unit) {
            return invalidDuration(orig);
        }
        v *= unit;
        if (f > 0) {
            // f < scale, so the added part stays below one unit (at most an hour).
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > cMaxMagnitude) {
                return invalidDuration(orig);
            }
        }
        // Checked before adding: two terms of 1<<63 each would wrap to zero.
        if (v > cMaxMagnitude - total) {
            return invalidDuration(orig);
        }
        total += v;
    }
    if (neg) {
        return Duration(static_cast<int64_t>(0 - total));
    }
    // A positive total must fit in int64, so exactly 1<<63 is accepted only when it is negated.
    if (total > cMaxMagnitude - 1) {
        return invalidDuration(orig);
    }
    return Duration(static_cast<int64_t>(total));
}

// The whole text must match. Which form is tried depends on whether '-' or ':' appears anywhere in
// it. Groups hold digits only, so neither a sign nor a fraction is possible. Each value is
// multiplied by its unit in nanoseconds and summed with overflow builtins. Example: "P1DT2H" gives
// (86400+7200)*1e9 ns.
nuverrors::Result<Duration> ParseISO8601Duration(std::string_view text)
{
    std::vector<IsoGroup> groups;
    bool extended = text.find_first_of("-:") != std::string_view::npos;
    bool matched = !text.empty() && text.front() == 'P'
                && (extended ? matchExtended(text, groups) : matchDesignators(text, groups));
    if (!matched) {
        return nuverrors::New("could not parse duration string");
    }

    constexpr int64_t cNsPerSecond = 1'000'000'000;
    int64_t total = 0;
    for (const auto& g : groups) {
        int64_t value = 0;
        auto [ptr, ec] = std::from_chars(g.digits.data(), g.digits.data() + g.digits.size(), value);
        if (ec != std::errc() || ptr != g.digits.data() + g.digits.size()) {
            return nuverrors::Errorf("parsing \"{}\": value out of range", g.digits);
        }
        int64_t ns = 0;
        if (__builtin_mul_overflow(value, g.unitSeconds * cNsPerSecond, &ns)
            || __builtin_add_overflow(total, ns, &total)) {
            return nuverrors::Errorf("duration \"{}\" out of range", text);
        }
    }
    return Duration(total);
}

// Example: hours=25, minutes=-1 gives a total of 89940 s, which is days=1 and 00:59:00. seconds=-1
// gives days=-1 and 23:59:59.
Time Time::FromParts(int64_t hours, int64_t minutes, int64_t seconds)
{
    // 128 bits hold the sum of any three parts; the day count of it fits 64.
    __extension__ using Int128 = __int128;
    Int128 total = static_cast<Int128>(hours) * 3600 + static_cast<Int128>(minutes) * 60 + seconds;
    Int128 days = total / 86400;
    Int128 sod = total % 86400;
    // Integer division truncates toward zero. This step turns it into floor division, so sod
    // always lies in [0, 86400).
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    Time t;
    t.hour = static_cast<int>(sod / 3600);
    t.minute = static_cast<int>(sod / 60 % 60);
    t.second = static_cast<int>(sod % 60);
    t.days = static_cast<int64_t>(days);
    return t;
}

// Each part is zero-padded to two digits, and days does not appear in the text.
std::string Time::String() const { return fmt::format("{:02}:{:02}:{:02}", hour, minute, second); }

// There are two syntaxes. In the colon form, leading 'T's are stripped and each colon-separated
// part is a signed integer, so an empty part such as "8::30" fails. In the compact form, a 'T' is
// followed by two-character parts. Missing parts stay zero. Example: "8:30" and "T0830" both give
// 08:30:00, and "25:00" gives 01:00:00 with days=1.
nuverrors::Result<Time> ParseTime(std::string_view text)
{
    auto invalid = [&]() -> nuverrors::Error { return nuverrors::Errorf("invalid time value: {}", text); };

    // At most three parts: hours, minutes, seconds. Parsing stops at the first
    // part beyond them, so a text of any length costs nothing per part.
    int64_t values[3] = {0, 0, 0};
    size_t count = 0;
    auto take = [&](std::string_view part) {
        if (count == 3 || !parseInt(part, values[count])) {
            return false;
        }
        ++count;
        return true;
    };

    if (text.find(':') != std::string_view::npos) {
        std::string_view rest = text;
        while (!rest.empty() && rest.front() == 'T') {
            rest.remove_prefix(1);
        }
        for (;;) {
            auto colon = rest.find(':');
            if (!take(rest.substr(0, colon))) {
                return invalid();
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    } else {
        if (text.empty() || text.front() != 'T') {
            return invalid();
        }
        std::string_view rest = text.substr(1);
        // Each compact part is exactly two characters, so an empty remainder or an odd length is
        // refused.
        if (rest.empty() || rest.size() % 2 != 0) {
            return invalid();
        }
        for (size_t i = 0; i < rest.size(); i += 2) {
            if (!take(rest.substr(i, 2))) {
                return invalid();
            }
        }
    }
    return Time::FromParts(values[0], values[1], values[2]);
}

} // namespace nuv::nuvtypes

namespace nuv::json {

// Each Field pairs a JSON key with a member, in tuple order. destination is the only one of the
// four members here without OmitEmpty.
template <>
struct Fields<nuvtypes::FileSystemMount> {
    using T = nuvtypes::FileSystemMount;
    static constexpr auto value = std::make_tuple(Field("destination", &T::destination),
        Field("type", &T::type, OmitEmpty), Field("source", &T::source, OmitEmpty),
        Field("options", &T::options, OmitEmpty));
};

template <>
struct Fields<nuvtypes::Host> {
    using T = nuvtypes::Host;
    static constexpr auto value = std::make_tuple(Field("ip", &T::ip), Field("hostname", &T::hostname));
};

template <>
struct Fields<nuvtypes::DeviceInfo> {
    using T = nuvtypes::DeviceInfo;
    static constexpr auto value = std::make_tuple(Field("name", &T::name),
        Field("sharedCount", &T::sharedCount, OmitEmpty), Field("groups", &T::groups, OmitEmpty),
        Field("hostDevices", &T::hostDevices));
};

template <>
struct Fields<nuvtypes::ResourceInfo> {
    using T = nuvtypes::ResourceInfo;
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("groups", &T::groups, OmitEmpty),
        Field("mounts", &T::mounts, OmitEmpty), Field("env", &T::env, OmitEmpty), Field("hosts", &T::hosts, OmitEmpty));
};

template <>
struct Fields<nuvtypes::BoardConfig> {
    using T = nuvtypes::BoardConfig;
    static constexpr auto value = std::make_tuple(Field("formatVersion", &T::formatVersion),
        Field("vendorVersion", &T::vendorVersion), Field("devices", &T::devices), Field("resources", &T::resources));
};

template <>
struct Fields<nuvtypes::AlertRule> {
    using T = nuvtypes::AlertRule;
    static constexpr auto value = std::make_tuple(Field("minTimeout", &T::minTimeout),
        Field("minThreshold", &T::minThreshold), Field("maxThreshold", &T::maxThreshold));
};

template <>
struct Fields<nuvtypes::SystemComponent> {
    using T = nuvtypes::SystemComponent;
    static constexpr auto value = std::make_tuple(Field("id", &T::id), Field("vendorVersion", &T::vendorVersion),
        Field("nuvVersion", &T::nuvVersion), Field("annotations", &T::annotations, OmitEmpty), Field("url", &T::url),
        Field("sha256", &T::sha256), Field("sha512", &T::sha512), Field("size", &T::size));
};

// These explicit instantiations pair with the extern declarations in the header, so other
// translation units reuse them. The ServiceAlertRules table comes from fields.hpp.
template struct Record<nuvtypes::FileSystemMount>;
template struct Record<nuvtypes::Host>;
template struct Record<nuvtypes::DeviceInfo>;
template struct Record<nuvtypes::ResourceInfo>;
template struct Record<nuvtypes::BoardConfig>;
template struct Record<nuvtypes::AlertRule>;
template struct Record<nuvtypes::ServiceAlertRules>;
template struct Record<nuvtypes::SystemComponent>;

template <>
void Record<nuvtypes::Duration>::Write(Writer& w, const nuvtypes::Duration& v)
{
    // Writing uses String(), whose forms ParseDuration reads back, micro sign included.
    w.String(v.String());
}

template <>
Error Record<nuvtypes::Duration>::Read(Reader& r, nuvtypes::Duration& v)
{
    auto kind = r.Peek();
    if (kind == Reader::Kind::End || kind == Reader::Kind::Invalid) {
        // End and Invalid are passed to r.Skip rather than handled here.
        return r.Skip();
    }
    if (kind == Reader::Kind::Number) {
        auto lit = r.ReadNumber();
        if (!lit) {
            return lit.error();
        }
        auto d = ParseDouble(*lit);
        if (!d) {
            return r.TypeError("number " + std::string(*lit), "float64");
        }
        // The cast truncates toward zero; only values inside the count's range may reach it.
        constexpr double cLimit = 9223372036854775808.0; // 2^63
        // The negated comparison also rejects NaN, since both tests are false for it. Exactly
        // -2^63 passes, while 2^63 and 1.5e19 are refused.
        if (!(*d < cLimit && *d >= -cLimit)) {
            return r.Fail("invalid duration value: " + nuvtypes::formatFloat(*d));
        }
        v.ns = static_cast<int64_t>(*d);
        return {};
    }
    if (kind == Reader::Kind::String) {
        std::string s;
        if (auto err = r.ReadString(s); err) {
            return err;
        }
        // A leading upper-case P selects the ISO parser. Any parse error reaches the caller
        // through r.Fail with the parser's message text.
        auto parsed = !s.empty() && s.front() == 'P' ? nuvtypes::ParseISO8601Duration(s) : nuvtypes::ParseDuration(s);
        if (!parsed) {
            return r.Fail(parsed.error().Text());
        }
        v = *parsed;
        return {};
    }
    // Booleans, null, arrays and objects are rendered for the message, and describeValue consumes
    // the value in doing so.
    auto text = nuvtypes::describeValue(r);
    if (!text) {
        return text.error();
    }
    return r.Fail("invalid duration value: " + *text);
}

template <>
void Record<nuvtypes::Time>::Write(Writer& w, const nuvtypes::Time& v)
{
    w.String(v.String());
}

template <>
Error Record<nuvtypes::Time>::Read(Reader& r, nuvtypes::Time& v)
{
    auto kind = r.Peek();
    if (kind == Reader::Kind::End || kind == Reader::Kind::Invalid) {
        return r.Skip();
    }
    // Every non-string, null included, is consumed and refused with its rendered text.
    if (kind != Reader::Kind::String) {
        auto text = nuvtypes::describeValue(r);
        if (!text) {
            return text.error();
        }
        return r.Fail("invalid time value: " + *text);
    }
    std::string s;
    if (auto err = r.ReadString(s); err) {
        return err;
    }
    // A string is accepted only when ParseTime succeeds, and the normalised days are stored along
    // with the clock.
    auto parsed = nuvtypes::ParseTime(s);
    if (!parsed) {
        return r.Fail(parsed.error().Text());
    }
    v = *parsed;
    return {};
}

} // namespace nuv::json
