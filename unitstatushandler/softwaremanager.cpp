/*
 * Manages software updates on top of the shared manager base. It turns a desired status into a
 * SoftwareUpdate by comparing the desired services and layers with what the software updater
 * reports, tracks each item's status while the update runs, and answers status queries.
 * processDesiredStatus hands a non-empty update to newUpdate. The state machine later calls
 * download, which fetches the items to install without the manager's locks, and update, which runs
 * the update steps; both end through finishOperation. Item statuses live in mState under the
 * status lock and are passed to the status handler while that lock is held.
 */
#include "unitstatushandler/softwaremanager.hpp"

#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/schedule.hpp"
#include "unitstatushandler/statustexts.hpp"

namespace nuv::json {

// Field names of the stored update. OmitEmpty leaves out empty item and certificate lists, while
// the schedule is always written.
template <>
struct Fields<unitstatushandler::SoftwareUpdate> {
    using T = unitstatushandler::SoftwareUpdate;
    static constexpr auto value = std::make_tuple(Field("schedule", &T::Schedule),
        Field("installServices", &T::InstallServices, OmitEmpty),
        Field("removeServices", &T::RemoveServices, OmitEmpty),
        Field("restoreServices", &T::RestoreServices, OmitEmpty), Field("installLayers", &T::InstallLayers, OmitEmpty),
        Field("removeLayers", &T::RemoveLayers, OmitEmpty), Field("restoreLayers", &T::RestoreLayers, OmitEmpty),
        Field("runInstances", &T::RunInstances, OmitEmpty), Field("certChains", &T::CertChains, OmitEmpty),
        Field("certs", &T::Certs, OmitEmpty));
};

// Field names of the stored software state; ttlDate is the one field without OmitEmpty.
template <>
struct Fields<unitstatushandler::SoftwareState> {
    using T = unitstatushandler::SoftwareState;
    static constexpr auto value = std::make_tuple(Field("layerStatuses", &T::LayerStatuses, OmitEmpty),
        Field("serviceStatuses", &T::ServiceStatuses, OmitEmpty),
        Field("instanceStatuses", &T::InstanceStatuses, OmitEmpty),
        Field("currentUpdate", &T::CurrentUpdate, OmitEmpty), Field("downloadResult", &T::DownloadResult, OmitEmpty),
        Field("currentState", &T::CurrentState, OmitEmpty), Field("updateErr", &T::UpdateErr, OmitEmpty),
        Field("ttlDate", &T::TTLDate));
};

template struct Record<unitstatushandler::SoftwareUpdate>;
template struct Record<unitstatushandler::SoftwareState>;

} // namespace nuv::json

namespace nuv::unitstatushandler {

namespace {

using cloudprotocol::cInstalledStatus;

// Error information as JSON text for a log line, or empty when there is none.
std::string errorInfoText(const std::optional<cloudprotocol::ErrorInfo>& info)
{
    return info ? json::Marshal(*info) : std::string();
}

} // namespace

// Compares only the item lists, each in order. Schedule, certificate chains and certificates are
// left out, so updates differing only there count as the same content.
bool sameContent(const SoftwareUpdate& a, const SoftwareUpdate& b)
{
    return sameItems(a.InstallLayers, b.InstallLayers) && sameItems(a.RemoveLayers, b.RemoveLayers)
        && sameItems(a.InstallServices, b.InstallServices) && sameItems(a.RemoveServices, b.RemoveServices)
        && sameItems(a.RunInstances, b.RunInstances) && sameItems(a.RestoreServices, b.RestoreServices)
        && sameItems(a.RestoreLayers, b.RestoreLayers);
}

// Whether the running instances differ from the desired ones. A desired entry with numInstances n
// asks for instances 0 to n-1 of its service and subject. The counts must sum exactly to the
// number running, and each requested instance must be present. Desired A/s with 2 against running
// A/s/0 and A/s/2 gives true, because instance 1 is missing.
bool needRunInstances(
    const json::List<cloudprotocol::InstanceInfo>& desired, const json::List<cloudprotocol::InstanceStatus>& current)
{
    // The desired counts are only compared with the number running, so the
    // indices walked below never outnumber what the service managers report.
    uint64_t expected = 0;
    for (const auto& info : desired) {
        // Written as a subtraction so that large counts cannot overflow a sum. expected never
        // exceeds current.size(), so the difference is the room left.
        if (info.numInstances > current.size() - expected) {
            return true;
        }
        expected += info.numInstances;
    }
    if (expected != current.size()) {
        return true;
    }
    // The views point into current, which outlives the set. Duplicate running records collapse, so
    // with A/s/0 twice and 2 desired, index 1 is found missing.
    std::set<std::tuple<std::string_view, std::string_view, uint64_t>> running;
    for (const auto& status : current) {
        running.emplace(status.ident.serviceId, status.ident.subjectId, status.ident.instance);
    }
    for (const auto& info : desired) {
        for (uint64_t i = 0; i < info.numInstances; ++i) {
            if (!running.contains({info.serviceId, info.subjectId, i})) {
                return true;
            }
        }
    }
    return false;
}

const ManagerTexts cSoftwareTexts {
    .newManager = "New software manager",
    .newUpdate = "New software update",
    .startUpdate = "Start software update",
    .closing = "Close software manager",
    .stateChanged = "Software manager state changed",
    .updateError = "Software update error: ",
    .saveFailed = "Can't save current software manager state: ",
    .removeFile = "Remove software update file",
    .pendingUpdate = "Schedule pending software update",
    .startFailed = "Can't start new software update: ",
};

// The manager is built, then started. If start fails, its error is returned and the unique_ptr
// destroys the manager, whose destructor closes it.
nuverrors::Result<std::unique_ptr<SoftwareManager>> SoftwareManager::newSoftwareManager(
    SoftwareStatusHandler& statusHandler, SoftwareUpdater& softwareUpdater, Storage& storage, SyncExecutor& executor,
    sync::Clock& clock, const Options& opts)
{
    std::unique_ptr<SoftwareManager> manager(new SoftwareManager(statusHandler, softwareUpdater, storage, opts));
    NUV_TRY(manager->start(softwareEvents(), executor, clock, opts.softwareUpdateTTL));
    return manager;
}

// The software state is loaded and stored through the storage's software update state getter and
// setter.
SoftwareManager::SoftwareManager(
    SoftwareStatusHandler& statusHandler, SoftwareUpdater& softwareUpdater, Storage& storage, const Options& opts)
    : ManagerBase(cSoftwareTexts, storage, &Storage::GetSoftwareUpdateState, &Storage::SetSoftwareUpdateState,
        opts.decryptDir)
    , mStatusHandler(statusHandler)
    , mSoftwareUpdater(softwareUpdater)
{
}

// close's error is dropped here. close joins the manager's tasks before the members they use are
// destroyed.
SoftwareManager::~SoftwareManager() { static_cast<void>(close()); }

nuverrors::Error SoftwareManager::processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired)
{
    // The whole comparison runs under the manager lock, so no state change or other desired status
    // can interleave with it.
    ManagerLock lock(mMutex);

    SoftwareUpdate update;
    update.Schedule = desired.sotaSchedule;
    update.RunInstances = desired.instances;
    update.CertChains = desired.certificateChains;
    update.Certs = desired.certificates;

    // A failure of the updater returns its error and starts no update.
    NUV_TRY_ASSIGN(auto services, mSoftwareUpdater.GetServicesStatus());
    NUV_TRY_ASSIGN(auto layers, mSoftwareUpdater.GetLayersStatus());

    // Each list is looked up in the other through an index: both can be long.
    // The first installed service of each ID and version:
    std::map<std::pair<std::string_view, uint64_t>, const ServiceStatus*> installedServices;
    for (const auto& s : services) {
        if (s.status == cInstalledStatus) {
            installedServices.try_emplace({s.id, s.nuvVersion}, &s);
        }
    }
    std::set<std::string_view> desiredServices;
    // For each desired service: with no installed copy of that ID and version it is installed;
    // with an installed but cached copy it is restored; with an installed uncached copy nothing
    // happens. Another installed version of a desired ID is not removed below, because the ID is
    // desired.
    for (const auto& service : desired.services) {
        desiredServices.insert(service.id);
        auto found = installedServices.find({service.id, service.versionInfo.nuvVersion});
        if (found == installedServices.end()) {
            update.InstallServices.push_back(service);
        } else if (found->second->Cached) {
            update.RestoreServices.push_back(service);
        }
    }
    // Only installed, uncached services whose ID no desired service has are removed; cached ones
    // stay.
    for (const auto& s : services) {
        if (s.status == cInstalledStatus && !s.Cached && !desiredServices.contains(s.id)) {
            update.RemoveServices.push_back(static_cast<const cloudprotocol::ServiceStatus&>(s));
        }
    }

    std::map<std::string_view, const LayerStatus*> installedLayers; // the first by digest
    for (const auto& l : layers) {
        if (l.status == cInstalledStatus) {
            installedLayers.try_emplace(l.digest, &l);
        }
    }
    std::set<std::string_view> desiredLayers;
    // Layers match by digest alone. A restored layer is recorded from the installed record, not
    // from the desired one.
    for (const auto& layer : desired.layers) {
        desiredLayers.insert(layer.digest);
        auto found = installedLayers.find(layer.digest);
        if (found == installedLayers.end()) {
            update.InstallLayers.push_back(layer);
        } else if (found->second->Cached) {
            update.RestoreLayers.push_back(static_cast<const cloudprotocol::LayerStatus&>(*found->second));
        }
    }
    for (const auto& l : layers) {
        if (l.status == cInstalledStatus && !l.Cached && !desiredLayers.contains(l.digest)) {
            update.RemoveLayers.push_back(static_cast<const cloudprotocol::LayerStatus&>(l));
        }
    }

    // With nothing to install, remove or restore, and the instances already matching, the desired
    // status is dropped and the state machine is not touched.
    if (update.InstallServices.empty() && update.RemoveServices.empty() && update.RestoreServices.empty()
        && update.InstallLayers.empty() && update.RemoveLayers.empty() && update.RestoreLayers.empty()
        && !needRunInstances(desired.instances, mState.InstanceStatuses)) {
        return {};
    }
    // The cancel text is empty, so whatever newUpdate cancels gets no error text from here.
    NUV_TRY(newUpdate(lock, std::move(update), {}));
    return {};
}

void SoftwareManager::processRunStatus(const RunInstancesStatus& status)
{
    ManagerLock lock(mMutex);
    // Replaces the running instances wholesale; these are what needRunInstances compares with on
    // the next desired status.
    mState.InstanceStatuses = json::List<cloudprotocol::InstanceStatus>(status.Instances);
    for (const auto& service : status.ErrorServices) {
        {
            // The inner scope drops the status lock before updateServiceStatusByID takes it again,
            // since the shared_mutex is not recursive. An already tracked service keeps its
            // record.
            StatusWriteLock statusLock(mStatusMutex);
            mState.ServiceStatuses.try_emplace(service.id, service);
        }
        // A service without errorInfo passes an empty text, so any earlier error information it
        // has stays.
        updateServiceStatusByID(service.id, service.status, service.errorInfo ? service.errorInfo->message : "");
    }
}

nuverrors::Result<std::vector<cloudprotocol::ServiceStatus>> SoftwareManager::getServiceStatus()
{
    ManagerLock lock(mMutex);
    // Asked without the status lock: the service managers may take long to
    // answer, and the downloads report meanwhile.
    NUV_TRY_ASSIGN(auto reported, mSoftwareUpdater.GetServicesStatus());
    // The result holds the installed, uncached services from the updater, then every tracked
    // status of the current update, so a service can appear in both.
    std::vector<cloudprotocol::ServiceStatus> statuses;
    for (const auto& s : reported) {
        if (s.status == cInstalledStatus && !s.Cached) {
            statuses.push_back(static_cast<const cloudprotocol::ServiceStatus&>(s));
        }
    }
    // The status lock is taken only after the updater has answered.
    StatusReadLock statusLock(mStatusMutex);
    for (const auto& [id, s] : mState.ServiceStatuses) {
        statuses.push_back(s);
    }
    return statuses;
}

nuverrors::Result<std::vector<cloudprotocol::LayerStatus>> SoftwareManager::getLayersStatus()
{
    ManagerLock lock(mMutex);
    NUV_TRY_ASSIGN(auto reported, mSoftwareUpdater.GetLayersStatus());
    std::vector<cloudprotocol::LayerStatus> statuses;
    for (const auto& l : reported) {
        if (l.status == cInstalledStatus && !l.Cached) {
            statuses.push_back(static_cast<const cloudprotocol::LayerStatus&>(l));
        }
    }
    StatusReadLock statusLock(mStatusMutex);
    // Tracked layers are added only while an update is in progress, whereas getServiceStatus adds
    // tracked services in every state.
    if (toUpdateState(mState.CurrentState) != cmserver::UpdateState::NoUpdate) {
        for (const auto& [digest, l] : mState.LayerStatuses) {
            statuses.push_back(l);
        }
    }
    return statuses;
}

cmserver::UpdateSOTAStatus SoftwareManager::getCurrentStatus()
{
    // Only the status lock is taken, so the view can be built while the manager lock is held
    // elsewhere.
    StatusReadLock lock(mStatusMutex);
    cmserver::UpdateSOTAStatus view;
    view.State = toUpdateState(mState.CurrentState);
    view.Error = mState.UpdateErr;
    // Item lists are filled only while an update is in progress. Restores are not listed, and each
    // item's status is left empty.
    if (view.State == cmserver::UpdateState::NoUpdate || !mState.CurrentUpdate) {
        return view;
    }
    const auto& update = *mState.CurrentUpdate;
    for (const auto& s : update.InstallServices) {
        view.InstallServices.push_back(serviceStatus(s.id, s.versionInfo.nuvVersion, {}));
    }
    for (const auto& s : update.RemoveServices) {
        view.RemoveServices.push_back(serviceStatus(s.id, s.nuvVersion, {}));
    }
    for (const auto& l : update.InstallLayers) {
        view.InstallLayers.push_back(layerStatus(l.id, l.versionInfo.nuvVersion, l.digest, {}));
    }
    for (const auto& l : update.RemoveLayers) {
        view.RemoveLayers.push_back(layerStatus(l.id, l.nuvVersion, l.digest, {}));
    }
    return view;
}

void SoftwareManager::stateChanged(
    const ManagerLock&, std::string_view event, std::string_view state, std::string_view updateErr)
{
    const std::string err(updateErr);
    // On cancel, each tracked layer and service not yet in error is set to cError with the update
    // error and reported. Items already in error keep their own text.
    if (event == fsm::Name(UpdateMachineEvent::Cancel)) {
        StatusWriteLock statusLock(mStatusMutex);
        for (auto& [digest, layer] : mState.LayerStatuses) {
            if (layer.status != cError) {
                updateLayerLocked(statusLock, layer, cError, err);
            }
        }
        for (auto& [id, service] : mState.ServiceStatuses) {
            if (service.status != cError) {
                updateServiceLocked(statusLock, service, cError, err);
            }
        }
    }

    // The status lock scope has ended by now. recordStateChange then records, publishes and stores
    // the new state.
    recordStateChange(event, state, err);
}

void SoftwareManager::download(const sync::Context& ctx)
{
    DownloadRequest request;
    json::List<cloudprotocol::CertificateChain> chains;
    json::List<cloudprotocol::Certificate> certs;
    bool removesServices = false;
    {
        // Previous results and tracked items are cleared and rebuilt from the current update under
        // one write lock, so a status query never sees a half-built list.
        StatusWriteLock statusLock(mStatusMutex);
        mState.DownloadResult.clear();
        mState.LayerStatuses.clear();
        mState.ServiceStatuses.clear();
        if (mState.CurrentUpdate) {
            const auto& update = *mState.CurrentUpdate;
            for (const auto& s : update.InstallServices) {
                log::Debug("Download service", {{"id", s.id}, {"version", s.versionInfo.nuvVersion}});
                // Services are keyed by ID and layers by digest in one request map. The same keys
                // are later looked up in the tracking maps, layers first.
                request[s.id] = s.decryptDataStruct;
                mState.ServiceStatuses[s.id] = serviceStatus(s.id, s.versionInfo.nuvVersion, cDownloading);
            }
            for (const auto& l : update.InstallLayers) {
                log::Debug(
                    "Download layer", {{"id", l.id}, {"digest", l.digest}, {"version", l.versionInfo.nuvVersion}});
                request[l.digest] = l.decryptDataStruct;
                mState.LayerStatuses[l.digest] = layerStatus(l.id, l.versionInfo.nuvVersion, l.digest, cDownloading);
            }
            chains = update.CertChains;
            certs = update.Certs;
            removesServices = !update.RemoveServices.empty();
        }
    }
    // An update with nothing to install, such as only removals or instance changes, skips the
    // download and ends the phase at once.
    if (request.empty()) {
        finishOperation(ctx, UpdateMachineEvent::FinishDownload, {});
        return;
    }

    // Runs with none of the manager's locks held. Each item report comes back through
    // updateStatusByID, which takes the status write lock itself.
    auto results = mStatusHandler.download(
        ctx, request, true,
        [this](const std::string& key, const std::string& status, const std::string& err) {
            updateStatusByID(key, status, err);
        },
        chains, certs);
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.DownloadResult = results;
    }

    for (const auto& [key, result] : results) {
        std::optional<cloudprotocol::LayerStatus> layer;
        std::optional<cloudprotocol::ServiceStatus> service;
        {
            // The tracked record is copied under a read lock. That lock is dropped before
            // updateLayerStatusByID or updateServiceStatusByID takes the write lock.
            StatusReadLock statusLock(mStatusMutex);
            if (auto it = mState.LayerStatuses.find(key); it != mState.LayerStatuses.end()) {
                layer = it->second;
            } else if (auto sit = mState.ServiceStatuses.find(key); sit != mState.ServiceStatuses.end()) {
                service = sit->second;
            }
        }
        if (layer) {
            // A failed item, already cError through its report, is only logged. A downloaded one
            // becomes cPending.
            if (layer->status == cError) {
                log::Error(fmt::format("Error downloading layer: {}", errorInfoText(layer->errorInfo)),
                    {{"id", layer->id}, {"digest", layer->digest}, {"version", layer->nuvVersion}});
            } else {
                log::Debug("Layer successfully downloaded",
                    {{"id", layer->id}, {"digest", layer->digest}, {"version", layer->nuvVersion}});
                updateLayerStatusByID(key, cPending, {});
            }
        } else if (service) {
            if (service->status == cError) {
                log::Error(fmt::format("Error downloading service: {}", errorInfoText(service->errorInfo)),
                    {{"id", service->id}, {"version", service->nuvVersion}});
            } else {
                log::Debug("Service successfully downloaded", {{"id", service->id}, {"version", service->nuvVersion}});
                updateServiceStatusByID(key, cPending, {});
            }
        }
    }

    // Items cancelled from outside fail too, but then this phase's context
    // has ended and its end reports nothing: every text here is a failure.
    std::string downloadErr;
    // downloadErr is the first error text met. allFailed stays true only when no result is free of
    // error, including when there are no results.
    bool allFailed = true;
    for (const auto& [key, result] : results) {
        if (result.Error.empty()) {
            allFailed = false;
        } else if (downloadErr.empty()) {
            downloadErr = result.Error;
        }
    }
    // Two layers with one failed on text x give FinishDownload with x. Both failed with no service
    // to remove gives Cancel. Both failed with services to remove gives FinishDownload, so the
    // removal still runs.
    auto event = allFailed && !removesServices ? UpdateMachineEvent::Cancel : UpdateMachineEvent::FinishDownload;
    finishOperation(ctx, event, std::move(downloadErr));
}

void SoftwareManager::update(const sync::Context& ctx)
{
    // The update steps' error text, empty on success, ends the phase.
    auto updateErr = runUpdateSteps(ctx);
    finishOperation(ctx, UpdateMachineEvent::FinishUpdate, std::move(updateErr));
}

// The lock parameter shows that the caller holds the status write lock. The handler is told inside
// it, keeping the order of the status lock before the handler's lock.
void SoftwareManager::updateLayerLocked(
    const StatusWriteLock&, cloudprotocol::LayerStatus& layer, const std::string& status, const std::string& err)
{
    setItemStatus(layer, status, err);
    mStatusHandler.updateLayerStatus(layer);
}

void SoftwareManager::updateServiceLocked(
    const StatusWriteLock&, cloudprotocol::ServiceStatus& service, const std::string& status, const std::string& err)
{
    setItemStatus(service, status, err);
    mStatusHandler.updateServiceStatus(service);
}

// An unknown digest is logged and nothing is reported.
void SoftwareManager::updateLayerStatusByID(
    const std::string& digest, const std::string& status, const std::string& err)
{
    StatusWriteLock statusLock(mStatusMutex);
    auto it = mState.LayerStatuses.find(digest);
    if (it == mState.LayerStatuses.end()) {
        log::Errorf("Can't update software layer status: id {} not found", digest);
        return;
    }
    updateLayerLocked(statusLock, it->second, status, err);
}

void SoftwareManager::updateServiceStatusByID(const std::string& id, const std::string& status, const std::string& err)
{
    StatusWriteLock statusLock(mStatusMutex);
    auto it = mState.ServiceStatuses.find(id);
    if (it == mState.ServiceStatuses.end()) {
        log::Errorf("Can't update software service status: id {} not found", id);
        return;
    }
    updateServiceLocked(statusLock, it->second, status, err);
}

// download's item reports come through here. A key that is both a layer digest and a service ID
// goes to the layer.
void SoftwareManager::updateStatusByID(const std::string& id, const std::string& status, const std::string& err)
{
    StatusWriteLock statusLock(mStatusMutex);
    if (auto it = mState.LayerStatuses.find(id); it != mState.LayerStatuses.end()) {
        updateLayerLocked(statusLock, it->second, status, err);
        return;
    }
    if (auto it = mState.ServiceStatuses.find(id); it != mState.ServiceStatuses.end()) {
        updateServiceLocked(statusLock, it->second, status, err);
        return;
    }
    log::Errorf("Software update ID not found: {}", id);
}

} // namespace nuv::unitstatushandler
