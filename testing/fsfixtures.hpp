// File-system situations a test makes for itself: a small file system of its
// own, a read-only mount, an immutable file, a full disk.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace nuv::testing {

// True when CI=true: a fixture that cannot be had then fails the test.
bool InCI();

// Fails the test under CI=true, else skips it; with the reason either way.
#define NUV_SKIP_OR_FAIL_IN_CI(reason)                                                                               \
    do {                                                                                                           \
        if (::nuv::testing::InCI()) {                                                                              \
            FAIL() << (reason);                                                                                    \
        }                                                                                                          \
        GTEST_SKIP() << (reason);                                                                                  \
    } while (false)

// Moves the calling thread (and so every child it starts later) into a mount
// namespace of its own, once, so that what the test mounts is seen by nobody
// else and goes with the test process. Returns "" or why it cannot be done
// (it needs CAP_SYS_ADMIN: root, as in CI).
std::string PrivateMounts();

// Mounts a tmpfs of bytes at dir (after PrivateMounts). Returns "" or the error.
std::string MountTmpfs(const std::string& dir, size_t bytes);

// Makes dir a read-only bind mount of itself (after PrivateMounts).
std::string BindReadOnly(const std::string& dir);

// Writes a file into dir until its file system has no block left.
void FillFileSystem(const std::string& dir);

// Sets or clears the immutable attribute of a file. Returns "" or why not
// (needs CAP_LINUX_IMMUTABLE and a file system that has the attribute).
std::string SetImmutable(const std::string& path, bool on);

} // namespace nuv::testing
