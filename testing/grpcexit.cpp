// Linked into every test program. gRPC ends its library when the last of its
// objects goes; when that happens on one of its own threads, it ends it on a
// detached thread, which races the program's exit: OpenSSL's exit handler then
// runs while gRPC's threads still end, and what OpenSSL keeps per thread is
// never freed (the leak checker reports it). One reference is held from before
// the first test to after the last; after the last test it is let go and the
// end of gRPC awaited, before exit. gRPC gives no signal for that end: its
// count of users, which it reads under the lock its clean-up holds, is polled,
// for a bounded time. Weak: a program without gRPC has none of these.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

extern "C" void grpc_init() __attribute__((weak));
extern "C" void grpc_shutdown() __attribute__((weak));
extern "C" int grpc_is_initialized() __attribute__((weak));

namespace {

class GrpcHeld : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (grpc_init != nullptr && grpc_shutdown != nullptr && grpc_is_initialized != nullptr) {
            grpc_init();
            mHeld = true;
        }
    }
    void TearDown() override
    {
        if (!mHeld) {
            return;
        }
        mHeld = false;
        grpc_shutdown();
        // An object that a test left behind keeps it up: that is not waited out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (grpc_is_initialized() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    bool mHeld = false;
};

// gtest owns and deletes it.
[[maybe_unused]] const auto* const cHeld = ::testing::AddGlobalTestEnvironment(new GrpcHeld);

} // namespace
