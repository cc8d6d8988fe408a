// The body of one download: the transfer with its retries and alerts, the
// digest check, decryption and the signature check.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/image/image.hpp"
#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/ticker.hpp"
#include "common/utils/fs/fs.hpp"
#include "common/utils/retryhelper/retryhelper.hpp"
#include "downloader/downloader.hpp"
#include "downloader/format.hpp"
#include "downloader/transfer.hpp"

namespace nuv::downloader {

namespace {

constexpr size_t cMaxReasonSize = 512;

// The reason goes to the cloud: never what a link or a device there would give.
std::string readReason(const std::string& path)
{
    auto fd = fs::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "unknown";
    }
    auto text = fs::ReadFd(fd->Get(), cMaxReasonSize, path);
    return text && !text->empty() ? *text : "unknown";
}

bool removeFile(const std::string& path, nuverrors::Error& err)
{
    if (auto check = fs::CheckPath(path)) {
        err = check;
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        err = nuverrors::Errorf("remove {}: {}", path, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

nuverrors::Error Downloader::process(DownloadResult& result)
{
    log::Debug("Process download", {{"id", result.mID}});
    NUV_TRY(downloadPackage(result));
    NUV_TRY(decryptPackage(result));
    NUV_TRY(validateSigns(result));
    return {};
}

nuverrors::Error Downloader::downloadPackage(DownloadResult& result)
{
    const auto& info = result.mPackageInfo;
    auto attempt = [&]() -> nuverrors::Error {
        NUV_TRY(fs::CheckPath(result.mDownloadFileName));
        uint64_t length = 0;
        struct stat st {};
        if (::lstat(result.mDownloadFileName.c_str(), &st) == 0) {
            length = static_cast<uint64_t>(st.st_size);
            // Neither could ever be resumed: each would fail every try.
            if (!S_ISREG(st.st_mode) || length > info.size) {
                log::Warn("Remove download file that can't be resumed",
                    {{"file", result.mDownloadFileName}, {"size", length}, {"expectedSize", info.size}});
                NUV_TRY(fs::RemoveTree(result.mDownloadFileName));
                length = 0;
            }
        } else if (errno != ENOENT) {
            return nuverrors::Errorf("stat {}: {}", result.mDownloadFileName, std::strerror(errno));
        }
        image::FileInfo want {.sha256 = info.sha256, .sha512 = info.sha512, .size = info.size};
        nuverrors::Error err;
        if (length != info.size) {
            // Digested as it arrived: no second read.
            NUV_TRY_ASSIGN(auto got, downloadURLs(result));
            err = image::CompareFileInfo(got, want);
        } else {
            err = image::CheckFileInfo(result.mCtx, result.mDownloadFileName, want);
        }
        if (err) {
            if (nuverrors::Error rmErr; !removeFile(result.mDownloadFileName, rmErr)) {
                log::Errorf("Can't delete file {}: {}", result.mDownloadFileName, rmErr);
            }
            return nuverrors::Wrap(err);
        }
        return {};
    };
    // The last try that failed on its own rather than by the end of the
    // request: once the retries stop, its text (a digest mismatch, a refused
    // transfer) is what the item's status reports, not the cancellation.
    nuverrors::Error lastFailure;
    auto tryOnce = [&]() -> nuverrors::Error {
        auto err = attempt();
        lastFailure = err && !result.mCtx.Done() ? err : nuverrors::Error {};
        return err;
    };
    auto onRetry = [&](int, retryhelper::Duration delay, const nuverrors::Error&) {
        log::Debug(fmt::format("Retry download in {}", nuvtypes::Duration(delay).String()), {{"id", result.mID}});
    };
    auto err = retryhelper::Retry(result.mCtx, mClock,
        {.maxTries = 0, .delay = mOptions.retryDelay, .maxDelay = mOptions.maxRetryDelay}, tryOnce, onRetry);
    if (err) {
        // The specified text, followed by why: the bare text would tell the
        // cloud nothing about a package that never came.
        return nuverrors::Errorf("can't download file from any source: {}", lastFailure ? lastFailure : err);
    }
    return {};
}

nuverrors::Result<image::FileInfo> Downloader::downloadURLs(DownloadResult& result)
{
    nuverrors::Error last;
    for (const auto& url : result.mPackageInfo.urls) {
        log::Debug("Try to download from URL", {{"id", result.mID}, {"url", log::MaskURL(url, log::URLMask::Whole)}});
        auto got = download(result, url);
        if (got) {
            return got;
        }
        last = got.error();
        if (result.mCtx.Done()) {
            break;
        }
    }
    return nuverrors::Wrap(last);
}

nuverrors::Result<image::FileInfo> Downloader::download(DownloadResult& result, const std::string& url)
{
    auto logURL = log::MaskURL(url, log::URLMask::Whole);
    sync::Ticker status(mClock, mOptions.statusPeriod);
    sync::Ticker stall(mClock, mOptions.stallTimeout);

    NUV_TRY_ASSIGN(auto digest, image::StreamDigest::New(image::cFileInfoHashes, result.mPackageInfo.size));
    NUV_TRY_ASSIGN(auto transfer,
        Transfer::Start(result.mCtx, mClock, url, result.mDownloadFileName, result.mPackageInfo.size, digest.get()));

    // Said once, at the head of the response, or earlier when the transfer
    // ends or a status is due before it.
    bool announced = false;
    auto announce = [&] {
        if (announced) {
            return;
        }
        announced = true;
        if (transfer->DidResume()) {
            auto reason = readReason(result.mInterruptFileName);
            log::Debug("Download resumed", {{"url", logURL}, {"id", result.mID}, {"reason", reason}});
            sendAlert("Download resumed reason: " + reason, url, transfer->StartOffset(), transfer->Size());
            if (nuverrors::Error err; !removeFile(result.mInterruptFileName, err)) {
                log::Errorf("Can't remove interrupt reason file: {}", err);
            }
        } else {
            log::Debug("Download started", {{"url", logURL}, {"id", result.mID}});
            sendAlert("Download started", url, transfer->StartOffset(), transfer->Size());
        }
    };

    // What the transfer had at the start of the current stall window; the
    // window in which the body began is not judged by its rate.
    uint64_t windowStart = transfer->BytesComplete();
    bool judgeRate = false;
    for (bool done = false; !done;) {
        // The transfer ends with the request's context by itself.
        switch (transfer->Run({&status, &stall})) {
        case Transfer::Event::Response:
            announce();
            judgeRate = false;
            break;
        case Transfer::Event::Done:
            announce();
            done = true;
            break;
        case Transfer::Event::Due:
            if (status.Take()) {
                announce();
                sendAlert("Download status", url, transfer->BytesComplete(), transfer->Size());
                log::Debug(
                    "Download progress", {{"complete", transfer->BytesComplete()}, {"total", transfer->Size()}});
            }
            if (stall.Take()) {
                auto complete = transfer->BytesComplete();
                // A transfer that started over counts from nothing.
                auto received = complete >= windowStart ? complete - windowStart : complete;
                windowStart = complete;
                auto window = nuvtypes::Duration(mOptions.stallTimeout).String();
                if (mClock.Now() - transfer->LastProgress() >= mOptions.stallTimeout) {
                    transfer->Abort(nuverrors::Errorf("no data received for {}", window));
                } else if (judgeRate && received < mOptions.stallMinBytes) {
                    // A trickle would hold its slot for days.
                    transfer->Abort(nuverrors::Errorf(
                        "only {} bytes received in {}, fewer than {}", received, window, mOptions.stallMinBytes));
                }
                judgeRate = true;
            }
            break;
        }
    }

    if (auto err = transfer->Err()) {
        auto reason = err.Message();
        log::Warn("Download interrupted", {{"id", result.mID}, {"file", result.mDownloadFileName},
                                              {"downloaded", transfer->BytesComplete()}, {"reason", reason}});
        if (auto werr = fs::WriteFileAtomic(
                result.mInterruptFileName, std::string_view(reason).substr(0, cMaxReasonSize), {.mode = 0600})) {
            log::Errorf("Can't store interrupt reason: {}", werr);
        }
        sendAlert("Download interrupted reason: " + reason, url, transfer->BytesComplete(), transfer->Size());
        return nuverrors::Wrap(err);
    }
    log::Debug("Download completed",
        {{"id", result.mID}, {"file", result.mDownloadFileName}, {"downloaded", transfer->BytesComplete()}});
    sendAlert(fmt::format("Download finished code: {}", transfer->StatusCode()), url, transfer->BytesComplete(),
        transfer->Size());
    const auto size = digest->Size();
    NUV_TRY_ASSIGN(auto digests, digest->Final(result.mCtx));
    return image::FileInfoFromDigests(digests, size);
}

nuverrors::Error Downloader::decryptPackage(DownloadResult& result)
{
    const auto& info = *result.mPackageInfo.decryptionInfo;
    if (!info.receiverInfo) {
        return nuverrors::New("no receiver info in decrypt image info");
    }
    fcrypt::CryptoSessionKeyInfo keyInfo {.sessionKey = info.blockKey,
        .sessionIV = info.blockIv,
        .symmetricAlgName = info.blockAlg,
        .asymmetricAlgName = info.asymAlg,
        .receiverInfo = *info.receiverInfo};
    NUV_TRY_ASSIGN(auto decrypter, mCrypto.ImportSessionKey(result.mCtx, keyInfo));
    NUV_TRY_ASSIGN(auto src, fs::Open(result.mDownloadFileName, O_RDONLY | O_NOFOLLOW));
    NUV_TRY_ASSIGN(auto dst, fs::Open(result.mDecryptedFileName, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    log::Debug("Decrypt image", {{"srcFile", result.mDownloadFileName}, {"dstFile", result.mDecryptedFileName}});

    // The plaintext is measured as it is written: the file information and
    // the signature's hash need no read of the ".dec" file.
    std::vector<image::Hash> hashes(std::begin(image::cFileInfoHashes), std::end(image::cFileInfoHashes));
    const auto signHash = fcrypt::SignHash(*result.mPackageInfo.signs);
    if (signHash) {
        hashes.push_back(*signHash);
    }
    NUV_TRY_ASSIGN(auto digest, image::StreamDigest::New(hashes, result.mPackageInfo.size));
    NUV_TRY(decrypter->DecryptFile(result.mCtx, src.Get(), dst.Get(),
        [&](std::span<const uint8_t> clear) { return digest->Update(result.mCtx, clear); }));
    NUV_TRY(dst.Close());
    const auto size = digest->Size();
    NUV_TRY_ASSIGN(auto digests, digest->Final(result.mCtx));
    if (signHash) {
        result.mSignDigest = std::move(digests.at(2));
    }
    result.mDecryptedInfo = image::FileInfoFromDigests(digests, size);
    return {};
}

nuverrors::Error Downloader::validateSigns(DownloadResult& result)
{
    // Parsed once for all the packages of the same certificates and chains.
    NUV_TRY_ASSIGN(auto verifier, result.mSigns->Verifier(mCrypto));
    log::Debug("Check signature", {{"file", result.mDecryptedFileName}});
    if (result.mSignDigest) {
        return nuverrors::Wrap(verifier->VerifySignDigest(*result.mPackageInfo.signs, *result.mSignDigest));
    }
    // No hash taken (an "alg" that names none): the check reports why.
    NUV_TRY_ASSIGN(auto file, fs::Open(result.mDecryptedFileName, O_RDONLY | O_NOFOLLOW));
    NUV_TRY(verifier->VerifySign(result.mCtx, file.Get(), *result.mPackageInfo.signs));
    return {};
}

void Downloader::sendAlert(const std::string& message, const std::string& url, uint64_t complete, uint64_t total)
{
    cloudprotocol::DownloadAlert alert;
    alert.message = message;
    alert.progress = ProgressText(complete, total);
    alert.url = url;
    alert.downloadedBytes = ByteSizeText(complete);
    alert.totalBytes = ByteSizeText(total);
    mSender.SendAlert({.timestamp = json::Timestamp::FromSysTime(mClock.SystemNow()),
        .tag = std::string(cloudprotocol::cAlertTagDownloadProgress),
        .payload = std::move(alert)});
}

} // namespace nuv::downloader
