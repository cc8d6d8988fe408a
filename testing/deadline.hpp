// Bounds for blocking calls in tests: a lost wake-up fails the test within
// seconds, naming the call, instead of hanging until the test runner's timeout.
//
//   auto value = NUV_BOUNDED(ch.Recv(ctx));     // the call, under the deadline
//   testing::Thread sender([&] { ... });        // its join is bounded too
//   { testing::Deadline d("the shutdown"); component.Close(); }
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace nuv::testing {

inline constexpr std::chrono::seconds cTestDeadline {30};

// While it lives, a watchdog watches the scope: once limit of real time has
// passed, it reports the test as failed at the place of the Deadline, naming
// what, and ends the test program at once, since nothing could end a call
// that never returns and no thread stuck in it may be left behind.
class Deadline {
public:
    explicit Deadline(std::string_view what, std::chrono::nanoseconds limit = cTestDeadline,
        std::source_location loc = std::source_location::current());
    Deadline(std::string_view what, std::chrono::nanoseconds limit, const char* file, int line);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();

private:
    uint64_t mID;
};

// Puts every test of the program under a deadline of its own as well, for the
// blocking a test cannot bound call by call (destructors that join, timers that
// wait for their callbacks). Idempotent; once a program, from a static of one
// of its files (they may be compiled as one):
//   static const bool cBounded = testing::BoundEachTest();
bool BoundEachTest(std::chrono::nanoseconds limit = std::chrono::minutes(1));

// Calls fn under a Deadline and returns what it returns.
template <class F>
decltype(auto) Bounded(std::string_view what, F&& fn, std::source_location loc = std::source_location::current())
{
    Deadline deadline(what, cTestDeadline, loc);
    return std::forward<F>(fn)();
}

// A std::jthread whose join, explicit or when it goes, is bounded by the test deadline.
class Thread {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Thread>) explicit Thread(
        F&& fn, std::source_location loc = std::source_location::current())
        : mThread(std::forward<F>(fn)), mLoc(loc)
    {
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { Join(); }

    void Join();
    std::stop_source StopSource() { return mThread.get_stop_source(); }

private:
    std::jthread mThread;
    std::source_location mLoc;
};

} // namespace nuv::testing

// The expression, evaluated under the test deadline, which names it if it hangs.
#define NUV_BOUNDED(...) ::nuv::testing::Bounded(#__VA_ARGS__, [&]() -> decltype(auto) { return __VA_ARGS__; })
