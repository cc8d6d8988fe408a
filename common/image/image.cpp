#include "common/image/image.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/json/codec.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/utils/contextreader/contextreader.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/fs/fs.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::image {

namespace {

// Large enough that the read calls cost little next to the hashing, small
// enough to stay in the processor's cache between the read and the digest.
constexpr size_t cBufferSize = 256 * 1024;
// Below this a second thread costs more than it saves.
constexpr uint64_t cParallelFrom = 4 * 1024 * 1024;

struct OpenFile {
    fs::UniqueFd fd;
    uint64_t size = 0;
};

nuverrors::Result<OpenFile> openFile(const std::string& path)
{
    // Non-blocking only for the open itself: a FIFO would otherwise wait here for a writer.
    NUV_TRY_ASSIGN(auto fd, fs::Open(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return nuverrors::Errorf("stat {}: {}", path, std::strerror(errno));
    }
    // A pipe or a device would be read without end or without a length.
    if (!S_ISREG(st.st_mode)) {
        return nuverrors::Errorf("not a regular file: {}", path);
    }
    if (::fcntl(fd.Get(), F_SETFL, 0) != 0) {
        return nuverrors::Errorf("fcntl {}: {}", path, std::strerror(errno));
    }
    return OpenFile {std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Fetched once: the implicit fetch of EVP_sha3_*() would look the algorithm up at every init.
const EVP_MD* sha3(int bits)
{
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    return bits == 256 ? sha256 : sha512;
}

class Digest {
public:
    bool Init(const EVP_MD* md) { return mCtx && md != nullptr && EVP_DigestInit_ex2(mCtx.get(), md, nullptr) == 1; }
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
    handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free> mCtx {EVP_MD_CTX_new()};
};

// Reads from a given offset on, leaving the descriptor's own position alone,
// so that two passes can share one open file.
class PositionalReader : public contextreader::Reader {
public:
    explicit PositionalReader(int fd) : mFd(fd) {}

    nuverrors::Result<size_t> Read(std::span<uint8_t> buf) override
    {
        for (;;) {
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

// One sequential pass over the whole file into the given digests.
nuverrors::Error digestPass(const sync::Context& ctx, int fd, std::span<Digest* const> digests)
{
    PositionalReader file(fd);
    contextreader::ContextReader reader(ctx, file);
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(cBufferSize);
    for (;;) {
        NUV_TRY_ASSIGN(size_t n, reader.Read({buffer.get(), cBufferSize}));
        if (n == 0) {
            return {};
        }
        for (auto* digest : digests) {
            if (!digest->Update(buffer.get(), n)) {
                return nuverrors::Errorf("can't compute digest: {}", cryptutils::OpenSSLError());
            }
        }
    }
}

struct Digests {
    std::vector<uint8_t> sha256;
    std::vector<uint8_t> sha512;
};

// Small files in one pass feeding both digests; large ones in two passes side
// by side, one per digest, each on a core of its own. The passes share nothing
// but the file, so neither waits for the other, and the second read comes from
// the page cache.
nuverrors::Result<Digests> digestFile(const sync::Context& ctx, const OpenFile& file)
{
    Digest d256;
    Digest d512;
    if (!d256.Init(sha3(256)) || !d512.Init(sha3(512))) {
        return nuverrors::Errorf("can't start digest: {}", cryptutils::OpenSSLError());
    }
    const int fd = file.fd.Get();

    if (file.size < cParallelFrom) {
        Digest* both[] = {&d256, &d512};
        NUV_TRY(digestPass(ctx, fd, both));
    } else {
        // The first failure ends the other pass too and is the one reported.
        sync::TaskGroup passes(ctx);
        for (Digest* digest : {&d256, &d512}) {
            passes.Go([&, digest](const sync::Context& passCtx) { return digestPass(passCtx, fd, {&digest, 1}); });
        }
        NUV_TRY(passes.Wait());
    }

    Digests out;
    if (!d256.Final(out.sha256) || !d512.Final(out.sha512)) {
        return nuverrors::Errorf("can't compute digest: {}", cryptutils::OpenSSLError());
    }
    return out;
}

} // namespace

nuverrors::Error CheckFileInfo(const sync::Context& ctx, const std::string& path, const FileInfo& info)
{
    NUV_TRY_ASSIGN(auto file, openFile(path));
    if (file.size != info.size) {
        return nuverrors::New("file size mismatch");
    }
    // Both digests are computed at once; the SHA3-256 verdict still comes first.
    NUV_TRY_ASSIGN(auto digests, digestFile(ctx, file));
    if (digests.sha256 != info.sha256) {
        return nuverrors::New("checksum sha256 mismatch");
    }
    if (digests.sha512 != info.sha512) {
        return nuverrors::New("checksum sha512 mismatch");
    }
    return {};
}

nuverrors::Result<FileInfo> CreateFileInfo(const sync::Context& ctx, const std::string& path)
{
    NUV_TRY_ASSIGN(auto file, openFile(path));
    NUV_TRY_ASSIGN(auto digests, digestFile(ctx, file));
    return FileInfo {std::move(digests.sha256), std::move(digests.sha512), file.size};
}

} // namespace nuv::image

namespace nuv::json {

// Kept inside the stored download results with these keys.
template <>
struct Fields<image::FileInfo> {
    using T = image::FileInfo;
    static constexpr auto value = std::make_tuple(
        Field("Sha256", &T::sha256), Field("Sha512", &T::sha512), Field("Size", &T::size));
};

template struct Record<image::FileInfo>;

} // namespace nuv::json
