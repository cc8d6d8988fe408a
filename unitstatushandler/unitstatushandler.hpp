// The unit status handler: the update orchestration's front object. It owns
// the firmware and the software update manager, keeps the status histories of
// every item the cloud has still to learn about, sends the unit status to the
// cloud, and is the update scheduler server's UpdateHandler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmserver/updatehandler.hpp"
#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "unitstatushandler/itemdownload.hpp"
#include "unitstatushandler/syncexecutor.hpp"

namespace nuv::unitstatushandler {

// A layer as a service manager reports it; Cached marks one it still keeps
// but no longer uses.
struct LayerStatus : cloudprotocol::LayerStatus {
    bool Cached = false;

    bool operator==(const LayerStatus&) const = default;
};

// A service as a service manager reports it; Cached as for layers.
struct ServiceStatus : cloudprotocol::ServiceStatus {
    bool Cached = false;

    bool operator==(const ServiceStatus&) const = default;
};

// What a service manager reports after it has run the instances.
struct RunInstancesStatus {
    std::vector<std::string> UnitSubjects;
    std::vector<cloudprotocol::InstanceStatus> Instances;
    // Services the service manager reports in error.
    std::vector<cloudprotocol::ServiceStatus> ErrorServices;

    bool operator==(const RunInstancesStatus&) const = default;
};

// The service manager controller.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    virtual nuverrors::Result<std::vector<LayerStatus>> GetLayersStatus() = 0;
    virtual nuverrors::Result<std::vector<ServiceStatus>> GetServicesStatus() = 0;
    virtual nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo& layer) = 0;
    virtual nuverrors::Error InstallService(const cloudprotocol::ServiceInfo& service) = 0;
    virtual nuverrors::Error RemoveLayer(const std::string& digest) = 0;
    virtual nuverrors::Error RemoveService(const std::string& serviceID) = 0;
    virtual nuverrors::Error RestoreLayer(const std::string& digest) = 0;
    virtual nuverrors::Error RestoreService(const std::string& serviceID) = 0;
    virtual nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances) = 0;
};

// What UpdateComponents answers: the statuses it got, and its error, both at
// once (a failed update still reports the statuses it reached).
struct ComponentsUpdate {
    std::vector<cloudprotocol::ComponentStatus> statuses;
    nuverrors::Error err;
};

// The update manager controller. UpdateComponents blocks until the update it
// starts, or the one already running, has finished.
class FirmwareUpdater {
public:
    virtual ~FirmwareUpdater() = default;
    virtual nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> GetStatus() = 0;
    virtual ComponentsUpdate UpdateComponents(const std::vector<cloudprotocol::ComponentInfo>& components) = 0;
};

// A configuration's vendor version, as far as it was decoded, and the
// error of the call: the version is reported also when the call fails.
struct BoardConfigVersion {
    std::string vendorVersion;
    nuverrors::Error err;
};

// The board configuration.
class BoardConfigUpdater {
public:
    virtual ~BoardConfigUpdater() = default;
    virtual BoardConfigVersion CheckBoardConfig(const json::RawJSON& config) = 0;
    // The vendor version of the configuration given.
    virtual BoardConfigVersion GetBoardConfigVersion(const json::RawJSON& config) = 0;
    virtual nuverrors::Result<cloudprotocol::BoardConfigStatus> GetStatus() = 0;
    virtual nuverrors::Error UpdateBoardConfig(const json::RawJSON& config) = 0;
};

// The database: the two stored update states, raw JSON.
class Storage {
public:
    virtual ~Storage() = default;
    virtual nuverrors::Result<std::string> GetFirmwareUpdateState() = 0;
    virtual nuverrors::Result<std::string> GetSoftwareUpdateState() = 0;
    virtual nuverrors::Error SetFirmwareUpdateState(const std::string& state) = 0;
    virtual nuverrors::Error SetSoftwareUpdateState(const std::string& state) = 0;
};

// The cloud link. SendUnitStatus refuses with nuverrors::ErrNotConnected while
// the link is down.
class StatusSender : public cloudprotocol::ConnectionEventsSource {
public:
    virtual nuverrors::Error SendUnitStatus(const cloudprotocol::UnitStatus& status) = 0;
};

struct Options {
    // The batching delay of item status changes (unitStatusSendTimeout).
    std::chrono::nanoseconds unitStatusSendTimeout {std::chrono::seconds(30)};
    // The downloader's decrypt directory: emptied on a desired status that
    // finds no update under way, and the only place update files are removed
    // from. Empty: nothing is ever removed. It may be neither "/" nor the
    // working directory.
    std::string decryptDir;
    std::string workingDir;
    // Time to live of an update that brings none (umController.updateTtl and
    // smController.updateTtl).
    std::chrono::nanoseconds firmwareUpdateTTL {std::chrono::hours(24 * 30)};
    std::chrono::nanoseconds softwareUpdateTTL {std::chrono::hours(24 * 30)};
    // The most instances a desired status may ask for in all: one asking for
    // more is refused whole, and the most instance statuses kept.
    uint64_t maxInstances = cloudprotocol::cMaxUnitInstances;
};

class FirmwareManager;
class SoftwareManager;

// How each manager reports its items. download is the item download, shared
// by both.
class FirmwareStatusHandler : public ItemDownloader {
public:
    virtual void updateBoardConfigStatus(const cloudprotocol::BoardConfigStatus& status) = 0;
    virtual void updateComponentStatus(const cloudprotocol::ComponentStatus& status) = 0;
};

class SoftwareStatusHandler : public ItemDownloader {
public:
    virtual void updateLayerStatus(const cloudprotocol::LayerStatus& status) = 0;
    virtual void updateServiceStatus(const cloudprotocol::ServiceStatus& status) = 0;
};

// Follows the cloud link's connection events; they take no lock and send nothing.
//
// Locks, in the only order in which they nest: mMutex (the instance lock), a
// manager's lock, that manager's status lock, mStatusMutex. The two scheduler
// views and the two queue getters take none of the handler's locks: a holder
// of the instance lock may be waiting for the update scheduler server to take
// a status out of a full queue, and the server reads the views before it
// drains the queues.
class Instance final : public cmserver::UpdateHandler,
                       public cloudprotocol::ConnectionFollower,
                       private FirmwareStatusHandler,
                       private SoftwareStatusHandler {
public:
    // Builds both managers, which load their stored states and resume their
    // updates before New returns, then subscribes to the link's connection
    // events. Refuses a decryptDir that is "/" or the working directory.
    static nuverrors::Result<std::unique_ptr<Instance>> New(BoardConfigUpdater& boardConfigUpdater,
        FirmwareUpdater& firmwareUpdater, SoftwareUpdater& softwareUpdater, Downloader& downloader, Storage& storage,
        StatusSender& statusSender, sync::Clock& clock, const Options& opts = {});

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() override;

    // Marks both managers closed first, so that a status post waiting on a
    // full queue under the instance lock lets go; then stops the send timer,
    // closes the managers, unsubscribes and joins every task. Returns the
    // first error of the managers. Idempotent.
    nuverrors::Error Close();

    // The first step of Close, on its own: from here on the managers end no
    // update and store nothing more (a firmware update's answer is dropped),
    // so the owner can close the controllers to end the update calls that
    // Close waits for.
    // Idempotent; takes no lock.
    void MarkClosed();

    // Sends the whole unit status now: nothing before the first run status or
    // while the link is down. Always succeeds.
    nuverrors::Error SendUnitStatus();
    // Rebuilds every history from the managers, takes the subjects and
    // instances, hands the run status to the software manager and sends the
    // unit status now.
    nuverrors::Error ProcessRunStatus(const RunInstancesStatus& status);
    // Merges instance statuses and schedules a send.
    void ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses);
    // Empties the decrypt directory when no update is under way, then hands the
    // desired status to the firmware and the software manager; their errors
    // are logged. One that asks for more instances than maxInstances is
    // refused whole before any of this: its services are shown in error in
    // every unit status until a desired status is taken again.
    void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status);

    cmserver::UpdateFOTAStatus GetFOTAStatus() override;
    sync::Chan<cmserver::UpdateFOTAStatus>& GetFOTAStatusChannel() override;
    cmserver::UpdateSOTAStatus GetSOTAStatus() override;
    sync::Chan<cmserver::UpdateSOTAStatus>& GetSOTAStatusChannel() override;
    nuverrors::Error StartFOTAUpdate() override;
    nuverrors::Error StartSOTAUpdate() override;

private:
    Instance(Downloader& downloader, StatusSender& statusSender, sync::Clock& clock, const Options& opts);

    // FirmwareStatusHandler and SoftwareStatusHandler.
    std::map<std::string, DownloadResult> download(const sync::Context& ctx, const DownloadRequest& request,
        bool continueOnError, const StatusNotifier& notifier, const json::List<cloudprotocol::CertificateChain>& chains,
        const json::List<cloudprotocol::Certificate>& certs) override;
    void updateBoardConfigStatus(const cloudprotocol::BoardConfigStatus& status) override;
    void updateComponentStatus(const cloudprotocol::ComponentStatus& status) override;
    void updateLayerStatus(const cloudprotocol::LayerStatus& status) override;
    void updateServiceStatus(const cloudprotocol::ServiceStatus& status) override;

    using StatusLock = std::unique_lock<std::mutex>;

    nuverrors::Error initCurrentStatus();
    void statusChanged(const StatusLock& lock);
    void sendCurrentStatus(const StatusLock& lock);
    void onStatusTimer(uint64_t arming);
    void clearDecryptDir();

    std::mutex mMutex; // the instance lock
    Downloader& mDownloader;
    StatusSender& mStatusSender;
    sync::Clock& mClock;
    const Options mOptions;

    std::mutex mStatusMutex; // guards everything down to mStatusArming
    std::optional<sync::Timer> mStatusTimer;
    uint64_t mStatusArming = 0; // which arming of the timer is current
    json::List<std::string> mUnitSubjects;
    std::vector<cloudprotocol::BoardConfigStatus> mBoardConfigStatus;
    std::map<std::string, std::vector<cloudprotocol::ComponentStatus>> mComponentStatuses;
    std::map<std::string, std::vector<cloudprotocol::LayerStatus>> mLayerStatuses;
    std::map<std::string, std::vector<cloudprotocol::ServiceStatus>> mServiceStatuses;
    json::List<cloudprotocol::InstanceStatus> mInstanceStatuses;
    // The services of the last desired status, when it was refused; shown
    // over their histories.
    std::vector<cloudprotocol::ServiceStatus> mRefusedServices;
    bool mInitDone = false;

    // Both managers hand their update phases to it; it goes after them.
    SyncExecutor mExecutor;
    std::unique_ptr<FirmwareManager> mFirmwareManager;
    std::unique_ptr<SoftwareManager> mSoftwareManager;

    std::once_flag mCloseOnce;
    nuverrors::Error mCloseErr;
    sync::TaskGroup mTasks; // the send timer's tasks; last: they use everything above
};

} // namespace nuv::unitstatushandler
