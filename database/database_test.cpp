/*
 * Tests Database against real SQLite files in a temporary tree, with a second connection
 * (SqliteConn) to inspect or tamper with the file directly. The fixture points the options at
 * installed and merged migration directories under the temp dir and creates only the installed
 * one. Most tests are table-driven and rebuild the store for each case. They cover first and later
 * starts, failures that must carry ErrBroken and those that must not, faithful round trips of
 * stored values, missing rows, many threads at once, waiting on another writer's lock, and
 * closing.
 */
#include "database/database.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/migration/migration.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::database {
namespace {

namespace stdfs = std::filesystem;
using nuvtypes::SystemComponent;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::SqliteConn;
using testing::TempDir;
using testing::WriteFile;

// Only the call matters: it runs once as the file's statics are initialized, and the flag itself
// is never read.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// The umask can only be read by setting it, so it is set to 0 and put back at once.
mode_t CurrentUmask()
{
    auto mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class DatabaseTest : public ::testing::Test {
protected:
    DatabaseTest()
    {
        mOpts.workingDir = mTmp / "var/cm";
        mOpts.migrationPath = mTmp / "installed";
        mOpts.mergedMigrationPath = mTmp / "var/cm/mergedMigration";
        // Only the installed directory exists beforehand, so New must create the working and
        // merged ones itself.
        stdfs::create_directories(mOpts.migrationPath);
    }

    stdfs::path DBFile() const { return stdfs::path(mOpts.workingDir) / "communicationmanager.db"; }

    // The test's store with other waiting limits.
    Options Tuned(std::chrono::milliseconds busyTimeout, size_t maxConnections) const
    {
        auto opts = mOpts;
        opts.busyTimeout = busyTimeout;
        opts.maxConnections = maxConnections;
        return opts;
    }

    std::unique_ptr<Database> Open() { return Open(mOpts); }
    std::unique_ptr<Database> Open(const Options& opts)
    {
        auto db = Database::New(opts);
        EXPECT_TRUE(db.has_value()) << db.error().Message();
        // A failed open is recorded through EXPECT and yields null, so callers ASSERT on the
        // pointer before using it.
        return db ? std::move(*db) : nullptr;
    }

    TempDir mTmp;
    Options mOpts;
};

TEST_F(DatabaseTest, FirstStartCreatesEverything)
{
    // A file of some other version lies among the installed ones.
    WriteFile(mTmp / "installed/1_future.down.sql", "DROP TABLE future;\n");

    // Capture starts before the open, so New's own log lines are caught.
    LogCapture logs;
    auto db = Open();
    ASSERT_TRUE(db);

    struct stat st {};
    ASSERT_EQ(::stat(mOpts.workingDir.c_str(), &st), 0);
    // The working directory is expected to get mode 0755 as filtered by the process umask.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~CurrentUmask());
    // Merging copies every installed file, even one for a version other than this release's.
    EXPECT_TRUE(stdfs::is_regular_file(mTmp / "var/cm/mergedMigration/1_future.down.sql"));

    SqliteConn other(DBFile());
    EXPECT_EQ(other.VersionRows(), std::vector<std::string> {"0/0"});
    EXPECT_EQ(other.Column("PRAGMA journal_mode"), std::vector<std::string> {"wal"});
    EXPECT_EQ(other.Tables(), (std::vector<std::string> {"config", "schema_migrations"}));
    // typeof and length show empty text in cursor and componentsUpdateInfo and empty blobs in the
    // two state columns, not NULL.
    EXPECT_EQ(other.Column("SELECT typeof(cursor) || ',' || length(cursor) || ' ' || typeof(componentsUpdateInfo) || "
                           "',' || length(componentsUpdateInfo) || ' ' || typeof(fotaUpdateState) || ',' || "
                           "length(fotaUpdateState) || ' ' || typeof(sotaUpdateState) || ',' || "
                           "length(sotaUpdateState) FROM config"),
        std::vector<std::string> {"text,0 text,0 blob,0 blob,0"});

    auto components = db->GetComponentsUpdateInfo();
    ASSERT_TRUE(components.has_value()) << components.error().Message();
    EXPECT_TRUE(components->empty());
    for (auto get :
        {&Database::GetFirmwareUpdateState, &Database::GetSoftwareUpdateState, &Database::GetJournalCursor}) {
        // Calls each getter through its member pointer; all three must read back "" from the
        // created row.
        auto value = ((*db).*get)();
        ASSERT_TRUE(value.has_value()) << value.error().Message();
        EXPECT_EQ(*value, "");
    }

    auto text = logs.Text();
    EXPECT_THAT(text, HasSubstr("level=debug msg=\"Open database\" fileName=" + DBFile().string()));
    EXPECT_THAT(text, HasSubstr("level=info msg=\"Create config table\""));
}

TEST_F(DatabaseTest, LaterStarts)
{
    // Files a newer release put into the merged directory: it took the
    // database to version 2 and left its down files behind.
    stdfs::path newer = mTmp / "newer";
    WriteFile(newer / "1_table_a.up.sql", "CREATE TABLE a (x INTEGER);\n");
    WriteFile(newer / "1_table_a.down.sql", "DROP TABLE a;\n");
    WriteFile(newer / "2_table_b.up.sql", "CREATE TABLE b (y TEXT);\nUPDATE config SET cursor = 'v2';\n");
    WriteFile(newer / "2_table_b.down.sql", "DROP TABLE b;\nUPDATE config SET cursor = 'v0';\n");

    struct Case {
        const char* name;
        std::function<void(SqliteConn&)> tamper; // run on the database of a first start
        const char* error;                       // empty: opens
        bool broken;                             // the failure is the store's own content
        std::vector<std::string> logs;
        std::vector<std::string> tablesAfter;
        std::string cursorAfter;
    };
    const Case cases[] = {
        {"second start", [](SqliteConn&) {}, "", false,
            {"Got database version: 0", "No migration needed. db version is: 0"}, {"config", "schema_migrations"},
            "kept"},
        {"no version row", [](SqliteConn& c) { ASSERT_EQ(c.Exec("DELETE FROM schema_migrations"), SQLITE_OK); }, "",
            false,
            {"Migration version was not set. Setting initial version 0", "No migration needed. db version is: 0"},
            {"config", "schema_migrations"}, "kept"},
        {"dirty", [](SqliteConn& c) { ASSERT_EQ(c.Exec("UPDATE schema_migrations SET dirty = 1"), SQLITE_OK); },
            "can't update, db is dirty", true, {}, {"config", "schema_migrations"}, "kept"},
        {"written by a newer release",
            [&](SqliteConn& c) {
                // Runs the newer release's up files to version 2 and merges them, so the next open
                // finds the down files that lead back to 0; those down files set the cursor to
                // 'v0'.
                ASSERT_FALSE(migration::DoMigrate(c.get(), newer.string(), 2));
                ASSERT_EQ(c.Tables(), (std::vector<std::string> {"a", "b", "config", "schema_migrations"}));
                ASSERT_FALSE(migration::MergeMigrationFiles(newer.string(), mOpts.mergedMigrationPath));
            },
            "", false, {"Got database version: 2", "Migration successful, db version is: 0"},
            {"config", "schema_migrations"}, "v0"},
        {"newer release without its files",
            [](SqliteConn& c) { ASSERT_EQ(c.Exec("UPDATE schema_migrations SET version = 3"), SQLITE_OK); },
            "no down migration for version 3", true, {}, {"config", "schema_migrations"}, "kept"},
        {"migration that fails",
            [&](SqliteConn& c) {
                // Version 1 with a down file that fails on a missing table: the runner stops
                // half-way.
                ASSERT_EQ(c.Exec("UPDATE schema_migrations SET version = 1"), SQLITE_OK);
                WriteFile(stdfs::path(mOpts.mergedMigrationPath) / "1_bad.down.sql", "DROP TABLE missing;\n");
            },
            "no such table: missing", true, {}, {"config", "schema_migrations"}, "kept"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh store whose cursor is 'kept', so a cursor that reads
        // 'kept' afterwards shows the content survived.
        stdfs::remove_all(mOpts.workingDir);
        {
            auto db = Open();
            ASSERT_TRUE(db);
            ASSERT_FALSE(db->SetJournalCursor("kept"));
        }
        {
            // The tampering connection closes at the end of this scope, before New opens the file.
            SqliteConn conn(DBFile());
            c.tamper(conn);
        }
        auto versionBefore = SqliteConn(DBFile()).VersionRows();

        LogCapture logs;
        auto db = Database::New(mOpts);
        auto text = logs.Text();
        SqliteConn other(DBFile());
        // An empty error text in the case means the open must succeed.
        if (*c.error != '\0') {
            ASSERT_FALSE(db.has_value());
            EXPECT_THAT(db.error().Message(), HasSubstr(c.error));
            EXPECT_EQ(nuverrors::Is(db.error(), ErrBroken), c.broken) << db.error().Message();
            // Only the failing migration changes the version row; every other failure must leave
            // it exactly as it was.
            if (std::string_view(c.name) != "migration that fails") {
                EXPECT_EQ(other.VersionRows(), versionBefore);
            } else {
                EXPECT_EQ(other.VersionRows(), std::vector<std::string> {"0/1"}) << "left dirty by the runner";
            }
        } else {
            ASSERT_TRUE(db.has_value()) << db.error().Message();
            EXPECT_EQ(other.VersionRows(), std::vector<std::string> {"0/0"});
            auto cursor = (*db)->GetJournalCursor();
            ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
            EXPECT_EQ(*cursor, c.cursorAfter);
        }
        EXPECT_EQ(other.Tables(), c.tablesAfter);
        // No later start may create the config table again, since a new table and row would stand
        // in for the store's content.
        EXPECT_THAT(text, Not(HasSubstr("Create config table")));
        for (const auto& line : c.logs) {
            EXPECT_THAT(text, HasSubstr(line));
        }
    }
}

TEST_F(DatabaseTest, OpeningFailures)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* error;
        bool dbFileAfter;
        bool broken; // the failure is the store's own content
    };
    const Case cases[] = {
        {"installed migration directory missing", [&] { stdfs::remove_all(mOpts.migrationPath); }, "installed", false,
            false},
        {"migration file not a regular file",
            [&] { stdfs::create_directory_symlink(mTmp / "var", mTmp / "installed/1_x.up.sql"); },
            "1_x.up.sql is not a regular file", false, false},
        {"working directory is a file", [&] { WriteFile(mOpts.workingDir, "x"); }, "can't create directory", false,
            false},
        {"not a database", [&] { WriteFile(DBFile(), std::string(4096, 'x')); }, "file is not a database", true, true},
        {"damaged config table",
            [&] {
                // First a valid store is made; then its config table's root page is overwritten.
                ASSERT_TRUE(Open());
                int64_t offset = 0;
                {
                    SqliteConn conn(DBFile());
                    auto page = conn.Column("SELECT rootpage FROM sqlite_master WHERE name = 'config'");
                    auto size = conn.Column("PRAGMA page_size");
                    ASSERT_EQ(page.size(), 1u);
                    ASSERT_EQ(size.size(), 1u);
                    // Pages are numbered from 1, so a page starts at (rootpage - 1) * page_size
                    // bytes; root page 3 with 4096-byte pages starts at 8192.
                    offset = (std::stoll(page[0]) - 1) * std::stoll(size[0]);
                }
                std::fstream file(DBFile(), std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(offset);
                // Sixty-four 0xff bytes at the start of the page are meant to make the integrity
                // check in init fail.
                file << std::string(64, '\xff');
                ASSERT_TRUE(file.good());
            },
            "database is corrupt", true, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are rebuilt for every case so one case's setup cannot leak into the next.
        stdfs::remove_all(mTmp / "var");
        stdfs::remove_all(mTmp / "installed");
        stdfs::create_directories(mTmp / "installed");
        c.setup();

        auto db = Database::New(mOpts);
        ASSERT_FALSE(db.has_value());
        EXPECT_THAT(db.error().Message(), HasSubstr(c.error));
        EXPECT_EQ(nuverrors::Is(db.error(), ErrBroken), c.broken) << db.error().Message();
        // Failures that come before SQLite opens the file must not leave a database file behind.
        EXPECT_EQ(stdfs::is_regular_file(DBFile()), c.dbFileAfter);
    }
}

// Faults of the surroundings, not of the file: New fails without the mark that
// leads to a reset, the file stays as it was, and once the cause is gone the
// store opens with its content.
TEST_F(DatabaseTest, FaultsBesideTheContentLeaveTheStoreAlone)
{
    const auto workingDir = mOpts.workingDir;
    // Its result stands as the reason the mount cases cannot run, and is empty when they can.
    const auto mountsWhy = testing::Mounts::Enter();
    std::optional<testing::Mounts> mounts;
    std::optional<SqliteConn> locker;

    struct Case {
        const char* name;
        std::function<std::string()> prepare; // before the store is made; "" or why the case can't run here
        std::function<std::string()> fault;   // "" or why the case can't run here
        std::function<void()> undo;
        const char* error;
    };
    auto none = [] { return std::string(); };
    std::vector<Case> cases = {
        {"locked by another process", none,
            [&] {
                locker.emplace(DBFile());
                // An exclusive transaction in exclusive locking mode keeps other connections from
                // using the file at all.
                EXPECT_EQ(locker->Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"), SQLITE_OK);
                return std::string();
            },
            [&] { locker.reset(); }, "database is locked"},
        {"immutable file", none, [&] { return testing::SetImmutable(DBFile(), true); },
            [&] { EXPECT_EQ(testing::SetImmutable(DBFile(), false), ""); }, "is read-only"},
        {"read-only mount", [&] { return mountsWhy; }, // NOLINT(performance-no-automatic-move): a copy
            [&] {
                mounts.emplace();
                // A read-only bind of the working directory onto itself.
                return mounts->Bind(workingDir, workingDir, true);
            },
            [&] { EXPECT_EQ(mounts->Unmount(workingDir), ""); }, "is read-only"},
        {"full file system",
            [&] {
                mounts.emplace();
                // A 1 MiB tmpfs (1 << 20 bytes) is small enough to be filled quickly.
                return mountsWhy.empty() ? mounts->Tmpfs(workingDir, 1 << 20) : mountsWhy;
            },
            [&] {
                testing::FillFileSystem(workingDir);
                return std::string();
            },
            [&] { stdfs::remove(workingDir + "/filler"); }, "disk I/O error"},
    };
    // The permission case is added only for users other than root.
    if (::geteuid() != 0) {
        // Root writes such a file all the same; the immutable one stands for it there.
        cases.push_back({"file without write permission", none,
            [&] {
                stdfs::permissions(DBFile(), stdfs::perms::owner_read);
                return std::string();
            },
            [&] { stdfs::permissions(DBFile(), stdfs::perms::owner_write, stdfs::perm_options::add); },
            "is read-only"});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(workingDir);
        // prepare runs after the working directory is removed and before the store is made, so a
        // mount lands on an empty directory.
        if (auto why = c.prepare(); !why.empty()) {
            testing::CannotRun(c.name, why);
            continue;
        }
        {
            auto db = Open();
            ASSERT_TRUE(db);
            ASSERT_FALSE(db->SetJournalCursor("kept"));
        }
        // Read before the fault: closing a descriptor of the file would drop a locker's locks.
        const auto before = testing::ReadFile(DBFile());
        // A fault that cannot be applied here skips the case rather than failing it.
        if (auto why = c.fault(); !why.empty()) {
            testing::CannotRun(c.name, why);
        } else {
            // A 100 ms busy timeout keeps the locked case short; two connections are allowed.
            auto db = Database::New(Tuned(std::chrono::milliseconds(100), 2));
            // The fault is undone before any assertion, so a failing assertion cannot leave it in
            // place for later cases.
            c.undo();
            ASSERT_FALSE(db.has_value());
            EXPECT_THAT(db.error().Message(), HasSubstr(c.error));
            EXPECT_FALSE(nuverrors::Is(db.error(), ErrBroken)) << db.error().Message();
            // A byte-for-byte comparison: the failed open must not have written to the file.
            EXPECT_EQ(testing::ReadFile(DBFile()), before) << "the store was changed";

            // Reopened with the default options once the cause is gone.
            auto again = Database::New(mOpts);
            ASSERT_TRUE(again.has_value()) << again.error().Message();
            EXPECT_EQ((*again)->GetJournalCursor().value_or("<error>"), "kept");
        }
        // Ends any mount made by this case before the next one starts.
        mounts.reset();
    }
}

TEST_F(DatabaseTest, StoresValuesUnchanged)
{
    auto db = Open();
    ASSERT_TRUE(db);

    // The second component carries the largest uint64_t value and empty fields to check the
    // encoding's edges.
    const std::vector<SystemComponent> components = {
        {"c1", "1.0", 1, R"({"k":"v"})", "file:///a/b", {1, 2, 3}, {4, 5}, 42},
        {"c2", "2.0", 18446744073709551615ULL, "", "https://host/c2", {}, {}, 0},
    };
    // The explicit length keeps the embedded NUL; those bytes are not JSON and must come back
    // unchanged.
    const std::string states[] = {"{}", R"({"state":"ready","n":[1,2]})", std::string("\x00\xff not json", 11), ""};

    // A filled list and an empty one must each round-trip.
    for (const auto& list : {components, std::vector<SystemComponent> {}}) {
        SCOPED_TRACE(list.size());
        ASSERT_FALSE(db->SetComponentsUpdateInfo(list));
        auto back = db->GetComponentsUpdateInfo();
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(*back, list);
    }
    // An empty list is an empty JSON array, not null.
    EXPECT_EQ(SqliteConn(DBFile()).Column("SELECT CAST(componentsUpdateInfo AS TEXT) FROM config"),
        std::vector<std::string> {"[]"});

    for (const auto& state : states) {
        SCOPED_TRACE(state);
        ASSERT_FALSE(db->SetFirmwareUpdateState(state));
        ASSERT_FALSE(db->SetSoftwareUpdateState("sw" + state));
        // Only the first two characters of each state are kept, so after the last, empty state the
        // cursor is "s=".
        ASSERT_FALSE(db->SetJournalCursor("s=" + state.substr(0, 2)));
        EXPECT_EQ(db->GetFirmwareUpdateState().value_or("<error>"), state);
        EXPECT_EQ(db->GetSoftwareUpdateState().value_or("<error>"), "sw" + state);
    }
    EXPECT_EQ(db->GetJournalCursor().value_or("<error>"), "s=");

    // A truncated JSON array must fail to decode, and that failure must not be taken for a missing
    // row.
    ASSERT_EQ(SqliteConn(DBFile()).Exec("UPDATE config SET componentsUpdateInfo = '[{\"id\": 1'"), SQLITE_OK);
    auto bad = db->GetComponentsUpdateInfo();
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(nuverrors::Is(bad.error(), nuverrors::ErrNotExist));
}

TEST_F(DatabaseTest, MissingRow)
{
    auto db = Open();
    ASSERT_TRUE(db);
    // The row is deleted through a second connection while the store is open.
    ASSERT_EQ(SqliteConn(DBFile()).Exec("DELETE FROM config"), SQLITE_OK);

    struct Case {
        const char* name;
        std::function<nuverrors::Error()> op;
        bool wrapped;
    };
    const Case cases[] = {
        {"SetJournalCursor", [&] { return db->SetJournalCursor("c"); }, true},
        {"GetJournalCursor", [&] { return nuverrors::ErrOf(db->GetJournalCursor()); }, true},
        {"SetComponentsUpdateInfo", [&] { return db->SetComponentsUpdateInfo({}); }, false},
        {"GetComponentsUpdateInfo", [&] { return nuverrors::ErrOf(db->GetComponentsUpdateInfo()); }, false},
        {"SetFirmwareUpdateState", [&] { return db->SetFirmwareUpdateState("{}"); }, false},
        {"GetFirmwareUpdateState", [&] { return nuverrors::ErrOf(db->GetFirmwareUpdateState()); }, false},
        {"SetSoftwareUpdateState", [&] { return db->SetSoftwareUpdateState("{}"); }, false},
        {"GetSoftwareUpdateState", [&] { return nuverrors::ErrOf(db->GetSoftwareUpdateState()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = c.op();
        EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrNotExist)) << err.Message();
        EXPECT_EQ(err.Text(), "entry does not exist");
        // Only the cursor methods wrap the error; the others return ErrNotExist itself, yet all
        // carry the same text.
        EXPECT_EQ(err == nuverrors::ErrNotExist, !c.wrapped);
    }
}

TEST_F(DatabaseTest, ConcurrentUse)
{
    auto db = Open();
    ASSERT_TRUE(db);

    // Eight threads against the default pool of four, so some must wait in acquire for a free
    // connection.
    constexpr int cThreads = 8;
    constexpr int cRounds = 40;
    std::atomic<int> failures {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < cRounds; ++i) {
                auto value = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
                std::vector<SystemComponent> list {{fmt::format("c{}", t), value, uint64_t(i), "", "", {}, {}, 0}};
                bool ok = !db->SetJournalCursor(value) && !db->SetFirmwareUpdateState(value)
                       && !db->SetComponentsUpdateInfo(list);
                auto cursor = db->GetJournalCursor();
                auto state = db->GetFirmwareUpdateState();
                auto back = db->GetComponentsUpdateInfo();
                // Other threads may write between a set and the next get, so only the shape of
                // each value is checked.
                ok = ok && cursor && cursor->starts_with("{\"t\":") && state && state->starts_with("{\"t\":") && back
                  && back->size() == 1;
                if (!ok) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(DatabaseTest, WaitsForAnotherWriter)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds busyTimeout;
        bool succeeds;
    };
    // A timeout of 2^32 ms must still wait, as the clamp in openConnection keeps it from becoming
    // zero.
    const Case cases[] = {
        {"default timeout", Options {}.busyTimeout, true},
        {"timeout shorter than the lock", std::chrono::milliseconds(50), false},
        // Not cut down to an int of zero, which would mean no waiting at all.
        {"timeout beyond an int", std::chrono::milliseconds(int64_t(1) << 32), true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = Open(Tuned(c.busyTimeout, 2));
        ASSERT_TRUE(db);
        const auto before = db->GetJournalCursor().value_or("<error>");

        SqliteConn locker(DBFile());
        // BEGIN IMMEDIATE takes the write lock at once, so the store's write must wait for it.
        ASSERT_EQ(locker.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
        std::mutex mutex;
        std::condition_variable cv;
        bool writing = false;
        bool done = false;
        // Holds the lock until the write has begun, then commits after the hold or as soon as the
        // write returns.
        testing::Thread release([&] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return writing; });
            // A writer that waits is let in after a while; one that gives up
            // ends the hold at once. The long bound only ends a wait that
            // ignored its short timeout, which the test then reports.
            const std::chrono::nanoseconds hold = c.succeeds ? std::chrono::milliseconds(200) : testing::cTestDeadline;
            cv.wait_for(lock, hold, [&] { return done; });
            EXPECT_EQ(locker.Exec("COMMIT"), SQLITE_OK);
        });

        {
            std::lock_guard lock(mutex);
            writing = true;
        }
        cv.notify_all();
        // Blocks on the other connection's lock until it is committed or the busy timeout runs
        // out.
        auto err = db->SetJournalCursor("after lock");
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
        release.Join();

        // A write that waited must land; one that timed out must leave the old cursor in place.
        if (c.succeeds) {
            EXPECT_FALSE(err) << err.Message();
            EXPECT_EQ(db->GetJournalCursor().value_or("<error>"), "after lock");
        } else {
            ASSERT_TRUE(err) << "waited for the lock beyond its timeout";
            EXPECT_THAT(err.Message(), HasSubstr("database is locked"));
            EXPECT_EQ(db->GetJournalCursor().value_or("<error>"), before);
        }
    }
}

TEST_F(DatabaseTest, CloseIsFinal)
{
    auto db = Open();
    ASSERT_TRUE(db);
    // The second Close must be harmless.
    db->Close();
    db->Close();

    // Every operation after Close fails in acquire with "database is closed" instead of waiting
    // for a connection.
    auto err = db->SetJournalCursor("x");
    EXPECT_THAT(err.Message(), HasSubstr("database is closed"));
    auto cursor = db->GetJournalCursor();
    ASSERT_FALSE(cursor.has_value());
    EXPECT_THAT(cursor.error().Message(), HasSubstr("database is closed"));
}

} // namespace
} // namespace nuv::database
