#include "common/utils/fs/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace nuv::fs {

namespace {

nuverrors::Error sysError(std::string_view op, std::string_view path, int err,
    std::source_location loc = std::source_location::current())
{
    return nuverrors::Wrap(
        nuverrors::Plain(fmt::format("{} {}: {}", op, path, std::generic_category().message(err))), loc);
}

// The mount table writes blanks, tabs, line breaks and backslashes as \ooo.
std::string unescapeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2])
            && isOctal(field[i + 3])) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

struct MountEntry {
    std::string device;
    std::string mountPoint;
};

// True when the absolute cleaned path lies in the tree of the cleaned mount point.
// Only a relative path of ".." or one starting with "../" is outside, so an
// entry named "..foo" below the mount point is inside.
bool contains(const std::string& mountPoint, const std::string& path)
{
    if (mountPoint.empty() || mountPoint.front() != '/') {
        return false;
    }
    if (mountPoint == "/") {
        return true;
    }
    return path == mountPoint || (path.size() > mountPoint.size() && path.starts_with(mountPoint)
                                     && path[mountPoint.size()] == '/');
}

nuverrors::Result<std::optional<MountEntry>> findMount(const std::string& path, std::string_view mountsFile)
{
    std::ifstream in {std::string(mountsFile)};
    if (!in) {
        return nuverrors::Fail(sysError("open", mountsFile, errno));
    }
    std::string cleanPath = CleanPath(path);
    if (cleanPath.front() != '/') {
        return std::optional<MountEntry>();
    }

    std::optional<MountEntry> best;
    std::string line;
    while (std::getline(in, line)) {
        // Any white space separates fields; the kernel escapes only blanks,
        // tabs, line breaks and backslashes.
        constexpr std::string_view cBlanks = " \t\n\v\f\r";
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            auto start = rest.find_first_not_of(cBlanks);
            if (start == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(start);
            auto end = rest.find_first_of(cBlanks);
            fields.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        if (fields.size() < 2) {
            continue;
        }
        auto mountPoint = unescapeMountField(fields[1]);
        if (!contains(CleanPath(mountPoint), cleanPath)) {
            continue;
        }
        if (!best || mountPoint.size() > best->mountPoint.size()) {
            best = MountEntry {unescapeMountField(fields[0]), std::move(mountPoint)};
        }
    }
    if (in.bad()) {
        return nuverrors::Fail(sysError("read", mountsFile, errno));
    }
    return best;
}

nuverrors::Error walk(const std::string& path, uint64_t& total)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return sysError("lstat", path, errno);
    }
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) {
        return {};
    }

    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return sysError("open", path, errno);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    int readErr = errno;
    closedir(dir);
    if (readErr != 0) {
        return sysError("readdir", path, readErr);
    }

    std::sort(names.begin(), names.end());
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    for (const auto& name : names) {
        if (auto err = walk(prefix + name, total); err) {
            return err;
        }
    }
    return {};
}

} // namespace

std::string CleanPath(std::string_view path)
{
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    const size_t n = path.size();
    std::string out;
    out.reserve(n);
    size_t r = 0;
    size_t dotdot = 0; // where ".." can no longer back up
    if (rooted) {
        out += '/';
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                // Back up to the previous slash.
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out += '/';
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out += '/';
            }
            for (; r < n && path[r] != '/'; ++r) {
                out += path[r];
            }
        }
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b)
{
    if (a.empty() && b.empty()) {
        return "";
    }
    if (a.empty()) {
        return CleanPath(b);
    }
    if (b.empty()) {
        return CleanPath(a);
    }
    std::string joined(a);
    joined += '/';
    joined += b;
    return CleanPath(joined);
}

nuverrors::Error MakeDirs(const std::string& path, mode_t mode)
{
    std::filesystem::path current;
    for (const auto& part : std::filesystem::path(path)) {
        current /= part;
        if (part.empty() || part == "/" || part == ".") {
            continue;
        }
        if (::mkdir(current.c_str(), mode) == 0) {
            continue;
        }
        int errnum = errno;
        struct stat st {};
        if (errnum == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        // EEXIST from mkdir here means something other than a directory is in the way.
        return nuverrors::Errorf(
            "can't create directory {}: {}", current.string(), std::strerror(errnum == EEXIST ? ENOTDIR : errnum));
    }
    return {};
}

nuverrors::Result<std::string> GetMountPoint(const std::string& path, std::string_view mountsFile)
{
    auto entry = findMount(path, mountsFile);
    if (!entry) {
        return nuverrors::Fail(entry.error());
    }
    if (!*entry) {
        return nuverrors::Errorf("failed to find mount point for {}", path);
    }
    return (*entry)->mountPoint;
}

nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path)
{
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        return nuverrors::Fail(sysError("statfs", path, errno));
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

nuverrors::Result<uint64_t> GetTotalSize(const std::string& path)
{
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        return nuverrors::Fail(sysError("statfs", path, errno));
    }
    return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
}

nuverrors::Result<uint64_t> GetDirSize(const std::string& path)
{
    uint64_t total = 0;
    if (auto err = walk(path, total); err) {
        return nuverrors::Fail(err);
    }
    return total;
}

nuverrors::Result<uint64_t> GetUserFSQuotaUsage(
    const std::string& path, uint32_t uid, uint32_t gid, std::string_view mountsFile)
{
    (void)gid;

    // Whether user quotas work here: the quota of user 0 must be readable on the
    // block device that holds the path. Any failure on the way means they do not.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return 0;
    }
    auto entry = findMount(resolved, mountsFile);
    if (!entry || !*entry) {
        return 0;
    }
    const std::string& device = (*entry)->device;

    struct dqblk quota {};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), 0, reinterpret_cast<caddr_t>(&quota)) != 0) {
        return 0;
    }

    quota = {};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(uid), reinterpret_cast<caddr_t>(&quota))
        != 0) {
        return nuverrors::Fail(sysError("quotactl", device, errno));
    }
    return static_cast<uint64_t>(quota.dqb_curspace);
}

} // namespace nuv::fs
