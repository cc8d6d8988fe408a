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

#include "bench/benchutil.hpp"
#include "common/image/image.hpp"
#include "common/utils/fs/fs.hpp"
#include "fcrypt/fcrypt.hpp"

extern char** environ;

using namespace nuv;

namespace {

using bench::cMiB;
using bench::bestOf;
using bench::Failure;
using bench::fromHex;
using bench::hex;
using bench::run;
using bench::runForPeak;
using bench::seconds;
using bench::writeRandomFile;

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

    int rc = 0;
    try {
        bench::TempDir tmp("package-bench");
        const auto& dir = tmp.path();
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
    return rc;
}
