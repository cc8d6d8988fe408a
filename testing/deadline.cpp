/*
 * Runs one watchdog thread that keeps every live Deadline in a map keyed by id and sleeps until
 * the earliest one is due. A Deadline arms a watch when it is made and disarms it when it goes. A
 * watch still present at its due time reports the failure and ends the process with exit code 1.
 * EachTest and BoundEachTest put every test under such a Deadline through a gtest listener, and
 * Thread::Join bounds its join the same way.
 */
#include "testing/deadline.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv::testing {

namespace {

// One thread for the whole test program watches every live Deadline. Real
// time on purpose: it bounds the test, it is not the time of the code under test.
class Watchdog {
public:
    // Never destroyed: a Deadline may live in a static or outlast main.
    static Watchdog& Instance()
    {
        // The watchdog is never deleted, so the joinable std::thread it holds is never destroyed;
        // destroying a joinable thread would call std::terminate.
        static Watchdog* const watchdog = new Watchdog;
        return *watchdog;
    }

    uint64_t Arm(std::string_view what, std::chrono::nanoseconds limit, const char* file, int line)
    {
        std::lock_guard lock(mMutex);
        auto id = mNextID++;
        auto due = Clock::now() + limit;
        // The watchdog sleeps until the earliest watch: only a new earliest one needs to wake it.
        bool earliest = true;
        // With an empty map, earliest stays true. A due time equal to another's does not count as
        // earliest, which does no harm because the watchdog already wakes at that time.
        for (const auto& [other, w] : mWatches) {
            earliest = earliest && due < w.due;
        }
        mWatches.emplace(id, Watch {due, limit, std::string(what), file, line});
        // The first Arm starts the thread, which then runs for the rest of the program and is
        // never joined.
        if (!mThread.joinable()) {
            mThread = std::thread([this] { run(); });
        } else if (earliest) {
            mCv.notify_one();
        }
        return id;
    }

    void Disarm(uint64_t id)
    {
        std::lock_guard lock(mMutex);
        // There is no notify: if the watchdog was sleeping until this watch's due time, it wakes
        // then, finds the watch gone and picks the next one.
        mWatches.erase(id);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Watch {
        Clock::time_point due;
        std::chrono::nanoseconds limit;
        std::string what;
        std::string file;
        int line;
    };

    Watchdog() = default;

    [[noreturn]] static void expire(const Watch& w)
    {
        auto seconds = std::chrono::duration<double>(w.limit).count();
        auto text = fmt::format(
            "{} has not returned within {} s: a wake-up was lost or the call deadlocks", w.what, seconds);
        std::fprintf(stderr, "%s:%d: %s\n", w.file.c_str(), w.line, text.c_str());
        ADD_FAILURE_AT(w.file.c_str(), w.line) << text;
        // _Exit skips destructors and atexit handlers, so the stdio buffers are flushed by hand
        // first to keep the report.
        std::fflush(nullptr);
        std::_Exit(1);
    }

    void run()
    {
        std::unique_lock lock(mMutex);
        for (;;) {
            if (mWatches.empty()) {
                // The thread is woken by the first Arm after the map emptied, or spuriously;
                // either way the loop looks again.
                mCv.wait(lock);
                continue;
            }
            auto first = mWatches.begin();
            for (auto it = mWatches.begin(); it != mWatches.end(); ++it) {
                if (it->second.due < first->second.due) {
                    first = it;
                }
            }
            // A copy: the watch may go while we wait.
            auto due = first->second.due;
            if (Clock::now() >= due) {
                expire(first->second);
            }
            // The wait returns early when an earlier watch is armed, and each wake-up finds the
            // earliest watch again from scratch.
            mCv.wait_until(lock, due);
        }
    }

    std::mutex mMutex;
    std::condition_variable mCv;
    std::map<uint64_t, Watch> mWatches;
    uint64_t mNextID = 0;
    std::thread mThread;
};

} // namespace

Deadline::Deadline(std::string_view what, std::chrono::nanoseconds limit, std::source_location loc)
    : Deadline(what, limit, loc.file_name(), static_cast<int>(loc.line()))
{
}

Deadline::Deadline(std::string_view what, std::chrono::nanoseconds limit, const char* file, int line)
    : mID(Watchdog::Instance().Arm(what, limit, file, line))
{
}

namespace {

class EachTest final : public ::testing::EmptyTestEventListener {
public:
    explicit EachTest(std::chrono::nanoseconds limit) : mLimit(limit) {}

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        auto what = fmt::format("the test {}.{}", info.test_suite_name(), info.name());
        mDeadline.emplace(what, mLimit, info.file(), info.line());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { mDeadline.reset(); }

private:
    std::chrono::nanoseconds mLimit;
    std::optional<Deadline> mDeadline;
};

} // namespace

bool BoundEachTest(std::chrono::nanoseconds limit)
{
    // The listeners own what is appended to them.
    static const bool installed = [&] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new EachTest(limit));
        return true;
    }();
    return installed;
}

Deadline::~Deadline() { Watchdog::Instance().Disarm(mID); }

void Thread::Join()
{
    // A second Join, or the destructor's Join after an explicit one, returns here. The jthread
    // destructor then finds nothing to join, so it never requests a stop.
    if (!mThread.joinable()) {
        return;
    }
    Deadline deadline("joining the thread started here", cTestDeadline, mLoc);
    mThread.join();
}

} // namespace nuv::testing
