/*
 * Serves test files over HTTP/1.1 on a loopback port, with one thread per connection. The accept
 * thread takes each connection, and serve parses the request head. serveFile then answers from an
 * entry registered by Add or AddFile, or proxy relays an absolute-form request to a loopback port.
 * Entries, their faults and counters, recorded requests and the connection list all live under
 * mMutex, which is taken only between socket calls. serveFile copies what it needs into a snapshot
 * first. A test steers a paused body through WaitPaused, Drip and Release, which meet the serving
 * thread on mChanged.
 */
#include "testing/httpserver.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/loopback.hpp"

namespace nuv::testing {

namespace {

// A request head with no blank line within the first 64 KiB is dropped without an answer.
constexpr size_t cMaxHead = 64 * 1024;
// Largest piece sendBody hands to one send call; the proxy also relays in buffers of this size.
constexpr size_t cChunk = 256 * 1024;

// Loops over partial sends and retries after EINTR. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of SIGPIPE, and a send that returns 0 counts as failure.
bool sendAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        auto n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s)
{
    // Strips spaces and tabs in front, and also CR at the back, so " bytes=5-\r" becomes
    // "bytes=5-"; an all-blank string gives "".
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The request head up to and without the blank line; "" when the peer went first.
std::string readHead(int fd)
{
    std::string head;
    char buf[4096];
    // Reads 4 KiB at a time until the blank line shows up or the cap is passed; bytes read past
    // the blank line are cut off with the returned substring.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < cMaxHead) {
        auto n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EOF or an error before a full head gives "", which serve takes as nothing to answer.
        if (n <= 0) {
            return "";
        }
        head.append(buf, static_cast<size_t>(n));
    }
    auto end = head.find("\r\n\r\n");
    return end == std::string::npos ? "" : head.substr(0, end);
}

std::string statusLine(int status)
{
    // Codes outside the switch still get a line, with Status as the reason: 400 gives "HTTP/1.1
    // 400 Status".
    const char* reason = "Status";
    switch (status) {
    case 200: reason = "OK"; break;
    case 206: reason = "Partial Content"; break;
    case 302: reason = "Found"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    default: break;
    }
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

void sendEmpty(int fd, int status, const std::string& extra = "")
{
    // Each connection carries one request and its thread then closes the socket, so every bodiless
    // answer says Connection: close.
    sendAll(fd, statusLine(status) + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

} // namespace

HTTPServer::HTTPServer()
{
    // When listening fails, no accept thread starts, mPort stays 0 and the destructor skips the
    // listening socket.
    auto listener = ListenOnLoopback(64);
    mListen = listener.fd;
    if (mListen < 0) {
        return;
    }
    mPort = listener.port;
    mAcceptThread = std::thread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer()
{
    {
        // Sockets of connections still running are shut down so that their blocked recv or send
        // returns; the notify below wakes a sendBody waiting at a pause, which then sees
        // mStopping.
        std::lock_guard lock(mMutex);
        mStopping = true;
        for (auto& c : mConnections) {
            if (!c.done) {
                ::shutdown(c.fd, SHUT_RDWR);
            }
        }
    }
    mChanged.notify_all();
    // This makes the blocked accept4 return, after which acceptLoop sees mStopping and ends.
    if (mListen >= 0) {
        ::shutdown(mListen, SHUT_RDWR);
    }
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    // No new connections now; those left end on their shut-down sockets.
    for (auto& c : mConnections) {
        // Joined without the lock, since each connection thread takes mMutex to mark itself done.
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }
    if (mListen >= 0) {
        ::close(mListen);
    }
}

std::string HTTPServer::URL(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void HTTPServer::Add(const std::string& path, std::string content, HTTPFaults faults)
{
    std::lock_guard lock(mMutex);
    // A new Entry replaces the old one whole, so served, finished, released and drip all start
    // from zero again.
    mEntries[path] = Entry {.content = std::move(content), .faults = std::move(faults)};
}

void HTTPServer::AddFile(const std::string& path, const std::string& filePath, HTTPFaults faults)
{
    std::lock_guard lock(mMutex);
    mEntries[path] = Entry {.filePath = filePath, .faults = std::move(faults)};
}

void HTTPServer::SetFaults(const std::string& path, HTTPFaults faults)
{
    std::lock_guard lock(mMutex);
    // Content stays and the fault count starts over, so requests=1 faults only the next request;
    // finished is kept. An unknown path gets an entry with empty content and is served from then
    // on instead of 404.
    auto& e = mEntries[path];
    e.faults = std::move(faults);
    e.served = 0;
    e.released = false;
}

std::vector<HTTPRequest> HTTPServer::Requests(const std::string& path)
{
    std::lock_guard lock(mMutex);
    return mRequests[path];
}

std::vector<HTTPRequest> HTTPServer::ProxyRequests()
{
    std::lock_guard lock(mMutex);
    return mProxyRequests;
}

bool HTTPServer::WaitPaused(const std::string& path, std::chrono::milliseconds realLimit)
{
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, realLimit, [&] { return mEntries[path].paused > 0; });
}

void HTTPServer::Drip(const std::string& path, uint64_t bytes)
{
    {
        std::lock_guard lock(mMutex);
        mEntries[path].drip += bytes;
    }
    mChanged.notify_all();
}

void HTTPServer::Release(const std::string& path)
{
    {
        std::lock_guard lock(mMutex);
        mEntries[path].released = true;
    }
    mChanged.notify_all();
}

bool HTTPServer::WaitFinished(const std::string& path, size_t count, std::chrono::milliseconds realLimit)
{
    std::unique_lock lock(mMutex);
    // finished is a running total since the last Add or AddFile of path: after two earlier
    // downloads, the next one is awaited with count 3.
    return mChanged.wait_for(
        lock, realLimit, [&] { return static_cast<size_t>(mEntries[path].finished) >= count; });
}

void HTTPServer::reapLocked()
{
    // Runs with mMutex held, before each new connection, so finished connections are joined and
    // dropped as new ones arrive.
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (it->done) {
            // Its body has returned but for the last unlock.
            it->thread.join();
            it = mConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void HTTPServer::acceptLoop()
{
    while (true) {
        // The lock is taken only after accept returns, so callers never wait on a blocking accept.
        int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mMutex);
        if (mStopping) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            // Any other error ends the loop, and no further connection is accepted.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        reapLocked();
        // A list keeps each element at its address, so the thread may hold &c while others are
        // added or erased.
        auto& c = mConnections.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c, fd] {
            serve(fd);
            // Closing and setting done happen together under the lock, so the destructor never
            // shuts down a descriptor that was already closed.
            std::lock_guard done(mMutex);
            ::close(fd);
            c.done = true;
        });
    }
}

void HTTPServer::serve(int fd)
{
    auto head = readHead(fd);
    if (head.empty()) {
        return;
    }
    HTTPRequest req;
    // The request line must hold method, target and version split by spaces; with fewer than two
    // spaces the answer is a bodiless 400.
    auto lineEnd = head.find("\r\n");
    auto line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        sendEmpty(fd, 400);
        return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // pos stands on the CRLF before each header line. Only Range is kept, with its name matched in
    // any case. A one-line head skips the loop, because lineEnd is npos.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
        auto next = head.find("\r\n", pos + 2);
        auto header = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        auto colon = header.find(':');
        if (colon != std::string::npos && lower(header.substr(0, colon)) == "range") {
            req.range = trim(header.substr(colon + 1));
        }
    }
    if (req.target.starts_with("http://")) {
        proxy(fd, req, head);
        return;
    }
    // The query is cut off, so "/f.bin?x=1" is looked up as "/f.bin".
    auto path = req.target.substr(0, req.target.find('?'));
    serveFile(fd, path, req);
}

void HTTPServer::serveFile(int fd, const std::string& path, const HTTPRequest& req)
{
    Entry snapshot;
    bool known = false;
    bool faulty = false;
    {
        std::lock_guard lock(mMutex);
        // Every request is recorded, even one for an unknown path, which gets 404 and never counts
        // as finished.
        mRequests[path].push_back(req);
        if (auto it = mEntries.find(path); it != mEntries.end()) {
            known = true;
            auto& e = it->second;
            // requests=-1 faults every request. requests=2 faults served 0 and 1, and the third
            // request gets snapshot.faults at its defaults, that is, a plain answer.
            faulty = e.faults.requests < 0 || e.served < e.faults.requests;
            ++e.served;
            snapshot.content = e.content;
            snapshot.filePath = e.filePath;
            if (faulty) {
                snapshot.faults = e.faults;
            }
        }
    }
    // Raises finished and wakes WaitFinished. Every branch below the 404 calls it once: whole
    // body, drop, or failure.
    auto finish = [&] {
        {
            std::lock_guard lock(mMutex);
            ++mEntries[path].finished;
        }
        mChanged.notify_all();
    };
    if (!known) {
        sendEmpty(fd, 404);
        return;
    }
    const auto& f = snapshot.faults;
    if (f.status != 0) {
        sendEmpty(fd, f.status);
        finish();
        return;
    }
    if (!f.redirectTo.empty()) {
        sendEmpty(fd, 302, "Location: " + f.redirectTo + "\r\n");
        finish();
        return;
    }

    int file = -1;
    uint64_t size = snapshot.content.size();
    // Opened at each request, so the size and bytes are those on disk at that moment.
    if (!snapshot.filePath.empty()) {
        file = ::open(snapshot.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file < 0 || ::fstat(file, &st) != 0) {
            if (file >= 0) {
                ::close(file);
            }
            sendEmpty(fd, 500);
            finish();
            return;
        }
        size = static_cast<uint64_t>(st.st_size);
    }

    uint64_t start = 0;
    int status = 200;
    std::string headers;
    if (!req.range.empty() && !f.ignoreRange && req.range.starts_with("bytes=")) {
        auto spec = req.range.substr(6);
        // Only the first number of the range is read, and the body always runs to the end:
        // "bytes=100-199" of a 1000-byte file sends bytes 100 to 999 under "bytes 100-999/1000".
        start = std::strtoull(spec.c_str(), nullptr, 10);
        if (start >= size) {
            sendEmpty(fd, 416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
            if (file >= 0) {
                ::close(file);
            }
            finish();
            return;
        }
        if (f.wrongContentRange) {
            // Asked from 100, the header says "bytes 101-999/1000", and the body also starts at
            // byte 101.
            ++start;
        }
        status = 206;
        headers += "Content-Range: "
                 + (f.contentRange.empty() ? "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/"
                                + std::to_string(size)
                                           : f.contentRange)
                 + "\r\n";
    }
    if (!f.noContentLength) {
        // The extra bytes are counted too: a whole 1000-byte file with extraBytes 5 announces
        // 1005.
        headers += "Content-Length: " + std::to_string(size - start + f.extraBytes) + "\r\n";
    }
    headers += "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    bool ok = sendAll(fd, statusLine(status) + headers);
    if (ok && req.method != "HEAD") {
        ok = sendBody(fd, path, snapshot, file, start, size, f.pauseAt, f.dropAt);
        if (ok && f.extraBytes > 0) {
            std::string extra(static_cast<size_t>(f.extraBytes), 'x');
            sendAll(fd, extra);
        }
    }
    if (file >= 0) {
        ::close(file);
    }
    finish();
}

bool HTTPServer::sendBody(int fd, const std::string& path, const Entry& snapshot, int file, uint64_t from,
    uint64_t to, std::optional<uint64_t> pauseAt, std::optional<uint64_t> dropAt)
{
    uint64_t pos = from;
    while (pos < to) {
        // Waits here unless Release already came or drip is left over. paused is raised for
        // WaitPaused and lowered when the wait ends. e stays valid while unlocked, because
        // std::map keeps its nodes in place.
        if (pauseAt && pos >= *pauseAt) {
            std::unique_lock lock(mMutex);
            auto& e = mEntries[path];
            if (!e.released && e.drip == 0) {
                ++e.paused;
                mChanged.notify_all();
                mChanged.wait(lock, [&] { return e.released || e.drip > 0 || mStopping; });
                --e.paused;
            }
            if (mStopping) {
                return false;
            }
            // After Release, the rest goes out unpaused. Otherwise drip sets the next stop: paused
            // at 100 with Drip(50) gives pauseAt 150, where the body pauses again.
            if (e.released) {
                pauseAt.reset();
            } else {
                auto n = std::min(e.drip, to - pos);
                e.drip -= n;
                pauseAt = pos + n;
            }
        }
        // Returning false ends serve, and the connection thread then closes the socket, so the
        // client sees the body cut at dropAt.
        if (dropAt && pos >= *dropAt) {
            return false;
        }
        uint64_t end = std::min<uint64_t>(to, pos + cChunk);
        // Each piece ends at the next pause or drop mark ahead, so both take effect at their exact
        // offsets.
        for (auto mark : {pauseAt, dropAt}) {
            if (mark && *mark > pos) {
                end = std::min(end, *mark);
            }
        }
        auto len = static_cast<size_t>(end - pos);
        if (file >= 0) {
            auto off = static_cast<off_t>(pos);
            // sendfile reads at its own offset and may send fewer than len bytes; pos moves by
            // what was sent.
            auto n = ::sendfile(fd, file, &off, len);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            pos += static_cast<uint64_t>(n);
        } else {
            if (!sendAll(fd, snapshot.content.data() + pos, len)) {
                return false;
            }
            pos = end;
        }
    }
    return true;
}

void HTTPServer::proxy(int fd, const HTTPRequest& req, const std::string& head)
{
    {
        std::lock_guard lock(mMutex);
        mProxyRequests.push_back(req);
    }
    // http://host[:port]/path: only this machine's loopback is ever a target.
    auto rest = req.target.substr(7);
    // "localhost:8080/a?b" gives authority "localhost:8080", origin "/a?b", host "localhost" and
    // port 8080. Without a colon the port is 80; without a slash the origin is "/".
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto origin = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    auto colon = authority.rfind(':');
    auto host = authority.substr(0, colon);
    uint16_t port = 80;
    if (colon != std::string::npos) {
        port = static_cast<uint16_t>(std::strtoul(authority.substr(colon + 1).c_str(), nullptr, 10));
    }
    if (host != "127.0.0.1" && host != "localhost") {
        sendEmpty(fd, 403);
        return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = LoopbackAddress(port);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (up >= 0) {
            ::close(up);
        }
        sendEmpty(fd, 502);
        return;
    }
    // The request again in origin form, the proxy's own headers left out.
    std::string out = req.method + " " + origin + " HTTP/1.1\r\n";
    auto pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        auto next = head.find("\r\n", pos + 2);
        auto header = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        auto name = lower(header.substr(0, header.find(':')));
        // The client's Connection header is replaced by Connection: close, so upstream closes
        // after its answer and the relay loop ends on that EOF.
        if (!name.starts_with("proxy-") && name != "connection") {
            out += header + "\r\n";
        }
    }
    out += "Connection: close\r\n\r\n";
    if (sendAll(up, out)) {
        std::vector<char> buf(cChunk);
        while (true) {
            // Relays upstream bytes unchanged until upstream EOF or error, or until the client
            // stops taking them.
            auto n = ::recv(up, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || !sendAll(fd, buf.data(), static_cast<size_t>(n))) {
                break;
            }
        }
    }
    ::close(up);
}

} // namespace nuv::testing
