#include "testing/deadline.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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
        static Watchdog* const watchdog = new Watchdog;
        return *watchdog;
    }

    uint64_t Arm(std::string_view what, std::chrono::nanoseconds limit, const std::source_location& loc)
    {
        std::lock_guard lock(mMutex);
        auto id = mNextID++;
        auto due = Clock::now() + limit;
        // The watchdog sleeps until the earliest watch: only a new earliest one needs to wake it.
        bool earliest = true;
        for (const auto& [other, w] : mWatches) {
            earliest = earliest && due < w.due;
        }
        mWatches.emplace(id, Watch {due, limit, std::string(what), loc});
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
        mWatches.erase(id);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Watch {
        Clock::time_point due;
        std::chrono::nanoseconds limit;
        std::string what;
        std::source_location loc;
    };

    Watchdog() = default;

    [[noreturn]] static void expire(const Watch& w)
    {
        auto seconds = std::chrono::duration<double>(w.limit).count();
        auto text = fmt::format("{} has not returned within {} s: a wake-up was lost or the call deadlocks", w.what,
            seconds);
        std::fprintf(stderr, "%s:%u: %s\n", w.loc.file_name(), static_cast<unsigned>(w.loc.line()), text.c_str());
        ADD_FAILURE_AT(w.loc.file_name(), static_cast<int>(w.loc.line())) << text;
        std::fflush(nullptr);
        std::_Exit(1);
    }

    void run()
    {
        std::unique_lock lock(mMutex);
        for (;;) {
            if (mWatches.empty()) {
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
    : mID(Watchdog::Instance().Arm(what, limit, loc))
{
}

Deadline::~Deadline() { Watchdog::Instance().Disarm(mID); }

void Thread::Join()
{
    if (!mThread.joinable()) {
        return;
    }
    Deadline deadline("joining the thread started here", cTestDeadline, mLoc);
    mThread.join();
}

} // namespace nuv::testing
