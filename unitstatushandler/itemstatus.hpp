// The status history of one item: the statuses the cloud has still to learn,
// at most one per version.
#pragma once

#include <string>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"

namespace nuv::unitstatushandler {

// The version a history tells its entries apart by.
inline std::string getVersion(const cloudprotocol::ServiceStatus& s) { return std::to_string(s.nuvVersion); }
inline std::string getVersion(const cloudprotocol::LayerStatus& s) { return std::to_string(s.nuvVersion); }
inline const std::string& getVersion(const cloudprotocol::ComponentStatus& s) { return s.vendorVersion; }
inline const std::string& getVersion(const cloudprotocol::BoardConfigStatus& s) { return s.vendorVersion; }

template <class T>
using ItemStatus = std::vector<T>;

// "installed" leaves only this record; otherwise it replaces the entry of its
// version, or is appended.
template <class T>
void updateStatus(ItemStatus<T>& history, const T& record)
{
    if (record.status == cloudprotocol::cInstalledStatus) {
        history.assign(1, record);
        return;
    }
    for (auto& entry : history) {
        if (getVersion(entry) == getVersion(record)) {
            entry = record;
            return;
        }
    }
    history.push_back(record);
}

} // namespace nuv::unitstatushandler
