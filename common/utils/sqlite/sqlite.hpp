// A thin layer over the sqlite3 C API: statements that finalize themselves,
// values only through bound parameters, and failures as error values that
// carry sqlite's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::sqlite {

// The file's own content is unusable: SQLite found it corrupt or not a
// database. Every error made here for such a failure carries it (nuverrors::Is),
// decided by the failed call's own result code when the error is made.
extern constinit const nuverrors::Error ErrBroken; // "database is broken"

// "<what>: <sqlite's message>" for a call on db that returned rc (db may be null
// after a failed open); a fault of the file's content reads "database is broken:
// <what>: <message>" and carries ErrBroken.
nuverrors::Error Fault(
    sqlite3* db, int rc, std::string_view what, std::source_location loc = std::source_location::current());

// Runs sql, which takes no parameters; fails with "can't execute \"<sql>\": <message>".
nuverrors::Error Exec(sqlite3* db, const char* sql, std::source_location loc = std::source_location::current());

// Runs body between BEGIN IMMEDIATE and COMMIT. When body or COMMIT fails the
// transaction is rolled back; when BEGIN fails nothing else is touched.
nuverrors::Error InTransaction(sqlite3* db, const std::function<nuverrors::Error()>& body,
    std::source_location loc = std::source_location::current());

class Stmt {
public:
    // Fails with "can't prepare \"<sql>\": <message>".
    static nuverrors::Result<Stmt> Prepare(
        sqlite3* db, const char* sql, std::source_location loc = std::source_location::current());

    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& other) noexcept;
    ~Stmt();

    // Empty values are bound as empty TEXT or BLOB, never as NULL. A failed
    // bind is kept and returned by the next Step, so callers check once.
    void BindText(int index, std::string_view value, std::source_location loc = std::source_location::current());
    void BindBlob(int index, std::string_view value, std::source_location loc = std::source_location::current());
    void BindInt(int index, int64_t value, std::source_location loc = std::source_location::current());

    // True for a row, false when the statement is done. A failure reads
    // "<what>: <message>"; without what, "can't execute \"<sql>\": <message>".
    nuverrors::Result<bool> Step(
        std::string_view what = {}, std::source_location loc = std::source_location::current());

    // Columns of the current row.
    int64_t ColumnInt(int col) const;
    // Nothing for NULL.
    std::optional<std::string> ColumnText(int col) const;
    // The bytes of a BLOB or TEXT value; empty for NULL.
    std::string ColumnBlob(int col) const;

    // Ends the statement, and the read it may hold open, before the scope does.
    void Finalize();

private:
    Stmt() = default;

    void checkBind(int rc, int index, const std::source_location& loc);

    sqlite3_stmt* mStmt = nullptr;
    nuverrors::Error mBindErr;
};

} // namespace nuv::sqlite
