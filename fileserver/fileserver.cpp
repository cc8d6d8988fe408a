#include "fileserver/fileserver.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/tcp.h>
#include <malloc.h>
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
// How often within the shorter of the two progress bounds a connection is looked at.
constexpr int cProgressChecks = 5;
// Connections that must have closed, with at most a quarter of the most open
// at once left, before what they held in the allocator is given back: a
// burst, not the coming and going of a few managers.
constexpr size_t cTrimAfterBurst = 64;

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

// What the kernel counts of a connection, whether MHD has read the bytes or not.
struct Flow {
    uint64_t acked = 0;    // of ours, acknowledged by the peer
    uint64_t received = 0; // from the peer
    bool queued = false;   // bytes of ours the peer has not acknowledged yet
};

// None when the kernel can't tell.
std::optional<Flow> flowOf(int fd)
{
    tcp_info info {};
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes)) {
        return std::nullopt;
    }
    return Flow {
        info.tcpi_bytes_acked, info.tcpi_bytes_received, info.tcpi_unacked != 0 || info.tcpi_notsent_bytes != 0};
}

} // namespace

// One TCP connection of the daemon; its fields are guarded by Server::mutex.
struct Connection {
    int fd = -1;
    bool closed = false;    // MHD is about to close the socket
    bool inRequest = false; // the request header is in, the response not yet done
    sync::Timer headerTimer;
    bool responding = false; // a response is queued and not yet done
    sync::Timer progressTimer;
    Flow flow;               // when last looked at
    sync::TimePoint movedAt; // when the flow that counts last moved
    // While a file is sent: its path, identity and where the part sent ends. Looked
    // up by path, which costs no descriptor per connection; a file renamed away
    // meanwhile is left to the progress rule.
    struct Served {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t end = 0;
    };
    std::optional<Served> served;
};

struct FileServer::Server {
    Server(const Options& o, sync::Clock& c) : opts(o), clock(c) {}

    const Options& opts;
    sync::Clock& clock;
    MHD_Daemon* daemon = nullptr;
    uint16_t port = 0;
    // Guards stopping, the counts of connections and the fields of every Connection.
    std::mutex mutex;
    bool stopping = false;       // Close has begun
    size_t openCount = 0;        // connections MHD has told of and not yet closed
    size_t peakSinceTrim = 0;    // the most open at once since the allocator was last trimmed
    size_t closedSinceTrim = 0;  // connections closed since then
    bool trimmedInBurst = false; // trimmed since none was last open

    static void onConnection(
        void* cls, MHD_Connection* conn, void** socketContext, MHD_ConnectionNotificationCode code);
    static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
        const char* version, const char* uploadData, size_t* uploadDataSize, void** requestContext);
    static void onCompleted(void* cls, MHD_Connection* conn, void** requestContext, MHD_RequestTerminationCode code);

    void started(MHD_Connection* conn, void** socketContext);
    void closed(void** socketContext);
    void checkProgress(Connection& c);
    sync::Duration lookInterval() const
    {
        return std::min<sync::Duration>(opts.progressTimeout, opts.readerTimeout) / cProgressChecks;
    }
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
    if (c->fd >= 0 && opts.sendBufferSize > 0) {
        (void)setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &opts.sendBufferSize, sizeof(opts.sendBufferSize));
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
    c->flow = c->fd >= 0 ? flowOf(c->fd).value_or(Flow {}) : Flow {};
    c->movedAt = clock.Now();
    c->progressTimer.Reset(lookInterval());
    {
        std::lock_guard lock(mutex);
        peakSinceTrim = std::max(peakSinceTrim, ++openCount);
    }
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
        // While the client has bytes of ours to take, only its taking them
        // counts: bytes it sends meanwhile are not reading. The kernel, not
        // MHD, tells whether they were taken, so a window that opens again
        // counts at once. A kernel that can't tell counts as movement: no cut
        // on a guess.
        const auto flow = flowOf(c.fd);
        const bool owed = c.responding || (flow && flow->queued);
        if (!flow || flow->acked != c.flow.acked || (!owed && flow->received != c.flow.received)) {
            c.movedAt = now;
        }
        c.flow = flow.value_or(c.flow);
        const auto bound = owed ? opts.readerTimeout : opts.progressTimeout;
        // MHD would wait for the missing bytes of a shrunk file forever.
        struct stat st {};
        if (c.served && fstatat(AT_FDCWD, c.served->path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && st.st_dev == c.served->dev && st.st_ino == c.served->ino && st.st_size < c.served->end) {
            shrank = {st.st_size, c.served->end};
            cut(lock, c, true);
        } else if (now - c.movedAt >= bound) {
            cut(lock, c, false);
        } else {
            c.progressTimer.Reset(lookInterval());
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
    bool burstOver = false;
    {
        std::lock_guard lock(mutex);
        c->closed = true;
        if (stopping && c->fd >= 0) {
            dropUnsent(c->fd);
        }
        headerTimer = std::move(c->headerTimer);
        progressTimer = std::move(c->progressTimer);
        --openCount;
        ++closedSinceTrim;
        // Once most of a burst is gone, and again when its last ones went.
        const bool mostlyOver = closedSinceTrim >= cTrimAfterBurst && openCount <= peakSinceTrim / 4;
        const bool lastOfBurst = openCount == 0 && trimmedInBurst;
        if (!stopping && (mostlyOver || lastOfBurst)) {
            burstOver = true;
            closedSinceTrim = 0;
            peakSinceTrim = openCount;
        }
        trimmedInBurst = openCount != 0 && (trimmedInBurst || burstOver);
    }
    // Outside the lock: going, a timer waits for a running callback, which takes it.
    headerTimer = sync::Timer();
    progressTimer = sync::Timer();
    delete c;
    *socketContext = nullptr;
    if (burstOver) {
        // The connections' pools and buffers were freed on MHD's threads, each
        // into its own arena, where they would stay with the pages they touched.
        (void)malloc_trim(0);
    }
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
            c->responding = false;
            c->served.reset();
            if (!c->closed) {
                c->headerTimer.Reset(self->opts.headerTimeout); // for the next request, kept alive
            }
        }
    }
}

namespace {

struct Header {
    const char* name;
    std::string value;
};

MHD_Result answer(
    MHD_Connection* conn, unsigned status, std::string_view body, std::initializer_list<Header> headers = {})
{
    auto* resp = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT); // NOLINT: read only
    if (resp == nullptr) {
        return MHD_NO;
    }
    (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    for (const auto& h : headers) {
        (void)MHD_add_response_header(resp, h.name, h.value.c_str());
    }
    auto rc = MHD_queue_response(conn, status, resp);
    MHD_destroy_response(resp);
    return rc;
}

// The digits of a range bound; a number too large for 64 bits saturates (it
// lies past the end of any file). None unless it is digits only.
std::optional<uint64_t> rangeBound(std::string_view digits)
{
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return std::nullopt;
    }
    uint64_t n = 0;
    if (auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n); ec != std::errc {}) {
        return UINT64_MAX;
    }
    return n;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

struct Part {
    uint64_t first = 0;
    uint64_t length = 0;
};

// The part of a file of size bytes that a Range header asks for: none for the
// whole file (another unit, several ranges, a malformed range, an empty file),
// a part of length 0 when no byte of the file is in the range.
std::optional<Part> pickRange(std::string_view header, uint64_t size)
{
    header = trimBlanks(header);
    constexpr std::string_view cUnit = "bytes=";
    if (header.size() < cUnit.size() || size == 0
        || !std::equal(cUnit.begin(), cUnit.end(), header.begin(),
            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        return std::nullopt;
    }
    auto spec = trimBlanks(header.substr(cUnit.size()));
    auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return std::nullopt;
    }
    auto firstText = trimBlanks(spec.substr(0, dash));
    auto lastText = trimBlanks(spec.substr(dash + 1));
    if (firstText.empty()) { // the last n bytes
        auto n = rangeBound(lastText);
        if (!n) {
            return std::nullopt;
        }
        auto length = std::min(*n, size);
        return Part {size - length, length};
    }
    auto first = rangeBound(firstText);
    auto last = lastText.empty() ? std::optional<uint64_t>(UINT64_MAX) : rangeBound(lastText);
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    if (*first >= size) {
        return Part {*first, 0};
    }
    return Part {*first, std::min(*last, size - 1) - *first + 1};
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
    if (c != nullptr) {
        std::lock_guard lock(mutex);
        c->responding = true; // from here on the client owes us reading, not bytes
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        return answer(
            conn, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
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
    const auto size = static_cast<uint64_t>(st.st_size);
    // A validator in If-Range can't match, as none is sent: the whole file then.
    std::optional<Part> part;
    if (const char* range = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
        range != nullptr && MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE) == nullptr) {
        part = pickRange(range, size);
    }
    if (part && part->length == 0) {
        return answer(conn, MHD_HTTP_RANGE_NOT_SATISFIABLE, "range not satisfiable\n",
            {{MHD_HTTP_HEADER_CONTENT_RANGE, fmt::format("bytes */{}", size)}});
    }
    const auto sent = part.value_or(Part {0, size});
    // Sent with sendfile from the descriptor, which the response owns from here.
    auto* resp = MHD_create_response_from_fd_at_offset64(sent.length, fd->Get(), sent.first);
    if (resp == nullptr) {
        return MHD_NO;
    }
    (void)fd->Release();
    if (c != nullptr && method == MHD_HTTP_METHOD_GET) {
        std::lock_guard lock(mutex);
        c->served = Connection::Served {fmt::format("{}/{}", opts.decryptDir, url.substr(1)), st.st_dev, st.st_ino,
            static_cast<off_t>(sent.first + sent.length)};
    }
    (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    if (part) {
        (void)MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_RANGE,
            fmt::format("bytes {}-{}/{}", sent.first, sent.first + sent.length - 1, size).c_str());
    }
    auto rc = MHD_queue_response(conn, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, resp);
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
