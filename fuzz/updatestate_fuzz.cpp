// The stored states of the firmware and the software update manager, as they
// are read back after a restart. The first byte picks the manager, the rest
// is the stored text. Whatever decodes writes a stable form, and its TTL date,
// kept as a clock time while the manager runs, is stored again as the same
// instant whenever the clock can hold it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.hpp"
#include "roundtrip.hpp"
#include "unitstatushandler/firmwaremanager.hpp"
#include "unitstatushandler/softwaremanager.hpp"

namespace json = nuv::json;
namespace ush = nuv::unitstatushandler;

namespace {

// About 292 years around 1970, less a day.
constexpr int64_t cClockSeconds = 292LL * 365 * 86400;

template <class State>
void check(std::string_view text)
{
    auto state = json::Unmarshal<State>(text);
    if (!state) {
        return;
    }
    fuzzcheck::CheckRoundTrip(*state);
    const auto& ttl = state->TTLDate;
    if (!ttl.IsZero() && ttl.seconds > -cClockSeconds && ttl.seconds < cClockSeconds) {
        auto again = json::Timestamp::FromSysTime(ttl.ToSysTime());
        fuzzcheck::Check(
            again.Equal(ttl), [&] { return "TTL date " + ttl.String() + " is stored again as " + again.String(); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    auto text = fuzzcheck::Text({data + 1, size - 1});
    if ((data[0] & 1) == 0) {
        check<ush::FirmwareState>(text);
    } else {
        check<ush::SoftwareState>(text);
    }
    return 0;
}
