/*
 * Checks CreateFileInfo and CheckFileInfo against independent results: fixed expected digests for
 * two tiny contents, OpenSSL's one-shot digests for random contents of chosen sizes, and the exact
 * error texts for each kind of mismatch, a cancelled context and paths that are not regular files.
 * Each case writes its content to a temporary file, measures it, then checks the file against that
 * measurement or a changed copy of it. The last case pins the JSON form of FileInfo both ways.
 */
#include "common/image/image.hpp"

#include <random>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"

namespace nuv::image {
namespace {

using testing::TempDir;

// For every test of the program: large files are digested by two tasks and the
// hash threads are joined at the end of each case; a join that hangs must fail the test.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Turns each pair of hex digits into one byte, so "ff0a" gives {255, 10}; a lone last digit is
// skipped.
std::vector<uint8_t> fromHex(std::string_view hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The reference: OpenSSL's one-shot digest of the whole content in memory.
std::vector<uint8_t> oneShot(const char* name, const std::string& data)
{
    // Sized for the largest digest, then cut to the length OpenSSL reports: 32 bytes for SHA3-256,
    // 64 for SHA3-512.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(len);
    return out;
}

std::string randomContent(size_t size, uint32_t seed)
{
    // A fixed seed makes each size's content the same on every run; each byte is the low 8 bits of
    // one 32-bit draw.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

FileInfo expectedInfo(const std::string& data)
{
    return {oneShot("SHA3-256", data), oneShot("SHA3-512", data), data.size()};
}

TEST(FileInfo, KnownAnswers)
{
    TempDir tmp;
    const std::pair<const char*, FileInfo> cases[] = {
        {"", {fromHex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"),
                 fromHex("a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
                         "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"),
                 0}},
        {"abc", {fromHex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"),
                    fromHex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"),
                    3}},
    };
    for (const auto& [content, want] : cases) {
        SCOPED_TRACE(std::string("content '") + content + "'");
        auto path = tmp / "file";
        testing::WriteFile(path, content);
        auto info = CreateFileInfo(sync::Background(), path);
        ASSERT_TRUE(info.has_value()) << info.error().Message();
        EXPECT_EQ(*info, want);
        // An empty Error converts to false, so EXPECT_FALSE means the check passed.
        EXPECT_FALSE(CheckFileInfo(sync::Background(), path, want));
    }
}

TEST(FileInfo, MatchesOneShotDigestsAtEveryBoundary)
{
    TempDir tmp;
    // Around the SHA3 block sizes (136 and 72 bytes), the read buffer, and the
    // size from which the two digests run side by side, with uneven tails.
    const size_t sizes[] = {1, 71, 72, 135, 136, 137, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 1, 4 * 1024 * 1024 - 1,
        4 * 1024 * 1024, 5 * 1024 * 1024 + 3, 9 * 256 * 1024};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        auto data = randomContent(size, seed++);
        auto path = tmp / "file";
        testing::WriteFile(path, data);
        auto info = CreateFileInfo(sync::Background(), path);
        ASSERT_TRUE(info.has_value()) << info.error().Message();
        // 5 MiB + 3 is twenty full 256 KiB blocks and a 3-byte tail, past the 4 MiB threshold, so
        // on several cores it takes the threaded path; 9 × 256 KiB is only 2.25 MiB and stays
        // inline.
        EXPECT_EQ(*info, expectedInfo(data));
        EXPECT_FALSE(CheckFileInfo(sync::Background(), path, *info));
    }
}

TEST(CheckFileInfo, ReportsTheFirstMismatchInOrder)
{
    TempDir tmp;
    auto data = randomContent(5 * 1024 * 1024, 7);
    auto path = tmp / "package";
    testing::WriteFile(path, data);
    const auto good = expectedInfo(data);
    // Cancelled before use: a case given this context fails with "context canceled" as soon as a
    // digest is read.
    auto [canceled, cancel] = sync::WithCancel(sync::Background());
    cancel();

    // Copies the good FileInfo and changes only the copy, so each case differs from the truth in
    // one way.
    auto with = [&](auto change) {
        FileInfo info = good;
        change(info);
        return info;
    };
    // Toggles the lowest bit of the last byte: same length, different value.
    auto flip = [](std::vector<uint8_t>& digest) { digest.back() ^= 1; };

    struct Case {
        const char* name;
        FileInfo info;
        sync::Context ctx;
        const char* want;
    };
    // "digests swapped" puts 64 bytes where 32 are expected, failing on length alone; the last
    // case matches in size, so it reaches the reading and meets the cancellation.
    const Case cases[] = {
        // A cancelled context shows that no digest was read before the size check failed.
        {"one byte shorter", with([](FileInfo& i) { i.size--; }), canceled, "file size mismatch"},
        {"one byte longer", with([](FileInfo& i) { i.size++; }), canceled, "file size mismatch"},
        {"both digests wrong", with([&](FileInfo& i) {
             // Both are wrong, yet only the SHA3-256 text is expected, because the check stops at
             // the first mismatch.
             flip(i.sha256);
             flip(i.sha512);
         }),
            {}, "checksum sha256 mismatch"},
        {"sha256 cut short", with([](FileInfo& i) { i.sha256.pop_back(); }), {}, "checksum sha256 mismatch"},
        {"sha256 missing", with([](FileInfo& i) { i.sha256.clear(); }), {}, "checksum sha256 mismatch"},
        {"sha512 wrong", with([&](FileInfo& i) { flip(i.sha512); }), {}, "checksum sha512 mismatch"},
        {"sha512 missing", with([](FileInfo& i) { i.sha512.clear(); }), {}, "checksum sha512 mismatch"},
        {"sha512 longer", with([](FileInfo& i) { i.sha512.push_back(0); }), {}, "checksum sha512 mismatch"},
        {"digests swapped", with([](FileInfo& i) { std::swap(i.sha256, i.sha512); }), {}, "checksum sha256 mismatch"},
        {"canceled", good, canceled, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = CheckFileInfo(c.ctx, path, c.info);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.want);
    }
    // After all the failing checks the untouched FileInfo still passes, confirming the file was
    // left as written.
    EXPECT_FALSE(CheckFileInfo(sync::Background(), path, good));
}

TEST(FileInfo, CanceledContextStopsTheReading)
{
    TempDir tmp;
    // 10 bytes takes the inline path and 5 MiB the threaded one where there are several cores, so
    // cancellation is seen on both.
    const size_t sizes[] = {10, 5 * 1024 * 1024};
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        auto path = tmp / "file";
        testing::WriteFile(path, std::string(size, 'x'));
        auto [ctx, cancel] = sync::WithCancel(sync::Background());
        cancel();
        auto info = CreateFileInfo(ctx, path);
        ASSERT_FALSE(info.has_value());
        // The failure is matched by kind with nuverrors::Is, not by its text.
        EXPECT_TRUE(nuverrors::Is(info.error(), sync::ErrCanceled)) << info.error().Message();
    }
}

TEST(FileInfo, RefusesWhatIsNotARegularFile)
{
    TempDir tmp;
    // A FIFO gives a third kind of non-regular path besides the directory and the missing file.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // The embedded NUL, which a C string cannot carry, is refused with the NUL shown as \0 in the
    // text.
    const std::pair<std::string, std::string> cases[] = {
        {tmp / "absent", "open " + tmp / "absent" + ": No such file or directory"},
        {tmp.Path(), "not a regular file: " + tmp.Path()},
        // Opening a FIFO for reading would wait for a writer; it is refused before.
        {tmp / "fifo", "not a regular file: " + tmp / "fifo"},
        {tmp / std::string("a\0b", 3), "path \"" + tmp / "a\\0b\" contains a NUL byte"},
    };
    // Both functions must report the same text; a default FileInfo is enough since the failure
    // comes before any comparison.
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        auto info = CreateFileInfo(sync::Background(), path);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().Text(), want);
        auto err = CheckFileInfo(sync::Background(), path, FileInfo {});
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), want);
    }
}

TEST(FileInfo, StoredForm)
{
    FileInfo info {{0xde, 0xad}, {0xbe, 0xef, 0x01}, 5};
    const std::string text = R"({"Sha256":"3q0=","Sha512":"vu8B","Size":5})";
    // Digests are written as strings and the size as a number; Unmarshal must give back an equal
    // FileInfo.
    EXPECT_EQ(json::Marshal(info), text);
    auto back = json::Unmarshal<FileInfo>(text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, info);

    // Empty digests are written as null, not as empty strings.
    EXPECT_EQ(json::Marshal(FileInfo {}), R"({"Sha256":null,"Sha512":null,"Size":0})");
}

} // namespace
} // namespace nuv::image
