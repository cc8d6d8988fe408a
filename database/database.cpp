/*
 * Keeps the daemon's state in the single row of a config table in one SQLite file, reached through
 * a small pool of connections. New creates the working directory and merges the migration files;
 * init then checks the file's integrity and either migrates an existing store or records the
 * version and creates the table, and any init failure closes the pool before the error is
 * returned. Each getter and setter leases a connection through acquire and runs one statement, and
 * the Lease destructor hands the connection back through release. Close marks the pool closed,
 * closes idle connections and blocks until every leased one has come back.
 */
#include "database/database.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/migration/migration.hpp"
#include "common/utils/fs/fs.hpp"
#include "common/utils/sqlite/sqlite.hpp"

namespace nuv::database {

using nuverrors::Error;
using nuverrors::Result;

// A reference to the SQLite wrapper's own mark, so nuverrors::Is matches errors the wrapper marked
// as well as those marked here.
constinit const Error& ErrBroken = sqlite::ErrBroken;

namespace {

// The words of the store's content fault kept in front of what failed.
Error broken(const Error& err)
{
    // The prefix is added only when the mark is absent, so wrapping an already broken error
    // returns it unchanged instead of naming the fault twice.
    return nuverrors::Is(err, ErrBroken) ? err : nuverrors::Errorf("{}: {}", ErrBroken, err);
}

// err, marked as a content fault when reading the file for it found the file bad.
Error brokenIf(const Error& probe, const Error& err) { return nuverrors::Is(probe, ErrBroken) ? broken(err) : err; }

// A failed migration or version record: the runner's own row tells a store
// that a migration left half-done, or whose version cannot be reached, from a
// store that could not be got at (busy, full, unreadable files) and is intact.
Error classifyMigration(sqlite3* db, const std::string& dir, const Error& err)
{
    // Opening and closing the directory only tests that it can be read; when it cannot, the
    // migration files failed, not the store.
    if (DIR* d = ::opendir(dir.c_str()); d != nullptr) {
        ::closedir(d);
    } else {
        return err; // the files may come back; the store is not to blame
    }
    // A failing prepare or step here is itself a probe: if SQLite reports the file as broken while
    // reading this row, the original error is marked.
    auto stmt = sqlite::Stmt::Prepare(db, "SELECT version, dirty FROM schema_migrations LIMIT 1");
    if (!stmt) {
        return brokenIf(stmt.error(), err);
    }
    auto row = stmt->Step();
    if (!row) {
        return brokenIf(row.error(), err);
    }
    // No version row: nothing shows the store to be at fault, so the error passes unmarked.
    if (!*row) {
        return err;
    }
    bool dirty = stmt->ColumnInt(1) != 0;
    auto version = stmt->ColumnInt(0);
    // With cDBVersion 0, a row at version 3 with dirty 0 means no migration reaches this release,
    // and a row at version 1 with dirty 1 means the runner stopped mid-way; both mark the error.
    if (dirty || version != static_cast<int64_t>(cDBVersion)) {
        return broken(err);
    }
    return err;
}

Error createConfigTable(sqlite3* db)
{
    // Table and row go in together: a table without its row would make every
    // later Set and Get fail.
    return sqlite::InTransaction(db, [&]() -> Error {
        if (auto err = sqlite::Exec(db,
                "CREATE TABLE config (cursor TEXT, componentsUpdateInfo BLOB, fotaUpdateState BLOB, "
                "sotaUpdateState BLOB)");
            err) {
            return err;
        }
        auto stmt = sqlite::Stmt::Prepare(db,
            "INSERT INTO config (cursor, componentsUpdateInfo, fotaUpdateState, sotaUpdateState) VALUES (?, ?, ?, ?)");
        if (!stmt) {
            return stmt.error();
        }
        // Empty values rather than NULL: the row holds empty text in the first two columns and
        // empty blobs in the last two, and every getter reads each of them back as "".
        stmt->BindText(1, "");
        stmt->BindText(2, "");
        stmt->BindBlob(3, "");
        stmt->BindBlob(4, "");
        // The row flag from Step is dropped; only its error is handed back to InTransaction.
        return nuverrors::ErrOf(stmt->Step("can't insert config row"));
    });
}

Error checkIntegrity(sqlite3* db)
{
    // quick_check(1) stops at the first problem it finds, so the one result row is either "ok" or
    // a single message.
    auto stmt = sqlite::Stmt::Prepare(db, "PRAGMA quick_check(1)");
    if (!stmt) {
        return stmt.error();
    }
    auto row = stmt->Step("can't check database");
    if (!row) {
        return row.error();
    }
    // A missing row compares as nullopt against "ok" and is reported as "no result".
    auto result = *row ? stmt->ColumnText(0) : std::nullopt;
    if (result != "ok") {
        return broken(nuverrors::Errorf("database is corrupt: {}", result.value_or("no result")));
    }
    return {};
}

} // namespace

// A connection taken from the pool for one operation.
class Database::Lease {
public:
    // Takes over db; the destructor gives it back to owner's pool unless the lease was moved from.
    Lease(Database* owner, sqlite3* db) : mOwner(owner), mDB(db) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The moved-from lease's handle is nulled, so only one destructor releases the connection.
    Lease(Lease&& other) noexcept : mOwner(other.mOwner), mDB(std::exchange(other.mDB, nullptr)) {}
    ~Lease()
    {
        if (mDB != nullptr) {
            mOwner->release(mDB);
        }
    }

    sqlite3* get() const { return mDB; }

private:
    Database* mOwner;
    sqlite3* mDB;
};

Database::Database(std::string path, Options opts) : mPath(std::move(path)), mOptions(std::move(opts))
{
    // A pool of zero would make acquire wait forever, since mOpen < 0 never holds; at least one
    // connection is allowed.
    if (mOptions.maxConnections == 0) {
        mOptions.maxConnections = 1;
    }
}

// Close waits for every lease to end, so destroying the object from a thread that still holds a
// lease would block for good.
Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::New(const Options& opts)
{
    auto path = fs::JoinPath(opts.workingDir, cDBFileName);

    log::Debug("Open database", {{"fileName", path}});

    // The parent directory is made first: SQLITE_OPEN_CREATE creates the file but not the
    // directories above it.
    NUV_TRY(fs::MakeDirs(std::filesystem::path(path).parent_path().string()));
    // Merging must come before init, which migrates from the merged directory.
    NUV_TRY(migration::MergeMigrationFiles(opts.migrationPath, opts.mergedMigrationPath));

    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<Database> db(new Database(path, opts));
    if (auto err = db->init(); err) {
        // Init's lease has already gone back to the pool by now, so this Close does not wait.
        db->Close();
        return nuverrors::Wrap(err);
    }
    return db;
}

Error Database::init()
{
    // The lease is held for the whole of init; afterwards its connection becomes the pool's first
    // idle one.
    auto conn = acquire();
    if (!conn) {
        return conn.error();
    }

    // Damage outside the schema page would otherwise only show in later reads,
    // and no reset would follow: refuse the file now.
    if (auto err = checkIntegrity(conn->get()); err) {
        return err;
    }

    auto stmt = sqlite::Stmt::Prepare(conn->get(), "SELECT * FROM sqlite_master WHERE name = ? and type='table'");
    if (!stmt) {
        return stmt.error();
    }
    stmt->BindText(1, "config");
    auto exists = stmt->Step("can't check config table");
    if (!exists) {
        return exists.error();
    }
    // Finalized before the migration runner uses the same connection for its own statements.
    stmt->Finalize();

    if (*exists) {
        // An existing table means an existing store: it is migrated from the merged directory,
        // which also holds the down files that newer releases left behind.
        if (auto err = migration::DoMigrate(conn->get(), mOptions.mergedMigrationPath, cDBVersion); err) {
            return classifyMigration(conn->get(), mOptions.mergedMigrationPath, err);
        }
        return {};
    }

    // A fresh file: the version is recorded from the installed files before the table is created,
    // and createConfigTable runs only once that has succeeded.
    if (auto err = migration::SetDatabaseVersion(conn->get(), mOptions.migrationPath, cDBVersion); err) {
        return classifyMigration(conn->get(), mOptions.migrationPath, err);
    }
    log::Info("Create config table");
    return createConfigTable(conn->get());
}

Result<sqlite3*> Database::openConnection()
{
    sqlite3* db = nullptr;
    // FULLMUTEX serializes any use of one handle across threads.
    int rc = sqlite3_open_v2(
        mPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        auto err = sqlite::Fault(db, rc, fmt::format("can't open database {}", mPath));
        sqlite3_close_v2(db);
        return err;
    }

    auto err = [&]() -> Error {
        // SQLite falls back to reading when it may not write (a read-only or
        // immutable file, a read-only mount); the store would then fail only
        // at its first write, long after start-up said it was fine.
        if (sqlite3_db_readonly(db, "main") == 1) {
            return nuverrors::Errorf("database {} is read-only", mPath);
        }
        // The value is clamped instead of narrowed: 2^32 ms becomes INT_MAX rather than wrapping
        // to 0, which would mean no waiting at all.
        auto busyMs = std::clamp<std::chrono::milliseconds::rep>(
            mOptions.busyTimeout.count(), 0, std::numeric_limits<int>::max());
        if (int brc = sqlite3_busy_timeout(db, static_cast<int>(busyMs)); brc != SQLITE_OK) {
            return sqlite::Fault(db, brc, "can't set busy timeout");
        }
        auto stmt = sqlite::Stmt::Prepare(db, "PRAGMA journal_mode=WAL");
        if (!stmt) {
            return stmt.error();
        }
        auto row = stmt->Step("can't set journal mode");
        if (!row) {
            return row.error();
        }
        if (!*row) {
            return nuverrors::New("can't set journal mode: no result");
        }
        auto mode = stmt->ColumnText(0);
        if (!mode || sqlite3_stricmp(mode->c_str(), "wal") != 0) {
            return nuverrors::Errorf("can't set journal mode WAL: mode is {}", mode ? *mode : "unknown");
        }
        stmt->Finalize();
        return sqlite::Exec(db, "PRAGMA synchronous=NORMAL");
    }();
    if (err) {
        // The handle is closed on every failure, so no connection stays open outside the pool's
        // count.
        sqlite3_close_v2(db);
        return err;
    }
    return db;
}

Result<Database::Lease> Database::acquire()
{
    std::unique_lock lock(mMutex);
    // Wakes on close, on a returned connection, or on a free slot below the limit.
    mCondVar.wait(lock, [&] { return mClosed || !mIdle.empty() || mOpen < mOptions.maxConnections; });
    if (mClosed) {
        return nuverrors::New("database is closed");
    }
    if (!mIdle.empty()) {
        // The most recently returned connection is reused first.
        auto* db = mIdle.back();
        mIdle.pop_back();
        return Lease(this, db);
    }

    // Opening may wait on the busy timeout: not under the pool lock.
    ++mOpen;
    // The slot is counted before unlocking, so other callers cannot overfill the pool while this
    // one opens.
    lock.unlock();
    auto db = openConnection();
    if (!db) {
        lock.lock();
        // The slot is given back and waiters are woken, since one of them may now open a
        // connection itself.
        --mOpen;
        mCondVar.notify_all();
        return db.error();
    }
    return Lease(this, *db);
}

void Database::release(sqlite3* db)
{
    std::lock_guard lock(mMutex);
    // After Close, a returned connection is closed and uncounted, which lets Close's wait for
    // mOpen == 0 finish.
    if (mClosed) {
        sqlite3_close_v2(db);
        --mOpen;
    } else {
        mIdle.push_back(db);
    }
    mCondVar.notify_all();
}

void Database::Close()
{
    std::unique_lock lock(mMutex);
    mClosed = true;
    for (auto* db : mIdle) {
        sqlite3_close_v2(db);
    }
    // Only idle connections are closed here; leased ones stay counted until release closes them.
    mOpen -= mIdle.size();
    mIdle.clear();
    mCondVar.notify_all();
    // Operations still running close their connection when they end.
    mCondVar.wait(lock, [&] { return mOpen == 0; });
}

Error Database::setValue(const char* sql, std::string_view value, bool asText, bool wrapNotExist)
{
    auto conn = acquire();
    if (!conn) {
        return nuverrors::Wrap(conn.error());
    }
    auto stmt = sqlite::Stmt::Prepare(conn->get(), sql);
    if (!stmt) {
        return nuverrors::Wrap(stmt.error());
    }
    if (asText) {
        stmt->BindText(1, value);
    } else {
        stmt->BindBlob(1, value);
    }
    if (auto done = stmt->Step(); !done) {
        return done.error();
    }
    // An UPDATE on a table without its row succeeds but changes nothing; after DELETE FROM config,
    // sqlite3_changes gives 0 and the call reports ErrNotExist.
    if (sqlite3_changes(conn->get()) == 0) {
        // The cursor methods pass true and get a wrapped ErrNotExist; the others pass false and
        // return ErrNotExist itself.
        return wrapNotExist ? nuverrors::Wrap(nuverrors::ErrNotExist) : nuverrors::ErrNotExist;
    }
    return {};
}

Result<std::string> Database::getValue(const char* sql, bool wrapNotExist)
{
    auto conn = acquire();
    if (!conn) {
        return nuverrors::Wrap(conn.error());
    }
    auto stmt = sqlite::Stmt::Prepare(conn->get(), sql);
    if (!stmt) {
        return nuverrors::Wrap(stmt.error());
    }
    auto row = stmt->Step();
    if (!row) {
        return row.error();
    }
    if (!*row) {
        return wrapNotExist ? nuverrors::Wrap(nuverrors::ErrNotExist) : nuverrors::ErrNotExist;
    }
    // ColumnBlob also serves the text cursor column, so every getter returns the stored bytes as
    // one string.
    return stmt->ColumnBlob(0);
}

Error Database::SetJournalCursor(const std::string& cursor)
{
    return setValue("UPDATE config SET cursor = ?", cursor, true, true);
}

Result<std::string> Database::GetJournalCursor() { return getValue("SELECT cursor FROM config", true); }

Error Database::SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components)
{
    // A list made from the items is filled: an empty one is stored as [], never as null.
    const auto text = json::Marshal(json::List<nuvtypes::SystemComponent>(components));
    // Stored as a blob, like the two state columns; only the cursor is bound as text.
    return setValue("UPDATE config SET componentsUpdateInfo = ?", text, false, false);
}

Result<std::vector<nuvtypes::SystemComponent>> Database::GetComponentsUpdateInfo()
{
    auto value = getValue("SELECT componentsUpdateInfo FROM config", false);
    if (!value) {
        return value.error();
    }
    // An empty value, as the created row holds, reads as no components rather than as a JSON
    // error.
    if (value->empty()) {
        return std::vector<nuvtypes::SystemComponent> {};
    }
    auto components = json::Unmarshal<json::List<nuvtypes::SystemComponent>>(*value);
    if (!components) {
        return nuverrors::Wrap(components.error());
    }
    // The decoded elements are moved out of the list, not copied.
    return std::vector<nuvtypes::SystemComponent>(
        std::make_move_iterator(components->begin()), std::make_move_iterator(components->end()));
}

Error Database::SetFirmwareUpdateState(std::string_view state)
{
    return setValue("UPDATE config SET fotaUpdateState = ?", state, false, false);
}

Result<std::string> Database::GetFirmwareUpdateState() { return getValue("SELECT fotaUpdateState FROM config", false); }

Error Database::SetSoftwareUpdateState(std::string_view state)
{
    return setValue("UPDATE config SET sotaUpdateState = ?", state, false, false);
}

Result<std::string> Database::GetSoftwareUpdateState() { return getValue("SELECT sotaUpdateState FROM config", false); }

} // namespace nuv::database
