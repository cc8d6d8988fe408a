/*
 * Shared code of the firmware and software managers: schedule comparison, status records, file
 * URLs for decrypted downloads, and removal of those files, plus ManagerBase, which keeps an
 * update's state for the state machine. ManagerBase reads its state as JSON through a Storage
 * getter, builds the state machine from it in start, and writes the state back after each recorded
 * state change or reschedule. mState is read and written under mStatusMutex, while state machine
 * calls run under the manager lock mMutex. Work that must take that lock from a hook or callback
 * runs as a task in mTasks, which close waits for once the manager is marked closed. start must
 * run before the calls that use mStateMachine.
 */
#include "unitstatushandler/managercommon.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"
#include "unitstatushandler/firmwaremanager.hpp"
#include "unitstatushandler/schedule.hpp"
#include "unitstatushandler/softwaremanager.hpp"

namespace nuv::unitstatushandler {

namespace {

// What a URL path keeps as it is: the unreserved characters, the separator
// and the sub-delimiters a path may hold unescaped.
bool pathChar(char c)
{
    // Plain range checks, so only ASCII letters and digits pass; each byte of a multibyte
    // character falls through and is escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~/$&+,:;=@").find(c) != std::string_view::npos;
}

} // namespace

// std::equal with both ranges is false when the timetables differ in length, so entries must match
// one by one and in order.
bool sameSchedule(const cloudprotocol::ScheduleRule& a, const cloudprotocol::ScheduleRule& b)
{
    auto sameEntry = [](const cloudprotocol::TimetableEntry& x, const cloudprotocol::TimetableEntry& y) {
        return x.dayOfWeek == y.dayOfWeek && sameItems(x.timeSlots, y.timeSlots);
    };
    return a.ttl == b.ttl && a.type == b.type
        && std::equal(a.timetable.begin(), a.timetable.end(), b.timetable.begin(), b.timetable.end(), sameEntry);
}

cloudprotocol::ServiceStatus serviceStatus(const std::string& id, uint64_t nuvVersion, const std::string& status)
{
    cloudprotocol::ServiceStatus s;
    s.id = id;
    s.nuvVersion = nuvVersion;
    s.status = status;
    return s;
}

// Every field not set here keeps its default.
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

cloudprotocol::ErrorInfo errorInfo(const std::string& message)
{
    cloudprotocol::ErrorInfo info;
    info.message = message;
    return info;
}

// Both conditions are needed: after cancellation, a text without the cancellation message is still
// the item's own failure.
bool cancelledWith(const sync::Context& ctx, std::string_view text)
{
    return ctx.Done() && text.find(sync::ErrCanceled.Message()) != std::string_view::npos;
}

std::string fileURL(const std::string& path)
{
    // Relative: made absolute, so that its first part never reads as a host.
    auto absolute = fs::AbsolutePath(path);
    if (!absolute.starts_with('/')) {
        absolute.insert(0, "/");
    }
    std::string url = "file://";
    for (char c : absolute) {
        if (pathChar(c)) {
            url += c;
        } else {
            // The cast keeps bytes above 0x7F from sign-extending, so 0xC3 is written as "%C3".
            url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return url;
}

// Without FileInfo, a default FileInfo supplies the digests and size. The URL list is replaced by
// the one file URL.
void useDecryptedFile(cloudprotocol::DecryptDataStruct& data, const DownloadResult& result)
{
    data.urls = {fileURL(result.FileName)};
    const auto info = result.FileInfo.value_or(image::FileInfo {});
    data.sha256 = info.sha256;
    data.sha512 = info.sha512;
    data.size = info.size;
}

void removeUpdateFiles(
    const std::string& decryptDir, const std::map<std::string, DownloadResult>& results, std::string_view logText)
{
    for (const auto& [key, result] : results) {
        // An empty FileName means the downloader never took the item, so there is no file to
        // remove.
        if (result.FileName.empty()) {
            continue;
        }
        log::Debug(logText, {{"file", result.FileName}});
        // Only what a download put there: the stored state is not trusted to
        // name nothing else. Both absolute, as the downloader names its files,
        // whatever form the directory was given in.
        if (auto err = fs::RemoveRegularFileIn(fs::AbsolutePath(decryptDir), fs::AbsolutePath(result.FileName))) {
            // A failed removal is only logged, and the other files are still tried.
            log::Error(fmt::format("Can't remove update file: {}", err), {{"file", result.FileName}});
        }
    }
}

template <class Update, class State, class View>
ManagerBase<Update, State, View>::ManagerBase(const ManagerTexts& texts, Storage& storage, GetState getState,
    SetState setState, const std::string& decryptDir)
    : mTexts(texts), mStorage(storage), mGetState(getState), mSetState(setState), mDecryptDir(decryptDir)
{
}

// The state is loaded before the machine is built so that the machine starts from the stored
// state. If loading fails, mStateMachine stays null, which close handles.
template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::start(
    const UpdateEventTable& events, SyncExecutor& executor, sync::Clock& clock, sync::Duration defaultTTL)
{
    NUV_TRY(loadState());
    log::Debug(mTexts.newManager, {{"state", mState.CurrentState}, {"error", mState.UpdateErr}});
    mStateMachine = UpdateStateMachine::newUpdateStateMachine(
        mState.CurrentState, events, *this, mMutex, executor, clock, defaultTTL);
    ManagerLock lock(mMutex);
    mStateMachine->init(lock, mTTLDate);
    return {};
}

template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::loadState()
{
    NUV_TRY_ASSIGN(auto text, (mStorage.*mGetState)());
    // Nothing stored yet: the default state is kept.
    if (text.empty()) {
        return {};
    }
    NUV_TRY(json::UnmarshalInto(text, mState));
    // A zero timestamp stands for no TTL date, so mTTLDate stays unset.
    if (!mState.TTLDate.IsZero()) {
        mTTLDate = mState.TTLDate.ToSysTime();
    }
    return {};
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::saveState()
{
    std::string text;
    {
        StatusWriteLock lock(mStatusMutex);
        // An unset TTL date is stored as a zero timestamp, which loadState reads back as unset.
        mState.TTLDate = mTTLDate ? json::Timestamp::FromSysTime(*mTTLDate) : json::Timestamp {};
        text = json::Marshal(mState);
    }
    // The storage write happens outside the status lock. A failure is only logged, so callers go
    // on with the state in memory.
    if (auto err = (mStorage.*mSetState)(text)) {
        log::Error(fmt::format("{}{}", mTexts.saveFailed, err));
    }
}

template <class Update, class State, class View>
std::optional<Update> ManagerBase<Update, State, View>::currentUpdate() const
{
    StatusReadLock lock(mStatusMutex);
    return mState.CurrentUpdate;
}

template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::newUpdate(
    const ManagerLock& lock, Update update, const std::string& cancelErr)
{
    log::Debug(mTexts.newUpdate);
    NUV_TRY(validateSchedule(update.Schedule));

    auto state = mStateMachine->currentState();
    // With no update under way, the new one becomes current and starts at once.
    if (state == UpdateMachineState::NoUpdate) {
        {
            StatusWriteLock statusLock(mStatusMutex);
            mState.CurrentUpdate = std::move(update);
        }
        NUV_TRY(startNewUpdate(lock));
        return {};
    }

    // Same content with only a new schedule: when the machine is ready to update and the current
    // schedule is not forced, it is rescheduled in place. Otherwise it is handled as a new update.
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

    // Started once the current update has reached "noUpdate"; an update that
    // cannot be cancelled now ends first.
    mPendingUpdate = std::move(update);
    // When Cancel cannot be sent now, the pending update waits for noUpdate, where the noUpdate
    // hook takes it.
    if (mStateMachine->canEvent(UpdateMachineEvent::Cancel)) {
        NUV_TRY(mStateMachine->sendEvent(lock, UpdateMachineEvent::Cancel, cancelErr));
    }
    return {};
}

template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::startNewUpdate(const ManagerLock& lock)
{
    // With no current update, the machine gets a zero TTL.
    auto ttl = mState.CurrentUpdate ? ttlFromSeconds(mState.CurrentUpdate->Schedule.ttl) : sync::Duration::zero();
    NUV_TRY(mStateMachine->startNewUpdate(lock, ttl, mTTLDate));
    return {};
}

template <class Update, class State, class View>
cmserver::UpdateState ManagerBase<Update, State, View>::getCurrentUpdateState()
{
    ManagerLock lock(mMutex);
    return toUpdateState(mState.CurrentState);
}

template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::startUpdate()
{
    ManagerLock lock(mMutex);
    log::Debug(mTexts.startUpdate);
    NUV_TRY(mStateMachine->sendEvent(lock, UpdateMachineEvent::StartUpdate));
    return {};
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::markClosed()
{
    // The flag is what queued tasks check once they hold the lock. Marking the queue closed lets a
    // Publish that is waiting give up.
    mClosed.store(true);
    mStatusQueue.MarkClosed();
}

template <class Update, class State, class View>
nuverrors::Error ManagerBase<Update, State, View>::close()
{
    markClosed();
    if (!mStateMachine) {
        return {}; // never built: nothing runs
    }
    {
        ManagerLock lock(mMutex);
        // std::exchange makes a second close return at once without closing the machine again.
        if (std::exchange(mCloseDone, true)) {
            return {};
        }
        log::Debug(mTexts.closing);
        mStateMachine->close(lock);
        mStatusQueue.Close();
    }
    // The finishing tasks find the manager closed once they have the lock;
    // a task a manager added is waited for here.
    static_cast<void>(mTasks.Wait());
    return {};
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::finishOperation(
    const sync::Context& ctx, UpdateMachineEvent event, std::string err)
{
    // Run as a task so the caller does not take mMutex itself. The closed check inside drops the
    // work once close has begun.
    mTasks.Go([this, ctx, event, err = std::move(err)] {
        ManagerLock lock(mMutex);
        if (mClosed.load()) {
            return;
        }
        mStateMachine->finishOperation(lock, ctx, event, err);
    });
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::recordStateChange(
    std::string_view event, std::string_view state, const std::string& err)
{
    {
        StatusWriteLock statusLock(mStatusMutex);
        // Publish and saveState below both read this state, so it is set first.
        mState.CurrentState = state;
        mState.UpdateErr = err;
    }
    log::Debug(mTexts.stateChanged, {{"state", state}, {"event", event}});
    if (!err.empty()) {
        log::Error(fmt::format("{}{}", mTexts.updateError, err));
    }
    // Waits while the update scheduler server has not taken the previous one;
    // a closed manager drops it.
    static_cast<void>(mStatusQueue.Publish(getCurrentStatus()));
    saveState();
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::noUpdate(const ManagerLock&)
{
    std::map<std::string, DownloadResult> results;
    {
        StatusReadLock statusLock(mStatusMutex);
        // Copied under the read lock so that the files are removed without holding it.
        results = mState.DownloadResult;
    }
    removeUpdateFiles(mDecryptDir, results, mTexts.removeFile);

    if (!mPendingUpdate) {
        return;
    }
    log::Debug(mTexts.pendingUpdate);
    {
        StatusWriteLock statusLock(mStatusMutex);
        mState.CurrentUpdate = std::move(*mPendingUpdate);
    }
    // Cleared so that the next noUpdate does not start the same update again.
    mPendingUpdate.reset();
    // The state machine fires no event from its own hooks.
    mTasks.Go([this] {
        ManagerLock lock(mMutex);
        if (mClosed.load()) {
            return;
        }
        if (auto err = startNewUpdate(lock)) {
            log::Error(fmt::format("{}{}", mTexts.startFailed, err));
        }
    });
}

template <class Update, class State, class View>
void ManagerBase<Update, State, View>::readyToUpdate(const ManagerLock& lock)
{
    // With no current update, a default schedule rule is passed.
    mStateMachine->scheduleUpdate(
        lock, mState.CurrentUpdate ? mState.CurrentUpdate->Schedule : cloudprotocol::ScheduleRule {});
}

// The members are defined in this file, so the two manager types are instantiated here.
template class ManagerBase<FirmwareUpdate, FirmwareState, cmserver::UpdateFOTAStatus>;
template class ManagerBase<SoftwareUpdate, SoftwareState, cmserver::UpdateSOTAStatus>;

} // namespace nuv::unitstatushandler
