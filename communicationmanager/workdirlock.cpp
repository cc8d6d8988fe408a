#include "communicationmanager/workdirlock.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::communicationmanager {

namespace {

nuverrors::Error sysError(
    std::string_view what, const std::string& path, int err, std::source_location loc = std::source_location::current())
{
    return nuverrors::Wrap(nuverrors::Plain(fmt::format("{} {}: {}", what, path, std::strerror(err))), loc);
}

// The pid the holder wrote, as text; "unknown" when there is none to read.
std::string holderPid(int fd)
{
    char buf[32] {};
    auto n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    int pid = 0;
    if (n <= 0 || std::from_chars(buf, buf + n, pid).ec != std::errc() || pid <= 0) {
        return "unknown";
    }
    return std::to_string(pid);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

nuverrors::Result<WorkDirLock> WorkDirLock::Take(const std::string& workingDir) { return take(workingDir, true); }

nuverrors::Result<WorkDirLock> WorkDirLock::TakeExisting(const std::string& workingDir)
{
    return take(workingDir, false);
}

nuverrors::Result<WorkDirLock> WorkDirLock::take(const std::string& workingDir, bool create)
{
    // The kernel would read the path only up to the NUL and lock elsewhere.
    if (auto err = fs::CheckPath(workingDir); err) {
        return err;
    }
    if (create && !workingDir.empty()) {
        if (auto err = fs::MakeDirs(workingDir); err) {
            return nuverrors::Wrap(err);
        }
    }
    auto path = fs::JoinPath(workingDir, cLockFileName);

    // A reset may remove the file between our open and our lock; then the lock
    // is on a file nobody else can find, and we go again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Not following a link planted at the name, nor blocking on a FIFO.
        int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        int fd = ::open(path.c_str(), flags | O_RDWR | (create ? O_CREAT : 0), 0644);
        int openErr = errno;
        if (fd < 0 && (openErr == EROFS || openErr == EACCES)) {
            // A lock needs no write access: a read-only working directory is
            // the store's to report, with its own words. When this fails too,
            // the first refusal says why (the second would only say that no
            // file was there to open without creating it).
            fd = ::open(path.c_str(), flags | O_RDONLY);
        }
        if (fd < 0) {
            if (!create && openErr == ENOENT) {
                return WorkDirLock();
            }
            return sysError("can't open lock file", path, openErr);
        }
        WorkDirLock lock(workingDir, fs::UniqueFd(fd));

        struct stat held {};
        if (::fstat(fd, &held) != 0) {
            return sysError("can't stat lock file", path, errno);
        }
        if (!S_ISREG(held.st_mode)) {
            return nuverrors::Errorf("lock file {} is not a regular file", path);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EWOULDBLOCK) {
                return nuverrors::Errorf("working directory {} is in use by another communication manager (pid {})",
                    workingDir.empty() ? "." : workingDir, holderPid(fd));
            }
            return sysError("can't lock", path, err);
        }

        struct stat named {};
        if (::stat(path.c_str(), &named) != 0 || !sameFile(named, held)) {
            continue;
        }

        // Only the holder writes, and only to tell who it is: not being able to
        // (a full disk) does not weaken the lock.
        auto pid = fmt::format("{}\n", ::getpid());
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
        }
        return lock;
    }
    return nuverrors::Errorf("can't lock {}: the file keeps being replaced", path);
}

nuverrors::Error WorkDirLock::Renew()
{
    if (!mFd) {
        return nuverrors::New("no working directory lock to renew");
    }
    struct stat held {};
    struct stat named {};
    auto path = fs::JoinPath(mWorkingDir, cLockFileName);
    if (::fstat(mFd.Get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
        return {};
    }
    auto fresh = Take(mWorkingDir);
    if (!fresh) {
        return nuverrors::Wrap(fresh.error());
    }
    *this = std::move(*fresh);
    return {};
}

} // namespace nuv::communicationmanager
