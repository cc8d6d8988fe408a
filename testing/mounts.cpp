/*
 * Test helpers that change the file system under a test. Mounts enters a private mount namespace
 * with Enter, records each tmpfs or bind mount it makes in mMounted, and detaches them in reverse
 * order when it is destroyed. FillFileSystem and SetImmutable create a full disk or an immutable
 * file. Setup problems come back as strings, empty on success, so a caller can pass them to
 * CannotRun, which turns them into failures under CI=true.
 */
#include "testing/mounts.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <vector>

#include <fcntl.h>
#include <iostream>

#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace nuv::testing {

bool InCI()
{
    // Only the exact value "true" counts; "1" or "TRUE" leave InCI false.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

void CannotRun(std::string_view name, std::string_view why)
{
    if (InCI()) {
        // ADD_FAILURE is non-fatal, so the caller's code after CannotRun still runs in both
        // branches.
        ADD_FAILURE() << name << ": " << why;
    } else {
        std::cout << "[ SKIPPED  ] " << name << ": " << why << '\n' << std::flush;
    }
}

std::string Mounts::Enter()
{
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("can't make a private mount namespace: ") + std::strerror(errno);
    }
    // Nothing mounted from here on propagates back to the namespace we left.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("can't make the mounts private: ") + std::strerror(errno);
    }
    return {};
}

Mounts::~Mounts()
{
    // Last mounted goes first, so a mount made inside an earlier one is gone before its parent.
    // MNT_DETACH detaches even a busy mount, and failures are ignored because a destructor can
    // report none.
    for (auto it = mMounted.rbegin(); it != mMounted.rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
}

std::string Mounts::Tmpfs(const std::string& at, size_t bytes)
{
    std::error_code ec;
    // Errors from making the directory are dropped; if the directory is still missing, mount fails
    // and reports it.
    std::filesystem::create_directories(at, ec);
    // The default of 4 << 20 gives "size=4194304", a 4 MiB limit.
    auto options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "can't mount a tmpfs at " + at + ": " + std::strerror(errno);
    }
    mMounted.push_back(at);
    return {};
}

std::string Mounts::Bind(const std::string& from, const std::string& at, bool readOnly)
{
    std::error_code ec;
    if (std::filesystem::is_directory(from, ec)) {
        std::filesystem::create_directories(at, ec);
    }
    if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "can't bind " + from + " at " + at + ": " + std::strerror(errno);
    }
    // Recorded before the read-only remount, so a mount left writable by a failed remount is still
    // detached by the destructor.
    mMounted.push_back(at);
    // A bind mount takes its flags only from a remount of its own.
    if (readOnly && mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return "can't make " + at + " read-only: " + std::strerror(errno);
    }
    return {};
}

std::string Mounts::Unmount(const std::string& at)
{
    auto it = std::find(mMounted.rbegin(), mMounted.rend(), at);
    if (it == mMounted.rend()) {
        return "nothing mounted at " + at;
    }
    // Without MNT_DETACH a busy mount fails here and stays recorded.
    if (umount2(at.c_str(), 0) != 0) {
        return "can't unmount " + at + ": " + std::strerror(errno);
    }
    // std::next(it).base() is the forward iterator to the element that it points at, so the last
    // matching entry is the one erased.
    mMounted.erase(std::next(it).base());
    return {};
}

void FillFileSystem(const std::string& dir)
{
    auto path = dir + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "can't create " << path << ": " << std::strerror(errno);
    std::vector<char> block(4096, 'f');
    // Whole blocks first, then single bytes for what a partial block leaves.
    for (size_t size : {block.size(), size_t(1)}) {
        // Each loop ends on the first write that returns 0 or fails; the single-byte pass then
        // takes what the block pass could not fit.
        while (write(fd, block.data(), size) > 0) {}
    }
    int err = errno;
    close(fd);
    ASSERT_EQ(err, ENOSPC) << "filling " << dir << ": " << std::strerror(err);
}

std::string SetImmutable(const std::string& path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "can't open " + path + ": " + std::strerror(errno);
    }
    int flags = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        why = "can't read the attributes of " + path + ": " + std::strerror(errno);
    } else {
        // Read-modify-write, so the file's other attributes are kept.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            why = "can't set the attributes of " + path + ": " + std::strerror(errno);
        }
    }
    close(fd);
    return why;
}

} // namespace nuv::testing
