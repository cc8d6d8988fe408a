// A TLS server and client over real sockets on 127.0.0.1, for handshake tests
// of SSL_CTX configurations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::testing {

// Accepts connections one at a time on an OS-chosen port; each that completes
// the handshake gets "ok" and is closed. The outcome of each is recorded.
class TLSServer {
public:
    // The server takes a reference to ctx.
    explicit TLSServer(SSL_CTX* ctx);
    ~TLSServer();
    TLSServer(const TLSServer&) = delete;
    TLSServer& operator=(const TLSServer&) = delete;

    uint16_t Port() const { return mPort; }
    // "ok" or the handshake's error, one entry per finished connection. A
    // client may see its outcome before the server has recorded its side:
    // waits (bounded) until at least count connections are recorded.
    std::vector<std::string> Results(size_t count);

private:
    void serve();

    SSL_CTX* mCtx;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    uint16_t mPort = 0;
    // Guards mResults.
    std::mutex mMutex;
    std::condition_variable mRecorded;
    std::vector<std::string> mResults;
    std::thread mThread;
};

// Connects to 127.0.0.1:port, verifies the server against host (a DNS name or
// an IP address; empty: no name check), and reads the server's "ok". Returns
// the negotiated protocol version text or the failure.
nuverrors::Result<std::string> TLSConnect(SSL_CTX* ctx, uint16_t port, const std::string& host);

} // namespace nuv::testing
