// Linked into every test program. gRPC ends its library when the last of its
// objects goes; when that happens on one of its own threads, it ends it on a
// detached thread, which races the program's exit: OpenSSL's exit handler then
// runs while gRPC's threads still end, and what OpenSSL keeps per thread is
// never freed (the leak checker reports it). One reference held from before
// the first test to after the last makes the last release this one, on the
// main thread before exit, where gRPC ends its threads before it returns.
// Weak: a program without gRPC has neither function.
#include <gtest/gtest.h>

extern "C" void grpc_init() __attribute__((weak));
extern "C" void grpc_shutdown() __attribute__((weak));

namespace {

class GrpcHeld : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (grpc_init != nullptr && grpc_shutdown != nullptr) {
            grpc_init();
            mHeld = true;
        }
    }
    void TearDown() override
    {
        if (mHeld) {
            mHeld = false;
            grpc_shutdown();
        }
    }

private:
    bool mHeld = false;
};

// gtest owns and deletes it.
[[maybe_unused]] const auto* const cHeld = ::testing::AddGlobalTestEnvironment(new GrpcHeld);

} // namespace
