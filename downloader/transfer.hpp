// One HTTP(S) transfer of a package into its file, resumed by a range request
// from the file's length. The task that waits for it moves it on (Run): a
// download costs no thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>

#include "common/image/streamdigest.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/ticker.hpp"

namespace nuv::downloader {

class Transfer {
public:
    // Response: the answer's head has come and the body begins. Done: the
    // transfer has ended; Err and StatusCode tell how. Due: a ticker given to
    // Run has a tick due.
    enum class Event { Response, Done, Due };

    // Opens (creating it with mode 0600) the file at path and prepares the
    // fetch of url into it, which Run moves on. Only http and https are
    // followed, redirects included; TLS peers are verified; the proxy
    // settings of the environment are honoured. The body is never written
    // past expectedSize, and one that ends short is an error with the partial
    // file kept. ctx ends the transfer. clock stamps the arrival of body bytes
    // and runs the tickers.
    // digest, when given, sees every byte the file holds at the end, in order:
    // a resumed transfer first reads the part it continues into it, once, at
    // its first Run, and one that starts over resets it. It must outlive the
    // transfer.
    static nuverrors::Result<std::unique_ptr<Transfer>> Start(const sync::Context& ctx, sync::Clock& clock,
        const std::string& url, const std::string& path, uint64_t expectedSize,
        image::StreamDigest* digest = nullptr);

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Moves the transfer on until it has an event, or one of tickers has a
    // tick due (which the caller takes). Each event comes once, in order; the
    // end of ctx or an Abort ends the transfer at once. After Done, returns
    // Done again.
    Event Run(std::initializer_list<const sync::Ticker*> tickers);

    // Bytes of the file that belong to the package: what an earlier transfer
    // left, if resumed, and what this one wrote.
    uint64_t BytesComplete() const { return mComplete.load(std::memory_order_relaxed); }
    uint64_t Size() const { return mExpected; }
    // Whether the file is being continued; before the Response event, whether
    // a range is asked for.
    bool DidResume() const { return mResumed.load(); }
    // Where this transfer begins in the package: the file's length when resumed, else 0.
    uint64_t StartOffset() const { return DidResume() ? mOffset : 0; }
    // When body bytes last came, or the transfer started.
    sync::TimePoint LastProgress() const { return sync::TimePoint(sync::TimePoint::duration(mLastProgress.load())); }

    // Ends the transfer with reason as its error, at the next Run.
    void Abort(nuverrors::Error reason);

    // After the Done event.
    nuverrors::Error Err() const;
    long StatusCode() const;

    // libcurl's callbacks; public for its C entry points only.
    size_t OnHeader(const char* data, size_t len);
    size_t OnWrite(const char* data, size_t len);
    bool OnProgress();

private:
    struct Curl;
    struct Waker;

    Transfer(sync::Context ctx, sync::Clock& clock, int fd, uint64_t offset, uint64_t expectedSize,
        image::StreamDigest* digest);

    void setup(const std::string& url);
    // The part of the file this transfer continues, into the digest.
    nuverrors::Error digestPrefix();
    // At the first byte of the body: continue, start over or refuse.
    nuverrors::Error onResponse();
    // Records how the transfer ended.
    void finish(int code);

    const sync::Context mCtx;
    sync::Clock& mClock;
    const int mFd;
    const uint64_t mOffset;   // the file's length at the start
    const uint64_t mExpected; // the package's size
    image::StreamDigest* const mDigest;

    std::unique_ptr<Curl> mCurl;
    std::shared_ptr<Waker> mWaker;
    std::atomic<uint64_t> mComplete;
    std::atomic<bool> mResumed;
    std::atomic<sync::TimePoint::rep> mLastProgress;
    std::atomic<bool> mAborted {false};

    uint64_t mPos = 0; // where the next body byte goes
    bool mStarted = false;
    bool mResponded = false; // the Response event is due
    bool mFinished = false;  // Done was given
    bool mPrefixTaken = false; // the digest has the part the file held
    std::string mContentRange;
    nuverrors::Error mWriteErr;

    mutable std::mutex mMutex; // guards mAbortErr, mErr and mStatus
    nuverrors::Error mAbortErr;
    nuverrors::Error mErr;
    long mStatus = 0;
};

} // namespace nuv::downloader
