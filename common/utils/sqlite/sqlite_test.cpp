/*
 * Tests the sqlite wrapper against a real database file in a temporary directory, checking results
 * by reading tables back through SqliteConn, sometimes on a second connection. Error cases compare
 * the whole message text and check that the error's location is the test body, where the wrapper
 * was called, rather than inside the wrapper.
 */
#include "common/utils/sqlite/sqlite.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::sqlite {
namespace {

using nuverrors::Error;
using ::testing::EndsWith;
using testing::SqliteConn;
using testing::TempDir;

class SqliteTest : public ::testing::Test {
protected:
    SqliteTest()
    {
        // Table t's UNIQUE column gives constraint failures on demand; c's deferred foreign key
        // into p is checked only at COMMIT, which lets the transaction test make COMMIT itself
        // fail.
        EXPECT_EQ(mConn.Exec("CREATE TABLE t (x UNIQUE);"
                             "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                             "CREATE TABLE c (pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED);"),
            SQLITE_OK)
            << sqlite3_errmsg(db());
    }

    sqlite3* db() const { return mConn.get(); }

    TempDir mTmp;
    // Declared after mTmp, so the directory exists before the file is created and is removed only
    // after the connection closes.
    SqliteConn mConn {mTmp / "test.db", SqliteConn::Create};
};

TEST_F(SqliteTest, PrepareFailsWithSqlitesMessageWhereItWasCalled)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SELEC 1", R"(can't prepare "SELEC 1": near "SELEC": syntax error)"},
        {"SELECT x FROM nosuch", R"(can't prepare "SELECT x FROM nosuch": no such table: nosuch)"},
        {" -- only a comment", R"(can't prepare " -- only a comment": no statement)"},
    };
    for (const auto& [sql, want] : cases) {
        SCOPED_TRACE(sql);
        // The expected line is the next one, where Prepare's default source_location argument is
        // evaluated.
        const int line = __LINE__ + 1;
        auto stmt = Stmt::Prepare(db(), sql);
        ASSERT_FALSE(stmt.has_value());
        EXPECT_EQ(stmt.error().Text(), want);
        EXPECT_THAT(stmt.error().Function(), EndsWith("_Test::TestBody"));
        EXPECT_EQ(stmt.error().Line(), line);
    }
}

TEST_F(SqliteTest, BoundValuesAreStoredAsGiven)
{
    enum Kind { Text, Blob, Int };
    struct Case {
        const char* name;
        Kind kind;
        std::string value;
        const char* stored; // typeof, length in bytes and hex as SQLite has them
    };
    // length(CAST(x AS BLOB)) measures an integer by its text form, so the smallest int64 stores
    // as 20 bytes: a minus sign and 19 digits.
    const Case cases[] = {
        {"empty text", Text, "", "text,0,"},
        {"empty blob", Blob, "", "blob,0,"},
        {"text with a NUL", Text, std::string("a\0b", 3), "text,3,610062"},
        {"binary blob", Blob, std::string("\x00\xff\x01", 3), "blob,3,00FF01"},
        {"integer", Int, "-9223372036854775808", "integer,20,2D39323233333732303336383534373735383038"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying t keeps the UNIQUE column from rejecting a repeat and leaves exactly one row to
        // read back.
        ASSERT_EQ(mConn.Exec("DELETE FROM t"), SQLITE_OK);
        {
            auto stmt = Stmt::Prepare(db(), "INSERT INTO t (x) VALUES (?)");
            ASSERT_TRUE(stmt.has_value()) << stmt.error().Message();
            switch (c.kind) {
            case Text:
                stmt->BindText(1, c.value);
                break;
            case Blob:
                stmt->BindBlob(1, c.value);
                break;
            case Int:
                stmt->BindInt(1, std::stoll(c.value));
                break;
            }
            auto row = stmt->Step();
            ASSERT_TRUE(row.has_value()) << row.error().Message();
            EXPECT_FALSE(*row);
        }
        EXPECT_EQ(mConn.Column("SELECT typeof(x) || ',' || length(CAST(x AS BLOB)) || ',' || hex(x) FROM t"),
            std::vector<std::string> {c.stored});

        // Each value, the empty ones included, must read back equal through both getters, so an
        // empty value is not taken for NULL.
        auto stmt = Stmt::Prepare(db(), "SELECT x, x FROM t");
        ASSERT_TRUE(stmt.has_value()) << stmt.error().Message();
        ASSERT_EQ(stmt->Step().value_or(false), true);
        EXPECT_EQ(stmt->ColumnBlob(0), c.value);
        EXPECT_EQ(stmt->ColumnText(1), c.value);
    }

    // NULL reads as no text and as no bytes.
    auto stmt = Stmt::Prepare(db(), "SELECT NULL, NULL");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_EQ(stmt->Step().value_or(false), true);
    EXPECT_EQ(stmt->ColumnText(0), std::nullopt);
    EXPECT_EQ(stmt->ColumnBlob(1), "");
}

TEST_F(SqliteTest, StepTellsRowsDoneAndFailures)
{
    // Rows 1 and 2 feed the read loop and give the insert cases below values to collide with.
    ASSERT_EQ(mConn.Exec("INSERT INTO t (x) VALUES (1), (2)"), SQLITE_OK);

    auto select = Stmt::Prepare(db(), "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(select.has_value());
    std::vector<int64_t> seen;
    for (;;) {
        auto row = select->Step();
        ASSERT_TRUE(row.has_value()) << row.error().Message();
        if (!*row) {
            break;
        }
        seen.push_back(select->ColumnInt(0));
    }
    EXPECT_EQ(seen, (std::vector<int64_t> {1, 2}));

    struct Case {
        const char* name;
        std::vector<std::pair<int, int64_t>> binds;
        const char* what;
        const char* error;
    };
    // The error texts show the three messages Step builds: from the statement's SQL when what is
    // empty, from what otherwise, or the kept bind failure.
    const Case cases[] = {
        {"constraint", {{1, 1}}, "",
            R"x(can't execute "INSERT INTO t (x) VALUES (?)": UNIQUE constraint failed: t.x)x"},
        {"constraint, own text", {{1, 2}}, "can't add", "can't add: UNIQUE constraint failed: t.x"},
        // The failed bind is what Step reports, though a good one followed;
        // the statement never runs.
        {"bind out of range", {{2, 9}, {1, 3}}, "can't add", "can't bind parameter 2: column index out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto insert = Stmt::Prepare(db(), "INSERT INTO t (x) VALUES (?)");
        ASSERT_TRUE(insert.has_value());
        // Index 2 is out of range on a one-parameter statement; the good bind of index 1 after it
        // does not clear the kept failure.
        for (const auto& [index, value] : c.binds) {
            insert->BindInt(index, value);
        }
        auto row = insert->Step(c.what);
        ASSERT_FALSE(row.has_value());
        EXPECT_EQ(row.error().Text(), c.error);
        // The table still holds only 1 and 2, so no failing case wrote a row.
        EXPECT_EQ(mConn.Column("SELECT x FROM t ORDER BY x"), (std::vector<std::string> {"1", "2"}));
    }
}

// The content fault is decided by the failed call's own result code, so the
// mark is right whatever runs on the connection afterwards.
TEST_F(SqliteTest, ContentFaultsAreMarkedWhenTheErrorIsMade)
{
    const auto notADatabase = mTmp / "notadb.db";
    // 4096 bytes of 'x' lack a SQLite header, so the first read of the schema, made by Prepare,
    // fails.
    testing::WriteFile(notADatabase, std::string(4096, 'x'));

    // A table whose page no longer reads as one.
    const auto damaged = mTmp / "damaged.db";
    int64_t offset = 0;
    {
        SqliteConn conn(damaged, SqliteConn::Create);
        ASSERT_EQ(conn.Exec("CREATE TABLE d (a); INSERT INTO d VALUES (1), (2)"), SQLITE_OK);
        auto page = conn.Column("SELECT rootpage FROM sqlite_master WHERE name = 'd'");
        auto size = conn.Column("PRAGMA page_size");
        ASSERT_EQ(page.size(), 1u);
        ASSERT_EQ(size.size(), 1u);
        // rootpage counts from 1 and file offsets from 0: page 2 with 4096-byte pages starts at
        // byte 4096.
        offset = (std::stoll(page[0]) - 1) * std::stoll(size[0]);
    }
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        // Only the table's own page is overwritten, so the schema still reads, Prepare succeeds,
        // and the failure comes from the Step that reads d.
        file << std::string(64, '\xff');
        ASSERT_TRUE(file.good());
    }

    // A second connection to test.db, which holds an exclusive lock while db() tries to begin.
    SqliteConn locker(mTmp / "test.db");
    struct Case {
        const char* name;
        std::function<Error()> run;
        const char* text;
        bool broken;
    };
    const Case cases[] = {
        {"not a database",
            [&] {
                SqliteConn conn(notADatabase);
                return nuverrors::ErrOf(Stmt::Prepare(conn.get(), "SELECT name FROM sqlite_master"));
            },
            R"(database is broken: can't prepare "SELECT name FROM sqlite_master": file is not a database)", true},
        {"damaged table",
            [&] {
                SqliteConn conn(damaged);
                auto stmt = Stmt::Prepare(conn.get(), "SELECT a FROM d");
                if (!stmt) {
                    return stmt.error();
                }
                auto err = nuverrors::ErrOf(stmt->Step("can't read d"));
                // Other calls on the connection change nothing of the error made.
                EXPECT_FALSE(Exec(conn.get(), "SELECT 1"));
                return err;
            },
            "database is broken: can't read d: database disk image is malformed", true},
        {"locked by another connection",
            [&] {
                EXPECT_EQ(locker.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
                // A zero busy timeout makes BEGIN fail at once with a lock error instead of
                // waiting for the locker.
                sqlite3_busy_timeout(db(), 0);
                auto err = Exec(db(), "BEGIN IMMEDIATE");
                // The locker commits before returning, so later cases find the database free.
                EXPECT_EQ(locker.Exec("COMMIT"), SQLITE_OK);
                return err;
            },
            R"(can't execute "BEGIN IMMEDIATE": database is locked)", false},
        {"constraint", [&] { return Exec(db(), "INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)"); },
            R"x(can't execute "INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)": UNIQUE constraint failed: t.x)x",
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = c.run();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.text);
        EXPECT_EQ(nuverrors::Is(err, ErrBroken), c.broken);
        EXPECT_THAT(err.Function(), EndsWith("_Test::TestBody")) << "located at the wrapper's caller";
    }
}

TEST_F(SqliteTest, StatementsAreFinalizedOnceAndInTime)
{
    // sqlite3_next_stmt with null yields the connection's first unfinalized statement, so non-null
    // means one is still open.
    auto anyOpen = [&] { return sqlite3_next_stmt(db(), nullptr) != nullptr; };

    std::optional<Stmt> moved;
    {
        auto stmt = Stmt::Prepare(db(), "SELECT 1");
        ASSERT_TRUE(stmt.has_value());
        // The Result holding the original dies at the end of this scope; its moved-from Stmt must
        // leave the moved statement open.
        moved.emplace(std::move(*stmt));
    }
    ASSERT_TRUE(anyOpen()); // the moved-from one let go of nothing
    ASSERT_EQ(moved->Step().value_or(false), true);
    // Finalize closes the statement while moved still exists, and the check right after shows it
    // is gone before the scope ends.
    moved->Finalize();
    EXPECT_FALSE(anyOpen());

    {
        auto stmt = Stmt::Prepare(db(), "SELECT 1");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(anyOpen());
    }
    EXPECT_FALSE(anyOpen());
}

TEST_F(SqliteTest, InTransactionCommitsOrRollsBackWhole)
{
    const Error stop = nuverrors::New("stop");
    struct Case {
        const char* name;
        const char* sql; // run by the body
        Error bodyErr;
        std::string error;
        std::vector<std::string> rows;
    };
    // The third case inserts a child of a parent id 7 that does not exist; with the key deferred
    // the body succeeds and only COMMIT fails, so the parent row inserted beside it must be rolled
    // back too.
    const Case cases[] = {
        {"commits", "INSERT INTO p (id) VALUES (1)", {}, "", {"p1"}},
        {"body fails", "INSERT INTO p (id) VALUES (1)", stop, "stop", {}},
        {"commit fails", "INSERT INTO p (id) VALUES (1); INSERT INTO c (pid) VALUES (7)", {},
            R"(can't execute "COMMIT": FOREIGN KEY constraint failed)", {}},
    };
    ASSERT_EQ(mConn.Exec("PRAGMA foreign_keys = ON"), SQLITE_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mConn.Exec("DELETE FROM c; DELETE FROM p"), SQLITE_OK);

        auto err = InTransaction(db(), [&]() -> Error {
            if (auto e = Exec(db(), c.sql); e) {
                return e;
            }
            return c.bodyErr;
        });
        EXPECT_EQ(err.Text(), c.error);
        // The body's failure comes back as the same error, so Is finds it.
        if (c.bodyErr) {
            EXPECT_TRUE(nuverrors::Is(err, c.bodyErr));
        }
        // Autocommit nonzero shows the rollback ran or the commit completed on every path.
        EXPECT_NE(sqlite3_get_autocommit(db()), 0) << "transaction left open";
        // A separate connection sees only committed rows, so this checks what reached the file.
        SqliteConn other(mTmp / "test.db");
        EXPECT_EQ(other.Column("SELECT 'p' || id FROM p UNION ALL SELECT 'c' || pid FROM c"), c.rows);
    }

    // Inside a transaction of the caller's: BEGIN fails, and the caller's
    // transaction is neither run into nor rolled back.
    ASSERT_EQ(mConn.Exec("BEGIN; INSERT INTO p (id) VALUES (5)"), SQLITE_OK);
    bool ran = false;
    auto err = InTransaction(db(), [&] {
        ran = true;
        return Error();
    });
    EXPECT_EQ(err.Text(), R"(can't execute "BEGIN IMMEDIATE": cannot start a transaction within a transaction)");
    EXPECT_FALSE(ran);
    // Autocommit still zero means the caller's transaction survived; committing it and finding id
    // 5 shows nothing of it was rolled back.
    ASSERT_EQ(sqlite3_get_autocommit(db()), 0);
    ASSERT_EQ(mConn.Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(mConn.Column("SELECT id FROM p"), std::vector<std::string> {"5"});
}

} // namespace
} // namespace nuv::sqlite
