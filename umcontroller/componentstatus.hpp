// The statuses that update managers report, and how they are merged into the
// controller's list of current component statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"

namespace nuv::umcontroller {

// Status texts of components.
inline constexpr const char* cStatusInstalled = "installed";
inline constexpr const char* cStatusInstalling = "installing";
inline constexpr const char* cStatusError = "error";
inline constexpr const char* cStatusDownloaded = "downloaded";

// Names of the update managers' states.
inline constexpr const char* cUmIdle = "IDLE";
inline constexpr const char* cUmPrepared = "PREPARED";
inline constexpr const char* cUmUpdated = "UPDATED";
inline constexpr const char* cUmFailed = "FAILED";

// One component as an update manager reports it.
struct SystemComponentStatus {
    std::string id;
    std::string vendorVersion;
    uint64_t nuvVersion = 0;
    std::string status; // "installed", "installing" or "error"
    std::string err;

    // "{id: %s, status: %s, vendorVersion: %s nuvVersion: %d }", for debug lines.
    std::string String() const;

    bool operator==(const SystemComponentStatus&) const = default;
};

// An update manager's state name and the statuses of its components.
struct UmStatus {
    std::string umState;
    std::vector<SystemComponentStatus> componsStatus;

    bool operator==(const UmStatus&) const = default;
};

using ComponentStatuses = std::vector<cloudprotocol::ComponentStatus>;

// The most components one update manager reports in a status. A board has a
// few dozen firmware components at most; a status listing more is not one
// of a working manager and is not taken.
inline constexpr size_t cMaxUmComponents = 1000;

// Sets or adds the status of one component, found by id and vendor version.
// A report that is not "installed" never touches an "installed" entry: it
// updates the entry of the same version that is still in progress, or adds one.
// The same status changes nothing; an empty error text keeps the entry's error.
// No entry is added to a list that holds maxEntries: then it returns false.
bool updateComponentElement(ComponentStatuses& statuses, const std::string& id, const std::string& vendorVersion,
    uint64_t nuvVersion, const std::string& status, const std::string& errText, size_t maxEntries = SIZE_MAX);

// Merges what one manager reported, in report order: an "installed" report
// first drops the "installed" entries of the same id at other versions. The
// list grows to maxEntries at most: what a manager adds beyond is dropped.
void updateCurrentComponetsStatus(
    ComponentStatuses& statuses, const std::vector<SystemComponentStatus>& reported, size_t maxEntries = SIZE_MAX);

// Keeps only "installed" and "error" entries, in their order.
void cleanupCurrentComponentStatus(ComponentStatuses& statuses);

} // namespace nuv::umcontroller
