#include "common/json/codec.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>

#include <locale.h>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuv::json {

namespace {

// Nesting limits. Skipped and raw values are followed without recursion, so
// only the levels decoded into records cost stack: about 1 KiB each in the
// sanitizer build, far less otherwise. No record type nests that deep, but one
// that holds itself would recurse once per level of the text; its cap keeps
// that within a 256 KiB thread stack.
constexpr int cMaxDepth = 512;
constexpr int cMaxDecodedDepth = 64;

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

constexpr uint64_t cOnes = 0x0101010101010101ull;
constexpr uint64_t cHighs = 0x8080808080808080ull;

// The high bit of every byte of w that ends a plain run of string text: control
// bytes, '"' and '\\', and with StopAtHigh the bytes from 0x80 on (which need
// UTF-8 validation). The lowest set bit is exact; bits above it may be false
// (a borrow runs upwards only from a byte that is a hit).
template <bool StopAtHigh>
uint64_t stopBits(uint64_t w)
{
    const uint64_t quote = w ^ (cOnes * '"');
    const uint64_t backslash = w ^ (cOnes * '\\');
    if constexpr (StopAtHigh) {
        // A byte below 0x80 that is '"' or '\\' becomes 0 and borrows; a byte
        // from 0x80 on is a hit through w itself, so no masking with ~w is needed.
        return ((w - cOnes * 0x20) | w | (quote - cOnes) | (backslash - cOnes)) & cHighs;
    } else {
        return (((w - cOnes * 0x20) & ~w) | ((quote - cOnes) & ~quote) | ((backslash - cOnes) & ~backslash)) & cHighs;
    }
}

// What a byte is inside a JSON string, taken alone.
enum ByteClass : uint8_t { cPlain, cStop, cHigh }; // cStop: control bytes, '"' and '\\'
constexpr auto cByteClass = [] {
    std::array<ByteClass, 256> t {};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= 0x80 ? cHigh : (c < 0x20 || c == '"' || c == '\\') ? cStop : cPlain;
    }
    return t;
}();

#if defined(__SSE2__)
// The same as stopBits, for sixteen bytes: one bit per byte, in byte order.
template <bool StopAtHigh>
unsigned stopMask(__m128i v)
{
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_max_epu8(v, below), below)); // unsigned v <= 0x1F
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if constexpr (StopAtHigh) {
        mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    }
    return mask;
}
#endif

// End of the run from i on without control bytes, '"' and '\\' (and with
// StopAtHigh without bytes from 0x80 on), sixteen or eight bytes at a time.
template <bool StopAtHigh>
size_t plainRunEnd(std::string_view s, size_t i)
{
    const char* p = s.data();
    const size_t n = s.size();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (unsigned mask = stopMask<StopAtHigh>(v); mask != 0) {
            return i + static_cast<size_t>(std::countr_zero(mask));
        }
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (uint64_t bits = stopBits<StopAtHigh>(w); bits != 0) {
            if constexpr (std::endian::native == std::endian::little) {
                return i + static_cast<size_t>(std::countr_zero(bits) / 8);
            }
            break;
        }
    }
    while (i < n
           && (StopAtHigh ? cByteClass[static_cast<unsigned char>(p[i])] == cPlain
                          : cByteClass[static_cast<unsigned char>(p[i])] != cStop)) {
        ++i;
    }
    return i;
}

// End of the run from i on that a JSON string holds as it is: printable ASCII
// other than '"' and '\\', and valid UTF-8 sequences.
size_t cleanRunEnd(std::string_view s, size_t i)
{
    for (;;) {
        i = plainRunEnd<true>(s, i);
        if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) {
            return i;
        }
        size_t n = utf8SeqLen(s, i);
        if (n == 0) {
            return i;
        }
        i += n;
    }
}

// End of the run of ASCII bytes from i on.
size_t asciiRunEnd(std::string_view s, size_t i)
{
    const char* p = s.data();
    const size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & cHighs) != 0) {
            break;
        }
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) {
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

// Calls append with the runs of s that are valid UTF-8, and with U+FFFD for
// every byte that starts no valid sequence.
template <class Append>
void forEachValidRun(std::string_view s, Append&& append)
{
    for (size_t i = 0; i < s.size();) {
        size_t j = asciiRunEnd(s, i);
        while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) {
            size_t n = utf8SeqLen(s, j);
            if (n == 0) {
                break;
            }
            j = asciiRunEnd(s, j + n);
        }
        append(s.substr(i, j - i));
        if (j < s.size()) {
            append(cReplacement);
            ++j;
        }
        i = j;
    }
}

constexpr char cB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits of input.
constexpr auto cB64Pairs = [] {
    std::array<std::array<char, 2>, 4096> t {};
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = {cB64[i >> 6], cB64[i & 63]};
    }
    return t;
}();

// The value of a character at each of the four places of a group, shifted into
// place; a byte outside the alphabet sets cB64Bad.
constexpr uint32_t cB64Bad = 1u << 24;
constexpr auto cB64Values = [] {
    std::array<std::array<uint32_t, 256>, 4> t {};
    for (auto& place : t) {
        place.fill(cB64Bad);
    }
    for (uint32_t i = 0; i < 64; ++i) {
        auto c = static_cast<uint8_t>(cB64[i]);
        t[0][c] = i << 18;
        t[1][c] = i << 12;
        t[2][c] = i << 6;
        t[3][c] = i;
    }
    return t;
}();

size_t base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of in[0, n) at out; returns the end.
char* encodeBase64(const uint8_t* in, size_t n, char* out)
{
    size_t i = 0;
    // Six bytes at a time read as eight, while at least two more follow.
    for (; i + 8 <= n; i += 6, out += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        if constexpr (std::endian::native == std::endian::little) {
            w = __builtin_bswap64(w);
        }
        std::memcpy(out, cB64Pairs[(w >> 52) & 0xFFF].data(), 2);
        std::memcpy(out + 2, cB64Pairs[(w >> 40) & 0xFFF].data(), 2);
        std::memcpy(out + 4, cB64Pairs[(w >> 28) & 0xFFF].data(), 2);
        std::memcpy(out + 6, cB64Pairs[(w >> 16) & 0xFFF].data(), 2);
    }
    for (; i + 3 <= n; i += 3, out += 4) {
        const uint32_t v = (uint32_t {in[i]} << 16) | (uint32_t {in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, cB64Pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, cB64Pairs[v & 0xFFF].data(), 2);
    }
    if (size_t rest = n - i; rest > 0) {
        const uint32_t v = (uint32_t {in[i]} << 16) | (rest == 2 ? uint32_t {in[i + 1]} << 8 : 0);
        *out++ = cB64[(v >> 18) & 63];
        *out++ = cB64[(v >> 12) & 63];
        *out++ = rest == 2 ? cB64[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

// Why a base64 text did not decode: a length that is no multiple of four, or
// the offset of the first bad byte (counted without line breaks).
struct Base64Failure {
    bool badLength = false;
    size_t at = 0;

    std::string Text() const
    {
        return badLength ? std::string("illegal base64 data: bad length")
                         : fmt::format("illegal base64 data at input byte {}", at);
    }
};

// Strict and fast: groups of four characters into the pre-sized output, their
// bytes stored a word at a time (the extra bytes are overwritten by the next
// group). Fails on anything else, line breaks included.
bool decodeBase64Plain(std::string_view text, std::vector<uint8_t>& out)
{
    const size_t n = text.size();
    if (n % 4 != 0) {
        return false;
    }
    if (n == 0) {
        out.clear();
        return true;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t pad = p[n - 1] != '=' ? 0 : p[n - 2] != '=' ? 1 : 2;
    out.resize(n / 4 * 3 - pad);
    uint8_t* o = out.data();
    const auto& v = cB64Values;
    const uint8_t* last = p + n - 4;
    // Two groups at a time: six bytes stored as eight, while two more groups
    // follow to overwrite the extra bytes.
    for (; p + 8 < last; p += 8, o += 6) {
        const uint64_t x = v[0][p[0]] | v[1][p[1]] | v[2][p[2]] | v[3][p[3]];
        const uint64_t y = v[0][p[4]] | v[1][p[5]] | v[2][p[6]] | v[3][p[7]];
        if (((x | y) & cB64Bad) != 0) {
            return false;
        }
        const uint64_t both = (x << 40) | (y << 16);
        const uint64_t be = std::endian::native == std::endian::little ? __builtin_bswap64(both) : both;
        std::memcpy(o, &be, 8);
    }
    for (; p < last; p += 4, o += 3) {
        const uint32_t x = v[0][p[0]] | v[1][p[1]] | v[2][p[2]] | v[3][p[3]];
        if ((x & cB64Bad) != 0) {
            return false;
        }
        const uint32_t be = std::endian::native == std::endian::little ? __builtin_bswap32(x << 8) : x << 8;
        std::memcpy(o, &be, 4);
    }
    const uint32_t x = v[0][p[0]] | v[1][p[1]] | (pad == 2 ? 0 : v[2][p[2]]) | (pad >= 1 ? 0 : v[3][p[3]]);
    if ((x & cB64Bad) != 0) {
        return false;
    }
    o[0] = static_cast<uint8_t>(x >> 16);
    if (pad < 2) {
        o[1] = static_cast<uint8_t>(x >> 8);
    }
    if (pad < 1) {
        o[2] = static_cast<uint8_t>(x);
    }
    return true;
}

// Standard base64 with padding; line breaks are ignored, as MIME-wrapped input
// has them. Replaces out.
std::optional<Base64Failure> decodeBase64(std::string_view text, std::vector<uint8_t>& out)
{
    if (decodeBase64Plain(text, out)) {
        return std::nullopt;
    }
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            clean += c;
        }
    }
    if (clean.size() % 4 != 0) {
        return Base64Failure {true, 0};
    }
    out.clear();
    out.reserve(clean.size() / 4 * 3);
    for (size_t i = 0; i < clean.size(); i += 4) {
        uint32_t x = 0;
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            auto c = static_cast<uint8_t>(clean[i + k]);
            if (c == '=' && i + 4 == clean.size() && k >= 2) {
                ++pad;
                continue;
            }
            uint32_t value = cB64Values[k][c];
            if (pad > 0 || (value & cB64Bad) != 0) {
                return Base64Failure {false, i + k};
            }
            x |= value;
        }
        out.push_back(static_cast<uint8_t>(x >> 16));
        if (pad < 2) {
            out.push_back(static_cast<uint8_t>(x >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<uint8_t>(x));
        }
    }
    return std::nullopt;
}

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
    forEachValidRun(s, [&](std::string_view run) { out.append(run); });
}

// ---- base64 ----

std::string Base64Encode(std::string_view data)
{
    // The size given to the callback is not used: GCC 12 passes the new
    // capacity there when the string grows.
    std::string out;
    const size_t size = base64Size(data.size());
    out.resize_and_overwrite(size, [&](char* p, size_t) {
        encodeBase64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), p);
        return size;
    });
    return out;
}

std::string Base64Encode(const std::vector<uint8_t>& data)
{
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text)
{
    std::vector<uint8_t> out;
    if (auto failure = decodeBase64(text, out)) {
        return nuverrors::New(failure->Text());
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
    std::string out = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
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
    auto bad = [&] { return nuverrors::Errorf("parsing time \"{}\" as RFC 3339: bad format", s); };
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
    if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' || !digits(8, 2, day)
        || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hh) || s[13] != ':' || !digits(14, 2, mm) || s[16] != ':'
        || !digits(17, 2, ss)) {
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
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23
            || om > 59) {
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
    if (mon < 1 || mon > 12 || day < 1 || day > cDays[mon - 1] || (mon == 2 && day == 29 && !leap) || hh > 23 || mm > 59
        || ss > 59) {
        return nuverrors::Errorf("parsing time \"{}\": value out of range", s);
    }
    Timestamp t;
    t.seconds = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600
              + mm * 60 + ss - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

// ---- Writer ----

Writer::Writer(Secrets secrets, size_t capacity) : mSecrets(secrets) { grow(std::max(capacity, cInitialCapacity)); }

void Writer::grow(size_t n)
{
    const size_t size = std::max(mOut.size() * 2, mSize + n);
    // The new bytes stay unset: they are room, written before they are text.
    // The size given to the callback is not used: see Base64Encode.
    mOut.resize_and_overwrite(size, [size](char*, size_t) { return size; });
}

std::string Writer::Take()
{
    mOut.resize(mSize);
    // A text much smaller than the room it was given (a size hint from a larger
    // one) does not keep that room.
    if (mOut.capacity() > 2 * mSize + cInitialCapacity) {
        mOut.shrink_to_fit();
    }
    mSize = 0;
    return std::move(mOut);
}

void Writer::Int(int64_t v)
{
    separate();
    char* p = room(24);
    mSize += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
    mNeedComma = true;
}

void Writer::Uint(uint64_t v)
{
    separate();
    char* p = room(24);
    mSize += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
    mNeedComma = true;
}

void Writer::Double(double v)
{
    separate();
    mNeedComma = true;
    if (!std::isfinite(v)) {
        // JSON has no NaN or infinity.
        put("null");
        return;
    }
    char* p = room(32);
    mSize += static_cast<size_t>(std::to_chars(p, p + 32, v).ptr - p);
}

void Writer::appendString(std::string_view v)
{
    // Most strings need no escape: copy them while checking, many bytes at a time.
    const char* in = v.data();
    const size_t n = v.size();
    char* out = room(n + 2) + 1;
    out[-1] = '"';
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (stopMask<true>(chunk) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), chunk);
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        if (stopBits<true>(w) != 0) {
            break;
        }
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n && cByteClass[static_cast<unsigned char>(in[i])] == cPlain; ++i) {
        out[i] = in[i];
    }
    if (i == n) {
        out[n] = '"';
        mSize += n + 2;
        return;
    }
    mSize += i + 1;
    appendEscaped(v.substr(i));
    put('"');
}

void Writer::appendEscaped(std::string_view v)
{
    for (size_t i = 0;;) {
        // Runs that need no escape and are valid UTF-8 go out as they are.
        const size_t j = cleanRunEnd(v, i);
        put(v.substr(i, j - i));
        if (j >= v.size()) {
            return;
        }
        const auto c = static_cast<unsigned char>(v[j]);
        i = j + 1;
        switch (c) {
        case '"':
            put("\\\"");
            break;
        case '\\':
            put("\\\\");
            break;
        case '\n':
            put("\\n");
            break;
        case '\r':
            put("\\r");
            break;
        case '\t':
            put("\\t");
            break;
        default:
            if (c < 0x20) {
                static constexpr char cHex[] = "0123456789abcdef";
                const char esc[] = {'\\', 'u', '0', '0', cHex[c >> 4], cHex[c & 15]};
                put(std::string_view(esc, sizeof(esc)));
            } else {
                put(cReplacement); // a byte that starts no valid sequence
            }
            break;
        }
    }
}

void Writer::String(std::string_view v)
{
    separate();
    appendString(v);
    mNeedComma = true;
}

void Writer::Bytes(std::span<const uint8_t> data)
{
    separate();
    const size_t size = base64Size(data.size());
    char* p = room(size + 2);
    p[0] = '"';
    encodeBase64(data.data(), data.size(), p + 1);
    p[size + 1] = '"';
    mSize += size + 2;
    mNeedComma = true;
}

void Writer::Raw(std::string_view text)
{
    if (text.empty()) {
        Null();
        return;
    }
    separate();
    // Raw text read by this codec may carry invalid bytes inside its strings.
    forEachValidRun(text, [&](std::string_view run) { put(run); });
    mNeedComma = true;
}

void Writer::Key(std::string_view key)
{
    separate();
    appendString(key);
    put(':');
    mNeedComma = false;
}

// ---- Reader ----

void Reader::growPath() { mPath.resize(mPath.size() * 2 + 8); }

void Reader::skipSpaceRun()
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
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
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
    case '9':
        return Kind::Number;
    default:
        return Kind::Invalid;
    }
}

std::string_view Reader::KindName(Kind kind)
{
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "bool";
    case Kind::Number:
        return "number";
    case Kind::String:
        return "string";
    case Kind::Array:
        return "array";
    case Kind::Object:
        return "object";
    case Kind::End:
        return "end of input";
    default:
        return "invalid value";
    }
}

std::string Reader::Path() const
{
    std::string out;
    for (size_t i = 0; i < mPathSize; ++i) {
        const auto& step = mPath[i];
        if (step.key == nullptr) {
            out += '[';
            out += std::to_string(step.size);
            out += ']';
            continue;
        }
        if (!out.empty()) {
            out += '.';
        }
        out.append(step.key, step.size);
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

Error Reader::enter(bool decoded)
{
    // A container being decoded has only decoded ones around it: skipping
    // never decodes.
    if (++mDepth > (decoded ? cMaxDecodedDepth : cMaxDepth)) {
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
        return err;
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
        return syntaxError();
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
            return syntaxError();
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
            return syntaxError();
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
    const size_t end = cleanRunEnd(mText, mPos);
    out.assign(mText.data() + mPos, end - mPos);
    mPos = end;
    if (end < mText.size() && mText[end] == '"') {
        ++mPos;
        return {};
    }
    return readStringRest(out);
}

Result<std::string_view> Reader::ReadStringView(std::string& scratch)
{
    skipSpace();
    if (mPos >= mText.size() || mText[mPos] != '"') {
        return syntaxError();
    }
    const size_t start = mPos + 1;
    const size_t end = cleanRunEnd(mText, start);
    if (end < mText.size() && mText[end] == '"') {
        mPos = end + 1;
        return mText.substr(start, end - start);
    }
    scratch.assign(mText.data() + start, end - start);
    mPos = end;
    if (auto err = readStringRest(scratch); err) {
        return err;
    }
    return std::string_view(scratch);
}

Error Reader::readStringRest(std::string& out)
{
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
        const size_t end = cleanRunEnd(mText, mPos);
        out.append(mText.data() + mPos, end - mPos);
        mPos = end;
        if (mPos >= mText.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(mText[mPos]);
        if (c == '"') {
            ++mPos;
            return {};
        }
        if (c < 0x20) {
            return syntaxError();
        }
        if (c != '\\') {
            // A byte that starts no valid UTF-8 sequence.
            out += cReplacement;
            ++mPos;
            continue;
        }
        if (mPos + 1 >= mText.size()) {
            mPos = mText.size();
            return syntaxError();
        }
        char e = mText[mPos + 1];
        mPos += 2;
        switch (e) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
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
        default:
            mPos -= 1;
            return syntaxError();
        }
    }
    return syntaxError();
}

Error Reader::readKey(std::string& scratch, std::string_view& key)
{
    const size_t start = mPos + 1;                      // past the quote the caller saw
    const size_t end = plainRunEnd<true>(mText, start); // keys are ASCII
    if (end < mText.size() && mText[end] == '"') {
        key = mText.substr(start, end - start);
        mPos = end + 1;
        return {};
    }
    auto text = ReadStringView(scratch);
    if (!text) {
        return text.error();
    }
    key = *text;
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
        mPos = plainRunEnd<false>(mText, mPos);
        if (mPos >= mText.size()) {
            break;
        }
        auto c = static_cast<unsigned char>(mText[mPos]);
        if (c == '"') {
            ++mPos;
            return {};
        }
        if (c < 0x20) {
            return syntaxError();
        }
        // A backslash.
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
        case 't':
            ++mPos;
            break;
        case 'u':
            ++mPos;
            for (int k = 0; k < 4; ++k, ++mPos) {
                if (mPos >= mText.size() || !isHex(mText[mPos])) {
                    return syntaxError();
                }
            }
            break;
        default:
            return syntaxError();
        }
    }
    return syntaxError();
}

Error Reader::skipValue()
{
    // The kinds of the containers this value opened, innermost last: a value
    // nested up to the depth limit costs a few bytes here, not a stack frame.
    std::bitset<cMaxDepth> isObject;
    size_t open = 0;
    std::string scratch;
    enum class Next { Value, Key, AfterValue } next = Next::Value;
    for (;;) {
        switch (next) {
        case Next::Value: {
            const auto kind = Peek();
            if (kind == Kind::Array || kind == Kind::Object) {
                if (auto err = enter(false); err) {
                    return err;
                }
                const bool object = kind == Kind::Object;
                isObject[open++] = object;
                ++mPos;
                skipSpace();
                if (mPos < mText.size() && mText[mPos] == (object ? '}' : ']')) {
                    ++mPos;
                    leave();
                    --open;
                    next = Next::AfterValue;
                } else {
                    next = object ? Next::Key : Next::Value;
                }
                continue;
            }
            Error err;
            switch (kind) {
            case Kind::Null:
                err = ReadNull();
                break;
            case Kind::Bool:
                err = nuverrors::ErrOf(ReadBool());
                break;
            case Kind::Number:
                err = nuverrors::ErrOf(ReadNumber());
                break;
            case Kind::String:
                err = skipString();
                break;
            default:
                err = syntaxError();
                break;
            }
            if (err) {
                return err;
            }
            next = Next::AfterValue;
            continue;
        }
        case Next::Key: {
            skipSpace();
            if (mPos >= mText.size() || mText[mPos] != '"') {
                return syntaxError();
            }
            std::string_view key;
            if (auto err = readKey(scratch, key); err) {
                return err;
            }
            skipSpace();
            if (mPos >= mText.size() || mText[mPos] != ':') {
                return syntaxError();
            }
            ++mPos;
            next = Next::Value;
            continue;
        }
        case Next::AfterValue: {
            if (open == 0) {
                return {};
            }
            skipSpace();
            if (mPos >= mText.size()) {
                return syntaxError();
            }
            const bool object = isObject[open - 1];
            if (mText[mPos] == ',') {
                ++mPos;
                next = object ? Next::Key : Next::Value;
                continue;
            }
            if (mText[mPos] == (object ? '}' : ']')) {
                ++mPos;
                leave();
                --open;
                continue;
            }
            return syntaxError();
        }
        }
    }
}

Result<std::string_view> Reader::ReadRaw()
{
    return Capture([&] { return skipValue(); });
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
    return nuverrors::Errorf("number {} out of range", literal);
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
    std::string scratch;
    auto text = r.ReadStringView(scratch);
    if (!text) {
        return text.error();
    }
    if (auto failure = decodeBase64(*text, v)) {
        return r.Fail(failure->Text());
    }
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
    std::string scratch;
    auto text = r.ReadStringView(scratch);
    if (!text) {
        return text.error();
    }
    auto t = Timestamp::Parse(*text);
    if (!t) {
        return r.Fail(t.error().Text());
    }
    v = *t;
    return {};
}

void PrintTo(const Secret&, std::ostream* os) { *os << cSecretMask; }

template struct Record<RawJSON>;
template struct Record<Timestamp>;
template struct Record<Secret>;
template struct Record<std::string>;

namespace detail {

void printText(std::ostream* os, std::string_view text) { *os << text; }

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

fmt::format_context::iterator formatText(
    const fmt::formatter<std::string_view>& f, std::string_view text, fmt::format_context& ctx)
{
    return f.format(text, ctx);
}

} // namespace detail

} // namespace nuv::json
