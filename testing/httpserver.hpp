// A plain HTTP/1.1 server on 127.0.0.1 for download tests: files served from
// memory or from disk, with range requests and per-path faults, and a
// forwarding proxy (to 127.0.0.1 only) on the same port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuv::testing {

// Faults of one path. Offsets are positions in the file's content.
struct HTTPFaults {
    // Answer with this status and no body (404, 500, ...); 0 serves the file.
    int status = 0;
    // Answer 302 with this Location.
    std::string redirectTo {};
    // Answer a range request with 200 and the whole file.
    bool ignoreRange = false;
    // Answer a range request with 206 and a Content-Range that starts one byte later than asked.
    bool wrongContentRange = false;
    // Answer a range request with 206 and this Content-Range, whatever was asked.
    std::string contentRange {};
    // Close the connection once the body reaches this offset.
    std::optional<uint64_t> dropAt {};
    // Hold the body at this offset until Release (or the server stops).
    std::optional<uint64_t> pauseAt {};
    // Send this many bytes more than the file holds, counted in Content-Length.
    uint64_t extraBytes = 0;
    // Leave Content-Length out and end the body by closing the connection.
    bool noContentLength = false;
    // The faults apply to this many requests of the path, then it is served plainly; -1: to all.
    int requests = -1;
};

// One request as the server (or its proxy side) saw it.
struct HTTPRequest {
    std::string method;
    std::string target; // as written: a path, or an absolute URL when asked as a proxy
    std::string range;  // the Range header, "" without one
};

class HTTPServer {
public:
    // Listens at once on a port the OS picks; Port() is 0 when that failed.
    HTTPServer();
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    uint16_t Port() const { return mPort; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string URL(const std::string& path) const;

    void Add(const std::string& path, std::string content, HTTPFaults faults = {});
    // Served from the file at filePath, read as it is at each request.
    void AddFile(const std::string& path, const std::string& filePath, HTTPFaults faults = {});
    void SetFaults(const std::string& path, HTTPFaults faults);

    // Requests to a path (served or proxied) so far, in order.
    std::vector<HTTPRequest> Requests(const std::string& path);
    // Requests that came in absolute form, that is through the proxy side.
    std::vector<HTTPRequest> ProxyRequests();

    // Waits (bounded by realLimit) until a response of path stands paused; false when none did.
    bool WaitPaused(const std::string& path, std::chrono::milliseconds realLimit = std::chrono::seconds(30));
    // Lets every paused response of path go on; later requests do not pause.
    void Release(const std::string& path);
    // Lets a paused response of path send this many bytes more, then pause again.
    void Drip(const std::string& path, uint64_t bytes);
    // Waits (bounded) until a response of path has sent its last byte or dropped.
    bool WaitFinished(const std::string& path, size_t count = 1,
        std::chrono::milliseconds realLimit = std::chrono::seconds(30));

private:
    struct Entry {
        std::string content {};
        std::string filePath {};
        HTTPFaults faults {};
        int served = 0; // requests answered so far
        int paused = 0; // responses standing at pauseAt now
        int finished = 0;
        bool released = false;
        uint64_t drip = 0; // bytes a paused response may still send
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;
    };

    void acceptLoop();
    void serve(int fd);
    void serveFile(int fd, const std::string& path, const HTTPRequest& req);
    void proxy(int fd, const HTTPRequest& req, const std::string& head);
    // Sends content[from, to) with the faults, pausing and dropping where they say; false when the body ends early.
    bool sendBody(int fd, const std::string& path, const Entry& snapshot, int file, uint64_t from, uint64_t to,
        std::optional<uint64_t> pauseAt, std::optional<uint64_t> dropAt);
    void reapLocked();

    int mListen = -1;
    uint16_t mPort = 0;
    std::thread mAcceptThread;

    // Guards everything below; never held while a socket is read or written.
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopping = false;
    std::map<std::string, Entry> mEntries;
    std::map<std::string, std::vector<HTTPRequest>> mRequests;
    std::vector<HTTPRequest> mProxyRequests;
    std::list<Connection> mConnections;
};

} // namespace nuv::testing
