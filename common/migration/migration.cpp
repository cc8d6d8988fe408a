#include "common/migration/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"
#include "common/utils/sqlite/sqlite.hpp"

namespace nuv::migration {

using nuverrors::Error;
using nuverrors::Result;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* cCreateTable = "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64,dirty bool);";
constexpr const char* cCreateIndex = "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version);";
constexpr mode_t cDirMode = 0755;
constexpr mode_t cFileMode = 0644;
// Far above any migration file; what is larger is no migration file of ours.
constexpr size_t cMaxFileSize = 16 << 20;

// The runner's "nothing to do" outcome, told apart from failures by identity.
NUV_NAMED_ERROR(cErrNoChange, "no change");

Error sysError(std::string_view what, int errnum, std::source_location loc = std::source_location::current())
{
    return nuverrors::New(fmt::format("{}: {}", what, std::strerror(errnum)), loc);
}

int denyOutsideReach(void*, int action, const char*, const char* arg2, const char*, const char*)
{
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        return SQLITE_DENY;
    }
    if (action == SQLITE_FUNCTION && arg2 != nullptr && sqlite3_stricmp(arg2, "load_extension") == 0) {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// While a migration file runs it may not reach other database files nor load
// code: the files come from disk and the merged directory keeps whatever a
// release put there.
class Sandbox {
public:
    explicit Sandbox(sqlite3* db) : mDB(db)
    {
        sqlite3_db_config(mDB, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &mLoadExtension);
        sqlite3_db_config(mDB, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_set_authorizer(mDB, denyOutsideReach, nullptr);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox()
    {
        // Our connections set no authorizer of their own.
        sqlite3_set_authorizer(mDB, nullptr, nullptr);
        sqlite3_db_config(mDB, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, mLoadExtension, nullptr);
    }

private:
    sqlite3* mDB;
    int mLoadExtension = 0;
};

// The content of the regular file at path, links followed. Anything else,
// also one swapped in after the check, is refused without blocking on it.
Result<std::string> readRegularFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return sysError(fmt::format("can't stat {}", path), errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return nuverrors::Errorf("{} is not a regular file", path);
    }
    auto in = fs::Open(path, O_RDONLY | O_NONBLOCK);
    if (!in) {
        return in.error();
    }
    struct stat opened {};
    if (::fstat(in->Get(), &opened) != 0) {
        return sysError(fmt::format("can't stat {}", path), errno);
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return nuverrors::Errorf("{} is not a regular file", path);
    }
    return fs::ReadFd(in->Get(), cMaxFileSize, path);
}

struct VersionState {
    uint64_t version = 0;
    bool dirty = false;
};

struct VersionFiles {
    std::string up;
    std::string down;
};

struct FileName {
    std::string_view version; // the digits
    bool up = false;
};

// "<version>_<title>.<up|down>.<ext>": the direction is the last ".up." or
// ".down." of the name, so a title may hold either. A name with a line break
// is no migration file.
std::optional<FileName> parseFileName(std::string_view name)
{
    if (name.find_first_of("\n\r") != std::string_view::npos) {
        return std::nullopt;
    }
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits == name.size() || name[digits] != '_') {
        return std::nullopt;
    }
    auto rest = name.substr(digits + 1);
    for (size_t pos = rest.size(); pos-- > 0;) {
        if (rest.compare(pos, 4, ".up.") == 0) {
            return FileName {name.substr(0, digits), true};
        }
        if (rest.compare(pos, 6, ".down.") == 0) {
            return FileName {name.substr(0, digits), false};
        }
    }
    return std::nullopt;
}

// The migration runner over one open connection and one directory of files.
class Runner {
public:
    static Result<Runner> Open(sqlite3* db, const std::string& dir)
    {
        Runner runner(db);
        if (auto err = runner.readSource(dir); err) {
            return err;
        }
        if (auto err = sqlite::Exec(db, cCreateTable); err) {
            return err;
        }
        if (auto err = sqlite::Exec(db, cCreateIndex); err) {
            return err;
        }
        return runner;
    }

    // The recorded version, or nothing when no row is there yet.
    Result<std::optional<VersionState>> Version()
    {
        auto stmt = sqlite::Stmt::Prepare(mDB, "SELECT version, dirty FROM schema_migrations LIMIT 1");
        if (!stmt) {
            return stmt.error();
        }
        auto row = stmt->Step("can't read database version");
        if (!row) {
            return row.error();
        }
        if (!*row) {
            return std::nullopt;
        }
        auto version = stmt->ColumnInt(0);
        bool dirty = stmt->ColumnInt(1) != 0;
        if (version < 0) {
            // A row without a version only means something while it is dirty.
            if (!dirty) {
                return std::nullopt;
            }
            version = 0;
        }
        return VersionState {static_cast<uint64_t>(version), dirty};
    }

    Error Force(uint64_t version) { return setVersion(version, false); }

    Error Migrate(uint64_t target)
    {
        auto state = Version();
        if (!state) {
            return state.error();
        }
        VersionState current = state->value_or(VersionState {});
        if (current.dirty) {
            return nuverrors::New("can't update, db is dirty");
        }
        if (current.version == target) {
            return cErrNoChange;
        }

        // Every file of the way must be there before the first one runs.
        struct Step {
            std::string file;
            uint64_t version;
        };
        std::vector<Step> steps;
        if (target > current.version) {
            for (auto v = current.version + 1; v <= target; ++v) {
                auto it = mFiles.find(v);
                if (it == mFiles.end() || it->second.up.empty()) {
                    return nuverrors::Errorf("no up migration for version {} in {}", v, mDir);
                }
                steps.push_back({it->second.up, v});
            }
        } else {
            for (auto v = current.version; v > target; --v) {
                auto it = mFiles.find(v);
                if (it == mFiles.end() || it->second.down.empty()) {
                    return nuverrors::Errorf("no down migration for version {} in {}", v, mDir);
                }
                steps.push_back({it->second.down, v - 1});
            }
        }

        for (const auto& step : steps) {
            if (auto err = setVersion(step.version, true); err) {
                return err;
            }
            if (auto err = runFile(step.file); err) {
                return err;
            }
            if (auto err = setVersion(step.version, false); err) {
                return err;
            }
        }
        return {};
    }

private:
    explicit Runner(sqlite3* db) : mDB(db) {}

    Error readSource(const std::string& dir)
    {
        std::error_code ec;
        auto abs = stdfs::absolute(dir, ec);
        if (ec) {
            return nuverrors::Errorf("can't open migration source {}: {}", dir, ec.message());
        }
        mDir = abs.lexically_normal().string();

        stdfs::directory_iterator it(mDir, ec);
        if (ec) {
            return nuverrors::Errorf("can't open migration source file://{}: {}", mDir, ec.message());
        }
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            // A directory is no migration file, whatever its name.
            std::error_code typeErr;
            if (it->is_directory(typeErr)) {
                continue;
            }
            auto name = it->path().filename().string();
            auto parsed = parseFileName(name);
            if (!parsed) {
                continue;
            }
            uint64_t version = 0;
            const auto& digits = parsed->version;
            auto [end, errc] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
            if (errc != std::errc() || version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return nuverrors::Errorf("invalid migration version in {}", name);
            }
            auto& files = mFiles[version];
            auto& slot = parsed->up ? files.up : files.down;
            if (!slot.empty()) {
                return nuverrors::Errorf("duplicate migration file: {}", name);
            }
            slot = it->path().string();
        }
        if (ec) {
            return nuverrors::Errorf("can't read migration source file://{}: {}", mDir, ec.message());
        }
        return {};
    }

    Error setVersion(uint64_t version, bool dirty)
    {
        // Stored as a signed integer: a larger one would read back as "no version".
        if (version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return nuverrors::Errorf("invalid migration version {}", version);
        }
        return sqlite::InTransaction(mDB, [&]() -> Error {
            if (auto err = sqlite::Exec(mDB, "DELETE FROM schema_migrations"); err) {
                return err;
            }
            auto stmt = sqlite::Stmt::Prepare(mDB, "INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)");
            if (!stmt) {
                return stmt.error();
            }
            stmt->BindInt(1, static_cast<int64_t>(version));
            stmt->BindInt(2, dirty ? 1 : 0);
            return nuverrors::ErrOf(stmt->Step("can't set database version"));
        });
    }

    // Runs every statement of one file in one transaction; a failure rolls the
    // file back and leaves the version row dirty.
    Error runFile(const std::string& path)
    {
        auto sql = readRegularFile(path);
        if (!sql) {
            return sql.error();
        }

        Sandbox sandbox(mDB);

        return sqlite::InTransaction(mDB, [&]() -> Error {
            if (int rc = sqlite3_exec(mDB, sql->c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
                return sqlite::Fault(mDB, rc, fmt::format("migration {} failed", path));
            }
            return {};
        });
    }

    sqlite3* mDB;
    std::string mDir;
    std::map<uint64_t, VersionFiles> mFiles;
};

Result<stdfs::path> absPath(const std::string& path)
{
    std::error_code ec;
    auto abs = stdfs::absolute(path, ec);
    if (ec) {
        return nuverrors::Errorf("can't make {} absolute: {}", path, ec.message());
    }
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && !abs.has_filename()) {
        abs = abs.parent_path();
    }
    return abs;
}

bool entryExists(const stdfs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Error copyFile(const stdfs::path& src, const stdfs::path& dst)
{
    auto content = readRegularFile(src.string());
    if (!content) {
        return content.error();
    }
    // Written whole under a temporary name first: later merges keep every
    // file they find, so a half copy must never get the file's name.
    auto err = fs::WriteFileAtomic(dst.string(), *content, {.mode = cFileMode, .keepExisting = true});
    return nuverrors::Is(err, fs::ErrExist) ? Error() : err;
}

// What a merge killed half-way left in a directory of the destination.
void removeLeftovers(const stdfs::path& dir)
{
    if (auto err = fs::RemoveStaleTemporaries(dir.string()); err) {
        log::Warn("Can't remove temporary migration files", {{"path", dir.string()}, {"err", err.Message()}});
    }
}

// Walks src in lexical order; rel is the entry's path below the source root.
Error mergeEntry(const stdfs::path& src, const stdfs::path& dstRoot, const stdfs::path& rel, bool isRoot)
{
    struct stat st {};
    // The root is followed when it is a link; below it links are entries of their own.
    int rc = isRoot ? ::stat(src.c_str(), &st) : ::lstat(src.c_str(), &st);
    if (rc != 0) {
        return sysError(fmt::format("can't stat {}", src.string()), errno);
    }

    if (!isRoot) {
        auto dst = dstRoot / rel;
        // Something already there is kept; a directory is still walked, so
        // files a release adds to it are merged.
        bool exists = entryExists(dst);
        if (!S_ISDIR(st.st_mode)) {
            return exists ? Error() : copyFile(src, dst);
        }
        if (!exists && ::mkdir(dst.c_str(), cDirMode) != 0 && errno != EEXIST) {
            return sysError(fmt::format("can't create directory {}", dst.string()), errno);
        }
    } else if (!S_ISDIR(st.st_mode)) {
        return {};
    }
    removeLeftovers(dstRoot / rel);

    std::error_code ec;
    std::vector<std::string> names;
    for (stdfs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        // The directory itself is merged; what it holds cannot be seen.
        log::Warn("Can't list migration directory", {{"path", src.string()}, {"err", ec.message()}});
        return {};
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto err = mergeEntry(src / name, dstRoot, rel / name, false); err) {
            return err;
        }
    }
    return {};
}

} // namespace

Error DoMigrate(sqlite3* db, const std::string& migrationPath, uint64_t version)
{
    log::Debugf("Db Migration start migration to {}", version);

    auto runner = Runner::Open(db, migrationPath);
    if (!runner) {
        return nuverrors::Wrap(runner.error());
    }

    auto state = runner->Version();
    if (!state) {
        return nuverrors::Wrap(state.error());
    }

    uint64_t current = 0;
    if (!state->has_value()) {
        log::Debugf("Migration version was not set. Setting initial version {}", 0);
        if (auto err = runner->Force(0); err) {
            return nuverrors::Wrap(err);
        }
    } else {
        if ((*state)->dirty) {
            return nuverrors::New("can't update, db is dirty");
        }
        current = (*state)->version;
    }

    log::Debugf("Got database version: {}", current);

    if (current == version) {
        log::Debugf("No migration needed. db version is: {}", current);
        return {};
    }

    if (auto err = runner->Migrate(version); err) {
        if (nuverrors::Is(err, cErrNoChange)) {
            log::Debugf("No migration needed. db version is: {}", version);
            return {};
        }
        return nuverrors::Wrap(err);
    }

    log::Debugf("Migration successful, db version is: {}", version);
    return {};
}

Error SetDatabaseVersion(sqlite3* db, const std::string& migrationPath, uint64_t version)
{
    auto runner = Runner::Open(db, migrationPath);
    if (!runner) {
        return nuverrors::Wrap(runner.error());
    }
    return nuverrors::Wrap(runner->Force(version));
}

Error MergeMigrationFiles(const std::string& srcDir, const std::string& destDir)
{
    auto src = absPath(srcDir);
    if (!src) {
        return nuverrors::Wrap(src.error());
    }
    auto dst = absPath(destDir);
    if (!dst) {
        return nuverrors::Wrap(dst.error());
    }

    struct stat st {};
    if (::stat(src->c_str(), &st) != 0) {
        return sysError(fmt::format("can't stat {}", src->string()), errno);
    }
    if (auto err = fs::MakeDirs(dst->string(), cDirMode); err) {
        return err;
    }
    return nuverrors::Wrap(mergeEntry(*src, *dst, stdfs::path(), true));
}

} // namespace nuv::migration
