// What one journal entry's fields make: the unit it is about and its alert.
// On its own, without sd-journal, for the fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/api/cloudprotocol/alerts.hpp"

namespace nuv::journalalerts {

// The fields an alert is made from; a missing one is empty.
struct EntryFields {
    std::string unit;     // _SYSTEMD_UNIT
    std::string priority; // PRIORITY
    std::string about;    // UNIT
    std::string cgroup;   // _SYSTEMD_CGROUP
    std::string message;  // MESSAGE
};

// Collects the fields from an entry's data items ("NAME=value", in the order
// sd-journal gives them); of a repeated field the first counts.
class EntryReader {
public:
    void Add(std::string_view item);
    const EntryFields& Fields() const { return mFields; }

private:
    EntryFields mFields;
    uint8_t mFound = 0; // a bit per field
};

// The alert of an entry, without its time; nothing for an entry that makes
// none. A message of systemd itself ("init.scope") is about its UNIT, and
// only when its PRIORITY reads as a decimal at most serviceAlertPriority; an
// entry without a unit is about its control group, and one without either is
// about nothing. A unit that names a core component makes a core alert, any
// other a system alert unless filtered(message) holds.
std::optional<cloudprotocol::AlertItem> EntryAlert(
    EntryFields fields, int64_t serviceAlertPriority, const std::function<bool(std::string_view)>& filtered);

} // namespace nuv::journalalerts
