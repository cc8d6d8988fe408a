#include "database/database.hpp"

#include <filesystem>
#include <utility>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/migration/migration.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::database {

using nuverrors::Error;
using nuverrors::Result;

namespace {

Error sqlError(sqlite3* db, std::string_view what, std::source_location loc = std::source_location::current())
{
    return nuverrors::MakeLocated(fmt::format("{}: {}", what, sqlite3_errmsg(db)), loc);
}

class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& other) noexcept : mStmt(std::exchange(other.mStmt, nullptr)) {}
    ~Stmt() { sqlite3_finalize(mStmt); }

    static Result<Stmt> Prepare(sqlite3* db, const char* sql, std::source_location loc = std::source_location::current())
    {
        Stmt stmt;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt.mStmt, nullptr) != SQLITE_OK) {
            return nuverrors::Fail(sqlError(db, fmt::format("can't prepare \"{}\"", sql), loc));
        }
        return stmt;
    }

    sqlite3_stmt* get() const { return mStmt; }

    // Ends the statement, and the read it may hold open, before the scope does.
    void Finalize()
    {
        sqlite3_finalize(mStmt);
        mStmt = nullptr;
    }

    // Empty values are bound as empty, never as NULL.
    void BindText(int index, std::string_view value)
    {
        sqlite3_bind_text(mStmt, index, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
            SQLITE_TRANSIENT);
    }
    void BindBlob(int index, std::string_view value)
    {
        if (value.empty()) {
            sqlite3_bind_zeroblob(mStmt, index, 0);
            return;
        }
        sqlite3_bind_blob(mStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }

private:
    sqlite3_stmt* mStmt = nullptr;
};

Error exec(sqlite3* db, const char* sql, std::source_location loc = std::source_location::current())
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlError(db, fmt::format("can't execute \"{}\"", sql), loc);
    }
    return {};
}

Error createConfigTable(sqlite3* db)
{
    // Table and row go in together: a table without its row would make every
    // later Set and Get fail.
    if (auto err = exec(db, "BEGIN IMMEDIATE"); err) {
        return err;
    }
    auto err = [&]() -> Error {
        if (auto e = exec(db,
                "CREATE TABLE config (cursor TEXT, componentsUpdateInfo BLOB, fotaUpdateState BLOB, "
                "sotaUpdateState BLOB)");
            e) {
            return e;
        }
        auto stmt = Stmt::Prepare(db,
            "INSERT INTO config (cursor, componentsUpdateInfo, fotaUpdateState, sotaUpdateState) VALUES (?, ?, ?, ?)");
        if (!stmt) {
            return stmt.error();
        }
        stmt->BindText(1, "");
        stmt->BindText(2, "");
        stmt->BindBlob(3, "");
        stmt->BindBlob(4, "");
        if (sqlite3_step(stmt->get()) != SQLITE_DONE) {
            return sqlError(db, "can't insert config row");
        }
        return exec(db, "COMMIT");
    }();
    if (err && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return err;
}

} // namespace

// A connection taken from the pool for one operation.
class Database::Lease {
public:
    Lease(Database* owner, sqlite3* db) : mOwner(owner), mDB(db) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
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

Database::Database(std::string path, Options opts) : mPath(std::move(path)), mOptions(opts)
{
    if (mOptions.maxConnections == 0) {
        mOptions.maxConnections = 1;
    }
}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::New(const config::Config& cfg, Options opts)
{
    auto path = fs::JoinPath(cfg.workingDir, cDBFileName);

    log::Debug("Open database", {{"fileName", path}});

    if (auto err = fs::MakeDirs(std::filesystem::path(path).parent_path().string()); err) {
        return nuverrors::Fail(nuverrors::Wrap(err));
    }
    if (auto err = migration::MergeMigrationFiles(cfg.migration.migrationPath, cfg.migration.mergedMigrationPath);
        err) {
        return nuverrors::Fail(nuverrors::Wrap(err));
    }

    std::unique_ptr<Database> db(new Database(path, opts));
    if (auto err = db->init(cfg); err) {
        db->Close();
        return nuverrors::Fail(nuverrors::Wrap(err));
    }
    return db;
}

Error Database::init(const config::Config& cfg)
{
    auto conn = acquire();
    if (!conn) {
        return conn.error();
    }

    auto stmt = Stmt::Prepare(conn->get(), "SELECT * FROM sqlite_master WHERE name = ? and type='table'");
    if (!stmt) {
        return stmt.error();
    }
    stmt->BindText(1, "config");
    bool exists = false;
    switch (sqlite3_step(stmt->get())) {
    case SQLITE_ROW:
        exists = true;
        break;
    case SQLITE_DONE:
        break;
    default:
        return sqlError(conn->get(), "can't check config table");
    }
    stmt->Finalize();

    if (exists) {
        return migration::DoMigrate(conn->get(), cfg.migration.mergedMigrationPath, cDBVersion);
    }

    if (auto err = migration::SetDatabaseVersion(conn->get(), cfg.migration.migrationPath, cDBVersion); err) {
        return err;
    }
    log::Info("Create config table");
    return createConfigTable(conn->get());
}

Result<sqlite3*> Database::openConnection()
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        mPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nuverrors::Errorf("can't open database {}: {}", mPath, msg);
    }

    auto err = [&]() -> Error {
        if (sqlite3_busy_timeout(db, static_cast<int>(mOptions.busyTimeout.count())) != SQLITE_OK) {
            return sqlError(db, "can't set busy timeout");
        }
        auto stmt = Stmt::Prepare(db, "PRAGMA journal_mode=WAL");
        if (!stmt) {
            return stmt.error();
        }
        if (sqlite3_step(stmt->get()) != SQLITE_ROW) {
            return sqlError(db, "can't set journal mode");
        }
        auto mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
        if (mode == nullptr || sqlite3_stricmp(mode, "wal") != 0) {
            return nuverrors::Errorf("can't set journal mode WAL: mode is {}", mode != nullptr ? mode : "unknown");
        }
        stmt->Finalize();
        return exec(db, "PRAGMA synchronous=NORMAL");
    }();
    if (err) {
        sqlite3_close_v2(db);
        return nuverrors::Fail(err);
    }
    return db;
}

Result<Database::Lease> Database::acquire()
{
    std::unique_lock lock(mMutex);
    mCondVar.wait(lock, [&] { return mClosed || !mIdle.empty() || mOpen < mOptions.maxConnections; });
    if (mClosed) {
        return nuverrors::Fail(nuverrors::New("database is closed"));
    }
    if (!mIdle.empty()) {
        auto* db = mIdle.back();
        mIdle.pop_back();
        return Lease(this, db);
    }

    // Opening may wait on the busy timeout: not under the pool lock.
    ++mOpen;
    lock.unlock();
    auto db = openConnection();
    if (!db) {
        lock.lock();
        --mOpen;
        mCondVar.notify_all();
        return nuverrors::Fail(db.error());
    }
    return Lease(this, *db);
}

void Database::release(sqlite3* db)
{
    std::lock_guard lock(mMutex);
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
    auto stmt = Stmt::Prepare(conn->get(), sql);
    if (!stmt) {
        return nuverrors::Wrap(stmt.error());
    }
    if (asText) {
        stmt->BindText(1, value);
    } else {
        stmt->BindBlob(1, value);
    }
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) {
        return sqlError(conn->get(), fmt::format("can't execute \"{}\"", sql));
    }
    if (sqlite3_changes(conn->get()) == 0) {
        return wrapNotExist ? nuverrors::Wrap(nuverrors::ErrNotExist) : nuverrors::ErrNotExist;
    }
    return {};
}

Result<std::string> Database::getValue(const char* sql, bool wrapNotExist)
{
    auto conn = acquire();
    if (!conn) {
        return nuverrors::Fail(nuverrors::Wrap(conn.error()));
    }
    auto stmt = Stmt::Prepare(conn->get(), sql);
    if (!stmt) {
        return nuverrors::Fail(nuverrors::Wrap(stmt.error()));
    }
    switch (sqlite3_step(stmt->get())) {
    case SQLITE_ROW:
        break;
    case SQLITE_DONE:
        return nuverrors::Fail(wrapNotExist ? nuverrors::Wrap(nuverrors::ErrNotExist) : nuverrors::ErrNotExist);
    default:
        return nuverrors::Fail(sqlError(conn->get(), fmt::format("can't execute \"{}\"", sql)));
    }
    auto* data = static_cast<const char*>(sqlite3_column_blob(stmt->get(), 0));
    auto size = sqlite3_column_bytes(stmt->get(), 0);
    return data != nullptr ? std::string(data, static_cast<size_t>(size)) : std::string();
}

Error Database::SetJournalCursor(const std::string& cursor)
{
    return setValue("UPDATE config SET cursor = ?", cursor, true, true);
}

Result<std::string> Database::GetJournalCursor() { return getValue("SELECT cursor FROM config", true); }

Error Database::SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components)
{
    // An empty list is stored as [], never as null.
    json::Writer w;
    json::Codec<std::vector<nuvtypes::SystemComponent>>::WriteList(w, components, true);
    return setValue("UPDATE config SET componentsUpdateInfo = ?", w.Str(), false, false);
}

Result<std::vector<nuvtypes::SystemComponent>> Database::GetComponentsUpdateInfo()
{
    auto value = getValue("SELECT componentsUpdateInfo FROM config", false);
    if (!value) {
        return nuverrors::Fail(value.error());
    }
    if (value->empty()) {
        return std::vector<nuvtypes::SystemComponent> {};
    }
    auto components = json::Unmarshal<std::vector<nuvtypes::SystemComponent>>(*value);
    if (!components) {
        return nuverrors::Fail(nuverrors::Wrap(components.error()));
    }
    return std::move(*components);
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
