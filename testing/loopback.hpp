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

// A TCP port of 127.0.0.1 that nothing listens on at this moment: the OS
// picked it for a socket closed since.
uint16_t FreePort();

} // namespace nuv::testing
