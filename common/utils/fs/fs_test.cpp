/*
 * Tests for the nuv::fs helpers. The path tests are tables of input and expected text, and need no
 * files. The file-system tests build what they need inside a TempDir and then check both the
 * result and what is left on disk. The removal tests share a Tree of files, links and a FIFO whose
 * links point at things that must survive. The mount tests run in the Mounts fixture, which enters
 * private mounts and unmounts before its directory goes.
 */
#include "common/utils/fs/fs.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"

namespace nuv::fs {
namespace {

using testing::TempDir;

// Calls BoundEachTest once during static initialisation, before any test runs; the constant exists
// only so that the call happens.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// Counts the bytes allocated to the entry itself, since lstat does not follow a link. st_blocks is
// in 512-byte units whatever the file system's block size, so 8 blocks give 4096. EXPECT is used
// because gtest's ASSERT cannot appear in a function that returns a value.
uint64_t allocated(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// size times 'x', parents made first.
void writeFile(const std::string& path, size_t size) { testing::WriteFile(path, std::string(size, 'x')); }

TEST(Path, Clean)
{
    // Each pair is an input and its cleaned text. ".." above "/" vanishes but is kept on a
    // relative path, as "../.." shows. "..foo" and "..." are plain names, not steps.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"a/", "a"},
        {"/a//b/", "/a/b"},
        {"a/./b/.", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"../a", "../a"},
        {"../../a/..", "../.."},
        {"a/../../b", "../b"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"/data/cm/", "/data/cm"},
        {"..foo/.", "..foo"},
        {"a/...", "a/..."},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(CleanPath(in), out) << "'" << in << "'";
    }
}

TEST(Path, Join)
{
    // A second part that starts with a slash is appended, not taken as a new root: "/data/cm" plus
    // "/x/" gives "/data/cm/x". A "." first part disappears in cleaning.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "download", "download"},
        {"/data/cm/", "download", "/data/cm/download"},
        {"/data/cm", "nuv_board.cfg", "/data/cm/nuv_board.cfg"},
        {"/data/cm", "/x/", "/data/cm/x"},
        {"/a/b", "../c", "/a/c"},
        {".", "x", "x"},
        {"a", "", "a"},
        {"a//", "", "a"},
        {"", "", ""},
    };
    for (const auto& [a, b, out] : cases) {
        EXPECT_EQ(JoinPath(a, b), out) << "'" << a << "' + '" << b << "'";
    }
}

TEST(Path, Absolute)
{
    // Relative cases are built from the real current directory, so the test holds wherever it
    // runs.
    const auto cwd = std::filesystem::current_path().string();
    const std::pair<const char*, std::string> cases[] = {
        {"", ""},
        {"/data//cm/./decrypt/", "/data/cm/decrypt"},
        {"decrypt", JoinPath(cwd, "decrypt")},
        {"./a/../decrypt/", JoinPath(cwd, "decrypt")},
        {".", CleanPath(cwd)},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(AbsolutePath(in), out) << "'" << in << "'";
    }
}

TEST(MakeDirs, CreatesMissingParents)
{
    TempDir tmp;
    // No umask, so the modes asked for are the modes seen.
    struct UmaskGuard {
        mode_t old = umask(0);
        ~UmaskGuard() { umask(old); }
    } guard;

    // Existing parts are walked through; "." steps and a trailing slash are no parts.
    EXPECT_FALSE(MakeDirs(tmp.Path()));
    // Only a, a/b and a/b/c are created. Repeating the call on the now existing path must also
    // succeed.
    auto err = MakeDirs(tmp / "a/./b/c/");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(MakeDirs(tmp / "a/b/c"));
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(stat((tmp / dir).c_str(), &st), 0) << dir;
        // The whole st_mode is compared, so the type bit and the exact permission bits both count.
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << dir;
    }
    EXPECT_FALSE(MakeDirs(tmp / "m", 0700));
    struct stat st {};
    ASSERT_EQ(stat((tmp / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);

    // A file in the way, as the target or as a parent, names itself.
    writeFile(tmp / "file", 1);
    // For "file/sub" the failure comes at the parent, and the message names tmp/file, not the
    // target.
    for (const char* target : {"file", "file/sub"}) {
        auto e = MakeDirs(tmp / target);
        ASSERT_TRUE(e) << target;
        EXPECT_EQ(e.Text(), "can't create directory " + (tmp / "file") + ": Not a directory") << target;
    }
}

TEST(MountPoint, FromAMountTable)
{
    TempDir dir;
    const std::string mounts = dir / "mounts";
    // The fields are split on spaces, tabs, \v and \r. The octal escapes for space, tab, backslash
    // and newline are decoded. "lonely", the empty line and the relative mount point "relative"
    // never match anything.
    std::ofstream(mounts) << "sysfs /sys sysfs rw 0 0\n"
                             "/dev/sda1 / ext4 rw 0 0\n"
                             "/dev/sda2\t/var ext4 rw 0 0\n"
                             "tmpfs /mnt/my\\040disk tmpfs rw 0 0\n"
                             "tmpfs /mnt/tab\\011x tmpfs rw 0 0\n"
                             "tmpfs /mnt/back\\134slash tmpfs rw 0 0\n"
                             "tmpfs /mnt/nl\\012x tmpfs rw 0 0\n"
                             "tmpfs /x/. tmpfs rw 0 0\n"
                             "tmpfs /x// tmpfs rw 0 0\n"
                             "tmpfs\v/cr\r tmpfs rw 0 0\n"
                             "lonely\n"
                             "\n"
                             "none relative tmpfs rw 0 0\n";

    // Paths are cleaned before matching ("/var/../etc" gives "/"). Matching goes by whole steps,
    // so "/variable" is not under "/var" and "/mnt/my" is not under "/mnt/my disk". "/x/." and
    // "/x//" both clean to "/x"; the result keeps the table's own text.
    const std::pair<std::string, std::string> cases[] = {
        {"/var/lib/x", "/var"},
        {"/var", "/var"},
        {"/var/", "/var"},
        {"/var/..foo", "/var"},
        {"/var/../etc", "/"},
        {"/variable", "/"},
        {"/", "/"},
        {"/sys/kernel", "/sys"},
        {"/mnt/my disk/file", "/mnt/my disk"},
        {"/mnt/my", "/"},
        {"/mnt/tab\tx", "/mnt/tab\tx"},
        {"/mnt/back\\slash/a", "/mnt/back\\slash"},
        {"/mnt/nl\nx", "/mnt/nl\nx"},
        {"/x/y", "/x/."}, // equal length: the first one stays
        {"/cr/a", "/cr"},
    };
    for (const auto& [path, mountPoint] : cases) {
        auto got = GetMountPoint(path, mounts);
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error().Message();
        EXPECT_EQ(*got, mountPoint) << path;
    }

    // A relative or empty path never matches, even one that equals a relative entry of the table.
    for (const std::string path : {"var/lib", "relative", ""}) {
        auto got = GetMountPoint(path, mounts);
        ASSERT_FALSE(got.has_value()) << path << " -> " << *got;
        EXPECT_EQ(got.error().Text(), "failed to find mount point for " + path);
    }

    auto missing = GetMountPoint("/var", dir / "no-such-file");
    ASSERT_FALSE(missing.has_value());
    // An unreadable table is an error that names the file.
    EXPECT_NE(missing.error().Text().find("no-such-file"), std::string::npos) << missing.error().Message();
}

TEST(MountPoint, OfTheRealMountTable)
{
    TempDir dir;
    auto got = GetMountPoint(dir.Path());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The real answer varies by host, so only a relation is checked: the dir itself, "/", or an
    // ancestor by whole steps.
    EXPECT_TRUE(dir.Path() == *got || *got == "/" || dir.Path().starts_with(*got + "/")) << *got;
}

TEST(DirSize, CountsAllocatedBlocksOfTheTree)
{
    TempDir dir;
    const std::string root = dir / "tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);

    // An empty directory counts its own blocks.
    auto empty = GetDirSize(root);
    ASSERT_TRUE(empty.has_value()) << empty.error().Message();
    EXPECT_EQ(*empty, allocated(root));

    // A file, a hard link to it (counted again), a nested directory, and a
    // symbolic link to a big directory outside the tree (not followed).
    writeFile(root + "/file", 100000);
    ASSERT_EQ(link((root + "/file").c_str(), (root + "/hardlink").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    writeFile(root + "/sub/inner", 5000);
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/big", 1000000);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ASSERT_GT(allocated(root + "/file"), 0u);

    // The hard link makes the file count twice. The link counts only its own blocks. The sub
    // directory and its file both count.
    uint64_t expected = allocated(root) + 2 * allocated(root + "/file") + allocated(root + "/sub")
                      + allocated(root + "/sub/inner") + allocated(root + "/link");
    auto size = GetDirSize(root);
    ASSERT_TRUE(size.has_value()) << size.error().Message();
    EXPECT_EQ(*size, expected);
    // The link's target is a megabyte, more than the whole tree, so following the link would break
    // this bound.
    EXPECT_LT(*size, allocated(outside + "/big"));

    // A trailing slash names the same tree; a single file is its own size.
    EXPECT_EQ(GetDirSize(root + "/").value_or(0), expected);
    EXPECT_EQ(GetDirSize(root + "/sub/inner").value_or(0), allocated(root + "/sub/inner"));

    auto missing = GetDirSize(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().Text().find("missing"), std::string::npos) << missing.error().Message();
}

TEST(FileSystemSize, AvailableWithinTotal)
{
    TempDir dir;
    auto available = GetAvailableSize(dir.Path());
    auto total = GetTotalSize(dir.Path());
    ASSERT_TRUE(available.has_value()) << available.error().Message();
    ASSERT_TRUE(total.has_value()) << total.error().Message();
    EXPECT_GT(*total, 0u);
    EXPECT_LE(*available, *total);
    auto used = GetUsedSize(dir.Path());
    ASSERT_TRUE(used.has_value()) << used.error().Message();
    EXPECT_LE(*used, *total);

    EXPECT_FALSE(GetAvailableSize(dir / "missing").has_value());
    EXPECT_FALSE(GetTotalSize(dir / "missing").has_value());
    EXPECT_FALSE(GetUsedSize(dir / "missing").has_value());
}

TEST(Quota, ZeroWithoutUserQuotas)
{
    // The fake table routes every path to a tmpfs, which has no user quotas.
    TempDir dir;
    // The mount table names a device that has no quotas at all.
    const std::string mounts = dir / "mounts";
    std::ofstream(mounts) << "tmpfs / tmpfs rw 0 0\n";
    // Even a missing path gives 0 here rather than an error.
    for (const auto& path : {dir.Path(), dir / "missing"}) {
        auto usage = GetUserFSQuotaUsage(path, getuid(), mounts);
        ASSERT_TRUE(usage.has_value()) << usage.error().Message();
        EXPECT_EQ(*usage, 0u) << path;
    }
    // Nor does an unreadable mount table make it an error.
    auto usage = GetUserFSQuotaUsage(dir.Path(), getuid(), dir / "no-such-file");
    ASSERT_TRUE(usage.has_value()) << usage.error().Message();
    EXPECT_EQ(*usage, 0u);

    // The real table: the temp dir's file system answers without an error.
    auto real = GetUserFSQuotaUsage(dir.Path(), getuid());
    ASSERT_TRUE(real.has_value()) << real.error().Message();
}

// Paths that reach the file system cut at a NUL would name a neighbour: a
// sacrificial directory next to each must survive every call.
TEST(Nul, EveryPathTakingFunctionRefuses)
{
    // The cut path would be victim itself, so removing or writing it would touch victim/keep.
    TempDir tmp;
    const std::string victim = tmp / "victim";
    writeFile(victim + "/keep", 10);
    // The four bytes are NUL, '/', 'w' and 'd'. A kernel reading up to the NUL would see victim.
    const std::string nul = victim + std::string("\0/wd", 4);
    // The message shows the NUL as the two characters backslash and zero.
    const std::string shown = "path \"" + victim + "\\0/wd\" contains a NUL byte";

    // Functions that return a Result go through ErrOf, so that every entry yields a plain Error.
    const std::pair<const char*, std::function<nuverrors::Error()>> calls[] = {
        {"RemoveTree", [&] { return RemoveTree(nul); }},
        {"MakeDirs", [&] { return MakeDirs(nul); }},
        {"WriteFileAtomic", [&] { return WriteFileAtomic(nul, "x"); }},
        {"RemoveStaleTemporaries", [&] { return RemoveStaleTemporaries(nul); }},
        {"RemoveRegularFiles", [&] { return RemoveRegularFiles(nul); }},
        {"RemoveRegularFileIn", [&] { return RemoveRegularFileIn(victim, nul); }},
        {"RemoveRegularFileIn dir", [&] { return RemoveRegularFileIn(nul, victim + "/keep"); }},
        {"Open", [&] { return nuverrors::ErrOf(Open(nul, O_RDONLY)); }},
        {"ReadFile", [&] { return nuverrors::ErrOf(ReadFile(nul, 100)); }},
        {"GetMountPoint", [&] { return nuverrors::ErrOf(GetMountPoint(nul)); }},
        {"GetMountPoint table", [&] { return nuverrors::ErrOf(GetMountPoint("/", nul)); }},
        {"GetAvailableSize", [&] { return nuverrors::ErrOf(GetAvailableSize(nul)); }},
        {"GetTotalSize", [&] { return nuverrors::ErrOf(GetTotalSize(nul)); }},
        {"GetUsedSize", [&] { return nuverrors::ErrOf(GetUsedSize(nul)); }},
        {"GetDirSize", [&] { return nuverrors::ErrOf(GetDirSize(nul)); }},
        {"GetUserFSQuotaUsage", [&] { return nuverrors::ErrOf(GetUserFSQuotaUsage(nul, 0)); }},
        {"GetUserFSQuotaUsage table", [&] { return nuverrors::ErrOf(GetUserFSQuotaUsage(tmp.Path(), 0, nul)); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto err = call();
        ASSERT_TRUE(err);
        // The "table" entries pass the NUL path as the mount table, and that path is reported in
        // the same text.
        EXPECT_EQ(err.Text(),
            std::string(name).ends_with("table") ? "path \"" + victim + "\\0/wd\" contains a NUL byte" : shown);
        // Checked after each call, so any one call that acted on the cut path is caught at once.
        EXPECT_EQ(testing::ReadFile(victim + "/keep"), std::string(10, 'x'));
    }
    EXPECT_FALSE(CheckPath(victim));
    // A path made of one NUL alone is refused the same way.
    EXPECT_EQ(CheckPath(std::string("\0", 1)).Text(), "path \"\\0\" contains a NUL byte");
}

TEST(UniqueFd, OwnsOneDescriptor)
{
    // F_GETFD fails on a descriptor that is not open, which makes it a cheap probe for "still
    // open".
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    int raw = -1;
    {
        auto opened = Open("/dev/null", O_RDONLY);
        ASSERT_TRUE(opened.has_value()) << opened.error().Message();
        raw = opened->Get();
        // Open adds O_CLOEXEC even though only O_RDONLY was asked for.
        EXPECT_TRUE(fcntl(raw, F_GETFD) & FD_CLOEXEC);
        UniqueFd moved(std::move(*opened));
        // After the move the source holds nothing, so only moved closes raw at the end of the
        // block.
        EXPECT_FALSE(*opened);
        EXPECT_EQ(moved.Get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));

    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.Get();
    // Release hands the descriptor back without closing it, which is why it is still open
    // afterwards.
    EXPECT_EQ(fd.Release(), raw);
    EXPECT_FALSE(fd);
    EXPECT_TRUE(isOpen(raw));
    fd.Reset(raw);
    EXPECT_FALSE(fd.Close());
    EXPECT_FALSE(isOpen(raw));
    // Close on an empty handle reports no error.
    EXPECT_FALSE(fd.Close()) << "nothing held, nothing to fail";

    auto missing = Open("/nonexistent/x", O_RDONLY);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "open /nonexistent/x: No such file or directory");
}

// SIGPIPE ends a test whose reader stops early; the write fails instead.
struct IgnoreSigpipe {
    struct sigaction old {};
    IgnoreSigpipe()
    {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
};

TEST(ReadFile, BoundedForFilesPipesAndDevices)
{
    TempDir tmp;
    IgnoreSigpipe ignore;
    constexpr size_t cMax = 100000;
    writeFile(tmp / "exact", cMax);
    writeFile(tmp / "small", 3);
    writeFile(tmp / "over", cMax + 1);
    // Sizes sit at the limit, below it, one over it, and empty.
    writeFile(tmp / "empty", 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);

    const std::string tooLarge = " is too large (more than 100000 bytes)";
    struct Case {
        std::string path;
        size_t fifoBytes; // written into the FIFO by another thread
        size_t size;      // read when error is empty
        std::string error;
    };
    // /dev/zero never ends, so it passes only if reading stops after the limit. The FIFO cases
    // cover 250000 bytes (too many), exactly cMax (allowed), and a writer that sends nothing
    // (empty). The last two cases show that open errors and read errors are reported differently.
    const Case cases[] = {
        {tmp / "exact", 0, cMax, ""},
        {tmp / "small", 0, 3, ""},
        {tmp / "empty", 0, 0, ""},
        {tmp / "over", 0, 0, "read " + (tmp / "over") + ": file" + tooLarge},
        {"/dev/zero", 0, 0, "read /dev/zero: file" + tooLarge},
        {tmp / "fifo", 250000, 0, "read " + (tmp / "fifo") + ": file" + tooLarge},
        {tmp / "fifo", cMax, cMax, ""},
        {tmp / "fifo", 0, 0, ""},
        {tmp / "missing", 0, 0, "open " + (tmp / "missing") + ": No such file or directory"},
        {tmp.Path(), 0, 0, "read " + tmp.Path() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.fifoBytes));
        std::thread writer;
        // Opening a FIFO for writing blocks until a reader opens it, so the writer must run on its
        // own thread, started before ReadFile.
        if (c.path.ends_with("fifo")) {
            writer = std::thread([&] {
                int fd = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
                std::string chunk(1000, 'f');
                for (size_t sent = 0; fd >= 0 && sent < c.fifoBytes; sent += chunk.size()) {
                    // The last write is cut to what remains. Once ReadFile gives up and closes,
                    // the write fails with EPIPE instead of raising SIGPIPE, since that signal is
                    // ignored above.
                    if (::write(fd, chunk.data(), std::min(chunk.size(), c.fifoBytes - sent)) < 0) {
                        break; // the reader gave up
                    }
                }
                ::close(fd);
            });
        }
        auto got = ReadFile(c.path, cMax);
        // Only the FIFO cases start a thread; the join waits until the writer is done with the
        // FIFO before the next case.
        if (writer.joinable()) {
            writer.join();
        }
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().Message();
            EXPECT_EQ(got->size(), c.size);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().Text(), c.error);
        }
    }

    // From an open descriptor, what is left after its offset counts.
    auto fd = Open(tmp / "over", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    // One byte of the cMax + 1 is skipped, so exactly cMax bytes remain and the read succeeds.
    ASSERT_EQ(lseek(fd->Get(), 1, SEEK_SET), 1);
    auto rest = ReadFd(fd->Get(), cMax, "over");
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    EXPECT_EQ(rest->size(), cMax);
}

// The names are sorted so they can be compared to literal vectors. Dot files are included, because
// directory_iterator skips only "." and "..".
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Umask0 : public ::testing::Test {
protected:
    // With no umask, the modes a test asks for are exactly the modes it sees. TearDown restores
    // the old mask.
    void SetUp() override { mOld = umask(0); }
    void TearDown() override { umask(mOld); }
    mode_t mOld = 0;
};

using AtomicWrite = Umask0;

TEST_F(AtomicWrite, ReplacesOrKeepsAndNeverFollowsLinks)
{
    TempDir tmp;
    const std::string dir = tmp / "d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/file";

    ASSERT_FALSE(WriteFileAtomic(path, "one", {.mode = 0600}));
    EXPECT_EQ(testing::ReadFile(path), "one");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);

    // The replacement is a new file, so it takes the mode from the options (0644 by default)
    // rather than keeping 0600.
    ASSERT_FALSE(WriteFileAtomic(path, "two"));
    EXPECT_EQ(testing::ReadFile(path), "two");
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644);

    auto kept = WriteFileAtomic(path, "three", {.keepExisting = true});
    // ErrExist is compared as a value, so it must come back bare, not wrapped.
    EXPECT_EQ(kept, ErrExist);
    EXPECT_EQ(testing::ReadFile(path), "two");

    // A link at the path is replaced itself (or kept); what it names is never written.
    writeFile(tmp / "outside", 7);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (dir + "/dangling").c_str()), 0);
    // A dangling link counts as something at the path. Keeping it must not create the file it
    // names.
    EXPECT_EQ(WriteFileAtomic(dir + "/dangling", "x", {.keepExisting = true}), ErrExist);
    EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
    // The link itself is replaced by a regular file, and its target keeps its seven bytes.
    ASSERT_FALSE(WriteFileAtomic(dir + "/link", "new"));
    EXPECT_EQ(testing::ReadFile(tmp / "outside"), std::string(7, 'x'));
    ASSERT_EQ(lstat((dir + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A name of no file, a missing directory, and a rename that fails: nothing is left behind.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    writeFile(dir + "/sub/x", 1);
    // A trailing slash or a ".." last step is refused before anything is created. A missing
    // directory fails when it is opened. A directory at the path fails only at the rename.
    const std::pair<std::string, std::string> refused[] = {
        {dir + "/", dir + "/ names no file"},
        {dir + "/..", dir + "/.. names no entry of a directory"},
        {tmp / "missing/file", "open " + (tmp / "missing") + ": No such file or directory"},
        {dir + "/sub", "rename into " + dir + "/sub: Is a directory"},
    };
    for (const auto& [target, error] : refused) {
        SCOPED_TRACE(target);
        auto err = WriteFileAtomic(target, "data");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), error);
    }
    // No ".name.partial-" temporary remains after any of the refused writes.
    EXPECT_EQ(listing(dir), (std::vector<std::string> {"dangling", "file", "link", "sub"}));

    // A relative path is relative to the current directory.
    auto cwd = std::filesystem::current_path();
    // The old directory is restored before the ASSERT, so a failure cannot leave later tests in
    // dir.
    std::filesystem::current_path(dir);
    auto err = WriteFileAtomic("rel", "r");
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::ReadFile(dir + "/rel"), "r");
}

// A writer killed half-way (here by its file size limit) leaves its temporary;
// the next clean-up takes only such leftovers.
TEST_F(AtomicWrite, LeftoversOfAKilledWriterAreRemoved)
{
    TempDir tmp;
    const std::string dir = tmp / "d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

    // Only the child dies; the parent inspects what the child left behind.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gets no core file and a 4096-byte file size limit. SIGXFSZ is set back to its
        // default, which kills the process, so the 1 MiB write dies mid-way. _exit is reached only
        // if it did not, and the parent's check catches that.
        rlimit none {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        rlimit small {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        signal(SIGXFSZ, SIG_DFL);
        (void)WriteFileAtomic(dir + "/big", std::string(1 << 20, 'b'));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    auto left = listing(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".big.partial-")) << left[0];
    // The pattern is the target name, then ".partial-", then 16 characters.
    EXPECT_EQ(left[0].size(), std::string(".big.partial-").size() + 16) << left[0];

    // Things of the same name that are no leftover, and names that are not it.
    writeFile(tmp / "outside", 5);
    const std::string link = ".link.partial-0123456789abcdef";
    // A symlink, a directory and a FIFO share the pattern but are not regular files.
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (dir + "/" + link).c_str()), 0);
    const std::string subdir = ".sub.partial-0123456789abcdef";
    ASSERT_EQ(mkdir((dir + "/" + subdir).c_str(), 0755), 0);
    writeFile(dir + "/" + subdir + "/.x.partial-0123456789abcdef", 1); // not in dir itself
    const std::string fifo = ".fifo.partial-0123456789abcdef";
    ASSERT_EQ(mkfifo((dir + "/" + fifo).c_str(), 0600), 0);
    // Near misses: no leading dot, uppercase hex, too few digits, a non-hex 'g', no name before
    // ".partial-" with seventeen digits, and an unrelated name.
    for (const char* name : {"x.partial-0123456789abcdef", ".x.partial-0123456789ABCDEF", ".x.partial-0123",
             ".x.partial-0123456789abcdeg", ".partial-0123456789abcdef0", "1_a.up.sql"}) {
        writeFile(dir + "/" + name, 1);
    }
    // A live writer's temporary is locked.
    const std::string live = ".live.partial-fedcba9876543210";
    writeFile(dir + "/" + live, 1);
    UniqueFd liveFd(::open((dir + "/" + live).c_str(), O_RDONLY | O_CLOEXEC));
    // The non-blocking exclusive flock stands in for a writer that is still running. It lasts as
    // long as liveFd is open.
    ASSERT_EQ(flock(liveFd.Get(), LOCK_EX | LOCK_NB), 0);
    const auto before = listing(dir);

    auto err = RemoveStaleTemporaries(dir);
    ASSERT_FALSE(err) << err.Message();
    auto after = listing(dir);
    auto expected = before;
    // The only expected removal is the killed writer's leftover.
    expected.erase(std::find(expected.begin(), expected.end(), left[0]));
    EXPECT_EQ(after, expected);
    EXPECT_EQ(testing::ReadFile(tmp / "outside"), std::string(5, 'x'));
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + subdir + "/.x.partial-0123456789abcdef"));

    // Once its writer is gone, the last one goes too.
    liveFd.Reset();
    ASSERT_FALSE(RemoveStaleTemporaries(dir));
    expected.erase(std::find(expected.begin(), expected.end(), live));
    EXPECT_EQ(listing(dir), expected);

    EXPECT_EQ(
        RemoveStaleTemporaries(tmp / "missing").Text(), "open " + (tmp / "missing") + ": No such file or directory");
}

// The tree every removal test starts from, with links out of it to things
// that must survive.
struct Tree {
    // The paths "work" and "outside" sit side by side inside dir. writeFile makes the parents
    // first, so the constructor needs no mkdir calls.
    explicit Tree(const std::string& dir) : root(dir + "/work"), outside(dir + "/outside")
    {
        writeFile(outside + "/dir/keep", 3);
        writeFile(outside + "/file", 4);
        writeFile(root + "/a/b/c/file", 100);
        writeFile(root + "/top", 1);
        std::filesystem::create_directories(root + "/empty");
        symlink((outside + "/dir").c_str(), (root + "/a/linkdir").c_str());
        symlink((outside + "/file").c_str(), (root + "/a/b/linkfile").c_str());
        // This link resolves to outside itself, so following it would reach everything outside the
        // tree.
        symlink((outside + "/dir/..").c_str(), (root + "/up").c_str());
        symlink("/nonexistent", (root + "/dangling").c_str());
        mkfifo((root + "/a/fifo").c_str(), 0600);
    }

    void expectOutsideIntact() const
    {
        EXPECT_EQ(testing::ReadFile(outside + "/dir/keep"), "xxx");
        EXPECT_EQ(testing::ReadFile(outside + "/file"), "xxxx");
    }

    std::string root;
    std::string outside;
};

TEST(RemoveTree, RemovesLinksNeverWhatTheyName)
{
    TempDir tmp;
    Tree tree(tmp.Path());
    writeFile(tmp / "sibling", 2);
    // The first pass uses a trailing slash. The writeFile at the end rebuilds root, so the second
    // pass without the slash has something to remove.
    for (const std::string& given : {tree.root + "/", tree.root}) {
        SCOPED_TRACE(given);
        auto err = RemoveTree(given);
        ASSERT_FALSE(err) << err.Message();
        // symlink_status does not follow links, so a leftover link at root would still count as
        // existing.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree.root)));
        tree.expectOutsideIntact();
        EXPECT_EQ(listing(tmp.Path()), (std::vector<std::string> {"outside", "sibling"}));
        // Gone is no error, nor a path below a file.
        EXPECT_FALSE(RemoveTree(given));
        EXPECT_FALSE(RemoveTree(tmp / "sibling/x"));
        writeFile(tree.root + "/again", 1);
    }

    // The path itself a link to a directory, or a file: only that entry goes.
    ASSERT_EQ(symlink((tree.outside + "/dir").c_str(), (tmp / "link").c_str()), 0);
    // Even with a trailing slash, the link is removed and outside/dir stays.
    for (const auto& path : {tmp / "link", tmp / "link/", tmp / "sibling"}) {
        EXPECT_FALSE(RemoveTree(path)) << path;
    }
    tree.expectOutsideIntact();
    EXPECT_EQ(listing(tmp.Path()), (std::vector<std::string> {"outside", "work"}));

    // Each of these has no entry name as its last step, and is refused before anything is touched.
    for (const std::string refused : {"", "/", "//", ".", "..", "a/..", "a/."}) {
        auto err = RemoveTree(refused);
        ASSERT_TRUE(err) << refused;
        EXPECT_EQ(err.Text(), refused + " names no entry of a directory");
    }
}

// Only regular files directly in the directory go: links (and what they
// name), directories and their content stay; a path that names anything
// else, or a file elsewhere by ".." or by a longer path, is refused.
TEST(RemoveRegularFiles, OnlyRegularFilesDirectlyInTheDirectory)
{
    TempDir tmp;
    const std::string dir = tmp / "dir";
    writeFile(dir + "/a", 1);
    writeFile(dir + "/b", 1);
    writeFile(dir + "/sub/c", 1);
    writeFile(tmp / "target", 1);
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (dir + "/link").c_str()), 0);

    std::vector<std::string> told;
    // Only a and b are reported, in name order. The link, sub and sub/c are not.
    ASSERT_FALSE(RemoveRegularFiles(dir, [&](const std::string& path) { told.push_back(path); }));
    EXPECT_EQ(told, (std::vector<std::string> {dir + "/a", dir + "/b"}));
    EXPECT_EQ(listing(dir), (std::vector<std::string> {"link", "sub"}));
    EXPECT_TRUE(std::filesystem::exists(tmp / "target"));
    // A missing dir is an error here, unlike in RemoveTree.
    EXPECT_TRUE(RemoveRegularFiles(tmp / "missing"));

    writeFile(dir + "/d", 1);
    // The second value says whether removal succeeds. The repeated d succeeds because a missing
    // file is no error. The ".." and absolute paths reach tmp/target and are refused.
    const std::pair<std::string, bool> paths[] = {
        {dir + "/d", true},
        {dir + "/d", true}, // gone already
        {dir + "/link", false},
        {dir + "/sub", false},
        {dir + "/sub/c", false},
        {dir + "/../target", false},
        {dir + "/sub/../../target", false},
        {tmp / "target", false},
        {dir, false},
    };
    for (const auto& [path, removed] : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(!RemoveRegularFileIn(dir, path), removed);
    }
    EXPECT_EQ(listing(dir), (std::vector<std::string> {"link", "sub"}));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sub/c"));
    EXPECT_TRUE(std::filesystem::exists(tmp / "target"));
}

TEST(RemoveTree, DeeperThanDescriptorsAndPathsReach)
{
    TempDir tmp;
    // 3000 levels: far more than the open file limit allows at once, and a
    // path longer than PATH_MAX.
    constexpr int cDepth = 3000;
    // Each level is made relative to its parent's descriptor, so no path passed to the kernel
    // grows beyond one name. Reset closes the parent, so only one descriptor is held at a time.
    UniqueFd fd(::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* first = "deep";
    for (int i = 0; i < cDepth; ++i) {
        const char* name = i == 0 ? first : "dd";
        ASSERT_EQ(mkdirat(fd.Get(), name, 0755), 0) << i;
        fd.Reset(::openat(fd.Get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd) << i;
        // One file every hundred levels, so the removal must handle files at depth as well as
        // directories.
        if (i % 100 == 0) {
            UniqueFd file(::openat(fd.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
    fd.Reset();
    rlimit fds {};
    getrlimit(RLIMIT_NOFILE, &fds);
    // The soft limit drops to at most 256 descriptors, so holding one per level would fail. It is
    // restored before the ASSERT.
    rlimit lowered {std::min<rlim_t>(fds.rlim_cur, 256), fds.rlim_max};
    setrlimit(RLIMIT_NOFILE, &lowered);
    auto err = RemoveTree(tmp / "deep");
    setrlimit(RLIMIT_NOFILE, &fds);
    // An error naming a path 3000 levels deep would be huge, so only its start is printed.
    ASSERT_FALSE(err) << err.Message().substr(0, 500);
    EXPECT_EQ(listing(tmp.Path()), std::vector<std::string> {});
}

// What a test mounts stays inside its own process; under CI (root) it must work.
class Mounts : public ::testing::Test {
protected:
    // NUV_ENTER_PRIVATE_MOUNTS is meant to keep each test's mounts inside its own process.
    void SetUp() override { NUV_ENTER_PRIVATE_MOUNTS(); }

    // An ASSERT here returns only from the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    void tmpfs(const std::string& at) { ASSERT_EQ(mMounts.Tmpfs(at), ""); }
    void bind(const std::string& from, const std::string& at) { ASSERT_EQ(mMounts.Bind(from, at), ""); }

    // Unmounted before the directory goes.
    TempDir mTmp;
    // Members are destroyed in reverse order, so mMounts, declared after mTmp, goes first.
    testing::Mounts mMounts;
};

TEST_F(Mounts, NeverEntersAnotherMount)
{
    Tree tree(mTmp.Path());
    // A bind mount of a directory of the same file system (same device), a
    // tmpfs, and a file bind-mounted over a file.
    std::filesystem::create_directories(tree.root + "/a/bound");
    ASSERT_NO_FATAL_FAILURE(bind(tree.outside + "/dir", tree.root + "/a/bound"));
    ASSERT_NO_FATAL_FAILURE(tmpfs(tree.root + "/a/b/tmp"));
    writeFile(tree.root + "/a/b/tmp/inner", 6);
    writeFile(tree.root + "/boundfile", 0);
    ASSERT_NO_FATAL_FAILURE(bind(tree.outside + "/file", tree.root + "/boundfile"));

    auto err = RemoveTree(tree.root);
    ASSERT_TRUE(err);
    // Each mount point is named, joined by "; ", and all three are reported rather than only the
    // first.
    EXPECT_EQ(err.Text(), "can't remove " + tree.root + ": " + tree.root + "/a/b/tmp is a mount point; " + tree.root
                              + "/a/bound is a mount point; " + tree.root + "/boundfile is a mount point");
    tree.expectOutsideIntact();
    // The tmpfs keeps its content.
    EXPECT_EQ(testing::ReadFile(tree.root + "/a/b/tmp/inner"), std::string(6, 'x'));
    // Only the mount points and the directories that lead to them stay.
    EXPECT_EQ(listing(tree.root), (std::vector<std::string> {"a", "boundfile"}));
    EXPECT_EQ(listing(tree.root + "/a"), (std::vector<std::string> {"b", "bound"}));
    EXPECT_EQ(listing(tree.root + "/a/b"), std::vector<std::string> {"tmp"});
}

TEST_F(Mounts, AWorkingDirectoryThatIsAMountIsEmptiedInPlace)
{
    struct Case {
        const char* name;
        bool tmpfs;      // else a bind mount of a directory of the same file system
        bool innerMount; // a tmpfs inside it too
    };
    const Case cases[] = {
        {"tmpfs", true, false},
        {"bind mount", false, false},
        {"tmpfs with a mount inside", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Inside the fixture's directory, which goes only after everything is unmounted.
        const std::string base = mTmp / std::to_string(&c - cases);
        const std::string root = base + "/work";
        std::filesystem::create_directories(root);
        if (c.tmpfs) {
            ASSERT_NO_FATAL_FAILURE(tmpfs(root));
        } else {
            std::filesystem::create_directories(base + "/disk");
            ASSERT_NO_FATAL_FAILURE(bind(base + "/disk", root));
        }
        // The Tree is built after mounting, so the content of work lands on the mount.
        Tree tree(base);
        if (c.innerMount) {
            ASSERT_NO_FATAL_FAILURE(tmpfs(root + "/inner"));
            writeFile(root + "/inner/kept", 1);
        }

        auto err = RemoveTree(root);
        if (c.innerMount) {
            ASSERT_TRUE(err);
            // When the root itself is a mount point the error says "can't empty", not "can't
            // remove", and only the inner mount stays.
            EXPECT_EQ(err.Text(), "can't empty " + root + ": " + root + "/inner is a mount point");
            EXPECT_EQ(listing(root), std::vector<std::string> {"inner"});
            EXPECT_EQ(testing::ReadFile(root + "/inner/kept"), "x");
        } else {
            ASSERT_FALSE(err) << err.Message();
            EXPECT_EQ(listing(root), std::vector<std::string> {});
        }
        tree.expectOutsideIntact();
        std::vector<std::string> beside {"outside", "work"};
        // A bind mount shows the same directory as disk, so disk must have been emptied too.
        if (!c.tmpfs) {
            beside.insert(beside.begin(), "disk");
            EXPECT_EQ(listing(base + "/disk"), listing(root));
        }
        EXPECT_EQ(listing(base), beside);
    }
}

} // namespace
} // namespace nuv::fs
