#include "downloader/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/utils/fs/fs.hpp"
#include "downloader/contentrange.hpp"

namespace nuv::downloader {

namespace {

// Large reads from the socket: fewer callbacks and writes per megabyte; a
// small package gets libcurl's default instead, which the allocator gives
// from its arena rather than mapping and unmapping it for each transfer.
constexpr uint64_t cBufferSize = 512 * 1024;
constexpr uint64_t cSmallBufferSize = 16 * 1024;
constexpr long cMaxRedirects = 10;
// The longest poll when libcurl names no time of its own; whatever else ends
// a wait (the context, a tick) wakes it.
constexpr int cMaxPollMs = 1000;

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t headerCallback(char* data, size_t size, size_t count, void* self)
{
    return static_cast<Transfer*>(self)->OnHeader(data, size * count);
}

size_t writeCallback(char* data, size_t size, size_t count, void* self)
{
    return static_cast<Transfer*>(self)->OnWrite(data, size * count);
}

int progressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(self)->OnProgress() ? 0 : 1;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::optional<uint64_t> ContentRangeStart(std::string_view value)
{
    if (!value.starts_with("bytes ")) {
        return std::nullopt;
    }
    uint64_t start = 0;
    size_t i = 6;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(value[i] - '0');
        // Beyond 64 bits it would wrap and could match the offset asked for.
        if (start > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        start = start * 10 + digit;
    }
    if (i == 6 || i >= value.size() || value[i] != '-') {
        return std::nullopt;
    }
    return start;
}

void TakeHeaderLine(std::string_view line, std::string& contentRange)
{
    if (line.starts_with("HTTP/")) {
        // After a redirect or a 100: the last answer's head is not this one's.
        contentRange.clear();
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != "content-range") {
        return;
    }
    auto value = line.substr(colon + 1);
    auto e = value.find_last_not_of(" \t\r\n");
    if (e == std::string_view::npos) {
        contentRange.clear();
        return;
    }
    value = value.substr(0, e + 1);
    // value ends in a character that is no blank, so some is left.
    contentRange = value.substr(value.find_first_not_of(" \t"));
}

// Wakes the poll of a transfer; a clock's alarm may call it late, when the
// transfer is gone, so it holds the handle under its own lock.
struct Transfer::Waker {
    std::mutex mutex; // guards multi
    CURLM* multi = nullptr;

    void Wake()
    {
        std::lock_guard lock(mutex);
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
    }
    void Clear()
    {
        std::lock_guard lock(mutex);
        multi = nullptr;
    }
};

struct Transfer::Curl {
    CURLM* multi = nullptr;
    CURL* handle = nullptr;
    bool added = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    void remove()
    {
        if (added) {
            curl_multi_remove_handle(multi, handle);
            added = false;
        }
    }

    ~Curl()
    {
        remove();
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }
};

nuverrors::Result<std::unique_ptr<Transfer>> Transfer::Start(const sync::Context& ctx, sync::Clock& clock,
    const std::string& url, const std::string& path, uint64_t expectedSize, image::StreamDigest* digest)
{
    globalInit();
    // Never written through a link, never blocked on a FIFO. Read too: a
    // resumed file's digest starts with what it holds.
    NUV_TRY_ASSIGN(auto file, fs::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        return nuverrors::Errorf("stat {}: {}", path, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return nuverrors::Errorf("{} is not a regular file", path);
    }
    auto length = static_cast<uint64_t>(st.st_size);
    if (length > expectedSize) {
        return nuverrors::Errorf("file {} is longer than the expected {} bytes", path, expectedSize);
    }
    std::unique_ptr<Transfer> t(new Transfer(ctx, clock, file.Release(), length, expectedSize, digest));
    t->mCurl = std::make_unique<Curl>();
    t->mCurl->multi = curl_multi_init();
    t->mCurl->handle = curl_easy_init();
    if (t->mCurl->multi == nullptr || t->mCurl->handle == nullptr) {
        return nuverrors::New("can't create an HTTP transfer");
    }
    t->setup(url);
    if (curl_multi_add_handle(t->mCurl->multi, t->mCurl->handle) != CURLM_OK) {
        return nuverrors::New("can't start an HTTP transfer");
    }
    t->mCurl->added = true;
    t->mWaker = std::make_shared<Waker>();
    t->mWaker->multi = t->mCurl->multi;
    return t;
}

Transfer::Transfer(sync::Context ctx, sync::Clock& clock, int fd, uint64_t offset, uint64_t expectedSize,
    image::StreamDigest* digest)
    : mCtx(std::move(ctx))
    , mClock(clock)
    , mFd(fd)
    , mOffset(offset)
    , mExpected(expectedSize)
    , mDigest(digest)
    , mComplete(offset)
    , mResumed(offset > 0)
    , mLastProgress(clock.Now().time_since_epoch().count())
    , mPos(offset)
{
}

Transfer::~Transfer()
{
    if (mWaker) {
        mWaker->Clear();
    }
    // libcurl lets go of the connection before the file goes.
    mCurl.reset();
    ::close(mFd);
}

void Transfer::Abort(nuverrors::Error reason)
{
    std::lock_guard lock(mMutex);
    if (!mAbortErr) {
        mAbortErr = std::move(reason);
    }
    mAborted = true;
}

nuverrors::Error Transfer::Err() const
{
    std::lock_guard lock(mMutex);
    return mErr;
}

long Transfer::StatusCode() const
{
    std::lock_guard lock(mMutex);
    return mStatus;
}

void Transfer::setup(const std::string& url)
{
    CURL* h = mCurl->handle;
    // Both copied by libcurl.
    auto range = fmt::format("{}-", mOffset);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, cMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "communicationmanager");
    curl_easy_setopt(
        h, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp(mExpected - mOffset, cSmallBufferSize, cBufferSize)));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, mCurl->errorBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (mOffset > 0) {
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }
}

Transfer::Event Transfer::Run(std::initializer_list<const sync::Ticker*> tickers)
{
    if (mFinished) {
        return Event::Done;
    }
    if (!std::exchange(mPrefixTaken, true)) {
        // Before the first byte is fetched; the file stays as it is for the next try.
        if (auto err = digestPrefix(); err) {
            Abort(std::move(err));
            finish(CURLE_ABORTED_BY_CALLBACK);
            return Event::Done;
        }
    }
    CURLM* multi = mCurl->multi;
    // The end of the context wakes the poll.
    std::stop_callback onStop(mCtx.StopToken(), [waker = mWaker] { waker->Wake(); });
    for (;;) {
        int running = 0;
        if (auto mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            Abort(nuverrors::Errorf("HTTP transfer: {}", curl_multi_strerror(mc)));
            finish(CURLE_ABORTED_BY_CALLBACK);
            return Event::Done;
        }
        // What the head brought comes before the end it may come with.
        if (std::exchange(mResponded, false)) {
            return Event::Response;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finish(msg->data.result);
                return Event::Done;
            }
        }
        if (mAborted.load() || mCtx.Done()) {
            finish(CURLE_ABORTED_BY_CALLBACK);
            return Event::Done;
        }
        // A tick coming due wakes the poll too; one due already ends the run.
        std::list<sync::detail::Alarm> alarms;
        for (const auto* ticker : tickers) {
            if (ticker->Stopped()) {
                continue;
            }
            if (!alarms.emplace_back(mClock, ticker->Next(), [waker = mWaker] { waker->Wake(); }).Queued()) {
                return Event::Due;
            }
        }
        long timeout = -1;
        curl_multi_timeout(multi, &timeout);
        auto pollMs = timeout < 0 || timeout > cMaxPollMs ? cMaxPollMs : static_cast<int>(timeout);
        curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    }
}

void Transfer::finish(int code)
{
    auto rc = static_cast<CURLcode>(code);
    CURL* h = mCurl->handle;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    nuverrors::Error err;
    if (rc == CURLE_OK) {
        if (!mStarted) {
            // An empty body: the head is all there is to judge.
            err = onResponse();
            mResponded = false;
        }
        if (!err && mPos < mExpected) {
            err = nuverrors::Errorf("download ended short: {} of {} bytes", mPos, mExpected);
        }
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (auto ctxErr = mCtx.Err()) {
            err = ctxErr;
        } else {
            std::lock_guard lock(mMutex);
            err = mAbortErr;
        }
    } else if (rc == CURLE_WRITE_ERROR && mWriteErr) {
        err = mWriteErr;
    } else {
        err = nuverrors::New(mCurl->errorBuffer[0] != '\0' ? mCurl->errorBuffer : curl_easy_strerror(rc));
    }
    // Nothing more is fetched: the connection goes now, not with the object.
    mCurl->remove();
    mFinished = true;
    std::lock_guard lock(mMutex);
    mErr = std::move(err);
    mStatus = status;
}

nuverrors::Error Transfer::digestPrefix()
{
    if (mDigest == nullptr || mOffset == 0) {
        return {};
    }
    NUV_TRY(mDigest->Reset(mCtx));
    // Read from the disk, not remembered: a prefix damaged since it was
    // written must fail the digest check.
    return mDigest->UpdateFromFile(mCtx, mFd, mOffset);
}

size_t Transfer::OnHeader(const char* data, size_t len)
{
    TakeHeaderLine({data, len}, mContentRange);
    return len;
}

nuverrors::Error Transfer::onResponse()
{
    mStarted = true;
    long status = 0;
    curl_easy_getinfo(mCurl->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        auto start = ContentRangeStart(mContentRange);
        if (!start || *start != mOffset) {
            return nuverrors::Errorf(
                "unexpected Content-Range \"{}\" for a download from byte {}", mContentRange, mOffset);
        }
        mPos = mOffset;
    } else if (status == 200) {
        // The server sends the whole package: start over.
        if (mOffset > 0 && ::ftruncate(mFd, 0) != 0) {
            return nuverrors::Errorf("truncate download file: {}", std::strerror(errno));
        }
        mPos = 0;
        mResumed = false;
        mComplete = 0;
        if (mDigest != nullptr) {
            NUV_TRY(mDigest->Reset(mCtx));
        }
    } else {
        // No package at all (204, 304, ...): what the file holds stays for the next try.
        return nuverrors::Errorf("unexpected HTTP status {} for a download from byte {}", status, mOffset);
    }
    curl_off_t length = -1;
    curl_easy_getinfo(mCurl->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<uint64_t>(length) > mExpected - mPos) {
        return nuverrors::Errorf(
            "server announces {} bytes from byte {}, more than the expected {} bytes", length, mPos, mExpected);
    }
    mResponded = true;
    return {};
}

size_t Transfer::OnWrite(const char* data, size_t len)
{
    if (!mStarted) {
        if (auto err = onResponse()) {
            mWriteErr = std::move(err);
            return 0;
        }
    }
    mLastProgress.store(mClock.Now().time_since_epoch().count(), std::memory_order_relaxed);
    auto room = mExpected - mPos;
    auto take = static_cast<size_t>(std::min<uint64_t>(len, room));
    // Counted before the write: whoever sees the bytes in the file sees them counted.
    mComplete.store(mPos + take, std::memory_order_relaxed);
    for (size_t done = 0; done < take;) {
        auto n = ::pwrite(mFd, data + done, take - done, static_cast<off_t>(mPos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            mWriteErr = nuverrors::Errorf("write download file: {}", std::strerror(n < 0 ? errno : ENOSPC));
            mComplete.store(mPos, std::memory_order_relaxed);
            return 0;
        }
        done += static_cast<size_t>(n);
        mPos += static_cast<uint64_t>(n);
    }
    if (mDigest != nullptr) {
        if (auto err = mDigest->Update(mCtx, {reinterpret_cast<const uint8_t*>(data), take})) {
            mWriteErr = std::move(err);
            return 0;
        }
    }
    if (take < len) {
        mWriteErr = nuverrors::Errorf("server sends more than the expected {} bytes", mExpected);
        return 0;
    }
    return len;
}

bool Transfer::OnProgress() { return !mAborted.load(std::memory_order_relaxed) && !mCtx.Done(); }

} // namespace nuv::downloader
