// The reading of an answer's head and of a 206 answer's Content-Range, on their
// own for the fuzz targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv::downloader {

// The first position of "bytes <first>-<last>/<total>"; nothing when it does not read so.
std::optional<uint64_t> ContentRangeStart(std::string_view value);

// One line of the head as libcurl gives it (with its line end) applied to the
// Content-Range kept so far: a status line ("HTTP/...") begins another answer
// and forgets it; a "Content-Range" line (any letter case) replaces it with its
// value, without the blanks around it.
void TakeHeaderLine(std::string_view line, std::string& contentRange);

} // namespace nuv::downloader
