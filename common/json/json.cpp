#include "common/json/codec.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include <locale.h>

namespace nuv::json {

namespace {

constexpr int cMaxDepth = 512;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8SeqLen(std::string_view s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF
        || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// End of the run of printable ASCII from i on that a string holds as it is.
size_t plainRunEnd(std::string_view s, size_t i)
{
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            break;
        }
        ++i;
    }
    return i;
}

void appendUTF8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::string_view cReplacement = "\xEF\xBF\xBD";

// Appends the UTF-8 sequence at s[i], or U+FFFD for an invalid byte; returns
// how many bytes of s it took.
size_t appendSequence(std::string& out, std::string_view s, size_t i)
{
    auto n = utf8SeqLen(s, i);
    if (n == 0) {
        out += cReplacement;
        return 1;
    }
    out.append(s.substr(i, n));
    return n;
}

constexpr char cB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

constexpr int64_t cNanosPerSecond = 1'000'000'000;

// Seconds and nanoseconds with the nanoseconds carried into 0 to 999999999,
// saturating instead of overflowing, for values that were set by hand.
void normalise(int64_t seconds, int32_t nanos, int64_t& s, int64_t& n)
{
    s = seconds;
    n = nanos;
    if (n >= 0 && n < cNanosPerSecond) {
        return;
    }
    int64_t carry = floorDiv(n, cNanosPerSecond);
    n -= carry * cNanosPerSecond;
    if (__builtin_add_overflow(seconds, carry, &s)) {
        s = carry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
}

} // namespace

void AppendValidUTF8(std::string& out, std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            size_t j = i + 1;
            while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) {
                ++j;
            }
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        i += appendSequence(out, s, i);
    }
}

// ---- base64 ----

std::string Base64Encode(std::string_view data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8)
            | static_cast<uint8_t>(data[i + 2]);
        out += cB64[(v >> 18) & 63];
        out += cB64[(v >> 12) & 63];
        out += cB64[(v >> 6) & 63];
        out += cB64[v & 63];
    }
    if (size_t rest = data.size() - i; rest > 0) {
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (rest == 2) {
            v |= static_cast<uint8_t>(data[i + 1]) << 8;
        }
        out += cB64[(v >> 18) & 63];
        out += cB64[(v >> 12) & 63];
        out += rest == 2 ? cB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64Encode(const std::vector<uint8_t>& data)
{
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text)
{
    static const auto table = [] {
        std::array<int8_t, 256> t {};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) {
            t[static_cast<uint8_t>(cB64[i])] = static_cast<int8_t>(i);
        }
        return t;
    }();

    // Line breaks are ignored, as MIME-wrapped input has them.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            clean += c;
        }
    }
    if (clean.size() % 4 != 0) {
        return nuverrors::Fail(nuverrors::New("illegal base64 data: bad length"));
    }
    std::vector<uint8_t> out;
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=' && i + 4 == clean.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = table[static_cast<uint8_t>(c)]) < 0) {
                return nuverrors::Fail(nuverrors::Errorf("illegal base64 data at input byte {}", i + k));
            }
        }
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) {
            out.push_back(static_cast<uint8_t>(n >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<uint8_t>(n));
        }
    }
    return out;
}

// ---- Timestamp ----

Timestamp Timestamp::FromSysTime(std::chrono::system_clock::time_point tp, int32_t offsetSeconds)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    Timestamp t;
    t.seconds = floorDiv(ns, cNanosPerSecond);
    t.nanos = static_cast<int32_t>(ns - t.seconds * cNanosPerSecond);
    t.offsetSeconds = offsetSeconds;
    return t;
}

std::chrono::system_clock::time_point Timestamp::ToSysTime() const
{
    using namespace std::chrono;
    int64_t s, n;
    normalise(seconds, nanos, s, n);
    // Clamp to what the clock can hold (about 292 years around 1970).
    constexpr int64_t cLimit = std::numeric_limits<int64_t>::max() / cNanosPerSecond - 1;
    s = std::clamp<int64_t>(s, -cLimit, cLimit);
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(s * cNanosPerSecond + n)));
}

std::string Timestamp::String() const
{
    int64_t secs, nanosNorm;
    normalise(seconds, nanos, secs, nanosNorm);
    int64_t offset = offsetSeconds;
    int64_t local;
    if (__builtin_add_overflow(secs, offset, &local)) {
        // Only a hand-made value gets here; show it in UTC rather than wrap.
        local = secs;
        offset = 0;
    }
    int64_t days = floorDiv(local, 86400);
    int64_t sod = local % 86400; // not local - days * 86400, which overflows at the ends
    if (sod < 0) {
        sod += 86400;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
    if (nanosNorm != 0) {
        auto frac = fmt::format("{:09}", nanosNorm);
        while (frac.back() == '0') {
            frac.pop_back();
        }
        out += '.';
        out += frac;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        int64_t off = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    }
    return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view s)
{
    auto bad = [&] {
        return nuverrors::Fail(nuverrors::Errorf("parsing time \"{}\" as RFC 3339: bad format", s));
    };
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > s.size()) {
            return false;
        }
        out = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') {
                return false;
            }
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int year, mon, day, hh, mm, ss;
    if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-'
        || !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hh) || s[13] != ':'
        || !digits(14, 2, mm) || s[16] != ':' || !digits(17, 2, ss)) {
        return bad();
    }
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (pos - start < 9) {
                frac = frac * 10 + (s[pos] - '0');
            }
            ++pos;
        }
        size_t n = pos - start;
        if (n == 0) {
            return bad();
        }
        for (size_t k = n; k < 9; ++k) {
            frac *= 10;
        }
        nanos = static_cast<int32_t>(frac);
    }
    int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)
            || oh > 23 || om > 59) {
            return bad();
        }
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) {
        return bad();
    }
    static constexpr int cDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon < 1 || mon > 12 || day < 1 || day > cDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23
        || mm > 59 || ss > 59) {
        return nuverrors::Fail(nuverrors::Errorf("parsing time \"{}\": value out of range", s));
    }
    Timestamp t;
    t.seconds = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600
        + mm * 60 + ss - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

// ---- Writer ----

void Writer::prefix()
{
    if (mAfterKey) {
        mAfterKey = false;
        return;
    }
    if (!mHasItems.empty()) {
        if (mHasItems.back()) {
            mOut += ',';
        }
        mHasItems.back() = true;
    }
}

void Writer::Int(int64_t v)
{
    prefix();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    mOut.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v)
{
    prefix();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    mOut.append(buf, res.ptr);
}

void Writer::Double(double v)
{
    prefix();
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity.
        mOut += "null";
        return;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof(buf), v);
    mOut.append(buf, res.ptr);
}

void Writer::String(std::string_view v)
{
    prefix();
    mOut += '"';
    for (size_t i = 0; i < v.size();) {
        auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Fast path for plain ASCII runs.
            size_t j = plainRunEnd(v, i + 1);
            mOut.append(v.substr(i, j - i));
            i = j;
            continue;
        }
        switch (c) {
        case '"': mOut += "\\\""; ++i; continue;
        case '\\': mOut += "\\\\"; ++i; continue;
        case '\n': mOut += "\\n"; ++i; continue;
        case '\r': mOut += "\\r"; ++i; continue;
        case '\t': mOut += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            mOut += fmt::format("\\u{:04x}", c);
            ++i;
            continue;
        }
        i += appendSequence(mOut, v, i);
    }
    mOut += '"';
}

void Writer::Raw(std::string_view text)
{
    if (text.empty()) {
        Null();
        return;
    }
    prefix();
    // Raw text read by this codec may carry invalid bytes inside its strings.
    AppendValidUTF8(mOut, text);
}

void Writer::BeginObject()
{
    prefix();
    mOut += '{';
    mHasItems.push_back(false);
}

void Writer::Key(std::string_view key)
{
    String(key);
    mOut += ':';
    mAfterKey = true;
}

void Writer::EndObject()
{
    mOut += '}';
    mHasItems.pop_back();
}

void Writer::BeginArray()
{
    prefix();
    mOut += '[';
    mHasItems.push_back(false);
}

void Writer::EndArray()
{
    mOut += ']';
    mHasItems.pop_back();
}

// ---- Reader ----

void Reader::skipSpace()
{
    while (mPos < mText.size()) {
        char c = mText[mPos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            break;
        }
        ++mPos;
    }
}

Reader::Kind Reader::Peek()
{
    skipSpace();
    if (mPos >= mText.size()) {
        return Kind::End;
    }
    switch (mText[mPos]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Kind::Number;
    default: return Kind::Invalid;
    }
}

std::string_view Reader::KindName(Kind kind)
{
    switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::End: return "end of input";
    default: return "invalid value";
    }
}

std::string Reader::Path() const
{
    std::string out;
    for (const auto& step : mPath) {
        if (step.isIndex) {
            out += '[';
            out += std::to_string(step.index);
            out += ']';
            continue;
        }
        if (!out.empty()) {
            out += '.';
        }
        out += step.key;
    }
    return out;
}

Error Reader::syntaxError()
{
    if (mPos >= mText.size()) {
        return nuverrors::New("json: unexpected end of JSON input");
    }
    auto c = static_cast<unsigned char>(mText[mPos]);
    if (c >= 0x20 && c < 0x7F) {
        return nuverrors::Errorf("json: invalid character '{}' at offset {}", static_cast<char>(c), mPos);
    }
    return nuverrors::Errorf("json: invalid byte 0x{:02x} at offset {}", c, mPos);
}

Error Reader::enter()
{
    if (++mDepth > cMaxDepth) {
        return nuverrors::New("json: exceeded max depth");
    }
    return {};
}

Error Reader::TypeError(std::string_view what, std::string_view type)
{
    if (what == "end of input" || what == "invalid value") {
        return syntaxError();
    }
    auto path = Path();
    if (path.empty()) {
        return nuverrors::Errorf("json: cannot unmarshal {} into value of type {}", what, type);
    }
    return nuverrors::Errorf("json: cannot unmarshal {} into \"{}\" of type {}", what, path, type);
}

Error Reader::Fail(std::string message)
{
    auto path = Path();
    if (path.empty()) {
        return nuverrors::New(std::move(message));
    }
    return nuverrors::Errorf("{} at \"{}\"", message, path);
}

Error Reader::readLiteral(std::string_view literal)
{
    // The error points at the first byte that differs, or at the end.
    for (char c : literal) {
        if (mPos >= mText.size() || mText[mPos] != c) {
            return syntaxError();
        }
        ++mPos;
    }
    return {};
}

Error Reader::ReadNull()
{
    skipSpace();
    return readLiteral("null");
}

Result<bool> Reader::ReadBool()
{
    skipSpace();
    const bool value = mPos < mText.size() && mText[mPos] == 't';
    if (auto err = readLiteral(value ? "true" : "false"); err) {
        return nuverrors::Fail(err);
    }
    return value;
}

Result<std::string_view> Reader::ReadNumber()
{
    skipSpace();
    size_t start = mPos;
    auto isDigit = [&](size_t p) { return p < mText.size() && mText[p] >= '0' && mText[p] <= '9'; };
    if (mPos < mText.size() && mText[mPos] == '-') {
        ++mPos;
    }
    if (!isDigit(mPos)) {
        return nuverrors::Fail(syntaxError());
    }
    if (mText[mPos] == '0') {
        ++mPos;
    } else {
        while (isDigit(mPos)) {
            ++mPos;
        }
    }
    if (mPos < mText.size() && mText[mPos] == '.') {
        ++mPos;
        if (!isDigit(mPos)) {
            return nuverrors::Fail(syntaxError());
        }
        while (isDigit(mPos)) {
            ++mPos;
        }
    }
    if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
        ++mPos;
        if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) {
            ++mPos;
        }
        if (!isDigit(mPos)) {
            return nuverrors::Fail(syntaxError());
        }
        while (isDigit(mPos)) {
            ++mPos;
        }
    }
    return mText.substr(start, mPos - start);
}

Error Reader::ReadString(std::string& out)
{
    skipSpace();
    if (mPos >= mText.size() || mText[mPos] != '"') {
        return syntaxError();
    }
    ++mPos;
    out.clear();
    auto hex4 = [&](size_t p, uint32_t& v) {
        if (p + 4 > mText.size()) {
            return false;
        }
        v = 0;
        for (size_t i = p; i < p + 4; ++i) {
            char c = mText[i];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    };
    while (mPos < mText.size()) {
        auto c = static_cast<unsigned char>(mText[mPos]);
        if (c == '"') {
            ++mPos;
            return {};
        }
        if (c < 0x20) {
            return syntaxError();
        }
        if (c == '\\') {
            if (mPos + 1 >= mText.size()) {
                mPos = mText.size();
                return syntaxError();
            }
            char e = mText[mPos + 1];
            mPos += 2;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!hex4(mPos, cp)) {
                    return syntaxError();
                }
                mPos += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t lo;
                    if (mPos + 1 < mText.size() && mText[mPos] == '\\' && mText[mPos + 1] == 'u' && hex4(mPos + 2, lo)
                        && lo >= 0xDC00 && lo < 0xE000) {
                        mPos += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        cp = 0xFFFD; // lone surrogate
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                appendUTF8(out, cp);
                break;
            }
            default: mPos -= 1; return syntaxError();
            }
            continue;
        }
        if (c < 0x80) {
            size_t j = plainRunEnd(mText, mPos + 1);
            out.append(mText.substr(mPos, j - mPos));
            mPos = j;
            continue;
        }
        mPos += appendSequence(out, mText, mPos);
    }
    return syntaxError();
}

Error Reader::readKey(std::string& scratch, std::string_view& key)
{
    // Plain printable ASCII up to the closing quote needs no decoding.
    size_t end = mPos + 1;
    while (end < mText.size()) {
        auto c = static_cast<unsigned char>(mText[end]);
        if (c < 0x20 || c >= 0x80 || c == '\\' || c == '"') {
            break;
        }
        ++end;
    }
    if (end < mText.size() && mText[end] == '"') {
        key = mText.substr(mPos + 1, end - mPos - 1);
        mPos = end + 1;
        return {};
    }
    if (auto err = ReadString(scratch); err) {
        return err;
    }
    key = scratch;
    return {};
}

Error Reader::skipString()
{
    skipSpace();
    if (mPos >= mText.size() || mText[mPos] != '"') {
        return syntaxError();
    }
    ++mPos;
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    while (mPos < mText.size()) {
        auto c = static_cast<unsigned char>(mText[mPos]);
        if (c == '"') {
            ++mPos;
            return {};
        }
        if (c < 0x20) {
            return syntaxError();
        }
        if (c != '\\') {
            ++mPos;
            continue;
        }
        if (mPos + 1 >= mText.size()) {
            mPos = mText.size();
            return syntaxError();
        }
        ++mPos;
        switch (mText[mPos]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++mPos; break;
        case 'u':
            ++mPos;
            for (int k = 0; k < 4; ++k, ++mPos) {
                if (mPos >= mText.size() || !isHex(mText[mPos])) {
                    return syntaxError();
                }
            }
            break;
        default: return syntaxError();
        }
    }
    return syntaxError();
}

Result<std::string_view> Reader::ReadRaw()
{
    auto kind = Peek();
    size_t start = mPos;
    Error err;
    switch (kind) {
    case Kind::Null: err = ReadNull(); break;
    case Kind::Bool: err = nuverrors::ErrOf(ReadBool()); break;
    case Kind::Number: err = nuverrors::ErrOf(ReadNumber()); break;
    case Kind::String: err = skipString(); break;
    case Kind::Array: err = ReadArray([&](size_t) { return Skip(); }); break;
    case Kind::Object: err = ReadObject([&](std::string_view) { return Skip(); }); break;
    default: err = syntaxError(); break;
    }
    if (err) {
        return nuverrors::Fail(err);
    }
    return mText.substr(start, mPos - start);
}

Error Reader::Finish()
{
    skipSpace();
    if (mPos != mText.size()) {
        return syntaxError();
    }
    return {};
}

Result<double> ParseDouble(std::string_view literal)
{
    double d = 0;
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec == std::errc() && ptr == literal.data() + literal.size()) {
        return d;
    }
    if (ec == std::errc::result_out_of_range) {
        // Either too large or too small; only the C library tells which. The
        // C locale keeps the decimal point a point whatever the process set.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        std::string buf(literal);
        char* end = nullptr;
        errno = 0;
        double v = cLocale != nullptr ? strtod_l(buf.c_str(), &end, cLocale) : std::strtod(buf.c_str(), &end);
        if (end == buf.c_str() + buf.size() && !std::isinf(v)) {
            return v;
        }
    }
    return nuverrors::Fail(nuverrors::Errorf("number {} out of range", literal));
}

Error Codec<std::vector<uint8_t>>::Read(Reader& r, std::vector<uint8_t>& v)
{
    bool isNull = false;
    if (auto err = detail::ReadStart(r, Reader::Kind::String, "[]byte", isNull); err) {
        return err;
    }
    if (isNull) {
        v.clear();
        return {};
    }
    std::string s;
    if (auto err = r.ReadString(s); err) {
        return err;
    }
    auto data = Base64Decode(s);
    if (!data) {
        return r.Fail(data.error().Text());
    }
    v = std::move(*data);
    return {};
}

Error Codec<RawJSON>::Read(Reader& r, RawJSON& v)
{
    auto raw = r.ReadRaw();
    if (!raw) {
        return raw.error();
    }
    v.text.assign(*raw);
    return {};
}

Error Codec<Timestamp>::Read(Reader& r, Timestamp& v)
{
    bool isNull = false;
    if (auto err = detail::ReadStart(r, Reader::Kind::String, "time", isNull); err || isNull) {
        return err;
    }
    std::string s;
    if (auto err = r.ReadString(s); err) {
        return err;
    }
    auto t = Timestamp::Parse(s);
    if (!t) {
        return r.Fail(t.error().Text());
    }
    v = *t;
    return {};
}

void PrintTo(const Secret&, std::ostream* os)
{
    *os << cSecretMask;
}

template struct Record<RawJSON>;
template struct Record<Timestamp>;
template struct Record<Secret>;
template struct Record<std::string>;

namespace detail {

void printText(std::ostream* os, std::string_view text)
{
    *os << text;
}

namespace {

constexpr std::string_view cKelvinSign = "\xE2\x84\xAA"; // folds to k
constexpr std::string_view cLongS = "\xC5\xBF";          // folds to s

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the non-ASCII sequence at s[i] that folds to the ASCII letter c, or 0.
size_t foldsTo(std::string_view s, size_t i, char c)
{
    auto rest = s.substr(i);
    if (c == 'k' && rest.starts_with(cKelvinSign)) {
        return cKelvinSign.size();
    }
    if (c == 's' && rest.starts_with(cLongS)) {
        return cLongS.size();
    }
    return 0;
}

} // namespace

bool EqualFold(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        char x = lowerASCII(a[i]);
        char y = lowerASCII(b[j]);
        if (x == y) {
            ++i;
            ++j;
            continue;
        }
        // Two letters outside ASCII fold to ASCII ones: the Kelvin sign and the long s.
        if (size_t n = foldsTo(a, i, y); n > 0) {
            i += n;
            ++j;
            continue;
        }
        if (size_t n = foldsTo(b, j, x); n > 0) {
            ++i;
            j += n;
            continue;
        }
        return false;
    }
    return i == a.size() && j == b.size();
}

} // namespace detail

} // namespace nuv::json
