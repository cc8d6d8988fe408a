// The item download both update managers share: every item of an update
// handed to the downloader at once, each one's progress reported, and one
// result per item.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/image/image.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::unitstatushandler {

// One download the downloader has accepted.
class DownloadHandle {
public:
    virtual ~DownloadHandle() = default;
    // Where the decrypted file will be; known at once, there only after a
    // successful Wait.
    virtual std::string GetFileName() = 0;
    // Blocks until the item is finished and returns its error, or the size
    // and digests of the decrypted file. Called once.
    virtual nuverrors::Result<image::FileInfo> Wait() = 0;
    // Calls done once the item is finished (at once when it is already),
    // from any task; Wait then returns without blocking. Called once.
    virtual void OnDone(std::function<void()> done) = 0;
};

// The downloader: fetches, verifies and decrypts one item. It answers at once,
// with an error only when it refuses the item; ending ctx cancels the download.
class Downloader {
public:
    virtual ~Downloader() = default;
    virtual nuverrors::Result<std::unique_ptr<DownloadHandle>> DownloadAndDecrypt(const sync::Context& ctx,
        const cloudprotocol::DecryptDataStruct& item, const json::List<cloudprotocol::CertificateChain>& chains,
        const json::List<cloudprotocol::Certificate>& certs)
        = 0;
};

// What one item's download ended with; the managers store it with their state.
struct DownloadResult {
    std::string FileName;                    // the decrypted file, once the downloader took the item
    std::optional<image::FileInfo> FileInfo; // its size and digests, once measured
    std::string Error;                       // the item's error text; empty when it succeeded

    bool operator==(const DownloadResult&) const = default;
};

// Item key (component ID, service ID or layer digest) to its download data.
using DownloadRequest = std::map<std::string, cloudprotocol::DecryptDataStruct>;

// Told of each item's progress: its key, "downloading", "downloaded" or
// "error", and the error text (empty for none). Called from several tasks at once.
using StatusNotifier = std::function<void(const std::string& key, const std::string& status, const std::string& err)>;

// The download operation of the unit status handler, as the managers see it.
class ItemDownloader {
public:
    virtual ~ItemDownloader() = default;
    // Blocks until every item has ended; never fails as a whole: the result
    // map holds exactly one entry per requested item.
    virtual std::map<std::string, DownloadResult> download(const sync::Context& ctx, const DownloadRequest& request,
        bool continueOnError, const StatusNotifier& notifier, const json::List<cloudprotocol::CertificateChain>& chains,
        const json::List<cloudprotocol::Certificate>& certs)
        = 0;
};

// The item download itself. Every item is reported "downloading" and handed
// to the downloader; the caller's task then waits for them all, taking each
// as its end is told; a finished item keeps the measurements of its
// decrypted file and is reported "downloaded". A failure stores the item's own error
// text and reports "error"; without continueOnError it also cancels the other
// downloads and stops handing out items. Whether a failure is a cancellation
// is judged from the download's context, never from the error's text: an item
// that fails once that context has ended has no error of its own. When the
// context has ended, every item still without an error gets the context's
// error text and is reported "error".
std::map<std::string, DownloadResult> downloadItems(const sync::Context& ctx, Downloader& downloader,
    const DownloadRequest& request, bool continueOnError, const StatusNotifier& notifier,
    const json::List<cloudprotocol::CertificateChain>& chains, const json::List<cloudprotocol::Certificate>& certs);

} // namespace nuv::unitstatushandler

namespace nuv::json {

extern template struct Record<unitstatushandler::DownloadResult>;

} // namespace nuv::json
