// What bursts of stuck clients leave behind in the file server: its idle
// anonymous memory (smaps_rollup) before any client, and after each of a
// number of rounds of stuck clients that the server cuts, against the same
// process's figure before the first round. A third of the clients ask for a
// file and stop reading, a third announce a body and never send it, a third
// send half a header; a GET is timed while they are stuck. The clients are
// bare sockets of this process: they hold kernel buffers, not anonymous memory.
//
// Run by hand: build/default/bench/fileserver_burst_bench [clients] [rounds]   (default 2000, 5)
#include <sys/resource.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "common/sync/clock.hpp"
#include "fileserver/fileserver.hpp"
#include "testing/loopback.hpp"
#include "testing/process.hpp"

using namespace nuv;
using namespace std::chrono_literals;

namespace {

long anonymousKiB() { return testing::ProcKiB("/proc/self/smaps_rollup", "Anonymous:"); }

int dial(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4096;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    auto addr = testing::LoopbackAddress(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw bench::Failure {"can't connect to the file server"};
    }
    return fd;
}

void sendAll(int fd, const std::string& text)
{
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        throw bench::Failure {"can't send a request"};
    }
}

// Milliseconds from a GET of the small file to the end of its answer.
double timedGet(uint16_t port)
{
    const auto start = std::chrono::steady_clock::now();
    int fd = dial(port);
    sendAll(fd, "GET /pkg.dec HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
    char buf[4096];
    size_t got = 0;
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) {
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < 1024) {
        throw bench::Failure {"the GET beside the stuck clients got no file"};
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Round {
    long heldKiB = 0; // anonymous memory while all were stuck
    double getMs = 0; // a GET meanwhile
};

// One round: every client stuck, then waits (up to a minute) until the server
// has cut each.
Round burst(uint16_t port, int clients)
{
    std::vector<pollfd> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = dial(port);
        switch (i % 3) {
        case 0:
            sendAll(fd, "GET /big.dec HTTP/1.1\r\nHost: unit\r\n\r\n");
            break;
        case 1:
            sendAll(fd, "POST /pkg.dec HTTP/1.1\r\nHost: unit\r\nContent-Length: 99\r\n\r\n");
            break;
        default:
            sendAll(fd, "GET /pkg.dec HTTP/1.1\r\nHo");
        }
        fds.push_back({.fd = fd, .events = POLLRDHUP, .revents = 0});
    }
    std::this_thread::sleep_for(500ms); // the server takes in the last
    const Round round {anonymousKiB(), timedGet(port)};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    size_t open = fds.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        (void)poll(fds.data(), fds.size(), 1000);
        open = 0;
        for (auto& p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                close(p.fd);
                p.fd = -1;
            }
            open += p.fd >= 0 ? 1 : 0;
        }
    }
    for (auto& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    if (open > 0) {
        std::fprintf(stderr, "%zu clients were not cut within a minute\n", open);
    }
    return round;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int clients = argc > 1 ? std::atoi(argv[1]) : 2000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
        rlimit fdLimit {};
        getrlimit(RLIMIT_NOFILE, &fdLimit);
        fdLimit.rlim_cur = fdLimit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fdLimit);

        bench::TempDir tmp("fileserver-burst-bench");
        bench::writeRandomFile(tmp.path() + "/big.dec", 4 * bench::cMiB);
        bench::writeRandomFile(tmp.path() + "/pkg.dec", 1024);

        fileserver::Options opts;
        opts.decryptDir = tmp.path();
        opts.fileServerUrl = "127.0.0.1:0";
        // Bounds long enough for every client of a round to be taken in before
        // the first is cut, short enough for a round to end in seconds.
        opts.headerTimeout = 10s;
        opts.progressTimeout = 10s;
        opts.readerTimeout = 15s;
        auto server = fileserver::FileServer::New(opts, sync::DefaultClock());
        if (!server || (*server)->Port() == 0) {
            std::fprintf(stderr, "can't start the file server\n");
            return 1;
        }
        std::this_thread::sleep_for(1s);
        const long before = anonymousKiB();
        std::printf("%d rounds of %d stuck clients; anonymous memory idle before: %.1f MiB\n", rounds, clients,
            static_cast<double>(before) / 1024);
        for (int r = 1; r <= rounds; ++r) {
            const auto round = burst((*server)->Port(), clients);
            std::this_thread::sleep_for(2s); // the last closes settle
            const long after = anonymousKiB();
            std::printf("  round %d: %.1f MiB while stuck (a GET beside them %.0f ms), %.1f MiB idle after (ratio to "
                        "before %.2f)\n",
                r, static_cast<double>(round.heldKiB) / 1024, round.getMs, static_cast<double>(after) / 1024,
                static_cast<double>(after) / static_cast<double>(before));
        }
        (void)(*server)->Close();
        return 0;
    } catch (const bench::Failure& f) {
        std::fprintf(stderr, "%s\n", f.what.c_str());
        return 1;
    }
}
