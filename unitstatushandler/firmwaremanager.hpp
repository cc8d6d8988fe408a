// The firmware update manager as the unit status handler uses it.
//
// A stand-in until the firmware update manager is built: it runs no firmware
// update. A desired status that asks for firmware components or a board
// configuration is refused with "firmware update not available"; the state is
// always "noUpdate", and the statuses it gives the unit status are those the
// update manager controller and the board configuration report, as the real
// manager gives them while no update runs.
#pragma once

#include <memory>
#include <vector>

#include "cmserver/updatehandler.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "unitstatushandler/unitstatushandler.hpp"

namespace nuv::unitstatushandler {

class FirmwareManager {
public:
    static nuverrors::Result<std::unique_ptr<FirmwareManager>> newFirmwareManager(FirmwareStatusHandler& statusHandler,
        FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater, Storage& storage,
        SyncExecutor& executor, sync::Clock& clock, const Options& opts);

    FirmwareManager(const FirmwareManager&) = delete;
    FirmwareManager& operator=(const FirmwareManager&) = delete;
    ~FirmwareManager();

    nuverrors::Error processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired);
    cmserver::UpdateState getCurrentUpdateState();
    // The update scheduler view; never waits for the manager lock.
    cmserver::UpdateFOTAStatus getCurrentStatus();
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> getComponentStatuses();
    nuverrors::Result<std::vector<cloudprotocol::BoardConfigStatus>> getBoardConfigStatuses();
    nuverrors::Error startUpdate();
    sync::Chan<cmserver::UpdateFOTAStatus>& statusChannel() { return mStatusQueue.Channel(); }

    // The first step of closing: a post waiting for room in the status queue
    // lets go, and later ones drop their status.
    void markClosed();
    nuverrors::Error close();

private:
    FirmwareManager(FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater);

    FirmwareUpdater& mFirmwareUpdater;
    BoardConfigUpdater& mBoardConfigUpdater;
    cmserver::StatusQueue<cmserver::UpdateFOTAStatus> mStatusQueue;
};

} // namespace nuv::unitstatushandler
