#include "testing/mounts.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sched.h>
#include <sys/mount.h>

namespace nuv::testing {

bool InCI()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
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
    for (auto it = mMounted.rbegin(); it != mMounted.rend(); ++it) {
        umount2(it->c_str(), MNT_DETACH);
    }
}

std::string Mounts::Tmpfs(const std::string& at)
{
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
        return "can't mount a tmpfs at " + at + ": " + std::strerror(errno);
    }
    mMounted.push_back(at);
    return {};
}

std::string Mounts::Bind(const std::string& from, const std::string& at)
{
    std::error_code ec;
    if (std::filesystem::is_directory(from, ec)) {
        std::filesystem::create_directories(at, ec);
    }
    if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "can't bind " + from + " at " + at + ": " + std::strerror(errno);
    }
    mMounted.push_back(at);
    return {};
}

} // namespace nuv::testing
