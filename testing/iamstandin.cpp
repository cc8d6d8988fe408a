// A local stand-in for the IAM service, so that the daemon can be tried on a
// machine that has none: it makes a test PKI in a directory, serves both IAM
// services on 127.0.0.1, and writes the daemon's configuration as the given
// one plus the keys that point at it. Given the directory of a local cloud
// (testing/localcloud), it also hands out that cloud's online certificate,
// and the CA it gives the daemon trusts the cloud as well. Runs until SIGINT
// or SIGTERM.
//
// Usage: iamstandin <dir> <configuration in> <configuration out> [<cloud dir>]
#include <csignal>
#include <cstdio>
#include <string>

#include "common/utils/fs/fs.hpp"
#include "testing/iampeer.hpp"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s <dir> <configuration in> <configuration out> [<cloud dir>]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (auto err = nuv::fs::MakeDirs(argv[1])) {
        std::fprintf(stderr, "iamstandin: %s\n", err.Message().c_str());
        return 1;
    }
    auto base = nuv::fs::ReadFile(argv[2], 1 << 20);
    if (!base) {
        std::fprintf(stderr, "iamstandin: %s\n", base.error().Message().c_str());
        return 1;
    }
    auto end = base->find_last_of('}');
    if (end == std::string::npos || base->find('{') == std::string::npos) {
        std::fprintf(stderr, "iamstandin: %s is not a JSON object\n", argv[2]);
        return 1;
    }
    auto iam = nuv::testing::IAMService::Start(argv[1]);
    if (!iam) {
        std::fprintf(stderr, "iamstandin: %s\n", iam.error().Message().c_str());
        return 1;
    }
    if (argc == 5) {
        const std::string cloud = argv[4];
        auto cloudCA = nuv::fs::ReadFile(cloud + "/ca.pem", 1 << 20);
        auto ownCA = nuv::fs::ReadFile((*iam)->CAFile(), 1 << 20);
        if (!cloudCA || !ownCA) {
            std::fprintf(stderr, "iamstandin: %s\n", (!cloudCA ? cloudCA : ownCA).error().Message().c_str());
            return 1;
        }
        if (auto err = nuv::fs::WriteFileAtomic((*iam)->CAFile(), *ownCA + *cloudCA)) {
            std::fprintf(stderr, "iamstandin: %s\n", err.Message().c_str());
            return 1;
        }
        (*iam)->Peer().SetCert("online", {"file://" + cloud + "/online.pem", "file://" + cloud + "/online.key"});
    }
    // The stand-in's keys come last, so they win over the same keys before them.
    auto head = base->substr(0, end);
    bool empty = head.find_first_not_of(" \t\r\n{") == std::string::npos;
    auto cfg = head + (empty ? "" : ",") + (*iam)->ConfigJSON() + "}\n";
    if (auto err = nuv::fs::WriteFileAtomic(argv[3], cfg)) {
        std::fprintf(stderr, "iamstandin: %s\n", err.Message().c_str());
        return 1;
    }
    std::printf(
        "IAM stand-in on %s and %s\n", (*iam)->Peer().PublicURL().c_str(), (*iam)->Peer().ProtectedURL().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
