// TCP on 127.0.0.1 for the test peers and the tests: the one address they use.
#pragma once

#include <cstdint>

#include <netinet/in.h>

namespace nuv::testing {

// 127.0.0.1 with port (0: the OS picks one at bind).
sockaddr_in LoopbackAddress(uint16_t port);

struct LoopbackListener {
    int fd = -1; // the caller's to close; -1 when it could not be made (errno says why)
    uint16_t port = 0;
};

// A socket listening on 127.0.0.1 on a port the OS picked; flags (SOCK_NONBLOCK)
// join SOCK_CLOEXEC in its type.
LoopbackListener ListenOnLoopback(int backlog, int flags = 0);

// A TCP port of 127.0.0.1 that nothing listens on at this moment, for a server
// that binds it later: outside the range the kernel takes a connection's own
// port from, and held by a lock file under /tmp (nuv-test-port-<port>.lock)
// while the program lives, so that no connection and no other test program
// takes it meanwhile. 0 when none could be found.
uint16_t FreePort();

// A port of 127.0.0.1 bound and not listened on while the object lives (or
// until Release): a connection to it is refused, and no other socket of the
// machine, a connection's own end included, can take it meanwhile.
class HeldPort {
public:
    HeldPort();
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    // 0 when no port could be bound.
    uint16_t Port() const { return mPort; }
    // Frees the port for a server of the test's own.
    void Release();

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

} // namespace nuv::testing
