/*
 * Turns a desired status into a FirmwareUpdate that holds the components still to install and a
 * board configuration, then runs it in two phases, download and update, each ended by passing a
 * machine event and error text to finishOperation. Both phases record per-item statuses in mState
 * under mStatusMutex and forward each change to the status handler; the update phase reads the
 * DownloadResult and ComponentStatuses that download left, so it depends on download having run
 * first. Components are installed before the board configuration, which is applied only when the
 * components gave no error. The JSON field maps at the top let Storage keep the update and state.
 */
#include "unitstatushandler/firmwaremanager.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "unitstatushandler/managercommon.hpp"
#include "unitstatushandler/schedule.hpp"
#include "unitstatushandler/statustexts.hpp"

namespace nuv::json {

// Maps the JSON keys of a stored FirmwareUpdate to its members; schedule is the only field not
// marked OmitEmpty.
template <>
struct Fields<unitstatushandler::FirmwareUpdate> {
    using T = unitstatushandler::FirmwareUpdate;
    static constexpr auto value = std::make_tuple(Field("schedule", &T::Schedule),
        Field("boardConfig", &T::BoardConfig, OmitEmpty), Field("components", &T::Components, OmitEmpty),
        Field("certChains", &T::CertChains, OmitEmpty), Field("certs", &T::Certs, OmitEmpty));
};

// Maps the JSON keys of a stored FirmwareState; boardConfigStatus and ttlDate are the fields not
// marked OmitEmpty.
template <>
struct Fields<unitstatushandler::FirmwareState> {
    using T = unitstatushandler::FirmwareState;
    static constexpr auto value = std::make_tuple(Field("componentStatuses", &T::ComponentStatuses, OmitEmpty),
        Field("boardConfigStatus", &T::BoardConfigStatus), Field("currentUpdate", &T::CurrentUpdate, OmitEmpty),
        Field("downloadResult", &T::DownloadResult, OmitEmpty), Field("currentState", &T::CurrentState, OmitEmpty),
        Field("updateErr", &T::UpdateErr, OmitEmpty), Field("ttlDate", &T::TTLDate));
};

// Explicit instantiations, so the codec code for both records is generated in this unit.
template struct Record<unitstatushandler::FirmwareUpdate>;
template struct Record<unitstatushandler::FirmwareState>;

} // namespace nuv::json

namespace nuv::unitstatushandler {

namespace {

using cloudprotocol::cInstalledStatus;

// One JSON value in a form that compares by content: object members sorted by
// key (a repeated key keeps its last value), numbers as doubles, strings
// re-encoded. The reader bounds the nesting, and so this recursion.
nuverrors::Error canonical(json::Reader& r, json::Writer& w)
{
    // Dispatches on the kind of the next value, consuming it from the reader and writing its
    // canonical form to the writer.
    switch (r.Peek()) {
    case json::Reader::Kind::Null:
        NUV_TRY(r.ReadNull());
        w.Null();
        return {};
    case json::Reader::Kind::Bool: {
        NUV_TRY_ASSIGN(auto b, r.ReadBool());
        w.Bool(b);
        return {};
    }
    case json::Reader::Kind::Number: {
        NUV_TRY_ASSIGN(auto literal, r.ReadNumber());
        // Parsing to a double makes literals such as 1 and 1.0 give the same number and so the
        // same written text.
        NUV_TRY_ASSIGN(auto number, json::ParseDouble(literal));
        w.Double(number);
        return {};
    }
    case json::Reader::Kind::String: {
        NUV_TRY_ASSIGN(auto text, r.ReadString());
        w.String(text);
        return {};
    }
    case json::Reader::Kind::Array:
        w.BeginArray();
        NUV_TRY(r.ReadArray([&](size_t) { return canonical(r, w); }));
        w.EndArray();
        return {};
    case json::Reader::Kind::Object: {
        // A std::map keeps the keys sorted, and assignment by key overwrites an earlier duplicate:
        // for {"b":1,"a":2,"a":3} the output holds a with 3, then b.
        std::map<std::string, std::string> members;
        NUV_TRY(r.ReadObject([&](std::string_view key) -> nuverrors::Error {
            // Each member value goes into its own writer so it can be emitted after sorting; Raw
            // then inserts that already canonical text unchanged.
            json::Writer member;
            if (auto err = canonical(r, member)) {
                return err;
            }
            members[std::string(key)] = member.Take();
            return {};
        }));
        w.BeginObject();
        for (const auto& [key, value] : members) {
            w.Key(key);
            w.Raw(value);
        }
        w.EndObject();
        return {};
    }
    default:
        // Any other kind stops the walk with a type error naming the kind found.
        return r.TypeError(json::Reader::KindName(r.Peek()), "JSON value");
    }
}

// The canonical text of a board configuration; empty when it does not decode.
std::string canonicalBoardConfig(const json::RawJSON& config)
{
    // Finish is checked only when the value itself decoded, and either error yields the empty
    // result.
    json::Reader r(config.text);
    json::Writer w;
    auto err = canonical(r, w);
    if (!err) {
        err = r.Finish();
    }
    if (err) {
        log::Errorf("Can't marshal board config: {}", err);
        return {};
    }
    return w.Take();
}

// Builds a reported status from a component's id and both versions, with the given status text and
// no error.
cloudprotocol::ComponentStatus componentStatus(const cloudprotocol::ComponentInfo& c, const std::string& status)
{
    cloudprotocol::ComponentStatus s;
    s.id = c.id;
    s.nuvVersion = c.versionInfo.nuvVersion;
    s.vendorVersion = c.versionInfo.vendorVersion;
    s.status = status;
    return s;
}

std::string errorMessage(const std::optional<cloudprotocol::ErrorInfo>& info) { return info ? info->message : ""; }

// The text a failed download ends the update with. Once one item fails, the
// others are cancelled and carry the cancellation text: the item's own text
// comes first. A cancellation text counts too, as the cancellation was not
// ours when the phase's context still runs (and when it does not, the end of
// the phase reports nothing).
std::string downloadError(const std::map<std::string, DownloadResult>& results)
{
    // Results are walked in id order. With a holding a cancellation text and b holding another
    // text, b's text is returned; when only cancellation texts exist, the first one by id is
    // returned, and with no errors the result is empty.
    std::string any;
    for (const auto& [id, result] : results) {
        if (result.Error.empty()) {
            continue;
        }
        if (result.Error.find(sync::ErrCanceled.Message()) == std::string::npos) {
            return result.Error;
        }
        if (any.empty()) {
            any = result.Error;
        }
    }
    return any;
}

} // namespace

// Compares the component lists with sameItems and the board configs by content; schedule and
// certificates play no part.
bool sameContent(const FirmwareUpdate& a, const FirmwareUpdate& b)
{
    return sameItems(a.Components, b.Components) && boardConfigsEqual(a.BoardConfig, b.BoardConfig);
}

bool boardConfigsEqual(const json::RawJSON& a, const json::RawJSON& b)
{
    // An empty config equals only another empty one; otherwise the canonical texts decide, so key
    // order and number spelling don't matter.
    if (a.empty() || b.empty()) {
        return a.empty() == b.empty();
    }
    return canonicalBoardConfig(a) == canonicalBoardConfig(b);
}

// Texts handed to ManagerBase for the firmware manager's log lines and error prefixes.
const ManagerTexts cFirmwareTexts {
    .newManager = "New firmware manager",
    .newUpdate = "New firmware update",
    .startUpdate = "Start firmware update",
    .closing = "Close firmware manager",
    .stateChanged = "Firmware manager state changed",
    .updateError = "Firmware update error: ",
    .saveFailed = "Can't save current firmware manager state: ",
    .removeFile = "Remove firmware update file",
    .pendingUpdate = "Handle pending firmware update",
    .startFailed = "Can't start new firmware update: ",
};

// Constructs the manager, then starts it on the firmware events with the executor, clock and
// firmwareUpdateTTL. A start error is returned and the unique_ptr destroys the manager, whose
// destructor calls close.
nuverrors::Result<std::unique_ptr<FirmwareManager>> FirmwareManager::newFirmwareManager(
    FirmwareStatusHandler& statusHandler, FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater,
    Storage& storage, SyncExecutor& executor, sync::Clock& clock, const Options& opts)
{
    std::unique_ptr<FirmwareManager> manager(
        new FirmwareManager(statusHandler, firmwareUpdater, boardConfigUpdater, storage, opts));
    NUV_TRY(manager->start(firmwareEvents(), executor, clock, opts.firmwareUpdateTTL));
    return manager;
}

// ManagerBase gets the firmware getter and setter of Storage, so its state is loaded from and
// saved to the firmware slot, plus the decrypt directory.
FirmwareManager::FirmwareManager(FirmwareStatusHandler& statusHandler, FirmwareUpdater& firmwareUpdater,
    BoardConfigUpdater& boardConfigUpdater, Storage& storage, const Options& opts)
    : ManagerBase(cFirmwareTexts, storage, &Storage::GetFirmwareUpdateState, &Storage::SetFirmwareUpdateState,
        opts.decryptDir)
    , mStatusHandler(statusHandler)
    , mFirmwareUpdater(firmwareUpdater)
    , mBoardConfigUpdater(boardConfigUpdater)
{
}

// Close errors can't leave a destructor, so they are discarded.
FirmwareManager::~FirmwareManager() { static_cast<void>(close()); }

// Example: the updater reports X at vendor 1.0 installed. A desired X 1.0 is skipped, a desired X
// 2.0 is included, and a desired Y that is not reported is logged and left out.
nuverrors::Error FirmwareManager::processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired)
{
    ManagerLock lock(mMutex);
    FirmwareUpdate update;
    update.Schedule = desired.fotaSchedule;
    update.BoardConfig = desired.boardConfig;
    update.CertChains = desired.certificateChains;
    update.Certs = desired.certificates;

    NUV_TRY_ASSIGN(auto statuses, mFirmwareUpdater.GetStatus());
    // The first reported status of each component: both lists can be long.
    std::map<std::string_view, const cloudprotocol::ComponentStatus*> reported;
    for (const auto& s : statuses) {
        reported.try_emplace(s.id, &s);
    }
    for (const auto& component : desired.components) {
        auto at = reported.find(component.id);
        if (at == reported.end()) {
            log::Error("Desired component not found",
                {{"id", component.id}, {"vendorVersion", component.versionInfo.vendorVersion}});
            continue;
        }
        const auto* found = at->second;
        if (found->vendorVersion == component.versionInfo.vendorVersion && found->status == cInstalledStatus) {
            continue;
        }
        update.Components.push_back(component);
    }

    // With neither a board config nor components to change, no update is started.
    if (update.BoardConfig.empty() && update.Components.empty()) {
        return {};
    }
    // What runs is cancelled with the text of a cancellation.
    NUV_TRY(newUpdate(lock, std::move(update), nuverrors::Wrap(sync::ErrCanceled).Message()));
    return {};
}

// While no update runs, the updater's report is returned as is. During an update, only its
// installed entries are kept and the tracked statuses of the update's components are appended.
nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> FirmwareManager::getComponentStatuses()
{
    ManagerLock lock(mMutex);
    // Asked without the status lock: the update managers may take long to
    // answer, and the downloads report meanwhile.
    NUV_TRY_ASSIGN(auto reported, mFirmwareUpdater.GetStatus());
    // Status lock taken only after the updater answered, so the slow call never blocks status
    // writers.
    StatusReadLock statusLock(mStatusMutex);
    if (toUpdateState(mState.CurrentState) == cmserver::UpdateState::NoUpdate) {
        return reported;
    }
    std::vector<cloudprotocol::ComponentStatus> statuses;
    std::copy_if(reported.begin(), reported.end(), std::back_inserter(statuses),
        [](const cloudprotocol::ComponentStatus& s) { return s.status == cInstalledStatus; });
    for (const auto& [id, s] : mState.ComponentStatuses) {
        statuses.push_back(s);
    }
    return statuses;
}

// Returns the board config updater's own status, followed by the tracked one only when an update
// with a board config is in progress.
nuverrors::Result<std::vector<cloudprotocol::BoardConfigStatus>> FirmwareManager::getBoardConfigStatuses()
{
    ManagerLock lock(mMutex);
    NUV_TRY_ASSIGN(auto reported, mBoardConfigUpdater.GetStatus());
    std::vector<cloudprotocol::BoardConfigStatus> statuses {std::move(reported)};
    StatusReadLock statusLock(mStatusMutex);
    if (toUpdateState(mState.CurrentState) != cmserver::UpdateState::NoUpdate && mState.CurrentUpdate
        && !mState.CurrentUpdate->BoardConfig.empty()) {
        statuses.push_back(mState.BoardConfigStatus);
    }
    return statuses;
}

// Takes only the status lock, not the manager lock, and returns early with just the state and
// error when no update is in progress.
cmserver::UpdateFOTAStatus FirmwareManager::getCurrentStatus()
{
    cmserver::UpdateFOTAStatus view;
    std::optional<json::RawJSON> boardConfig;
    {
        StatusReadLock lock(mStatusMutex);
        view.State = toUpdateState(mState.CurrentState);
        view.Error = mState.UpdateErr;
        if (view.State == cmserver::UpdateState::NoUpdate || !mState.CurrentUpdate) {
            return view;
        }
        for (const auto& c : mState.CurrentUpdate->Components) {
            cloudprotocol::ComponentStatus s;
            s.id = c.id;
            s.nuvVersion = c.versionInfo.nuvVersion;
            s.vendorVersion = c.versionInfo.vendorVersion;
            view.Components.push_back(std::move(s));
        }
        if (!mState.CurrentUpdate->BoardConfig.empty()) {
            // The config is copied out so that decoding its version happens after the status lock
            // is released.
            boardConfig = mState.CurrentUpdate->BoardConfig;
        }
    }
    if (boardConfig) {
        // Asked without the lock: it only decodes the configuration given.
        view.BoardConfig = cloudprotocol::BoardConfigStatus {};
        // An error of the call is ignored: the version decoded so far stands.
        view.BoardConfig->vendorVersion = mBoardConfigUpdater.GetBoardConfigVersion(*boardConfig).vendorVersion;
    }
    return view;
}

// The empty lock parameter requires the caller to hold the manager lock. On Cancel, each tracked
// component and the board config not already in error are marked cError with the cancellation text
// and reported before the change is recorded.
void FirmwareManager::stateChanged(
    const ManagerLock&, std::string_view event, std::string_view state, std::string_view updateErr)
{
    const std::string err(updateErr);
    if (event == fsm::Name(UpdateMachineEvent::Cancel)) {
        StatusWriteLock statusLock(mStatusMutex);
        for (auto& [id, component] : mState.ComponentStatuses) {
            if (component.status != cError) {
                updateComponentLocked(statusLock, component, cError, err);
            }
        }
        if (mState.CurrentUpdate && !mState.CurrentUpdate->BoardConfig.empty()
            && mState.BoardConfigStatus.status != cError) {
            updateBoardConfigLocked(statusLock, cError, err);
        }
    }

    recordStateChange(event, state, err);
}

void FirmwareManager::download(const sync::Context& ctx)
{
    // Without a current update, an empty one is used, which has no board config and no components
    // and so ends the phase at once with FinishDownload.
    const auto update = currentUpdate().value_or(FirmwareUpdate {});
    {
        // Fresh records: what the last update left, an error of its board
        // configuration included, is no part of this one.
        StatusWriteLock statusLock(mStatusMutex);
        mState.DownloadResult.clear();
        mState.ComponentStatuses.clear();
        mState.BoardConfigStatus = {};
    }

    if (!update.BoardConfig.empty()) {
        auto version = mBoardConfigUpdater.GetBoardConfigVersion(update.BoardConfig);
        {
            StatusWriteLock statusLock(mStatusMutex);
            mState.BoardConfigStatus.vendorVersion = version.vendorVersion;
        }
        // A board config whose version can't be read cancels the update before any component is
        // downloaded.
        if (version.err) {
            log::Errorf("Error getting board config version: {}", version.err);
            auto err = nuverrors::Wrap(version.err).Message();
            updateBoardConfigStatus(cError, err);
            finishOperation(ctx, UpdateMachineEvent::Cancel, std::move(err));
            return;
        }
        log::Debug("Get board config version", {{"version", version.vendorVersion}});
        updateBoardConfigStatus(cPending, {});
    }

    DownloadRequest request;
    {
        StatusWriteLock statusLock(mStatusMutex);
        for (const auto& c : update.Components) {
            log::Debug("Download component", {{"id", c.id}, {"version", c.versionInfo.vendorVersion}});
            // Requests are keyed by id, so a repeated id in the update keeps only its last decrypt
            // data.
            request[c.id] = c.decryptDataStruct;
            mState.ComponentStatuses[c.id] = componentStatus(c, cDownloading);
        }
    }
    // A board-config-only update has nothing to download and finishes the phase successfully.
    if (request.empty()) {
        finishOperation(ctx, UpdateMachineEvent::FinishDownload, {});
        return;
    }

    // The status handler performs the downloads; its callback reports progress for each id through
    // updateComponentStatusByID, which takes the write lock itself.
    auto results = mStatusHandler.download(
        ctx, request, false,
        [this](const std::string& id, const std::string& status, const std::string& err) {
            updateComponentStatusByID(id, status, err);
        },
        update.CertChains, update.Certs);
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.DownloadResult = results;
    }
    auto err = downloadError(results);

    // A copy is taken so that updateComponentStatusByID, which takes the write lock, is never
    // called while the read lock is held.
    std::map<std::string, cloudprotocol::ComponentStatus> tracked;
    {
        StatusReadLock statusLock(mStatusMutex);
        tracked = mState.ComponentStatuses;
    }
    // Components whose tracked status carries an error are logged and left as they are; the rest
    // move to pending.
    for (const auto& [id, component] : tracked) {
        if (component.errorInfo) {
            log::Error(fmt::format("Error downloading component: {}", component.errorInfo->message),
                {{"id", id}, {"version", component.vendorVersion}});
            continue;
        }
        log::Debug("Component successfully downloaded", {{"id", id}, {"version", component.vendorVersion}});
        updateComponentStatusByID(id, cPending, {});
    }
    // Any download error cancels the update with that text; otherwise the phase finishes.
    const auto event = err.empty() ? UpdateMachineEvent::FinishDownload : UpdateMachineEvent::Cancel;
    finishOperation(ctx, event, std::move(err));
}

void FirmwareManager::update(const sync::Context& ctx)
{
    // Components are updated first; the board config runs only when they gave no error or there
    // were none. The phase always ends with FinishUpdate, carrying the first error text or empty.
    const auto update = currentUpdate().value_or(FirmwareUpdate {});
    std::string err;
    if (!update.Components.empty()) {
        err = updateComponents(ctx, update);
    }
    if (err.empty() && !update.BoardConfig.empty()) {
        err = updateBoardConfig(update);
    }
    finishOperation(ctx, UpdateMachineEvent::FinishUpdate, std::move(err));
}

// Each component is marked installing in turn. A missing download result or a failed download
// stops the loop, marks that component cError, and skips the call to the update managers.
std::string FirmwareManager::updateComponents(const sync::Context& ctx, const FirmwareUpdate& update)
{
    std::map<std::string, DownloadResult> results;
    {
        StatusReadLock statusLock(mStatusMutex);
        results = mState.DownloadResult;
    }

    std::string err;
    std::vector<cloudprotocol::ComponentInfo> components;
    for (const auto& c : update.Components) {
        log::Debug("Update component", {{"id", c.id}, {"version", c.versionInfo.vendorVersion}});
        updateComponentStatusByID(c.id, cInstalling, {});
        auto result = results.find(c.id);
        if (result == results.end()) {
            err = nuverrors::New("update ID not found").Message();
        } else if (!result->second.Error.empty()) {
            // A stored state can hold it; the update manager gets no file that is not there.
            err = nuverrors::Error(nuverrors::Errorf("component {} not downloaded: {}", c.id, result->second.Error))
                      .Message();
        }
        if (!err.empty()) {
            updateComponentStatusByID(c.id, cError, err);
            break;
        }
        auto component = c;
        // Each component is a copy whose decrypt data useDecryptedFile adjusts from its download
        // result, leaving the stored update untouched.
        useDecryptedFile(component.decryptDataStruct, result->second);
        components.push_back(std::move(component));
    }

    if (err.empty()) {
        auto answer = asyncUpdate(std::move(components));
        // Waits for the single answer under ctx; when Recv itself fails, its wrapped error becomes
        // the update's error text.
        auto text = answer->Recv(ctx);
        err = text ? std::move(*text) : nuverrors::Wrap(text.error()).Message();
    }

    std::map<std::string, cloudprotocol::ComponentStatus> tracked;
    {
        StatusReadLock statusLock(mStatusMutex);
        tracked = mState.ComponentStatuses;
    }
    if (err.empty()) {
        // A success leaves no component half done: one the update managers
        // did not report installed fails the update.
        for (const auto& [id, component] : tracked) {
            if (component.status != cInstalled) {
                err = nuverrors::Error(nuverrors::Errorf("component {} not installed: status {}", id, component.status))
                          .Message();
                break;
            }
        }
    }
    // When cancelledWith holds for ctx and err, the text is returned without marking components or
    // logging them.
    if (cancelledWith(ctx, err)) {
        return err;
    }
    if (err.empty()) {
        for (const auto& [id, component] : tracked) {
            log::Info("Component successfully updated", {{"id", id}, {"version", component.vendorVersion}});
        }
        return err;
    }
    // Example: with err "x", every tracked component not already in cError gets "update aborted
    // due to error: x".
    const auto aborted = fmt::format("update aborted due to error: {}", err);
    for (const auto& [id, component] : tracked) {
        log::Error(fmt::format("Error updating component: {}", errorMessage(component.errorInfo)),
            {{"id", id}, {"version", component.vendorVersion}});
        if (component.status != cError) {
            updateComponentStatusByID(id, cError, aborted);
        }
    }
    return err;
}

std::shared_ptr<sync::Chan<std::string>> FirmwareManager::asyncUpdate(
    std::vector<cloudprotocol::ComponentInfo> components)
{
    // Capacity one holds the task's single answer, so the send never blocks.
    auto answer = std::make_shared<sync::Chan<std::string>>(1);
    // The update managers run in mTasks, so updateComponents can stop waiting when ctx ends.
    // Returned statuses are matched to tracked components by id and vendor version; once an error
    // text is set, it is passed with that match and with every later match.
    mTasks.Go([this, answer, components = std::move(components)] {
        auto [statuses, updateErr] = mFirmwareUpdater.UpdateComponents(components);
        if (mClosed.load()) {
            // Ended by the closing controller: not the update's outcome.
            return;
        }
        std::string err = updateErr ? nuverrors::Wrap(updateErr).Message() : std::string();
        {
            StatusWriteLock statusLock(mStatusMutex);
            for (auto& [id, component] : mState.ComponentStatuses) {
                for (const auto& s : statuses) {
                    if (s.id != component.id || s.vendorVersion != component.vendorVersion) {
                        continue;
                    }
                    if (err.empty() && s.errorInfo) {
                        err = s.errorInfo->message;
                    }
                    updateComponentLocked(statusLock, component, s.status, err);
                }
            }
        }
        // Room for the one answer: this never waits, also when nobody reads it.
        static_cast<void>(answer->TrySend(std::move(err)));
    });
    return answer;
}

std::string FirmwareManager::updateBoardConfig(const FirmwareUpdate& update)
{
    log::Debug("Update board config");
    std::string err;
    // The board config is checked before it is applied. An already installed config counts as
    // success and is marked installed; any other failure, from either the check or the update,
    // marks it cError and returns the text.
    if (auto checked = mBoardConfigUpdater.CheckBoardConfig(update.BoardConfig); checked.err) {
        if (nuverrors::Is(checked.err, nuverrors::ErrAlreadyInstalled)) {
            log::Error("Board config already installed");
            updateBoardConfigStatus(cInstalled, {});
            return {};
        }
        err = nuverrors::Wrap(checked.err).Message();
    } else {
        updateBoardConfigStatus(cInstalling, {});
        if (auto updateErr = mBoardConfigUpdater.UpdateBoardConfig(update.BoardConfig)) {
            err = nuverrors::Wrap(updateErr).Message();
        } else {
            updateBoardConfigStatus(cInstalled, {});
        }
    }
    if (!err.empty()) {
        updateBoardConfigStatus(cError, err);
    }
    return err;
}

// The write-lock parameter requires the status lock to be held, so the stored status changes and
// is reported to the handler in one step.
void FirmwareManager::updateComponentLocked(const StatusWriteLock&, cloudprotocol::ComponentStatus& component,
    const std::string& status, const std::string& err)
{
    setItemStatus(component, status, err);
    mStatusHandler.updateComponentStatus(component);
}

// Same as for components, but for the single board config status in mState.
void FirmwareManager::updateBoardConfigLocked(
    const StatusWriteLock&, const std::string& status, const std::string& err)
{
    setItemStatus(mState.BoardConfigStatus, status, err);
    mStatusHandler.updateBoardConfigStatus(mState.BoardConfigStatus);
}

// Takes the write lock itself, so callers must not hold the status lock; an unknown id is logged
// and ignored.
void FirmwareManager::updateComponentStatusByID(
    const std::string& id, const std::string& status, const std::string& err)
{
    StatusWriteLock statusLock(mStatusMutex);
    auto it = mState.ComponentStatuses.find(id);
    if (it == mState.ComponentStatuses.end()) {
        log::Errorf("Can't update firmware component status: id {} not found", id);
        return;
    }
    updateComponentLocked(statusLock, it->second, status, err);
}

// Takes the write lock itself, so callers must not hold the status lock.
void FirmwareManager::updateBoardConfigStatus(const std::string& status, const std::string& err)
{
    StatusWriteLock statusLock(mStatusMutex);
    updateBoardConfigLocked(statusLock, status, err);
}

} // namespace nuv::unitstatushandler
