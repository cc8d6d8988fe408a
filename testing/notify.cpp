/*
 * Receives sd_notify datagrams in tests: the constructor binds a Unix datagram socket at the given
 * path, and Receive waits with poll for the next message on it.
 */
#include "testing/notify.hpp"

#include <cstdio>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuv::testing {

NotifySocket::NotifySocket(const std::string& path) : mPath(path)
{
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so the longest usable path is one byte shorter
    // than the array.
    if (path.size() >= sizeof(addr.sun_path)) {
        ADD_FAILURE() << "notify socket path too long: " << path;
        return;
    }
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "can't bind notify socket " << path;
    }
}

NotifySocket::~NotifySocket()
{
    if (mFd >= 0) {
        close(mFd);
    }
}

std::string NotifySocket::Receive(std::chrono::milliseconds timeout)
{
    pollfd pfd {mFd, POLLIN, 0};
    // A timeout, a poll error or a socket that never bound all yield an empty string.
    if (mFd < 0 || poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
        return {};
    }
    char buf[256];
    auto n = recv(mFd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace nuv::testing
