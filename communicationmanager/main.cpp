// Entry of the communication manager daemon.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include "common/log/journal.hpp"
#include "common/log/log.hpp"
#include "communicationmanager/communicationmanager.hpp"
#include "communicationmanager/flags.hpp"
#include "config/config.hpp"

#ifndef CM_VERSION
#define CM_VERSION "unknown"
#endif

using namespace nuv;

namespace {

// Blocks SIGINT and SIGTERM in every thread so that only the main task's sigwait
// takes them; further signals after the first stay pending and change nothing.
sigset_t blockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void notifyReady()
{
    if (int rc = sd_notify(0, "READY=1"); rc < 0) {
        log::Errorf("Can't notify systemd: {}", std::strerror(-rc));
    }
}

} // namespace

int main(int argc, char** argv)
{
    auto stopSignals = blockStopSignals();

    auto flags = communicationmanager::CommandLineFlags();
    auto parsed = flags.Parse(argc, argv);
    if (auto code = communicationmanager::ExitCodeFor(flags, parsed)) {
        return *code;
    }
    auto cmd = communicationmanager::ToCommandLine(parsed.flags);

    if (cmd.version) {
        std::printf("Version: %s\n", CM_VERSION);
        return 0;
    }

    if (cmd.journal) {
        // Never destroyed, like the logger that holds it: static destructors may still log.
        log::AddHook(new log::JournalHook);
        log::SetOutput(nullptr);
    }

    auto level = log::ParseLevel(cmd.logLevel);
    if (!level) {
        log::Fatalf("Error: {}", level.error());
    }
    log::SetLevel(*level);

    auto cfg = config::New(cmd.configFile);
    if (!cfg) {
        log::Fatalf("Can't parse config: {}", cfg.error());
    }

    if (cmd.reset) {
        if (auto err = communicationmanager::reset(*cfg); err) {
            log::Errorf("Can't perform reset: {}", err);
            return 1;
        }
        log::Info("CM reset successfully");
        return 0;
    }

    log::Info("Start communication manager", {{"configFile", cmd.configFile}, {"version", CM_VERSION}});

    auto cm = communicationmanager::newCommunicationManager(*cfg);
    if (!cm) {
        log::Fatalf("Can't create communication manager: {}", cm.error());
    }

    notifyReady();

    int sig = 0;
    sigwait(&stopSignals, &sig);
    log::Infof("Stop communication manager: {}", strsignal(sig));

    (*cm)->close();

    return 0;
}
