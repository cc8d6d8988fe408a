#include "unitstatushandler/updatestatemachine.hpp"

namespace nuv::unitstatushandler {

cmserver::UpdateState toUpdateState(std::string_view state)
{
    if (state == cStateDownloading) {
        return cmserver::UpdateState::Downloading;
    }
    if (state == cStateReadyToUpdate) {
        return cmserver::UpdateState::ReadyToUpdate;
    }
    if (state == cStateUpdating) {
        return cmserver::UpdateState::Updating;
    }
    return cmserver::UpdateState::NoUpdate;
}

} // namespace nuv::unitstatushandler
