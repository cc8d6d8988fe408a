#include "common/image/image.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <semaphore>

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/json/codec.hpp"
#include "common/utils/contextreader/contextreader.hpp"
#include "common/utils/fs/fs.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::image {

namespace {

// Large enough that the read calls cost little next to the hashing, small
// enough to stay in the cache between the read and the two digests.
constexpr size_t cBufferSize = 256 * 1024;
// Below this the second thread costs more than it saves.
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

std::string sslError()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    return buf;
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

// Hands chunks to a second thread for the SHA3-512 digest while the caller
// works on the SHA3-256 digest and the next read.
class Worker {
public:
    explicit Worker(Digest& digest) : mDigest(digest)
    {
        mTasks.Go([this] { run(); });
    }
    ~Worker()
    {
        mStop = true;
        mWork.release();
        (void)mTasks.Wait(); // the worker's task reports nothing
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Start(const uint8_t* data, size_t len)
    {
        mData = data;
        mLen = len;
        mWork.release();
    }
    // Waits for the chunk given to Start; false when the digest failed.
    bool Finish()
    {
        mDone.acquire();
        return mOK;
    }

private:
    void run()
    {
        for (;;) {
            mWork.acquire();
            if (mStop) {
                return;
            }
            mOK = mOK && mDigest.Update(mData, mLen);
            mDone.release();
        }
    }

    Digest& mDigest;
    // The semaphores order every access to the fields below.
    std::binary_semaphore mWork {0};
    std::binary_semaphore mDone {0};
    const uint8_t* mData = nullptr;
    size_t mLen = 0;
    bool mStop = false;
    bool mOK = true;
    sync::TaskGroup mTasks;
};

struct Digests {
    std::vector<uint8_t> sha256;
    std::vector<uint8_t> sha512;
};

// One pass over the file from its start: each chunk is read once and fed to
// both digests, side by side for large files.
nuverrors::Result<Digests> digestFile(const sync::Context& ctx, const OpenFile& file)
{
    Digest d256;
    Digest d512;
    if (!d256.Init(sha3(256)) || !d512.Init(sha3(512))) {
        return nuverrors::Errorf("can't start digest: {}", sslError());
    }

    contextreader::ContextReader reader(ctx, file.fd.Get());
    std::unique_ptr<uint8_t[]> buffers[2] = {
        std::make_unique_for_overwrite<uint8_t[]>(cBufferSize), std::make_unique_for_overwrite<uint8_t[]>(cBufferSize)};
    std::optional<Worker> worker;
    if (file.size >= cParallelFrom) {
        worker.emplace(d512);
    }

    int cur = 0;
    NUV_TRY_ASSIGN(size_t n, reader.Read({buffers[cur].get(), cBufferSize}));
    while (n > 0) {
        const uint8_t* chunk = buffers[cur].get();
        bool ok = true;
        nuverrors::Result<size_t> next = 0;
        if (worker) {
            worker->Start(chunk, n);
            ok = d256.Update(chunk, n);
            next = reader.Read({buffers[1 - cur].get(), cBufferSize});
            ok = worker->Finish() && ok;
            cur = 1 - cur;
        } else {
            ok = d256.Update(chunk, n) && d512.Update(chunk, n);
            next = reader.Read({buffers[cur].get(), cBufferSize});
        }
        if (!ok) {
            return nuverrors::Errorf("can't compute digest: {}", sslError());
        }
        if (!next) {
            return nuverrors::Wrap(next.error());
        }
        n = *next;
    }

    Digests out;
    if (!d256.Final(out.sha256) || !d512.Final(out.sha512)) {
        return nuverrors::Errorf("can't compute digest: {}", sslError());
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
    // Both digests come from the same pass; the SHA3-256 verdict is still the first.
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

template <>
struct Fields<image::FileInfo> {
    using T = image::FileInfo;
    static constexpr auto value
        = std::make_tuple(Field("Sha256", &T::sha256), Field("Sha512", &T::sha512), Field("Size", &T::size));
};

template struct Record<image::FileInfo>;

} // namespace nuv::json
