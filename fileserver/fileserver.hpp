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
    // How long Close waits for requests in progress before it cuts them.
    std::chrono::nanoseconds closeGrace {std::chrono::seconds(10)};
};

// Answers GET and HEAD for the regular files directly inside decryptDir: one
// path component, no "..", no NUL, no link followed, nothing on another file
// system; lists no directory.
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

    // Stops listening, lets requests in progress finish for at most closeGrace,
    // then closes every connection. Idempotent.
    nuverrors::Error Close();

private:
    struct Server;

    FileServer(const Options& opts, sync::Clock& clock);

    const Options mOptions;
    sync::Clock& mClock;
    std::unique_ptr<Server> mServer; // none without a listener, and after Close
};

} // namespace nuv::fileserver
