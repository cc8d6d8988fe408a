// A local cloud for trying the daemon by hand (scripts/run.sh): the private
// RabbitMQ node and the HTTPS service-discovery server of the tests, both on
// 127.0.0.1. Once both are up it writes into dir what the unit needs:
//   ca.pem                  the cloud's CA, to which its servers' certificates chain
//   online.pem, online.key  the unit's online certificate: the discovery
//                           server's URL is its issuer alternative name
//   ready                   last, the discovery URL
// The unit receives from the queue "<system ID>.in"; what it sends goes to
// amq.fanout, which routes it to "<system ID>.out". Runs until SIGINT or SIGTERM.
//
// Usage: localcloud <dir> <system ID>
#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "common/utils/fs/fs.hpp"
#include "testing/broker.hpp"

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "localcloud: %s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dir> <system ID>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string systemID = argv[2];
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (auto err = nuv::fs::MakeDirs(dir)) {
        return fail(err.Message());
    }
    ::unlink((dir + "/ready").c_str());

    // Stopped at exit, by its pid.
    auto* broker = nuv::testing::Broker::Shared();
    if (broker == nullptr) {
        return fail("RabbitMQ: " + nuv::testing::Broker::StartError());
    }
    const auto in = systemID + ".in";
    const auto out = systemID + ".out";
    for (const auto& err :
        {broker->DeclareQueue(in), broker->DeclareQueue(out), broker->BindQueue(out, "amq.fanout")}) {
        if (err) {
            return fail(err.Message());
        }
    }

    const auto answer = fmt::format(R"({{"version":1,"connection":{{
        "sendParams":{{"host":"{0}","user":"{1}","password":"{2}","exchange":{{"name":"amq.fanout"}}}},
        "receiveParams":{{"host":"{0}","user":"{1}","password":"{2}","queue":{{"name":"{3}"}}}}}}}})",
        broker->Host(), broker->User(), broker->Password(), in);
    nuv::testing::DiscoveryServer discovery(
        broker->PKI().Server(), broker->PKI().CAPEM(), [&](const std::string& request) {
            std::printf("localcloud: service discovery request %s\n", request.c_str());
            std::fflush(stdout);
            return std::pair {200, answer};
        });

    nuv::testing::CertOptions online;
    online.commonName = systemID;
    online.issuerAltURIs = {discovery.URL()};
    broker->PKI().Leaf(online).Write(dir, "online");
    nuv::testing::WriteFile(dir + "/ca.pem", broker->PKI().CAPEM());
    if (auto err = nuv::fs::WriteFileAtomic(dir + "/ready", discovery.URL() + "\n")) {
        return fail(err.Message());
    }
    std::printf("localcloud: service discovery on %s, broker on %s (queues %s and %s)\n", discovery.URL().c_str(),
        broker->Host().c_str(), in.c_str(), out.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
