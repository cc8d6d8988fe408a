// What the update state machine shares with the firmware and the software
// update manager: its state and event names and the hooks a manager implements.
#pragma once

#include <string>
#include <string_view>

#include "cmserver/updatehandler.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/sync.hpp"

namespace nuv::unitstatushandler {

// States, persisted by the managers as their current state.
inline constexpr std::string_view cStateNoUpdate = "noUpdate";
inline constexpr std::string_view cStateDownloading = "downloading";
inline constexpr std::string_view cStateReadyToUpdate = "readyToUpdate";
inline constexpr std::string_view cStateUpdating = "updating";

// Events; each may carry one argument, an error text (empty for none).
inline constexpr std::string_view cEventStartDownload = "startDownload";
inline constexpr std::string_view cEventFinishDownload = "finishDownload";
inline constexpr std::string_view cEventCancel = "cancel";
inline constexpr std::string_view cEventStartUpdate = "startUpdate";
inline constexpr std::string_view cEventFinishUpdate = "finishUpdate";

// The number the update scheduler server shows for a state; any state but the
// four above reads as "no update".
cmserver::UpdateState toUpdateState(std::string_view state);

// The hooks each manager implements for its state machine. Every hook but
// download and update runs with the manager's lock held; those two run in a
// task of their own without it, each with the context that cancels it.
class updateManager {
public:
    virtual ~updateManager() = default;

    // Downloads every item of the current update; on return it starts a
    // separate task that takes the manager lock and reports the outcome
    // ("finishDownload" or "cancel") with finishOperation.
    virtual void download(const sync::Context& ctx) = 0;
    // On entering "noUpdate": cleans up and starts a pending update, if any,
    // from a separate task.
    virtual void noUpdate() = 0;
    // On entering "readyToUpdate" and on resuming in it: hands the current
    // update's schedule to scheduleUpdate.
    virtual void readyToUpdate() = 0;
    // Called by the schedule timer: takes the manager lock and fires "startUpdate".
    virtual nuverrors::Error startUpdate() = 0;
    // Before every event: records, publishes and persists the new state and error.
    virtual void stateChanged(std::string_view event, std::string_view state, std::string_view updateErr) = 0;
    // The update phase, run by the phase serialiser; on return it starts a
    // separate task that takes the manager lock and fires "finishUpdate" with
    // the update's error text through finishOperation.
    virtual void update(const sync::Context& ctx) = 0;
};

} // namespace nuv::unitstatushandler
