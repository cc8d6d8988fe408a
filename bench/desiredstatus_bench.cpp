// The daemon's CPU per service for a desired status of many services with
// small packages: each round publishes the next version of every service and
// waits until the unit reports all of them installed; the daemon's CPU is
// utime + stime of /proc/<pid>/stat before the publication and after that
// report. The stand of testing/e2e gives the peers (broker over TLS, IAM, two
// service managers, the package server). A second daemon binary (of an
// earlier build, say) runs the same rounds beside it, taking turns, and the
// ratio of the medians is printed. Run by hand, pinned:
//   taskset -c 0,1 build/default/bench/desiredstatus_bench [services] [rounds] [KiB] [daemon] [reference daemon]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "testing/broker.hpp"
#include "testing/e2e/stand.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace e2e = nuv::testing::e2e;
namespace cp = nuv::cloudprotocol;

struct CPU {
    double user = 0; // ms
    double system = 0;
    double total() const { return user + system; }
};

// utime and stime of a process, in milliseconds.
CPU cpuMs(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields go on after its ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return {-1, 0};
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // State is field 3; utime and stime are 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    const auto tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) * tick, static_cast<double>(stime) * tick};
}

std::string content(const std::string& id, uint64_t version, size_t size)
{
    std::string text = fmt::format("{} version {}\n", id, version);
    while (text.size() < size) {
        text += text;
    }
    text.resize(size);
    return text;
}

struct Side {
    std::string binary;
    std::unique_ptr<e2e::Stand> stand;
    std::unique_ptr<e2e::Daemon> daemon;
    std::vector<double> perService;
};

bool start(Side& side, const std::string& dir, int index)
{
    auto opts = e2e::Stand::DaemonTimings();
    opts.migrationPath = CM_MIGRATION_SOURCE;
    auto started = e2e::Stand::Start(fmt::format("{}/stand{}", dir, index), opts);
    if (!started) {
        std::fprintf(stderr, "the stand did not start: %s\n", started.error().Message().c_str());
        return false;
    }
    side.stand = std::move(*started);
    e2e::Daemon::Options daemonOpts;
    daemonOpts.logLevel = "info";
    side.daemon = std::make_unique<e2e::Daemon>(side.binary, *side.stand, daemonOpts);
    if (auto err = side.stand->BringUp(300s)) {
        std::fprintf(stderr, "the links did not come up: %s\n%s", err.Message().c_str(), side.daemon->Log().c_str());
        return false;
    }
    return true;
}

// One round: the given version of every service, published and waited for.
bool round(Side& side, int services, uint64_t version, size_t size)
{
    auto& stand = *side.stand;
    cp::DecodedDesiredStatus desired;
    std::vector<cp::ServiceInfo> list;
    for (int i = 0; i < services; ++i) {
        auto id = fmt::format("service{:04}", i);
        list.push_back(stand.Service(id, version, content(id, version, size)));
    }
    desired.services = nuv::json::List<cp::ServiceInfo>(std::move(list));
    auto message = stand.DesiredStatusMessage(desired);
    // What came before (the last round's statuses) is not waited for again.
    stand.ReadSent(100ms);
    const auto from = stand.SentMessages().size();
    // Let what follows the last round settle before counting.
    std::this_thread::sleep_for(2s);

    const int pid = side.daemon->Pid();
    const auto before = cpuMs(pid);
    const auto t0 = SteadyClock::now();
    if (auto err = stand.PublishMessage(message)) {
        std::fprintf(stderr, "can't publish: %s\n", err.Message().c_str());
        return false;
    }
    auto status = stand.WaitUnitStatus(e2e::Reports(desired), 20min, from);
    const auto after = cpuMs(pid);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    if (!status) {
        std::fprintf(stderr, "the services did not end installed: %s\n", status.error().Message().c_str());
        return false;
    }
    const double used = after.total() - before.total();
    const double per = used / services;
    side.perService.push_back(per);
    std::printf("  %s round %llu: %.0f ms of daemon CPU (user %.0f, system %.0f) for %d services: %.2f ms per "
                "service (%.1f s wall)\n",
        side.binary.c_str(), static_cast<unsigned long long>(version), used, after.user - before.user,
        after.system - before.system, services, per, wall);
    std::fflush(stdout);
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int services = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t size = (argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 1) * 1024;
    std::vector<Side> sides;
    sides.push_back({.binary = argc > 4 ? argv[4] : CM_DAEMON, .stand = {}, .daemon = {}, .perService = {}});
    if (argc > 5) {
        sides.push_back({.binary = argv[5], .stand = {}, .daemon = {}, .perService = {}});
    }
    if (services < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [services] [rounds] [KiB] [daemon] [reference daemon]\n", argv[0]);
        return 2;
    }
    unsetenv("NOTIFY_SOCKET");
    nuv::testing::TempDir dir;
    if (nuv::testing::Broker::Shared() == nullptr) {
        std::fprintf(stderr, "RabbitMQ did not start: %s\n", nuv::testing::Broker::StartError().c_str());
        return 1;
    }
    for (size_t i = 0; i < sides.size(); ++i) {
        if (!start(sides[i], dir.Path(), static_cast<int>(i))) {
            return 1;
        }
    }
    std::printf("desired status of %d services with %zu-byte packages, %d rounds:\n", services, size, rounds);
    for (int r = 1; r <= rounds; ++r) {
        for (auto& side : sides) {
            if (!round(side, services, static_cast<uint64_t>(r), size)) {
                std::fprintf(stderr, "%s", side.daemon->Log().c_str());
                return 1;
            }
        }
    }
    for (auto& side : sides) {
        std::printf("%s: median %.2f ms of daemon CPU per service\n", side.binary.c_str(), median(side.perService));
        (void)side.daemon->Stop(60s);
    }
    if (sides.size() == 2) {
        std::printf("ratio %.2f (daemon / reference daemon, medians)\n",
            median(sides[0].perService) / median(sides[1].perService));
    }
    return 0;
}
