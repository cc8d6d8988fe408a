// What bursts of stuck clients leave behind in the file server: its idle
// anonymous memory (smaps_rollup) before any client, and after each of a
// number of rounds of stuck clients that the server cuts, against the same
// process's figure before the first round. A third of the clients ask for a
// file and stop reading, a third announce a body and never send it, a third
// send half a header. The clients are bare sockets of this process: they hold
// kernel buffers, not anonymous memory.
//
// Run by hand: build/default/bench/fileserver_burst_bench [clients] [rounds]   (default 2000, 5)
#include <sys/resource.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "common/sync/clock.hpp"
#include "fileserver/fileserver.hpp"
#include "testing/loopback.hpp"

using namespace nuv;
using namespace std::chrono_literals;

namespace {

// Anonymous memory of this process in KiB.
long anonymousKiB()
{
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string key; in >> key;) {
        long value = 0;
        if (key == "Anonymous:" && in >> value) {
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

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

// One round: every client stuck, then waits (up to a minute) until the server
// has cut each. Returns the anonymous memory while all were stuck.
long burst(uint16_t port, int clients)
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
    const long held = anonymousKiB();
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
    return held;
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
        // Short bounds, so that a round ends in seconds; the memory a stuck client holds does not depend on them.
        opts.headerTimeout = 2s;
        opts.progressTimeout = 2s;
        opts.readerTimeout = 4s;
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
            const long held = burst((*server)->Port(), clients);
            std::this_thread::sleep_for(2s); // the last closes settle
            const long after = anonymousKiB();
            std::printf("  round %d: %.1f MiB while stuck, %.1f MiB idle after (ratio to before %.2f)\n", r,
                static_cast<double>(held) / 1024, static_cast<double>(after) / 1024,
                static_cast<double>(after) / static_cast<double>(before));
        }
        (void)(*server)->Close();
        return 0;
    } catch (const bench::Failure& f) {
        std::fprintf(stderr, "%s\n", f.what.c_str());
        return 1;
    }
}
