/*
 * Checks that a hanging wait under a Deadline ends the process with a message naming the call, and
 * that bounded calls and joins that do return pass through unchanged.
 */
#include "testing/deadline.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace nuv::test {

using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// A wait whose wake-up never comes.
void hang()
{
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, [] { return false; });
}

} // namespace

TEST(DeadlineDeathTest, AHangingCallFailsTheTestNamingIt)
{
    // The threadsafe style re-runs the test binary for the death test instead of forking this
    // process, which already runs the watchdog thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 50 ms limit is printed as 0.05 seconds, which is the text matched below.
    EXPECT_EXIT(
        {
            testing::Deadline deadline("the lost wake-up", 50ms);
            hang();
        },
        ::testing::ExitedWithCode(1), "the lost wake-up has not returned within 0.05 s");
}

TEST(Deadline, CallsThatReturnPassThrough)
{
    EXPECT_EQ(NUV_BOUNDED(6 * 7), 42);
    int calls = 0;
    {
        testing::Thread thread([&] { ++calls; });
        thread.Join();
        thread.Join();
    }
    EXPECT_EQ(calls, 1);
}

} // namespace nuv::test
