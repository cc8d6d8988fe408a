/*
 * Wraps a raw sqlite3 handle for tests: opened in the constructor, closed in the destructor, with
 * text queries that turn every result into strings and a lone "<error>" entry standing for a
 * failed query.
 */
#include "testing/sqliteconn.hpp"

#include <gtest/gtest.h>

namespace nuv::testing {

SqliteConn::SqliteConn(const std::filesystem::path& path, Mode mode)
{
    // Without Create, a missing file fails to open instead of being made.
    int flags = SQLITE_OPEN_READWRITE | (mode == Create ? SQLITE_OPEN_CREATE : 0);
    // EXPECT rather than ASSERT: the test goes on, marked failed.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &mDB, flags, nullptr), SQLITE_OK) << path;
    sqlite3_busy_timeout(mDB, 5000);
}

SqliteConn::~SqliteConn() { sqlite3_close_v2(mDB); }

int SqliteConn::Exec(const std::string& sql) { return sqlite3_exec(mDB, sql.c_str(), nullptr, nullptr, nullptr); }

std::vector<std::string> SqliteConn::Column(const std::string& sql)
{
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(mDB, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return {"<error>"};
    }
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto text = sqlite3_column_text(stmt, 0);
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    // A step that ends other than DONE drops the rows already read and reports only the error.
    if (rc != SQLITE_DONE) {
        return {"<error>"};
    }
    return out;
}

std::vector<std::string> SqliteConn::VersionRows()
{
    return Column("SELECT version || '/' || dirty FROM schema_migrations");
}

std::vector<std::string> SqliteConn::Tables()
{
    return Column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

std::vector<std::string> SqliteConn::UserTables()
{
    return Column("SELECT name FROM sqlite_master WHERE type='table' AND name != 'schema_migrations' ORDER BY name");
}

} // namespace nuv::testing
