// The daemon's footprint idle with every link up (the cloud: the private
// broker over TLS and the discovery server; the IAM service; two service
// managers; two update managers: the stand of testing/e2e), its peak during
// an update of one 1 GiB firmware component, and its start-up time to
// READY=1 once those peers answer, printed beside the peers' own start. Run
// by hand:
//   build/default/bench/footprint_bench [idle seconds] [starts] [update MiB] [daemon]
// (update MiB 0 skips the update; another daemon binary, for example one of
// an earlier build, to compare).
// Proportional set size from /proc/<pid>/smaps_rollup; wake-ups are the
// context switches (voluntary and not) of every thread over the idle time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "testing/broker.hpp"
#include "testing/e2e/stand.hpp"
#include "testing/notify.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = nuv::testing::e2e;
namespace cp = nuv::cloudprotocol;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct ThreadSample {
    std::string comm;
    long switches = 0;
};

std::map<std::string, ThreadSample> sampleThreads(int pid)
{
    std::map<std::string, ThreadSample> threads;
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        ThreadSample s;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, s.comm);
        std::ifstream status(task.path() / "status");
        for (std::string key; status >> key;) {
            long value = 0;
            if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") && status >> value) {
                s.switches += value;
            }
            status.ignore(1 << 20, '\n');
        }
        threads[task.path().filename()] = s;
    }
    return threads;
}

void printFootprint(int pid, std::chrono::seconds idle)
{
    auto before = sampleThreads(pid);
    std::this_thread::sleep_for(idle);
    auto after = sampleThreads(pid);
    const auto proc = "/proc/" + std::to_string(pid);
    const double seconds = static_cast<double>(idle.count());

    struct Group {
        int count = 0;
        long switches = 0;
    };
    std::map<std::string, Group> groups;
    long total = 0;
    for (const auto& [tid, s] : after) {
        auto was = before.find(tid);
        long woke = s.switches - (was == before.end() ? 0 : was->second.switches);
        groups[s.comm].count++;
        groups[s.comm].switches += woke;
        total += woke;
    }
    // The file part depends on who else maps the same libraries; the anonymous part is the daemon's own.
    auto mib = [&](const char* key) {
        return static_cast<double>(nuv::testing::ProcKiB(proc + "/smaps_rollup", key)) / 1024;
    };
    std::printf("idle with links up, over %lld s: PSS %.1f MiB (anonymous %.1f, files %.1f; RSS %.1f MiB), %zu "
                "threads, %.2f wake-ups/s\n",
        static_cast<long long>(idle.count()), mib("Pss:"), mib("Pss_Anon:"), mib("Pss_File:"), mib("Rss:"),
        after.size(), static_cast<double>(total) / seconds);
    std::printf("  %-16s %7s %11s\n", "thread (comm)", "count", "wake-ups/s");
    for (const auto& [comm, g] : groups) {
        std::printf("  %-16s %7d %11.2f\n", comm.c_str(), g.count, static_cast<double>(g.switches) / seconds);
    }
}


// Publishes an update of c1 made of mib MiB and samples the daemon until the
// unit reports it installed.
bool printUpdatePeak(e2e::Stand& stand, const e2e::Daemon& daemon, const std::string& dir, long mib)
{
    const auto plain = dir + "/c1-2.0.plain";
    {
        // Pseudo-random bytes, written once: what the kit encrypts and the daemon decrypts.
        std::ofstream out(plain, std::ios::binary);
        std::vector<uint64_t> block(1 << 17);
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (long written = 0; written < mib; ++written) {
            for (auto& w : block) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                w = x;
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        if (!out) {
            std::fprintf(stderr, "can't write %s\n", plain.c_str());
            return false;
        }
    }
    auto component = stand.ComponentOfFile("c1", "2.0", 2, plain);
    std::filesystem::remove(plain);
    stand.UM("um1").Script(nuv::testing::TestUM::Command::Apply, nuv::testing::TestUM::Reply::Install());

    const auto proc = "/proc/" + std::to_string(daemon.Pid());
    std::atomic<bool> done = false;
    long peakPss = 0;
    long peakAnon = 0;
    std::thread sampler([&] {
        while (!done) {
            peakPss = std::max(peakPss, nuv::testing::ProcKiB(proc + "/smaps_rollup", "Pss:"));
            peakAnon = std::max(peakAnon, nuv::testing::ProcKiB(proc + "/smaps_rollup", "Pss_Anon:"));
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto t0 = Clock::now();
    bool installed = false;
    if (auto err = stand.Publish(e2e::Firmware({component}))) {
        std::fprintf(stderr, "can't publish: %s\n", err.Message().c_str());
    } else {
        auto status = stand.WaitUnitStatus(e2e::AllInstalled({component}), 10min);
        installed = status.has_value();
        if (!installed) {
            std::fprintf(stderr, "the update did not end installed: %s\n%s", status.error().Message().c_str(),
                daemon.Log().c_str());
        }
    }
    const auto took = Clock::now() - t0;
    done = true;
    sampler.join();
    if (installed) {
        std::printf("update of one %ld MiB component (download, decryption, verification, the update manager) in "
                    "%.1f s: PSS peak %.1f MiB (anonymous %.1f), peak RSS (VmHWM) %.1f MiB\n",
            mib, ms(took) / 1000, static_cast<double>(peakPss) / 1024, static_cast<double>(peakAnon) / 1024,
            static_cast<double>(nuv::testing::ProcKiB(proc + "/status", "VmHWM:")) / 1024);
    }
    return installed;
}

} // namespace

int main(int argc, char** argv)
{
    const auto idle = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    const int starts = std::max(2, argc > 2 ? std::atoi(argv[2]) : 6);
    const long updateMiB = argc > 3 ? std::atol(argv[3]) : 1024;
    const std::string binary = argc > 4 ? argv[4] : CM_DAEMON;
    // Only the daemon gets a notification socket: the broker would send its own READY=1.
    unsetenv("NOTIFY_SOCKET");
    nuv::testing::TempDir dir;

    auto t0 = Clock::now();
    if (nuv::testing::Broker::Shared() == nullptr) {
        std::fprintf(stderr, "RabbitMQ did not start: %s\n", nuv::testing::Broker::StartError().c_str());
        return 1;
    }
    auto brokerUp = Clock::now() - t0;
    t0 = Clock::now();
    auto opts = e2e::Stand::DaemonTimings();
    opts.migrationPath = CM_MIGRATION_SOURCE;
    auto started = e2e::Stand::Start(dir / "stand", opts);
    if (!started) {
        std::fprintf(stderr, "the stand did not start: %s\n", started.error().Message().c_str());
        return 1;
    }
    auto& stand = **started;
    std::printf("peers: RabbitMQ up in %.0f ms; discovery, IAM, two service managers and the package server up in "
                "%.1f ms\n",
        ms(brokerUp), ms(Clock::now() - t0));

    // The first start makes the store; the others open it. The last one is
    // left idle and measured, then updated.
    std::vector<double> ready;
    int rc = 0;
    for (int i = 0; i < starts && rc == 0; ++i) {
        nuv::testing::NotifySocket notify(dir / ("notify" + std::to_string(i)));
        t0 = Clock::now();
        e2e::Daemon daemon(binary, stand,
            {.logName = "daemon" + std::to_string(i) + ".log", .logLevel = "info",
                .env = {{"NOTIFY_SOCKET", notify.Path()}}});
        auto msg = notify.Receive(60s);
        ready.push_back(ms(Clock::now() - t0));
        if (msg != "READY=1") {
            std::fprintf(stderr, "no READY=1 from the daemon:\n%s", daemon.Log().c_str());
            return 1;
        }
        if (i == starts - 1) {
            if (auto err = stand.BringUp(60s)) {
                std::fprintf(stderr, "the links did not come up: %s\n%s", err.Message().c_str(), daemon.Log().c_str());
                return 1;
            }
            std::printf("daemon %d: every link up\n", daemon.Pid());
            std::fflush(stdout);
            // Let what follows the connections settle before counting.
            std::this_thread::sleep_for(2s);
            printFootprint(daemon.Pid(), idle);
            if (updateMiB > 0 && !printUpdatePeak(stand, daemon, dir.Path(), updateMiB)) {
                rc = 1;
            }
        }
        t0 = Clock::now();
        auto code = daemon.Stop(60s);
        if (i == starts - 1) {
            std::printf("stop: %s, exit code %d after %.1f ms\n", notify.Receive(1s).c_str(), code.value_or(-1),
                ms(Clock::now() - t0));
        }
        // Its streams ended: the managers dial the next one.
        (void)stand.WaitUMsDropped(60s);
    }
    std::vector<double> later(ready.begin() + 1, ready.end());
    std::sort(later.begin(), later.end());
    std::printf("start-up to READY=1 (peers up): first start (new store) %.1f ms; later starts median %.1f ms "
                "(min %.1f, max %.1f) of %zu\n",
        ready.front(), later[later.size() / 2], later.front(), later.back(), later.size());
    return rc;
}
