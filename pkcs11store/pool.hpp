// The bounded pool of token sessions a context lends to its operations. Its own
// header so that its waiting, lazy opening and closing can be tested without a
// token.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/time.hpp"

namespace nuv::pkcs11store {

// "resource pool timed out", "context is closed".
extern constinit const nuverrors::Error ErrPoolTimedOut;
extern constinit const nuverrors::Error ErrContextClosed;

class SessionPool;

// A borrowed session; given back when it goes (or by Release).
class Lease {
public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    unsigned long Session() const { return mSession; }
    explicit operator bool() const { return mPool != nullptr; }
    void Release();
    // Closes the session instead of giving it back, for one that may still
    // carry an operation: the place goes back empty.
    void Discard();

private:
    friend class SessionPool;
    Lease(SessionPool* pool, unsigned long session) : mPool(pool), mSession(session) {}

    SessionPool* mPool = nullptr;
    unsigned long mSession = 0;
};

// n places, each empty or holding one open session. A borrow takes the place
// that has been free longest and opens a session for it when it has none; so
// sessions open one per place, only when needed, and are then reused in turn.
// Safe for concurrent use.
class SessionPool {
public:
    using Opener = std::function<nuverrors::Result<unsigned long>()>;
    using Closer = std::function<void(unsigned long)>;

    // waitTimeout <= 0 waits for a free place without limit.
    SessionPool(size_t capacity, sync::Duration waitTimeout, sync::Clock& clock, Opener open, Closer close);
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;
    ~SessionPool() { Close(); }

    // ErrPoolTimedOut, ErrContextClosed, or the opener's error (the place then
    // stays empty and goes back to the tail of the queue).
    nuverrors::Result<Lease> Get();

    // Refuses new borrows at once, waits for every lent place to come back and
    // closes each open session once. Idempotent.
    void Close();

    size_t Capacity() const { return mCapacity; }

private:
    friend class Lease;

    struct Place {
        std::optional<unsigned long> session;
        sync::TimePoint returned {};
    };

    void put(std::optional<unsigned long> session);
    void discard(unsigned long session);

    const size_t mCapacity;
    const sync::Duration mWaitTimeout;
    sync::Clock& mClock;
    const Opener mOpen;
    const Closer mClose;

    std::mutex mMutex; // guards the queue and the flags; never held while the token is called
    std::condition_variable_any mReturned;
    std::deque<Place> mFree;
    size_t mLent = 0;
    bool mClosing = false;
    bool mClosed = false;
};

} // namespace nuv::pkcs11store
