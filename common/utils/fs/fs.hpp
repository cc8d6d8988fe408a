// Path helpers, file-system queries and safe file operations.
//
// Every function here that reaches the file system refuses a path holding a
// NUL byte: the kernel would see it cut at the NUL and act on another path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::fs {

// The kernel's table of mounted file systems.
inline constexpr std::string_view cProcMounts = "/proc/mounts";

// "path \"<path>\" contains a NUL byte" (the NUL shown as \0) for such a path; no error otherwise.
nuverrors::Error CheckPath(std::string_view path);

// Lexical cleaning: no doubled slashes, no trailing slash, "." and ".." steps
// resolved (".." above the root is dropped); "" gives ".". Text only: the
// result reaches the file system through the functions below, which check it.
std::string CleanPath(std::string_view path);

// Joins with one slash and cleans; empty parts are skipped, so JoinPath("", "a") is "a"
// and two empty parts give "".
std::string JoinPath(std::string_view a, std::string_view b);

// The cleaned absolute form of path, against the current directory; "" stays
// "", and a path stays relative (cleaned) when that directory can't be read.
std::string AbsolutePath(std::string_view path);

struct CloseFd {
    void operator()(int fd) const noexcept;
};

// Owns a file descriptor: move-only, closed on destruction; Get, Release,
// Reset and explicit bool as handle::Unique has them.
class UniqueFd : public handle::Unique<int, CloseFd, -1> {
public:
    using Unique::Unique;

    // Closes now and reports the failure: the last chance for a write to fail.
    nuverrors::Error Close();
};

// open(2) with O_CLOEXEC added; "open <path>: <reason>" on failure.
nuverrors::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// Reads the whole file, which may be a FIFO or a device, refusing one that
// holds more than maxBytes with "read <path>: file is too large (more than N
// bytes)" before reading more than maxBytes + 1 of it.
nuverrors::Result<std::string> ReadFile(const std::string& path, size_t maxBytes);

// The same from an open descriptor, from its current offset; name is for errors.
nuverrors::Result<std::string> ReadFd(int fd, size_t maxBytes, std::string_view name);

// Returned bare by WriteFileAtomic with keepExisting when something is at the path.
extern constinit const nuverrors::Error ErrExist; // "file exists"

struct WriteOptions {
    mode_t mode = 0644;        // of the new file, less the umask
    bool keepExisting = false; // never replace what is at the path: ErrExist instead
};

// Writes data to path so that a reader sees the old content or all of the new
// one: a temporary file in the same directory, written and synced, renamed over
// path, then the directory synced. On failure the temporary file is removed and
// path is untouched. The temporary is named ".<name>.partial-<16 hex digits>"
// and locked while it exists, so RemoveStaleTemporaries can tell a live one
// from one that a killed process left.
nuverrors::Error WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opts = {});

// Removes the temporaries that interrupted WriteFileAtomic calls left in dir:
// regular files named as above and locked by nobody, in dir itself only. Links,
// directories and other entries of that name are left alone.
nuverrors::Error RemoveStaleTemporaries(const std::string& dir);

// Removes the regular files directly in dir, in name order, and nothing else:
// links (never followed), directories and other entries stay. onRemove is told
// each file's path before it goes. The first failure ends it, a missing or
// unreadable dir included.
nuverrors::Error RemoveRegularFiles(
    const std::string& dir, const std::function<void(const std::string&)>& onRemove = {});

// Removes path when it names a regular file directly in dir (by its text,
// without following a link); a missing file is no error. Any other path, or
// an entry of another kind, is refused and stays.
nuverrors::Error RemoveRegularFileIn(const std::string& dir, const std::string& path);

// Removes the tree at path without leaving its file system: links are removed,
// never followed, and nothing below another mount (a different device or mount,
// a bind mount too) is touched. A missing path is no error. When path itself is
// a mount point its content is removed and the directory stays: success. A mount
// point inside the tree is left with its content and logged; everything else is
// still removed, and the error then names it (its parents stay too).
nuverrors::Error RemoveTree(const std::string& path);

// Creates path and every missing parent with mode (less the umask). An existing
// directory is fine; an existing entry that is not a directory is an error.
nuverrors::Error MakeDirs(const std::string& path, mode_t mode = 0755);

// The longest mount point of the mount table whose tree holds the absolute path.
nuverrors::Result<std::string> GetMountPoint(const std::string& path, std::string_view mountsFile = cProcMounts);

// Bytes available to unprivileged users on the file system of path.
nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path);

// Bytes of the whole file system of path.
nuverrors::Result<uint64_t> GetTotalSize(const std::string& path);

// Bytes in use on the whole file system of path, as df counts them (total less free).
nuverrors::Result<uint64_t> GetUsedSize(const std::string& path);

// Bytes allocated to the tree at path, the root included; links are not followed.
nuverrors::Result<uint64_t> GetDirSize(const std::string& path);

// Bytes used by uid under user quotas on the file system of path; 0 when user
// quotas do not work there.
nuverrors::Result<uint64_t> GetUserFSQuotaUsage(
    const std::string& path, uint32_t uid, std::string_view mountsFile = cProcMounts);

} // namespace nuv::fs
