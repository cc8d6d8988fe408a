#include "fileserver/fileserver.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <microhttpd.h>

#include "common/log/log.hpp"
#include "common/utils/cryptutils/url.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::fileserver {

NUV_NAMED_ERROR(ErrNotAvailable, "file server not available");

namespace {

constexpr unsigned cThreadPoolSize = 4;
constexpr int cListenBacklog = 128;
// How often within the progress time-out a connection is looked at.
constexpr int cProgressChecks = 5;

std::string sysError(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Host and port of "host:port", "[v6]:port" or ":port" (every interface).
nuverrors::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr)
{
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return nuverrors::Errorf("address {}: missing port", addr);
    }
    auto host = addr.substr(0, colon);
    auto port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (port.empty()) {
        return nuverrors::Errorf("address {}: missing port", addr);
    }
    return std::pair {std::string(host), std::string(port)};
}

nuverrors::Result<fs::UniqueFd> listenOn(const std::string& addr)
{
    NUV_TRY_ASSIGN(auto hostPort, splitHostPort(addr));
    const auto& [host, port] = hostPort;

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        return nuverrors::Errorf("listen tcp {}: {}", addr, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

    std::string last = "no address";
    for (auto* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        fs::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            last = sysError("socket", errno);
            continue;
        }
        int one = 1;
        (void)setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            last = sysError("bind", errno);
            continue;
        }
        if (listen(fd.Get(), cListenBacklog) != 0) {
            last = sysError("listen", errno);
            continue;
        }
        return fd;
    }
    return nuverrors::Errorf("listen tcp {}: {}", addr, last);
}

uint16_t boundPort(int fd)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return 0;
}

// Percent-decoding in place (never longer than the text), except that a
// malformed escape or an escaped NUL empties the text: the C string MHD hands
// on would otherwise end at the NUL and name another file.
size_t unescape(void*, MHD_Connection*, char* s)
{
    auto decoded = cryptutils::Unescape(s, false);
    if (!decoded || decoded->find('\0') != std::string::npos) {
        s[0] = '\0';
        return 0;
    }
    std::memcpy(s, decoded->data(), decoded->size());
    s[decoded->size()] = '\0';
    return decoded->size();
}

void logFromLibrary(void*, const char* format, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof(buf), format, ap);
    std::string_view text(buf);
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    log::Debug("File server", {{"detail", text}});
}

// Characters that stand for themselves in a URL path or fragment.
bool keepsInURL(unsigned char c)
{
    return std::isalnum(c) != 0
        || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape(std::string_view text, std::string_view alsoKept = {})
{
    std::string out;
    for (unsigned char c : text) {
        if (keepsInURL(c) || alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// The last element of a slash-separated path: trailing slashes dropped, "."
// for an empty path, "/" for one of slashes only.
std::string_view lastElement(std::string_view path)
{
    if (path.empty()) {
        return ".";
    }
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path == "/") {
        return path;
    }
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return path;
}

// Bytes the peer sent us plus bytes of ours it acknowledged, as the kernel
// counts them (whether MHD has read them or not); none when it can't tell.
std::optional<uint64_t> bytesMoved(int fd)
{
    tcp_info info {};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

} // namespace

// One TCP connection of the daemon; its fields are guarded by Server::mutex.
struct Connection {
    int fd = -1;
    bool closed = false;    // MHD is about to close the socket
    bool inRequest = false; // the request header is in, the response not yet done
    sync::Timer headerTimer;
    sync::Timer progressTimer;
    uint64_t moved = 0;      // bytesMoved when last looked at
    sync::TimePoint movedAt; // when it last changed
    // While a file is sent: its path, identity and the length announced. Looked
    // up by path, which costs no descriptor per connection; a file renamed away
    // meanwhile is left to the progress rule.
    struct Served {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
    };
    std::optional<Served> served;
};

struct FileServer::Server {
    Server(const Options& o, sync::Clock& c) : opts(o), clock(c) {}

    const Options& opts;
    sync::Clock& clock;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    // Guards stopping and the fields of every Connection.
    std::mutex mutex;
    bool stopping = false; // Close has begun

    static void onConnection(
        void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code);
    static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
        const char* version, const char* uploadData, size_t* uploadDataSize, void** requestContext);
    static void onCompleted(void* cls, MHD_Connection* conn, void** requestContext, MHD_RequestTerminationCode code);

    void started(MHD_Connection* conn, void** socketContext);
    void closed(void** socketContext);
    void checkProgress(Connection& c);
    MHD_Result serve(MHD_Connection* conn, Connection* c, std::string_view url, std::string_view method);
};

namespace {

// Closing the socket then resets the connection: what the client did not take
// is dropped at once instead of being offered to it for minutes.
void dropUnsent(int fd)
{
    const struct linger none {
        .l_onoff = 1, .l_linger = 0
    };
    (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof(none));
}

// Shutting the socket down makes MHD see the end of the connection and close
// it on its own thread; the socket is still open, since MHD closes it only
// after telling closed().
void cut(const std::lock_guard<std::mutex>&, const Connection& c, bool linger)
{
    if (c.closed || c.fd < 0) {
        return;
    }
    if (!linger) {
        dropUnsent(c.fd);
    }
    (void)shutdown(c.fd, SHUT_RDWR);
}

} // namespace

void FileServer::Server::onConnection(
    void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code)
{
    auto* self = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        self->started(conn, socketContext);
    } else {
        self->closed(socketContext);
    }
}

void FileServer::Server::started(MHD_Connection* conn, void** socketContext)
{
    auto* c = new Connection;
    if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD); info != nullptr) {
        c->fd = info->connect_fd;
    }
    // Both time-outs run on our clock.
    c->headerTimer = sync::Timer(clock, [this, c] {
        std::lock_guard lock(mutex);
        if (!c->inRequest) {
            cut(lock, *c, true);
        }
    });
    c->headerTimer.Reset(opts.headerTimeout);
    c->progressTimer = sync::Timer(clock, [this, c] { checkProgress(*c); });
    c->moved = c->fd >= 0 ? bytesMoved(c->fd).value_or(0) : 0;
    c->movedAt = clock.Now();
    c->progressTimer.Reset(opts.progressTimeout / cProgressChecks);
    *socketContext = c;
}

void FileServer::Server::checkProgress(Connection& c)
{
    std::optional<std::pair<off_t, off_t>> shrank; // the size now and the one announced
    {
        std::lock_guard lock(mutex);
        if (c.closed) {
            return;
        }
        const auto now = clock.Now();
        // A kernel that can't tell counts as movement: no cut on a guess.
        if (auto moved = bytesMoved(c.fd); !moved || *moved != c.moved) {
            c.moved = moved.value_or(c.moved);
            c.movedAt = now;
        }
        // MHD would wait for the missing bytes of a shrunk file forever.
        struct stat st {};
        if (c.served && fstatat(AT_FDCWD, c.served->path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && st.st_dev == c.served->dev && st.st_ino == c.served->ino && st.st_size < c.served->size) {
            shrank = {st.st_size, c.served->size};
            cut(lock, c, true);
        } else if (now - c.movedAt >= opts.progressTimeout) {
            cut(lock, c, false);
        } else {
            c.progressTimer.Reset(opts.progressTimeout / cProgressChecks);
        }
    }
    if (shrank) {
        log::Warn("File shrank while served", {{"size", shrank->first}, {"announced", shrank->second}});
    }
}

void FileServer::Server::closed(void** socketContext)
{
    auto* c = static_cast<Connection*>(*socketContext);
    if (c == nullptr) {
        return;
    }
    sync::Timer headerTimer;
    sync::Timer progressTimer;
    {
        std::lock_guard lock(mutex);
        c->closed = true;
        if (stopping && c->fd >= 0) {
            dropUnsent(c->fd);
        }
        headerTimer = std::move(c->headerTimer);
        progressTimer = std::move(c->progressTimer);
    }
    // Outside the lock: going, a timer waits for a running callback, which takes it.
    headerTimer = sync::Timer();
    progressTimer = sync::Timer();
    delete c;
    *socketContext = nullptr;
}

MHD_Result FileServer::Server::onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
    const char*, const char*, size_t* uploadDataSize, void** requestContext)
{
    auto* self = static_cast<Server*>(cls);
    const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* c = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (*requestContext == nullptr) {
        // The header is complete: the time-out is over for this request.
        *requestContext = self;
        if (c != nullptr) {
            std::lock_guard lock(self->mutex);
            c->inRequest = true;
            c->headerTimer.Stop();
        }
        return MHD_YES;
    }
    if (*uploadDataSize != 0) {
        *uploadDataSize = 0; // a body is not asked for and goes unread
        return MHD_YES;
    }
    return self->serve(conn, c, url, method);
}

void FileServer::Server::onCompleted(void* cls, MHD_Connection* conn, void** requestContext, MHD_RequestTerminationCode)
{
    auto* self = static_cast<Server*>(cls);
    if (*requestContext == nullptr) {
        return;
    }
    *requestContext = nullptr;
    if (const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT); info != nullptr) {
        if (auto* c = static_cast<Connection*>(info->socket_context); c != nullptr) {
            std::lock_guard lock(self->mutex);
            c->inRequest = false;
            c->served.reset();
            if (!c->closed) {
                c->headerTimer.Reset(self->opts.headerTimeout); // for the next request, kept alive
            }
        }
    }
}

namespace {

MHD_Result answer(MHD_Connection* conn, unsigned status, std::string_view body, bool allow = false)
{
    auto* resp = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT); // NOLINT: read only
    if (resp == nullptr) {
        return MHD_NO;
    }
    (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow) {
        (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    auto rc = MHD_queue_response(conn, status, resp);
    MHD_destroy_response(resp);
    return rc;
}

// The one file a request may name: a single path component directly inside
// the directory, a regular file with one link, on the directory's file system.
nuverrors::Result<fs::UniqueFd> openServed(const std::string& dir, std::string_view name, struct stat& st)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos) {
        return nuverrors::New("not a file name");
    }
    NUV_TRY_ASSIGN(auto dirFd, fs::Open(dir, O_RDONLY | O_DIRECTORY));
    struct stat dirSt {};
    if (fstat(dirFd.Get(), &dirSt) != 0) {
        return nuverrors::New(sysError("stat", errno));
    }
    // Non-blocking: a FIFO planted here must not hold the thread in open.
    fs::UniqueFd fd(openat(dirFd.Get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return nuverrors::New(sysError("open", errno));
    }
    if (fstat(fd.Get(), &st) != 0) {
        return nuverrors::New(sysError("stat", errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != dirSt.st_dev) {
        return nuverrors::New("not a served file");
    }
    return fd;
}

} // namespace

MHD_Result FileServer::Server::serve(MHD_Connection* conn, Connection* c, std::string_view url, std::string_view method)
{
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        return answer(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", true);
    }
    // An empty path is what a malformed or NUL escape left (see unescape).
    if (url.empty() || url.front() != '/') {
        return answer(conn, MHD_HTTP_BAD_REQUEST, "bad request\n");
    }
    struct stat st {};
    auto fd = openServed(opts.decryptDir, url.substr(1), st);
    if (!fd) {
        log::Debug("File not served", {{"url", url}, {"reason", fd.error().Text()}});
        return answer(conn, MHD_HTTP_NOT_FOUND, "404 page not found\n");
    }
    // Sent with sendfile from the descriptor, which the response owns from here.
    auto* resp = MHD_create_response_from_fd64(static_cast<uint64_t>(st.st_size), fd->Get());
    if (resp == nullptr) {
        return MHD_NO;
    }
    (void)fd->Release();
    if (c != nullptr && method == MHD_HTTP_METHOD_GET) {
        std::lock_guard lock(mutex);
        c->served = Connection::Served {
            fmt::format("{}/{}", opts.decryptDir, url.substr(1)), st.st_dev, st.st_ino, st.st_size};
    }
    (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    auto rc = MHD_queue_response(conn, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return rc;
}

FileServer::FileServer(const Options& opts) : mOptions(opts) {}

nuverrors::Result<std::unique_ptr<FileServer>> FileServer::New(const Options& opts, sync::Clock& clock)
{
    if (auto err = fs::MakeDirs(opts.decryptDir, 0755); err) {
        return nuverrors::Errorf("can't create decrypt dir: {}", err);
    }
    std::unique_ptr<FileServer> fileServer(new FileServer(opts));
    if (opts.fileServerUrl.empty()) {
        return fileServer;
    }

    // A listener that can't start leaves the daemon without file server, never without start-up.
    log::Debug("Start file server", {{"host", opts.fileServerUrl}});
    auto server = std::make_unique<Server>(fileServer->mOptions, clock);
    auto listener = listenOn(opts.fileServerUrl);
    if (!listener) {
        log::Errorf("Can't start local file server: {}", listener.error());
        return fileServer;
    }
    server->port = boundPort(listener->Get());
    server->daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr,
        nullptr, &Server::onRequest, server.get(), MHD_OPTION_LISTEN_SOCKET, listener->Get(),
        MHD_OPTION_THREAD_POOL_SIZE, cThreadPoolSize, MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_NOTIFY_CONNECTION,
        &Server::onConnection, server.get(), MHD_OPTION_NOTIFY_COMPLETED, &Server::onCompleted, server.get(),
        MHD_OPTION_UNESCAPE_CALLBACK, &unescape, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr,
        MHD_OPTION_END);
    if (server->daemon == nullptr) {
        log::Errorf("Can't start local file server: {}", nuverrors::New("can't start HTTP daemon"));
        return fileServer;
    }
    (void)listener->Release(); // the daemon closes it when it stops
    fileServer->mServer = std::move(server);
    return fileServer;
}

FileServer::~FileServer() { (void)Close(); }

uint16_t FileServer::Port() const { return mServer ? mServer->port : 0; }

nuverrors::Result<std::string> FileServer::TranslateURL(bool isLocal, const std::string& url) const
{
    if (isLocal) {
        return url;
    }
    if (mOptions.fileServerUrl.empty()) {
        return ErrNotAvailable;
    }
    NUV_TRY_ASSIGN(auto parsed, cryptutils::ParseURL(url));
    auto name = lastElement(parsed.path);
    std::string out = "http://" + mOptions.fileServerUrl;
    if (name.front() != '/') {
        out += '/';
    }
    out += escape(name, "/");
    if (!parsed.rawQuery.empty()) {
        out += "?" + parsed.rawQuery;
    }
    if (!parsed.fragment.empty()) {
        out += "#" + escape(parsed.fragment, "/?");
    }
    return out;
}

nuverrors::Error FileServer::Close()
{
    if (!mServer) {
        return {};
    }
    auto server = std::move(mServer);
    // Nothing is waited for: every connection is reset as MHD closes it (see
    // closed()), also one in the middle of a response. Quiescing first would
    // race with MHD's own threads over the listener.
    {
        std::lock_guard lock(server->mutex);
        server->stopping = true;
    }
    MHD_stop_daemon(server->daemon);
    return {};
}

} // namespace nuv::fileserver
