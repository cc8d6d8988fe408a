/*
 * Reads top-level JSON values and checks a record type's lists with gtest. Each key is tried in
 * turn: read {"key":[]}, compare the written text with a default record's, and for kept lists read
 * the result back.
 */
#include "testing/jsonlists.hpp"

#include <gtest/gtest.h>

namespace nuv::testing {

std::optional<std::string> TopLevelValue(std::string_view text, std::string_view key)
{
    std::optional<std::string> found;
    json::Reader r(text);
    if (r.Peek() != json::Reader::Kind::Object) {
        ADD_FAILURE() << "not an object: " << text;
        return found;
    }
    // Every member is read raw, matching or not, so a key named twice yields its last value.
    auto err = r.ReadObject([&](std::string_view k) -> nuverrors::Error {
        auto raw = r.ReadRaw();
        if (!raw) {
            return raw.error();
        }
        if (k == key) {
            found = std::string(*raw);
        }
        return {};
    });
    // A parse error fails the test, yet what was found before it is still returned.
    EXPECT_FALSE(err) << err.Message() << ": " << text;
    return found;
}

void ExpectListsKeepNullApartFromEmpty(const ListRecord& record, std::initializer_list<ListKey> keys)
{
    for (const auto& k : keys) {
        SCOPED_TRACE(std::string(record.name) + "." + std::string(k.key));
        auto empty = record.reread("{\"" + std::string(k.key) + "\":[]}");
        // An ASSERT failure returns from this helper, skipping the remaining keys.
        ASSERT_TRUE(empty.has_value()) << empty.error().Message();
        const auto& [written, differs] = *empty;
        EXPECT_TRUE(differs) << "an empty list must not equal a never-filled one";
        if (k.leftOutWhenEmpty) {
            EXPECT_EQ(TopLevelValue(record.defaultText, k.key), std::nullopt) << record.defaultText;
            EXPECT_EQ(TopLevelValue(written, k.key), std::nullopt) << written;
            continue;
        }
        EXPECT_EQ(TopLevelValue(record.defaultText, k.key), "null") << record.defaultText;
        EXPECT_EQ(TopLevelValue(written, k.key), "[]") << written;
        auto back = record.reread(written);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        // Writing what was read must give the same text, so [] stays [].
        EXPECT_EQ(back->first, written);
    }
}

} // namespace nuv::testing
