#include "bench/benchutil.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

extern char** environ;

namespace nuv::bench {

namespace {

// The peak resident set (VmHWM) of a process that is still there, in KiB.
long highWaterMark(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    throw Failure {"no VmHWM for " + std::to_string(pid)};
}

} // namespace

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Runs a program with its output sent nowhere; returns its exit status.
int spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        throw Failure {"can't start " + args[0] + ": " + std::strerror(err)};
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        throw Failure {"wait for " + args[0] + " failed"};
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program with its output sent nowhere and reads its own peak resident
// memory while it stands stopped at its exit, its memory not yet released. A
// child's ru_maxrss can't serve: it starts from the size of the parent that
// forked it, whatever the child then uses.
PeakRun runForPeak(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throw Failure {std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // The first stop comes with the exec.
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)
        || ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0
        || ::ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        throw Failure {"can't trace " + args[0] + ": " + std::strerror(errno)};
    }
    PeakRun run;
    while (true) {
        if (::waitpid(pid, &status, 0) != pid) {
            throw Failure {"wait for " + args[0] + " failed"};
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        int forward = WSTOPSIG(status);
        if (forward == SIGTRAP) {
            if ((status >> 16) == PTRACE_EVENT_EXIT) {
                run.peakKiB = highWaterMark(pid);
            }
            forward = 0;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, forward);
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.peakKiB == 0) {
        throw Failure {args[0] + " ended without its exit stop"};
    }
    return run;
}

double seconds(const std::function<void()>& fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::pair<double, double> bestOf(
    const std::function<void()>& ours, const std::function<void()>& reference, const std::function<void()>& prepare)
{
    double a = 1e30;
    double b = 1e30;
    for (int i = 0; i < cRuns; ++i) {
        prepare();
        a = std::min(a, seconds(ours));
        prepare();
        b = std::min(b, seconds(reference));
    }
    return {a, b};
}

void run(const std::vector<std::string>& args)
{
    if (int code = spawn(args); code != 0) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        throw Failure {line + "exited with " + std::to_string(code)};
    }
}

void writeRandomFile(const std::string& path, uint64_t size)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!out) {
        throw Failure {"can't create " + path};
    }
    std::vector<uint8_t> buf(cMiB);
    for (uint64_t done = 0; done < size; done += buf.size()) {
        auto n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
        if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1 || std::fwrite(buf.data(), 1, n, out.get()) != n) {
            throw Failure {"can't write " + path};
        }
    }
}

TempDir::TempDir(const std::string& prefix)
{
    mPath = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(mPath.data()) == nullptr) {
        throw Failure {std::string("mkdtemp: ") + std::strerror(errno)};
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
}

} // namespace nuv::bench
