#include "unitstatushandler/unitstatushandler.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>
#include <tuple>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"
#include "unitstatushandler/firmwaremanager.hpp"
#include "unitstatushandler/itemstatus.hpp"
#include "unitstatushandler/softwaremanager.hpp"

namespace nuv::unitstatushandler {

namespace {

std::string errorText(const std::optional<cloudprotocol::ErrorInfo>& info) { return info ? info->message : ""; }

// The decrypt directory is emptied whole: it may be neither the root nor the
// working directory, by its text or by where it leads.
nuverrors::Error checkDecryptDir(const std::string& decryptDir, const std::string& workingDir)
{
    if (decryptDir.empty()) {
        return {};
    }
    NUV_TRY(fs::CheckPath(decryptDir));
    NUV_TRY(fs::CheckPath(workingDir));
    auto resolved = [](const std::string& path) {
        std::error_code ec;
        auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
        return ec ? std::string() : abs.string();
    };
    auto dir = fs::CleanPath(decryptDir);
    auto dirResolved = resolved(decryptDir);
    bool refused = dir == "/" || dirResolved == "/";
    if (!workingDir.empty()) {
        refused = refused || dir == fs::CleanPath(workingDir)
               || (!dirResolved.empty() && dirResolved == resolved(workingDir));
    }
    if (refused) {
        return nuverrors::Errorf("refusing decrypt directory {}: it is the root or the working directory", decryptDir);
    }
    return {};
}

uint64_t addCapped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string countText(uint64_t n) { return n == UINT64_MAX ? fmt::format("at least {}", n) : std::to_string(n); }

// The services of a desired status that asks for more instances than the
// unit runs, each in error with the reason; none when it may be taken. The
// services that ask for too many on their own are named, or, when none does,
// every service with instances. A count past what 64 bits hold stops there.
std::vector<cloudprotocol::ServiceStatus> refusedServices(
    const cloudprotocol::DecodedDesiredStatus& desired, uint64_t maxInstances)
{
    uint64_t total = 0;
    std::map<std::string_view, uint64_t> perService;
    for (const auto& info : desired.instances) {
        total = addCapped(total, info.numInstances);
        auto& n = perService[info.serviceId];
        n = addCapped(n, info.numInstances);
    }
    if (total <= maxInstances) {
        return {};
    }
    const bool aloneTooMany = std::any_of(
        perService.begin(), perService.end(), [&](const auto& entry) { return entry.second > maxInstances; });
    std::map<std::string_view, uint64_t> versions; // the first desired record of each service
    for (const auto& service : desired.services) {
        versions.try_emplace(service.id, service.versionInfo.nuvVersion);
    }
    std::vector<cloudprotocol::ServiceStatus> refused;
    for (const auto& [id, n] : perService) {
        if (n == 0 || (aloneTooMany && n <= maxInstances)) {
            continue;
        }
        cloudprotocol::ServiceStatus status;
        status.id = std::string(id);
        auto version = versions.find(id);
        status.nuvVersion = version != versions.end() ? version->second : 0;
        status.status = std::string(cloudprotocol::cErrorStatus);
        status.errorInfo = cloudprotocol::ErrorInfo {.nuvCode = 0,
            .exitCode = 0,
            .message = fmt::format("desired status refused: {} instances of service {} asked, {} in all; the unit "
                                   "runs at most {}",
                countText(n), id, countText(total), maxInstances)};
        refused.push_back(std::move(status));
    }
    return refused;
}

} // namespace

nuverrors::Result<std::unique_ptr<Instance>> Instance::New(BoardConfigUpdater& boardConfigUpdater,
    FirmwareUpdater& firmwareUpdater, SoftwareUpdater& softwareUpdater, Downloader& downloader, Storage& storage,
    StatusSender& statusSender, sync::Clock& clock, const Options& opts)
{
    log::Debug("Create unit status handler");

    // Zero sends each change at once.
    if (opts.unitStatusSendTimeout < sync::Duration::zero()) {
        return nuverrors::New("unitStatusSendTimeout must not be negative");
    }
    NUV_TRY(checkDecryptDir(opts.decryptDir, opts.workingDir));

    std::unique_ptr<Instance> instance(new Instance(downloader, statusSender, clock, opts));
    // The managers may report items from their resumed updates at once: the
    // histories exist by then.
    NUV_TRY_ASSIGN(instance->mFirmwareManager,
        FirmwareManager::newFirmwareManager(static_cast<FirmwareStatusHandler&>(*instance), firmwareUpdater,
            boardConfigUpdater, storage, instance->mExecutor, clock, opts));
    NUV_TRY_ASSIGN(
        instance->mSoftwareManager, SoftwareManager::newSoftwareManager(static_cast<SoftwareStatusHandler&>(*instance),
                                        softwareUpdater, storage, instance->mExecutor, clock, opts));
    NUV_TRY(instance->subscribe(statusSender));
    return instance;
}

Instance::Instance(Downloader& downloader, StatusSender& statusSender, sync::Clock& clock, const Options& opts)
    : mDownloader(downloader), mStatusSender(statusSender), mClock(clock), mOptions(opts)
{
}

Instance::~Instance() { static_cast<void>(Close()); }

void Instance::MarkClosed()
{
    if (mFirmwareManager) {
        mFirmwareManager->markClosed();
    }
    if (mSoftwareManager) {
        mSoftwareManager->markClosed();
    }
}

nuverrors::Error Instance::Close()
{
    std::call_once(mCloseOnce, [this] {
        // Before the instance lock: its holder may be waiting for room in a
        // status queue that nobody reads any more.
        MarkClosed();

        std::lock_guard lock(mMutex);
        log::Debug("Close unit status handler");
        {
            std::unique_lock statusLock(mStatusMutex);
            ++mStatusArming;
            // Taken out first: a timer whose callback runs is waited for as
            // it goes, and that callback only starts a task.
            auto timer = std::exchange(mStatusTimer, std::nullopt);
            statusLock.unlock();
        }
        if (mFirmwareManager) {
            if (auto err = mFirmwareManager->close()) {
                mCloseErr = nuverrors::Wrap(err);
            }
        }
        if (mSoftwareManager) {
            if (auto err = mSoftwareManager->close(); err && !mCloseErr) {
                mCloseErr = nuverrors::Wrap(err);
            }
        }
        mExecutor.close();
        unsubscribe();
        mTasks.Cancel();
        static_cast<void>(mTasks.Wait());
    });
    return mCloseErr;
}

nuverrors::Error Instance::SendUnitStatus()
{
    std::lock_guard lock(mMutex);
    StatusLock statusLock(mStatusMutex);
    sendCurrentStatus(statusLock);
    return {};
}

nuverrors::Error Instance::initCurrentStatus()
{
    {
        StatusLock statusLock(mStatusMutex);
        mBoardConfigStatus.clear();
        mComponentStatuses.clear();
        mLayerStatuses.clear();
        mServiceStatuses.clear();
    }

    // Each list is asked for without the status lock: the managers take their
    // own locks, which come before it.
    NUV_TRY_ASSIGN(auto boardConfigs, mFirmwareManager->getBoardConfigStatuses());
    {
        StatusLock statusLock(mStatusMutex);
        for (const auto& s : boardConfigs) {
            log::Debug("Initial board config status",
                {{"status", s.status}, {"vendorVersion", s.vendorVersion}, {"error", errorText(s.errorInfo)}});
            updateStatus(mBoardConfigStatus, s);
        }
    }
    NUV_TRY_ASSIGN(auto components, mFirmwareManager->getComponentStatuses());
    {
        StatusLock statusLock(mStatusMutex);
        for (const auto& s : components) {
            log::Debug(
                "Initial component status", {{"id", s.id}, {"status", s.status}, {"vendorVersion", s.vendorVersion},
                                                {"error", errorText(s.errorInfo)}});
            updateStatus(mComponentStatuses[s.id], s);
        }
    }
    NUV_TRY_ASSIGN(auto services, mSoftwareManager->getServiceStatus());
    {
        StatusLock statusLock(mStatusMutex);
        for (const auto& s : services) {
            log::Debug("Initial service status",
                {{"id", s.id}, {"status", s.status}, {"nuvVersion", s.nuvVersion}, {"error", errorText(s.errorInfo)}});
            updateStatus(mServiceStatuses[s.id], s);
        }
    }
    NUV_TRY_ASSIGN(auto layers, mSoftwareManager->getLayersStatus());
    StatusLock statusLock(mStatusMutex);
    for (const auto& s : layers) {
        log::Debug("Initial layer status", {{"id", s.id}, {"digest", s.digest}, {"status", s.status},
                                               {"nuvVersion", s.nuvVersion}, {"error", errorText(s.errorInfo)}});
        updateStatus(mLayerStatuses[s.digest], s);
    }
    mInitDone = true;
    return {};
}

nuverrors::Error Instance::ProcessRunStatus(const RunInstancesStatus& status)
{
    std::lock_guard lock(mMutex);
    NUV_TRY(initCurrentStatus());
    {
        StatusLock statusLock(mStatusMutex);
        mUnitSubjects = json::List<std::string>(status.UnitSubjects);
        mInstanceStatuses = json::List<cloudprotocol::InstanceStatus>(status.Instances);
    }
    mSoftwareManager->processRunStatus(status);
    StatusLock statusLock(mStatusMutex);
    sendCurrentStatus(statusLock);
    return {};
}

void Instance::ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses)
{
    std::lock_guard lock(mMutex);
    StatusLock statusLock(mStatusMutex);
    // The stored ones by identity and version, the first of each: a service
    // manager's list can be long.
    std::map<std::tuple<std::string_view, std::string_view, uint64_t, uint64_t>, size_t> stored;
    for (size_t i = 0; i < mInstanceStatuses.size(); ++i) {
        const auto& s = mInstanceStatuses[i];
        stored.try_emplace({s.ident.serviceId, s.ident.subjectId, s.ident.instance, s.nuvVersion}, i);
    }
    std::vector<cloudprotocol::InstanceStatus> added;
    for (const auto& received : statuses) {
        auto at = stored.find(
            {received.ident.serviceId, received.ident.subjectId, received.ident.instance, received.nuvVersion});
        if (at == stored.end()) {
            added.push_back(received);
            continue;
        }
        auto found = mInstanceStatuses.begin() + static_cast<std::ptrdiff_t>(at->second);
        log::Debug(
            "Update instance status", {{"serviceID", received.ident.serviceId}, {"subjectID", received.ident.subjectId},
                                          {"instance", received.ident.instance}, {"nuvVersion", received.nuvVersion},
                                          {"runState", received.runState}, {"error", errorText(received.errorInfo)}});
        found->stateChecksum = received.stateChecksum;
        found->runState = received.runState;
        found->errorInfo = received.errorInfo;
    }
    // The unit runs no more instances than a desired status may ask for: a
    // service manager reporting new ones beyond that is not believed.
    size_t dropped = 0;
    for (auto& status : added) {
        if (mInstanceStatuses.size() >= mOptions.maxInstances) {
            ++dropped;
            continue;
        }
        mInstanceStatuses.push_back(std::move(status));
    }
    if (dropped != 0) {
        log::Error("Instance statuses dropped: more than the unit runs",
            {{"dropped", dropped}, {"maxInstances", mOptions.maxInstances}});
    }
    statusChanged(statusLock);
}

void Instance::ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status)
{
    std::lock_guard lock(mMutex);
    // Checked before anything changes: neither manager sees a refused one.
    if (auto refused = refusedServices(status, mOptions.maxInstances); !refused.empty()) {
        log::Errorf("Error processing desired status: {}", refused.front().errorInfo->message);
        StatusLock statusLock(mStatusMutex);
        mRefusedServices = std::move(refused);
        statusChanged(statusLock);
        return;
    }
    {
        StatusLock statusLock(mStatusMutex);
        if (!mRefusedServices.empty()) {
            mRefusedServices.clear();
            statusChanged(statusLock);
        }
    }
    if (mFirmwareManager->getCurrentUpdateState() == cmserver::UpdateState::NoUpdate
        && mSoftwareManager->getCurrentUpdateState() == cmserver::UpdateState::NoUpdate
        && !mOptions.decryptDir.empty()) {
        clearDecryptDir();
    }
    if (auto err = mFirmwareManager->processDesiredStatus(status)) {
        log::Errorf("Error processing firmware desired status: {}", err);
    }
    if (auto err = mSoftwareManager->processDesiredStatus(status)) {
        log::Errorf("Error processing software desired status: {}", err);
    }
}

void Instance::clearDecryptDir()
{
    // Only regular files directly in it, never through a link: whatever else
    // is there was not put there by a download.
    auto err = fs::RemoveRegularFiles(mOptions.decryptDir, [](const std::string& file) {
        log::Debug("Remove outdated decrypt file", {{"file", file}});
    });
    if (err) {
        log::Errorf("Error clearing decrypt dir: {}", err);
    }
}

// Unlike the two starts, the views take no instance lock: a desired status
// holds that lock while its state change waits for room in a full status
// queue, and the update scheduler server reads a view before it drains the
// queues, so the lock would deadlock the two. The views read the managers'
// fields under their status locks alone.
cmserver::UpdateFOTAStatus Instance::GetFOTAStatus() { return mFirmwareManager->getCurrentStatus(); }

sync::Chan<cmserver::UpdateFOTAStatus>& Instance::GetFOTAStatusChannel() { return mFirmwareManager->statusChannel(); }

cmserver::UpdateSOTAStatus Instance::GetSOTAStatus() { return mSoftwareManager->getCurrentStatus(); }

sync::Chan<cmserver::UpdateSOTAStatus>& Instance::GetSOTAStatusChannel() { return mSoftwareManager->statusChannel(); }

nuverrors::Error Instance::StartFOTAUpdate()
{
    std::lock_guard lock(mMutex);
    return mFirmwareManager->startUpdate();
}

nuverrors::Error Instance::StartSOTAUpdate()
{
    std::lock_guard lock(mMutex);
    return mSoftwareManager->startUpdate();
}

std::map<std::string, DownloadResult> Instance::download(const sync::Context& ctx, const DownloadRequest& request,
    bool continueOnError, const StatusNotifier& notifier, const json::List<cloudprotocol::CertificateChain>& chains,
    const json::List<cloudprotocol::Certificate>& certs)
{
    return downloadItems(ctx, mDownloader, request, continueOnError, notifier, chains, certs);
}

void Instance::updateBoardConfigStatus(const cloudprotocol::BoardConfigStatus& status)
{
    StatusLock statusLock(mStatusMutex);
    log::Debug("Update board config status",
        {{"status", status.status}, {"vendorVersion", status.vendorVersion}, {"error", errorText(status.errorInfo)}});
    updateStatus(mBoardConfigStatus, status);
    statusChanged(statusLock);
}

void Instance::updateComponentStatus(const cloudprotocol::ComponentStatus& status)
{
    StatusLock statusLock(mStatusMutex);
    log::Debug("Update component status",
        {{"id", status.id}, {"status", status.status}, {"vendorVersion", status.vendorVersion},
            {"error", errorText(status.errorInfo)}});
    updateStatus(mComponentStatuses[status.id], status);
    statusChanged(statusLock);
}

void Instance::updateLayerStatus(const cloudprotocol::LayerStatus& status)
{
    StatusLock statusLock(mStatusMutex);
    log::Debug("Update layer status", {{"id", status.id}, {"digest", status.digest}, {"status", status.status},
                                          {"nuvVersion", status.nuvVersion}, {"error", errorText(status.errorInfo)}});
    updateStatus(mLayerStatuses[status.digest], status);
    statusChanged(statusLock);
}

void Instance::updateServiceStatus(const cloudprotocol::ServiceStatus& status)
{
    StatusLock statusLock(mStatusMutex);
    log::Debug("Update service status", {{"id", status.id}, {"status", status.status},
                                            {"nuvVersion", status.nuvVersion}, {"error", errorText(status.errorInfo)}});
    updateStatus(mServiceStatuses[status.id], status);
    statusChanged(statusLock);
}

void Instance::statusChanged(const StatusLock&)
{
    // Never extended: the status goes out one period after the first change of a burst.
    if (mStatusTimer) {
        return;
    }
    auto arming = ++mStatusArming;
    // The callback runs on the clock's timer service, which must not wait for
    // the status lock: the task does.
    mStatusTimer.emplace(mClock.AfterFunc(
        mOptions.unitStatusSendTimeout, [this, arming] { mTasks.Go([this, arming] { onStatusTimer(arming); }); }));
}

void Instance::onStatusTimer(uint64_t arming)
{
    StatusLock statusLock(mStatusMutex);
    // Stopped or sent since it fired.
    if (arming != mStatusArming) {
        return;
    }
    sendCurrentStatus(statusLock);
}

void Instance::sendCurrentStatus(const StatusLock&)
{
    if (mStatusTimer) {
        ++mStatusArming;
        // Its callback, if it runs now, only starts a task: stopping it here
        // waits for nothing that needs this lock.
        mStatusTimer.reset();
    }
    if (!mInitDone || !cloudConnected()) {
        return;
    }

    cloudprotocol::UnitStatus unitStatus;
    for (const auto& s : mBoardConfigStatus) {
        unitStatus.boardConfig.push_back(s);
    }
    unitStatus.components.clear();
    for (const auto& [id, history] : mComponentStatuses) {
        unitStatus.components.insert(unitStatus.components.end(), history.begin(), history.end());
    }
    unitStatus.layers.clear();
    for (const auto& [digest, history] : mLayerStatuses) {
        unitStatus.layers.insert(unitStatus.layers.end(), history.begin(), history.end());
    }
    unitStatus.services.clear();
    // A refused desired status shows over the histories, as any later status
    // of an item does.
    const auto* services = &mServiceStatuses;
    std::map<std::string, std::vector<cloudprotocol::ServiceStatus>> shown;
    if (!mRefusedServices.empty()) {
        shown = mServiceStatuses;
        for (const auto& refused : mRefusedServices) {
            updateStatus(shown[refused.id], refused);
        }
        services = &shown;
    }
    for (const auto& [id, history] : *services) {
        unitStatus.services.insert(unitStatus.services.end(), history.begin(), history.end());
    }
    unitStatus.instances = mInstanceStatuses;
    unitStatus.unitSubjects = mUnitSubjects;

    if (auto err = mStatusSender.SendUnitStatus(unitStatus); err && !nuverrors::Is(err, nuverrors::ErrNotConnected)) {
        log::Errorf("Can't send unit status: {}", err);
    }
}

} // namespace nuv::unitstatushandler
