/*
 * Merges the component statuses that update managers report into the controller's list of current
 * statuses. updateCurrentComponetsStatus takes the reports in order. For an "installed" report it
 * first drops the "installed" entries of the same id at other versions, then passes each report to
 * updateComponentElement. That function changes a matching entry in place or appends a new one,
 * but only while the list is below maxEntries. cleanupCurrentComponentStatus later prunes the list
 * to "installed" and "error" entries once an update has ended.
 */
#include "umcontroller/componentstatus.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace nuv::umcontroller {

std::string SystemComponentStatus::String() const
{
    return fmt::format("{{id: {}, status: {}, vendorVersion: {} nuvVersion: {} }}", id, status, vendorVersion, nuvVersion);
}

bool updateComponentElement(ComponentStatuses& statuses, const std::string& id, const std::string& vendorVersion,
    uint64_t nuvVersion, const std::string& status, const std::string& errText, size_t maxEntries)
{
    // An "installed" report may match an entry of any status. Any other report skips "installed"
    // entries. So with [c1 2.0 installed, c1 2.0 downloaded], an "installing" report for c1 2.0
    // finds the second entry.
    const bool installed = status == cStatusInstalled;
    // While an update runs, one version may have an "installed" entry and one in
    // progress: a report in progress belongs to the latter.
    auto it = std::find_if(statuses.begin(), statuses.end(), [&](const cloudprotocol::ComponentStatus& s) {
        return s.id == id && s.vendorVersion == vendorVersion && (installed || s.status != cStatusInstalled);
    });
    // No match means the entry is appended at the end. This is why a new version, or an
    // in-progress twin of an installed one, comes after the entries already there.
    if (it == statuses.end() || (it->status == cStatusInstalled && !installed)) {
        // The bound limits only additions: entries already in a full list still change below.
        if (statuses.size() >= maxEntries) {
            return false;
        }
        cloudprotocol::ComponentStatus entry {.id = id, .nuvVersion = nuvVersion, .vendorVersion = vendorVersion,
            .status = status, .errorInfo = {}};
        if (!errText.empty()) {
            entry.errorInfo = cloudprotocol::ErrorInfo {.message = errText};
        }
        statuses.push_back(std::move(entry));
        return true;
    }
    // An equal status returns before the error text is looked at, so a new message with the same
    // status is ignored.
    if (it->status == status) {
        return true;
    }
    it->status = status;
    // An empty text leaves the previous errorInfo in place. An entry moving from "error" to
    // "installing" therefore keeps its old message.
    if (!errText.empty()) {
        it->errorInfo = cloudprotocol::ErrorInfo {.message = errText};
    }
    return true;
}

void updateCurrentComponetsStatus(
    ComponentStatuses& statuses, const std::vector<SystemComponentStatus>& reported, size_t maxEntries)
{
    // The joined text is built only when debug logging is on, so normal runs skip formatting every
    // report.
    if (log::Enabled(log::Level::Debug)) {
        std::string text;
        for (const auto& s : reported) {
            text += (text.empty() ? "" : " ") + s.String();
        }
        log::Debugf("Receive components: [{}]", text);
    }
    size_t dropped = 0;
    for (const auto& s : reported) {
        if (s.status == cStatusInstalled) {
            // The removal runs before the merge and can free room under maxEntries. For example,
            // with the bound at 2 and [c1 1.0 installed, c2 1.0 error], a report of c1 2.0
            // installed removes c1 1.0 and then fits.
            std::erase_if(statuses, [&](const cloudprotocol::ComponentStatus& c) {
                return c.id == s.id && c.status == cStatusInstalled && c.vendorVersion != s.vendorVersion;
            });
        }
        // A report counts as dropped only when it needed a new entry and the list was full.
        if (!updateComponentElement(statuses, s.id, s.vendorVersion, s.nuvVersion, s.status, s.err, maxEntries)) {
            ++dropped;
        }
    }
    if (dropped != 0) {
        log::Error("Component statuses dropped: more than the managers hold",
            {{"dropped", dropped}, {"maxEntries", maxEntries}});
    }
}

void cleanupCurrentComponentStatus(ComponentStatuses& statuses)
{
    // The controller calls this when an update or revert ends, or when an update fails.
    // "downloaded" and "installing" entries of that update vanish, while failures stay visible.
    std::erase_if(statuses, [](const cloudprotocol::ComponentStatus& c) {
        return c.status != cStatusInstalled && c.status != cStatusError;
    });
}

} // namespace nuv::umcontroller
