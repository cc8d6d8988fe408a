// The number forms of the download alerts.
#pragma once

#include <cstdint>
#include <string>

namespace nuv::downloader {

// The value in the largest unit of E, P, T, G, M, K (powers of 1024) and B not
// larger than it, with one decimal and a trailing ".0" dropped: 1536 is "1.5K",
// 1024 "1K", 1023 "1023B", 0 "0B".
std::string ByteSizeText(uint64_t bytes);

// complete * 100 / total as "42.50%"; "0.00%" while the total is not known (0).
std::string ProgressText(uint64_t complete, uint64_t total);

} // namespace nuv::downloader
