// The firmware update manager: turns the firmware components and the board
// configuration of a desired status into one update, drives it through its
// persisted update state machine, installs the components through the update
// manager controller and then the board configuration.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cmserver/updatehandler.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/taskgroup.hpp"
#include "unitstatushandler/itemdownload.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "unitstatushandler/updatestatemachine.hpp"

namespace nuv::unitstatushandler {

// One firmware update. The board configuration is the raw JSON received,
// absent when the desired status had none.
struct FirmwareUpdate {
    cloudprotocol::ScheduleRule Schedule;
    json::RawJSON BoardConfig;
    json::List<cloudprotocol::ComponentInfo> Components;
    json::List<cloudprotocol::CertificateChain> CertChains;
    json::List<cloudprotocol::Certificate> Certs;

    bool operator==(const FirmwareUpdate&) const = default;
};

// The manager's stored state, replaced as a whole after every state change.
// "boardConfigStatus" and "ttlDate" (the zero time when unset) are always
// written; everything else is left out when empty.
struct FirmwareState {
    std::map<std::string, cloudprotocol::ComponentStatus> ComponentStatuses; // by component ID
    cloudprotocol::BoardConfigStatus BoardConfigStatus;
    std::optional<FirmwareUpdate> CurrentUpdate;
    std::map<std::string, unitstatushandler::DownloadResult> DownloadResult; // by component ID
    std::string CurrentState {"noUpdate"};
    std::string UpdateErr;
    json::Timestamp TTLDate;

    bool operator==(const FirmwareState&) const = default;
};

// Equal when both are absent, or both decode to the same JSON value whatever
// their layout and key order. One that does not decode is logged and counts
// as no value.
bool boardConfigsEqual(const json::RawJSON& a, const json::RawJSON& b);

// The content of two updates: the same components field by field, and equal
// board configurations.
bool sameContent(const FirmwareUpdate& a, const FirmwareUpdate& b);

class FirmwareManager final : public ManagerBase<FirmwareUpdate, FirmwareState, cmserver::UpdateFOTAStatus> {
public:
    // Loads the stored state and resumes its update before it returns.
    static nuverrors::Result<std::unique_ptr<FirmwareManager>> newFirmwareManager(FirmwareStatusHandler& statusHandler,
        FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater, Storage& storage,
        SyncExecutor& executor, sync::Clock& clock, const Options& opts);

    // Closes, joining every task, a running update call of the update manager
    // controller included.
    ~FirmwareManager() override;

    // Compares the desired components with what the update managers report and
    // hands anything to do, or any board configuration, to newUpdate.
    nuverrors::Error processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired);
    cmserver::UpdateFOTAStatus getCurrentStatus() override;
    // The firmware part of the unit status.
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> getComponentStatuses();
    nuverrors::Result<std::vector<cloudprotocol::BoardConfigStatus>> getBoardConfigStatuses();

private:
    FirmwareManager(FirmwareStatusHandler& statusHandler, FirmwareUpdater& firmwareUpdater,
        BoardConfigUpdater& boardConfigUpdater, Storage& storage, const Options& opts);

    // UpdateManager.
    void download(const sync::Context& ctx) override;
    void stateChanged(
        const ManagerLock& lock, std::string_view event, std::string_view state, std::string_view updateErr) override;
    void update(const sync::Context& ctx) override;

    // The two parts of the update phase; each returns its error text.
    std::string updateComponents(const sync::Context& ctx, const FirmwareUpdate& update);
    std::string updateBoardConfig(const FirmwareUpdate& update);
    // Hands the components to the update manager controller in a task of the
    // manager's own, which runs to its end even when nobody waits for it any
    // more; its error text arrives on the channel returned.
    std::shared_ptr<sync::Chan<std::string>> asyncUpdate(std::vector<cloudprotocol::ComponentInfo> components);

    // Item statuses: the tracked record takes the status, a non-empty text
    // becomes its only error information, and a copy is reported.
    void updateComponentStatusByID(const std::string& id, const std::string& status, const std::string& err);
    void updateBoardConfigStatus(const std::string& status, const std::string& err);
    void updateComponentLocked(const StatusWriteLock& lock, cloudprotocol::ComponentStatus& component,
        const std::string& status, const std::string& err);
    void updateBoardConfigLocked(const StatusWriteLock& lock, const std::string& status, const std::string& err);

    FirmwareStatusHandler& mStatusHandler;
    FirmwareUpdater& mFirmwareUpdater;
    BoardConfigUpdater& mBoardConfigUpdater;
};

} // namespace nuv::unitstatushandler

namespace nuv::json {

extern template struct Record<unitstatushandler::FirmwareUpdate>;
extern template struct Record<unitstatushandler::FirmwareState>;

} // namespace nuv::json
