#include "unitstatushandler/itemdownload.hpp"

#include <algorithm>
#include <utility>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/sync/chan.hpp"
#include "unitstatushandler/statustexts.hpp"

namespace nuv::json {

template <>
struct Fields<unitstatushandler::DownloadResult> {
    using T = unitstatushandler::DownloadResult;
    static constexpr auto value = std::make_tuple(Field("fileName", &T::FileName, OmitEmpty),
        Field("fileInfo", &T::FileInfo, OmitEmpty), Field("error", &T::Error, OmitEmpty));
};

template struct Record<unitstatushandler::DownloadResult>;

} // namespace nuv::json

namespace nuv::unitstatushandler {

namespace {

constexpr std::string_view cCancelText = "context canceled";

} // namespace

std::map<std::string, DownloadResult> downloadItems(const sync::Context& ctx, Downloader& downloader,
    const DownloadRequest& request, bool continueOnError, const StatusNotifier& notifier,
    const json::List<cloudprotocol::CertificateChain>& chains, const json::List<cloudprotocol::Certificate>& certs)
{
    // Made whole before any item is handed out: the map itself never changes.
    std::map<std::string, DownloadResult> results;
    for (const auto& [key, item] : request) {
        results.emplace(key, DownloadResult {});
    }
    for (const auto& [key, item] : request) {
        notifier(key, cDownloading, {});
    }

    auto withCancel = sync::WithCancel(ctx);
    const sync::Context& downloadCtx = withCancel.first;
    const sync::CancelFunc& cancelDownloads = withCancel.second;

    auto fail = [&](const std::string& key, const nuverrors::Error& err) {
        // Once the downloads are cancelled, what reports the cancellation gets
        // the cancellation text below; a failure of the item's own (a digest
        // that never matched, tried until the end) keeps its text, which is
        // all the cloud learns of why.
        auto text = nuverrors::Wrap(err).Message();
        if (downloadCtx.Done() && text.find(cCancelText) != std::string::npos) {
            return;
        }
        results.at(key).Error = text;
        notifier(key, cError, text);
        if (!continueOnError) {
            cancelDownloads();
        }
    };

    // Each accepted item's end is told here by its key (the request's own,
    // which stays in place), so that one wait serves the whole batch.
    std::map<const std::string*, std::unique_ptr<DownloadHandle>> handles;
    sync::Chan<const std::string*> ended(std::max<size_t>(request.size(), 1));
    size_t settled = 0;
    auto settle = [&](const std::string* key) {
        ++settled;
        auto info = handles.at(key)->Wait();
        if (!info) {
            fail(*key, info.error());
            return;
        }
        results.at(*key).FileInfo = std::move(*info);
        notifier(*key, cDownloaded, {});
    };

    for (const auto& [key, item] : request) {
        // A failure told meanwhile may stop the handing out.
        while (auto told = ended.TryRecv()) {
            settle(*told);
        }
        if (downloadCtx.Done()) {
            break; // what is not handed out yet ends with the cancellation text
        }
        auto handle = downloader.DownloadAndDecrypt(downloadCtx, item, chains, certs);
        if (!handle) {
            fail(key, handle.error());
            if (!continueOnError) {
                break;
            }
            continue;
        }
        results.at(key).FileName = (*handle)->GetFileName();
        auto& owned = handles[&key] = std::move(*handle);
        // One place per item in the channel: the hook never waits.
        owned->OnDone([&ended, told = &key] { static_cast<void>(ended.TrySend(told)); });
    }
    // Not bound to a context: every download ends once downloadCtx does, so
    // this wait ends with it, and an item's own failure is still heard then.
    while (settled < handles.size()) {
        auto told = ended.Recv(sync::Context());
        if (!told) {
            break; // only a closed channel fails, and this one stays open
        }
        settle(*told);
    }

    if (downloadCtx.Done()) {
        log::Debug("Download canceled");
        auto text = nuverrors::Wrap(downloadCtx.Err()).Message();
        for (auto& [key, result] : results) {
            if (result.Error.empty()) {
                result.Error = text;
                notifier(key, cError, text);
            }
        }
    }
    cancelDownloads();
    return results;
}

} // namespace nuv::unitstatushandler
