/*
 * Tests the DER reader and helpers from tables of byte inputs. Each case runs ParseSingle and
 * checks either the decoded class, tag and sizes or the exact error text. Further tables check the
 * text IntegerHex and ObjectIdentifier give, or that they refuse. A walk over one SEQUENCE shows
 * that Expect and Optional read nothing on a mismatch. A round trip checks that Encode output
 * parses back to the same class, tag and length across the short, long and high-tag forms.
 */
#include "common/utils/cryptutils/der.hpp"

#include <gtest/gtest.h>

namespace nuv::cryptutils::der {
namespace {

// Builds bytes from int literals so cases can mix hex and character values; each value is cut to
// its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

TEST(DER, Elements)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Class cls;
        bool constructed;
        uint32_t tag;
        size_t contentSize;
    };
    // In "high tag 128", 0xbf is context class, constructed and high-tag form, and 0x81 0x00 is
    // 1*128+0.
    const Case cases[] = {
        {"integer", bytes({0x02, 0x01, 0x05}), Class::Universal, false, cTagInteger, 1},
        {"empty sequence", bytes({0x30, 0x00}), Class::Universal, true, cTagSequence, 0},
        {"context [0] constructed", bytes({0xa0, 0x02, 0x05, 0x00}), Class::Context, true, 0, 2},
        {"context [6] primitive", bytes({0x86, 0x01, 'x'}), Class::Context, false, 6, 1},
        {"high tag 31", bytes({0x1f, 0x1f, 0x00}), Class::Universal, false, 31, 0},
        {"high tag 128", bytes({0xbf, 0x81, 0x00, 0x00}), Class::Context, true, 128, 0},
        {"long length",
            [] {
                // 0x81 0x80 declares a one-byte long length of 128, the smallest long form Next
                // accepts, and the resize supplies exactly that many content bytes.
                auto d = bytes({0x04, 0x81, 0x80});
                d.resize(3 + 0x80, 0xaa);
                return d;
            }(),
            Class::Universal, false, cTagOctetString, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto el = ParseSingle(c.data);
        ASSERT_TRUE(el.has_value()) << el.error().Message();
        EXPECT_EQ(el->cls, c.cls);
        EXPECT_EQ(el->constructed, c.constructed);
        EXPECT_EQ(el->tag, c.tag);
        EXPECT_EQ(el->content.size(), c.contentSize);
        // raw spans header and content, so it equals the whole input when nothing trails.
        EXPECT_EQ(el->raw.size(), c.data.size());
    }
}

TEST(DER, Malformed)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* error;
    };
    // Each case expects the text of the first check in Next that fails, which pins the order of
    // those checks: "length bytes missing" (0x82 with one byte after it) stops on the count before
    // the zero-byte check, and "huge length" asks for nine length bytes.
    const Case cases[] = {
        {"nothing", {}, "der: no element where one is expected"},
        {"no length", bytes({0x30}), "der: truncated length"},
        {"indefinite", bytes({0x30, 0x80, 0x00, 0x00}), "der: indefinite length"},
        {"long form for a short length", bytes({0x04, 0x81, 0x01, 0x00}), "der: non-minimal length"},
        {"leading zero length byte", bytes({0x04, 0x82, 0x00, 0x80}), "der: non-minimal length"},
        {"length bytes missing", bytes({0x04, 0x82, 0x01}), "der: truncated length"},
        {"content missing", bytes({0x04, 0x05, 0x01, 0x02}), "der: data truncated"},
        {"huge length", bytes({0x04, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "der: length too large"},
        {"high tag with leading 0x80", bytes({0x1f, 0x80, 0x01, 0x00}), "der: non-minimal tag"},
        {"high tag below 31", bytes({0x1f, 0x1e, 0x00}), "der: non-minimal tag"},
        {"truncated high tag", bytes({0x1f, 0x81}), "der: truncated tag"},
        {"trailing data", bytes({0x05, 0x00, 0x00}), "der: trailing data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto el = ParseSingle(c.data);
        ASSERT_FALSE(el.has_value());
        EXPECT_EQ(el.error().Text(), c.error);
    }
}

TEST(DER, IntegerHex)
{
    struct Case {
        std::vector<uint8_t> data;
        const char* want; // nullptr: refused
    };
    // A want of nullptr marks a refusal. The cases cover a sign byte dropped from 00 ff (FF),
    // negatives through two's complement (0x80 is -80, ff 00 is -100), and redundant sign bytes
    // (00 7f, ff 80). 02 00 parses as an element but is an empty integer, and the OCTET STRING
    // fails the type check.
    const Case cases[] = {
        {bytes({0x02, 0x02, 0x00, 0xff}), "FF"},
        {bytes({0x02, 0x01, 0x00}), "0"},
        {bytes({0x02, 0x01, 0x7f}), "7F"},
        {bytes({0x02, 0x03, 0x00, 0x80, 0x00}), "8000"},
        {bytes({0x02, 0x01, 0x0a}), "A"},
        {bytes({0x02, 0x01, 0xff}), "-1"},
        {bytes({0x02, 0x01, 0x80}), "-80"},
        {bytes({0x02, 0x02, 0xff, 0x00}), "-100"},
        {bytes({0x02, 0x09, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "FFFFFFFFFFFFFFFF"},
        {bytes({0x02, 0x02, 0x00, 0x7f}), nullptr},
        {bytes({0x02, 0x02, 0xff, 0x80}), nullptr},
        {bytes({0x02, 0x00}), nullptr},
        {bytes({0x04, 0x01, 0x01}), nullptr},
    };
    for (const auto& c : cases) {
        auto el = ParseSingle(c.data);
        ASSERT_TRUE(el.has_value());
        auto hex = IntegerHex(*el);
        if (c.want == nullptr) {
            // If a refusal was expected but a value came back, the value is printed.
            EXPECT_FALSE(hex.has_value()) << *hex;
        } else {
            ASSERT_TRUE(hex.has_value()) << hex.error().Message();
            EXPECT_EQ(*hex, c.want);
        }
    }
}

TEST(DER, ObjectIdentifier)
{
    struct Case {
        std::vector<uint8_t> data;
        const char* want; // nullptr: refused
    };
    // The refused cases are an empty content, a component opening with an empty 0x80 group, a lone
    // byte with its continuation bit set, and an INTEGER; 88 37 checks arcs of the third top-level
    // kind above 39.
    const Case cases[] = {
        {bytes({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03}), "1.2.840.113549.1.7.3"},
        {bytes({0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a}), "2.16.840.1.101.3.4.1.42"},
        {bytes({0x06, 0x03, 0x55, 0x1d, 0x12}), "2.5.29.18"},
        {bytes({0x06, 0x02, 0x88, 0x37}), "2.999"},
        {bytes({0x06, 0x01, 0x00}), "0.0"},
        {bytes({0x06, 0x00}), nullptr},
        {bytes({0x06, 0x02, 0x80, 0x01}), nullptr},
        {bytes({0x06, 0x01, 0x86}), nullptr},
        {bytes({0x02, 0x01, 0x01}), nullptr},
    };
    for (const auto& c : cases) {
        auto el = ParseSingle(c.data);
        ASSERT_TRUE(el.has_value());
        auto oid = ObjectIdentifier(*el);
        if (c.want == nullptr) {
            EXPECT_FALSE(oid.has_value()) << *oid;
        } else {
            ASSERT_TRUE(oid.has_value()) << oid.error().Message();
            EXPECT_EQ(*oid, c.want);
        }
    }
}

TEST(DER, ReaderWalksOneLevel)
{
    // SEQUENCE { INTEGER 1, [0] { NULL }, OCTET STRING "ab" }
    auto data = bytes({0x30, 0x0b, 0x02, 0x01, 0x01, 0xa0, 0x02, 0x05, 0x00, 0x04, 0x02, 'a', 'b'});
    auto seq = ParseSingle(data);
    ASSERT_TRUE(seq.has_value());
    // The reader walks the sequence's content, not the sequence, so its three children are read in
    // turn.
    Reader r(seq->content);

    // A mismatch reads nothing.
    EXPECT_FALSE(r.Expect(cTagOctetString).has_value());
    // Expecting a SEQUENCE fails on the INTEGER too, and the next Expect still finds the integer
    // first.
    EXPECT_FALSE(r.Expect(cTagSequence).has_value());
    auto n = r.Expect(cTagInteger);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*IntegerHex(*n), "1");

    // The wrong context tag gives success with no value and leaves the [0] element to be read
    // next.
    auto absent = r.Optional(Class::Context, 1);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    auto present = r.Optional(Class::Context, 0);
    ASSERT_TRUE(present.has_value() && present->has_value());
    EXPECT_TRUE((*present)->constructed);

    auto os = r.Expect(cTagOctetString);
    ASSERT_TRUE(os.has_value());
    EXPECT_EQ(std::string(os->content.begin(), os->content.end()), "ab");
    EXPECT_TRUE(r.Empty());
    // Next on an exhausted reader is an error, unlike Optional, which answers with nothing.
    EXPECT_FALSE(r.Next().has_value());
}

TEST(DER, EncodeRoundTrip)
{
    // Tags 30 and 31 straddle the low/high-tag boundary; lengths 127/128 and 255/256 straddle the
    // short/long and one/two length-byte boundaries.
    for (uint32_t tag : {0u, 5u, 30u, 31u, 200u, 70000u}) {
        for (size_t len : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
            SCOPED_TRACE(std::to_string(tag) + "/" + std::to_string(len));
            std::vector<uint8_t> content(len, 0x5a);
            auto enc = Encode(Class::Private, true, tag, content);
            auto el = ParseSingle(enc);
            ASSERT_TRUE(el.has_value()) << el.error().Message();
            EXPECT_EQ(el->cls, Class::Private);
            EXPECT_TRUE(el->constructed);
            EXPECT_EQ(el->tag, tag);
            EXPECT_EQ(el->content.size(), len);
        }
    }
}

} // namespace
} // namespace nuv::cryptutils::der
