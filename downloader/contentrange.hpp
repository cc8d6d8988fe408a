// The reading of a 206 answer's Content-Range, on its own for its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuv::downloader {

// The first position of "bytes <first>-<last>/<total>"; nothing when it does not read so.
std::optional<uint64_t> ContentRangeStart(std::string_view value);

} // namespace nuv::downloader
