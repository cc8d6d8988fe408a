#include "testing/loopback.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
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

namespace {

// The ports the kernel gives the local ends of connections (and binds to port 0).
std::pair<int, int> ephemeralRange()
{
    int low = 32768;
    int high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re"); f != nullptr) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) {
            low = 32768;
            high = 60999;
        }
        std::fclose(f);
    }
    return {low, high};
}

// Binds a socket to port (0: the kernel picks one) and closes it: the port it
// got, 0 when the bind failed.
uint16_t bindOnce(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = LoopbackAddress(port);
    socklen_t len = sizeof(addr);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
                    && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound ? ntohs(addr.sin_port) : 0;
}

} // namespace

uint16_t FreePort()
{
    // A port the kernel picked would be free only until a connection takes it
    // for its own end, and a test's server may bind it minutes later (after a
    // broker's start, say). So the port comes from outside that range, and a
    // lock file, held until the program ends, keeps it from the other test
    // programs of the machine.
    const auto [low, high] = ephemeralRange();
    int first = 10000;
    int last = low - 1;
    if (last - first < 1000) {
        first = high + 1;
        last = 65535;
    }
    if (last - first < 1000) {
        return bindOnce(0);
    }
    static std::mutex mutex;
    static std::mt19937 rng {std::random_device {}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(rng));
        const auto path = "/tmp/nuv-test-port-" + std::to_string(port) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || bindOnce(port) != port) {
            ::close(fd);
            continue;
        }
        // The descriptor stays open, and the lock with it, for the program's life.
        return port;
    }
    return bindOnce(0);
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
