/*
 * Formats byte counts and progress for the download alerts, scaling sizes by powers of 1024 and
 * percentages to two decimals.
 */
#include "downloader/format.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace nuv::downloader {

std::string ByteSizeText(uint64_t bytes)
{
    static constexpr std::array<std::pair<char, int>, 6> cUnits {
        {{'E', 60}, {'P', 50}, {'T', 40}, {'G', 30}, {'M', 20}, {'K', 10}}};
    // Checked from the largest unit down, so the first unit that fits wins: 1048575 bytes is
    // 1023.999K, which prints as "1024K" after rounding.
    for (const auto& [letter, shift] : cUnits) {
        auto unit = uint64_t {1} << shift;
        if (bytes >= unit) {
            auto text = fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(unit));
            if (text.ends_with(".0")) {
                text.resize(text.size() - 2);
            }
            return text + letter;
        }
    }
    return fmt::format("{}B", bytes);
}

std::string ProgressText(uint64_t complete, uint64_t total)
{
    // Keeps the division below from dividing by zero.
    if (total == 0) {
        return "0.00%";
    }
    return fmt::format("{:.2f}%", static_cast<double>(complete) * 100.0 / static_cast<double>(total));
}

} // namespace nuv::downloader
