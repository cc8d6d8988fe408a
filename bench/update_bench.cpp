// A whole firmware update through the daemon against the reference tools in
// the same run, on the stand of testing/e2e (the private broker, IAM, the
// update managers, the package server on loopback):
//   ours: publish of a desired status with one component of N MiB until the
//         unit status reports it "installed", with the daemon's phases (from
//         its debug log) and what it read and wrote (/proc/<pid>/io rchar,
//         wchar) per byte of package;
//   six steps: curl of the package, openssl dgst -sha3-256 and -sha3-512 of
//         it, openssl pkeyutl of the session key, openssl enc -d, openssl dgst
//         -sha256 -prverify of the clear file, one after another;
//   eight steps: the six and the clear file's SHA3-256 and SHA3-512, which the
//         daemon reports for the update managers.
// The rounds take turns (ours, six, eight, for each size); the best of each is
// printed with the ratios. Run by hand, pinned as wanted:
//   taskset -c 2,3 build/default/bench/update_bench [MiB,MiB,...] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.hpp"
#include "testing/broker.hpp"
#include "testing/e2e/stand.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = nuv::testing::e2e;
namespace cp = nuv::cloudprotocol;
using nuv::bench::cMiB;
using nuv::bench::Failure;

// Counters from the Linux /proc/<pid>/io file: rchar and wchar count every byte passed through
// read- and write-style calls, page cache hits included, so they measure the bytes the daemon
// moved and not disk traffic.
struct IO {
    uint64_t rchar = 0;
    uint64_t wchar = 0;
};

// Reads "name: value" pairs until the stream fails; a process that cannot be read gives zeros, and
// a counter not found stays zero.
IO readIO(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    IO io;
    std::string key;
    uint64_t value = 0;
    // Each line of the file is a key with its colon and then a number, so reading them two tokens
    // at a time keeps key and value paired.
    while (in >> key >> value) {
        if (key == "rchar:") {
            io.rchar = value;
        } else if (key == "wchar:") {
            io.wchar = value;
        }
    }
    return io;
}

// Seconds since midnight of a log line's time="YYYY-MM-DD HH:MM:SS.mmm", or -1.
double lineTime(const std::string& line)
{
    int h = 0;
    int m = 0;
    int s = 0;
    int ms = 0;
    // The time begins 6 characters after `at` (past time="), and after the 11 characters of
    // "YYYY-MM-DD "; 23 is the length of the whole date and time, so a cut-off line is refused
    // before sscanf reads beyond it.
    auto at = line.find("time=\"");
    if (at == std::string::npos || line.size() < at + 6 + 23
        || std::sscanf(line.c_str() + at + 6 + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) {
        return -1;
    }
    // For 12:34:56.789 this gives 12*3600 + 34*60 + 56 + 0.789 = 45296.789; ms is read as a plain
    // integer, so the three digits must be present for the fraction to come out right.
    return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

// The local wall clock on the same seconds-of-day scale as lineTime, so a start taken here can be
// compared with the daemon's log times; to_time_t gives whole seconds, and the milliseconds come
// from the epoch count modulo 1000.
double nowOfDay()
{
    auto now = std::chrono::system_clock::now();
    auto t = std::chrono::system_clock::to_time_t(now);
    std::tm tm {};
    localtime_r(&t, &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + static_cast<double>(ms) / 1000.0;
}

// The last time of a line holding text in the log after `after` (seconds of the day).
double lastMark(const std::string& log, const std::string& text, double after)
{
    // -1 when no line qualifies; a matching line with no readable time gives -1 from lineTime,
    // which fails the test below for any `after` of zero or more.
    double found = -1;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos) {
            continue;
        }
        auto t = lineTime(line);
        // Every later match overwrites `found`, so the result is the last matching line at or
        // after `after`, not the first.
        if (t >= after) {
            found = t;
        }
    }
    return found;
}

// One update through the daemon: wall time from publish to installed, its split into phases taken
// from the log, and bytes read and written per byte of package.
struct Ours {
    double total = 0;
    // publish to "Process download", the transfer with the encrypted file's
    // digests, their check, decryption with the clear file's digests, then the
    // signature and the update manager to "installed".
    double prepare = 0, transfer = 0, check = 0, decrypt = 0, install = 0;
    // 2.0 means the daemon read, or wrote, twice as many bytes as the package holds.
    double readPerByte = 0, writePerByte = 0;
};

// Per-step seconds keyed by name; the map keeps the names in sorted order, and that order is the
// one printed.
struct Reference {
    std::map<std::string, double> steps;
    // six sums every step except those whose name starts with "dec "; eight sums all eight.
    double six = 0;
    double eight = 0;
};

std::string writePlain(const std::string& path, uint64_t size, uint64_t seed)
{
    std::ofstream out(path, std::ios::binary);
    // 2^17 64-bit words make 1,048,576 bytes per write, so the file's length is `size` rounded up
    // to a multiple of that.
    std::vector<uint64_t> block(1 << 17);
    // Mixing the seed in gives each version different content; the xorshift steps below then
    // produce each word from the previous one.
    uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
    for (uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // Any failed write leaves the stream failed, so one check after the loop covers all of them.
    if (!out) {
        throw Failure {"can't write " + path};
    }
    return path;
}

Ours runOurs(e2e::Stand& stand, const e2e::Daemon& daemon, const cp::ComponentInfo& component, uint64_t size)
{
    // The test update manager is told before the publish to answer its apply command with an
    // install, which is what brings the unit status to "installed".
    stand.UM("um1").Script(nuv::testing::TestUM::Command::Apply, nuv::testing::TestUM::Reply::Install());
    ::sync();
    // The counters are read and the two clocks are taken just before the publish, so only this
    // update's I/O and time are counted; `start` is on the log's scale, and `t0` is on the steady
    // clock used for the total.
    const auto before = readIO(daemon.Pid());
    const double start = nowOfDay();
    const auto t0 = Clock::now();
    if (auto err = stand.Publish(e2e::Firmware({component}))) {
        throw Failure {"can't publish: " + err.Message()};
    }
    auto status = stand.WaitUnitStatus(e2e::AllInstalled({component}), 20min);
    if (!status) {
        throw Failure {"the update did not end installed: " + status.error().Message()};
    }
    Ours o;
    o.total = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto after = readIO(daemon.Pid());
    // Unsigned differences of counters that only grow, divided by the package size, give multiples
    // of the package.
    o.readPerByte = static_cast<double>(after.rchar - before.rchar) / static_cast<double>(size);
    o.writePerByte = static_cast<double>(after.wchar - before.wchar) / static_cast<double>(size);

    auto log = daemon.Log();
    // Each mark is the last line with that text since `start`, so lines from earlier rounds are
    // ignored.
    const double process = lastMark(log, "Process download", start);
    const double completed = lastMark(log, "Download completed", start);
    const double decrypt = lastMark(log, "Decrypt image", start);
    const double signature = lastMark(log, "Check signature", start);
    // All four marks are needed to split the total; the daemon writes them only at debug level.
    if (process < 0 || completed < 0 || decrypt < 0 || signature < 0) {
        throw Failure {"the daemon's log lacks a phase (is it at debug level?)"};
    }
    o.prepare = process - start;
    o.transfer = completed - process;
    o.check = decrypt - completed;
    o.decrypt = signature - decrypt;
    // start + total puts the end on the log's time scale. For example, with start 100.0, process
    // 100.4, completed 110.4, decrypt 111.0, signature 115.0 and total 16.0, the phases are 0.4,
    // 10.0, 0.6, 4.0 and 1.0 s, which add up to the total.
    o.install = start + o.total - signature;
    return o;
}

// The same package by separate tools, each step a process timed alone, one after another; the
// wrapped session key and the signature come from the component's decryption data and are written
// to files first.
Reference runReference(e2e::Stand& stand, const cp::ComponentInfo& component, const std::vector<uint8_t>& key,
    const std::string& dir)
{
    const auto& item = component.decryptDataStruct;
    const auto kit = stand.KitDir();
    const auto enc = dir + "/ref.enc";
    const auto dec = dir + "/ref.dec";
    const auto wrapped = dir + "/ref.key.enc";
    const auto unwrapped = dir + "/ref.key";
    const auto sig = dir + "/ref.sig";
    nuv::testing::WriteFile(
        wrapped, std::string(item.decryptionInfo->blockKey.begin(), item.decryptionInfo->blockKey.end()));
    nuv::testing::WriteFile(sig, std::string(item.signs->value.begin(), item.signs->value.end()));
    ::sync();

    Reference r;
    auto step = [&](const std::string& name, const std::vector<std::string>& args) {
        // Each step is its own wall time, and a later step with the same name would replace it.
        r.steps[name] = nuv::bench::seconds([&] { nuv::bench::run(args); });
    };
    // --noproxy "*" makes curl fetch the package server on loopback directly, and -f turns an HTTP
    // error into a nonzero exit.
    step("curl", {"curl", "-s", "-f", "--noproxy", "*", "-o", enc, item.urls[0]});
    step("sha3-256", {"openssl", "dgst", "-sha3-256", enc});
    step("sha3-512", {"openssl", "dgst", "-sha3-512", enc});
    step("unwrap", {"openssl", "pkeyutl", "-decrypt", "-inkey", kit + "/offline.key", "-in", wrapped, "-out",
                       unwrapped});
    // The decryption takes the key that ComponentOfFile returned, as hex, and not the unwrapped
    // file: the unwrap step above is there for its cost.
    step("decrypt", {"openssl", "enc", "-d", "-aes-256-cbc", "-K", nuv::bench::hex(key), "-iv",
                        nuv::bench::hex(item.decryptionInfo->blockIv), "-in", enc, "-out", dec});
    step("signature", {"openssl", "dgst", "-sha256", "-prverify", kit + "/signer.key", "-signature", sig, dec});
    step("dec sha3-256", {"openssl", "dgst", "-sha3-256", dec});
    step("dec sha3-512", {"openssl", "dgst", "-sha3-512", dec});
    for (const auto& [name, s] : r.steps) {
        r.eight += s;
        if (!name.starts_with("dec ")) {
            r.six += s;
        }
    }
    // Nothing is kept between rounds, so every round downloads and writes afresh.
    for (const auto& f : {enc, dec, wrapped, unwrapped, sig}) {
        std::filesystem::remove(f);
    }
    return r;
}

// "256,1024" gives 256 and 1024 times cMiB; each comma-separated part goes to std::stoull.
std::vector<uint64_t> parseSizes(const char* text)
{
    std::vector<uint64_t> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        out.push_back(std::stoull(part) * cMiB);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const auto sizes = parseSizes(argc > 1 ? argv[1] : "256,1024");
    // A non-numeric or non-positive count becomes 1, since atoi returns 0 for text it cannot read.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // An optional third argument selects another daemon binary.
    const std::string binary = argc > 3 ? argv[3] : CM_DAEMON;
    // This variable and the proxy variables are removed from this process's environment before any
    // child is started, so the downloads below use loopback directly.
    unsetenv("NOTIFY_SOCKET");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    nuv::testing::TempDir dir;
    try {
        if (nuv::testing::Broker::Shared() == nullptr) {
            throw Failure {"RabbitMQ did not start: " + nuv::testing::Broker::StartError()};
        }
        e2e::Stand::Options opts;
        opts.migrationPath = CM_MIGRATION_SOURCE;
        opts.unitStatusSendTimeout = "100ms";
        opts.downloadRetryDelay = "1m";
        opts.downloadMaxRetryDelay = "30m";
        opts.alertsSendPeriod = "10s";
        auto started = e2e::Stand::Start(dir / "stand", opts);
        if (!started) {
            throw Failure {"the stand did not start: " + started.error().Message()};
        }
        auto& stand = **started;
        // Debug level is what runOurs needs to find its four phase marks in the log.
        e2e::Daemon daemon(binary, stand, {.logName = "daemon.log", .logLevel = "debug", .env = {}});
        if (auto err = stand.BringUp(120s)) {
            throw Failure {"the links did not come up: " + err.Message() + "\n" + daemon.Log()};
        }
        std::this_thread::sleep_for(2s);

        std::map<uint64_t, std::vector<Ours>> ours;
        std::map<uint64_t, std::vector<Reference>> refs;
        // The version goes up with every publish, so each desired status is new to the daemon; it
        // also seeds writePlain, so each package has different content.
        uint64_t version = 2;
        for (int round = 0; round < rounds; ++round) {
            for (auto size : sizes) {
                auto plain = writePlain(dir / "plain", size, version);
                std::vector<uint8_t> key;
                // ComponentOfFile hands back the session key through `key`, and runReference uses
                // it.
                auto component = stand.ComponentOfFile("c1", std::to_string(version) + ".0", version, plain, &key);
                ++version;
                std::filesystem::remove(plain);
                ours[size].push_back(runOurs(stand, daemon, component, size));
                refs[size].push_back(runReference(stand, component, key, dir.Path()));
                // The package is removed only after both sides have used it.
                std::filesystem::remove(stand.PackageFile(component.decryptDataStruct));
                const auto& o = ours[size].back();
                const auto& r = refs[size].back();
                std::printf("round %d, %llu MiB: ours %.2f s, six steps %.2f s, eight steps %.2f s\n", round + 1,
                    static_cast<unsigned long long>(size / cMiB), o.total, r.six, r.eight);
                std::fflush(stdout);
            }
        }
        for (auto size : sizes) {
            // The round with the smallest total is chosen, and its phases are printed as they are:
            // they are not per-phase minima.
            auto& o = *std::min_element(ours[size].begin(), ours[size].end(),
                [](const Ours& a, const Ours& b) { return a.total < b.total; });
            double six = 1e9;
            double eight = 1e9;
            std::map<std::string, double> best;
            for (const auto& r : refs[size]) {
                six = std::min(six, r.six);
                eight = std::min(eight, r.eight);
                for (const auto& [name, s] : r.steps) {
                    // Each step's minimum is taken on its own, so the best steps can come from
                    // different rounds and need not add up to the best six or eight.
                    best[name] = best.contains(name) ? std::min(best[name], s) : s;
                }
            }
            const auto mib = static_cast<unsigned long long>(size / cMiB);
            // Ratios below 1 mean the daemon's whole update took less time than the reference
            // steps run one after another.
            std::printf("\n%llu MiB, best of %d: publish -> installed %.2f s; six steps %.2f s, ratio %.2f (goal <= "
                        "0.65); eight steps %.2f s, ratio %.2f (goal <= 0.45)\n",
                mib, rounds, o.total, six, o.total / six, eight, o.total / eight);
            std::printf("  ours: to the download %.2f s, transfer with the encrypted file's digests %.2f s, digest "
                        "check %.2f s, decryption with the clear file's digests %.2f s, signature and update manager "
                        "to installed %.2f s\n",
                o.prepare, o.transfer, o.check, o.decrypt, o.install);
            std::printf("  ours: read %.2f x and wrote %.2f x the package (rchar, wchar; goal reads <= 2)\n",
                o.readPerByte, o.writePerByte);
            std::printf("  reference steps (best):");
            for (const auto& [name, s] : best) {
                std::printf(" %s %.2f s;", name.c_str(), s);
            }
            std::printf("\n");
        }
        (void)daemon.Stop(60s);
    } catch (const Failure& f) {
        std::fprintf(stderr, "update_bench: %s\n", f.what.c_str());
        return 1;
    }
    return 0;
}
