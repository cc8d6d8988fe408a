// The daemon's persistent state in one SQLite file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::database {

// Schema version of this release.
inline constexpr uint64_t cDBVersion = 0;
inline constexpr const char* cDBFileName = "communicationmanager.db";

// The store's file itself is unusable: not a database, corrupt, failing its
// integrity check, left dirty by a migration that stopped half-way, or at a
// version that no migration leads from. Errors of New carry it in their chain
// (nuverrors::Is); every other failure (a full disk, an I/O error, a lock that
// another process holds, a read-only file, missing migration files) does not,
// since starting over would not help and would lose the store. It is the SQLite
// wrapper's own mark, set where SQLite reports a corrupt file or not a database.
extern constinit const nuverrors::Error& ErrBroken;

struct Options {
    // The store is <workingDir>/communicationmanager.db.
    std::string workingDir;
    // The installed migration files, and the directory where the migration
    // files of all installed releases are gathered.
    std::string migrationPath;
    std::string mergedMigrationPath;
    // How long a statement waits for a lock another connection holds.
    std::chrono::milliseconds busyTimeout {60000};
    // Connections kept open at most; callers beyond wait for a free one.
    size_t maxConnections = 4;
};

// Every operation is one statement on a connection of a small pool; SQLite's
// own locking and the busy timeout order concurrent writers.
class Database {
public:
    static nuverrors::Result<std::unique_ptr<Database>> New(const Options& opts);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    nuverrors::Error SetJournalCursor(const std::string& cursor);
    nuverrors::Result<std::string> GetJournalCursor();

    nuverrors::Error SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components);
    nuverrors::Result<std::vector<nuvtypes::SystemComponent>> GetComponentsUpdateInfo();

    // The states are raw JSON, stored and returned unchanged.
    nuverrors::Error SetFirmwareUpdateState(std::string_view state);
    nuverrors::Result<std::string> GetFirmwareUpdateState();
    nuverrors::Error SetSoftwareUpdateState(std::string_view state);
    nuverrors::Result<std::string> GetSoftwareUpdateState();

    // Closes every connection, waiting for those in use; idempotent.
    void Close();

private:
    class Lease;

    Database(std::string path, Options opts);

    nuverrors::Result<Lease> acquire();
    void release(sqlite3* db);
    nuverrors::Result<sqlite3*> openConnection();
    nuverrors::Error init();

    nuverrors::Error setValue(const char* sql, std::string_view value, bool asText, bool wrapNotExist);
    nuverrors::Result<std::string> getValue(const char* sql, bool wrapNotExist);

    std::string mPath;
    Options mOptions;

    std::mutex mMutex;
    std::condition_variable mCondVar;
    std::vector<sqlite3*> mIdle;
    size_t mOpen = 0; // idle and leased
    bool mClosed = false;
};

} // namespace nuv::database
