// The unit's world for trying the daemon by hand (scripts/run.sh), all on
// 127.0.0.1: the private RabbitMQ node with the unit's queues, the
// service-discovery server, the IAM service, the HTTP server of the update
// packages, two update managers and two service managers that install what
// they are given. Once up
// it writes into dir:
//   cm.cfg       the daemon's configuration, pointing at all of them
//   pid          its own process ID, for "scripts/run.sh publish"
//   ready        last
// Then it keeps the update managers connected to the daemon (they dial its
// server, and dial again when a daemon stops or restarts), prints what the
// unit sends to the cloud, and writes the last unit status to
// unitstatus.json. Each SIGUSR1 publishes a sample desired status: the next
// version of the three firmware components (2.0, then 3.0, ...), encrypted
// and signed as the cloud makes them, and writes that version to the file
// published; once the unit reports all of them installed at it, it writes
// the version to the file installed. Runs until SIGINT or SIGTERM.
//
// Usage: unitstand <dir> [<migration dir>]
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "common/json/json.hpp"
#include "common/utils/fs/fs.hpp"
#include "testing/e2e/stand.hpp"

namespace {

namespace e2e = nuv::testing::e2e;

int fail(const std::string& what)
{
    std::fprintf(stderr, "unitstand: %s\n", what.c_str());
    return 1;
}

void say(const std::string& line)
{
    std::printf("unitstand: %s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <dir> [<migration dir>]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    if (auto err = nuv::fs::MakeDirs(dir)) {
        return fail(err.Message());
    }
    for (const auto* name : {"ready", "published", "installed", "unitstatus.json"}) {
        ::unlink((dir + "/" + name).c_str());
    }
    e2e::Stand::Options opts;
    if (argc == 3) {
        opts.migrationPath = argv[2];
    }
    // Timings a person can follow.
    opts.unitStatusSendTimeout = "1s";
    opts.alertsSendPeriod = "1s";
    opts.downloadRetryDelay = "1s";
    opts.downloadMaxRetryDelay = "10s";
    auto started = e2e::Stand::Start(dir, opts);
    if (!started) {
        return fail(started.error().Message());
    }
    auto& stand = **started;
    // The update managers report 1.0 at first: each publish asks for the next version.
    uint64_t version = 1;
    std::vector<nuv::cloudprotocol::ComponentInfo> sample;
    for (const auto* um : {"um1", "um2"}) {
        stand.UM(um).Script(nuv::testing::TestUM::Command::Apply, nuv::testing::TestUM::Reply::Install());
    }

    for (const auto& [name, text] : {std::pair {"pid", std::to_string(::getpid())}, {"ready", stand.DiscoveryURL()}}) {
        if (auto err = nuv::fs::WriteFileAtomic(dir + "/" + name, text + "\n")) {
            return fail(err.Message());
        }
    }
    say(fmt::format("service discovery on {}, broker on {} (queues {}.in and {}.out), IAM on {} and {}, "
                    "packages on {}; service managers sm1 and sm2; update managers um1 (c1, c2) and um2 (c3) dial "
                    "the daemon",
        stand.DiscoveryURL(), stand.Cloud().Host(), stand.SystemID(), stand.SystemID(),
        stand.IAM().Peer().PublicURL(), stand.IAM().Peer().ProtectedURL(), stand.Packages().URL("/")));

    // The daemon may not listen yet, or stop and start again.
    stand.KeepUMsConnected();

    size_t shown = 0;
    std::map<std::string, size_t> subscriptions;
    bool published = false;
    bool installed = false;
    auto versionText = [&] { return fmt::format("{}.0", version); };
    const timespec tick {.tv_sec = 0, .tv_nsec = 300'000'000};
    for (;;) {
        int sig = sigtimedwait(&sigs, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            return 0;
        }
        if (sig == SIGUSR1) {
            ++version;
            sample.clear();
            for (const auto* id : {"c1", "c2", "c3"}) {
                sample.push_back(stand.Component(
                    id, versionText(), version, fmt::format("firmware {} {}\n", id, versionText())));
            }
            auto err = stand.Publish(e2e::Firmware(sample));
            published = !err;
            installed = false;
            if (err) {
                say("can't publish: " + err.Message());
            } else {
                say("published the sample desired status: c1, c2 and c3 at " + versionText());
            }
            // Also after a failure, which names its version too: the publisher waits for this file to change.
            (void)nuv::fs::WriteFileAtomic(dir + "/published", (err ? "error " : "") + versionText() + "\n");
        }
        // A service manager sends its run status once the daemon subscribes:
        // the daemon's first unit status follows it.
        for (const auto* id : {"sm1", "sm2"}) {
            auto& sm = stand.SM(id);
            auto calls = sm.Peer().Calls();
            auto now = static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                [](const auto& call) { return call.method == "SubscribeSMNotifications"; }));
            if (now > subscriptions[id]) {
                subscriptions[id] = now;
                sm.ReportRunStatus();
            }
        }
        stand.ReadSent(std::chrono::milliseconds(100));
        auto sent = stand.SentMessages();
        for (; shown < sent.size(); ++shown) {
            say(fmt::format("the unit sent {}: {}", sent[shown].type, sent[shown].data));
            if (sent[shown].type != "unitStatus") {
                continue;
            }
            (void)nuv::fs::WriteFileAtomic(dir + "/unitstatus.json", sent[shown].data + "\n");
            auto status = nuv::json::Unmarshal<nuv::cloudprotocol::UnitStatus>(sent[shown].data);
            if (published && !installed && status && e2e::AllInstalled(sample)(*status)) {
                installed = true;
                (void)nuv::fs::WriteFileAtomic(dir + "/installed", versionText() + "\n");
                say("the unit reports c1, c2 and c3 installed at " + versionText());
            }
        }
    }
}
