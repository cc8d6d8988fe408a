// The update phase's steps.
//
// A stand-in until the steps are built: no step runs, and every software
// update that reaches "updating" ends with the error below.
#include "unitstatushandler/softwaremanager.hpp"

namespace nuv::unitstatushandler {

std::string SoftwareManager::runUpdateSteps(const sync::Context&)
{
    return nuverrors::New("software update steps not available").Message();
}

} // namespace nuv::unitstatushandler
