/*
 * Gives each update state its display text and lets fmt print a state as that same text, so "{}"
 * with a state yields what String returns.
 */
#include "cmserver/updatehandler.hpp"

#include <fmt/format.h>

namespace nuv::cmserver {

std::string_view String(UpdateState state)
{
    switch (state) {
    case UpdateState::NoUpdate:
        return "no update";
    case UpdateState::Downloading:
        return "downloading";
    case UpdateState::ReadyToUpdate:
        return "ready to update";
    case UpdateState::Updating:
        return "updating";
    }
    // Reached only by a value outside the four enumerators, since the switch has no default.
    return "unknown";
}

} // namespace nuv::cmserver

fmt::format_context::iterator fmt::formatter<nuv::cmserver::UpdateState>::format(
    nuv::cmserver::UpdateState state, fmt::format_context& ctx) const
{
    return fmt::formatter<std::string_view>::format(nuv::cmserver::String(state), ctx);
}
