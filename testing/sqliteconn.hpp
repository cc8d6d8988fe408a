// A plain SQLite connection of a test's own, to look at or tamper with a
// database file beside the code under test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace nuv::testing {

class SqliteConn {
public:
    enum Mode { MustExist, Create };

    // A failed open fails the test; waits up to 5 s for locks others hold.
    explicit SqliteConn(const std::filesystem::path& path, Mode mode = MustExist);
    ~SqliteConn();
    SqliteConn(const SqliteConn&) = delete;
    SqliteConn& operator=(const SqliteConn&) = delete;

    sqlite3* get() const { return mDB; }

    int Exec(const std::string& sql);

    // The first column of every row, as text ("NULL" for NULL); {"<error>"}
    // when the query fails.
    std::vector<std::string> Column(const std::string& sql);

    // "version/dirty" of each row of schema_migrations.
    std::vector<std::string> VersionRows();

    // The names of every table, in order.
    std::vector<std::string> Tables();
    // Tables() without schema_migrations, the migration runner's own.
    std::vector<std::string> UserTables();

private:
    sqlite3* mDB = nullptr;
};

} // namespace nuv::testing
