/*
 * Exercises the three entry points of the migration header against real files in temporary
 * directories. The DoMigrate tests walk versions up and down and check each result through a
 * second connection to the same database file. They also cover failing files, which must leave a
 * dirty row and no partial schema, the sandbox refusing ATTACH, DETACH and load_extension,
 * file-name parsing, and broken sources. SetDatabaseVersion is checked for overwriting any row,
 * dirty or not, and for refusing versions above the signed 64-bit range. MergeMigrationFiles runs
 * under umask 0, including one merge in a child process killed during a copy.
 */
#include "common/migration/migration.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/logcapture.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::migration {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ReadFile;
using testing::SqliteConn;
using testing::TempDir;
using testing::WriteFile;

// Two versions: 1 creates table a, 2 creates table b and adds a row to a.
void WriteTwoVersions(const stdfs::path& dir)
{
    // Version 2 adds row 2 to table a and its down file deletes it, so rowsOfA shows whether each
    // down file undoes exactly its own up file.
    WriteFile(dir / "1_create_a.up.sql", "CREATE TABLE a (x INTEGER);\nINSERT INTO a VALUES (1);\n");
    WriteFile(dir / "1_create_a.down.sql", "DROP TABLE a;\n");
    WriteFile(dir / "2_create_b.up.sql", "CREATE TABLE b (y TEXT);\nINSERT INTO a VALUES (2);\n");
    WriteFile(dir / "2_create_b.down.sql", "DROP TABLE b;\nDELETE FROM a WHERE x = 2;\n");
    // No leading digits and underscore, so parseFileName rejects it and it never reaches mFiles.
    WriteFile(dir / "README.md", "not a migration\n");
    // Named like a file of version 2, but a directory: no migration file.
    stdfs::create_directories(dir / "2_stale.up.sql");
}

TEST(DoMigrate, WalksUpAndDownOneFileAtATime)
{
    TempDir tmp;
    WriteTwoVersions(tmp / "migration");
    SqliteConn db(tmp / "test.db", SqliteConn::Create);
    SqliteConn other(tmp / "test.db", SqliteConn::Create); // sees only what was committed

    struct Step {
        uint64_t target;
        std::vector<std::string> tables;
        std::vector<std::string> rowsOfA;
        std::vector<std::string> logs;
    };
    // The first step finds no row, so DoMigrate forces 0 and then runs both up files. The second
    // step is a no-op. The step to 0 drops table a, so reading its rows is expected to yield
    // "<error>".
    const Step steps[] = {
        {2, {"a", "b"}, {"1", "2"},
            {"Db Migration start migration to 2", "Migration version was not set. Setting initial version 0",
                "Got database version: 0", "Migration successful, db version is: 2"}},
        {2, {"a", "b"}, {"1", "2"}, {"Got database version: 2", "No migration needed. db version is: 2"}},
        {1, {"a"}, {"1"}, {"Got database version: 2", "Migration successful, db version is: 1"}},
        {0, {}, {"<error>"}, {"Got database version: 1", "Migration successful, db version is: 0"}},
        {1, {"a"}, {"1"}, {"Got database version: 0", "Migration successful, db version is: 1"}},
    };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.target);
        LogCapture logs;

        auto err = DoMigrate(db.get(), tmp / "migration", step.target);
        ASSERT_FALSE(err) << err.Message();

        // Rows read as "version/dirty"; every successful step must leave exactly one clean row at
        // its target.
        EXPECT_EQ(other.VersionRows(), std::vector<std::string> {std::to_string(step.target) + "/0"});
        EXPECT_EQ(other.UserTables(), step.tables);
        EXPECT_EQ(other.Column("SELECT x FROM a ORDER BY x"), step.rowsOfA);
        auto text = logs.Text();
        for (const auto& line : step.logs) {
            EXPECT_THAT(text, HasSubstr(line));
        }
        // DoMigrate returns before calling Migrate when the recorded version already equals the
        // target, so no success line may appear.
        if (step.logs.size() == 2 && step.logs[1].starts_with("No migration")) {
            EXPECT_THAT(text, Not(HasSubstr("Migration successful")));
        }
    }

    // sqlite_master keeps each statement without IF NOT EXISTS, which confirms the exact column
    // types and the unique index.
    EXPECT_EQ(other.Column("SELECT sql FROM sqlite_master WHERE name IN ('schema_migrations', 'version_unique') "
                           "ORDER BY name"),
        (std::vector<std::string> {"CREATE TABLE schema_migrations (version uint64,dirty bool)",
            "CREATE UNIQUE INDEX version_unique ON schema_migrations (version)"}));
}

TEST(DoMigrate, FailedStepLeavesTheRowDirty)
{
    struct Case {
        const char* name;
        std::string up2; // empty: no up file for version 2
        const char* error;
        const char* rowAfter;
    };
    // "2/1" means setVersion(2, true) committed before runFile failed. The missing-file case fails
    // while Migrate collects its steps, before any version write, so the row stays "1/0".
    const Case cases[] = {
        {"bad statement", "CREATE TABLE b (y TEXT);\nINSERT INTO nosuch VALUES (1);\n", "no such table: nosuch", "2/1"},
        {"attach", "ATTACH DATABASE '@OTHER@' AS other;\nCREATE TABLE other.t (x);\n", "not authorized", "2/1"},
        {"detach", "DETACH DATABASE main;\n", "not authorized", "2/1"},
        {"load extension", "SELECT load_extension('/nonexistent/ext');\n", "not authorized", "2/1"},
        {"missing file", "", "no up migration for version 2", "1/0"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        stdfs::path dir = tmp / "migration";
        stdfs::path otherFile = tmp / "other.db";
        WriteFile(dir / "1_create_a.up.sql", "CREATE TABLE a (x INTEGER);\n");
        if (!c.up2.empty()) {
            auto sql = c.up2;
            if (auto pos = sql.find("@OTHER@"); pos != std::string::npos) {
                sql.replace(pos, 7, otherFile.string());
            }
            WriteFile(dir / "2_second.up.sql", sql);
        }
        SqliteConn db(tmp / "test.db", SqliteConn::Create);
        SqliteConn other(tmp / "test.db", SqliteConn::Create);
        // Extensions may be enabled on the connection; migration files still can't load any.
        sqlite3_enable_load_extension(db.get(), 1);

        // Establishes a clean "1/0" row so that the next call runs only the file of version 2.
        ASSERT_FALSE(DoMigrate(db.get(), dir.string(), 1));

        auto err = DoMigrate(db.get(), dir.string(), 2);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Message(), HasSubstr(c.error));
        EXPECT_EQ(other.VersionRows(), std::vector<std::string> {c.rowAfter});
        // The failed file is rolled back as a whole.
        EXPECT_EQ(other.UserTables(), std::vector<std::string> {"a"});
        EXPECT_FALSE(stdfs::exists(otherFile));

        // The restrictions last only while migration files run.
        EXPECT_EQ(db.Exec("ATTACH DATABASE ':memory:' AS mem; DETACH DATABASE mem;"), SQLITE_OK)
            << sqlite3_errmsg(db.get());

        // Only a dirty row is tested here: DoMigrate then refuses even a downward target and
        // leaves the row untouched.
        if (std::string(c.rowAfter).ends_with("/1")) {
            auto again = DoMigrate(db.get(), dir.string(), 0);
            ASSERT_TRUE(again);
            EXPECT_EQ(again.Text(), "can't update, db is dirty");
            EXPECT_EQ(other.VersionRows(), std::vector<std::string> {c.rowAfter});
        }
    }
}

// The direction is the last ".up." or ".down." of a name; names that only
// look alike are no migration files (taken, each would be a second up file of
// version 1).
TEST(DoMigrate, FileNames)
{
    TempDir tmp;
    stdfs::path dir = tmp / "migration";
    WriteFile(dir / "1_a.up.sql", "CREATE TABLE t1 (x);");
    WriteFile(dir / "1_a.down.sql", "DROP TABLE t1;");
    // An empty extension still matches, because ".up." only needs to appear somewhere after the
    // underscore.
    WriteFile(dir / "2_b.up.", "CREATE TABLE t2 (x);");
    // Scanning from the end finds ".down." before ".up.", so this is the down file of version 2.
    WriteFile(dir / "2_title.up.with.down.sql", "DROP TABLE t2;");
    // An empty title is accepted; only the digits and the underscore are required before the
    // direction.
    WriteFile(dir / "3_.up.sql", "CREATE TABLE t3 (x);");
    WriteFile(dir / "3_x.down.up.down.", "DROP TABLE t3;");
    // Each of these is rejected: no underscore right after the digits, no leading digit, no ".up."
    // or ".down." with a dot on both sides, a capital "Up", or a line break.
    for (const char* name : {"1x_a.up.sql", "_1_a.up.sql", "1_a.upx.sql", "1_a.up", "1_a.Up.sql", "1_.up",
             "1_a\n.up.sql", "1_a.up.sql\r", "1.up.sql", "a1_a.up.sql"}) {
        WriteFile(dir / name, "CREATE TABLE wrong (x);");
    }
    SqliteConn db(tmp / "test.db", SqliteConn::Create);

    // Going down from 3 runs the down files whose names also contain ".up.", which proves the
    // direction was read from the last marker.
    const std::pair<uint64_t, std::vector<std::string>> steps[] = {
        {3, {"t1", "t2", "t3"}},
        {1, {"t1"}},
        {0, {}},
    };
    for (const auto& [target, tables] : steps) {
        SCOPED_TRACE(target);
        auto err = DoMigrate(db.get(), dir.string(), target);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(db.UserTables(), tables);
    }
}

TEST(DoMigrate, BadSources)
{
    TempDir tmp;
    WriteFile(tmp / "dup/1_a.up.sql", "CREATE TABLE a (x);");
    WriteFile(tmp / "dup/1_b.up.sql", "CREATE TABLE b (x);");
    // Starting from no version, the way to 2 needs version 1, so Migrate fails before anything
    // runs.
    WriteFile(tmp / "gap/2_b.up.sql", "CREATE TABLE b (x);");
    // Read, it would block until a writer came.
    stdfs::create_directories(tmp / "fifo");
    ASSERT_EQ(::mkfifo((tmp / "fifo/1_a.up.sql").c_str(), 0600), 0);

    struct Case {
        const char* dir;
        uint64_t target;
        const char* error;
    };
    const Case cases[] = {
        {"nosuchdir", 0, "nosuchdir"},
        {"dup", 1, "duplicate migration file: 1_"},
        {"gap", 2, "no up migration for version 1"},
        {"fifo", 1, "fifo/1_a.up.sql is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        SqliteConn db(tmp / (std::string(c.dir) + ".db"), SqliteConn::Create);
        auto err = DoMigrate(db.get(), tmp / c.dir, c.target);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Message(), HasSubstr(c.error));
        // In every case no statement of any migration file ran, including the fifo case, which
        // fails on reading after the dirty row is set.
        EXPECT_EQ(db.UserTables(), std::vector<std::string> {});
    }
}

TEST(SetDatabaseVersion, ForcesACleanRow)
{
    TempDir tmp;
    WriteTwoVersions(tmp / "migration");
    SqliteConn db(tmp / "test.db", SqliteConn::Create);

    ASSERT_FALSE(SetDatabaseVersion(db.get(), tmp / "migration", 0));
    EXPECT_EQ(db.VersionRows(), std::vector<std::string> {"0/0"});
    EXPECT_EQ(db.UserTables(), std::vector<std::string> {});

    // Version 7 has no files; Force never checks the old row, because setVersion deletes every row
    // before inserting.
    ASSERT_EQ(db.Exec("UPDATE schema_migrations SET version = 7, dirty = 1"), SQLITE_OK);
    ASSERT_FALSE(SetDatabaseVersion(db.get(), tmp / "migration", 2));
    EXPECT_EQ(db.VersionRows(), std::vector<std::string> {"2/0"});
    EXPECT_EQ(db.UserTables(), std::vector<std::string> {});

    // The missing directory fails in Runner::Open before Force runs. UINT64_MAX is above the int64
    // maximum, so setVersion refuses it before opening a transaction.
    for (auto [dir, version] : {std::pair {"nosuchdir", uint64_t(0)}, {"migration", UINT64_MAX}}) {
        SCOPED_TRACE(version);
        EXPECT_TRUE(SetDatabaseVersion(db.get(), tmp / dir, version));
        EXPECT_EQ(db.VersionRows(), std::vector<std::string> {"2/0"});
    }
}

mode_t Mode(const stdfs::path& path)
{
    struct stat st {};
    // lstat reports a link as a link, so a copied symlink target shows up as S_IFREG only if it
    // was really copied.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::vector<std::string> Listing(const stdfs::path& dir)
{
    std::vector<std::string> out;
    if (!stdfs::exists(dir)) {
        return out;
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
        out.push_back(stdfs::relative(entry.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Merge : public ::testing::Test {
protected:
    // No umask, so the modes asked for are the modes seen.
    void SetUp() override { mOldMask = ::umask(0); }
    void TearDown() override { ::umask(mOldMask); }

    TempDir mTmp;
    mode_t mOldMask = 0;
};

TEST_F(Merge, CopiesOnlyWhatIsMissing)
{
    stdfs::path src = mTmp / "installed";
    stdfs::path dst = mTmp / "var/lib/merged";
    WriteFile(src / "1_a.up.sql", "new up 1");
    WriteFile(src / "1_a.down.sql", "down 1");
    WriteFile(src / "sub/2_b.up.sql", "up 2");
    WriteFile(mTmp / "elsewhere/3_c.up.sql", "linked up 3");
    // Below the root the link is an entry of its own: lstat sees a non-directory, and copyFile
    // reads through it into a regular file.
    stdfs::create_symlink(mTmp / "elsewhere/3_c.up.sql", src / "3_c.up.sql");
    // The destination and its parents are made by the merge.
    stdfs::create_directories(mTmp / "empty");
    // An empty source still makes dst and every missing parent with mode 0755.
    ASSERT_FALSE(MergeMigrationFiles(mTmp / "empty", dst.string()));
    EXPECT_EQ(Mode(dst), S_IFDIR | 0755);
    EXPECT_EQ(Mode(mTmp / "var"), S_IFDIR | 0755);
    // Files an earlier or later release left there, also in a directory the
    // source has too.
    WriteFile(dst / "1_a.up.sql", "old up 1");
    WriteFile(dst / "9_z.down.sql", "down 9");
    ASSERT_EQ(::mkdir((dst / "sub").c_str(), 0755), 0);
    WriteFile(dst / "sub/8_y.down.sql", "down 8");

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The trailing slash is normalized away by absPath. The second round checks that a
        // repeated merge changes nothing.
        auto err = MergeMigrationFiles(src.string() + "/", dst.string());
        ASSERT_FALSE(err) << err.Message();

        EXPECT_EQ(Listing(dst), (std::vector<std::string> {"1_a.down.sql", "1_a.up.sql", "3_c.up.sql", "9_z.down.sql",
                                    "sub", "sub/2_b.up.sql", "sub/8_y.down.sql"}));
        // The file was already present, so entryExists skipped the copy entirely.
        EXPECT_EQ(ReadFile(dst / "1_a.up.sql"), "old up 1");
        EXPECT_EQ(ReadFile(dst / "1_a.down.sql"), "down 1");
        EXPECT_EQ(ReadFile(dst / "sub/2_b.up.sql"), "up 2");
        EXPECT_EQ(ReadFile(dst / "3_c.up.sql"), "linked up 3");
        EXPECT_EQ(Mode(dst / "3_c.up.sql"), S_IFREG | 0644);
        EXPECT_EQ(Mode(dst / "1_a.down.sql"), S_IFREG | 0644);
        EXPECT_EQ(Mode(dst / "sub"), S_IFDIR | 0755);
    }
}

// A merge killed in the middle of a copy leaves its temporary file; the next
// merge removes it and makes the copy whole.
TEST_F(Merge, AfterAKilledMerge)
{
    stdfs::path src = mTmp / "installed";
    stdfs::path dst = mTmp / "merged";
    const std::string big(1 << 20, 'b');
    WriteFile(src / "1_a.up.sql", "up 1");
    WriteFile(src / "2_big.up.sql", big);
    WriteFile(src / "sub/3_c.up.sql", "up 3");

    // RLIMIT_FSIZE makes the write that passes 64 KiB raise SIGXFSZ, and the handler turns it into
    // SIGKILL so nothing can clean up the temporary file.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Killed the moment the copy of the big file passes 64 KiB.
        rlimit limit {64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        struct sigaction kill {};
        kill.sa_handler = [](int) { raise(SIGKILL); };
        sigaction(SIGXFSZ, &kill, nullptr);
        (void)MergeMigrationFiles(src.string(), dst.string());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto left = Listing(dst);
    // Names are merged in sorted order, so 1_a is complete, 2_big is still a temporary, and sub is
    // never reached.
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_EQ(left[0], ".2_big.up.sql.partial-" + left[0].substr(left[0].size() - 16));
    EXPECT_EQ(left[1], "1_a.up.sql");

    // removeLeftovers on the root clears the stale temporary before the walk, after which 2_big is
    // copied whole.
    auto err = MergeMigrationFiles(src.string(), dst.string());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Listing(dst), (std::vector<std::string> {"1_a.up.sql", "2_big.up.sql", "sub", "sub/3_c.up.sql"}));
    EXPECT_EQ(ReadFile(dst / "2_big.up.sql"), big);
}

TEST_F(Merge, Refusals)
{
    struct Case {
        const char* name;
        const char* entry; // made in the source by the case
        std::string error;
    };
    // /proc/self/mem stats as a regular file, but reading it fails with an input/output error,
    // which tests failure after the copy has started.
    const Case cases[] = {
        {"link to directory", "1_a.up.sql", "{src}/1_a.up.sql is not a regular file"},
        {"copy fails part-way", "1_a.up.sql", "read {src}/1_a.up.sql: Input/output error"},
        {"missing source", nullptr, "{src}"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        stdfs::path src = tmp / "installed";
        stdfs::path dst = tmp / "merged";
        if (c.entry != nullptr) {
            stdfs::create_directories(src);
            if (std::string(c.name) == "link to directory") {
                stdfs::create_directories(tmp / "adir");
                stdfs::create_symlink(tmp / "adir", src / c.entry);
            } else {
                // Stats as a regular file but fails to read.
                stdfs::create_symlink("/proc/self/mem", src / c.entry);
            }
        }

        auto err = MergeMigrationFiles(src.string(), dst.string());
        ASSERT_TRUE(err);
        auto want = c.error;
        want.replace(want.find("{src}"), 5, src.string());
        EXPECT_THAT(err.Message(), HasSubstr(want));
        if (std::string(c.name) == "link to directory") {
            EXPECT_EQ(err.Text(), want);
        }
        // Nothing half-done is left behind, not even a temporary file.
        EXPECT_EQ(Listing(dst), std::vector<std::string> {});
        // The destination exists only when the source did: a failed stat of the source returns
        // before MakeDirs.
        EXPECT_EQ(stdfs::exists(dst), c.entry != nullptr);
    }
}

} // namespace
} // namespace nuv::migration
