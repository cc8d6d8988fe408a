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

// Locks, in this order: mMutex (the manager lock), mStatusMutex, then the
// unit status handler's status lock (inside the item reports). The download
// and update phases run in tasks of their own without the manager lock.
class FirmwareManager final : private UpdateManager {
public:
    // Loads the stored state and resumes its update before it returns.
    static nuverrors::Result<std::unique_ptr<FirmwareManager>> newFirmwareManager(FirmwareStatusHandler& statusHandler,
        FirmwareUpdater& firmwareUpdater, BoardConfigUpdater& boardConfigUpdater, Storage& storage,
        SyncExecutor& executor, sync::Clock& clock, const Options& opts);

    FirmwareManager(const FirmwareManager&) = delete;
    FirmwareManager& operator=(const FirmwareManager&) = delete;
    ~FirmwareManager() override;

    // Compares the desired components with what the update managers report and
    // hands anything to do, or any board configuration, to newUpdate.
    nuverrors::Error processDesiredStatus(const cloudprotocol::DecodedDesiredStatus& desired);
    cmserver::UpdateState getCurrentUpdateState();
    // The update scheduler view; never waits for the manager lock.
    cmserver::UpdateFOTAStatus getCurrentStatus();
    // The firmware part of the unit status.
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> getComponentStatuses();
    nuverrors::Result<std::vector<cloudprotocol::BoardConfigStatus>> getBoardConfigStatuses();
    // Fires "startUpdate"; refused outside "readyToUpdate".
    nuverrors::Error startUpdate() override;
    sync::Chan<cmserver::UpdateFOTAStatus>& statusChannel() { return mStatusQueue.Channel(); }

    // The first step of closing: a post waiting for room in the status queue
    // lets go, and later ones drop their status.
    void markClosed();
    // Marks closed, then stops the state machine (cancelling and awaiting a
    // running phase), closes the status queue and joins every task, a running
    // update call of the update manager controller included. Idempotent.
    nuverrors::Error close();

private:
    FirmwareManager(FirmwareStatusHandler& statusHandler, FirmwareUpdater& firmwareUpdater,
        BoardConfigUpdater& boardConfigUpdater, Storage& storage, const Options& opts);

    using StatusReadLock = std::shared_lock<std::shared_mutex>;
    using StatusWriteLock = std::unique_lock<std::shared_mutex>;

    nuverrors::Error loadState();
    void saveState();
    nuverrors::Error newUpdate(const ManagerLock& lock, FirmwareUpdate update);
    nuverrors::Error startNewUpdate(const ManagerLock& lock);
    // Starts a task that takes the manager lock and reports a phase's end.
    void finishOperation(const sync::Context& ctx, UpdateMachineEvent event, std::string err);
    std::optional<FirmwareUpdate> currentUpdate() const;

    // UpdateManager.
    void download(const sync::Context& ctx) override;
    void noUpdate(const ManagerLock& lock) override;
    void readyToUpdate(const ManagerLock& lock) override;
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

    std::mutex mMutex; // the manager lock
    cmserver::StatusQueue<cmserver::UpdateFOTAStatus> mStatusQueue;
    FirmwareStatusHandler& mStatusHandler;
    FirmwareUpdater& mFirmwareUpdater;
    BoardConfigUpdater& mBoardConfigUpdater;
    Storage& mStorage;
    const std::string mDecryptDir;

    // Guards mState; CurrentState, UpdateErr and CurrentUpdate change only
    // with the manager lock held as well.
    mutable std::shared_mutex mStatusMutex;
    FirmwareState mState;
    // The expiry of the current update, as the state machine keeps it; stored
    // as mState.TTLDate. With the manager lock.
    std::optional<sync::SystemTime> mTTLDate;
    // With the manager lock.
    std::optional<FirmwareUpdate> mPendingUpdate;

    std::atomic<bool> mClosed {false};
    bool mCloseDone = false; // with the manager lock
    std::unique_ptr<UpdateStateMachine> mStateMachine;
    // The finishing, pending-start and update-call tasks; last: they use
    // everything above.
    sync::TaskGroup mTasks;
};

} // namespace nuv::unitstatushandler

namespace nuv::json {

extern template struct Record<unitstatushandler::FirmwareUpdate>;
extern template struct Record<unitstatushandler::FirmwareState>;

} // namespace nuv::json
