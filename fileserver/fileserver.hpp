// Serves the decrypted update packages over plain HTTP to managers on other
// hosts, and turns the local "file://" URLs of those packages into URLs of
// this server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"

namespace nuv::fileserver {

extern constinit const nuverrors::Error ErrNotAvailable; // "file server not available"

struct Options {
    // The served directory; created with its parents.
    std::string decryptDir;
    // Listen address "host:port", also the host of every translated URL; empty: no server.
    std::string fileServerUrl;
    // A connection that has not sent a complete request header by then is closed;
    // between requests of a kept-alive connection the same bound applies.
    std::chrono::nanoseconds headerTimeout {std::chrono::seconds(5)};
    // While the server waits for the client's bytes (the rest of a request, a
    // body it announced), a connection on which none comes in for this long is
    // closed.
    std::chrono::nanoseconds progressTimeout {std::chrono::seconds(5)};
    // While the client has our bytes to take (a response in progress, or its
    // tail still in the socket), a connection whose client takes none of them
    // for this long is closed: it stopped reading. A slow reader takes some
    // well within it, once its window opens again, and so does one that pauses
    // for a while. Both bounds are looked at every fifth of the shorter one, so
    // a cut comes up to that much later.
    std::chrono::nanoseconds readerTimeout {std::chrono::seconds(60)};
    // SO_SNDBUF of each connection in bytes; 0: the kernel's (autotuned).
    int sendBufferSize = 0;
};

// Answers GET and HEAD for the regular files directly inside decryptDir: one
// path component, no "..", no NUL, no link followed, nothing on another file
// system; lists no directory. A single byte range is answered with 206 and
// Content-Range, one past the end with 416; several ranges, or a Range under
// If-Range (no validators are sent), get the whole file. A response whose file shrinks while it is sent
// ends with its connection: the client sees a short body. What a burst of
// connections left in the allocator goes back to the system once it is over.
class FileServer {
public:
    // Fails only when decryptDir can't be made. A listener that can't start is
    // logged ("Can't start local file server: ...") and the server stays
    // without one; translated URLs still name the address.
    static nuverrors::Result<std::unique_ptr<FileServer>> New(const Options& opts, sync::Clock& clock);

    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    ~FileServer();

    // A local manager gets the URL unchanged; any other the URL of the file
    // named by the URL's last path element on this server (query and fragment
    // kept), or ErrNotAvailable without fileServerUrl.
    nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) const;

    // The port listened on; 0 without a listener.
    uint16_t Port() const;

    // Stops listening and closes every connection at once, also those in the
    // middle of a response: a client may never take the rest. Idempotent.
    nuverrors::Error Close();

private:
    struct Server;

    explicit FileServer(const Options& opts);

    const Options mOptions;
    std::unique_ptr<Server> mServer; // none without a listener, and after Close
};

} // namespace nuv::fileserver
