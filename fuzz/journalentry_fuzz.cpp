// One journal entry's fields to its alert, against a plain reading of the
// rules. The first byte is serviceAlertPriority (signed), the second, when
// odd, filters system alerts whose message holds "skip"; the rest is the
// entry's data items, one a line ("NAME=value"). Of a repeated field the first
// counts; systemd's own message ("init.scope") is about its UNIT when its
// PRIORITY is a decimal within serviceAlertPriority, else about nothing; an
// entry without a unit is about its control group; a unit that holds a core
// component's name (the first in table order) makes a core alert, any other
// a system alert unless filtered; the alert's text is that of the message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/journalalerts/alerttext.hpp"
#include "common/journalalerts/entry.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "fuzzcheck.hpp"
#include "roundtrip.hpp"

namespace cp = nuv::cloudprotocol;
namespace ja = nuv::journalalerts;
using fuzzcheck::Check;

namespace {

// A decimal int: an optional minus and digits, nothing else.
std::optional<int64_t> decimal(std::string_view s)
{
    bool negative = s.starts_with('-');
    auto digits = s.substr(negative ? 1 : 0);
    if (digits.empty()) {
        return std::nullopt;
    }
    int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
        if (v > int64_t {std::numeric_limits<int>::max()} + 1) {
            return std::nullopt;
        }
    }
    v = negative ? -v : v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return v;
}

std::optional<cp::AlertItem> reference(
    const std::map<std::string, std::string>& fields, int64_t servicePriority, bool filter)
{
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    auto unit = field("_SYSTEMD_UNIT");
    if (unit == "init.scope") {
        auto priority = decimal(field("PRIORITY"));
        if (!priority || *priority > servicePriority) {
            return std::nullopt;
        }
        unit = field("UNIT");
    }
    if (unit.empty()) {
        unit = field("_SYSTEMD_CGROUP");
    }
    if (unit.empty()) {
        return std::nullopt;
    }
    auto message = ja::AlertText(field("MESSAGE"));
    cp::AlertItem alert;
    for (auto core : ja::cCoreComponents) {
        if (unit.find(core) != std::string::npos) {
            alert.tag = cp::cAlertTagCoreAlert;
            alert.payload = cp::CoreAlert {std::string(core), message};
            return alert;
        }
    }
    if (filter && message.find("skip") != std::string::npos) {
        return std::nullopt;
    }
    alert.tag = cp::cAlertTagSystemAlert;
    alert.payload = cp::SystemAlert {message};
    return alert;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    int64_t servicePriority = static_cast<int8_t>(in.Byte());
    bool filter = (in.Byte() & 1) != 0;
    auto items = fuzzcheck::Text(in.Rest());

    ja::EntryReader reader;
    std::map<std::string, std::string> fields;
    while (!items.empty()) {
        auto end = items.find('\n');
        auto item = items.substr(0, end);
        items.remove_prefix(end == std::string_view::npos ? items.size() : end + 1);
        reader.Add(item);
        auto eq = item.find('=');
        if (eq != std::string_view::npos) {
            fields.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        }
    }
    const auto& read = reader.Fields();
    auto plain = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    Check(read.unit == plain("_SYSTEMD_UNIT") && read.priority == plain("PRIORITY") && read.about == plain("UNIT")
              && read.cgroup == plain("_SYSTEMD_CGROUP") && read.message == plain("MESSAGE"),
        "the entry's fields read otherwise");

    auto got = ja::EntryAlert(read, servicePriority,
        [&](std::string_view message) { return filter && message.find("skip") != std::string_view::npos; });
    auto want = reference(fields, servicePriority, filter);
    Check(got.has_value() == want.has_value(), [&] {
        return std::string("the entry ") + (got ? "makes an alert" : "makes none") + ", the plain reading not";
    });
    if (got) {
        Check(*got == *want, [&] { return "the alert differs: tag " + got->tag + ", expected " + want->tag; });
        got->timestamp = nuv::json::Timestamp {.seconds = 1700000000, .nanos = 5, .offsetSeconds = 3600};
        fuzzcheck::CheckRoundTrip(*got);
    }
    return 0;
}
