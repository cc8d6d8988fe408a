/*
 * Compares StreamDigest and DigestFile with OpenSSL's one-shot digests of the same random bytes,
 * fed in pieces of random sizes, for streams that stay inline and ones that take threads. Further
 * cases check that Reset forgets earlier bytes, that a stream dropped mid-way joins its threads,
 * that DigestFile leaves the descriptor's position alone, and that an ended context stops the
 * reading.
 */
#include "common/image/streamdigest.hpp"

#include <random>
#include <string>

#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/utils/fs/fs.hpp"
#include "testing/crypto.hpp"
#include "testing/deadline.hpp"
#include "testing/process.hpp"

namespace nuv::image {
namespace {

constexpr uint64_t cMiB = 1024 * 1024;

const char* opensslName(Hash h)
{
    // Maps each Hash to the name OpenSSL's lookup takes for the reference digest.
    switch (h) {
    case Hash::SHA3_256:
        return "SHA3-256";
    case Hash::SHA3_512:
        return "SHA3-512";
    case Hash::SHA256:
        return "SHA256";
    case Hash::SHA384:
        return "SHA384";
    case Hash::SHA512:
        return "SHA512";
    }
    return "";
}

std::vector<uint8_t> oneShot(Hash h, std::string_view data)
{
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(opensslName(h)), nullptr), 1);
    out.resize(len);
    return out;
}

std::string randomContent(size_t size)
{
    auto b = testing::RandomBytes(size);
    return {b.begin(), b.end()};
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Feeds data in pieces of random sizes, some larger than the hash buffers.
void feed(StreamDigest& digest, std::string_view data, uint32_t seed)
{
    std::mt19937 gen(seed);
    // Pieces of 0 to 700 KiB: zero-length updates occur, and large pieces span several 256 KiB
    // blocks.
    std::uniform_int_distribution<size_t> piece(0, 700 * 1024);
    while (!data.empty()) {
        auto n = std::min(piece(gen), data.size());
        ASSERT_FALSE(digest.Update(sync::Background(), bytes(data.substr(0, n))));
        data.remove_prefix(n);
    }
}

bool severalCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may use, as StreamDigest does, so the expected Parallel
    // follows the machine.
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

TEST(StreamDigest, MatchesOneShotDigestsInlineAndOnThreads)
{
    const std::vector<Hash> fileHashes {Hash::SHA3_256, Hash::SHA3_512};
    const std::vector<Hash> withSign {Hash::SHA3_256, Hash::SHA3_512, Hash::SHA256};
    const std::vector<Hash> all {Hash::SHA512, Hash::SHA3_256, Hash::SHA384, Hash::SHA3_512, Hash::SHA256};
    const std::vector<Hash> one {Hash::SHA3_512};
    struct Case {
        const char* name;
        std::vector<Hash> hashes;
        size_t size;
        bool parallel; // expected where more than one core may run them
    };
    // Threads need two hashes and 4 MiB: the empty and 100 KiB streams stay below, and a single
    // hash gives one lane, so it runs inline even at 5 MiB.
    const Case cases[] = {
        {"empty stream", fileHashes, 0, false},
        {"small stream, inline", withSign, 100 * 1024 + 7, false},
        {"large stream, file hashes", fileHashes, 9 * cMiB + 13, true},
        {"large stream, three hashes", withSign, 6 * cMiB + 1, true},
        {"large stream, every hash", all, 5 * cMiB, true},
        {"one hash never takes a thread", one, 5 * cMiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = randomContent(c.size);
        auto digest = StreamDigest::New(c.hashes, c.size);
        ASSERT_TRUE(digest) << digest.error().Message();
        // On a single-core machine no case runs threaded.
        EXPECT_EQ((*digest)->Parallel(), c.parallel && severalCores());
        feed(**digest, data, 7);
        EXPECT_EQ((*digest)->Size(), c.size);
        auto got = (*digest)->Final(sync::Background());
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_EQ(got->size(), c.hashes.size());
        for (size_t i = 0; i < c.hashes.size(); ++i) {
            // Digests come back in the order given, whatever lane ran them; "every hash" lists
            // them out of enum order to show it.
            EXPECT_EQ((*got)[i], oneShot(c.hashes[i], data)) << opensslName(c.hashes[i]);
        }
    }
}

// A transfer that starts over forgets what it hashed; so does a stream
// finished once and taken up again.
TEST(StreamDigest, ResetForgetsEverythingGivenBefore)
{
    const Hash hashes[] = {Hash::SHA3_256, Hash::SHA3_512};
    // 1000 bytes runs inline and 6 MiB on threads, so Reset is tested with and without lanes.
    for (uint64_t size : {uint64_t {1000}, 6 * cMiB}) {
        SCOPED_TRACE(size);
        auto first = randomContent(static_cast<size_t>(size));
        auto second = randomContent(static_cast<size_t>(size));
        auto digest = StreamDigest::New(hashes, size);
        ASSERT_TRUE(digest);
        feed(**digest, first, 3);
        ASSERT_FALSE((*digest)->Reset(sync::Background()));
        EXPECT_EQ((*digest)->Size(), 0u);
        feed(**digest, second, 4);
        auto got = (*digest)->Final(sync::Background());
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)[0], oneShot(Hash::SHA3_256, second));
        EXPECT_EQ((*got)[1], oneShot(Hash::SHA3_512, second));

        // Final ended the digests; this Reset starts them over so the stream may go on.
        ASSERT_FALSE((*digest)->Reset(sync::Background()));
        feed(**digest, first, 5);
        got = (*digest)->Final(sync::Background());
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)[1], oneShot(Hash::SHA3_512, first));
    }
}

// A stream given up half way (a cancelled download) stops its threads at once.
TEST(StreamDigest, AbandonedStreamJoinsItsThreads)
{
    const Hash hashes[] = {Hash::SHA3_256, Hash::SHA3_512, Hash::SHA256};
    auto data = randomContent(3 * cMiB);
    for (int i = 0; i < 20; ++i) {
        // The 64 MiB hint gives threads while only 3 MiB is fed, and no Final is called: each
        // iteration's destructor must cancel the lanes and join them.
        auto digest = StreamDigest::New(hashes, 64 * cMiB);
        ASSERT_TRUE(digest);
        feed(**digest, data, static_cast<uint32_t>(i));
    }
}

TEST(DigestFile, ReadsTheWholeFileOnceWithoutMovingItsPosition)
{
    testing::TempDir tmp;
    const Hash hashes[] = {Hash::SHA3_512, Hash::SHA256};
    // Sizes 0, one below the threaded threshold and one above it.
    for (size_t size : {size_t {0}, size_t {300 * 1024}, size_t {5 * cMiB + 3}}) {
        SCOPED_TRACE(size);
        auto data = randomContent(size);
        auto path = tmp / "file";
        testing::WriteFile(path, data);
        auto fd = fs::Open(path, O_RDONLY);
        ASSERT_TRUE(fd);
        // Moving to 17 first makes a read that used or moved the position show, in the digests or
        // in the final position check.
        ASSERT_EQ(::lseek(fd->Get(), 17, SEEK_SET), 17);
        auto got = DigestFile(sync::Background(), fd->Get(), size, hashes);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ((*got)[0], oneShot(Hash::SHA3_512, data));
        EXPECT_EQ((*got)[1], oneShot(Hash::SHA256, data));
        EXPECT_EQ(::lseek(fd->Get(), 0, SEEK_CUR), 17);
    }
}

TEST(DigestFile, EndedContextStopsTheReading)
{
    testing::TempDir tmp;
    auto path = tmp / "file";
    testing::WriteFile(path, randomContent(5 * cMiB));
    auto fd = fs::Open(path, O_RDONLY);
    ASSERT_TRUE(fd);
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    cancel();
    const Hash hashes[] = {Hash::SHA3_256, Hash::SHA3_512};
    // Cancelled before the call; the message only has to begin with the cancellation text.
    auto got = DigestFile(ctx, fd->Get(), 5 * cMiB, hashes);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("context canceled")) << got.error().Message();
}

} // namespace
} // namespace nuv::image
