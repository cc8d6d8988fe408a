// The masking of logged URLs. For any text the parser reads: neither the
// password of its userinfo nor the PIN the key store would take from it
// survives MaskURL, in either mode; Whole hides every query value and the
// whole userinfo; and the masked text still parses to the same scheme, host,
// path and fragment, so the log line still says where it went.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/log/log.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/url.hpp"
#include "fuzzcheck.hpp"

namespace cu = nuv::cryptutils;
namespace nlog = nuv::log;
using fuzzcheck::Check;

namespace {

constexpr std::string_view cMask = "xxxxx";

// The password as the decoded userinfo holds it, if any.
std::optional<std::string> password(const cu::URL& u)
{
    auto colon = u.userinfo.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return u.userinfo.substr(colon + 1);
}

void checkMask(const cu::URL& u, const std::string& raw, nlog::URLMask mode)
{
    auto masked = nlog::MaskURL(raw, mode);
    auto where = [&] { return " in " + raw + " masked as " + masked; };
    auto again = cu::ParseURL(masked);
    Check(again.has_value(), [&] { return "the masked URL does not parse" + where(); });
    const auto& m = *again;
    Check(m.scheme == u.scheme && m.opaque == u.opaque && m.host == u.host && m.path == u.path
              && m.fragment == u.fragment,
        [&] { return "masking changed more than secrets" + where(); });

    if (password(u)) {
        Check(password(m) == std::string(cMask) || (mode == nlog::URLMask::Whole && m.userinfo == cMask),
            [&] { return "a password survives" + where(); });
    }
    if (!cu::ParsePKCS11Url(u).pin.empty()) {
        Check(cu::ParsePKCS11Url(m).pin == cMask, [&] { return "a PIN survives" + where(); });
    }
    if (mode == nlog::URLMask::Whole) {
        Check(u.userinfo.empty() ? (m.userinfo.empty() || m.userinfo == cMask) : m.userinfo == cMask,
            [&] { return "Whole leaves userinfo" + where(); });
        for (const auto& [key, value] : m.Query()) {
            Check(value.empty() || value == cMask, [&] { return "Whole leaves the value of " + key + where(); });
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string raw(fuzzcheck::Text({data, size}));
    auto url = cu::ParseURL(raw);
    if (!url) {
        return 0;
    }
    checkMask(*url, raw, nlog::URLMask::Secrets);
    checkMask(*url, raw, nlog::URLMask::Whole);
    return 0;
}
