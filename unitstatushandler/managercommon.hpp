// What the firmware and the software update manager share: how their updates
// compare, how an item's error and its decrypted file are carried, and how a
// finished update's files go.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/sync/context.hpp"
#include "unitstatushandler/itemdownload.hpp"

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

} // namespace nuv::unitstatushandler
