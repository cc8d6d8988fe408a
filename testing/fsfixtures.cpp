/*
 * Linux filesystem fixtures for tests: a private mount namespace made once per process, tmpfs and
 * read-only bind mounts, filling a filesystem until it reports no space, and switching a file's
 * immutable attribute. Each helper that returns a string returns an empty one on success and
 * otherwise a message ending in strerror(errno); FillFileSystem asserts instead. Mounts made after
 * PrivateMounts succeeds stay in this process's namespace.
 */
#include "testing/fsfixtures.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace nuv::testing {

namespace {

// Reads errno as it is now, so call it right after the failing call and before anything else can
// change errno.
std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

} // namespace

bool InCI()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::string PrivateMounts()
{
    // The static initializer runs the unshare once per process; every later call returns the same
    // reason, so a failure is never retried.
    static const std::string cReason = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) {
            return lastError("can't make a private mount namespace");
        }
        // Nothing mounted here may reach the namespace we came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return lastError("can't make mounts private");
        }
        return "";
    }();
    return cReason;
}

std::string MountTmpfs(const std::string& dir, size_t bytes)
{
    auto options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return lastError("can't mount tmpfs at " + dir);
    }
    return "";
}

std::string BindReadOnly(const std::string& dir)
{
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return lastError("can't bind " + dir);
    }
    // A bind mount ignores MS_RDONLY when first made, so read-only takes a second remount.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return lastError("can't make " + dir + " read-only");
    }
    return "";
}

void FillFileSystem(const std::string& dir)
{
    auto path = dir + "/filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << lastError("can't create " + path);
    std::vector<char> block(4096, 'f');
    // Whole blocks first, then single bytes for what a partial block leaves.
    for (size_t size : {block.size(), size_t(1)}) {
        // Each pass stops at the first write that returns 0 or -1; the one-byte pass ends on
        // ENOSPC once every byte is used.
        while (::write(fd, block.data(), size) > 0) {
        }
    }
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << lastError("filling " + dir);
}

std::string SetImmutable(const std::string& path, bool on)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return lastError("can't open " + path);
    }
    int flags = 0;
    std::string err;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = lastError("can't read the attributes of " + path);
    } else {
        // Only the immutable bit changes; the file's other attributes are written back as they
        // were read.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            err = lastError("can't set the attributes of " + path);
        }
    }
    ::close(fd);
    return err;
}

} // namespace nuv::testing
