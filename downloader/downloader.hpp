// The downloader: turns one update item into a verified, decrypted file on
// local disk. At most maxConcurrentDownloads run at a time, each with its disk
// space reserved first; the others wait in a first-in first-out queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/image/image.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/spaceallocator/spaceallocator.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/workerpool.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "fcrypt/fcrypt.hpp"
#include "fcrypt/signcontext.hpp"

namespace nuv::downloader {

// "download result already waited": a second Wait of one result.
extern constinit const nuverrors::Error ErrAlreadyWaited;
// "downloader closed": the outcome of requests still queued at Close, and of requests after it.
extern constinit const nuverrors::Error ErrClosed;

// Session keys and signature contexts of packages (the crypto handler).
class PackageCrypto {
public:
    virtual ~PackageCrypto() = default;
    virtual nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> CreateSignContext() = 0;
    // Asks the IAM service for the receiver's key; ends when ctx ends.
    virtual nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>>
    ImportSessionKey(const sync::Context& ctx, const fcrypt::CryptoSessionKeyInfo& keyInfo) = 0;
};

// Receives the download alerts (the alerts batcher); may block for a while, never fails.
class AlertSender {
public:
    virtual ~AlertSender() = default;
    virtual void SendAlert(const cloudprotocol::AlertItem& alert) = 0;
};

struct Options {
    std::string downloadDir;
    std::string decryptDir;
    // Refused as downloadDir: every entry there may become an outdated item.
    std::string workingDir;
    // Below 1 is taken as 1.
    int64_t maxConcurrentDownloads = 4;
    std::chrono::nanoseconds retryDelay {std::chrono::minutes(1)};
    std::chrono::nanoseconds maxRetryDelay {std::chrono::minutes(30)};
    // Percent of the partition the download directory may take.
    unsigned downloadPartLimit = 100;
    // Period of the "Download status" alerts.
    std::chrono::nanoseconds statusPeriod {std::chrono::seconds(30)};
    // A transfer that receives nothing for this long is interrupted (and resumed by the next try).
    std::chrono::nanoseconds stallTimeout {std::chrono::minutes(2)};
    // So is one that receives fewer bytes than this in one stallTimeout (the
    // default: about 550 bytes a second); 0 leaves only the silence rule.
    uint64_t stallMinBytes = 64 * 1024;
};

class Downloader;

// The certificates and chains of one desired status, parsed once for the
// signature checks of all its packages.
class SignSet {
public:
    SignSet(std::vector<cloudprotocol::CertificateChain> chains, std::vector<cloudprotocol::Certificate> certs)
        : mChains(std::move(chains)), mCerts(std::move(certs))
    {
    }
    SignSet(const SignSet&) = delete;
    SignSet& operator=(const SignSet&) = delete;

    bool Holds(const std::vector<cloudprotocol::CertificateChain>& chains,
        const std::vector<cloudprotocol::Certificate>& certs) const
    {
        return chains == mChains && certs == mCerts;
    }
    // The verifier filled with them: made by the first caller, so a set whose
    // packages all fail before their signature check is never parsed; every
    // later caller gets the same verifier, or the same error.
    nuverrors::Result<std::shared_ptr<const fcrypt::PackageVerifier>> Verifier(PackageCrypto& crypto);

private:
    const std::vector<cloudprotocol::CertificateChain> mChains;
    const std::vector<cloudprotocol::Certificate> mCerts;
    std::mutex mMutex; // guards mVerifier; held while it is made (CPU only)
    std::optional<nuverrors::Result<std::shared_ptr<const fcrypt::PackageVerifier>>> mVerifier;
};

// One request's answer: the file name at once, the outcome once.
class DownloadResult {
public:
    DownloadResult(const DownloadResult&) = delete;
    DownloadResult& operator=(const DownloadResult&) = delete;

    // The decrypted file, in decryptDir; it exists only after a successful Wait.
    const std::string& GetFileName() const { return mDecryptedFileName; }
    // Blocks until the download has ended and returns its error, or success.
    // The outcome is given once: a second call returns ErrAlreadyWaited.
    nuverrors::Error Wait();
    // Calls done once the outcome is there, at once when it is already: from
    // the task that ends the download, with no lock of the downloader held.
    // Wait then returns without blocking. One hook per result.
    void OnDone(std::function<void()> done);
    // After a successful Wait: the decrypted file's size and digests, taken
    // as it was written.
    const image::FileInfo& GetFileInfo() const { return mDecryptedInfo; }

private:
    friend class Downloader;

    DownloadResult(std::string id, sync::Context ctx, cloudprotocol::DecryptDataStruct packageInfo,
        std::shared_ptr<SignSet> signs, const Options& opts);

    const std::string mID;
    // The caller's context, and the one the download runs on: it also ends at Close.
    const sync::Context mCallerCtx;
    sync::Context mCtx;
    sync::CancelFunc mCancel;
    const cloudprotocol::DecryptDataStruct mPackageInfo;
    // Shared with the other requests of the same certificates and chains.
    const std::shared_ptr<SignSet> mSigns;
    const std::string mDecryptedFileName;
    const std::string mDownloadFileName;
    const std::string mInterruptFileName;

    // Puts the outcome in; returns the hook, to be called once no lock is held.
    [[nodiscard]] std::function<void()> deliver(nuverrors::Error err);

    // The outcome, sent once.
    struct Outcome {
        nuverrors::Error err;
    };
    sync::Chan<Outcome> mStatusChannel {1};
    std::mutex mDoneMutex; // guards mDelivered and mOnDone; taken last, after the downloader's lock
    bool mDelivered = false;
    std::function<void()> mOnDone;

    // Set by the download task before it sends the outcome.
    image::FileInfo mDecryptedInfo;
    std::optional<std::vector<uint8_t>> mSignDigest; // of the hash the signature is made over

    // Used by the admission under the downloader's lock, then by the download task alone.
    std::unique_ptr<spaceallocator::Space> mDownloadSpace;
    std::unique_ptr<spaceallocator::Space> mDecryptSpace;
};

class Downloader {
public:
    // Creates both directories, their allocators, and registers the leftovers of
    // earlier downloads as outdated items. Refuses a downloadDir that is "/",
    // workingDir or decryptDir.
    static nuverrors::Result<std::unique_ptr<Downloader>> New(
        std::string moduleID, PackageCrypto& crypto, AlertSender& sender, sync::Clock& clock, const Options& opts);

    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;
    ~Downloader();

    // Admits the item or refuses it at once; never waits for the download. The
    // download ends when ctx ends.
    nuverrors::Result<std::shared_ptr<DownloadResult>> DownloadAndDecrypt(const sync::Context& ctx,
        const cloudprotocol::DecryptDataStruct& packageInfo,
        const std::vector<cloudprotocol::CertificateChain>& chains,
        const std::vector<cloudprotocol::Certificate>& certs);

    // Cancels every download, answers the queued ones with ErrClosed, ends
    // and joins every worker, then closes the allocators. Idempotent.
    nuverrors::Error Close();

private:
    using ResultPtr = std::shared_ptr<DownloadResult>;
    using Lock = std::unique_lock<std::mutex>;

    Downloader(std::string moduleID, PackageCrypto& crypto, AlertSender& sender, sync::Clock& clock,
        const Options& opts);

    nuverrors::Error addToQueue(const Lock& lock, const ResultPtr& result);
    bool isResultInQueue(const Lock& lock, const std::string& id) const;
    std::shared_ptr<SignSet> signSet(const Lock& lock, const std::vector<cloudprotocol::CertificateChain>& chains,
        const std::vector<cloudprotocol::Certificate>& certs);
    nuverrors::Error tryAllocateSpace(const Lock& lock, DownloadResult& result);
    // The hooks of the requests it answers go to hooks.
    void handleWaitQueue(const Lock& lock, std::vector<std::function<void()>>& hooks);
    void downloadTask(const ResultPtr& result);

    nuverrors::Error setDownloadDirOutdated();
    nuverrors::Error setItemOutdated(const std::string& path);
    nuverrors::Error setDownloadResultOutdated(const DownloadResult& result);
    nuverrors::Error acceptSpace(DownloadResult& result);

    // The body of a download (process.cpp): transfer, decryption, signature.
    nuverrors::Error process(DownloadResult& result);
    nuverrors::Error downloadPackage(DownloadResult& result);
    // The measurements of the ".enc" file, taken as it was written.
    nuverrors::Result<image::FileInfo> downloadURLs(DownloadResult& result);
    nuverrors::Result<image::FileInfo> download(DownloadResult& result, const std::string& url);
    nuverrors::Error decryptPackage(DownloadResult& result);
    nuverrors::Error validateSigns(DownloadResult& result);
    void sendAlert(const std::string& message, const std::string& url, uint64_t complete, uint64_t total);

    const std::string mModuleID;
    PackageCrypto& mCrypto;
    AlertSender& mSender;
    sync::Clock& mClock;
    Options mOptions;

    std::unique_ptr<spaceallocator::Allocator> mDownloadAllocator;
    std::unique_ptr<spaceallocator::Allocator> mDecryptAllocator;

    // Guards the running map, the wait queue, the sign sets and mClosed, and
    // serialises admission: every AllocateSpace is made under it. Taken by no
    // other lock's holder.
    std::mutex mMutex;
    std::map<std::string, ResultPtr> mCurrentDownloads;
    std::deque<ResultPtr> mWaitQueue;
    // The latest sign sets, newest first: the firmware and the software
    // update of one desired status share one.
    std::deque<std::shared_ptr<SignSet>> mSignSets;
    bool mClosed = false;

    // The download tasks: maxConcurrentDownloads workers at most, started as
    // the downloads need them and kept until Close.
    sync::WorkerPool mWorkers; // last: its jobs use everything above
};

} // namespace nuv::downloader
