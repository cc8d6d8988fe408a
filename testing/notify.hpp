// A systemd notification socket: a child given its path in NOTIFY_SOCKET
// sends its sd_notify messages here.
#pragma once

#include <chrono>
#include <string>

namespace nuv::testing {

class NotifySocket {
public:
    // Binds a datagram socket at path; a failure is a test failure.
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message, or empty when none comes within timeout. The default
    // is for a daemon under a sanitizer on a busy machine: it ends a wait only
    // for a message that is not coming.
    std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
    int mFd = -1;
};

} // namespace nuv::testing
