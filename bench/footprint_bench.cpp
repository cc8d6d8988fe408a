// The daemon's footprint, idle with the links of today up (the cloud: the
// private broker and the discovery server of testing/localcloud; the IAM
// stand-in of testing/iamstandin), and its start-up time to READY=1 once
// those peers answer, printed beside the peers' own start. Run by hand:
//   build/default/bench/footprint_bench [idle seconds] [starts] [daemon]
// (another daemon binary, for example one of an earlier build, to compare).
// Proportional set size from /proc/<pid>/smaps_rollup; wake-ups are the
// context switches (voluntary and not) of every thread over the idle time.
#include <algorithm>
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

#include "testing/notify.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nuv::testing::Process;

const std::string cSystemID = "test-system";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A helper process that is asked to stop and awaited, so that the broker it
// started goes with it.
class Peer {
public:
    Peer(const std::string& program, const std::vector<std::string>& args)
        : mProcess(std::make_unique<Process>(program, args))
    {
    }
    ~Peer()
    {
        mProcess->Signal(SIGTERM);
        mProcess->Wait(60s);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Waits for the line the peer prints once it serves; false if it ended first.
    bool Up(const std::string& line, std::chrono::milliseconds timeout)
    {
        if (mProcess->WaitForOutput(line, timeout)) {
            return true;
        }
        std::fprintf(stderr, "%s%s", mProcess->Stdout().c_str(), mProcess->Stderr().c_str());
        return false;
    }

private:
    std::unique_ptr<Process> mProcess;
};

// The value in kB of key (e.g. "Pss:") in a /proc file of "key value kB" lines.
long procKB(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string k; in >> k;) {
        long value = 0;
        if (k == key && in >> value) {
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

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
    auto mib = [&](const char* key) { return static_cast<double>(procKB(proc + "/smaps_rollup", key)) / 1024; };
    std::printf("idle with links up, over %lld s: PSS %.1f MiB (anonymous %.1f, files %.1f; RSS %.1f MiB), %zu "
                "threads, %.2f wake-ups/s\n",
        static_cast<long long>(idle.count()), mib("Pss:"), mib("Pss_Anon:"), mib("Pss_File:"), mib("Rss:"),
        after.size(), static_cast<double>(total) / seconds);
    std::printf("  %-16s %7s %11s\n", "thread (comm)", "count", "wake-ups/s");
    for (const auto& [comm, g] : groups) {
        std::printf("  %-16s %7d %11.2f\n", comm.c_str(), g.count, static_cast<double>(g.switches) / seconds);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto idle = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    const int starts = std::max(2, argc > 2 ? std::atoi(argv[2]) : 6);
    const std::string daemon = argc > 3 ? argv[3] : CM_DAEMON;
    // Only the daemon gets a notification socket: the broker would send its own READY=1.
    unsetenv("NOTIFY_SOCKET");
    nuv::testing::TempDir dir;

    auto t0 = Clock::now();
    Peer cloud(CM_LOCALCLOUD, {dir / "cloud", cSystemID});
    if (!cloud.Up("localcloud: service discovery on", 5min)) {
        std::fprintf(stderr, "the local cloud did not start\n");
        return 1;
    }
    auto cloudUp = Clock::now() - t0;

    nuv::testing::WriteFile(dir / "base.cfg",
        R"({"workingDir": ")" + (dir / "work") + R"(", "migration": {"migrationPath": ")" CM_MIGRATION_SOURCE "\"}}");
    t0 = Clock::now();
    Peer iam(CM_IAMSTANDIN, {dir / "iam", dir / "base.cfg", dir / "cm.cfg", dir / "cloud"});
    if (!iam.Up("IAM stand-in on", 60s)) {
        std::fprintf(stderr, "the IAM stand-in did not start\n");
        return 1;
    }
    auto iamUp = Clock::now() - t0;
    std::printf("peers: local cloud (RabbitMQ and discovery) up in %.0f ms, IAM stand-in up in %.1f ms\n", ms(cloudUp),
        ms(iamUp));

    // The first start makes the store; the others open it. The last one is
    // left idle and measured.
    std::vector<double> ready;
    for (int i = 0; i < starts; ++i) {
        nuv::testing::NotifySocket notify(dir / ("notify" + std::to_string(i)));
        t0 = Clock::now();
        Process cm(daemon, {"-c", dir / "cm.cfg"}, {{"NOTIFY_SOCKET", notify.Path()}});
        auto msg = notify.Receive(60s);
        ready.push_back(ms(Clock::now() - t0));
        if (msg != "READY=1") {
            cm.Signal(SIGTERM);
            cm.Wait(60s);
            std::fprintf(stderr, "no READY=1 from the daemon: %s%s\n", cm.Stdout().c_str(), cm.Stderr().c_str());
            return 1;
        }
        if (i == starts - 1) {
            if (!cm.WaitForOutput("Start AMQP receiver", 60s)) {
                std::fprintf(stderr, "the daemon did not reach the cloud: %s\n", cm.Stdout().c_str());
                return 1;
            }
            // Let what follows the connection settle before counting.
            std::this_thread::sleep_for(2s);
            printFootprint(cm.Pid(), idle);
        }
        t0 = Clock::now();
        cm.Signal(SIGTERM);
        auto stopping = notify.Receive(60s);
        auto code = cm.Wait(60s);
        if (i == starts - 1) {
            std::printf(
                "stop: %s, exit code %d after %.1f ms\n", stopping.c_str(), code.value_or(-1), ms(Clock::now() - t0));
        }
    }
    std::vector<double> later(ready.begin() + 1, ready.end());
    std::sort(later.begin(), later.end());
    std::printf("start-up to READY=1 (peers up): first start (new store) %.1f ms; later starts median %.1f ms "
                "(min %.1f, max %.1f) of %zu\n",
        ready.front(), later[later.size() / 2], later.front(), later.back(), later.size());
    return 0;
}
