// Digests of one stream of bytes taken as the bytes pass, each byte once,
// with several hashes at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::image {

enum class Hash { SHA3_256, SHA3_512, SHA256, SHA384, SHA512 };

// The hashes run on threads of their own when there are several, more than
// one core to run them and enough bytes to pay for the threads: the heaviest
// hash alone, the lighter ones grouped, so that a pass costs about the slowest
// hash rather than the sum. The bytes are then copied into a few fixed buffers
// that the threads share, so memory does not grow with the stream. Otherwise
// the hashes run in the caller's thread.
//
// One producer: Update, Reset and Final are not for concurrent use. Every wait
// ends when the given context ends; the destructor stops and joins the threads.
class StreamDigest {
public:
    // expectedSize is a hint: below a few MiB the hashes run inline.
    static nuverrors::Result<std::unique_ptr<StreamDigest>> New(std::span<const Hash> hashes, uint64_t expectedSize);

    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;
    ~StreamDigest();

    // The next bytes of the stream; waits while every buffer is still being hashed.
    nuverrors::Error Update(const sync::Context& ctx, std::span<const uint8_t> data);
    // The first length bytes of fd, read once through ctx, as the next bytes;
    // the descriptor's position stays where it is.
    nuverrors::Error UpdateFromFile(const sync::Context& ctx, int fd, uint64_t length);
    // Forgets every byte given so far.
    nuverrors::Error Reset(const sync::Context& ctx);
    // The digests of the bytes given since New or the last Reset, in the order
    // of the hashes given to New. The stream may go on afterwards only after a Reset.
    nuverrors::Result<std::vector<std::vector<uint8_t>>> Final(const sync::Context& ctx);

    // Bytes given since New or the last Reset.
    uint64_t Size() const { return mSize; }
    // Whether the hashes run on threads of their own.
    bool Parallel() const;

private:
    struct Impl;

    explicit StreamDigest(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> mImpl;
    uint64_t mSize = 0;
};

// The digests of the first size bytes of fd (its length), read once through
// ctx; leaves the descriptor's position alone.
nuverrors::Result<std::vector<std::vector<uint8_t>>> DigestFile(
    const sync::Context& ctx, int fd, uint64_t size, std::span<const Hash> hashes);

} // namespace nuv::image
