// What bursts of outside work leave in the idle daemon: its own (anonymous)
// memory and its threads by name, idle with every link up before the burst
// and idle again after it, each burst on a daemon of its own on the stand of
// testing/e2e. Run by hand:
//   build/default/bench/burst_bench [burst...] [--daemon <binary>] [--trim] [--heaptrack] [--settle <s>]
// bursts (all by default):
//   um        100 update manager streams that never send a status, until the daemon ends them
//   sched     1,000 update scheduler subscriptions from 4 clients, each cancelled once its first notification came
//   big       an 83 MB desired status, then a normal one that replaces it
//   services  a desired status of 1,000 services, installed
// A daemon of another build (--daemon) gives the reference figures. --trim
// then has gdb call malloc_trim(0) in the daemon and samples once more: what
// that gives back was free in the allocator, what stays is held. --heaptrack
// attaches heaptrack to the daemon before each burst (its file goes to the
// current directory): what it reports leaked is what the burst left held.
// --settle: the seconds between a burst's end and its sample (5; past the
// daemon's minute, its allocator trim has come).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/broker.hpp"
#include "testing/e2e/stand.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace e2e = nuv::testing::e2e;
namespace cp = nuv::cloudprotocol;

struct Sample {
    double anonMiB = 0;
    double rssMiB = 0;
    std::map<std::string, int> threads;
};

Sample sample(int pid)
{
    const auto rollup = fmt::format("/proc/{}/smaps_rollup", pid);
    return {static_cast<double>(nuv::testing::ProcKiB(rollup, "Pss_Anon:")) / 1024, static_cast<double>(nuv::testing::ProcKiB(rollup, "Rss:")) / 1024,
        nuv::testing::ThreadsByName(pid)};
}

void print(const std::string& burst, const Sample& before, const Sample& after)
{
    std::printf("%-9s anonymous %.1f -> %.1f MiB (RSS %.1f -> %.1f MiB)\n", burst.c_str(), before.anonMiB,
        after.anonMiB, before.rssMiB, after.rssMiB);
    std::map<std::string, std::pair<int, int>> names;
    for (const auto& [name, n] : before.threads) {
        names[name].first = n;
    }
    for (const auto& [name, n] : after.threads) {
        names[name].second = n;
    }
    int total[2] = {0, 0};
    std::string changed;
    for (const auto& [name, n] : names) {
        total[0] += n.first;
        total[1] += n.second;
        if (n.first != n.second) {
            changed += fmt::format(" {} {}->{}", name, n.first, n.second);
        }
    }
    std::printf("          threads %d -> %d%s\n", total[0], total[1], changed.c_str());
    std::fflush(stdout);
}

bool silentUMs(e2e::Stand& stand, const e2e::Daemon&)
{
    std::vector<std::unique_ptr<nuv::testing::TestUM>> ums;
    for (int i = 0; i < 100; ++i) {
        auto id = fmt::format("silent{}", i);
        auto client = stand.IAM().PKI().Client(id);
        ums.push_back(std::make_unique<nuv::testing::TestUM>(nuv::testing::TestUM::Options {
            stand.UMServerAddress(), id, {stand.IAM().PKI().CAPEM(), client.ChainPEM(), client.KeyPEM()}}));
        if (auto err = ums.back()->Open()) {
            std::fprintf(stderr, "can't open stream %d: %s\n", i, err.Message().c_str());
            return false;
        }
    }
    for (auto& um : ums) {
        if (!um->WaitEnded(60s)) {
            std::fprintf(stderr, "the daemon did not end a silent stream\n");
            return false;
        }
    }
    return true;
}

bool schedulerCycles(e2e::Stand& stand, const e2e::Daemon&)
{
    auto err = stand.SubscribeAndCancel(250, 4);
    if (err) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
    }
    return !err;
}

// One component to its next version, installed.
bool update(e2e::Stand& stand, uint64_t version, size_t padding)
{
    auto c1 = stand.Component("c1", fmt::format("{}.0", version), version, fmt::format("c1 {}\n", version));
    auto msg = stand.DesiredStatusMessage(e2e::Firmware({c1}));
    if (padding > 0) {
        // A member the daemon does not know, inside the data: the whole text is received and parsed.
        const std::string data = "\"data\":{";
        auto at = msg.find(data);
        if (at == std::string::npos) {
            std::fprintf(stderr, "no data in the desired status\n");
            return false;
        }
        msg.insert(at + data.size(), "\"padding\":\"" + std::string(padding, 'x') + "\",");
    }
    std::printf("          desired status of %.1f MB\n", static_cast<double>(msg.size()) / 1e6);
    if (auto err = stand.Cloud().Publish(stand.SystemID() + ".in", msg)) {
        std::fprintf(stderr, "can't publish: %s\n", err.Message().c_str());
        return false;
    }
    auto status = stand.WaitUnitStatus(e2e::AllInstalled({c1}), 5min);
    if (!status) {
        std::fprintf(stderr, "not installed: %s\n", status.error().Message().c_str());
    }
    return status.has_value();
}

bool bigDesiredStatus(e2e::Stand& stand, const e2e::Daemon&)
{
    stand.UM("um1").Script(nuv::testing::TestUM::Command::Apply, nuv::testing::TestUM::Reply::Install());
    return update(stand, 2, 83'000'000) && update(stand, 3, 0);
}

bool manyServices(e2e::Stand& stand, const e2e::Daemon&)
{
    cp::DecodedDesiredStatus desired;
    std::vector<cp::ServiceInfo> services;
    for (int i = 0; i < 1000; ++i) {
        services.push_back(stand.Service(fmt::format("service{}", i), 1, fmt::format("service {}\n", i)));
    }
    desired.services = nuv::json::List<cp::ServiceInfo>(std::move(services));
    desired.instances = nuv::json::List<cp::InstanceInfo>(std::vector<cp::InstanceInfo> {});
    if (auto err = stand.Publish(desired)) {
        std::fprintf(stderr, "can't publish: %s\n", err.Message().c_str());
        return false;
    }
    auto status = stand.WaitUnitStatus(e2e::Reports(desired), 10min);
    if (!status) {
        std::fprintf(stderr, "not installed: %s\n", status.error().Message().c_str());
    }
    return status.has_value();
}

} // namespace

int main(int argc, char** argv)
{
    std::string binary = CM_DAEMON;
    std::vector<std::string> chosen;
    bool trim = false;
    bool heaptrack = false;
    std::chrono::seconds settle = 5s;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--daemon" && i + 1 < argc) {
            binary = argv[++i];
        } else if (std::string(argv[i]) == "--trim") {
            trim = true;
        } else if (std::string(argv[i]) == "--settle" && i + 1 < argc) {
            settle = std::chrono::seconds(std::atoi(argv[++i]));
        } else if (std::string(argv[i]) == "--heaptrack") {
            heaptrack = true;
        } else {
            chosen.emplace_back(argv[i]);
        }
    }
    using Burst = bool (*)(e2e::Stand&, const e2e::Daemon&);
    const std::vector<std::pair<std::string, Burst>> bursts {
        {"um", silentUMs}, {"sched", schedulerCycles}, {"big", bigDesiredStatus}, {"services", manyServices}};
    if (nuv::testing::Broker::Shared() == nullptr) {
        std::fprintf(stderr, "RabbitMQ did not start: %s\n", nuv::testing::Broker::StartError().c_str());
        return 1;
    }
    int rc = 0;
    for (const auto& [name, burst] : bursts) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
            continue;
        }
        nuv::testing::TempDir dir;
        e2e::Stand::Options opts;
        opts.migrationPath = CM_MIGRATION_SOURCE;
        opts.cmServer = true;
        auto started = e2e::Stand::Start(dir / "stand", opts);
        if (!started) {
            std::fprintf(stderr, "the stand did not start: %s\n", started.error().Message().c_str());
            return 1;
        }
        auto& stand = **started;
        e2e::Daemon daemon(binary, stand, {.logName = "daemon.log", .logLevel = "info", .env = {}});
        if (auto err = stand.BringUp(60s)) {
            std::fprintf(stderr, "the links did not come up: %s\n%s", err.Message().c_str(), daemon.Log().c_str());
            return 1;
        }
        // What follows the connections settles before each sample.
        std::this_thread::sleep_for(3s);
        auto before = sample(daemon.Pid());
        std::unique_ptr<nuv::testing::Process> tracker;
        if (heaptrack) {
            tracker = std::make_unique<nuv::testing::Process>(
                "/usr/bin/heaptrack", std::vector<std::string> {"-p", std::to_string(daemon.Pid())});
            if (!tracker->WaitForOutput("output will be written to", 60s)) {
                std::fprintf(stderr, "heaptrack did not attach: %s\n", tracker->Stderr().c_str());
            }
            std::this_thread::sleep_for(3s);
        }
        if (!burst(stand, daemon)) {
            std::fprintf(stderr, "%s failed; the daemon's log:\n%s", name.c_str(), daemon.Log().c_str());
            rc = 1;
            continue;
        }
        std::this_thread::sleep_for(settle);
        print(name, before, sample(daemon.Pid()));
        if (trim) {
            auto gdb = nuv::testing::Run("/usr/bin/gdb",
                {"-p", std::to_string(daemon.Pid()), "-batch", "-ex", "call (int) malloc_trim(0)"}, {}, 60s);
            if (gdb.code != 0) {
                std::fprintf(stderr, "gdb: %s\n", gdb.err.c_str());
            }
            print(name + "+trim", before, sample(daemon.Pid()));
        }
        if (tracker) {
            // Killed, nothing freed on the way out: what heaptrack reports leaked was held.
            daemon.Kill();
        } else {
            (void)daemon.Stop(60s);
        }
        if (tracker) {
            (void)tracker->Wait(120s);
            std::printf("%s", tracker->Stdout().c_str());
        }
    }
    return rc;
}
