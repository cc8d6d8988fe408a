// Runs a program as a child process for black-box tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv::testing {

class Process {
public:
    // Starts program with args; env entries are added to (or replace) the environment.
    Process(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Sends a signal to the child.
    void Signal(int sig);
    int Pid() const { return mPid; }
    // Closes our end of the child's standard output: its next write there
    // meets a closed pipe.
    void CloseStdout();
    // Waits for the exit; returns the exit code, 128+signal for a signalled child, or
    // nothing on timeout (the child is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until the collected standard output or error holds text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    std::string Stdout();
    std::string Stderr();

private:
    void pump(int timeoutMs);

    int mPid = -1;
    int mOut = -1;
    int mErr = -1;
    std::string mStdout;
    std::string mStderr;
    std::optional<int> mExit;
};

// Polls cond until it holds or timeout passes; true when it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs to the end and returns {exit code, stdout, stderr}.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
RunResult Run(const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Creates the missing parents of path first.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// The value in kB of key (e.g. "Pss:") in a /proc file of "key value kB"
// lines (status, smaps_rollup); -1 when it is not there.
long ProcKiB(const std::string& path, const std::string& key);

// The resident memory of this process now (VmRSS), in KiB; -1 when unknown.
long ResidentKiB();

// The threads of process pid now, counted by name (comm).
std::map<std::string, int> ThreadsByName(int pid);

// The kernel's ID of the calling thread: unlike std::thread::id, not given to
// a thread started later (until the IDs wrap).
int ThreadID();
// Whether thread tid of this process has not ended yet.
bool ThreadRuns(int tid);

// The bytes this process holds through malloc now, in every thread: what its
// code and the libraries it calls have not freed (the sanitizer's count under
// a sanitizer, the allocator's otherwise).
size_t LiveHeapBytes();

} // namespace nuv::testing
