/*
 * Decodes DER elements one level at a time and encodes single elements. Reader::Next parses the
 * identifier octets (class, constructed bit, and tag in low or high form) and a definite length,
 * refusing any truncated or non-minimal form. It returns spans into the input and advances the
 * read position. Expect and Optional wrap Next and rewind the position when the element is not the
 * one asked for. ParseSingle runs one Next over a whole buffer and refuses anything left after it.
 * IntegerHex and ObjectIdentifier turn a parsed primitive element into text, and Encode produces
 * the header-plus-content form that Next reads back.
 */
#include "common/utils/cryptutils/der.hpp"

#include <fmt/core.h>

namespace nuv::cryptutils::der {

namespace {

// The longest long-form length count accepted is as many bytes as a size_t holds, so the assembled
// length cannot overflow; a first length byte of 0x89 asks for nine bytes and is refused.
constexpr size_t cMaxLengthBytes = sizeof(size_t);

} // namespace

// Every error returns before mPos changes, so a failed read leaves the reader where it was; pos
// counts the bytes consumed from the start of Rest().
nuverrors::Result<Element> Reader::Next()
{
    auto data = Rest();
    if (data.empty()) {
        return nuverrors::New("der: no element where one is expected");
    }

    size_t pos = 0;
    Element el;
    uint8_t id = data[pos++];
    // The top two bits are the class, bit 0x20 is the constructed flag and the low five bits are
    // the tag: 0xa0 gives class 2 (context), constructed, tag 0.
    el.cls = static_cast<Class>(id >> 6);
    el.constructed = (id & 0x20) != 0;
    el.tag = id & 0x1f;
    // A value of 31 in the low bits means the real number follows in base-128 groups.
    if (el.tag == 0x1f) {
        // High tag number form: base 128, most significant group first, minimal.
        el.tag = 0;
        for (int n = 0;; ++n) {
            if (pos >= data.size()) {
                return nuverrors::New("der: truncated tag");
            }
            uint8_t b = data[pos++];
            // A first group of 0x80 would be a leading zero group, which minimal encoding forbids.
            if (n == 0 && b == 0x80) {
                return nuverrors::New("der: non-minimal tag");
            }
            // Refuses before shifting when seven more bits would push the number past 32 bits.
            if (el.tag > (UINT32_MAX >> 7)) {
                return nuverrors::New("der: tag number too large");
            }
            el.tag = (el.tag << 7) | (b & 0x7f);
            if ((b & 0x80) == 0) {
                break;
            }
        }
        // Numbers below 31 fit the low-tag form, so reaching them through the high form is
        // non-minimal: 0x1f 0x1e is refused, while 0x1f 0x1f gives 31.
        if (el.tag < 0x1f) {
            return nuverrors::New("der: non-minimal tag");
        }
    }

    if (pos >= data.size()) {
        return nuverrors::New("der: truncated length");
    }
    // Below 0x80 this byte is the length itself, 0x80 alone means indefinite length, and above
    // 0x80 the low seven bits count the length bytes that follow.
    size_t length = data[pos++];
    if (length == 0x80) {
        return nuverrors::New("der: indefinite length");
    }
    if (length > 0x80) {
        size_t count = length & 0x7f;
        if (count > cMaxLengthBytes) {
            return nuverrors::New("der: length too large");
        }
        // The check is written as a subtraction so it cannot overflow; pos never exceeds
        // data.size() here.
        if (data.size() - pos < count) {
            return nuverrors::New("der: truncated length");
        }
        // A leading zero length byte means fewer bytes would have done.
        if (data[pos] == 0) {
            return nuverrors::New("der: non-minimal length");
        }
        length = 0;
        for (size_t i = 0; i < count; ++i) {
            length = (length << 8) | data[pos++];
        }
        // A long form that decodes below 0x80 should have used the short form: 0x81 0x01 is
        // refused, and 0x81 0x80 is the smallest long length accepted.
        if (length < 0x80) {
            return nuverrors::New("der: non-minimal length");
        }
    }
    if (data.size() - pos < length) {
        return nuverrors::New("der: data truncated");
    }

    el.content = data.subspan(pos, length);
    el.raw = data.subspan(0, pos + length);
    // This is the only place mPos moves, by the whole element's size: 3 for 02 01 05.
    mPos += pos + length;
    return el;
}

nuverrors::Result<Element> Reader::Expect(uint32_t universalTag)
{
    auto start = mPos;
    NUV_TRY_ASSIGN(auto el, Next());
    // These are the only universal tags checked as constructed; every other tag must be primitive,
    // so a constructed OCTET STRING is refused.
    bool wantConstructed = universalTag == cTagSequence || universalTag == cTagSet;
    if (!el.IsUniversal(universalTag) || el.constructed != wantConstructed) {
        // Rewinding lets the caller try another form at the same place; a parse error from Next
        // has already left mPos unmoved.
        mPos = start;
        return nuverrors::Errorf("der: unexpected element (class {}, tag {}), want universal tag {}",
            static_cast<int>(el.cls), el.tag, universalTag);
    }
    return el;
}

nuverrors::Result<std::optional<Element>> Reader::Optional(Class cls, uint32_t tag)
{
    // An empty reader gives an absent result rather than an error, so a trailing optional field
    // can be tested at the end of a sequence; a malformed next element is still an error.
    if (Empty()) {
        return std::optional<Element>();
    }
    auto start = mPos;
    NUV_TRY_ASSIGN(auto el, Next());
    // Only the class and tag are compared, not the constructed bit.
    if (!el.Is(cls, tag)) {
        mPos = start;
        return std::optional<Element>();
    }
    return std::optional<Element>(el);
}

nuverrors::Result<Element> ParseSingle(std::span<const uint8_t> data)
{
    Reader r(data);
    NUV_TRY_ASSIGN(auto el, r.Next());
    // The element must cover all of data: 05 00 00 parses the NULL and then fails on the extra
    // byte.
    if (!r.Empty()) {
        return nuverrors::New("der: trailing data");
    }
    return el;
}

nuverrors::Result<std::string> IntegerHex(const Element& el)
{
    if (!el.IsUniversal(cTagInteger) || el.constructed) {
        return nuverrors::New("der: not an integer");
    }
    auto c = el.content;
    if (c.empty()) {
        return nuverrors::New("der: empty integer");
    }
    // A leading 00 before a byte below 0x80, or ff before a byte of 0x80 or more, is a redundant
    // sign byte: 00 7f and ff 80 are refused, while 00 ff (255) and ff 00 (-256) pass.
    if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80) != 0))) {
        return nuverrors::New("der: integer not minimally encoded");
    }

    // The top bit of the first byte is the two's complement sign.
    bool negative = (c[0] & 0x80) != 0;
    std::vector<uint8_t> magnitude(c.begin(), c.end());
    if (negative) {
        // Two's complement: invert and add one.
        for (auto& b : magnitude) {
            b = static_cast<uint8_t>(~b);
        }
        // Adds one from the least significant byte, carrying while a byte wraps to zero: ff 00
        // inverts to 00 ff, then +1 gives 01 00, which prints as -100.
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
            if (++*it != 0) {
                break;
            }
        }
    }

    std::string hex;
    for (auto b : magnitude) {
        hex += fmt::format("{:02X}", b);
    }
    // Strips leading zero digits, including a whole zero sign byte (00 ff gives 00FF, then FF); an
    // all-zero value becomes 0.
    auto first = hex.find_first_not_of('0');
    hex = first == std::string::npos ? "0" : hex.substr(first);
    return negative ? "-" + hex : hex;
}

nuverrors::Result<std::string> ObjectIdentifier(const Element& el)
{
    if (!el.IsUniversal(cTagOID) || el.constructed) {
        return nuverrors::New("der: not an object identifier");
    }
    if (el.content.empty()) {
        return nuverrors::New("der: empty object identifier");
    }

    std::string out;
    // value collects one component's base-128 groups; start marks the first byte of a component,
    // and first marks the first component.
    uint64_t value = 0;
    bool first = true;
    bool start = true;
    for (size_t i = 0; i < el.content.size(); ++i) {
        uint8_t b = el.content[i];
        // A component may not begin with an empty 0x80 group.
        if (start && b == 0x80) {
            return nuverrors::New("der: non-minimal object identifier");
        }
        start = false;
        // Refuses before shifting when seven more bits would overflow 64 bits.
        if (value > (UINT64_MAX >> 7)) {
            return nuverrors::New("der: object identifier component too large");
        }
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) != 0) {
            // A continuation bit on the last content byte leaves a component unfinished: 06 01 86
            // is refused.
            if (i + 1 == el.content.size()) {
                return nuverrors::New("der: truncated object identifier");
            }
            continue;
        }
        if (first) {
            // The first component packs the first two arcs.
            uint64_t arc1 = value < 40 ? 0 : value < 80 ? 1 : 2;
            out += fmt::format("{}.{}", arc1, value - arc1 * 40);
            first = false;
        } else {
            out += fmt::format(".{}", value);
        }
        value = 0;
        start = true;
    }
    return out;
}

std::vector<uint8_t> Encode(Class cls, bool constructed, uint32_t tag, std::span<const uint8_t> content)
{
    std::vector<uint8_t> out;
    // Puts the class in the top two bits and 0x20 for constructed, the same layout Next reads
    // back.
    uint8_t id = static_cast<uint8_t>((static_cast<uint8_t>(cls) << 6) | (constructed ? 0x20 : 0));
    if (tag < 0x1f) {
        out.push_back(static_cast<uint8_t>(id | tag));
    } else {
        out.push_back(static_cast<uint8_t>(id | 0x1f));
        std::vector<uint8_t> groups;
        // Collects seven-bit groups least significant first, then emits them in reverse with 0x80
        // on all but the last: 200 gives 0x81 0x48. Since tag is at least 31 here, there is never
        // a leading zero group.
        for (uint32_t t = tag; t != 0; t >>= 7) {
            groups.push_back(static_cast<uint8_t>(t & 0x7f));
        }
        for (size_t i = groups.size(); i-- > 0;) {
            out.push_back(static_cast<uint8_t>(groups[i] | (i != 0 ? 0x80 : 0)));
        }
    }

    size_t len = content.size();
    // Uses the short form below 0x80. Otherwise it writes the big-endian length bytes without
    // leading zeros, after a byte of 0x80 plus their count (256 gives 0x82 0x01 0x00), which
    // passes Next's minimality checks.
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        std::vector<uint8_t> bytes;
        for (size_t l = len; l != 0; l >>= 8) {
            bytes.push_back(static_cast<uint8_t>(l & 0xff));
        }
        out.push_back(static_cast<uint8_t>(0x80 | bytes.size()));
        out.insert(out.end(), bytes.rbegin(), bytes.rend());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace nuv::cryptutils::der
