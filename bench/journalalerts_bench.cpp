// The journal watcher reading 100,000 journal entries into alerts (sent
// nowhere) against journalctl exporting the same journal to /dev/null, in the
// same run. Prints each one's time and rate and the ratio watcher / journalctl
// (below 1 means the watcher is faster).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "common/journalalerts/journalalerts.hpp"
#include "common/sync/clock.hpp"
#include "testing/journal.hpp"

using namespace nuv;

// Declared here so that posix_spawn below can hand journalctl this process's own environment.
extern char** environ;

namespace {

// Both benchmarks count this many items per iteration, and the watcher's iteration waits for
// exactly this many alerts.
constexpr size_t cEntries = 100000;
// Spawned by absolute path, so posix_spawn needs no PATH search and the timing holds no lookup.
constexpr const char* cJournalctl = "/usr/bin/journalctl";

// Counts the alerts and wakes the benchmark when all have come.
class DiscardingSender : public journalalerts::AlertSender {
public:
    // fetch_add returns the count before this alert, so adding 1 gives the count with it. Only the
    // alert that makes the count equal mWant notifies, which happens once per Expect.
    void SendAlert(const cloudprotocol::AlertItem&) override
    {
        if (mCount.fetch_add(1) + 1 == mWant) {
            // The notify happens under the mutex, so a waiter cannot miss it between checking its
            // predicate and going to sleep.
            std::lock_guard lock(mMutex);
            mDone.notify_all();
        }
    }

    // Must run before the journal file appears, since it clears the count that SendAlert compares
    // against mWant.
    void Expect(size_t n)
    {
        mCount = 0;
        mWant = n;
    }

    bool Wait(std::chrono::seconds limit)
    {
        std::unique_lock lock(mMutex);
        // The predicate covers alerts that all arrived before the wait began and also spurious
        // wake-ups. It returns false only when the limit runs out first.
        return mDone.wait_for(lock, limit, [&] { return mCount.load() >= mWant; });
    }

private:
    std::atomic<size_t> mCount {0};
    size_t mWant = 0;
    std::mutex mMutex;
    std::condition_variable mDone;
};

// Gives every watcher an empty stored cursor and drops whatever cursor it sets, so no position
// carries over between iterations.
class NoCursor : public journalalerts::CursorStorage {
public:
    nuverrors::Error SetJournalCursor(const std::string&) override { return {}; }
    nuverrors::Result<std::string> GetJournalCursor() override { return std::string(); }
};

// One journal file of generated entries, made once, like a busy system's:
// every entry a serious one of some unit, with journald's usual fields.
struct Journal {
    testing::JournalDir dir;
    std::string file; // kept outside the directory between runs
    std::string error;

    // Builds the entries in memory, then writes them in one Append. On failure, error holds the
    // reason and file stays empty.
    Journal()
    {
        std::vector<testing::JournalEntry> entries;
        entries.reserve(cEntries);
        // Units cycle through 97 names, so an entry's unit differs from its neighbours'. PRIORITY
        // is i % 4 and so always lies between 0 and 3.
        for (size_t i = 0; i < cEntries; ++i) {
            auto unit = "worker" + std::to_string(i % 97) + ".service";
            entries.push_back({{
                {"MESSAGE",
                    "request " + std::to_string(i) + " of " + unit + " failed with code " + std::to_string(i % 17)},
                {"PRIORITY", std::to_string(i % 4)},
                {"SYSLOG_IDENTIFIER", "worker"},
                {"_PID", std::to_string(1000 + i % 5000)},
                {"_UID", "0"},
                {"_GID", "0"},
                {"_COMM", "worker"},
                {"_EXE", "/usr/bin/worker"},
                {"_CMDLINE", "/usr/bin/worker --serve"},
                {"_TRANSPORT", "stdout"},
                {"_HOSTNAME", "unit"},
                {"_SYSTEMD_CGROUP", "/system.slice/" + unit},
                {"_SYSTEMD_UNIT", unit},
                {"_SYSTEMD_SLICE", "system.slice"},
            }});
        }
        // Callers check error before they touch file or move the journal.
        error = dir.Append(entries);
        if (!error.empty()) {
            return;
        }
        // file ends up as the path of the last entry the iterator yields in the freshly written
        // directory.
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
            file = e.path().string();
        }
    }

    // Moves the file into the directory and back out.
    std::string Outside() const { return dir.Path() + "/../" + std::filesystem::path(file).filename().string(); }
    // The name is kept and only the parent changes, so the rename moves the file between two
    // places in one tree, and the watcher sees it arrive whole.
    void In() const { std::filesystem::rename(Outside(), file); }
    void Out() const { std::filesystem::rename(file, Outside()); }
};

// A function-local static, so the 100,000 entries are generated once and shared by both
// benchmarks.
Journal& TheJournal()
{
    static Journal journal;
    return journal;
}

// The watcher waits on an empty directory; the file then appears whole, and
// the time runs until the last entry has become an alert.
void Watcher(benchmark::State& state)
{
    auto& journal = TheJournal();
    if (!journal.error.empty()) {
        state.SkipWithError(journal.error.c_str());
        return;
    }
    // The directory is emptied before any watcher exists, so each watcher starts without entries.
    journal.Out();
    DiscardingSender sender;
    NoCursor cursors;
    journalalerts::Options opts;
    // Both priorities are 3, and every generated PRIORITY is 0 to 3. None of the messages contains
    // "timeout" or text that matches the segfault pattern.
    opts.systemAlertPriority = 3;
    opts.serviceAlertPriority = 3;
    opts.filter = {"timeout", "segfault at [0-9a-f]+"};
    opts.journalDirectory = journal.dir.Path();

    for (auto _ : state) {
        // A new watcher each iteration, so each run reads the whole file from its arrival.
        auto watcher = journalalerts::JournalAlerts::New(nullptr, cursors, sender, sync::DefaultClock(), opts);
        if (!watcher) {
            state.SkipWithError(watcher.error().Message().c_str());
            break;
        }
        // The count is reset before In(): counting every alert of this iteration needs the reset
        // to come first.
        sender.Expect(cEntries);
        auto start = std::chrono::steady_clock::now();
        // The clock starts at the rename, not at watcher creation, so the watcher's set-up is left
        // out of the time.
        journal.In();
        bool done = sender.Wait(std::chrono::seconds(120));
        auto end = std::chrono::steady_clock::now();
        (*watcher)->Close();
        // The file goes out again even on failure, so the next iteration, or the final In(), finds
        // the state it expects.
        journal.Out();
        if (!done) {
            state.SkipWithError("not every entry became an alert");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // The file goes back into the directory after the loop, also after a break, because Journalctl
    // reads the same directory.
    journal.In();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cEntries));
}

// journalctl --directory=D -o export > /dev/null
void Journalctl(benchmark::State& state)
{
    auto& journal = TheJournal();
    if (!journal.error.empty()) {
        state.SkipWithError(journal.error.c_str());
        return;
    }
    std::string dirArg = "--directory=" + journal.dir.Path();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // journalctl's stdout, descriptor 1, is opened on /dev/null in the child, so its export
        // output costs no terminal or pipe.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(cJournalctl), dirArg.data(), const_cast<char*>("-o"),
            const_cast<char*>("export"), nullptr};
        pid_t pid = 0;
        auto start = std::chrono::steady_clock::now();
        // The measured span covers process start, the full export and exit, up to waitpid.
        int err = posix_spawn(&pid, cJournalctl, &actions, nullptr, argv, environ);
        int status = 0;
        if (err == 0) {
            waitpid(pid, &status, 0);
        }
        auto end = std::chrono::steady_clock::now();
        posix_spawn_file_actions_destroy(&actions);
        // A spawn error, a signal, or a nonzero exit all end the benchmark without recording a
        // time.
        if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("journalctl failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cEntries));
}

// Manual time reports what SetIterationTime gave rather than the whole loop body; five fixed
// iterations per benchmark.
BENCHMARK(Watcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Journalctl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by function name, so "Watcher" and "Journalctl" match the strings Finalize looks up.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            mTimes[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // A ratio is printed only when both have a positive time, for example when neither
        // benchmark was skipped.
        if (mTimes["Journalctl"] > 0 && mTimes["Watcher"] > 0) {
            std::printf("watcher/journalctl: %.2f (target: at most 2)\n", mTimes["Watcher"] / mTimes["Journalctl"]);
        }
    }

private:
    std::map<std::string, double> mTimes;
};

} // namespace

int main(int argc, char** argv)
{
    // Initialize runs first and takes the benchmark flags out of argv.
    benchmark::Initialize(&argc, argv);
    // Checked before the journal is generated, so a missing tool ends the run at once.
    if (!testing::HaveJournalRemote()) {
        std::fprintf(stderr, "%s is missing: install systemd-journal-remote\n", testing::cJournalRemote);
        return 1;
    }
    std::printf("entries: %zu\n", cEntries);
    // Generates the journal before any benchmark runs, so neither one pays for it.
    TheJournal();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
