// What the firmware and the software update manager share: how their updates
// compare, how an item's error and its decrypted file are carried, and how a
// finished update's files go.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cmserver/updatehandler.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "unitstatushandler/itemdownload.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "unitstatushandler/updatestatemachine.hpp"

namespace nuv::unitstatushandler {

// Two lists with equal records in the same places; an absent list equals an
// empty one.
template <class T>
bool sameItems(const json::List<T>& a, const json::List<T>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Field by field: time to live, type, and the timetable with its entries and slots.
bool sameSchedule(const cloudprotocol::ScheduleRule& a, const cloudprotocol::ScheduleRule& b);

// Tracked records of a software update's items.
cloudprotocol::ServiceStatus serviceStatus(const std::string& id, uint64_t nuvVersion, const std::string& status);
cloudprotocol::LayerStatus layerStatus(
    const std::string& id, uint64_t nuvVersion, const std::string& digest, const std::string& status);

// The error information of a status set with a text: only its message.
cloudprotocol::ErrorInfo errorInfo(const std::string& message);

// A tracked item takes the status, and a non-empty text becomes its only
// error information.
template <class Status>
void setItemStatus(Status& item, const std::string& status, const std::string& err)
{
    item.status = status;
    if (!err.empty()) {
        item.errorInfo = errorInfo(err);
    }
}

// Whether a failure with this text is the end of our own phase: ctx has ended
// and the text says it was cancelled. Anything else is a failure of the item,
// also a text that mentions a cancellation that was not ours.
bool cancelledWith(const sync::Context& ctx, std::string_view text);

// The "file" URL of a local path, the path percent-encoded as a URL path needs
// it; a relative path is made absolute first, so that no part of it reads as
// a host.
std::string fileURL(const std::string& path);

// Points an item's download data at its decrypted file: one file URL, and the
// file's digests and size. Decryption and signature data stay as they are.
void useDecryptedFile(cloudprotocol::DecryptDataStruct& data, const DownloadResult& result);

// Removes the decrypted files of a finished update, each only when it is a
// regular file directly in decryptDir; logs each with logText and every failure.
void removeUpdateFiles(
    const std::string& decryptDir, const std::map<std::string, DownloadResult>& results, std::string_view logText);

// The texts by which one manager logs what both do.
struct ManagerTexts {
    std::string_view newManager;    // "New firmware manager"
    std::string_view newUpdate;     // "New firmware update"
    std::string_view startUpdate;   // "Start firmware update"
    std::string_view closing;       // "Close firmware manager"
    std::string_view stateChanged;  // "Firmware manager state changed"
    std::string_view updateError;   // "Firmware update error: "
    std::string_view saveFailed;    // "Can't save current firmware manager state: "
    std::string_view removeFile;    // "Remove firmware update file"
    std::string_view pendingUpdate; // "Handle pending firmware update"
    std::string_view startFailed;   // "Can't start new firmware update: "
};

// What the firmware and the software update manager are both made of: the
// manager lock, the status queue, the persisted state and its storing, the
// state machine with the hooks that do the same for both, the decisions on a
// new update and the manager's own tasks. Update is the manager's update
// record, State its stored state (with CurrentUpdate, DownloadResult,
// CurrentState, UpdateErr and TTLDate), View its scheduler view.
//
// Locks, in this order: mMutex (the manager lock), mStatusMutex, then the
// unit status handler's status lock (inside the item reports). The download
// and update phases run in tasks of their own without the manager lock.
template <class Update, class State, class View>
class ManagerBase : protected UpdateManager {
public:
    ManagerBase(const ManagerBase&) = delete;
    ManagerBase& operator=(const ManagerBase&) = delete;

    // The state number the update scheduler server shows, under the manager lock.
    cmserver::UpdateState getCurrentUpdateState();
    // The update scheduler view; never waits for the manager lock.
    virtual View getCurrentStatus() = 0;
    // Fires "startUpdate"; refused outside "readyToUpdate".
    nuverrors::Error startUpdate() override;
    sync::Chan<View>& statusChannel() { return mStatusQueue.Channel(); }

    // The first step of closing: a post waiting for room in the status queue
    // lets go, and later ones drop their status.
    void markClosed();
    // Marks closed, then stops the state machine (cancelling and awaiting a
    // running phase), closes the status queue and joins every task of the
    // manager. Idempotent; the manager's destructor calls it.
    nuverrors::Error close();

protected:
    using StatusReadLock = std::shared_lock<std::shared_mutex>;
    using StatusWriteLock = std::unique_lock<std::shared_mutex>;
    using GetState = nuverrors::Result<std::string> (Storage::*)();
    using SetState = nuverrors::Error (Storage::*)(const std::string&);

    ManagerBase(const ManagerTexts& texts, Storage& storage, GetState getState, SetState setState,
        const std::string& decryptDir);
    ~ManagerBase() override = default;

    // Loads the stored state, builds the state machine with it and resumes.
    nuverrors::Error start(
        const UpdateEventTable& events, SyncExecutor& executor, sync::Clock& clock, sync::Duration defaultTTL);

    // An update that differs from the current one is started at once in "no
    // update"; with the same content only a new schedule of a waiting update
    // that is not forced is taken as it is; anything else becomes the pending
    // update, and what runs is cancelled with cancelErr where it can be.
    nuverrors::Error newUpdate(const ManagerLock& lock, Update update, const std::string& cancelErr);
    nuverrors::Error startNewUpdate(const ManagerLock& lock);
    // Starts a task that takes the manager lock and reports a phase's end.
    void finishOperation(const sync::Context& ctx, UpdateMachineEvent event, std::string err);
    std::optional<Update> currentUpdate() const;
    void saveState();
    // The steps of a state change after the manager's own: records the state
    // and its error, logs, publishes the view (waiting for room) and stores.
    void recordStateChange(std::string_view event, std::string_view state, const std::string& err);

    // UpdateManager: removes the finished update's files and starts a pending update.
    void noUpdate(const ManagerLock& lock) override;
    void readyToUpdate(const ManagerLock& lock) override;

    std::mutex mMutex; // the manager lock
    cmserver::StatusQueue<View> mStatusQueue;
    const ManagerTexts mTexts;
    Storage& mStorage;
    const GetState mGetState;
    const SetState mSetState;
    const std::string mDecryptDir;

    // Guards mState; CurrentState, UpdateErr and CurrentUpdate change only
    // with the manager lock held as well.
    mutable std::shared_mutex mStatusMutex;
    State mState;
    // The expiry of the current update, as the state machine keeps it; stored
    // as mState.TTLDate. With the manager lock.
    std::optional<sync::SystemTime> mTTLDate;
    // With the manager lock.
    std::optional<Update> mPendingUpdate;

    std::atomic<bool> mClosed {false};
    bool mCloseDone = false; // with the manager lock
    std::unique_ptr<UpdateStateMachine> mStateMachine;
    // The finishing and pending-start tasks, and those a manager adds. Each
    // manager joins them in its destructor (close) before its own members go.
    sync::TaskGroup mTasks;

private:
    nuverrors::Error loadState();
};

} // namespace nuv::unitstatushandler
