// Path helpers and file-system queries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::fs {

// The kernel's table of mounted file systems.
inline constexpr std::string_view cProcMounts = "/proc/mounts";

// Lexical cleaning: no doubled slashes, no trailing slash, "." and ".." steps
// resolved (".." above the root is dropped); "" gives ".".
std::string CleanPath(std::string_view path);

// Joins with one slash and cleans; empty parts are skipped, so JoinPath("", "a") is "a"
// and two empty parts give "".
std::string JoinPath(std::string_view a, std::string_view b);

// Creates path and every missing parent with mode (less the umask). An existing
// directory is fine; an existing entry that is not a directory is an error.
nuverrors::Error MakeDirs(const std::string& path, mode_t mode = 0755);

// The longest mount point of the mount table whose tree holds the absolute path.
nuverrors::Result<std::string> GetMountPoint(const std::string& path, std::string_view mountsFile = cProcMounts);

// Bytes available to unprivileged users on the file system of path.
nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path);

// Bytes of the whole file system of path.
nuverrors::Result<uint64_t> GetTotalSize(const std::string& path);

// Bytes allocated to the tree at path, the root included; links are not followed.
nuverrors::Result<uint64_t> GetDirSize(const std::string& path);

// Bytes used by uid under user quotas on the file system of path; 0 when user
// quotas do not work there. gid plays no part.
nuverrors::Result<uint64_t> GetUserFSQuotaUsage(
    const std::string& path, uint32_t uid, uint32_t gid, std::string_view mountsFile = cProcMounts);

} // namespace nuv::fs
