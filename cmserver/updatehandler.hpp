// What the update scheduler server needs from the update orchestration: the
// update status records, the status queues and the UpdateHandler contract.
// Kept apart from the server so the orchestration builds without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/context.hpp"

namespace nuv::cmserver {

// No other value is ever made.
enum class UpdateState : int32_t {
    NoUpdate = 0,
    Downloading = 1,
    ReadyToUpdate = 2,
    Updating = 3,
};

// "no update", "downloading", "ready to update", "updating".
std::string_view String(UpdateState state);

struct UpdateStatus {
    UpdateState State = UpdateState::NoUpdate;
    std::string Error; // of the last failed update; empty when none

    bool operator==(const UpdateStatus&) const = default;
};

// The current firmware update: its state and what it concerns.
struct UpdateFOTAStatus : UpdateStatus {
    std::vector<cloudprotocol::ComponentStatus> Components;
    std::optional<cloudprotocol::BoardConfigStatus> BoardConfig; // none without a board configuration

    bool operator==(const UpdateFOTAStatus&) const = default;
};

// The current software update: its state and what it concerns.
struct UpdateSOTAStatus : UpdateStatus {
    std::vector<cloudprotocol::ServiceStatus> InstallServices;
    std::vector<cloudprotocol::ServiceStatus> RemoveServices;
    std::vector<cloudprotocol::LayerStatus> InstallLayers;
    std::vector<cloudprotocol::LayerStatus> RemoveLayers;

    bool operator==(const UpdateSOTAStatus&) const = default;
};

inline constexpr size_t cStatusQueueCapacity = 1;

// The status queue of one update manager. The manager publishes one status per
// state change and waits while the previous one is unread; the server drains
// the channel for the life of the process. The channel is the same object from
// construction to destruction, so handing it out needs no lock.
template <class T>
class StatusQueue {
public:
    StatusQueue() { std::tie(mOpen, mMarkClosed) = sync::WithCancel(sync::Background()); }
    StatusQueue(const StatusQueue&) = delete;
    StatusQueue& operator=(const StatusQueue&) = delete;

    // Queues the status, waiting for room. False when the queue has been
    // marked closed, before or during the wait: the status is dropped.
    bool Publish(T status)
    {
        if (mOpen.Done()) {
            return false;
        }
        return !mChan.Send(mOpen, std::move(status));
    }

    // The first step of a manager's close: ends a waiting Publish, and every
    // later one drops its status. Idempotent.
    void MarkClosed() { mMarkClosed(); }

    // The last step of a manager's close: the reader gets what is still queued
    // and then learns that no more statuses follow. Idempotent.
    void Close()
    {
        mMarkClosed();
        mChan.Close();
    }

    // The receiving side, for UpdateHandler.
    sync::Chan<T>& Channel() { return mChan; }

private:
    sync::Chan<T> mChan {cStatusQueueCapacity};
    sync::Context mOpen;
    sync::CancelFunc mMarkClosed;
};

// Declared by the update scheduler server, implemented by the unit status handler.
class UpdateHandler {
public:
    virtual ~UpdateHandler() = default;

    // The firmware update status now.
    virtual UpdateFOTAStatus GetFOTAStatus() = 0;
    // One value per change of the firmware update state; the same channel for
    // the handler's whole life; asking for it takes no lock.
    virtual sync::Chan<UpdateFOTAStatus>& GetFOTAStatusChannel() = 0;
    // The software update status now.
    virtual UpdateSOTAStatus GetSOTAStatus() = 0;
    // As GetFOTAStatusChannel, for the software update.
    virtual sync::Chan<UpdateSOTAStatus>& GetSOTAStatusChannel() = 0;
    // Start the update waiting in its ready state; the implementer's error otherwise.
    virtual nuverrors::Error StartFOTAUpdate() = 0;
    virtual nuverrors::Error StartSOTAUpdate() = 0;
};

} // namespace nuv::cmserver

template <>
struct fmt::formatter<nuv::cmserver::UpdateState> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(nuv::cmserver::UpdateState state, fmt::format_context& ctx) const;
};
