#include "common/image/image.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json/codec.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::image {

namespace {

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

// One read of the file feeding both digests.
nuverrors::Result<FileInfo> measure(const sync::Context& ctx, const OpenFile& file)
{
    NUV_TRY_ASSIGN(auto digests, DigestFile(ctx, file.fd.Get(), file.size, cFileInfoHashes));
    return FileInfoFromDigests(digests, file.size);
}

} // namespace

nuverrors::Error CompareFileInfo(const FileInfo& got, const FileInfo& want)
{
    if (got.size != want.size) {
        return nuverrors::New("file size mismatch");
    }
    if (got.sha256 != want.sha256) {
        return nuverrors::New("checksum sha256 mismatch");
    }
    if (got.sha512 != want.sha512) {
        return nuverrors::New("checksum sha512 mismatch");
    }
    return {};
}

nuverrors::Error CheckFileInfo(const sync::Context& ctx, const std::string& path, const FileInfo& info)
{
    NUV_TRY_ASSIGN(auto file, openFile(path));
    if (file.size != info.size) {
        return nuverrors::New("file size mismatch");
    }
    // Both digests are computed at once; the SHA3-256 verdict still comes first.
    NUV_TRY_ASSIGN(auto got, measure(ctx, file));
    return CompareFileInfo(got, info);
}

nuverrors::Result<FileInfo> CreateFileInfo(const sync::Context& ctx, const std::string& path)
{
    NUV_TRY_ASSIGN(auto file, openFile(path));
    return measure(ctx, file);
}

FileInfo FileInfoFromDigests(std::vector<std::vector<uint8_t>>& digests, uint64_t size)
{
    return FileInfo {std::move(digests.at(0)), std::move(digests.at(1)), size};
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
