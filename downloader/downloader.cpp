/*
 * Downloads, verifies and decrypts packages, keyed by an ID made from each package's SHA-256
 * digest, which also names its .enc, .int and .dec files. DownloadAndDecrypt validates a request
 * under mMutex and then does one of two things. When a concurrency slot is free and space in both
 * the download and decrypt directories can be reserved, it starts the request on the worker pool;
 * otherwise it parks the request in mWaitQueue. Each finished task settles its reservations,
 * registers its files as outdated items the download allocator may remove, delivers its result and
 * drains the wait queue. Callers learn the outcome through DownloadResult::Wait or OnDone, and the
 * callbacks this file invokes run without the downloader's lock. Close refuses further requests,
 * cancels running downloads and fails the queued ones.
 */
#include "downloader/downloader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::downloader {

// Wait gives ErrAlreadyWaited to a second caller; ErrClosed goes to requests made after Close and
// to those still queued when it runs.
NUV_NAMED_ERROR(ErrAlreadyWaited, "download result already waited");
NUV_NAMED_ERROR(ErrClosed, "downloader closed");

namespace {

constexpr std::string_view cEncSuffix = ".enc";
constexpr std::string_view cIntSuffix = ".int";
constexpr std::string_view cDecSuffix = ".dec";
// Digest lengths in bytes that addToQueue demands before a package is accepted.
constexpr size_t cSHA256Size = 32;
constexpr size_t cSHA512Size = 64;
// A 32-byte digest in base64 with padding.
constexpr size_t cIDSize = 44;
// Sign sets kept for the requests to come.
constexpr size_t cSignSetsKept = 4;

// RFC 4648 section 5, with "=" padding.
std::string base64URL(const std::vector<uint8_t>& data)
{
    static constexpr char cAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each group of three bytes becomes four characters and a short last group is padded with '=':
    // 32 bytes make ten full groups and one of two bytes, so 44 characters ending in one '='.
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < data.size()) {
            n |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        if (i + 2 < data.size()) {
            n |= data[i + 2];
        }
        out += cAlphabet[(n >> 18) & 63];
        out += cAlphabet[(n >> 12) & 63];
        out += i + 1 < data.size() ? cAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? cAlphabet[n & 63] : '=';
    }
    return out;
}

// Names this downloader gives its files in downloadDir: only those are ever outdated items.
bool isDownloadFileName(std::string_view name)
{
    // The .enc and .int suffixes have the same length, so one size test covers both.
    if (name.size() != cIDSize + cEncSuffix.size()
        || (!name.ends_with(cEncSuffix) && !name.ends_with(cIntSuffix))) {
        return false;
    }
    auto id = name.substr(0, cIDSize);
    // Every character of the ID but the last must come from the URL alphabet, and the last must be
    // the single '=' that a 32-byte digest ends with.
    for (size_t i = 0; i + 1 < id.size(); ++i) {
        char c = id[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) {
            return false;
        }
    }
    return id.back() == '=';
}

// A missing file has length 0; so has anything but a regular file, which is
// never read through (a link) and gives way to the download.
nuverrors::Result<uint64_t> getFileSize(const std::string& path)
{
    NUV_TRY(fs::CheckPath(path));
    struct stat st {};
    // lstat does not follow a final link, so a link is sized 0 rather than by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return uint64_t {0};
        }
        return nuverrors::Errorf("stat {}: {}", path, std::strerror(errno));
    }
    return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

nuverrors::Result<uint64_t> getRequiredSize(const std::string& path, uint64_t size)
{
    NUV_TRY_ASSIGN(auto current, getFileSize(path));
    // Only what the file still lacks is reserved: with 100 expected and 30 already present, 70 is
    // needed; a file larger than expected gets the full size reserved again.
    if (size >= current) {
        return size - current;
    }
    log::Warn("File size is larger than expected", {{"name", path}, {"expectedSize", size}, {"currentSize", current}});
    return size;
}

bool isHTTP(const std::string& url)
{
    auto lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// Whether a and b name the same existing directory (links and bind mounts included).
bool sameDirectory(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    // Equal device and inode mean the same object, whatever path reached it; if either stat fails,
    // the two count as different.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

} // namespace

nuverrors::Result<std::shared_ptr<const fcrypt::PackageVerifier>> SignSet::Verifier(PackageCrypto& crypto)
{
    std::lock_guard lock(mMutex);
    // The verifier is built on first need under mMutex, certificates before chains, and later
    // calls reuse what mVerifier holds.
    if (!mVerifier) {
        mVerifier = [&]() -> nuverrors::Result<std::shared_ptr<const fcrypt::PackageVerifier>> {
            NUV_TRY_ASSIGN(auto verifier, crypto.CreateSignContext());
            for (const auto& cert : mCerts) {
                NUV_TRY(verifier->AddCertificate(cert.fingerprint, cert.certificate));
            }
            for (const auto& chain : mChains) {
                NUV_TRY(verifier->AddCertificateChain(
                    chain.name, std::vector<std::string>(chain.fingerprints.begin(), chain.fingerprints.end())));
            }
            return std::shared_ptr<const fcrypt::PackageVerifier>(std::move(verifier));
        }();
    }
    return *mVerifier;
}

DownloadResult::DownloadResult(std::string id, sync::Context ctx, cloudprotocol::DecryptDataStruct packageInfo,
    std::shared_ptr<SignSet> signs, const Options& opts)
    : mID(std::move(id))
    , mCallerCtx(std::move(ctx))
    , mPackageInfo(std::move(packageInfo))
    , mSigns(std::move(signs))
    , mDecryptedFileName(fs::JoinPath(opts.decryptDir, mID + std::string(cDecSuffix)))
    , mDownloadFileName(fs::JoinPath(opts.downloadDir, mID + std::string(cEncSuffix)))
    , mInterruptFileName(fs::JoinPath(opts.downloadDir, mID + std::string(cIntSuffix)))
{
    // The download runs on a child of the caller's context, so Close can cancel it through mCancel
    // without touching the caller's context.
    std::tie(mCtx, mCancel) = sync::WithCancel(mCallerCtx);
}

std::function<void()> DownloadResult::deliver(nuverrors::Error err)
{
    // mDoneMutex orders this against OnDone: a callback registered before delivery is handed back
    // from here, and one registered after is run by OnDone itself.
    std::lock_guard lock(mDoneMutex);
    // Sent once, so there is always room.
    (void)mStatusChannel.TrySend({std::move(err)});
    mDelivered = true;
    // The callback is returned, not called, so callers can run it after dropping their own locks;
    // a second call returns an empty function.
    return std::exchange(mOnDone, nullptr);
}

void DownloadResult::OnDone(std::function<void()> done)
{
    {
        std::lock_guard lock(mDoneMutex);
        if (!mDelivered) {
            mOnDone = std::move(done);
            return;
        }
    }
    // The status was already delivered, so the callback runs at once, outside mDoneMutex.
    done();
}

nuverrors::Error DownloadResult::Wait()
{
    // The channel is closed after the first receive, so a later Wait gets no status and returns
    // ErrAlreadyWaited.
    auto outcome = mStatusChannel.Recv(sync::Context());
    mStatusChannel.Close();
    if (!outcome) {
        return nuverrors::Wrap(ErrAlreadyWaited);
    }
    return nuverrors::Wrap(outcome->err);
}

nuverrors::Result<std::unique_ptr<Downloader>> Downloader::New(
    std::string moduleID, PackageCrypto& crypto, AlertSender& sender, sync::Clock& clock, const Options& opts)
{
    log::Debug("Create downloader instance");

    auto options = opts;
    if (options.downloadDir.empty() || options.decryptDir.empty()) {
        return nuverrors::New("download and decrypt directories must be given");
    }
    // Paths are made absolute before the comparisons below, so relative and absolute spellings of
    // one directory compare as equal strings.
    options.downloadDir = fs::AbsolutePath(options.downloadDir);
    options.decryptDir = fs::AbsolutePath(options.decryptDir);
    // Every entry of downloadDir named as a download may be removed when space is short.
    auto refuseDownloadDir = [&](const std::string& other, std::string_view what) -> nuverrors::Error {
        if (options.downloadDir == other || sameDirectory(options.downloadDir, other)) {
            return nuverrors::Errorf("download dir {} is the {}", options.downloadDir, what);
        }
        return {};
    };
    NUV_TRY(refuseDownloadDir("/", "root directory"));
    NUV_TRY(refuseDownloadDir(options.decryptDir, "decrypt dir"));
    if (!options.workingDir.empty()) {
        NUV_TRY(refuseDownloadDir(fs::AbsolutePath(options.workingDir), "working dir"));
    }
    // At least one download may run at a time: a limit of 0 or a negative limit becomes 1.
    options.maxConcurrentDownloads = std::max<int64_t>(options.maxConcurrentDownloads, 1);

    NUV_TRY(fs::MakeDirs(options.downloadDir, 0755));
    NUV_TRY(fs::MakeDirs(options.decryptDir, 0755));
    // Again, now that both exist: one may be a link to the other.
    NUV_TRY(refuseDownloadDir(options.decryptDir, "decrypt dir"));

    std::unique_ptr<Downloader> d(new Downloader(std::move(moduleID), crypto, sender, clock, options));
    NUV_TRY_ASSIGN(d->mDownloadAllocator,
        spaceallocator::New(options.downloadDir, options.downloadPartLimit, [dir = options.downloadDir](
                                                                                 const std::string& path) -> nuverrors::Error {
            log::Debug("Remove outdated item", {{"itemPath", path}});
            // Only our own entries are registered; still, nothing outside the directory goes.
            if (fs::CleanPath(path).rfind(dir + "/", 0) != 0) {
                return nuverrors::Errorf("outdated item {} is outside {}", path, dir);
            }
            return fs::RemoveTree(path);
        }));
    // Only the download allocator is given a remover for outdated items; decryptDir gets none.
    NUV_TRY_ASSIGN(d->mDecryptAllocator, spaceallocator::New(options.decryptDir, 0, nullptr));

    // What an interrupted write of a reason left can never be used.
    if (auto err = fs::RemoveStaleTemporaries(options.downloadDir)) {
        log::Errorf("Can't remove stale temporaries: {}", err);
    }
    // Files left by earlier runs are registered as outdated so their space can be reclaimed;
    // failures here are only logged and do not stop creation.
    if (auto err = d->setDownloadDirOutdated()) {
        log::Errorf("Can't set download dir outdated: {}", err);
    }
    return d;
}

Downloader::Downloader(
    std::string moduleID, PackageCrypto& crypto, AlertSender& sender, sync::Clock& clock, const Options& opts)
    : mModuleID(std::move(moduleID))
    , mCrypto(crypto)
    , mSender(sender)
    , mClock(clock)
    , mOptions(opts)
    , mWorkers(static_cast<size_t>(opts.maxConcurrentDownloads), "downloads")
{
}

// Close returns early when already closed, so destruction after an explicit Close does nothing
// more; its error is dropped here.
Downloader::~Downloader() { (void)Close(); }

nuverrors::Result<std::shared_ptr<DownloadResult>> Downloader::DownloadAndDecrypt(const sync::Context& ctx,
    const cloudprotocol::DecryptDataStruct& packageInfo, const std::vector<cloudprotocol::CertificateChain>& chains,
    const std::vector<cloudprotocol::Certificate>& certs)
{
    // The ID comes from the digest as given; addToQueue checks the digest's length later and
    // refuses the request if it is wrong.
    auto id = base64URL(packageInfo.sha256);

    // The sign-set lookup, the duplicate check and the queuing all happen under one hold of
    // mMutex, so two identical requests cannot both pass the duplicate check.
    Lock lock(mMutex);
    std::shared_ptr<DownloadResult> result(
        new DownloadResult(id, ctx, packageInfo, signSet(lock, chains, certs), mOptions));
    log::Debug("Download and decrypt", {{"id", id}});
    NUV_TRY(addToQueue(lock, result));
    return result;
}

nuverrors::Error Downloader::addToQueue(const Lock& lock, const ResultPtr& result)
{
    const auto& info = result->mPackageInfo;
    // A closed downloader refuses before the package is looked at; the same checks run again when
    // a queued result is retried from handleWaitQueue.
    if (mClosed) {
        return nuverrors::Wrap(ErrClosed);
    }
    if (info.urls.empty()) {
        return nuverrors::New("download URLs is empty");
    }
    if (!info.decryptionInfo) {
        return nuverrors::New("no decrypt image info");
    }
    if (!info.signs) {
        return nuverrors::New("no signs info");
    }
    for (const auto& url : info.urls) {
        if (!isHTTP(url)) {
            return nuverrors::Errorf("download URL {} is not http or https", log::MaskURL(url, log::URLMask::Whole));
        }
    }
    // The ID names the files: a digest that can never match would also retry forever.
    if (info.sha256.size() != cSHA256Size || info.sha512.size() != cSHA512Size) {
        return nuverrors::New("package digests are missing or malformed");
    }
    // A result taken from the wait queue was popped before this call, so it does not find itself
    // here.
    if (isResultInQueue(lock, result->mID)) {
        return nuverrors::Errorf("download ID {} is being already processed", result->mID);
    }

    if (mCurrentDownloads.size() < static_cast<size_t>(mOptions.maxConcurrentDownloads)) {
        auto err = tryAllocateSpace(lock, *result);
        if (!err) {
            // Never more running than workers, so one takes it at once; the
            // pool is closed only after mClosed is set, so it takes the job.
            mCurrentDownloads[result->mID] = result;
            static_cast<void>(mWorkers.Go([this, result] { downloadTask(result); }));
            return {};
        }
        // With nothing running, no finishing download would ever free space or drain the queue, so
        // the allocation error is returned instead of waiting.
        if (mCurrentDownloads.empty()) {
            return nuverrors::Wrap(err);
        }
        log::Debug(fmt::format("Add download to wait queue due to: {}", err), {{"id", result->mID}});
    } else {
        log::Debug("Add download to wait queue due to max concurrent downloads", {{"id", result->mID}});
    }
    mWaitQueue.push_back(result);
    return {};
}

bool Downloader::isResultInQueue(const Lock&, const std::string& id) const
{
    if (mCurrentDownloads.contains(id)) {
        return true;
    }
    return std::any_of(mWaitQueue.begin(), mWaitQueue.end(), [&](const ResultPtr& r) { return r->mID == id; });
}

std::shared_ptr<SignSet> Downloader::signSet(const Lock&, const std::vector<cloudprotocol::CertificateChain>& chains,
    const std::vector<cloudprotocol::Certificate>& certs)
{
    // mSignSets holds the most recently used set first: a match moves to the front, a new set is
    // pushed there, and a fifth distinct set drops the least recently used one.
    auto it = std::find_if(
        mSignSets.begin(), mSignSets.end(), [&](const auto& set) { return set->Holds(chains, certs); });
    std::shared_ptr<SignSet> set;
    if (it != mSignSets.end()) {
        set = *it;
        mSignSets.erase(it);
    } else {
        set = std::make_shared<SignSet>(chains, certs);
    }
    mSignSets.push_front(set);
    if (mSignSets.size() > cSignSetsKept) {
        mSignSets.pop_back();
    }
    return set;
}

nuverrors::Error Downloader::tryAllocateSpace(const Lock&, DownloadResult& result)
{
    auto size = result.mPackageInfo.size;
    auto reserve = [size](spaceallocator::Allocator& allocator,
                       const std::string& path) -> nuverrors::Result<std::unique_ptr<spaceallocator::Space>> {
        NUV_TRY_ASSIGN(auto required, getRequiredSize(path, size));
        return allocator.AllocateSpace(required);
    };
    // The download reservation comes first; if the decrypt one then fails, the first is released,
    // so a failed attempt leaves nothing reserved.
    auto downloadSpace = reserve(*mDownloadAllocator, result.mDownloadFileName);
    if (!downloadSpace) {
        return nuverrors::Wrap(downloadSpace.error());
    }
    auto decryptSpace = reserve(*mDecryptAllocator, result.mDecryptedFileName);
    if (!decryptSpace) {
        if (auto err = (*downloadSpace)->Release()) {
            log::Errorf("Can't release download space: {}", err);
        }
        return nuverrors::Wrap(decryptSpace.error());
    }
    result.mDownloadSpace = std::move(*downloadSpace);
    result.mDecryptSpace = std::move(*decryptSpace);
    return {};
}

void Downloader::handleWaitQueue(const Lock& lock, std::vector<std::function<void()>>& hooks)
{
    // Only as many entries as were queued on entry are taken, so one that addToQueue puts back at
    // the tail is not retried in the same pass.
    auto count = mWaitQueue.size();
    for (size_t i = 0; i < count && !mWaitQueue.empty(); ++i) {
        auto result = mWaitQueue.front();
        mWaitQueue.pop_front();
        log::Debug("Take download from wait queue", {{"id", result->mID}});

        // A caller that gave up in the meantime gets its context's error without a new attempt.
        nuverrors::Error err = result->mCallerCtx.Err();
        if (!err) {
            err = addToQueue(lock, result);
        }
        if (err) {
            hooks.push_back(result->deliver(nuverrors::Wrap(err)));
            continue;
        }
        // Once every worker slot is busy, the rest stay queued until the next download finishes.
        if (mCurrentDownloads.size() >= static_cast<size_t>(mOptions.maxConcurrentDownloads)) {
            break;
        }
    }
}

void Downloader::downloadTask(const ResultPtr& result)
{
    auto err = process(*result);
    // These run before mMutex is taken; their failures are only logged, and the delivered error is
    // the one from process.
    if (auto e = acceptSpace(*result)) {
        log::Errorf("Error accepting space: {}", e);
    }
    if (auto e = setDownloadResultOutdated(*result)) {
        log::Errorf("Error setting download outdated: {}", e);
    }
    std::vector<std::function<void()>> hooks;
    {
        Lock lock(mMutex);
        // Erasing the ID first frees a slot for handleWaitQueue and lets the same package be
        // requested again.
        mCurrentDownloads.erase(result->mID);
        hooks.push_back(result->deliver(std::move(err)));
        handleWaitQueue(lock, hooks);
        if (mCurrentDownloads.empty() && mWaitQueue.empty()) {
            // Idle workers would outlast the burst of downloads by the daemon's life.
            mWorkers.ReleaseIdle();
        }
    }
    // Callbacks of the callers, without our lock.
    for (const auto& hook : hooks) {
        if (hook) {
            hook();
        }
    }
}

nuverrors::Error Downloader::acceptSpace(DownloadResult& result)
{
    nuverrors::Error first;
    auto keep = [&](nuverrors::Error err) {
        if (err && !first) {
            first = nuverrors::Wrap(err);
        }
    };
    auto settle = [&](spaceallocator::Allocator& allocator, std::unique_ptr<spaceallocator::Space>& space,
                      const std::string& path) {
        if (!space) {
            return;
        }
        // What the file did not fill goes back while the reservation is still in progress.
        auto length = getFileSize(path);
        if (!length) {
            keep(length.error());
        } else if (*length < result.mPackageInfo.size) {
            // The unused part of the reservation is freed before Accept: with size 100 and a
            // 60-byte file, 40 goes back, while a file at or past the size frees nothing.
            allocator.FreeSpace(result.mPackageInfo.size - *length);
        }
        keep(space->Accept());
        // Resetting marks the reservation as settled, so a later call skips it.
        space.reset();
    };
    settle(*mDownloadAllocator, result.mDownloadSpace, result.mDownloadFileName);
    settle(*mDecryptAllocator, result.mDecryptSpace, result.mDecryptedFileName);
    return first;
}

nuverrors::Error Downloader::setDownloadDirOutdated()
{
    NUV_TRY(fs::CheckPath(mOptions.downloadDir));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(mOptions.downloadDir.c_str()), ::closedir);
    if (!dir) {
        return nuverrors::Errorf("open dir {}: {}", mOptions.downloadDir, std::strerror(errno));
    }
    nuverrors::Error first;
    while (auto* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        // Only names shaped like this downloader's .enc or .int files are registered, so other
        // entries are never offered to the remover.
        if (!isDownloadFileName(name)) {
            continue;
        }
        // Every matching entry is tried; only the first error is returned.
        if (auto err = setItemOutdated(fs::JoinPath(mOptions.downloadDir, name)); err && !first) {
            first = err;
        }
    }
    return first;
}

nuverrors::Error Downloader::setItemOutdated(const std::string& path)
{
    NUV_TRY(fs::CheckPath(path));
    struct stat st {};
    uint64_t size = 0;
    spaceallocator::Time timestamp {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A vanished file is skipped; any other lstat failure still registers the path, with size
        // 0 and a zero timestamp.
        if (errno == ENOENT) {
            return {};
        }
    } else {
        if (S_ISDIR(st.st_mode)) {
            // A directory counts with the total size of its contents, or 0 when that cannot be
            // read.
            auto dirSize = fs::GetDirSize(path);
            size = dirSize ? *dirSize : 0;
        } else {
            size = static_cast<uint64_t>(st.st_size);
        }
        // The modification time, to the nanosecond, is the item's timestamp for the allocator.
        timestamp = spaceallocator::Time(std::chrono::duration_cast<spaceallocator::Time::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    NUV_TRY(mDownloadAllocator->AddOutdatedItem(path, size, timestamp));
    return {};
}

nuverrors::Error Downloader::setDownloadResultOutdated(const DownloadResult& result)
{
    auto encErr = setItemOutdated(result.mDownloadFileName);
    // Both files are registered whatever happens to the first; the .enc error is reported ahead of
    // the .int one.
    auto intErr = setItemOutdated(result.mInterruptFileName);
    return encErr ? encErr : intErr;
}

nuverrors::Error Downloader::Close()
{
    std::vector<ResultPtr> running;
    std::deque<ResultPtr> queued;
    {
        Lock lock(mMutex);
        // A second Close does nothing and reports no error.
        if (mClosed) {
            return {};
        }
        // Set under the lock, so any later request or retry fails with ErrClosed in addToQueue.
        mClosed = true;
        for (const auto& [id, result] : mCurrentDownloads) {
            running.push_back(result);
        }
        // The whole queue is taken, so no finishing download can start these entries.
        queued.swap(mWaitQueue);
    }
    // Outside the lock: cancellation runs the contexts' callbacks.
    for (const auto& result : running) {
        result->mCancel();
    }
    for (const auto& result : queued) {
        // Queued results never reached a worker, so their callbacks are invoked here directly.
        if (auto hook = result->deliver(nuverrors::Wrap(ErrClosed))) {
            hook();
        }
    }
    // The running downloads end with their contexts; then so do the workers.
    mWorkers.Close();

    nuverrors::Error first;
    // Both allocators are closed even when the first fails; the first error is returned.
    for (auto* allocator : {&mDownloadAllocator, &mDecryptAllocator}) {
        if (*allocator) {
            if (auto err = (*allocator)->Close(); err && !first) {
                first = nuverrors::Wrap(err);
            }
        }
    }
    return first;
}

} // namespace nuv::downloader
