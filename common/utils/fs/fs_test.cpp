#include "common/utils/fs/fs.hpp"

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace nuv::fs {
namespace {

using testing::TempDir;

uint64_t allocated(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

void writeFile(const std::string& path, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

TEST(Path, Clean)
{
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
    auto err = MakeDirs(tmp / "a/./b/c/");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(MakeDirs(tmp / "a/b/c"));
    for (const char* dir : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(stat((tmp / dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << dir;
    }
    EXPECT_FALSE(MakeDirs(tmp / "m", 0700));
    struct stat st {};
    ASSERT_EQ(stat((tmp / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);

    // A file in the way, as the target or as a parent, names itself.
    writeFile(tmp / "file", 1);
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

    for (const std::string path : {"var/lib", "relative", ""}) {
        auto got = GetMountPoint(path, mounts);
        ASSERT_FALSE(got.has_value()) << path << " -> " << *got;
        EXPECT_EQ(got.error().Text(), "failed to find mount point for " + path);
    }

    auto missing = GetMountPoint("/var", dir / "no-such-file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().Text().find("no-such-file"), std::string::npos) << missing.error().Message();
}

TEST(MountPoint, OfTheRealMountTable)
{
    TempDir dir;
    auto got = GetMountPoint(dir.Path());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(dir.Path() == *got || *got == "/" || dir.Path().starts_with(*got + "/")) << *got;
}

TEST(DirSize, CountsAllocatedBlocksOfTheTree)
{
    TempDir dir;
    const std::string root = dir / "tree";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);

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

    uint64_t expected = allocated(root) + 2 * allocated(root + "/file") + allocated(root + "/sub")
        + allocated(root + "/sub/inner") + allocated(root + "/link");
    auto size = GetDirSize(root);
    ASSERT_TRUE(size.has_value()) << size.error().Message();
    EXPECT_EQ(*size, expected);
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

    EXPECT_FALSE(GetAvailableSize(dir / "missing").has_value());
    EXPECT_FALSE(GetTotalSize(dir / "missing").has_value());
}

TEST(Quota, ZeroWithoutUserQuotas)
{
    TempDir dir;
    // The mount table names a device that has no quotas at all.
    const std::string mounts = dir / "mounts";
    std::ofstream(mounts) << "tmpfs / tmpfs rw 0 0\n";
    for (const auto& path : {dir.Path(), dir / "missing"}) {
        auto usage = GetUserFSQuotaUsage(path, getuid(), getgid(), mounts);
        ASSERT_TRUE(usage.has_value()) << usage.error().Message();
        EXPECT_EQ(*usage, 0u) << path;
    }
    // Nor does an unreadable mount table make it an error.
    auto usage = GetUserFSQuotaUsage(dir.Path(), getuid(), getgid(), dir / "no-such-file");
    ASSERT_TRUE(usage.has_value()) << usage.error().Message();
    EXPECT_EQ(*usage, 0u);

    // The real table: the temp dir's file system answers without an error.
    auto real = GetUserFSQuotaUsage(dir.Path(), getuid(), getgid());
    ASSERT_TRUE(real.has_value()) << real.error().Message();
}

} // namespace
} // namespace nuv::fs
