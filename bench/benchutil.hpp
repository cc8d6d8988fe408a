// What the benchmarks share: running the reference tools, timing, the peak
// memory of a child, random files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nuv::bench {

inline constexpr uint64_t cMiB = 1024 * 1024;
// Best of this many runs per side.
inline constexpr int cRuns = 3;

struct Failure {
    std::string what;
};

std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& text);

// Runs a program with its output sent nowhere; returns its exit status.
int spawn(const std::vector<std::string>& args);
// The same, throwing Failure unless it exits with 0.
void run(const std::vector<std::string>& args);

struct PeakRun {
    int code = 0;
    long peakKiB = 0;
};

// Runs a program and reads its own peak resident memory (VmHWM) at its exit.
PeakRun runForPeak(const std::vector<std::string>& args);

double seconds(const std::function<void()>& fn);
// Best of cRuns for each side, the runs of the two sides taking turns; before
// each, prepare runs untimed.
std::pair<double, double> bestOf(
    const std::function<void()>& ours, const std::function<void()>& reference, const std::function<void()>& prepare);

void writeRandomFile(const std::string& path, uint64_t size);

// A fresh directory in the system's temporary directory, its name starting
// with prefix; removed with all it holds when it goes. Throws Failure when it
// can't be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

} // namespace nuv::bench
