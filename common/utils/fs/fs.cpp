#include "common/utils/fs/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/log/log.hpp"

namespace nuv::fs {

namespace {

nuverrors::Error sysError(
    std::string_view op, std::string_view path, int err, std::source_location loc = std::source_location::current())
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
    return path == mountPoint
        || (path.size() > mountPoint.size() && path.starts_with(mountPoint) && path[mountPoint.size()] == '/');
}

nuverrors::Result<std::optional<MountEntry>> findMount(const std::string& path, std::string_view mountsFile)
{
    std::ifstream in {std::string(mountsFile)};
    if (!in) {
        return sysError("open", mountsFile, errno);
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
        return sysError("read", mountsFile, errno);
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

// A path split into its directory and its last step, for acting on the entry
// through a descriptor of its directory. Trailing slashes are dropped.
struct DirEntry {
    std::string dir;
    std::string name;
};

nuverrors::Result<DirEntry> splitEntry(std::string_view path)
{
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    auto slash = trimmed.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return nuverrors::Errorf("{} names no entry of a directory", path);
    }
    return DirEntry {std::string(dir), std::string(name)};
}

std::string childPath(std::string_view dir, std::string_view name)
{
    std::string out(dir);
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

// What the walk needs to know about an entry without following it.
struct NodeInfo {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t mnt = 0;
    bool hasMnt = false;
    bool mountRoot = false;
    mode_t mode = 0;
};

// Returns 0 or the errno of the call.
int statNode(int dirFd, const char* name, int flags, NodeInfo& out)
{
    struct statx stx {};
    if (::statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx)
        != 0) {
        return errno;
    }
    out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.ino = stx.stx_ino;
    out.mnt = stx.stx_mnt_id;
    out.hasMnt = (stx.stx_mask & STATX_MNT_ID) != 0;
    out.mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0
                 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    out.mode = stx.stx_mode;
    return 0;
}

// A bind mount of the same file system has the same device: the mount ID and
// the mount-root flag tell it apart.
bool crossesMount(const NodeInfo& tree, const NodeInfo& entry)
{
    return entry.dev != tree.dev || (tree.hasMnt && entry.hasMnt && entry.mnt != tree.mnt) || entry.mountRoot;
}

// The names in the directory, sorted; returns 0 or the errno.
int listNames(int dirFd, std::vector<std::string>& names)
{
    // A description of its own, so the caller's descriptor keeps its offset.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return err;
}

constexpr std::string_view cPartialMark = ".partial-";
constexpr size_t cPartialDigits = 16;
// Room for the mark within NAME_MAX however long the target's name is.
constexpr size_t cPartialNameKept = 200;

bool isPartialName(std::string_view name)
{
    if (name.size() < 1 + cPartialMark.size() + cPartialDigits || name.front() != '.') {
        return false;
    }
    auto digits = name.substr(name.size() - cPartialDigits);
    auto mark = name.substr(name.size() - cPartialDigits - cPartialMark.size(), cPartialMark.size());
    return mark == cPartialMark && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

nuverrors::Error syncDir(int fd, std::string_view dir)
{
    if (::fsync(fd) != 0) {
        return sysError("sync", dir, errno);
    }
    return {};
}

// Puts the entry tmp at name in the directory, unless something is there
// already (ErrExist). Both names are in dirFd.
nuverrors::Error placeNoReplace(int dirFd, const std::string& tmp, const std::string& name, std::string_view path)
{
    if (::renameat2(dirFd, tmp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    int err = errno;
    if (err == EEXIST) {
        return ErrExist;
    }
    if (err != EINVAL && err != ENOSYS) {
        return sysError("rename into", path, err);
    }
    // File systems without RENAME_NOREPLACE: a hard link never replaces either.
    if (::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0) != 0) {
        err = errno;
        return err == EEXIST ? ErrExist : sysError("link into", path, err);
    }
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return {};
}

// The walk of RemoveTree: directories are reached through open descriptors of
// their parents, never through a path.
class TreeRemover {
public:
    explicit TreeRemover(const NodeInfo& tree) : mTree(tree) {}

    // Removes everything below the open directory fd at rootPath; true when it is empty now.
    bool Empty(UniqueFd fd, const std::string& rootPath)
    {
        std::vector<Frame> stack;
        stack.push_back(Frame {std::move(fd), mTree, rootPath, {}, {}, 0, false});
        list(stack.back());

        for (;;) {
            Frame& top = stack.back();
            if (top.next == top.names.size()) {
                if (stack.size() == 1) {
                    return !top.keep;
                }
                Frame& parent = stack[stack.size() - 2];
                if (!parent.fd && !reopenParent(top, parent)) {
                    return false;
                }
                if (top.keep) {
                    parent.keep = true;
                } else if (::unlinkat(parent.fd.Get(), top.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    problem(sysError("remove", top.path, errno));
                    parent.keep = true;
                }
                stack.pop_back();
                continue;
            }

            std::string name = top.names[top.next++];
            auto path = childPath(top.path, name);
            // May push a frame, which ends the life of top.
            if (!removeEntry(top, name, path, stack)) {
                stack.back().keep = true;
            }
            // However deep the tree, only the lowest levels stay open.
            if (stack.size() > cMaxOpen) {
                stack[stack.size() - 1 - cMaxOpen].fd.Reset();
            }
        }
    }

    const std::vector<std::string>& Problems() const { return mProblems; }

private:
    static constexpr size_t cMaxOpen = 64;

    struct Frame {
        UniqueFd fd; // closed for levels far above the one being removed
        NodeInfo id;
        std::string path;
        std::string name; // in the parent
        std::vector<std::string> names;
        size_t next = 0;
        bool keep = false; // something below stays, so this directory stays too
    };

    void list(Frame& frame)
    {
        if (int err = listNames(frame.fd.Get(), frame.names); err != 0) {
            problem(sysError("read directory", frame.path, err));
            frame.keep = true;
        }
    }

    // Back up through "..": only to the very directory that was left, else the
    // tree was moved meanwhile and the walk stops.
    bool reopenParent(const Frame& child, Frame& parent)
    {
        UniqueFd fd(::openat(child.fd.Get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        NodeInfo info;
        if (!fd || statNode(fd.Get(), "", AT_EMPTY_PATH, info) != 0 || info.dev != parent.id.dev
            || info.ino != parent.id.ino) {
            problem(nuverrors::Plain(child.path + " moved while being removed"));
            return false;
        }
        parent.fd = std::move(fd);
        return true;
    }

    void problem(const nuverrors::Error& err) { mProblems.push_back(err.Text()); }

    void keepMount(const std::string& path)
    {
        log::Warn("Mount point left in place", {{"path", path}});
        mProblems.push_back(path + " is a mount point");
    }

    // Removes a non-directory, or pushes the frame of a directory onto stack
    // (its own keep then tells). False when the entry stays.
    bool removeEntry(Frame& top, const std::string& name, const std::string& path, std::vector<Frame>& stack)
    {
        NodeInfo info;
        if (int err = statNode(top.fd.Get(), name.c_str(), 0, info); err != 0) {
            if (err == ENOENT) {
                return true;
            }
            problem(sysError("stat", path, err));
            return false;
        }
        if (crossesMount(mTree, info)) {
            keepMount(path);
            return false;
        }
        if (!S_ISDIR(info.mode)) {
            return unlinkFile(top.fd.Get(), name, path);
        }

        UniqueFd dir(::openat(top.fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            int err = errno;
            if (err == ENOENT) {
                return true;
            }
            if (err == ELOOP || err == ENOTDIR) {
                // No longer a directory: a link or file put in its place goes itself.
                return unlinkFile(top.fd.Get(), name, path);
            }
            problem(sysError("open", path, err));
            return false;
        }
        // What was opened must be what was examined, on this mount.
        NodeInfo opened;
        if (int err = statNode(dir.Get(), "", AT_EMPTY_PATH, opened); err != 0) {
            problem(sysError("stat", path, err));
            return false;
        }
        if (crossesMount(mTree, opened)) {
            keepMount(path);
            return false;
        }
        if (opened.ino != info.ino || opened.dev != info.dev) {
            problem(nuverrors::Plain(path + " changed while being removed"));
            return false;
        }

        Frame frame {std::move(dir), opened, path, name, {}, 0, false};
        list(frame);
        stack.push_back(std::move(frame));
        return true;
    }

    bool unlinkFile(int dirFd, const std::string& name, const std::string& path)
    {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            problem(sysError("remove", path, errno));
            return false;
        }
        return true;
    }

    NodeInfo mTree;
    std::vector<std::string> mProblems;
};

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
        if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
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

std::string AbsolutePath(std::string_view path)
{
    if (path.empty() || path.front() == '/') {
        return path.empty() ? std::string() : CleanPath(path);
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? CleanPath(path) : JoinPath(cwd.string(), path);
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

NUV_NAMED_ERROR(ErrExist, "file exists");

nuverrors::Error CheckPath(std::string_view path)
{
    if (path.find('\0') == std::string_view::npos) {
        return {};
    }
    std::string shown;
    shown.reserve(path.size() + 2);
    for (char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return nuverrors::Errorf("path \"{}\" contains a NUL byte", shown);
}

void CloseFd::operator()(int fd) const noexcept { ::close(fd); }

nuverrors::Error UniqueFd::Close()
{
    if (!*this) {
        return {};
    }
    // Linux frees the descriptor even when close fails: never retried.
    if (::close(Release()) != 0) {
        return nuverrors::Errorf("close: {}", std::strerror(errno));
    }
    return {};
}

nuverrors::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR) {
            return sysError("open", path, errno);
        }
    }
}

nuverrors::Result<std::string> ReadFd(int fd, size_t maxBytes, std::string_view name)
{
    auto tooLarge = [&] {
        return nuverrors::Errorf("read {}: file is too large (more than {} bytes)", name, maxBytes);
    };

    // A regular file tells its size up front; pipes and devices are read up to
    // one byte beyond the limit.
    std::string out;
    size_t expected = 0; // plus one byte that must find the end
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        uint64_t left = static_cast<uint64_t>(st.st_size)
                      - static_cast<uint64_t>(std::clamp<off_t>(pos, 0, st.st_size));
        if (left > maxBytes) {
            return tooLarge();
        }
        expected = left + 1;
        out.reserve(expected);
    }

    constexpr size_t cChunk = 65536;
    for (;;) {
        // The size a regular file told while it holds (a file that grows is
        // read on in chunks), never past one byte beyond the limit.
        size_t left = maxBytes - out.size();
        size_t room = expected > out.size() ? expected - out.size() : cChunk;
        if (left < room) {
            room = left + 1;
        }
        size_t old = out.size();
        out.resize(old + room);
        ssize_t n = ::read(fd, out.data() + old, room);
        if (n < 0) {
            int err = errno;
            out.resize(old);
            if (err == EINTR) {
                continue;
            }
            return sysError("read", name, err);
        }
        out.resize(old + static_cast<size_t>(n));
        if (n == 0) {
            return out;
        }
        if (out.size() > maxBytes) {
            return tooLarge();
        }
    }
}

nuverrors::Result<std::string> ReadFile(const std::string& path, size_t maxBytes)
{
    auto fd = Open(path, O_RDONLY);
    if (!fd) {
        return fd.error();
    }
    return ReadFd(fd->Get(), maxBytes, path);
}

nuverrors::Error WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opts)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    if (path.ends_with('/')) {
        return nuverrors::Errorf("{} names no file", path);
    }
    auto entry = splitEntry(path);
    if (!entry) {
        return entry.error();
    }
    auto dir = Open(entry->dir, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return dir.error();
    }

    static thread_local std::mt19937_64 rng {std::random_device {}()};
    std::string tmp;
    UniqueFd out;
    int openErr = 0;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        tmp = fmt::format(
            ".{}{}{:016x}", std::string_view(entry->name).substr(0, cPartialNameKept), cPartialMark, rng());
        int fd = ::openat(dir->Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
        if (fd >= 0) {
            out.Reset(fd);
        } else {
            openErr = errno;
            if (openErr != EEXIST) {
                break;
            }
        }
    }
    if (!out) {
        return sysError("create temporary file in", entry->dir, openErr);
    }
    const std::string tmpPath = childPath(entry->dir, tmp);
    // Held until the file has its name: RemoveStaleTemporaries leaves a locked one alone.
    (void)::flock(out.Get(), LOCK_EX | LOCK_NB);

    auto fail = [&](nuverrors::Error err) {
        out.Reset();
        ::unlinkat(dir->Get(), tmp.c_str(), 0);
        return err;
    };

    for (size_t off = 0; off < data.size();) {
        auto n = ::write(out.Get(), data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(sysError("write", tmpPath, errno));
        }
        off += static_cast<size_t>(n);
    }
    // After a successful sync close cannot lose data, so the lock is kept
    // through the rename.
    if (::fsync(out.Get()) != 0) {
        return fail(sysError("sync", tmpPath, errno));
    }
    if (opts.keepExisting) {
        if (auto err = placeNoReplace(dir->Get(), tmp, entry->name, path); err) {
            return fail(err);
        }
    } else if (::renameat(dir->Get(), tmp.c_str(), dir->Get(), entry->name.c_str()) != 0) {
        return fail(sysError("rename into", path, errno));
    }
    out.Reset();
    return syncDir(dir->Get(), entry->dir);
}

nuverrors::Error RemoveStaleTemporaries(const std::string& dir)
{
    auto dirFd = Open(dir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) {
        return dirFd.error();
    }
    std::vector<std::string> names;
    if (int err = listNames(dirFd->Get(), names); err != 0) {
        return sysError("read directory", dir, err);
    }

    nuverrors::Error first;
    for (const auto& name : names) {
        if (!isPartialName(name)) {
            continue;
        }
        // Only a regular file, opened without following a link and without
        // blocking on anything else swapped in, is a temporary.
        struct stat st {};
        if (::fstatat(dirFd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        UniqueFd fd(::openat(dirFd->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!fd || ::fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev
            || opened.st_ino != st.st_ino) {
            continue;
        }
        // A writer that is still alive holds the lock.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        if (::unlinkat(dirFd->Get(), name.c_str(), 0) != 0 && errno != ENOENT && !first) {
            first = sysError("remove", childPath(dir, name), errno);
        }
    }
    return first;
}

namespace {

// Removes name from the directory if it is a regular file there; ENOENT counts
// as removed. Returns 0, the errno of the call, or -1 for another kind of entry.
int unlinkRegular(int dirFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return -1;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

} // namespace

nuverrors::Error RemoveRegularFiles(const std::string& dir, const std::function<void(const std::string&)>& onRemove)
{
    auto dirFd = Open(dir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) {
        return dirFd.error();
    }
    std::vector<std::string> names;
    if (int err = listNames(dirFd->Get(), names); err != 0) {
        return sysError("read directory", dir, err);
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return sysError("lstat", childPath(dir, name), errno);
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        auto path = childPath(dir, name);
        if (onRemove) {
            onRemove(path);
        }
        // Swapped for another kind of entry meanwhile: it stays, as one would have.
        if (int err = unlinkRegular(dirFd->Get(), name); err > 0) {
            return sysError("remove", path, err);
        }
    }
    return {};
}

nuverrors::Error RemoveRegularFileIn(const std::string& dir, const std::string& path)
{
    if (auto err = CheckPath(dir); err) {
        return err;
    }
    if (auto err = CheckPath(path); err) {
        return err;
    }
    // By the text alone: the file's own directory must be dir, so no ".." step
    // or link in the name can lead elsewhere.
    auto cleaned = CleanPath(path);
    auto slash = cleaned.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : cleaned.substr(0, slash);
    std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
    if (dir.empty() || parent != CleanPath(dir) || name.empty() || name == "." || name == "..") {
        return nuverrors::Errorf("refusing to remove {}: not a file directly in {}", path, dir);
    }
    auto dirFd = Open(dir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) {
        return dirFd.error();
    }
    int err = unlinkRegular(dirFd->Get(), name);
    if (err < 0) {
        return nuverrors::Errorf("refusing to remove {}: not a regular file", path);
    }
    if (err > 0) {
        return sysError("remove", path, err);
    }
    return {};
}

nuverrors::Error RemoveTree(const std::string& path)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    auto entry = splitEntry(path);
    if (!entry) {
        return entry.error();
    }
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/') {
        shown.pop_back();
    }
    const char* name = entry->name.c_str();

    UniqueFd parent(::open(entry->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // Nothing can be there below a missing directory or a file.
        return errno == ENOENT || errno == ENOTDIR ? nuverrors::Error() : sysError("open", entry->dir, errno);
    }
    NodeInfo info;
    if (int err = statNode(parent.Get(), name, 0, info); err != 0) {
        return err == ENOENT ? nuverrors::Error() : sysError("stat", shown, err);
    }
    auto unlinkRoot = [&]() -> nuverrors::Error {
        if (::unlinkat(parent.Get(), name, 0) != 0 && errno != ENOENT) {
            return sysError("remove", shown, errno);
        }
        return {};
    };
    if (!S_ISDIR(info.mode)) {
        // A link goes itself, never what it points to.
        return unlinkRoot();
    }

    UniqueFd root(::openat(parent.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            return unlinkRoot();
        }
        return err == ENOENT ? nuverrors::Error() : sysError("open", shown, err);
    }
    NodeInfo rootInfo;
    NodeInfo parentInfo;
    if (int err = statNode(root.Get(), "", AT_EMPTY_PATH, rootInfo); err != 0) {
        return sysError("stat", shown, err);
    }
    if (int err = statNode(parent.Get(), "", AT_EMPTY_PATH, parentInfo); err != 0) {
        return sysError("stat", entry->dir, err);
    }
    if (rootInfo.ino != info.ino || rootInfo.dev != info.dev) {
        return nuverrors::Errorf("{} changed while being removed", shown);
    }
    // A dedicated file system, or a bind mount, is emptied where it is.
    const bool mountPoint = crossesMount(parentInfo, rootInfo);

    TreeRemover remover(rootInfo);
    bool empty = remover.Empty(std::move(root), shown);
    auto problems = remover.Problems();
    if (empty && mountPoint) {
        log::Info("Mount point emptied in place", {{"path", shown}});
    } else if (empty && ::unlinkat(parent.Get(), name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        problems.push_back(sysError("remove", shown, errno).Text());
    }
    if (problems.empty()) {
        return {};
    }

    constexpr size_t cShown = 3;
    std::string text = fmt::format("can't {} {}: ", mountPoint ? "empty" : "remove", shown);
    for (size_t i = 0; i < problems.size() && i < cShown; ++i) {
        text += (i == 0 ? "" : "; ") + problems[i];
    }
    if (problems.size() > cShown) {
        text += fmt::format("; and {} more", problems.size() - cShown);
    }
    return nuverrors::New(std::move(text));
}

nuverrors::Error MakeDirs(const std::string& path, mode_t mode)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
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
    if (auto err = CheckPath(path); err) {
        return err;
    }
    if (auto err = CheckPath(mountsFile); err) {
        return err;
    }
    auto entry = findMount(path, mountsFile);
    if (!entry) {
        return entry.error();
    }
    if (!*entry) {
        return nuverrors::Errorf("failed to find mount point for {}", path);
    }
    return (*entry)->mountPoint;
}

nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        return sysError("statfs", path, errno);
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

nuverrors::Result<uint64_t> GetTotalSize(const std::string& path)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        return sysError("statfs", path, errno);
    }
    return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
}

nuverrors::Result<uint64_t> GetUsedSize(const std::string& path)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) {
        return sysError("statfs", path, errno);
    }
    // Blocks are counted in fragments where the file system has them.
    auto unit = static_cast<uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    return (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree)) * unit;
}

nuverrors::Result<uint64_t> GetDirSize(const std::string& path)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    uint64_t total = 0;
    if (auto err = walk(path, total); err) {
        return err;
    }
    return total;
}

nuverrors::Result<uint64_t> GetUserFSQuotaUsage(const std::string& path, uint32_t uid, std::string_view mountsFile)
{
    if (auto err = CheckPath(path); err) {
        return err;
    }
    if (auto err = CheckPath(mountsFile); err) {
        return err;
    }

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
        return sysError("quotactl", device, errno);
    }
    return static_cast<uint64_t>(quota.dqb_curspace);
}

} // namespace nuv::fs
