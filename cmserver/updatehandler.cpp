#include "cmserver/updatehandler.hpp"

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
    return "unknown";
}

} // namespace nuv::cmserver
