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
    // A connection on which nothing moves for this long is closed: no byte comes
    // in and the client takes none of ours (it stopped reading, announced a body
    // it does not send, or idles). Looked at every fifth of it, so the cut comes
    // up to that much later.
    std::chrono::nanoseconds progressTimeout {std::chrono::seconds(5)};
};

// Answers GET and HEAD for the regular files directly inside decryptDir: one
// path component, no "..", no NUL, no link followed, nothing on another file
// system; lists no directory. A response whose file shrinks while it is sent
// ends with its connection: the client sees a short body.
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
