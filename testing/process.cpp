/*
 * Runs child programs for tests and collects their output. Process starts a program with
 * posix_spawn, its stdout and stderr on pipes, stdin on /dev/null, and the parent environment
 * merged with overrides. Wait and WaitForOutput keep reaping the child and reading both pipes in
 * turn, so a child that writes a lot does not stall on a full pipe, and the exit code is stored
 * once for later calls. A Process destroyed before its child is reaped kills the child. The rest
 * are helpers for temporary directories, files, /proc memory and thread queries, and live heap
 * size.
 */
#include "testing/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live bytes (its header is not installed with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Under a sanitizer, allocations go through its own allocator, so LiveHeapBytes asks the sanitizer
// instead of mallinfo2.
#define NUV_SANITIZER_HEAP 1
#endif

extern char** environ;

namespace nuv::testing {

Process::Process(
    const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the read ends out of the child. The dup2 actions give the child plain fds 1
    // and 2.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> envStrings;
    // A parent variable is dropped when env overrides its key, and the overrides are appended
    // after. An entry without '=' uses the whole entry as its key.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto key = entry.substr(0, entry.find('='));
        if (!env.contains(key)) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        envStrings.push_back(k + "=" + v);
    }
    // envp and argv point into envStrings and argStrings, which must outlive the posix_spawn call.
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argStrings {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // With stdin on /dev/null, a child that reads stdin sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The child starts with no blocked signals whatever the test runner blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    // posix_spawn does not search PATH, so program must be a path.
    int rc = posix_spawn(&mPid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops its write ends so the pipes report hang-up once the child exits.
    close(out[1]);
    close(err[1]);
    mOut = out[0];
    mErr = err[0];
    if (rc != 0) {
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
}

Process::~Process()
{
    // A child that is still unreaped is killed and reaped here, waiting up to 5 seconds.
    if (!mExit) {
        kill(mPid, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    if (mOut >= 0) {
        close(mOut);
    }
    if (mErr >= 0) {
        close(mErr);
    }
}

void Process::Signal(int sig) { kill(mPid, sig); }

void Process::CloseStdout()
{
    // After this the stdout slot holds -1, which poll ignores, so pump keeps reading stderr only.
    if (mOut >= 0) {
        close(mOut);
        mOut = -1;
    }
}

void Process::pump(int timeoutMs)
{
    // Each call reads at most 4096 bytes from each ready pipe. POLLHUP counts as ready so data
    // left after the child exits is still read. A read of 0 at end of file adds nothing.
    pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) {
        return;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP)) {
            auto n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? mStdout : mStderr).append(buf, static_cast<size_t>(n));
            }
        }
    }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mExit) {
        int status = 0;
        auto pid = waitpid(mPid, &status, WNOHANG);
        if (pid == mPid) {
            // A signal death is mapped to 128 plus the signal, so SIGTERM (15) gives 143.
            mExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // On timeout the child is killed and reaped with a blocking wait. The code is recorded as
        // 137, but the caller gets nullopt.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &status, 0);
            mExit = 128 + SIGKILL;
            return std::nullopt;
        }
        pump(20);
    }
    // Drain what is left in the pipes.
    for (int i = 0; i < 50; ++i) {
        auto before = mStdout.size() + mStderr.size();
        pump(0);
        if (mStdout.size() + mStderr.size() == before) {
            break;
        }
    }
    return mExit;
}

// Searches stdout and stderr alike. Once the child has exited, it reads once more and checks a
// final time. A timeout leaves the child running.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mStdout.find(text) != std::string::npos || mStderr.find(text) != std::string::npos) {
            return true;
        }
        int status = 0;
        if (!mExit && waitpid(mPid, &status, WNOHANG) == mPid) {
            mExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pump(20);
        if (mExit) {
            pump(0);
            return mStdout.find(text) != std::string::npos || mStderr.find(text) != std::string::npos;
        }
    }
    return false;
}

std::string Process::Stdout() { return mStdout; }

// cond is checked before the deadline, so a condition already true returns true even with a zero
// timeout. poll with no descriptors serves as a 10 ms sleep.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        poll(nullptr, 0, 10);
    }
}
std::string Process::Stderr() { return mStderr; }

RunResult Run(const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout)
{
    Process p(program, args, env);
    auto code = p.Wait(timeout);
    // -1 stands for a timed-out run, whose child was killed.
    return {code.value_or(-1), p.Stdout(), p.Stderr()};
}

TempDir::TempDir()
{
    // mkdtemp replaces XXXXXX with unique characters and creates the directory with owner-only
    // access.
    auto base = std::filesystem::temp_directory_path() / "cmtest-XXXXXX";
    std::string tmpl = base.string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    mPath = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Restore write access that a test may have taken away before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(mPath, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(mPath, ec);
}

void WriteFile(const std::string& path, const std::string& content)
{
    if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            throw std::runtime_error("can't create " + parent.string() + ": " + ec.message());
        }
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) {
        throw std::runtime_error("can't write " + path);
    }
}

std::string ReadFile(const std::string& path)
{
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long ProcKiB(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    // Compares the first token of each line with key, colon included: "VmRSS:   12345 kB" gives
    // 12345. The rest of the line is skipped, and a key that is absent gives -1.
    for (std::string k; in >> k;) {
        long value = 0;
        if (k == key && in >> value) {
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

long ResidentKiB() { return ProcKiB("/proc/self/status", "VmRSS:"); }

std::map<std::string, int> ThreadsByName(int pid)
{
    std::map<std::string, int> out;
    std::error_code ec;
    // Counts this process's threads by their comm name. A pid with no /proc entry gives an empty
    // map.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            ++out[name];
        }
    }
    return out;
}

int ThreadID() { return static_cast<int>(::gettid()); }

bool ThreadRuns(int tid)
{
    std::error_code ec;
    // Only threads of this process are found, since the path is under /proc/self.
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

size_t LiveHeapBytes()
{
#ifdef NUV_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    // In use from the arenas, and the chunks mapped on their own.
    auto info = mallinfo2();
    // uordblks is the bytes in use from the arenas, and hblkhd is the bytes in chunks mapped on
    // their own.
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace nuv::testing
