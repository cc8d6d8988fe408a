#include "unitstatushandler/softwaremanager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"
#include "unitstatushandler/schedule.hpp"

namespace nuv::json {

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

const std::string cError(cloudprotocol::cErrorStatus);
const std::string cPending(cloudprotocol::cPendingStatus);
const std::string cDownloading(cloudprotocol::cDownloadingStatus);

// An absent list equals an empty one.
template <class T>
bool sameItems(const json::List<T>& a, const json::List<T>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool sameSchedule(const cloudprotocol::ScheduleRule& a, const cloudprotocol::ScheduleRule& b)
{
    auto sameEntry = [](const cloudprotocol::TimetableEntry& x, const cloudprotocol::TimetableEntry& y) {
        return x.dayOfWeek == y.dayOfWeek && sameItems(x.timeSlots, y.timeSlots);
    };
    return a.ttl == b.ttl && a.type == b.type
        && std::equal(a.timetable.begin(), a.timetable.end(), b.timetable.begin(), b.timetable.end(), sameEntry);
}

// The seven lists, in the order they are compared; certificates play no part.
bool sameContent(const SoftwareUpdate& a, const SoftwareUpdate& b)
{
    return sameItems(a.InstallLayers, b.InstallLayers) && sameItems(a.RemoveLayers, b.RemoveLayers)
        && sameItems(a.InstallServices, b.InstallServices) && sameItems(a.RemoveServices, b.RemoveServices)
        && sameItems(a.RunInstances, b.RunInstances) && sameItems(a.RestoreServices, b.RestoreServices)
        && sameItems(a.RestoreLayers, b.RestoreLayers);
}

cloudprotocol::ServiceStatus serviceStatus(const std::string& id, uint64_t nuvVersion, const std::string& status)
{
    cloudprotocol::ServiceStatus s;
    s.id = id;
    s.nuvVersion = nuvVersion;
    s.status = status;
    return s;
}

cloudprotocol::LayerStatus layerStatus(
    const std::string& id, uint64_t nuvVersion, const std::string& digest, const std::string& status)
{
    cloudprotocol::LayerStatus l;
    l.id = id;
    l.nuvVersion = nuvVersion;
    l.digest = digest;
    l.status = status;
    return l;
}

// The error information of a status set with a text: only its message.
cloudprotocol::ErrorInfo errorInfo(const std::string& message)
{
    cloudprotocol::ErrorInfo info;
    info.message = message;
    return info;
}

std::string errorInfoText(const std::optional<cloudprotocol::ErrorInfo>& info)
{
    return info ? json::Marshal(*info) : std::string();
}

} // namespace

bool needRunInstances(
    const json::List<cloudprotocol::InstanceInfo>& desired, const json::List<cloudprotocol::InstanceStatus>& current)
{
    std::vector<cloudprotocol::InstanceIdent> expected;
    for (const auto& info : desired) {
        for (uint64_t i = 0; i < info.numInstances; ++i) {
            expected.push_back({info.serviceId, info.subjectId, i});
        }
    }
    if (expected.size() != current.size()) {
        return true;
    }
    return std::any_of(expected.begin(), expected.end(), [&](const cloudprotocol::InstanceIdent& ident) {
        return std::none_of(current.begin(), current.end(),
            [&](const cloudprotocol::InstanceStatus& status) { return status.ident == ident; });
    });
}

nuverrors::Result<std::unique_ptr<SoftwareManager>> SoftwareManager::newSoftwareManager(
    SoftwareStatusHandler& statusHandler, SoftwareUpdater& softwareUpdater, Storage& storage, SyncExecutor& executor,
    sync::Clock& clock, const Options& opts)
{
    std::unique_ptr<SoftwareManager> manager(new SoftwareManager(statusHandler, softwareUpdater, storage, clock, opts));
    NUV_TRY(manager->loadState());

    log::Debug("New software manager", {{"state", manager->mState.CurrentState}, {"error", manager->mState.UpdateErr}});

    manager->mStateMachine = UpdateStateMachine::newUpdateStateMachine(manager->mState.CurrentState, softwareEvents(),
        *manager, manager->mMutex, executor, clock, opts.softwareUpdateTTL);
    ManagerLock lock(manager->mMutex);
    manager->mStateMachine->init(lock, manager->mTTLDate);
    return manager;
}

SoftwareManager::SoftwareManager(SoftwareStatusHandler& statusHandler, SoftwareUpdater& softwareUpdater,
    Storage& storage, sync::Clock& clock, const Options& opts)
    : mStatusHandler(statusHandler)
    , mSoftwareUpdater(softwareUpdater)
    , mStorage(storage)
    , mClock(clock)
    , mDecryptDir(opts.decryptDir)
{
}

SoftwareManager::~SoftwareManager() { static_cast<void>(close()); }

nuverrors::Error SoftwareManager::loadState()
{
    NUV_TRY_ASSIGN(auto text, mStorage.GetSoftwareUpdateState());
    if (text.empty()) {
        return {};
    }
    NUV_TRY(json::UnmarshalInto(text, mState));
    if (!mState.TTLDate.IsZero()) {
        mTTLDate = mState.TTLDate.ToSysTime();
    }
    return {};
}

void SoftwareManager::saveState()
{
    std::string text;
    {
        StatusWriteLock lock(mStatusMutex);
        mState.TTLDate = mTTLDate ? json::Timestamp::FromSysTime(*mTTLDate) : json::Timestamp {};
        text = json::Marshal(mState);
    }
    if (auto err = mStorage.SetSoftwareUpdateState(text)) {
        log::Errorf("Can't save current software manager state: {}", err);
    }
}

nuverrors::Error SoftwareManager::processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired)
{
    ManagerLock lock(mMutex);

    SoftwareUpdate update;
    update.Schedule = desired.sotaSchedule;
    update.RunInstances = desired.instances;
    update.CertChains = desired.certificateChains;
    update.Certs = desired.certificates;

    NUV_TRY_ASSIGN(auto services, mSoftwareUpdater.GetServicesStatus());
    NUV_TRY_ASSIGN(auto layers, mSoftwareUpdater.GetLayersStatus());

    for (const auto& service : desired.services) {
        auto found = std::find_if(services.begin(), services.end(), [&](const ServiceStatus& s) {
            return s.id == service.id && s.nuvVersion == service.versionInfo.nuvVersion && s.status == cInstalledStatus;
        });
        if (found == services.end()) {
            update.InstallServices.push_back(service);
        } else if (found->Cached) {
            update.RestoreServices.push_back(service);
        }
    }
    for (const auto& s : services) {
        if (s.status != cInstalledStatus || s.Cached) {
            continue;
        }
        if (std::none_of(desired.services.begin(), desired.services.end(),
                [&](const cloudprotocol::ServiceInfo& service) { return service.id == s.id; })) {
            update.RemoveServices.push_back(static_cast<const cloudprotocol::ServiceStatus&>(s));
        }
    }

    for (const auto& layer : desired.layers) {
        auto found = std::find_if(layers.begin(), layers.end(),
            [&](const LayerStatus& l) { return l.digest == layer.digest && l.status == cInstalledStatus; });
        if (found == layers.end()) {
            update.InstallLayers.push_back(layer);
        } else if (found->Cached) {
            update.RestoreLayers.push_back(static_cast<const cloudprotocol::LayerStatus&>(*found));
        }
    }
    for (const auto& l : layers) {
        if (l.status != cInstalledStatus || l.Cached) {
            continue;
        }
        if (std::none_of(desired.layers.begin(), desired.layers.end(),
                [&](const cloudprotocol::LayerInfo& layer) { return layer.digest == l.digest; })) {
            update.RemoveLayers.push_back(static_cast<const cloudprotocol::LayerStatus&>(l));
        }
    }

    if (update.InstallServices.empty() && update.RemoveServices.empty() && update.RestoreServices.empty()
        && update.InstallLayers.empty() && update.RemoveLayers.empty() && update.RestoreLayers.empty()
        && !needRunInstances(desired.instances, mState.InstanceStatuses)) {
        return {};
    }
    NUV_TRY(newUpdate(lock, std::move(update)));
    return {};
}

nuverrors::Error SoftwareManager::newUpdate(const ManagerLock& lock, SoftwareUpdate update)
{
    log::Debug("New software update");
    NUV_TRY(validateSchedule(update.Schedule));

    auto state = mStateMachine->currentState();
    if (state == UpdateMachineState::NoUpdate) {
        {
            StatusWriteLock statusLock(mStatusMutex);
            mState.CurrentUpdate = std::move(update);
        }
        NUV_TRY(startNewUpdate(lock));
        return {};
    }

    if (mState.CurrentUpdate && sameContent(*mState.CurrentUpdate, update)) {
        auto& current = *mState.CurrentUpdate;
        if (sameSchedule(current.Schedule, update.Schedule)) {
            return {};
        }
        if (state == UpdateMachineState::ReadyToUpdate && current.Schedule.type != cloudprotocol::cForceSchedule) {
            {
                StatusWriteLock statusLock(mStatusMutex);
                current.Schedule = update.Schedule;
            }
            mStateMachine->scheduleUpdate(lock, current.Schedule);
            // Kept, so that a restart schedules the update as it is now.
            saveState();
            return {};
        }
    }

    // Started once the current update has reached "noUpdate".
    mPendingUpdate = std::move(update);
    if (mStateMachine->canEvent(UpdateMachineEvent::Cancel)) {
        NUV_TRY(mStateMachine->sendEvent(lock, UpdateMachineEvent::Cancel));
    }
    return {};
}

nuverrors::Error SoftwareManager::startNewUpdate(const ManagerLock& lock)
{
    auto ttl = mState.CurrentUpdate ? ttlFromSeconds(mState.CurrentUpdate->Schedule.ttl) : sync::Duration::zero();
    NUV_TRY(mStateMachine->startNewUpdate(lock, ttl, mTTLDate));
    return {};
}

void SoftwareManager::processRunStatus(const RunInstancesStatus& status)
{
    ManagerLock lock(mMutex);
    mState.InstanceStatuses = json::List<cloudprotocol::InstanceStatus>(status.Instances);
    for (const auto& service : status.ErrorServices) {
        {
            StatusWriteLock statusLock(mStatusMutex);
            mState.ServiceStatuses.try_emplace(service.id, service);
        }
        updateServiceStatusByID(service.id, service.status, service.errorInfo ? service.errorInfo->message : "");
    }
}

nuverrors::Result<std::vector<cloudprotocol::ServiceStatus>> SoftwareManager::getServiceStatus()
{
    ManagerLock lock(mMutex);
    // Asked without the status lock: the service managers may take long to
    // answer, and the downloads report meanwhile.
    NUV_TRY_ASSIGN(auto reported, mSoftwareUpdater.GetServicesStatus());
    std::vector<cloudprotocol::ServiceStatus> statuses;
    for (const auto& s : reported) {
        if (s.status == cInstalledStatus && !s.Cached) {
            statuses.push_back(static_cast<const cloudprotocol::ServiceStatus&>(s));
        }
    }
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
    if (toUpdateState(mState.CurrentState) != cmserver::UpdateState::NoUpdate) {
        for (const auto& [digest, l] : mState.LayerStatuses) {
            statuses.push_back(l);
        }
    }
    return statuses;
}

cmserver::UpdateSOTAStatus SoftwareManager::getCurrentStatus()
{
    StatusReadLock lock(mStatusMutex);
    return currentStatus(lock);
}

cmserver::UpdateSOTAStatus SoftwareManager::currentStatus(const StatusReadLock&) const
{
    cmserver::UpdateSOTAStatus view;
    view.State = toUpdateState(mState.CurrentState);
    view.Error = mState.UpdateErr;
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

cmserver::UpdateState SoftwareManager::getCurrentUpdateState()
{
    ManagerLock lock(mMutex);
    return toUpdateState(mState.CurrentState);
}

nuverrors::Error SoftwareManager::startUpdate()
{
    ManagerLock lock(mMutex);
    log::Debug("Start software update");
    NUV_TRY(mStateMachine->sendEvent(lock, UpdateMachineEvent::StartUpdate));
    return {};
}

void SoftwareManager::markClosed()
{
    mClosed.store(true);
    mStatusQueue.MarkClosed();
}

nuverrors::Error SoftwareManager::close()
{
    markClosed();
    if (!mStateMachine) {
        return {}; // never built: nothing runs
    }
    {
        ManagerLock lock(mMutex);
        if (std::exchange(mCloseDone, true)) {
            return {};
        }
        log::Debug("Close software manager");
        mStateMachine->close(lock);
        mStatusQueue.Close();
    }
    // The finishing tasks find the manager closed once they have the lock.
    static_cast<void>(mTasks.Wait());
    return {};
}

void SoftwareManager::finishOperation(const sync::Context& ctx, UpdateMachineEvent event, std::string updateErr)
{
    mTasks.Go([this, ctx, event, updateErr = std::move(updateErr)] {
        ManagerLock lock(mMutex);
        if (mClosed.load()) {
            return;
        }
        mStateMachine->finishOperation(lock, ctx, event, updateErr);
    });
}

void SoftwareManager::stateChanged(
    const ManagerLock&, std::string_view event, std::string_view state, std::string_view updateErr)
{
    const std::string err(updateErr);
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

    cmserver::UpdateSOTAStatus view;
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.CurrentState = state;
        mState.UpdateErr = err;
    }
    log::Debug("Software manager state changed", {{"state", state}, {"event", event}});
    if (!err.empty()) {
        log::Errorf("Software update error: {}", err);
    }
    {
        StatusReadLock statusLock(mStatusMutex);
        view = currentStatus(statusLock);
    }
    // Waits while the update scheduler server has not taken the previous one;
    // a closed manager drops it.
    static_cast<void>(mStatusQueue.Publish(std::move(view)));
    saveState();
}

void SoftwareManager::noUpdate(const ManagerLock&)
{
    std::vector<std::string> files;
    {
        StatusReadLock statusLock(mStatusMutex);
        for (const auto& [key, result] : mState.DownloadResult) {
            if (!result.FileName.empty()) {
                files.push_back(result.FileName);
            }
        }
    }
    for (const auto& file : files) {
        log::Debug("Remove software update file", {{"file", file}});
        if (auto err = fs::RemoveRegularFileIn(mDecryptDir, file)) {
            log::Error(fmt::format("Can't remove update file: {}", err), {{"file", file}});
        }
    }

    if (!mPendingUpdate) {
        return;
    }
    log::Debug("Schedule pending software update");
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.CurrentUpdate = std::move(*mPendingUpdate);
    }
    mPendingUpdate.reset();
    // The state machine fires no event from its own hooks.
    mTasks.Go([this] {
        ManagerLock lock(mMutex);
        if (mClosed.load()) {
            return;
        }
        if (auto err = startNewUpdate(lock)) {
            log::Errorf("Can't start new software update: {}", err);
        }
    });
}

void SoftwareManager::readyToUpdate(const ManagerLock& lock)
{
    mStateMachine->scheduleUpdate(
        lock, mState.CurrentUpdate ? mState.CurrentUpdate->Schedule : cloudprotocol::ScheduleRule {});
}

void SoftwareManager::download(const sync::Context& ctx)
{
    DownloadRequest request;
    json::List<cloudprotocol::CertificateChain> chains;
    json::List<cloudprotocol::Certificate> certs;
    bool removesServices = false;
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.DownloadResult.clear();
        mState.LayerStatuses.clear();
        mState.ServiceStatuses.clear();
        if (mState.CurrentUpdate) {
            const auto& update = *mState.CurrentUpdate;
            for (const auto& s : update.InstallServices) {
                log::Debug("Download service", {{"id", s.id}, {"version", s.versionInfo.nuvVersion}});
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
    if (request.empty()) {
        finishOperation(ctx, UpdateMachineEvent::FinishDownload, {});
        return;
    }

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
            StatusReadLock statusLock(mStatusMutex);
            if (auto it = mState.LayerStatuses.find(key); it != mState.LayerStatuses.end()) {
                layer = it->second;
            } else if (auto sit = mState.ServiceStatuses.find(key); sit != mState.ServiceStatuses.end()) {
                service = sit->second;
            }
        }
        if (layer) {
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
    bool allFailed = true;
    for (const auto& [key, result] : results) {
        if (result.Error.empty()) {
            allFailed = false;
        } else if (downloadErr.empty()) {
            downloadErr = result.Error;
        }
    }
    auto event = allFailed && !removesServices ? UpdateMachineEvent::Cancel : UpdateMachineEvent::FinishDownload;
    finishOperation(ctx, event, std::move(downloadErr));
}

void SoftwareManager::update(const sync::Context& ctx)
{
    auto updateErr = runUpdateSteps(ctx);
    finishOperation(ctx, UpdateMachineEvent::FinishUpdate, std::move(updateErr));
}

void SoftwareManager::updateLayerLocked(
    const StatusWriteLock&, cloudprotocol::LayerStatus& layer, const std::string& status, const std::string& err)
{
    layer.status = status;
    if (!err.empty()) {
        layer.errorInfo = errorInfo(err);
    }
    mStatusHandler.updateLayerStatus(layer);
}

void SoftwareManager::updateServiceLocked(
    const StatusWriteLock&, cloudprotocol::ServiceStatus& service, const std::string& status, const std::string& err)
{
    service.status = status;
    if (!err.empty()) {
        service.errorInfo = errorInfo(err);
    }
    mStatusHandler.updateServiceStatus(service);
}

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
