// Schema migration of the SQLite store over numbered migration files.
//
// A directory holds files named "<version>_<title>.<up|down>.<ext>"; the up file
// of version n leads from n-1 to n, the down file back. The version lives in one
// row of "schema_migrations" with a dirty flag that stays set when a file fails.
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::migration {

// Migrates db to version with the files of migrationPath, one file at a time.
// A database with no recorded version is taken as version 0; a dirty one fails
// with "can't update, db is dirty".
nuverrors::Error DoMigrate(sqlite3* db, const std::string& migrationPath, uint64_t version);

// Records version (not dirty) without running any migration file.
nuverrors::Error SetDatabaseVersion(sqlite3* db, const std::string& migrationPath, uint64_t version);

// Copies into destDir every entry of the srcDir tree that destDir lacks. Files
// already there are never overwritten, so the files of older and newer releases
// stay side by side. Links to regular files are copied as regular files (mode
// 0644); any other non-directory fails with "<path> is not a regular file".
// Each copy gets its name only once it is complete; the temporaries of a merge
// that was killed are removed by the next one.
nuverrors::Error MergeMigrationFiles(const std::string& srcDir, const std::string& destDir);

} // namespace nuv::migration
