// The identity of a package file: its length and its two SHA3 digests.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/image/streamdigest.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::image {

struct FileInfo {
    std::vector<uint8_t> sha256; // SHA3-256 of the content, 32 bytes
    std::vector<uint8_t> sha512; // SHA3-512 of the content, 64 bytes
    uint64_t size = 0;

    bool operator==(const FileInfo&) const = default;
};

// The hashes of a FileInfo. A stream measured for a FileInfo and more takes
// these first, and FileInfoFromDigests makes the FileInfo of its digests.
inline constexpr Hash cFileInfoHashes[] = {Hash::SHA3_256, Hash::SHA3_512};
FileInfo FileInfoFromDigests(std::vector<std::vector<uint8_t>>& digests, uint64_t size);

// Compares measured values with the expected ones, in the order and with the
// texts of CheckFileInfo.
nuverrors::Error CompareFileInfo(const FileInfo& got, const FileInfo& want);

// Checks, in this order, the length ("file size mismatch"), the SHA3-256 digest
// ("checksum sha256 mismatch") and the SHA3-512 digest ("checksum sha512
// mismatch"); a digest that is missing or of another length never matches.
// The digests are read through ctx, so a cancellation stops the check.
nuverrors::Error CheckFileInfo(const sync::Context& ctx, const std::string& path, const FileInfo& info);

// Measures the file at path: its length and both digests, in one read.
nuverrors::Result<FileInfo> CreateFileInfo(const sync::Context& ctx, const std::string& path);

} // namespace nuv::image

namespace nuv::json {

extern template struct Record<image::FileInfo>;

} // namespace nuv::json
