// One daemon per working directory: an exclusive lock on a file in it, held
// for as long as the owner lives.
#pragma once

#include <string>

#include <sys/types.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::communicationmanager {

inline constexpr const char* cLockFileName = "communicationmanager.lock";

class WorkDirLock {
public:
    // Creates the working directory when it is missing, then takes the lock on
    // its lock file (created when missing) and writes our pid into it. Fails
    // without waiting, and without changing anything, when another process
    // holds the lock.
    static nuverrors::Result<WorkDirLock> Take(const std::string& workingDir);

    // For a reset: takes the lock when the lock file is there; a working
    // directory without one (or none at all) gives a lock that holds nothing,
    // since no daemon has run there. Creates nothing.
    static nuverrors::Result<WorkDirLock> TakeExisting(const std::string& workingDir);

    WorkDirLock() = default;

    // After the working directory's content was removed: takes the lock again
    // on a fresh lock file (the one held may be gone with the directory), then
    // lets the old one go. Nothing to do while the held file is still in place.
    nuverrors::Error Renew();

    bool Held() const { return static_cast<bool>(mFd); }
    // Lets the lock go; the file stays, so that no later daemon locks a new
    // file while a slower one still opens the old name.
    void Release() { mFd.Reset(); }

private:
    WorkDirLock(std::string workingDir, fs::UniqueFd fd) : mWorkingDir(std::move(workingDir)), mFd(std::move(fd)) {}

    static nuverrors::Result<WorkDirLock> take(const std::string& workingDir, bool create);

    std::string mWorkingDir;
    fs::UniqueFd mFd;
};

} // namespace nuv::communicationmanager
