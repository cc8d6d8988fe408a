// The software update manager: turns the services, layers and instances of a
// desired status into one software update, drives it through its persisted
// update state machine, and tracks the status of every item it touches.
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
#include "common/utils/action/action.hpp"
#include "unitstatushandler/itemdownload.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "unitstatushandler/updatestatemachine.hpp"

namespace nuv::unitstatushandler {

// Actions of one update step that run at once.
inline constexpr int64_t cMaxConcurrentActions = 10;

// One software update; every list is left out of the stored JSON when empty.
struct SoftwareUpdate {
    cloudprotocol::ScheduleRule Schedule;
    json::List<cloudprotocol::ServiceInfo> InstallServices;
    json::List<cloudprotocol::ServiceStatus> RemoveServices;
    json::List<cloudprotocol::ServiceInfo> RestoreServices;
    json::List<cloudprotocol::LayerInfo> InstallLayers;
    json::List<cloudprotocol::LayerStatus> RemoveLayers;
    json::List<cloudprotocol::LayerStatus> RestoreLayers;
    json::List<cloudprotocol::InstanceInfo> RunInstances;
    json::List<cloudprotocol::CertificateChain> CertChains;
    json::List<cloudprotocol::Certificate> Certs;

    bool operator==(const SoftwareUpdate&) const = default;
};

// The manager's stored state, replaced as a whole after every state change.
// Everything empty is left out, except "ttlDate" (the zero time when unset).
struct SoftwareState {
    std::map<std::string, cloudprotocol::LayerStatus> LayerStatuses;     // by digest
    std::map<std::string, cloudprotocol::ServiceStatus> ServiceStatuses; // by service ID
    json::List<cloudprotocol::InstanceStatus> InstanceStatuses;
    std::optional<SoftwareUpdate> CurrentUpdate;
    std::map<std::string, unitstatushandler::DownloadResult> DownloadResult; // by service ID or layer digest
    std::string CurrentState {"noUpdate"};
    std::string UpdateErr;
    json::Timestamp TTLDate;

    bool operator==(const SoftwareState&) const = default;
};

// Whether the desired instances differ from those running now: an expected
// ident (service, subject, index below numInstances) without an equal current
// one, or another count. Its work is bounded by the current instances, not by
// the desired counts.
bool needRunInstances(
    const json::List<cloudprotocol::InstanceInfo>& desired, const json::List<cloudprotocol::InstanceStatus>& current);

// The seven lists, in the order they are compared; certificates play no part.
bool sameContent(const SoftwareUpdate& a, const SoftwareUpdate& b);

class SoftwareManager final : public ManagerBase<SoftwareUpdate, SoftwareState, cmserver::UpdateSOTAStatus> {
public:
    // Loads the stored state and resumes its update before it returns.
    static nuverrors::Result<std::unique_ptr<SoftwareManager>> newSoftwareManager(SoftwareStatusHandler& statusHandler,
        SoftwareUpdater& softwareUpdater, Storage& storage, SyncExecutor& executor, sync::Clock& clock,
        const Options& opts);

    // Closes, joining every task.
    ~SoftwareManager() override;

    // Compares the desired status with what the service managers report and
    // hands anything to do to newUpdate.
    nuverrors::Error processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired);
    // Takes the run status's instances, and tracks the services it reports in error.
    void processRunStatus(const RunInstancesStatus& status);
    // The software part of the unit status: the installed services and layers
    // in use, then the tracked ones.
    nuverrors::Result<std::vector<cloudprotocol::ServiceStatus>> getServiceStatus();
    nuverrors::Result<std::vector<cloudprotocol::LayerStatus>> getLayersStatus();
    cmserver::UpdateSOTAStatus getCurrentStatus() override;

private:
    SoftwareManager(SoftwareStatusHandler& statusHandler, SoftwareUpdater& softwareUpdater, Storage& storage,
        const Options& opts);

    // UpdateManager.
    void download(const sync::Context& ctx) override;
    void stateChanged(
        const ManagerLock& lock, std::string_view event, std::string_view state, std::string_view updateErr) override;
    void update(const sync::Context& ctx) override;

    // The seven steps of the update phase, run in order; returns the first
    // step error (empty for none). The one place the update phase reaches them.
    std::string runUpdateSteps(const sync::Context& ctx);
    // The steps (softwaresteps.cpp); each returns the first error of its items.
    using LayerOperation = nuverrors::Error (SoftwareUpdater::*)(const std::string& digest);
    std::string removeServices(const sync::Context& ctx, const SoftwareUpdate& update);
    std::string installLayers(
        const sync::Context& ctx, const SoftwareUpdate& update, const std::map<std::string, DownloadResult>& results);
    std::string restoreServices(const sync::Context& ctx, const SoftwareUpdate& update);
    std::string installServices(
        const sync::Context& ctx, const SoftwareUpdate& update, const std::map<std::string, DownloadResult>& results);
    std::string processRemoveRestoreLayers(const sync::Context& ctx,
        const json::List<cloudprotocol::LayerStatus>& layers, std::string_view operation,
        const std::string& successStatus, LayerOperation layerOperation);
    std::string runInstances(const sync::Context& ctx, const SoftwareUpdate& update);

    // Item statuses: the tracked record takes the status, a non-empty text
    // becomes its only error information, and a copy is reported.
    void updateLayerStatusByID(const std::string& digest, const std::string& status, const std::string& err);
    void updateServiceStatusByID(const std::string& id, const std::string& status, const std::string& err);
    // A tracked layer of that digest, else a tracked service of that ID.
    void updateStatusByID(const std::string& id, const std::string& status, const std::string& err);
    void updateLayerLocked(const StatusWriteLock& lock, cloudprotocol::LayerStatus& layer, const std::string& status,
        const std::string& err);
    void updateServiceLocked(const StatusWriteLock& lock, cloudprotocol::ServiceStatus& service,
        const std::string& status, const std::string& err);

    SoftwareStatusHandler& mStatusHandler;
    SoftwareUpdater& mSoftwareUpdater;
    // The steps' items run through it; a step waits for all of its own, so
    // it has nothing running once a phase has ended.
    action::Handler mActionHandler {cMaxConcurrentActions, "update-steps"};
};

} // namespace nuv::unitstatushandler

namespace nuv::json {

extern template struct Record<unitstatushandler::SoftwareUpdate>;
extern template struct Record<unitstatushandler::SoftwareState>;

} // namespace nuv::json
