// Checks of the list rule of the records: a list never filled is written
// null, one filled with nothing [] (or both are left out where the record says
// so), and reading keeps the difference.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"

namespace nuv::testing {

// The exact text of the value of key in the top-level object of text; nothing
// when the key is not there.
std::optional<std::string> TopLevelValue(std::string_view text, std::string_view key);

// One list of one record, by its key.
struct ListKey {
    std::string_view key;
    bool leftOutWhenEmpty = false;
};

// What the check needs of a record type, without a copy of the check per type.
struct ListRecord {
    std::string_view name;
    std::string defaultText; // a default record, written
    // Reads text and writes it back; tells whether what was read differs from a default record.
    nuverrors::Result<std::pair<std::string, bool>> (*reread)(std::string_view text);
};

void ExpectListsKeepNullApartFromEmpty(const ListRecord& record, std::initializer_list<ListKey> keys);

// For each key: a default record writes null there (or leaves it out), and a
// record read from {"key":[]} differs from a default one, writes [] there (or
// leaves it out), and reads back to the same text.
template <class T>
void ExpectListsKeepNullApartFromEmpty(std::string_view name, std::initializer_list<ListKey> keys)
{
    auto reread = [](std::string_view text) -> nuverrors::Result<std::pair<std::string, bool>> {
        auto v = json::Unmarshal<T>(text);
        if (!v) {
            return v.error();
        }
        return std::pair {json::Marshal(*v), !(*v == T {})};
    };
    ExpectListsKeepNullApartFromEmpty(ListRecord {name, json::Marshal(T {}), reread}, keys);
}

} // namespace nuv::testing
