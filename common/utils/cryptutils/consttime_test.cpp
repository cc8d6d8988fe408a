/*
 * Tests Pkcs7PaddingLength against well-formed padding of every length up to a 16-byte block, and
 * against malformed, oversized and empty inputs, which must all give 0.
 */
#include "common/utils/cryptutils/consttime.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::cryptutils::ct {
namespace {

using Bytes = std::vector<uint8_t>;

// data padded with p bytes of value p.
Bytes padded(size_t dataLen, size_t p)
{
    // dataLen bytes of 'x', then p bytes of value p.
    Bytes b(dataLen, 'x');
    b.insert(b.end(), p, static_cast<uint8_t>(p));
    return b;
}

TEST(Pkcs7PaddingLength, EveryLengthOfTheBlock)
{
    for (size_t p = 1; p <= 16; ++p) {
        SCOPED_TRACE(p);
        // In one block, after further blocks, and with the data bytes equal to p
        // (which must not count as padding).
        EXPECT_EQ(Pkcs7PaddingLength(padded(16 - p, p), 16), p);
        EXPECT_EQ(Pkcs7PaddingLength(padded(48 - p, p), 16), p);
        Bytes same(32, static_cast<uint8_t>(p));
        // Thirty-two bytes all equal to p still give p: only the last p bytes count as padding.
        EXPECT_EQ(Pkcs7PaddingLength(same, 16), p);
    }
}

TEST(Pkcs7PaddingLength, RefusesMalformedPadding)
{
    auto change = [](Bytes b, size_t fromEnd, uint8_t v) {
        b[b.size() - 1 - fromEnd] = v;
        return b;
    };
    struct Case {
        std::string name;
        Bytes data;
        size_t blockSize;
    };
    // Each case breaks exactly one condition: a changed byte inside or at the end of the padding,
    // a zero, a value above the block size (17 with 16, 255 with 16, 8 with 4), a value above the
    // input's length (3 in two bytes), or an empty input.
    const Case cases[] = {
        {"last byte larger than the padding", change(padded(13, 3), 0, 4), 16},
        {"last byte smaller than the padding", change(padded(12, 4), 0, 3), 16},
        {"inner byte", change(padded(13, 3), 1, 2), 16},
        {"farthest byte of a whole block", change(padded(16, 16), 15, 15), 16},
        {"zero", change(Bytes(32, 'x'), 0, 0), 16},
        {"above the block size", padded(0, 17), 16},
        {"above the block size, all of it equal", Bytes(34, 17), 16},
        {"255 in a block of 16", Bytes(256, 255), 16},
        {"longer than a short input", Bytes {3, 3}, 16},
        {"empty", {}, 16},
        {"padding 8 in blocks of 4", padded(8, 8), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pkcs7PaddingLength(c.data, c.blockSize), 0U);
    }
}

TEST(Pkcs7PaddingLength, ShortInputThatIsAllPadding)
{
    // An input shorter than a block is accepted when all of it is padding.
    EXPECT_EQ(Pkcs7PaddingLength(Bytes {2, 2}, 16), 2U);
    EXPECT_EQ(Pkcs7PaddingLength(Bytes {1}, 16), 1U);
}

} // namespace
} // namespace nuv::cryptutils::ct
