// File systems mounted by a test where it may mount, and other file-system
// situations a test makes for itself: a full disk, an immutable file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace nuv::testing {

// True under CI=true: there a test whose real peer cannot start fails.
bool InCI();

// A case of a table that this machine can't set up: a failure under CI=true,
// elsewhere a line that says it was skipped and why.
void CannotRun(std::string_view name, std::string_view why);

// Mounts in a mount namespace of the test process's own (needs CAP_SYS_ADMIN),
// so nothing a test mounts is seen outside its process or outlives it. What
// was mounted is unmounted, last first, when the object goes.
class Mounts {
public:
    // Enters the private namespace; "" on success, else why mounting can't work here.
    static std::string Enter();

    Mounts() = default;
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts();

    // Each makes the mount point when missing; "" on success, else why not.
    std::string Tmpfs(const std::string& at, size_t bytes = size_t(4) << 20);
    std::string Bind(const std::string& from, const std::string& at, bool readOnly = false);
    // Unmounts what this object mounted last at at; "" on success, else why not.
    std::string Unmount(const std::string& at);

private:
    std::vector<std::string> mMounted;
};

// Writes a file into dir until its file system has no block left.
void FillFileSystem(const std::string& dir);

// Sets or clears the immutable attribute of a file; "" on success, else why
// not (it needs CAP_LINUX_IMMUTABLE and a file system that has the attribute).
std::string SetImmutable(const std::string& path, bool on);

} // namespace nuv::testing

// In a test body or SetUp: enters the private mount namespace, or skips with
// the reason (fails under CI=true, where tests run as root and can mount).
#define NUV_ENTER_PRIVATE_MOUNTS()                                                                                     \
    do {                                                                                                               \
        if (auto why = ::nuv::testing::Mounts::Enter(); !why.empty()) {                                                \
            if (::nuv::testing::InCI()) {                                                                              \
                FAIL() << why;                                                                                         \
            }                                                                                                          \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (0)
