// JSON codec of the cloud records against a general-purpose JSON library doing
// the same text. Prints each pair's times and the ratio ours / reference
// (below 1 means ours is faster).
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/api/cloudprotocol/cloudprotocol.hpp"

using namespace nuv;

namespace {

cloudprotocol::UnitStatus makeStatus()
{
    cloudprotocol::UnitStatus status;
    status.services.clear();
    status.instances.clear();
    for (int i = 0; i < 50; ++i) {
        status.services.push_back({"service" + std::to_string(i), static_cast<uint64_t>(i), "installed", {}});
        status.layers.push_back({"layer" + std::to_string(i), 1, "sha256:" + std::string(64, 'a'), "installed", {}});
    }
    for (int i = 0; i < 200; ++i) {
        cloudprotocol::InstanceStatus inst;
        inst.ident = {"service" + std::to_string(i % 50), "subject", static_cast<uint64_t>(i)};
        inst.nuvVersion = 3;
        inst.stateChecksum = std::string(64, 'f');
        inst.runState = i % 7 == 0 ? "failed" : "active";
        if (i % 7 == 0) {
            inst.errorInfo = cloudprotocol::ErrorInfo {1, 2, "instance \"crashed\" at start\n"};
        }
        status.instances.push_back(inst);
    }
    status.unitSubjects = {"subject"};
    return status;
}

const cloudprotocol::UnitStatus cStatus = makeStatus();
const std::string cText = json::Marshal(cStatus);
const nlohmann::ordered_json cDom = nlohmann::ordered_json::parse(cText);

void OursMarshal(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(json::Marshal(cStatus));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cText.size()));
}

void ReferenceDump(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(cDom.dump());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cText.size()));
}

void OursUnmarshal(benchmark::State& state)
{
    for (auto _ : state) {
        auto res = json::Unmarshal<cloudprotocol::UnitStatus>(cText);
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cText.size()));
}

// The reference only builds its document; ours also fills the typed record.
void ReferenceParse(benchmark::State& state)
{
    for (auto _ : state) {
        auto dom = nlohmann::ordered_json::parse(cText);
        benchmark::DoNotOptimize(dom);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cText.size()));
}

BENCHMARK(OursMarshal);
BENCHMARK(ReferenceDump);
BENCHMARK(OursUnmarshal);
BENCHMARK(ReferenceParse);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            mTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printRatio("marshal   ours/reference", "OursMarshal", "ReferenceDump");
        printRatio("unmarshal ours/reference", "OursUnmarshal", "ReferenceParse");
    }

private:
    void printRatio(const char* label, const std::string& ours, const std::string& ref)
    {
        if (mTimes.contains(ours) && mTimes.contains(ref) && mTimes[ref] > 0) {
            std::printf("%s: %.2f\n", label, mTimes[ours] / mTimes[ref]);
        }
    }

    std::map<std::string, double> mTimes;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("document: %zu bytes\n", cText.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
