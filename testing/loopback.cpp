#include "testing/loopback.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuv::testing {

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

LoopbackListener ListenOnLoopback(int backlog, int flags)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    auto addr = LoopbackAddress(0);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int saved = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = saved;
        return {};
    }
    return {fd, ntohs(addr.sin_port)};
}

uint16_t FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = LoopbackAddress(0);
    socklen_t len = sizeof(addr);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound ? ntohs(addr.sin_port) : 0;
}

HeldPort::HeldPort() : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    auto addr = LoopbackAddress(0);
    socklen_t len = sizeof(addr);
    if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        mPort = ntohs(addr.sin_port);
    }
}

void HeldPort::Release()
{
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
}

} // namespace nuv::testing
