// The first position of a Content-Range against a reading of the digits by
// std::from_chars: a value is taken when, and only when, it reads
// "bytes <digits>-", and it is the number the digits write (one that does not
// fit in 64 bits is refused, never taken modulo 2^64, so that a resumed
// download cannot accept a range that starts elsewhere).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/contentrange.hpp"
#include "fuzzcheck.hpp"

namespace {

std::optional<uint64_t> reference(std::string_view value)
{
    constexpr std::string_view prefix = "bytes ";
    if (!value.starts_with(prefix)) {
        return std::nullopt;
    }
    auto digits = value.substr(prefix.size());
    auto end = digits.find_first_not_of("0123456789");
    if (end == 0 || end == std::string_view::npos || digits[end] != '-') {
        return std::nullopt;
    }
    uint64_t start = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + end, start);
    if (ec != std::errc() || ptr != digits.data() + end) {
        return std::nullopt;
    }
    return start;
}

std::string show(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "nothing"; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = fuzzcheck::Text({data, size});
    auto got = nuv::downloader::ContentRangeStart(value);
    auto want = reference(value);
    fuzzcheck::Check(
        got == want, [&] { return "\"" + std::string(value) + "\" starts at " + show(got) + ", not " + show(want); });
    return 0;
}
