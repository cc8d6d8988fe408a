#include "fileserver/fileserver.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/fs/fs.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/loopback.hpp"
#include "testing/process.hpp"

namespace nuv::fileserver {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// A socket's reads end after this much real time at the latest: a fault fails, never hangs.
constexpr auto cReadBound = 20s;

// rcvbuf: a small receive buffer, for a client that stops reading, set before
// connecting so that the window it offers stays small; mss: the segment size
// it announces, a LAN's instead of the loopback's 64 KiB.
fs::UniqueFd Dial(uint16_t port, int rcvbuf = 0, int mss = 0)
{
    fs::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    timeval tv {.tv_sec = cReadBound.count(), .tv_usec = 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (rcvbuf != 0) {
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    if (mss != 0) {
        EXPECT_EQ(setsockopt(fd.Get(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)), 0) << std::strerror(errno);
    }
    auto addr = testing::LoopbackAddress(port);
    EXPECT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    return fd;
}

void SendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

enum class End { Closed, Reset, Open };

// Reads until the peer closes or resets; Open when the read bound ran out first.
End ReadToEnd(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        auto n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) {
            return End::Closed;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? End::Open : End::Reset;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request as written (method and target taken byte for byte, headers
// each ending in CRLF), on a connection of its own.
Reply Request(uint16_t port, const std::string& method, const std::string& target, const std::string& headers = "")
{
    auto fd = Dial(port);
    SendAll(fd.Get(), method + " " + target + " HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n" + headers + "\r\n");
    std::string raw;
    EXPECT_EQ(ReadToEnd(fd.Get(), raw), End::Closed);
    Reply reply;
    auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        ADD_FAILURE() << "not an HTTP reply: " << raw.substr(0, 200);
        return reply;
    }
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, end);
    reply.body = raw.substr(end + 4);
    return reply;
}

// Open in both directions, whether data waits unread or not: neither an end
// of stream nor a reset has come.
bool StillOpen(int fd)
{
    tcp_info info {};
    socklen_t len = sizeof(info);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// Waits, reading nothing, for the server to end each connection (close or
// reset it); gives up once bound of real time passes with no further end.
// Returns those still open.
std::vector<int> StillOpenAfter(std::vector<int> fds, std::chrono::milliseconds bound)
{
    while (!fds.empty()) {
        std::vector<pollfd> polls;
        for (int fd : fds) {
            polls.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
        }
        if (poll(polls.data(), polls.size(), static_cast<int>(bound.count())) <= 0) {
            break;
        }
        fds.clear();
        for (const auto& p : polls) {
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
                fds.push_back(p.fd);
            }
        }
    }
    return fds;
}

// Looks the progress rule takes at most to see a stuck connection: the kernel
// may still move a last acknowledgement or window in real time, later than the
// first look, which puts the cut off by a look.
constexpr int cLooks = 3;

constexpr int cSmallRcvbuf = 4096;

// A sparse file of size bytes: no disk, only the page cache.
void WriteSparse(const std::string& path, off_t size)
{
    testing::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Waits, reading nothing, until the head and a first part of the body are in
// (more than a head, less than a small buffer): the server has sent what the
// client's window takes, and from here it can send no more.
void WaitForBody(int fd)
{
    char buf[512];
    ASSERT_EQ(recv(fd, buf, sizeof(buf), MSG_PEEK | MSG_WAITALL), ssize_t(sizeof(buf)));
    // A delayed acknowledgement would be movement some real time later: send it now.
    int one = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one)), 0);
}

// A client that asks for a file and then stops reading.
fs::UniqueFd StopReading(uint16_t port, const std::string& name)
{
    auto fd = Dial(port, cSmallRcvbuf);
    SendAll(fd.Get(), "GET /" + name + " HTTP/1.1\r\nHost: unit\r\n\r\n");
    WaitForBody(fd.Get());
    return fd;
}

class FileServerTest : public ::testing::Test {
protected:
    std::unique_ptr<FileServer> Start(Options opts = {})
    {
        if (opts.decryptDir.empty()) {
            opts.decryptDir = mDir / "decrypt";
        }
        if (opts.fileServerUrl.empty()) {
            opts.fileServerUrl = "127.0.0.1:0";
        }
        auto server = FileServer::New(opts, mClock);
        EXPECT_TRUE(server.has_value()) << server.error().Message();
        if (!server) {
            return nullptr;
        }
        EXPECT_NE((*server)->Port(), 0);
        return std::move(*server);
    }

    testing::TempDir mDir;
    sync::ManualClock mClock;
};

TEST_F(FileServerTest, TranslatesURLsForRemoteManagers)
{
    const struct {
        const char* url;
        const char* want;
    } cases[] = {
        {"file:///var/nuv/decrypt/sub/abc.dec", "http://127.0.0.1:0/abc.dec"},
        {"file:///var/nuv/decrypt/abc.dec?ttl=5#part", "http://127.0.0.1:0/abc.dec?ttl=5#part"},
        {"file:///var/nuv/decrypt/a%20b.dec", "http://127.0.0.1:0/a%20b.dec"},
        {"file:///var/nuv/decrypt/dir/", "http://127.0.0.1:0/dir"},
        {"http://other:80/x/y.bin", "http://127.0.0.1:0/y.bin"},
    };
    auto server = Start();
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto local = server->TranslateURL(true, c.url);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(*local, c.url);
        auto remote = server->TranslateURL(false, c.url);
        ASSERT_TRUE(remote.has_value()) << remote.error().Message();
        EXPECT_EQ(*remote, c.want);
    }
    EXPECT_FALSE(server->TranslateURL(false, "file:///bad%zz").has_value());
}

TEST_F(FileServerTest, WithoutAddressThereIsNoServer)
{
    auto decrypt = mDir / "a/b/decrypt";
    Options opts;
    opts.decryptDir = decrypt;
    auto server = FileServer::New(opts, mClock);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    struct stat st {};
    ASSERT_EQ(stat(decrypt.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ((*server)->Port(), 0);

    auto local = (*server)->TranslateURL(true, "file:///x/y.dec");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, "file:///x/y.dec");
    auto remote = (*server)->TranslateURL(false, "file:///x/y.dec");
    ASSERT_FALSE(remote.has_value());
    EXPECT_TRUE(nuverrors::Is(remote.error(), ErrNotAvailable));
    EXPECT_EQ(remote.error().Text(), "file server not available");
    EXPECT_FALSE((*server)->Close());
}

TEST_F(FileServerTest, DecryptDirThatCannotBeMadeFailsNew)
{
    testing::WriteFile(mDir / "file", "x");
    auto server = FileServer::New(Options {mDir / "file/decrypt", "127.0.0.1:0"}, mClock);
    EXPECT_FALSE(server.has_value());
}

TEST_F(FileServerTest, ServesOnlyRegularFilesDirectlyInside)
{
    auto decrypt = mDir / "decrypt";
    testing::WriteFile(decrypt + "/pkg.dec", "package");
    testing::WriteFile(decrypt + "/sub/inner.dec", "inner");
    testing::WriteFile(mDir / "secret", "secret");
    ASSERT_EQ(symlink("../secret", (decrypt + "/link").c_str()), 0);
    ASSERT_EQ(link((mDir / "secret").c_str(), (decrypt + "/hard").c_str()), 0);
    ASSERT_EQ(mkfifo((decrypt + "/fifo").c_str(), 0644), 0);
    auto server = Start();
    ASSERT_TRUE(server);

    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/pkg.dec", 200},
        {"/pkg.dec?ttl=5", 200},
        {"/%70kg.dec", 200},
        {"/../secret", 404},
        {"/%2e%2e/secret", 404},
        {"/%2e%2e%2fsecret", 404},
        {"/..", 404},
        {"//etc/passwd", 404},
        {"/sub/inner.dec", 404},
        {"/sub", 404},
        {"/", 404},
        {"/link", 404},
        {"/hard", 404},
        {"/fifo", 404},
        {"/missing", 404},
        {"/pkg.dec%00.txt", 400},
        {"/pkg.dec%zz", 400},
        {"pkg.dec", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = Request(server->Port(), "GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "package");
        } else {
            EXPECT_EQ(reply.body.find("secret"), std::string::npos);
            EXPECT_EQ(reply.body.find("inner"), std::string::npos);
        }
    }
}

TEST_F(FileServerTest, AnswersGetAndHeadOnly)
{
    testing::WriteFile(mDir / "decrypt/pkg.dec", "package");
    auto server = Start();
    ASSERT_TRUE(server);

    auto head = Request(server->Port(), "HEAD", "/pkg.dec");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Length: 7"), std::string::npos) << head.head;
    EXPECT_EQ(head.body, "");

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto reply = Request(server->Port(), method, "/pkg.dec");
        EXPECT_EQ(reply.status, 405);
        EXPECT_NE(reply.head.find("Allow: GET, HEAD"), std::string::npos) << reply.head;
    }
    EXPECT_EQ(testing::ReadFile(mDir / "decrypt/pkg.dec"), "package");
}

// The value of a header in a reply's head; empty when it is missing.
std::string HeaderValue(const std::string& head, const std::string& name)
{
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(FileServerTest, AnswersASingleRangeWithItsPart)
{
    testing::WriteFile(mDir / "decrypt/pkg.dec", "0123456789");
    testing::WriteFile(mDir / "decrypt/empty.dec", "");
    auto server = Start();
    ASSERT_TRUE(server);

    const struct {
        const char* target;
        const char* headers;
        int status;
        const char* contentRange; // "": none
        const char* body;
    } cases[] = {
        {"/pkg.dec", "Range: bytes=2-5\r\n", 206, "bytes 2-5/10", "2345"},
        {"/pkg.dec", "Range: bytes=7-\r\n", 206, "bytes 7-9/10", "789"},
        {"/pkg.dec", "Range: bytes=0-0\r\n", 206, "bytes 0-0/10", "0"},
        {"/pkg.dec", "Range: bytes=-3\r\n", 206, "bytes 7-9/10", "789"},
        {"/pkg.dec", "Range: bytes=-20\r\n", 206, "bytes 0-9/10", "0123456789"},
        {"/pkg.dec", "Range: bytes=5-100\r\n", 206, "bytes 5-9/10", "56789"},
        {"/pkg.dec", "Range: bytes=5-99999999999999999999999\r\n", 206, "bytes 5-9/10", "56789"},
        {"/pkg.dec", "Range: Bytes= 1-2 \r\n", 206, "bytes 1-2/10", "12"},
        {"/pkg.dec", "Range: bytes=10-\r\n", 416, "bytes */10", "range not satisfiable\n"},
        {"/pkg.dec", "Range: bytes=99999999999999999999999-\r\n", 416, "bytes */10", "range not satisfiable\n"},
        {"/pkg.dec", "Range: bytes=-0\r\n", 416, "bytes */10", "range not satisfiable\n"},
        // Not one range of bytes that can be read: the whole file.
        {"/pkg.dec", "Range: bytes=5-2\r\n", 200, "", "0123456789"},
        {"/pkg.dec", "Range: bytes=0-1,4-5\r\n", 200, "", "0123456789"},
        {"/pkg.dec", "Range: items=0-1\r\n", 200, "", "0123456789"},
        {"/pkg.dec", "Range: bytes=x-\r\n", 200, "", "0123456789"},
        {"/pkg.dec", "Range: bytes=+1-2\r\n", 200, "", "0123456789"},
        {"/pkg.dec", "Range: bytes=2-5\r\nIf-Range: \"v1\"\r\n", 200, "", "0123456789"},
        {"/empty.dec", "Range: bytes=0-\r\n", 200, "", ""},
        {"/pkg.dec", "", 200, "", "0123456789"},
        {"/missing", "Range: bytes=0-1\r\n", 404, "", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.headers);
        auto get = Request(server->Port(), "GET", c.target, c.headers);
        EXPECT_EQ(get.status, c.status);
        EXPECT_EQ(HeaderValue(get.head, "Content-Range"), c.contentRange) << get.head;
        EXPECT_EQ(get.body, c.body);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(HeaderValue(get.head, "Accept-Ranges"), "bytes") << get.head;
            // HEAD: the same head, no body.
            auto head = Request(server->Port(), "HEAD", c.target, c.headers);
            EXPECT_EQ(head.status, c.status);
            EXPECT_EQ(HeaderValue(head.head, "Content-Range"), c.contentRange) << head.head;
            EXPECT_EQ(HeaderValue(head.head, "Content-Length"), std::to_string(std::string_view(c.body).size()));
            EXPECT_EQ(head.body, "");
        }
    }
}

// A client cut halfway resumes where it was, also past what 32 bits count.
TEST_F(FileServerTest, ResumesALargeFileByRange)
{
    constexpr off_t cSize = (off_t(5) << 30) + 3;
    const auto path = mDir / "decrypt/big.dec";
    WriteSparse(path, cSize);
    {
        fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.Get(), "tail", 4, cSize - 4), 4);
    }
    auto server = Start();
    ASSERT_TRUE(server);

    auto reply = Request(server->Port(), "GET", "/big.dec", "Range: bytes=" + std::to_string(cSize - 6) + "-\r\n");
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(HeaderValue(reply.head, "Content-Range"),
        "bytes " + std::to_string(cSize - 6) + "-" + std::to_string(cSize - 1) + "/" + std::to_string(cSize));
    EXPECT_EQ(reply.body, std::string("\0\0tail", 6));
}

TEST_F(FileServerTest, StreamsALargeFileWithFlatMemory)
{
    constexpr off_t cSize = off_t(256) << 20;
    auto path = mDir / "decrypt/big.dec";
    testing::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), cSize), 0); // sparse: no disk, only the page cache
    auto server = Start();
    ASSERT_TRUE(server);

    auto fd = Dial(server->Port());
    SendAll(fd.Get(), "GET /big.dec HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
    const long before = testing::ResidentKiB();
    long peak = before;
    uint64_t received = 0;
    std::string head;
    std::vector<char> buf(64 << 10);
    uint64_t nextSample = 0;
    for (;;) {
        auto n = recv(fd.Get(), buf.data(), buf.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno);
        if (n == 0) {
            break;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        if (head.find("\r\n\r\n") == std::string::npos) {
            head.append(chunk);
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            received += head.size() - end - 4;
            head.resize(end + 4);
        } else {
            received += chunk.size();
        }
        if (received >= nextSample) {
            peak = std::max(peak, testing::ResidentKiB());
            nextSample += 8 << 20;
        }
    }
    EXPECT_EQ(received, static_cast<uint64_t>(cSize));
    EXPECT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
    // The file goes from the page cache to the socket: nothing near its size is held.
    EXPECT_LT(peak - before, 32 << 10) << "resident memory grew by " << (peak - before) << " KiB";
}

TEST_F(FileServerTest, ClosesConnectionsWithoutHeaderInTime)
{
    testing::WriteFile(mDir / "decrypt/pkg.dec", "package");
    Options opts;
    opts.headerTimeout = 5s;
    auto server = Start(opts);
    ASSERT_TRUE(server);

    auto slow = Dial(server->Port());
    SendAll(slow.Get(), "GET /pkg.dec HTTP/1.1\r\nHost: un");
    ASSERT_FALSE(mClock.WaitForTimers(2));
    mClock.Advance(5s - 1ms);
    EXPECT_TRUE(StillOpen(slow.Get()));

    // A complete request before the deadline is answered, whatever the clock does afterwards.
    auto quick = Dial(server->Port());
    ASSERT_FALSE(mClock.WaitForTimers(4));
    SendAll(quick.Get(), "GET /pkg.dec HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
    std::string quickReply;
    // Wait for the answer's first bytes before the clock moves on.
    char first;
    ASSERT_EQ(recv(quick.Get(), &first, 1, MSG_PEEK), 1);

    mClock.Advance(1ms);
    std::string rest;
    EXPECT_EQ(ReadToEnd(slow.Get(), rest), End::Closed);
    EXPECT_EQ(rest, "");

    EXPECT_EQ(ReadToEnd(quick.Get(), quickReply), End::Closed);
    EXPECT_NE(quickReply.find("\r\n\r\npackage"), std::string::npos) << quickReply;
}

TEST_F(FileServerTest, AddressInUseIsLoggedAndTheDaemonGoesOn)
{
    const auto listening = testing::ListenOnLoopback(1);
    fs::UniqueFd taken(listening.fd);
    ASSERT_GE(taken.Get(), 0);
    auto url = "127.0.0.1:" + std::to_string(listening.port);

    testing::LogCapture logs;
    auto server = FileServer::New(Options {mDir / "decrypt", url}, mClock);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    auto text = logs.Text();
    EXPECT_NE(text.find("Start file server"), std::string::npos) << text;
    EXPECT_NE(text.find("host=" + url), std::string::npos) << text;
    EXPECT_NE(text.find("Can't start local file server: listen tcp " + url), std::string::npos) << text;
    EXPECT_EQ((*server)->Port(), 0);

    auto remote = (*server)->TranslateURL(false, "file:///d/pkg.dec");
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(*remote, "http://" + url + "/pkg.dec");
    EXPECT_FALSE((*server)->Close());
}

TEST_F(FileServerTest, CloseCutsRequestsInProgressAtOnce)
{
    constexpr off_t cSize = off_t(64) << 20;
    WriteSparse(mDir / "decrypt/big.dec", cSize);
    auto server = Start();
    ASSERT_TRUE(server);

    auto idle = Dial(server->Port());
    SendAll(idle.Get(), "HEAD /big.dec HTTP/1.1\r\nHost: unit\r\n\r\n");
    char c;
    ASSERT_EQ(recv(idle.Get(), &c, 1, MSG_PEEK), 1);
    std::vector<fs::UniqueFd> stalled;
    for (int i = 0; i < 50; ++i) {
        stalled.push_back(StopReading(server->Port(), "big.dec"));
    }

    // No time passes on the clock: Close waits for none of them.
    {
        testing::Deadline deadline("Close with 50 clients that stopped reading");
        EXPECT_FALSE(server->Close());
    }
    for (auto& fd : stalled) {
        // Reset: nothing more of the file is left for the kernel to send.
        std::string rest;
        EXPECT_EQ(ReadToEnd(fd.Get(), rest), End::Reset);
        EXPECT_LT(rest.size(), static_cast<size_t>(cSize));
    }
    std::string rest;
    EXPECT_NE(ReadToEnd(idle.Get(), rest), End::Open);
    EXPECT_EQ(server->Port(), 0);
    EXPECT_FALSE(server->Close());
}

TEST_F(FileServerTest, ClosesConnectionsOnWhichNothingMoves)
{
    Options opts;
    opts.decryptDir = mDir / "decrypt";
    opts.fileServerUrl = "127.0.0.1:0";
    opts.headerTimeout = 24h; // only the progress rule may cut
    opts.progressTimeout = 5s;
    opts.readerTimeout = 30s;
    // Cut after the reader bound: one that owes us reading; after the progress
    // bound: one that owes us bytes.
    const struct {
        const char* name;
        std::string request;
        int rcvbuf;
        std::chrono::nanoseconds bound;
    } cases[] = {
        {"stops reading", "GET /big.dec HTTP/1.1\r\nHost: unit\r\n\r\n", cSmallRcvbuf, opts.readerTimeout},
        {"stops reading a range", "GET /big.dec HTTP/1.1\r\nHost: unit\r\nRange: bytes=4096-\r\n\r\n", cSmallRcvbuf,
            opts.readerTimeout},
        {"announced body never sent", "POST /pkg.dec HTTP/1.1\r\nHost: unit\r\nContent-Length: 1000\r\n\r\n", 0,
            opts.progressTimeout},
        {"body stops halfway",
            "PUT /pkg.dec HTTP/1.1\r\nHost: unit\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'), 0,
            opts.progressTimeout},
        {"GET announcing a body", "GET /pkg.dec HTTP/1.1\r\nHost: unit\r\nContent-Length: 10\r\n\r\n", 0,
            opts.progressTimeout},
    };
    WriteSparse(mDir / "decrypt/big.dec", off_t(64) << 20);
    testing::WriteFile(mDir / "decrypt/pkg.dec", "package");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::ManualClock clock;
        auto made = FileServer::New(opts, clock);
        ASSERT_TRUE(made.has_value());
        auto& server = *made;
        ASSERT_NE(server->Port(), 0);

        auto fd = Dial(server->Port(), c.rcvbuf);
        ASSERT_FALSE(clock.WaitForTimers(2)); // taken in: what it sends from now on is movement
        SendAll(fd.Get(), c.request);
        if (c.rcvbuf != 0) {
            WaitForBody(fd.Get());
        }
        // The first look sees the request come in; from there on nothing moves.
        clock.Advance(1s);
        clock.Advance(c.bound - 1ms);
        EXPECT_TRUE(StillOpen(fd.Get()));
        std::vector<int> open {fd.Get()};
        for (int look = 0; look < cLooks && !open.empty(); ++look) {
            clock.Advance(1s);
            open = StillOpenAfter(open, 2s);
        }
        ASSERT_TRUE(open.empty()) << "still open";
        EXPECT_FALSE(server->Close());
    }
}

TEST_F(FileServerTest, ASlowReaderIsNotCut)
{
    WriteSparse(mDir / "decrypt/big.dec", off_t(64) << 20);
    Options opts;
    opts.progressTimeout = 5s;
    auto server = Start(opts);
    ASSERT_TRUE(server);

    // It sends nothing after its request: what it takes of ours is the movement.
    // Each read is more than its buffer holds, so the server must have seen the
    // client take some of it, and sent more, before the read is done.
    auto fd = Dial(server->Port(), 64 << 10);
    SendAll(fd.Get(), "GET /big.dec HTTP/1.1\r\nHost: unit\r\n\r\n");
    std::vector<char> buf(256 << 10);
    for (int i = 0; i < 20; ++i) {
        mClock.Advance(1s);
        ASSERT_EQ(recv(fd.Get(), buf.data(), buf.size(), MSG_WAITALL), ssize_t(buf.size()))
            << "cut after " << i + 1 << " s";
    }
}

struct Pace {
    size_t bytesPerSecond = 0;
    std::chrono::seconds pauseFor {0};
    int pauseAtPercent = 50; // of the body
};

// Reads the reply to a GET at the pace's rate in the clock's time, each
// second's share at once, pausing once the given share of the body is in;
// returns the body. Fails the test at a cut: a short body, or a reset.
std::string ReadPaced(int fd, sync::ManualClock& clock, const Pace& pace)
{
    std::string raw;
    std::vector<char> buf(pace.bytesPerSecond);
    bool paused = false;
    size_t length = SIZE_MAX;
    for (int second = 0;; ++second) {
        // No more than the body's end: a kept-alive connection sends nothing after it.
        auto want = buf.size();
        if (auto end = raw.find("\r\n\r\n"); length != SIZE_MAX) {
            want = std::min(want, end + 4 + length - raw.size());
        }
        auto n = recv(fd, buf.data(), want, MSG_WAITALL);
        if (n < 0) {
            ADD_FAILURE() << "cut after " << second << " s and " << raw.size() << " bytes: " << std::strerror(errno);
            return "";
        }
        raw.append(buf.data(), static_cast<size_t>(n));
        auto end = raw.find("\r\n\r\n");
        if (length == SIZE_MAX && end != std::string::npos) {
            auto head = raw.substr(0, end);
            EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
            length = std::stoul(HeaderValue(head + "\r\n", "Content-Length"));
        }
        if (n == 0 || (length != SIZE_MAX && raw.size() - end - 4 >= length)) {
            break;
        }
        if (!paused && length != SIZE_MAX && raw.size() - end - 4 >= length / 100 * pace.pauseAtPercent) {
            paused = true;
            for (auto s = 0s; s < pace.pauseFor; s += 1s) {
                clock.Advance(1s);
            }
        }
        clock.Advance(1s);
    }
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no head in " << raw.size() << " bytes";
        return "";
    }
    return raw.substr(end + 4);
}

TEST_F(FileServerTest, SlowReadersFinish)
{
    // Both ends' socket buffers small, the file several times what they hold
    // together; a receive buffer of a few times the rate keeps a window shut
    // for seconds while its reader goes on.
    constexpr int cBuffer = 8 << 10;
    constexpr size_t cSize = 1024 << 10;
    constexpr int cLanMSS = 1448;
    std::string content(cSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 23);
    }
    testing::WriteFile(mDir / "decrypt/pkg.dec", content);
    const struct {
        const char* name;
        Pace pace;
        bool keepAlive;
        int rcvbuf = cBuffer;
    } cases[] = {
        {"1 KiB/s", {1 << 10, 0s}, false},
        {"4 KiB/s", {4 << 10, 0s}, false, 32 << 10},
        {"8 KiB/s, the kernel's receive buffer", {8 << 10, 0s}, false, 0},
        {"4 KiB/s, pausing 6 s midway", {4 << 10, 6s}, false},
        {"4 KiB/s, pausing 12 s midway", {4 << 10, 12s}, false},
        // The server is done with the response, the rest of it waits in the
        // sockets; where the window shuts then varies, hence a few points.
        {"kept alive, pausing 12 s with 6 % left", {1 << 10, 12s, 94}, true},
        {"kept alive, pausing 12 s with 4 % left", {1 << 10, 12s, 96}, true},
        {"kept alive, pausing 12 s with 2 % left", {1 << 10, 12s, 98}, true},
        {"kept alive, pausing 12 s with 1 % left", {1 << 10, 12s, 99}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync::ManualClock clock;
        Options opts;
        opts.decryptDir = mDir / "decrypt";
        opts.fileServerUrl = "127.0.0.1:0";
        opts.sendBufferSize = cBuffer;
        opts.headerTimeout = 24h; // only the progress rule may cut, also the tail of a kept-alive response
        auto made = FileServer::New(opts, clock);
        ASSERT_TRUE(made.has_value());
        auto& server = *made;

        auto fd = Dial(server->Port(), c.rcvbuf, cLanMSS);
        ASSERT_FALSE(clock.WaitForTimers(2));
        SendAll(fd.Get(), std::string("GET /pkg.dec HTTP/1.1\r\nHost: unit\r\n")
                              + (c.keepAlive ? "" : "Connection: close\r\n") + "\r\n");
        auto body = ReadPaced(fd.Get(), clock, c.pace);
        EXPECT_EQ(body.size(), content.size());
        EXPECT_TRUE(body == content);
        EXPECT_FALSE(server->Close());
    }
}

TEST_F(FileServerTest, EndsAResponseWhoseFileShrinks)
{
    constexpr off_t cSize = off_t(64) << 20;
    const auto path = mDir / "decrypt/big.dec";
    WriteSparse(path, cSize);
    auto server = Start();
    ASSERT_TRUE(server);

    auto fd = StopReading(server->Port(), "big.dec");
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    mClock.Advance(1s); // one look, well short of the progress time-out
    // The client gets what was sent and then the end: a short body.
    std::string raw;
    EXPECT_EQ(ReadToEnd(fd.Get(), raw), End::Closed);
    auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(raw.substr(0, end).find("Content-Length: 67108864"), std::string::npos);
    EXPECT_LT(raw.size() - end - 4, static_cast<size_t>(cSize));
}

// The fds of a thousand clients and their server ends: the soft limit goes up
// to the hard one while the test runs.
class RaisedFdLimit {
public:
    RaisedFdLimit()
    {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        rlimit raised = mSaved;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedFdLimit() { setrlimit(RLIMIT_NOFILE, &mSaved); }
    rlim_t Soft() const
    {
        rlimit now {};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit mSaved {};
};

TEST_F(FileServerTest, AThousandStuckClientsLeaveRoomForAGet)
{
    RaisedFdLimit fds;
    // Each stuck client: its socket, the server's end, and for a file its descriptor.
    ASSERT_GE(fds.Soft(), 2500u) << "the test needs that many descriptors";
    WriteSparse(mDir / "decrypt/big.dec", off_t(64) << 20);
    testing::WriteFile(mDir / "decrypt/pkg.dec", "package");
    auto server = Start();
    ASSERT_TRUE(server);

    // All taken in first, each with its two timers: what they send from then on is movement.
    std::vector<fs::UniqueFd> stuck;
    for (size_t i = 0; i < 1000; ++i) {
        stuck.push_back(Dial(server->Port(), i % 3 == 0 ? cSmallRcvbuf : 0));
        ASSERT_FALSE(mClock.WaitForTimers(2 * (i + 1)));
    }
    for (size_t i = 0; i < stuck.size(); ++i) {
        const int fd = stuck[i].Get();
        switch (i % 3) {
        case 0: { // the full request, then no more reading
            SendAll(fd, "GET /big.dec HTTP/1.1\r\nHost: unit\r\n\r\n");
            WaitForBody(fd);
            break;
        }
        case 1: // a body announced and never sent
            SendAll(fd, "POST /pkg.dec HTTP/1.1\r\nHost: unit\r\nContent-Length: 99\r\n\r\n");
            break;
        default: // half a header
            SendAll(fd, "GET /pkg.dec HTTP/1.1\r\nHo");
        }
    }

    const auto asked = std::chrono::steady_clock::now();
    auto reply = Request(server->Port(), "GET", "/pkg.dec");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "package");
    RecordProperty("get_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    std::vector<int> open;
    for (const auto& fd : stuck) {
        open.push_back(fd.Get());
    }
    // Those that owe bytes go after the progress bound, those that stopped reading after the reader bound.
    const Options defaults;
    mClock.Advance(1s);
    for (int look = 0; look < cLooks && !open.empty(); ++look) {
        mClock.Advance(defaults.readerTimeout + 1s);
        open = StillOpenAfter(open, 2s);
    }
    EXPECT_TRUE(open.empty()) << open.size() << " stuck clients still open";
    reply = Request(server->Port(), "GET", "/pkg.dec");
    EXPECT_EQ(reply.body, "package");
}

} // namespace
} // namespace nuv::fileserver
