#include "common/fsm/fsm.hpp"

namespace nuv::fsm {

NUV_NAMED_ERROR(ErrNoTransition, "no transition");

namespace detail {

// The refusals read like the platform's own texts: plain, the caller adds its place.

nuverrors::Error refuseUnknown(std::string_view event)
{
    return nuverrors::Plain(fmt::format("event {} does not exist", event));
}

nuverrors::Error refuseInState(std::string_view event, std::string_view state)
{
    return nuverrors::Plain(fmt::format("event {} inappropriate in current state {}", event, state));
}

nuverrors::Error refuseBusy(std::string_view event)
{
    return nuverrors::Plain(fmt::format("event {} inappropriate because previous transition did not complete", event));
}

nuverrors::Error refuseCanceled(const nuverrors::Error& err)
{
    return nuverrors::Plain(fmt::format("transition canceled with error: {}", err));
}

} // namespace detail

} // namespace nuv::fsm
