#include "unitstatushandler/itemdownload.hpp"

#include <utility>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/sync/taskgroup.hpp"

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

const std::string cDownloading(cloudprotocol::cDownloadingStatus);
const std::string cDownloaded(cloudprotocol::cDownloadedStatus);
const std::string cError(cloudprotocol::cErrorStatus);
constexpr std::string_view cCancelText = "context canceled";

} // namespace

std::map<std::string, DownloadResult> downloadItems(const sync::Context& ctx, Downloader& downloader,
    const DownloadRequest& request, bool continueOnError, const StatusNotifier& notifier,
    const json::List<cloudprotocol::CertificateChain>& chains, const json::List<cloudprotocol::Certificate>& certs)
{
    // Made whole before any task starts: each task then writes only its own
    // entry, and the map itself never changes.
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

    {
        sync::TaskGroup waiters;
        for (const auto& [key, item] : request) {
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
            auto& result = results.at(key);
            result.FileName = (*handle)->GetFileName();
            std::shared_ptr<DownloadHandle> waited = std::move(*handle);
            waiters.Go([&, key = key, waited] {
                auto info = waited->Wait();
                if (!info) {
                    fail(key, info.error());
                    return;
                }
                result.FileInfo = std::move(*info);
                notifier(key, cDownloaded, {});
            });
        }
        static_cast<void>(waiters.Wait()); // the tasks return nothing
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
