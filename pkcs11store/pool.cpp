/*
 * Lends token sessions from a fixed number of places queued in mFree. Get takes the front place
 * once one is free and, if it holds no session, opens one outside the lock. A Lease hands the
 * place back through put, or through discard after closing its session. mLent counts the places
 * that are out. Close sets mClosing, waits for mLent to reach zero, then closes the stored
 * sessions outside the lock.
 */
#include "pkcs11store/pool.hpp"

#include <stop_token>
#include <utility>
#include <vector>

namespace nuv::pkcs11store {

NUV_NAMED_ERROR(ErrPoolTimedOut, "resource pool timed out");
NUV_NAMED_ERROR(ErrContextClosed, "context is closed");

Lease::Lease(Lease&& other) noexcept
    : mPool(std::exchange(other.mPool, nullptr)), mSession(std::exchange(other.mSession, 0))
{
}

Lease& Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        // Returns the old place first; dropping it would keep mLent above zero, and Close would
        // wait on it.
        Release();
        mPool = std::exchange(other.mPool, nullptr);
        mSession = std::exchange(other.mSession, 0);
    }
    return *this;
}

void Lease::Release()
{
    // Clearing mPool first makes a repeated Release, or the destructor after one, do nothing.
    if (auto* pool = std::exchange(mPool, nullptr)) {
        pool->put(std::exchange(mSession, 0));
    }
}

void Lease::Discard()
{
    if (auto* pool = std::exchange(mPool, nullptr)) {
        pool->discard(std::exchange(mSession, 0));
    }
}

SessionPool::SessionPool(size_t capacity, sync::Duration waitTimeout, sync::Clock& clock, Opener open, Closer close)
    : mCapacity(capacity), mWaitTimeout(waitTimeout), mClock(clock), mOpen(std::move(open)), mClose(std::move(close))
{
    // Places start empty, so no session opens until a borrow needs one.
    mFree.resize(capacity);
}

nuverrors::Result<Lease> SessionPool::Get()
{
    std::unique_lock lock(mMutex);
    auto ready = [this] { return mClosing || !mFree.empty(); };
    if (!ready()) {
        const bool limited = mWaitTimeout > sync::Duration::zero();
        // A limit of zero or less gives no clock and no deadline; a positive one is added to now,
        // saturating rather than overflowing.
        const auto deadline = limited ? sync::AddSaturated(mClock.Now(), mWaitTimeout) : sync::TimePoint {};
        if (!sync::detail::WaitOn(mReturned, lock, std::stop_token(), limited ? &mClock : nullptr, deadline, ready)) {
            return nuverrors::Wrap(ErrPoolTimedOut);
        }
    }
    // Close also wakes waiters, so this is checked after the wait as well.
    if (mClosing) {
        return nuverrors::Wrap(ErrContextClosed);
    }
    Place place = std::move(mFree.front());
    mFree.pop_front();
    // Counted before unlocking, so a Close that starts during the opening still waits for this
    // place.
    ++mLent;
    if (place.session) {
        return Lease(this, *place.session);
    }

    // Opening talks to the token: not under the lock.
    lock.unlock();
    auto session = mOpen();
    if (!session) {
        put(std::nullopt);
        return nuverrors::Wrap(session.error());
    }
    return Lease(this, *session);
}

void SessionPool::put(std::optional<unsigned long> session)
{
    std::lock_guard lock(mMutex);
    mFree.push_back(Place {session, mClock.Now()});
    --mLent;
    // Wakes both waiting borrowers and a Close waiting for mLent to reach zero.
    mReturned.notify_all();
}

void SessionPool::discard(unsigned long session)
{
    // Closing talks to the token: not under the lock.
    mClose(session);
    put(std::nullopt);
}

void SessionPool::Close()
{
    std::vector<unsigned long> sessions;
    {
        std::unique_lock lock(mMutex);
        // A later or concurrent caller waits until the first one has closed every session.
        if (mClosing) {
            mReturned.wait(lock, [this] { return mClosed; });
            return;
        }
        mClosing = true;
        mReturned.notify_all();
        // Borrowers give their places back normally; the close completes after that.
        mReturned.wait(lock, [this] { return mLent == 0; });
        for (auto& place : mFree) {
            if (place.session) {
                sessions.push_back(*place.session);
            }
        }
        mFree.clear();
    }
    for (auto session : sessions) {
        mClose(session);
    }
    std::lock_guard lock(mMutex);
    mClosed = true;
    mReturned.notify_all();
}

} // namespace nuv::pkcs11store
