// Package handling against the reference tool on the same files, in one run:
//   CreateFileInfo of 512 MiB  vs  openssl dgst -sha3-256 + openssl dgst -sha3-512
//   DecryptFile of 512 MiB     vs  openssl enc -d -aes-256-cbc
//   peak resident memory of DecryptFile for a 64 MiB and a 1 GiB package
//                              vs  openssl enc -d -aes-256-cbc on the same files.
// Prints the times (best of three), the ratios ours / reference and the memory
// figures. The files live in a temporary directory removed at the end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "common/image/image.hpp"
#include "common/utils/fs/fs.hpp"
#include "fcrypt/fcrypt.hpp"

extern char** environ;

using namespace nuv;

namespace {

constexpr uint64_t cMiB = 1024 * 1024;
constexpr int cRuns = 3;

struct Failure {
    std::string what;
};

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

struct PeakRun {
    int code = 0;
    long peakKiB = 0;
};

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

void encrypt(const std::string& plain, const std::string& enc, const std::string& keyHex, const std::string& ivHex)
{
    run({"openssl", "enc", "-e", "-aes-256-cbc", "-K", keyHex, "-iv", ivHex, "-in", plain, "-out", enc});
}

nuverrors::Error decryptFile(
    const std::string& enc, const std::string& dec, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv)
{
    fcrypt::SymmetricCipherContext sym;
    NUV_TRY(sym.set("AES256/CBC/PKCS7PADDING", key, iv));
    NUV_TRY_ASSIGN(auto in, fs::Open(enc, O_RDONLY));
    NUV_TRY_ASSIGN(auto out, fs::Open(dec, O_RDWR | O_CREAT | O_TRUNC, 0600));
    NUV_TRY(sym.DecryptFile({}, in.Get(), out.Get()));
    return out.Close();
}

image::FileInfo fileInfo(const std::string& path)
{
    auto info = image::CreateFileInfo({}, path);
    if (!info) {
        throw Failure {"CreateFileInfo: " + info.error().Message()};
    }
    return *info;
}

// Best of cRuns for each side, the runs of the two sides taking turns; before
// each, prepare runs untimed.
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

void benchFileInfo(const std::string& dir)
{
    double sha256 = 1e30;
    double sha512 = 1e30;
    auto file = dir + "/file";
    writeRandomFile(file, 512 * cMiB);
    fileInfo(file); // the reference tool and we both read from the page cache

    auto [ours, reference] = bestOf([&] { fileInfo(file); },
        [&] {
            sha256 = std::min(sha256, seconds([&] { run({"openssl", "dgst", "-sha3-256", file}); }));
            sha512 = std::min(sha512, seconds([&] { run({"openssl", "dgst", "-sha3-512", file}); }));
        },
        [] {});
    (void)reference;

    std::printf("CreateFileInfo, 512 MiB: ours %.3f s; openssl dgst -sha3-256 %.3f s + -sha3-512 %.3f s = %.3f s; "
                "ratio %.2f (target <= 1.0)\n",
        ours, sha256, sha512, sha256 + sha512, ours / (sha256 + sha512));
    std::filesystem::remove(file);
}

void benchDecrypt(const std::string& dir, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv)
{
    auto plain = dir + "/plain";
    auto enc = dir + "/package.enc";
    auto ref = dir + "/reference.dec";
    auto dec = dir + "/ours.dec";
    writeRandomFile(plain, 512 * cMiB);
    encrypt(plain, enc, hex(key), hex(iv));
    auto want = fileInfo(plain);
    std::filesystem::remove(plain);

    auto oursOnce = [&] {
        if (auto err = decryptFile(enc, dec, key, iv)) {
            throw Failure {"DecryptFile: " + err.Message()};
        }
    };
    auto referenceOnce = [&] {
        run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-in", enc, "-out", ref});
    };
    oursOnce();
    if (!(fileInfo(dec) == want)) {
        throw Failure {"DecryptFile gave another plaintext"};
    }
    // Each side writes a new file, with nothing of the others' left to write
    // back: what is timed is the decryption and its writes, not the disk.
    auto [ours, reference] = bestOf(oursOnce, referenceOnce, [&] {
        std::filesystem::remove(dec);
        std::filesystem::remove(ref);
        ::sync();
    });

    std::printf("DecryptFile, 512 MiB: ours %.3f s; openssl enc -d -aes-256-cbc %.3f s; ratio %.2f (target <= 1.2)\n",
        ours, reference, ours / reference);
    for (const auto& f : {enc, ref, dec}) {
        std::filesystem::remove(f);
    }
}

struct Peaks {
    long ours = 0;
    long reference = 0;
};

// Peak resident memory, in KiB, of a child that only decrypts the package and
// of openssl enc -d doing the same, each its own figure.
Peaks decryptPeaks(const std::string& self, const std::string& dir, uint64_t size, const std::vector<uint8_t>& key,
    const std::vector<uint8_t>& iv)
{
    auto plain = dir + "/plain";
    auto enc = dir + "/package.enc";
    auto dec = dir + "/package.dec";
    writeRandomFile(plain, size);
    encrypt(plain, enc, hex(key), hex(iv));
    std::filesystem::remove(plain);
    auto ours = runForPeak({self, "--decrypt", enc, dec, hex(key), hex(iv)});
    std::filesystem::remove(dec);
    auto reference = runForPeak(
        {"openssl", "enc", "-d", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-in", enc, "-out", dec});
    std::filesystem::remove(enc);
    std::filesystem::remove(dec);
    if (ours.code != 0 || reference.code != 0) {
        throw Failure {"a decrypting child failed"};
    }
    return {ours.peakKiB, reference.peakKiB};
}

} // namespace

int main(int argc, char** argv)
{
    // The child of the memory measurement.
    if (argc == 6 && std::string_view(argv[1]) == "--decrypt") {
        auto err = decryptFile(argv[2], argv[3], fromHex(argv[4]), fromHex(argv[5]));
        if (err) {
            std::fprintf(stderr, "%s\n", err.Message().c_str());
        }
        return err ? 1 : 0;
    }

    auto base = std::filesystem::temp_directory_path() / "package-bench-XXXXXX";
    std::string dir = base.string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int rc = 0;
    try {
        std::vector<uint8_t> key(32);
        std::vector<uint8_t> iv(16);
        RAND_bytes(key.data(), static_cast<int>(key.size()));
        RAND_bytes(iv.data(), static_cast<int>(iv.size()));

        benchFileInfo(dir);
        benchDecrypt(dir, key, iv);

        auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        auto small = decryptPeaks(self, dir, 64 * cMiB, key, iv);
        auto large = decryptPeaks(self, dir, 1024 * cMiB, key, iv);
        for (const auto& [name, p] : {std::pair {"64 MiB", small}, std::pair {"1 GiB", large}}) {
            std::printf("DecryptFile peak resident memory, %s package: ours %ld KiB; openssl enc -d %ld KiB; "
                        "ratio %.2f\n",
                name, p.ours, p.reference, static_cast<double>(p.ours) / static_cast<double>(p.reference));
        }
        std::printf("DecryptFile peak growth from 64 MiB to 1 GiB: ours %ld KiB (target < 2048 KiB); "
                    "openssl enc -d %ld KiB\n",
            large.ours - small.ours, large.reference - small.reference);
    } catch (const Failure& f) {
        std::fprintf(stderr, "package_bench: %s\n", f.what.c_str());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
