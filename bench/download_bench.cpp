// The downloader against the reference tools, in one run, from the loopback
// test server:
//   the transfer of a 512 MiB package  vs  curl -o of the same URL
//   the whole pipeline (transfer, digests, decryption, signature, file
//   information) of it                 vs  curl, openssl dgst/enc in sequence
//   peak resident memory of the pipeline for a 256 MiB and (not under CI=true)
//   a 1 GiB package, each in a child process of its own.
// Prints the times (best of three), the ratios ours / reference and the memory
// figures. Run by hand: build/default/bench/download_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "bench/benchutil.hpp"
#include "common/image/image.hpp"
#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/sync/clock.hpp"
#include "downloader/downloader.hpp"
#include "downloader/transfer.hpp"
#include "testing/httpserver.hpp"
#include "testing/mounts.hpp"
#include "testing/package.hpp"
#include "testing/process.hpp"

using namespace nuv;
using bench::cMiB;
using bench::bestOf;
using bench::Failure;

namespace {

class NoAlerts : public downloader::AlertSender {
public:
    void SendAlert(const cloudprotocol::AlertItem&) override {}
};

// The item and the certificates travel to a child as a desired status with one component.
std::string itemJSON(const cloudprotocol::DecryptDataStruct& info, const nuv::testing::PackageKit& kit)
{
    cloudprotocol::DecodedDesiredStatus status;
    cloudprotocol::ComponentInfo component;
    component.decryptDataStruct = info;
    status.components = {component};
    status.certificateChains = kit.Chains();
    status.certificates = kit.Certs();
    return json::Marshal(status);
}

std::filesystem::path fresh(const std::filesystem::path& dir)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Transfer, digests, decryption, signature and the file information of the result.
void pipeline(const std::string& kitDir, const std::string& work, const cloudprotocol::DecodedDesiredStatus& status)
{
    nuv::testing::PackageOpener opener(kitDir);
    nuv::testing::HandlerCrypto crypto(opener.Handler());
    NoAlerts alerts;
    sync::RealClock clock;
    auto d = downloader::Downloader::New("CM", crypto, alerts, clock,
        {.downloadDir = work + "/download", .decryptDir = work + "/decrypt", .workingDir = work});
    if (!d) {
        throw Failure {"downloader: " + d.error().Message()};
    }
    const auto& info = status.components[0].decryptDataStruct;
    std::vector<cloudprotocol::CertificateChain> chains(
        status.certificateChains.begin(), status.certificateChains.end());
    std::vector<cloudprotocol::Certificate> certs(status.certificates.begin(), status.certificates.end());
    auto result = (*d)->DownloadAndDecrypt({}, info, chains, certs);
    if (!result) {
        throw Failure {"download: " + result.error().Message()};
    }
    if (auto err = (*result)->Wait()) {
        throw Failure {"download: " + err.Message()};
    }
    // The file information comes with the result, taken as decryption wrote the file.
    if ((*result)->GetFileInfo().size == 0) {
        throw Failure {"no file information"};
    }
    (void)(*d)->Close();
}

void transfer(const std::string& url, const std::string& path, uint64_t size)
{
    sync::RealClock clock;
    auto t = downloader::Transfer::Start({}, clock, url, path, size);
    if (!t) {
        throw Failure {"transfer: " + t.error().Message()};
    }
    while ((*t)->Run({}) != downloader::Transfer::Event::Done) {
    }
    if (auto err = (*t)->Err()) {
        throw Failure {"transfer: " + err.Message()};
    }
}

struct Package {
    cloudprotocol::DecryptDataStruct info;
    std::vector<uint8_t> key;
    std::string enc;
};

Package makePackage(nuv::testing::PackageKit& kit, nuv::testing::HTTPServer& server, const std::string& dir, uint64_t size)
{
    Package p;
    auto plain = dir + "/plain";
    p.enc = dir + "/package-" + std::to_string(size / cMiB) + ".enc";
    bench::writeRandomFile(plain, size);
    p.info = kit.Make(plain, p.enc, &p.key);
    std::filesystem::remove(plain);
    auto path = "/package-" + std::to_string(size / cMiB);
    server.AddFile(path, p.enc);
    p.info.urls = {server.URL(path)};
    return p;
}

void benchTransfer(const std::string& dir, const Package& p)
{
    auto ours = dir + "/ours.enc";
    auto ref = dir + "/curl.enc";
    const auto& url = p.info.urls[0];
    auto [a, b] = bestOf([&] { transfer(url, ours, p.info.size); },
        [&] { bench::run({"curl", "-s", "-f", "--noproxy", "*", "-o", ref, url}); },
        [&] {
            std::filesystem::remove(ours);
            std::filesystem::remove(ref);
            ::sync();
        });
    std::printf("Transfer, 512 MiB from loopback: ours %.3f s; curl -o %.3f s; ratio %.2f (target <= 1.1)\n", a, b,
        a / b);
    std::filesystem::remove(ours);
    std::filesystem::remove(ref);
}

} // namespace

int main(int argc, char** argv)
{
    log::SetLevel(log::Level::Warn);
    // The child of the memory measurement: --pipeline <kit dir> <work dir> <item JSON file>.
    if (argc == 5 && std::string_view(argv[1]) == "--pipeline") {
        try {
            auto status = json::Unmarshal<cloudprotocol::DecodedDesiredStatus>(nuv::testing::ReadFile(argv[4]));
            if (!status) {
                throw Failure {status.error().Message()};
            }
            pipeline(argv[2], argv[3], *status);
        } catch (const Failure& f) {
            std::fprintf(stderr, "%s\n", f.what.c_str());
            return 1;
        }
        return 0;
    }
    // The reference tools and we fetch the same way: straight from the loopback server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }

    int rc = 0;
    try {
        bench::TempDir tmp("download-bench");
        const auto& dir = tmp.path();
        auto kitDir = fresh(dir + "/kit").string();
        nuv::testing::PackageKit kit(kitDir);
        nuv::testing::HTTPServer server;
        if (server.Port() == 0) {
            throw Failure {"the test server does not listen"};
        }

        auto p = makePackage(kit, server, dir, 512 * cMiB);
        benchTransfer(dir, p);

        // The whole pipeline, here and in sequence with the reference tools.
        auto json = itemJSON(p.info, kit);
        auto status = json::Unmarshal<cloudprotocol::DecodedDesiredStatus>(json);
        if (!status) {
            throw Failure {status.error().Message()};
        }
        auto ref = dir + "/ref";
        auto sig = dir + "/signature";
        nuv::testing::WriteFile(sig, std::string(p.info.signs->value.begin(), p.info.signs->value.end()));
        const auto& url = p.info.urls[0];
        auto [ours, reference] = bestOf([&] { pipeline(kitDir, dir + "/work", *status); },
            [&] {
                bench::run({"curl", "-s", "-f", "--noproxy", "*", "-o", ref + ".enc", url});
                bench::run({"openssl", "dgst", "-sha3-256", ref + ".enc"});
                bench::run({"openssl", "dgst", "-sha3-512", ref + ".enc"});
                bench::run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", bench::hex(p.key), "-iv",
                    bench::hex(p.info.decryptionInfo->blockIv), "-in", ref + ".enc", "-out", ref + ".dec"});
                bench::run({"openssl", "dgst", "-sha256", "-prverify", kitDir + "/signer.key", "-signature", sig,
                    ref + ".dec"});
                bench::run({"openssl", "dgst", "-sha3-256", ref + ".dec"});
                bench::run({"openssl", "dgst", "-sha3-512", ref + ".dec"});
            },
            [&] {
                fresh(dir + "/work");
                std::filesystem::remove(ref + ".enc");
                std::filesystem::remove(ref + ".dec");
                ::sync();
            });
        std::printf("Pipeline, 512 MiB: ours %.3f s; curl + openssl dgst/enc/dgst -verify/dgst in sequence %.3f s; "
                    "ratio %.2f (goal <= 0.6)\n",
            ours, reference, ours / reference);
        std::filesystem::remove_all(dir + "/work");
        std::filesystem::remove(ref + ".enc");
        std::filesystem::remove(ref + ".dec");
        std::filesystem::remove(p.enc);

        // Peak memory of the pipeline alone, each size in a fresh child.
        auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<uint64_t> sizes {256 * cMiB};
        if (!nuv::testing::InCI()) {
            sizes.push_back(1024 * cMiB);
        }
        std::vector<long> peaks;
        for (auto size : sizes) {
            auto pkg = makePackage(kit, server, dir, size);
            auto item = dir + "/item.json";
            nuv::testing::WriteFile(item, itemJSON(pkg.info, kit));
            auto work = fresh(dir + "/work").string();
            auto run = bench::runForPeak({self, "--pipeline", kitDir, work, item});
            if (run.code != 0) {
                throw Failure {"the pipeline child failed"};
            }
            peaks.push_back(run.peakKiB);
            std::printf("Pipeline peak resident memory, %llu MiB package: %ld KiB\n",
                static_cast<unsigned long long>(size / cMiB), run.peakKiB);
            std::filesystem::remove_all(work);
            std::filesystem::remove(pkg.enc);
        }
        if (peaks.size() == 2) {
            std::printf("Pipeline peak growth from 256 MiB to 1 GiB: %ld KiB (target < 2048 KiB)\n", peaks[1] - peaks[0]);
        } else {
            std::printf("Pipeline peak growth: the 1 GiB case does not run under CI=true\n");
        }
    } catch (const Failure& f) {
        std::fprintf(stderr, "download_bench: %s\n", f.what.c_str());
        rc = 1;
    }
    return rc;
}
