// Entry of the communication manager daemon.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "common/grpcengine/grpcengine.hpp"
#include "common/log/journal.hpp"
#include "common/log/log.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "communicationmanager/communicationmanager.hpp"
#include "communicationmanager/flags.hpp"
#include "communicationmanager/workdirlock.hpp"
#include "config/config.hpp"

#ifndef CM_VERSION
#define CM_VERSION "unknown"
#endif

using namespace nuv;

// gRPC sizes its own executors (`default-executor`: the callbacks of the
// update scheduler server's calls; `resolver-executor`: blocking name
// look-ups) at twice the cores it counts here, and never ends a thread they
// started: subscriptions that come and go in bursts left sixteen threads on
// eight cores. This definition comes before gRPC's own for every library the
// daemon loads (the link exports it): two threads each at most, for work that
// never waits long. gRPC's event engine, the other user of the count, is ours.
extern "C" unsigned gpr_cpu_num_cores(void) { return 1; }

namespace {

// SIGINT and SIGTERM are taken at every moment by one thread of their own.
// During start-up, which may wait long (a configuration path that is a FIFO,
// a store another process keeps locked), a stop request ends the process at
// once with exit code 0; no reset starts after it, and one already running is
// finished first. Once running, the first request goes to the main task's
// shutdown and any later one changes nothing.
class StopSignals {
public:
    // Runs before any other thread starts, so that every thread inherits the mask.
    StopSignals()
    {
        sigemptyset(&mSet);
        sigaddset(&mSet, SIGINT);
        sigaddset(&mSet, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &mSet, nullptr);
        // A write to a closed pipe (output piped into head) must fail, not kill.
        std::signal(SIGPIPE, SIG_IGN);
        // There is nothing to reload or report: these neither end the daemon
        // nor cut its shutdown short.
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGUSR1, SIG_IGN);
        std::signal(SIGUSR2, SIG_IGN);
        mThread = std::thread([this] { run(); });
    }

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals() { End(); }

    // Keeps a stop request waiting while the returned guard lives: for steps
    // that must not be cut short half-way, such as a reset.
    std::unique_lock<std::mutex> HoldOff() { return std::unique_lock(mMutex); }

    // Start-up is over: from now on the first stop request goes to WaitForStop.
    void Running()
    {
        std::lock_guard lock(mMutex);
        mPhase = Phase::Running;
    }

    // Returns the first stop signal received after Running.
    int WaitForStop()
    {
        std::unique_lock lock(mMutex);
        mCondVar.wait(lock, [&] { return mPhase != Phase::Running; });
        return mSignal;
    }

    // Ends and joins the signal thread; idempotent.
    void End()
    {
        if (!mThread.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mMutex);
            mPhase = Phase::Ending;
        }
        // Wakes the thread's sigwait, which sees the phase and returns.
        pthread_kill(mThread.native_handle(), SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
        mThread.join();
    }

private:
    enum class Phase { Starting, Running, Stopping, Ending };

    void run()
    {
        for (;;) {
            int sig = 0;
            if (sigwait(&mSet, &sig) != 0) {
                continue;
            }
            std::lock_guard lock(mMutex);
            switch (mPhase) {
            case Phase::Starting:
                // Every log line is flushed when written; nothing else needs to
                // run, and a destructor could wait on the blocked start-up.
                log::Infof("Stop communication manager: {}", strsignal(sig));
                _exit(0);
            case Phase::Running:
                mSignal = sig;
                mPhase = Phase::Stopping;
                mCondVar.notify_all();
                break;
            case Phase::Stopping:
                break;
            case Phase::Ending:
                return;
            }
        }
    }

    sigset_t mSet {};
    std::mutex mMutex;
    std::condition_variable mCondVar;
    Phase mPhase = Phase::Starting;
    int mSignal = 0;
    std::thread mThread;
};

// Without a notification socket nothing is sent and nothing is logged.
void notifySystemd(const char* state)
{
    if (int rc = sd_notify(0, state); rc < 0) {
        log::Errorf("Can't notify systemd: {}", std::strerror(-rc));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Before any other use of OpenSSL: no clean-up of its state at exit. gRPC's
    // threads may still be ending then, and one that ends after that clean-up
    // can no longer free what OpenSSL keeps for it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Before any other thread: by default each thread that allocates may get an
    // allocator arena of its own (up to eight per core), and what large work
    // frees stays spread over them. Two serve a daemon that mostly waits.
    mallopt(M_ARENA_MAX, 2);
    // Fixed at their defaults: glibc raises both after it frees a large block
    // (up to 32 and 64 MiB) and then keeps that much free at the top of each
    // arena, where malloc_trim does not reach. Large blocks are mapped on
    // their own and go back when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Each peer connection costs a descriptor or two (file server clients, gRPC
    // streams): take all the system allows, so that many peers cannot starve
    // the store, the journal or the cloud link of theirs.
    if (rlimit files {}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    StopSignals signals;
    // Before anything starts gRPC: its event engine then runs on the daemon's
    // clock and two threads at most, not one thread per core and a timer
    // thread that wakes twice a second.
    grpcengine::Install(sync::DefaultClock());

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
    // Before gRPC's first line: none of them goes to standard error.
    grpcengine::RouteLogs();

    auto cfg = config::New(cmd.configFile);
    if (!cfg) {
        log::Fatalf("Can't parse config: {}", cfg.error());
    }

    // Both the reset asked for here and the one a broken store leads to run
    // whole or not at all when a stop request comes.
    auto guardedReset = [&](const config::Config& c) {
        auto hold = signals.HoldOff();
        return communicationmanager::reset(c);
    };

    if (cmd.reset) {
        // Never under a running daemon, which would lose its store mid-write.
        auto lock = communicationmanager::WorkDirLock::TakeExisting(cfg->workingDir);
        if (!lock) {
            log::Errorf("Can't perform reset: {}", lock.error());
            return 1;
        }
        if (auto err = guardedReset(*cfg); err) {
            log::Errorf("Can't perform reset: {}", err);
            return 1;
        }
        log::Info("CM reset successfully");
        return 0;
    }

    log::Info("Start communication manager", {{"configFile", cmd.configFile}, {"version", CM_VERSION}});

    communicationmanager::Hooks hooks;
    hooks.reset = guardedReset;
    auto cm = communicationmanager::newCommunicationManager(*cfg, {}, std::move(hooks));
    if (!cm) {
        log::Fatalf("Can't create communication manager: {}", cm.error());
    }

    signals.Running();
    notifySystemd("READY=1");

    auto [loops, cancelLoops] = sync::WithCancel(sync::Background());
    (*cm)->Start(loops);

    int sig = signals.WaitForStop();
    log::Infof("Stop communication manager: {}", strsignal(sig));
    notifySystemd("STOPPING=1");

    // No component is closed while a loop may still call it.
    cancelLoops();
    (*cm)->Stop();
    (*cm)->Wait();
    (*cm)->close();
    signals.End();

    return 0;
}
