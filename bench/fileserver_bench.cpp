// The file server against the reference tools on the same file, in one run:
//   `cat file > /dev/null`                 the page cache read alone
//   1 and 8 concurrent `curl -o /dev/null` the same file through the file server on 127.0.0.1
// Prints the throughputs (best of three), the ratios server / cat, and how much
// this process's resident memory grew while serving 1 and 8 clients. The file
// lives in a temporary directory removed at the end.
//
// Run by hand: build/default/bench/fileserver_bench [MiB]   (default 1024)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "common/sync/clock.hpp"
#include "fileserver/fileserver.hpp"
#include "testing/process.hpp"

using namespace nuv;
using bench::cMiB;
using bench::cRuns;

namespace {

struct Run {
    double seconds = 0;
    long rssGrowthKiB = 0;
};

// Best time of cRuns runs of `clients` concurrent commands, and the largest
// growth of our resident memory seen while they ran.
Run measure(int clients, const std::vector<std::string>& command)
{
    Run best {1e300, 0};
    for (int r = 0; r < cRuns; ++r) {
        const long before = testing::ResidentKiB();
        std::atomic<bool> done {false};
        std::atomic<long> peak {before};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), testing::ResidentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<bool> ok {true};
        auto secs = bench::seconds([&] {
            std::vector<std::thread> runs;
            for (int i = 0; i < clients; ++i) {
                runs.emplace_back([&] { ok = bench::spawn(command) == 0 && ok; });
            }
            for (auto& t : runs) {
                t.join();
            }
        });
        done = true;
        sampler.join();
        if (!ok) {
            throw bench::Failure {command[0] + " failed"};
        }
        best.seconds = std::min(best.seconds, secs);
        best.rssGrowthKiB = std::max(best.rssGrowthKiB, peak.load() - before);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
        const uint64_t size = mib * cMiB;

        bench::TempDir tmp("fileserver-bench");
        const std::filesystem::path dir(tmp.path());
        const auto file = dir / "pkg.dec";
        // Real bytes, not a hole: the page cache holds the file as a download would leave it.
        bench::writeRandomFile(file.string(), size);

        fileserver::Options opts;
        opts.decryptDir = dir.string();
        opts.fileServerUrl = "127.0.0.1:0";
        auto server = fileserver::FileServer::New(opts, sync::DefaultClock());
        if (!server || (*server)->Port() == 0) {
            std::fprintf(stderr, "can't start the file server\n");
            return 1;
        }
        const auto url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/pkg.dec";

        // Warm the page cache once, so that every run reads memory.
        (void)measure(1, {"cat", file.string()});
        auto cat = measure(1, {"cat", file.string()});
        const std::vector<std::string> curl {"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", url};
        auto one = measure(1, curl);
        auto eight = measure(8, curl);

        auto rate = [&](const Run& r, int clients) { return double(size) * clients / cMiB / r.seconds; };
        std::printf("file of %llu MiB, best of %d\n", static_cast<unsigned long long>(mib), cRuns);
        std::printf("  cat > /dev/null         %9.1f MiB/s\n", rate(cat, 1));
        std::printf("  file server, 1 client   %9.1f MiB/s  ratio %.2f  resident +%ld KiB\n", rate(one, 1),
            rate(one, 1) / rate(cat, 1), one.rssGrowthKiB);
        std::printf("  file server, 8 clients  %9.1f MiB/s  ratio %.2f  resident +%ld KiB (all clients together)\n",
            rate(eight, 8), rate(eight, 8) / rate(cat, 1), eight.rssGrowthKiB);

        (void)(*server)->Close();
        return 0;
    } catch (const bench::Failure& f) {
        std::fprintf(stderr, "%s\n", f.what.c_str());
        return 1;
    }
}
