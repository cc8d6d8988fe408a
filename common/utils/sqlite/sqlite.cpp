/*
 * Wraps sqlite3 calls so each failure becomes an error built by Fault and located at the wrapper's
 * caller. A Stmt owns one prepared statement: Prepare makes it, the Bind calls keep only the first
 * bind failure, Step reports that failure before running anything, and the Column calls read the
 * row the last Step produced.
 */
#include "common/utils/sqlite/sqlite.hpp"

#include <utility>

#include <fmt/format.h>

namespace nuv::sqlite {

using nuverrors::Error;
using nuverrors::Result;

namespace {

void rollback(sqlite3* db)
{
    // ROLLBACK is sent only while a transaction is still open, and its own result is ignored so
    // the caller gets the error that caused it.
    if (sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

} // namespace

NUV_NAMED_ERROR(ErrBroken, "database is broken");

Error Fault(sqlite3* db, int rc, std::string_view what, std::source_location loc)
{
    // With a null db there is no connection to ask, so the message comes from the result code
    // alone.
    const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Masking to the low byte maps extended result codes such as SQLITE_CORRUPT_VTAB onto their
    // primary code, so every corrupt variant is marked broken.
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return nuverrors::Errorf(loc, "{}: {}: {}", ErrBroken, what, message);
    default:
        return nuverrors::New(fmt::format("{}: {}", what, message), loc);
    }
}

Error Exec(sqlite3* db, const char* sql, std::source_location loc)
{
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        return Fault(db, rc, fmt::format("can't execute \"{}\"", sql), loc);
    }
    return {};
}

Error InTransaction(sqlite3* db, const std::function<Error()>& body, std::source_location loc)
{
    // Returning before any rollback matters: BEGIN fails when the caller already has a transaction
    // open, and rolling back would discard the caller's work.
    if (auto err = Exec(db, "BEGIN IMMEDIATE", loc); err) {
        return err;
    }
    auto err = body();
    if (!err) {
        err = Exec(db, "COMMIT", loc);
    }
    if (err) {
        rollback(db);
    }
    return err;
}

Result<Stmt> Stmt::Prepare(sqlite3* db, const char* sql, std::source_location loc)
{
    Stmt stmt;
    // Length -1 makes sqlite read sql up to its NUL; with a null tail pointer only the first
    // statement is compiled and the rest is ignored.
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt.mStmt, nullptr); rc != SQLITE_OK) {
        return Fault(db, rc, fmt::format("can't prepare \"{}\"", sql), loc);
    }
    // Only blanks or comments: sqlite gives no statement, which Step would misuse.
    if (stmt.mStmt == nullptr) {
        return nuverrors::New(fmt::format("can't prepare \"{}\": no statement", sql), loc);
    }
    return stmt;
}

// The moved-from Stmt keeps a null statement, which its destructor hands to sqlite3_finalize, a
// no-op for null.
Stmt::Stmt(Stmt&& other) noexcept : mStmt(std::exchange(other.mStmt, nullptr)), mBindErr(std::move(other.mBindErr)) {}

Stmt::~Stmt() { sqlite3_finalize(mStmt); }

void Stmt::checkBind(int rc, int index, const std::source_location& loc)
{
    // Only the first failure is kept, so Step reports the earliest bad bind even if later binds
    // fail too.
    if (rc != SQLITE_OK && !mBindErr) {
        mBindErr = Fault(sqlite3_db_handle(mStmt), rc, fmt::format("can't bind parameter {}", index), loc);
    }
}

void Stmt::BindText(int index, std::string_view value, std::source_location loc)
{
    // A null pointer would bind NULL.
    checkBind(sqlite3_bind_text64(
                  mStmt, index, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        index, loc);
}

void Stmt::BindBlob(int index, std::string_view value, std::source_location loc)
{
    if (value.empty()) {
        // An empty view may carry a null data pointer, and binding a null blob would store NULL; a
        // zero-length zeroblob stores an empty BLOB instead.
        checkBind(sqlite3_bind_zeroblob(mStmt, index, 0), index, loc);
        return;
    }
    // SQLITE_TRANSIENT makes sqlite copy the bytes at once, so value need not outlive the call.
    checkBind(sqlite3_bind_blob64(mStmt, index, value.data(), value.size(), SQLITE_TRANSIENT), index, loc);
}

void Stmt::BindInt(int index, int64_t value, std::source_location loc)
{
    checkBind(sqlite3_bind_int64(mStmt, index, value), index, loc);
}

Result<bool> Stmt::Step(std::string_view what, std::source_location loc)
{
    // A kept bind failure is returned without stepping, so the statement does not run with a
    // parameter missing.
    if (mBindErr) {
        return mBindErr;
    }
    switch (int rc = sqlite3_step(mStmt)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        auto* db = sqlite3_db_handle(mStmt);
        if (what.empty()) {
            // sqlite3_sql gives the text the statement was prepared from, so callers need not pass
            // the SQL again.
            return Fault(db, rc, fmt::format("can't execute \"{}\"", sqlite3_sql(mStmt)), loc);
        }
        return Fault(db, rc, what, loc);
    }
}

int64_t Stmt::ColumnInt(int col) const { return sqlite3_column_int64(mStmt, col); }

std::optional<std::string> Stmt::ColumnText(int col) const
{
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mStmt, col));
    if (text == nullptr) {
        return std::nullopt;
    }
    // The length comes from sqlite3_column_bytes after the text call, so embedded NUL bytes are
    // kept.
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(mStmt, col)));
}

std::string Stmt::ColumnBlob(int col) const
{
    auto* data = static_cast<const char*>(sqlite3_column_blob(mStmt, col));
    // A NULL value and a zero-length BLOB both give a null pointer here, so both read as empty.
    if (data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(mStmt, col)));
}

void Stmt::Finalize()
{
    sqlite3_finalize(mStmt);
    // Nulling the pointer turns the destructor's later finalize into a no-op.
    mStmt = nullptr;
}

} // namespace nuv::sqlite
