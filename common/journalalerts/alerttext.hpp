// The text an alert carries for a journal message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuv::journalalerts {

// The longest message an alert carries, in bytes; sd-journal cuts compressed
// fields there as well. Longer messages are cut at a character boundary.
inline constexpr size_t cMaxMessageSize = 64 * 1024;

// The message as valid UTF-8 of at most cMaxMessageSize bytes: invalid bytes
// replaced, and no cut through a character.
std::string AlertText(std::string_view raw);

} // namespace nuv::journalalerts
