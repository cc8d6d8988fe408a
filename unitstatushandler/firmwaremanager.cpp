#include "unitstatushandler/firmwaremanager.hpp"

#include "common/log/log.hpp"

namespace nuv::unitstatushandler {

nuverrors::Result<std::unique_ptr<FirmwareManager>> FirmwareManager::newFirmwareManager(FirmwareStatusHandler&,
    FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater, Storage&, SyncExecutor&, sync::Clock&,
    const Options&)
{
    log::Debug("New firmware manager", {{"state", "noUpdate"}, {"error", ""}});
    return std::unique_ptr<FirmwareManager>(new FirmwareManager(firmwareUpdater, boardConfigUpdater));
}

FirmwareManager::FirmwareManager(FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater)
    : mFirmwareUpdater(firmwareUpdater), mBoardConfigUpdater(boardConfigUpdater)
{
}

FirmwareManager::~FirmwareManager() { static_cast<void>(close()); }

nuverrors::Error FirmwareManager::processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired)
{
    if (desired.components.empty() && desired.boardConfig.empty()) {
        return {};
    }
    return nuverrors::New("firmware update not available");
}

cmserver::UpdateState FirmwareManager::getCurrentUpdateState() { return cmserver::UpdateState::NoUpdate; }

cmserver::UpdateFOTAStatus FirmwareManager::getCurrentStatus() { return {}; }

nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> FirmwareManager::getComponentStatuses()
{
    NUV_TRY_ASSIGN(auto statuses, mFirmwareUpdater.GetStatus());
    return statuses;
}

nuverrors::Result<std::vector<cloudprotocol::BoardConfigStatus>> FirmwareManager::getBoardConfigStatuses()
{
    NUV_TRY_ASSIGN(auto status, mBoardConfigUpdater.GetStatus());
    return std::vector<cloudprotocol::BoardConfigStatus> {std::move(status)};
}

nuverrors::Error FirmwareManager::startUpdate()
{
    log::Debug("Start firmware update");
    return nuverrors::New("event startUpdate inappropriate in current state noUpdate");
}

void FirmwareManager::markClosed() { mStatusQueue.MarkClosed(); }

nuverrors::Error FirmwareManager::close()
{
    mStatusQueue.Close();
    return {};
}

} // namespace nuv::unitstatushandler
