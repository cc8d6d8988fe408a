// The item status texts as strings, for the records and calls that take them so.
#pragma once

#include <string>

#include "common/api/cloudprotocol/unitstatus.hpp"

namespace nuv::unitstatushandler {

inline const std::string cError(cloudprotocol::cErrorStatus);
inline const std::string cPending(cloudprotocol::cPendingStatus);
inline const std::string cDownloading(cloudprotocol::cDownloadingStatus);
inline const std::string cDownloaded(cloudprotocol::cDownloadedStatus);
inline const std::string cInstalling(cloudprotocol::cInstallingStatus);
inline const std::string cInstalled(cloudprotocol::cInstalledStatus);
inline const std::string cRemoving(cloudprotocol::cRemovingStatus);
inline const std::string cRemoved(cloudprotocol::cRemovedStatus);

} // namespace nuv::unitstatushandler
