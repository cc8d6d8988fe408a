/*
 * Computes several OpenSSL message digests of one byte stream, either inline in the caller's
 * thread or, for large streams with several hashes and cores, on lane threads that each run a
 * share of the hashes. In threaded mode the producer copies bytes into a fixed set of blocks taken
 * from the free channel, hands each full block to every lane's queue, and the last lane to finish
 * a block puts it back on free. drain waits until every block is back, which means every lane has
 * hashed everything handed out; Reset and Final call it before touching the digest contexts. The
 * destructor cancels and joins the lanes.
 */
#include "common/image/streamdigest.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>

#include <sched.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/sync/chan.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/utils/contextreader/contextreader.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::image {

namespace {

// Blocks handed to the hash threads: enough in flight that the producer rarely
// waits for the slowest hash to give one back, small enough to stay in cache
// between the copy and the hashing.
constexpr size_t cBlockSize = 256 * 1024;
// Eight blocks of 256 KiB: at most 2 MiB of the stream waits copied at once, whatever its length.
constexpr size_t cBlocks = 8;
// Below this a thread costs more than it saves.
constexpr uint64_t cParallelFrom = 4 * 1024 * 1024;
// Reads of DigestFile.
constexpr size_t cReadSize = 256 * 1024;

// Fetched once: the implicit fetch of EVP_sha3_*() would look the algorithm up at every init.
const EVP_MD* md(Hash hash)
{
    // Each fetch runs once, on the first call; a failed fetch leaves a null pointer, which makes
    // Digest::Init report failure.
    static EVP_MD* const sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    static EVP_MD* const sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    switch (hash) {
    case Hash::SHA3_256:
        return sha3_256;
    case Hash::SHA3_512:
        return sha3_512;
    case Hash::SHA256:
        return sha256;
    case Hash::SHA384:
        return sha384;
    case Hash::SHA512:
        return sha512;
    }
    return nullptr;
}

// Rough cost per byte, SHA3-512 taken as 1: what places the hashes on threads.
double cost(Hash hash)
{
    switch (hash) {
    case Hash::SHA3_512:
        return 1.0;
    case Hash::SHA3_256:
        // SHA3-256 absorbs 136 bytes per permutation and SHA3-512 only 72, so it costs about 0.53
        // of SHA3-512 per byte.
        return 72.0 / 136.0; // the ratio of their block rates
    case Hash::SHA256:
        return 0.15;
    case Hash::SHA384:
    case Hash::SHA512:
        return 0.35;
    }
    return 1.0;
}

size_t usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may run on, which can be fewer than those online; if that
    // query fails the online count is used, and never less than 1.
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        return static_cast<size_t>(CPU_COUNT(&set));
    }
    auto n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

class Digest {
public:
    explicit Digest(const EVP_MD* md) : mMD(md) {}

    // Fails when the context could not be allocated or the fetch gave null; called again it starts
    // the digest over, which Reset relies on.
    bool Init() { return mCtx && mMD != nullptr && EVP_DigestInit_ex2(mCtx.get(), mMD, nullptr) == 1; }
    bool Update(const uint8_t* data, size_t len) { return EVP_DigestUpdate(mCtx.get(), data, len) == 1; }
    bool Final(std::vector<uint8_t>& out)
    {
        out.resize(EVP_MAX_MD_SIZE);
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(mCtx.get(), out.data(), &len) != 1) {
            out.clear();
            return false;
        }
        out.resize(len);
        return true;
    }

private:
    const EVP_MD* mMD;
    handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free> mCtx {EVP_MD_CTX_new()};
};

// Reads from a given offset on, leaving the descriptor's own position alone.
class PositionalReader : public contextreader::Reader {
public:
    explicit PositionalReader(int fd) : mFd(fd) {}

    nuverrors::Result<size_t> Read(std::span<uint8_t> buf) override
    {
        for (;;) {
            // pread takes the offset explicitly, so the descriptor's own position is never moved;
            // an interrupted call is retried, and 0 means end of file.
            ssize_t n = ::pread(mFd, buf.data(), buf.size(), mOffset);
            if (n >= 0) {
                mOffset += n;
                return static_cast<size_t>(n);
            }
            if (errno != EINTR) {
                return nuverrors::Errorf("read: {}", std::strerror(errno));
            }
        }
    }

private:
    int mFd;
    off_t mOffset = 0;
};

nuverrors::Error hashError() { return nuverrors::Errorf("can't compute digest: {}", cryptutils::OpenSSLError()); }

} // namespace

struct StreamDigest::Impl {
    struct Block {
        std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(cBlockSize);
        size_t len = 0;
        // The lane that brings this to zero puts the block back on free.
        std::atomic<size_t> pending {0}; // lanes yet to hash it

        // It may have held plaintext.
        ~Block() { OPENSSL_cleanse(data.get(), cBlockSize); }
    };
    // One thread and the hashes it runs, in order of the blocks.
    struct Lane {
        std::vector<Digest*> digests;
        sync::Chan<Block*> queue {cBlocks};
    };

    std::vector<std::unique_ptr<Digest>> digests; // in the order given to New
    std::vector<std::unique_ptr<Lane>> lanes;     // empty: the hashes run inline
    std::vector<std::unique_ptr<Block>> blocks;
    // Holds every block neither being filled nor hashed; in inline mode no blocks exist and it
    // stays empty.
    sync::Chan<Block*> free {cBlocks};
    Block* current = nullptr; // being filled by the producer

    std::mutex mutex; // guards laneErr
    nuverrors::Error laneErr;
    std::atomic<bool> failed {false};

    std::unique_ptr<sync::TaskGroup> threads; // last: its tasks use everything above

    nuverrors::Error init()
    {
        for (auto& d : digests) {
            if (!d->Init()) {
                return nuverrors::Errorf("can't start digest: {}", cryptutils::OpenSSLError());
            }
        }
        return {};
    }

    void start()
    {
        for (auto& b : blocks) {
            (void)free.TrySend(b.get());
        }
        threads = std::make_unique<sync::TaskGroup>();
        for (auto& lane : lanes) {
            threads->Go([this, l = lane.get()](const sync::Context& ctx) { runLane(ctx, *l); });
        }
    }

    void runLane(const sync::Context& ctx, Lane& lane)
    {
        for (;;) {
            // Recv gives no block once the task context is cancelled, as the destructor does; this
            // is the lane's only way out.
            auto block = lane.queue.Recv(ctx);
            if (!block) {
                return;
            }
            Block* b = *block;
            // After a failure the lane skips hashing but still counts its blocks down, so drain
            // still gets every block back.
            if (!failed.load(std::memory_order_relaxed)) {
                for (auto* d : lane.digests) {
                    if (!d->Update(b->data.get(), b->len)) {
                        fail(hashError());
                        break;
                    }
                }
            }
            // acq_rel makes the last lane see every other lane's reads of the block finished
            // before the producer may overwrite it.
            if (b->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                (void)free.TrySend(b); // room for every block: never waits
            }
        }
    }

    void fail(nuverrors::Error err)
    {
        std::lock_guard lock(mutex);
        // The first error wins; later ones from other lanes are dropped.
        if (!laneErr) {
            laneErr = std::move(err);
        }
        failed = true;
    }

    nuverrors::Error lanesError()
    {
        if (!failed.load()) {
            return {};
        }
        std::lock_guard lock(mutex);
        return laneErr;
    }

    // Hands the block being filled to every lane.
    void publish()
    {
        if (current == nullptr) {
            return;
        }
        if (current->len == 0) {
            (void)free.TrySend(current);
        } else {
            // The count is stored before any lane can see the block, so no decrement is lost.
            current->pending.store(lanes.size(), std::memory_order_relaxed);
            for (auto& lane : lanes) {
                (void)lane->queue.TrySend(current); // at most cBlocks in flight: never full
            }
        }
        current = nullptr;
    }

    nuverrors::Error update(const sync::Context& ctx, std::span<const uint8_t> data)
    {
        // Inline mode hashes the caller's bytes directly, without copies and without looking at
        // ctx.
        if (lanes.empty()) {
            for (auto& d : digests) {
                if (!d->Update(data.data(), data.size())) {
                    return hashError();
                }
            }
            return {};
        }
        while (!data.empty()) {
            // A failure on any lane stops the producer at its next block instead of after the
            // whole stream.
            NUV_TRY(lanesError());
            if (current == nullptr) {
                // Waits here while all eight blocks are in flight, until a lane returns one or ctx
                // ends.
                NUV_TRY_ASSIGN(current, free.Recv(ctx));
                current->len = 0;
            }
            // A 700 KiB piece into an empty block fills and publishes two blocks and leaves 188
            // KiB in a third, which waits for the next Update or drain.
            auto take = std::min(data.size(), cBlockSize - current->len);
            std::memcpy(current->data.get() + current->len, data.data(), take);
            current->len += take;
            data = data.subspan(take);
            if (current->len == cBlockSize) {
                publish();
            }
        }
        return {};
    }

    // Returns once every lane has hashed every block handed out.
    nuverrors::Error drain(const sync::Context& ctx)
    {
        if (lanes.empty()) {
            return {};
        }
        // The partial block goes out first, or its bytes would never be hashed.
        publish();
        std::vector<Block*> back;
        nuverrors::Error err;
        // Each block returns to free only after its last lane, so holding all cBlocks at once
        // proves every lane idle; they are kept aside meanwhile so none is received twice.
        while (back.size() < cBlocks) {
            auto b = free.Recv(ctx);
            if (!b) {
                err = b.error();
                break;
            }
            back.push_back(*b);
        }
        // Every block received goes back, even when ctx ended, so the stream can go on after
        // Reset.
        for (auto* b : back) {
            (void)free.TrySend(b);
        }
        NUV_TRY(err);
        return lanesError();
    }
};

StreamDigest::StreamDigest(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

StreamDigest::~StreamDigest()
{
    // Cancel ends each lane's Recv; resetting the group then joins them before the blocks and
    // digests they use are freed.
    if (mImpl && mImpl->threads) {
        mImpl->threads->Cancel();
        mImpl->threads.reset(); // joins
    }
}

nuverrors::Result<std::unique_ptr<StreamDigest>> StreamDigest::New(std::span<const Hash> hashes, uint64_t expectedSize)
{
    auto impl = std::make_unique<Impl>();
    for (auto h : hashes) {
        impl->digests.push_back(std::make_unique<Digest>(md(h)));
    }
    NUV_TRY(impl->init());

    // A single hash gives one lane, no better than inline, so threads need two hashes, two usable
    // cores and a 4 MiB hint.
    const size_t laneCount = std::min(hashes.size(), usableCores());
    if (laneCount > 1 && expectedSize >= cParallelFrom) {
        // The costliest first, each onto the lane with the least work so far.
        std::vector<size_t> order(hashes.size());
        std::iota(order.begin(), order.end(), 0);
        // stable_sort keeps equal costs, such as SHA512 and SHA384, in the order given.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost(hashes[a]) > cost(hashes[b]); });
        std::vector<double> load(laneCount, 0.0);
        for (size_t i = 0; i < laneCount; ++i) {
            impl->lanes.push_back(std::make_unique<Impl::Lane>());
        }
        // All five hashes on two lanes: lane 0 gets SHA3-512 then SHA256 (load 1.15), lane 1
        // SHA3-256, SHA512 and SHA384 (about 1.23).
        for (auto i : order) {
            auto lane = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            load[lane] += cost(hashes[i]);
            impl->lanes[lane]->digests.push_back(impl->digests[i].get());
        }
        for (size_t i = 0; i < cBlocks; ++i) {
            impl->blocks.push_back(std::make_unique<Impl::Block>());
        }
        impl->start();
    }
    return std::unique_ptr<StreamDigest>(new StreamDigest(std::move(impl)));
}

bool StreamDigest::Parallel() const { return !mImpl->lanes.empty(); }

nuverrors::Error StreamDigest::Update(const sync::Context& ctx, std::span<const uint8_t> data)
{
    NUV_TRY(mImpl->update(ctx, data));
    mSize += data.size();
    return {};
}

nuverrors::Error StreamDigest::Reset(const sync::Context& ctx)
{
    NUV_TRY(mImpl->drain(ctx));
    // drain first, so no lane is still hashing when the contexts start over.
    NUV_TRY(mImpl->init());
    mSize = 0;
    return {};
}

nuverrors::Result<std::vector<std::vector<uint8_t>>> StreamDigest::Final(const sync::Context& ctx)
{
    // After drain no block is queued, so the lanes are idle while the digests are finished here,
    // in the order given to New.
    NUV_TRY(mImpl->drain(ctx));
    std::vector<std::vector<uint8_t>> out(mImpl->digests.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (!mImpl->digests[i]->Final(out[i])) {
            return hashError();
        }
    }
    return out;
}

nuverrors::Error StreamDigest::UpdateFromFile(const sync::Context& ctx, int fd, uint64_t length)
{
    PositionalReader file(fd);
    contextreader::ContextReader reader(ctx, file);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(cReadSize);
    // Reads at most 256 KiB at a time and never past length; length 10 on a 6-byte file ends in
    // "file ended at byte 6 of 10".
    for (uint64_t done = 0; done < length;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(cReadSize, length - done));
        // Reads go through ctx, so an ended context fails here even in inline mode, where Update
        // never looks at ctx.
        NUV_TRY_ASSIGN(size_t n, reader.Read({buffer.get(), want}));
        if (n == 0) {
            return nuverrors::Errorf("file ended at byte {} of {}", done, length);
        }
        NUV_TRY(Update(ctx, {buffer.get(), n}));
        done += n;
    }
    return {};
}

nuverrors::Result<std::vector<std::vector<uint8_t>>> DigestFile(
    const sync::Context& ctx, int fd, uint64_t size, std::span<const Hash> hashes)
{
    // The file size is the hint, so files of 4 MiB or more can use threads.
    NUV_TRY_ASSIGN(auto digest, StreamDigest::New(hashes, size));
    NUV_TRY(digest->UpdateFromFile(ctx, fd, size));
    return digest->Final(ctx);
}

} // namespace nuv::image
