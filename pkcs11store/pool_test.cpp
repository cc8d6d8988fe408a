/*
 * Tests the session pool with a FakeToken that numbers the sessions it opens and records the ones
 * it closes, and with a ManualClock that moves only when told. The tests cover lazy opening and
 * turn order, failed openings, unlimited and limited waits, and a Close that waits for lent
 * sessions.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync/clock.hpp"
#include "pkcs11store/pool.hpp"

namespace nuv::pkcs11store {
namespace {

using namespace std::chrono_literals;

// Sessions numbered from 1 in opening order; closing is counted per session.
struct FakeToken {
    std::mutex mutex;
    unsigned long next = 1;
    int refuseFrom = 0; // refuses the opening with this number and later ones; 0: never
    std::vector<unsigned long> closed;

    SessionPool::Opener opener()
    {
        return [this]() -> nuverrors::Result<unsigned long> {
            std::lock_guard lock(mutex);
            // The number the opening would get is next, so refuseFrom 2 allows session 1 and
            // refuses every later one.
            if (refuseFrom != 0 && static_cast<int>(next) >= refuseFrom) {
                return nuverrors::New("pkcs11: 0xB1: CKR_SESSION_COUNT");
            }
            return next++;
        };
    }
    SessionPool::Closer closer()
    {
        return [this](unsigned long s) {
            std::lock_guard lock(mutex);
            closed.push_back(s);
        };
    }
    unsigned long opened()
    {
        std::lock_guard lock(mutex);
        // next starts at 1 and grows only when an opening succeeds, so this is the count of
        // sessions opened.
        return next - 1;
    }
};

TEST(SessionPool, OpensLazilyAndReusesInTurn)
{
    sync::ManualClock clock;
    FakeToken token;
    // {} is a zero Duration, so borrows wait without limit.
    SessionPool pool(3, {}, clock, token.opener(), token.closer());
    EXPECT_EQ(token.opened(), 0u);

    std::vector<unsigned long> used;
    // Each lease is destroyed at the end of its iteration, so its place goes to the tail of the
    // queue before the next Get.
    for (int i = 0; i < 5; ++i) {
        auto lease = pool.Get();
        ASSERT_TRUE(lease) << lease.error().Message();
        used.push_back(lease->Session());
    }
    // One session per place, then the place free longest comes first.
    EXPECT_EQ(used, (std::vector<unsigned long> {1, 2, 3, 1, 2}));
    EXPECT_EQ(token.opened(), 3u);
}

TEST(SessionPool, AFailedOpeningLeavesThePlaceEmpty)
{
    sync::ManualClock clock;
    FakeToken token;
    token.refuseFrom = 1;
    SessionPool pool(2, {}, clock, token.opener(), token.closer());

    // Place 1 fails to open and goes back empty behind place 2, which is also empty.
    auto refused = pool.Get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "pkcs11: 0xB1: CKR_SESSION_COUNT");

    // The next borrow opens again; once the token allows one session only,
    // the place holding it serves while borrows of the empty one fail.
    token.refuseFrom = 2;
    // Trace: place 2 opens session 1 and returns it; place 1 fails again; place 2 lends session 1;
    // place 1 fails. The result is got {1, 1} and two errors.
    std::vector<unsigned long> got;
    std::vector<std::string> errors;
    for (int i = 0; i < 4; ++i) {
        auto lease = pool.Get();
        if (lease) {
            got.push_back(lease->Session());
        } else {
            errors.push_back(lease.error().Text());
        }
    }
    EXPECT_EQ(got, (std::vector<unsigned long> {1, 1}));
    EXPECT_EQ(errors.size(), 2u);
}

TEST(SessionPool, BorrowersWaitForAPlace)
{
    sync::ManualClock clock;
    FakeToken token;
    SessionPool pool(2, {}, clock, token.opener(), token.closer());
    auto first = pool.Get();
    auto second = pool.Get();
    ASSERT_TRUE(first && second);

    // Without a limit the third waits for as long as it takes.
    auto third = std::async(std::launch::async, [&] { return pool.Get(); });
    // An hour on the manual clock does not end an unlimited wait.
    clock.Advance(1h);
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    const auto given = first->Session();
    first->Release();
    auto got = third.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Session(), given);
}

TEST(SessionPool, TheWaitEndsAtItsLimit)
{
    sync::ManualClock clock;
    FakeToken token;
    SessionPool pool(1, 1s, clock, token.opener(), token.closer());
    auto held = pool.Get();
    ASSERT_TRUE(held);

    auto waiting = std::async(std::launch::async, [&] { return pool.Get(); });
    ASSERT_FALSE(clock.WaitForSleepers(1));
    // The deadline is one second after the borrow: at 999ms the borrower still waits, and the last
    // millisecond ends the wait.
    clock.Advance(999ms);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1ms);
    auto res = waiting.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "resource pool timed out");
    EXPECT_TRUE(nuverrors::Is(res.error(), ErrPoolTimedOut));
}

TEST(SessionPool, CloseWaitsForLentSessionsAndClosesEachOnce)
{
    sync::ManualClock clock;
    FakeToken token;
    SessionPool pool(3, {}, clock, token.opener(), token.closer());
    {
        auto a = pool.Get();
        auto b = pool.Get();
    }
    // b is destroyed before a, so the queue runs place 3 (empty), place 2, place 1, and this
    // borrow opens session 3.
    auto lent = pool.Get();
    ASSERT_TRUE(lent);

    std::atomic<bool> closed {false};
    std::thread closer([&] {
        pool.Close();
        closed = true;
    });
    // New borrows are refused at once while the close waits.
    for (;;) {
        auto res = pool.Get();
        if (!res) {
            EXPECT_EQ(res.error().Text(), "context is closed");
            break;
        }
    }
    EXPECT_FALSE(closed.load());
    lent->Release();
    closer.join();
    EXPECT_TRUE(closed.load());
    // Sessions close in queue order, so the list is sorted before it is compared.
    std::sort(token.closed.begin(), token.closed.end());
    EXPECT_EQ(token.closed, (std::vector<unsigned long> {1, 2, 3}));

    // A second Close returns at once and closes nothing again.
    pool.Close();
    EXPECT_EQ(token.closed.size(), 3u);
    auto after = pool.Get();
    ASSERT_FALSE(after);
    EXPECT_TRUE(nuverrors::Is(after.error(), ErrContextClosed));
}

} // namespace
} // namespace nuv::pkcs11store
