// Time text of any length costs the same few allocations.
#include "common/nuvtypes/nuvtypes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "testing/alloccount.hpp"

namespace nuv::nuvtypes {
namespace {

size_t bytesAllocatedBy(std::string_view text, std::string& error)
{
    nuverrors::Result<Time> t = nuverrors::Plain("not parsed");
    auto seen = testing::CountAllocations([&] { t = ParseTime(text); });
    error = t ? std::string("parsed") : t.error().Text().substr(0, 30);
    return seen.bytes;
}

TEST(Time, TextsBeyondTheGrammarStopAtTheFourthPart)
{
    // The error repeats the text, so a few times its length is what refusing
    // it may cost; a part list would cost far more per part.
    constexpr size_t cSize = 8 << 20;
    const std::string cases[] = {
        std::string(cSize, ':'),
        "1:2:3:" + std::string(cSize, '4'),
        std::string(cSize, 'T') + "1:2:3:4",
        "T" + std::string(cSize, '1'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 8));
        std::string error;
        auto bytes = bytesAllocatedBy(text, error);
        EXPECT_EQ(error, "invalid time value: " + text.substr(0, 10));
        EXPECT_LT(bytes, 4 * text.size());
    }

    std::string error;
    EXPECT_LT(bytesAllocatedBy("12:30:15", error), 64u);
    EXPECT_EQ(error, "parsed");
}

} // namespace
} // namespace nuv::nuvtypes
