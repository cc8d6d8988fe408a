/*
 * Runs a TLS server on a loopback socket in a background thread, plus a one-shot TLS client, so
 * tests can check whether two SSL_CTX configurations complete a handshake. The server thread
 * accepts, handshakes, writes "ok" and records "ok" or the error text for each connection; Results
 * reads those records under a mutex and condition variable. The only way to stop the thread is the
 * wake pipe: the destructor writes to it, joins the thread, then closes the descriptors.
 */
#include "testing/tlspeer.hpp"

#include <cstring>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/utils/cryptutils/openssl.hpp"
#include "testing/loopback.hpp"

namespace nuv::testing {

namespace {

// Bounds every socket operation so a broken peer fails a test instead of hanging it.
constexpr int cIOTimeoutSeconds = 30;
// Only bounds a wait for what the server thread is about to record.
constexpr auto cResultsWait = std::chrono::seconds(30);

// Sets the same bound on reads and writes, so a stalled SSL_accept, SSL_connect or SSL_read fails
// after 30 seconds.
void setTimeouts(int fd)
{
    timeval tv {cIOTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Starts from cryptutils::OpenSSLError. When an SSL object exists, it adds any certificate
// verification failure and the SSL_get_error code for rc, so a failed test shows why verification
// failed and which kind of error ended the call.
std::string sslError(SSL* ssl, int rc)
{
    auto text = cryptutils::OpenSSLError();
    if (ssl != nullptr) {
        auto verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            text += std::string(" (verify: ") + X509_verify_cert_error_string(verify) + ")";
        }
        text += " [ssl error " + std::to_string(SSL_get_error(ssl, rc)) + "]";
    }
    return text;
}

} // namespace

TLSServer::TLSServer(SSL_CTX* ctx) : mCtx(ctx)
{
    // Takes its own reference because the destructor frees mCtx; the caller keeps and frees its
    // own.
    SSL_CTX_up_ref(mCtx);
    auto listener = ListenOnLoopback(8);
    mListen = listener.fd;
    // If listening or the pipe fails, mPort stays 0 and no thread starts; the destructor handles
    // either state.
    if (mListen < 0 || pipe2(mWake, O_CLOEXEC) != 0) {
        return;
    }
    mPort = listener.port;
    mThread = std::thread([this] { serve(); });
}

TLSServer::~TLSServer()
{
    // A byte on the wake pipe makes poll in serve return, so the thread exits. Descriptors are
    // closed only after the join, so the thread never polls a closed one.
    if (mWake[1] >= 0) {
        char c = 0;
        (void)!write(mWake[1], &c, 1);
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    for (int fd : {mListen, mWake[0], mWake[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    SSL_CTX_free(mCtx);
}

std::vector<std::string> TLSServer::Results(size_t count)
{
    std::unique_lock lock(mMutex);
    // Returns whatever is recorded when the wait ends, so after the bound the vector may hold
    // fewer than count entries.
    mRecorded.wait_for(lock, cResultsWait, [&] { return mResults.size() >= count; });
    return mResults;
}

void TLSServer::serve()
{
    while (true) {
        pollfd fds[2] = {{mListen, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        // Blocks with no timeout; a poll error or a readable wake pipe ends the thread, even if a
        // connection is also pending.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        setTimeouts(fd);
        handle::Handle<SSL, SSL_free> ssl(SSL_new(mCtx));
        SSL_set_fd(ssl.get(), fd);
        int rc = SSL_accept(ssl.get());
        std::string result = "ok";
        // Only a completed handshake followed by a full two-byte write counts as "ok".
        if (rc != 1 || SSL_write(ssl.get(), "ok", 2) != 2) {
            result = sslError(ssl.get(), rc);
        } else {
            SSL_shutdown(ssl.get());
        }
        // Empties this thread's OpenSSL error queue so the next connection's error text does not
        // include this one's.
        ERR_clear_error();
        close(fd);
        {
            std::lock_guard lock(mMutex);
            mResults.push_back(result);
        }
        mRecorded.notify_all();
    }
}

nuverrors::Result<std::string> TLSConnect(SSL_CTX* ctx, uint16_t port, const std::string& host)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nuverrors::New("socket failed");
    }
    setTimeouts(fd);
    auto addr = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return nuverrors::Errorf("connect: {}", std::strerror(errno));
    }

    handle::Handle<SSL, SSL_free> ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (!host.empty()) {
        in_addr ip {};
        if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
            SSL_set1_host(ssl.get(), host.c_str());
        }
    }

    nuverrors::Result<std::string> out = nuverrors::New("not connected");
    int rc = SSL_connect(ssl.get());
    if (rc != 1) {
        out = nuverrors::Errorf("handshake: {}", sslError(ssl.get(), rc));
    } else {
        // Under TLS 1.3 a server refuses a client certificate only after the
        // client's handshake is done: the refusal shows on the first read.
        char buf[2];
        int n = SSL_read(ssl.get(), buf, sizeof(buf));
        if (n != 2 || std::string(buf, 2) != "ok") {
            // n is passed as the rc, so SSL_get_error tells why the read ended, for example a
            // client certificate refused after the handshake.
            out = nuverrors::Errorf("read: {}", sslError(ssl.get(), n));
        } else {
            out = std::string(SSL_get_version(ssl.get()));
        }
    }
    ERR_clear_error();
    close(fd);
    return out;
}

} // namespace nuv::testing
