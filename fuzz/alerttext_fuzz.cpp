// Journal text to alert text: at most cMaxMessageSize bytes of valid UTF-8,
// the message itself when it is valid and short enough, and a prefix of it cut
// at a character boundary when it is valid and too long. The first byte, when
// odd, takes the rest past the size limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/journalalerts/alerttext.hpp"
#include "fuzzcheck.hpp"

using fuzzcheck::Check;
using nuv::journalalerts::cMaxMessageSize;

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 (RFC 3629: no overlongs,
// no surrogates, nothing above U+10FFFF).
size_t sequenceAt(std::string_view s, size_t i)
{
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100U; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    unsigned c = b(0);
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c == 0xE0) {
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    }
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c == 0xED) {
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    }
    if (c == 0xF0) {
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    }
    if (c >= 0xF1 && c <= 0xF3) {
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    if (c == 0xF4) {
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

bool validUTF8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        // ASCII eight bytes at a time: the filler is most of a long text.
        uint64_t word = 0;
        if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        size_t n = sequenceAt(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    auto rest = fuzzcheck::Text({data + 1, size - 1});
    std::string raw(rest);
    // An odd first byte puts the rest at the end of a text around the limit,
    // behind ASCII filler: the bytes at the cut are the input's, and the pass
    // over 64 KiB costs little. Repeating the input itself to that length made
    // every such input a slow one, byte by invalid byte.
    if ((data[0] & 1) != 0) {
        const size_t length = cMaxMessageSize - 8 + data[0] % 24;
        if (raw.size() < length) {
            raw.insert(0, length - raw.size(), 'a');
        }
    }

    auto text = nuv::journalalerts::AlertText(raw);
    Check(text.size() <= cMaxMessageSize, [&] { return "alert text of " + std::to_string(text.size()) + " bytes"; });
    Check(validUTF8(text), "alert text is not valid UTF-8");
    if (validUTF8(raw)) {
        if (raw.size() <= cMaxMessageSize) {
            Check(text == raw, "valid text within the limit was changed");
        } else {
            size_t next = sequenceAt(raw, text.size());
            Check(raw.starts_with(text) && next > 0, "valid text over the limit is not cut at a character boundary");
            Check(text.size() + next > cMaxMessageSize,
                "valid text over the limit is cut before the last character that fits");
        }
    }
    return 0;
}
