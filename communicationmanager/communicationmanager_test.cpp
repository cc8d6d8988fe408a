/*
 * Exercises how newCommunicationManager builds, refuses, retries and closes its components, using
 * a real IAM test service in a temporary directory and a configuration that makeConfig points at
 * it. Factories let a test swap in its own store or IAM client constructor. Hooks let a Recorder
 * log each component close and each reset in call order, so most tests compare that exact sequence
 * with an expected list. Other tests drive WorkDirLock and reset directly, and the servers and
 * optional components the manager builds from the configuration. Each case builds its own manager;
 * some tests reuse one TempDir across cases and clear only what the next case needs.
 */
#include "communicationmanager/communicationmanager.hpp"

#include <filesystem>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "communicationmanager/v1/updatescheduler.grpc.pb.h"
#include "testing/iampeer.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"
#include "testing/tpm.hpp"

namespace nuv::communicationmanager {
namespace {

using nuverrors::Error;
namespace schedpb = ::communicationmanager::v1;

// On failure this records a non-fatal expectation with the error text and returns null, so every
// caller asserts on the result before dereferencing it.
std::unique_ptr<testing::IAMService> startIAM(const testing::TempDir& dir)
{
    auto iam = testing::IAMService::Start(dir.Path());
    EXPECT_TRUE(iam.has_value()) << iam.error().Message();
    return iam ? std::move(*iam) : nullptr;
}

// Wires a default configuration to the IAM service's CA file, certificate storage and both URLs,
// and puts every writable path under dir. The store, downloads and decrypted files all live below
// work, so a reset of the working directory takes them all.
config::Config makeConfig(const testing::TempDir& dir, testing::IAMService& iam)
{
    auto cfg = config::Defaults();
    cfg.fcrypt.caCert = iam.CAFile();
    cfg.certStorage = iam.CertStorage();
    cfg.iamServerUrl = iam.Peer().ProtectedURL();
    cfg.iamPublicServerUrl = iam.Peer().PublicURL();
    cfg.workingDir = dir / "work";
    cfg.migration.migrationPath = dir / "migration";
    cfg.migration.mergedMigrationPath = dir / "work/migration";
    cfg.downloader.downloadDir = dir / "work/download";
    cfg.downloader.decryptDir = dir / "work/decrypt";
    // Only the installed migration directory is made here; the working tree is left for the
    // manager to create, and RealStoreFaults shows construction fails when this directory is
    // missing.
    std::filesystem::create_directories(cfg.migration.migrationPath);
    return cfg;
}

// Logs "close <name>" for each component closed and "reset" for each reset. The reset hook touches
// no files and returns an empty Error, which the tests treat as success.
struct Recorder {
    std::vector<std::string> events;

    // The lambdas capture this, so the Recorder must outlive any manager built with these hooks;
    // each test declares the Recorder before the manager so it is destroyed last.
    Hooks hooks()
    {
        Hooks h;
        h.closed = [this](std::string_view name) { events.push_back("close " + std::string(name)); };
        h.reset = [this](const config::Config&) {
            events.push_back("reset");
            return Error();
        };
        return h;
    }
};

// The database factory fails with the queued errors, one per call, then opens a real store. Only
// an error wrapping database::ErrBroken earns one reset and one more open. A second broken result,
// or any other error, ends construction with that error and no further reset. A successful build
// closes components in a fixed order, cmserver first and database last.
TEST(CommunicationManager, OnlyABrokenStoreGetsOneResetAndOneMoreTry)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);
    // Formatting around database::ErrBroken is what marks this error as a broken store; full
    // carries no such marker.
    const Error broken = nuverrors::Errorf("{}: file is not a database", database::ErrBroken);
    const Error full = nuverrors::New("disk I/O error");

    struct Case {
        const char* name;
        std::vector<Error> failures; // what the store fails with, try by try
        bool built;
        std::vector<std::string> events;
        const char* error; // of a failed construction
    };
    // For {broken, full} the events are open, reset, open and the error is "disk I/O error", so
    // the retry after a reset never resets again.
    const Case cases[] = {
        {"opens at once", {}, true,
            {"open", "close cmserver", "close unitstatushandler", "close umcontroller", "close smcontroller",
                "close fileserver", "close alerts", "close monitorcontroller", "close downloader", "close iam",
                "close amqp", "close cryptocontext", "close database"},
            ""},
        {"broken, then opens after the reset", {broken}, true,
            {"open", "reset", "open", "close cmserver", "close unitstatushandler", "close umcontroller",
                "close smcontroller", "close fileserver", "close alerts", "close monitorcontroller", "close downloader",
                "close iam", "close amqp", "close cryptocontext", "close database"},
            ""},
        {"broken twice", {broken, broken}, false, {"open", "reset", "open"}, "file is not a database"},
        {"broken, then a fault beside the content", {broken, full}, false, {"open", "reset", "open"}, "disk I/O error"},
        {"a fault beside the content: no reset", {full}, false, {"open"}, "disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        // calls advances only on a failing try, so with {broken} the first open returns broken and
        // the second falls through to a real store.
        size_t calls = 0;
        Factories f;
        // The explicit return type lets one lambda return both a bare Error and a database result.
        f.database = [&](const config::Config& conf) -> nuverrors::Result<std::unique_ptr<database::Database>> {
            rec.events.push_back("open");
            if (calls < c.failures.size()) {
                return c.failures[calls++];
            }
            return database::Database::New(DatabaseOptions(conf));
        };
        auto cm = newCommunicationManager(cfg, f, rec.hooks());
        ASSERT_EQ(cm.has_value(), c.built);
        // Closing twice must log each component once, since the events are compared with a list
        // naming each only once.
        if (cm) {
            EXPECT_NE((*cm)->Database(), nullptr);
            (*cm)->close();
            (*cm)->close(); // idempotent
        } else {
            // Only a substring is checked, so the message may carry more text around the store's
            // own error.
            EXPECT_NE(cm.error().Message().find(c.error), std::string::npos) << cm.error().Message();
        }
        // Failed builds log no closes here: the store is the first component built, so nothing
        // else exists yet when it fails.
        EXPECT_EQ(rec.events, c.events);
    }
}

// The real store and the real reset, on files the test makes.
TEST(CommunicationManager, RealStoreFaults)
{
    // Each case builds a clean manager that stores the journal cursor "kept" and leaves a marker
    // download, then applies a fault and builds again. Only a corrupt file leads to a reset: the
    // marker disappears and the cursor reads back empty. A lock held by another connection, or a
    // missing migration directory, fails without changing the store's bytes.
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);
    const auto dbFile = dir / "work/communicationmanager.db";

    struct Case {
        const char* name;
        std::function<void()> fault;
        bool reset;        // the working directory was emptied and the store made anew
        const char* error; // of a failed construction; "" when built
    };
    // Held outside the table so the locked case's connection outlives its fault lambda and keeps
    // the lock through the second construction.
    std::optional<testing::SqliteConn> locker;
    // The corrupt case overwrites the store with 8192 bytes of 'x', which sqlite does not accept
    // as a database.
    const Case cases[] = {
        {"corrupt file", [&] { testing::WriteFile(dbFile, std::string(8192, 'x')); }, true, ""},
        {"locked by another process",
            [&] {
                locker.emplace(dbFile);
                // In exclusive locking mode, BEGIN EXCLUSIVE keeps the lock until this connection
                // closes, so the manager's open meets "database is locked".
                ASSERT_EQ(locker->Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"), SQLITE_OK);
            },
            false, "database is locked"},
        {"installed migration directory missing", [&] { std::filesystem::remove_all(dir / "migration"); }, false,
            "migration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty working directory and a present migration directory,
        // since the previous case may have removed either.
        std::filesystem::remove_all(dir / "work");
        std::filesystem::create_directories(dir / "migration");
        {
            // Scoped so this manager is destroyed, releasing its lock and store, before the fault
            // is applied.
            auto cm = newCommunicationManager(cfg);
            ASSERT_TRUE(cm.has_value()) << cm.error().Message();
            // SetJournalCursor returns an Error that is falsy on success. The "kept" value later
            // tells a preserved store from a remade one.
            ASSERT_FALSE((*cm)->Database()->SetJournalCursor("kept"));
        }
        // Marker file: it survives unless a reset removed the whole working directory.
        testing::WriteFile(dir / "work/download/part", "downloaded");
        // Read before the fault: closing a descriptor of the file would drop a locker's locks.
        const auto before = testing::ReadFile(dbFile);
        c.fault();

        Factories f;
        // A 100 ms busy timeout makes the locked case give up quickly rather than wait on the
        // other connection.
        f.database = [](const config::Config& conf) {
            auto opts = DatabaseOptions(conf);
            opts.busyTimeout = std::chrono::milliseconds(100);
            opts.maxConnections = 2;
            return database::Database::New(opts);
        };
        auto cm = newCommunicationManager(cfg, f);
        // Dropping the locker here releases the lock before the checks and before the next case
        // clears the directory.
        locker.reset();
        EXPECT_EQ(std::filesystem::exists(dir / "work/download/part"), !c.reset);
        // An empty error string marks a case that must build.
        if (*c.error == '\0') {
            ASSERT_TRUE(cm.has_value()) << cm.error().Message();
            // value_or turns a failed read into a plain mismatch instead of dereferencing an
            // error.
            EXPECT_EQ((*cm)->Database()->GetJournalCursor().value_or("<error>"), c.reset ? "" : "kept");
        } else {
            ASSERT_FALSE(cm.has_value());
            EXPECT_NE(cm.error().Message().find(c.error), std::string::npos) << cm.error().Message();
            // Comparing with the bytes read before the fault proves that a failed construction
            // neither reset nor rewrote the store.
            EXPECT_EQ(testing::ReadFile(dbFile), before) << "the store was changed";
        }
    }
}

// The first manager writes its pid and a newline into the lock file. A second construction on the
// same directory fails before its store factory runs, naming the directory and that pid. Closing
// the first frees the lock for a third.
TEST(CommunicationManager, OneManagerPerWorkingDirectory)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);

    auto first = newCommunicationManager(cfg);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    const auto lockFile = dir / "work/communicationmanager.lock";
    // Both managers run in this process, so the refusal below names the test's own pid.
    EXPECT_EQ(testing::ReadFile(lockFile), std::to_string(::getpid()) + "\n");

    Recorder rec;
    Factories f;
    f.database = [&](const config::Config& conf) {
        rec.events.push_back("open");
        return database::Database::New(DatabaseOptions(conf));
    };
    auto second = newCommunicationManager(cfg, f, rec.hooks());
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("working directory " + cfg.workingDir
                                            + " is in use by another communication manager (pid "
                                            + std::to_string(::getpid()) + ")"),
        std::string::npos)
        << second.error().Message();
    // No "open" event shows that the lock is taken before the store is opened.
    EXPECT_TRUE(rec.events.empty()) << "the second one opened the store";

    (*first)->close();
    auto third = newCommunicationManager(cfg);
    EXPECT_TRUE(third.has_value()) << "the lock goes with the manager";
}

// A broken first open triggers the real reset, which removes the old lock file with the working
// directory. The manager must then hold a fresh lock, so an independent Take on the same directory
// is refused.
TEST(CommunicationManager, ResetOfABrokenStoreKeepsTheDirectoryLocked)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);
    int calls = 0;
    Factories f;
    f.database = [&](const config::Config& conf) -> nuverrors::Result<std::unique_ptr<database::Database>> {
        // Only the first call fails; the count of 2 afterwards confirms exactly one retry.
        if (calls++ == 0) {
            return nuverrors::Errorf("{}: database is corrupt", database::ErrBroken);
        }
        return database::Database::New(DatabaseOptions(conf));
    };
    auto cm = newCommunicationManager(cfg, f);
    ASSERT_TRUE(cm.has_value()) << cm.error().Message();
    EXPECT_EQ(calls, 2);

    // The reset removed the lock file; the manager holds the new one.
    auto other = WorkDirLock::Take(cfg.workingDir);
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().Message().find("is in use by another communication manager"), std::string::npos)
        << other.error().Message();
}

// Take creates the directory and lock file as needed, while TakeExisting locks only a file already
// present. Both refuse while another lock is held. Both refuse a lock path occupied by a symlink,
// FIFO or directory, without writing through a link.
TEST(WorkDirLock, TakesHoldsAndRefuses)
{
    testing::TempDir dir;
    const auto work = dir / "work";
    const auto lockFile = work + "/communicationmanager.lock";

    // A reset's lock creates nothing where no daemon ever ran.
    auto none = WorkDirLock::TakeExisting(work);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_FALSE(none->Held());
    EXPECT_FALSE(std::filesystem::exists(work));

    auto held = WorkDirLock::Take(work);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_TRUE(held->Held());
    EXPECT_FALSE(WorkDirLock::Take(work).has_value());
    EXPECT_FALSE(WorkDirLock::TakeExisting(work).has_value());
    // Renew returns an Error, falsy while the file at the lock path is still the one this lock
    // opened.
    EXPECT_FALSE(held->Renew()) << "the file in place is ours";
    held->Release();

    // Release leaves the file in place, so TakeExisting finds it and holds it.
    auto existing = WorkDirLock::TakeExisting(work);
    ASSERT_TRUE(existing.has_value()) << existing.error().Message();
    EXPECT_TRUE(existing->Held());
    existing->Release();

    struct Case {
        const char* name;
        std::function<void()> plant; // what lies at the lock file's name
        const char* error;
    };
    // The link points at target, whose content is checked after each case, so any write through
    // the link would show.
    const Case cases[] = {
        {"link to a file elsewhere", [&] { std::filesystem::create_symlink(dir / "target", lockFile); },
            "can't open lock file"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); }, "is not a regular file"},
        {"directory", [&] { std::filesystem::create_directory(lockFile); }, "can't open lock file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lockFile);
        testing::WriteFile(dir / "target", "untouched");
        c.plant();
        // Both entry points must refuse each planted object with the same message.
        for (bool create : {true, false}) {
            auto lock = create ? WorkDirLock::Take(work) : WorkDirLock::TakeExisting(work);
            ASSERT_FALSE(lock.has_value());
            EXPECT_NE(lock.error().Message().find(c.error), std::string::npos) << lock.error().Message();
        }
        EXPECT_EQ(testing::ReadFile(dir / "target"), "untouched");
    }

    // This 7-byte name holds a NUL after "x"; a C call would see only dir/x, so the lock must
    // refuse it and create nothing there.
    auto nul = WorkDirLock::Take(dir / std::string("x\0/work", 7));
    ASSERT_FALSE(nul.has_value());
    EXPECT_NE(nul.error().Message().find("contains a NUL byte"), std::string::npos) << nul.error().Message();
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// reset removes the working directory itself, not only its contents, and keeps the parent. A
// missing directory or an empty path is no error. Paths naming the root, the current directory or
// a parent are refused, both as text and as resolved through a symlink to the root.
TEST(CommunicationManager, ResetRemovesOnlyTheWorkingDirectory)
{
    testing::TempDir dir;
    auto work = dir / "work";
    std::filesystem::create_directories(work + "/sub");
    testing::WriteFile(work + "/sub/file", "x");

    config::Config cfg;
    cfg.workingDir = work;
    // reset returns an Error, falsy on success.
    EXPECT_FALSE(reset(cfg));
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(dir.Path()));

    // Missing and empty working directories are no error.
    EXPECT_FALSE(reset(cfg));
    cfg.workingDir = "";
    EXPECT_FALSE(reset(cfg));

    // Also through a link to the root, where cleaning the text alone would name another directory.
    std::filesystem::create_directory_symlink("/", dir / "root");
    for (const std::string& refused : std::vector<std::string> {"/", "//", ".", "./", "..", "../..", "/..", "/tmp/..",
             dir / "root", dir / "root/", dir / "root/tmp/..", dir / "root/.."}) {
        cfg.workingDir = refused;
        auto err = reset(cfg);
        ASSERT_TRUE(err) << refused;
        EXPECT_NE(err.Message().find("refusing to remove working directory"), std::string::npos) << err.Message();
    }
    // dir/root/tmp still resolving proves the link was neither removed nor followed into.
    EXPECT_TRUE(std::filesystem::exists(dir / "root/tmp")) << "nothing was removed";
}

// What reset could reach besides the working directory: the directory a NUL
// would cut the path to, what links inside point to, and a mount inside.
TEST(CommunicationManager, ResetReachesNothingElse)
{
    // A path with an embedded NUL is refused with the NUL shown as \0, and srv/x keeps its files.
    // Reset of a real directory, then of a symlink to a directory, removes only the given entry.
    // Links inside are removed as links, and for linkedwork only the link goes, so outside/keep
    // survives both passes.
    testing::TempDir dir;
    testing::WriteFile(dir / "srv/x/keep", "x");
    testing::WriteFile(dir / "srv/x/wd/file", "w");
    testing::WriteFile(dir / "outside/keep", "o");
    auto work = dir / "work";
    testing::WriteFile(work + "/file", "w");
    std::filesystem::create_directory_symlink(dir / "outside", work + "/linkdir");
    std::filesystem::create_symlink(dir / "outside/keep", work + "/linkfile");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "linkedwork");

    config::Config cfg;
    // The C string of this path ends at srv/x, a directory with files of its own, so acting on the
    // cut path would remove the wrong tree.
    cfg.workingDir = dir / "srv/x" + std::string("\0/wd", 4);
    auto err = reset(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "path \"" + (dir / "srv/x") + "\\0/wd\" contains a NUL byte");
    EXPECT_EQ(testing::ReadFile(dir / "srv/x/keep"), "x");
    EXPECT_EQ(testing::ReadFile(dir / "srv/x/wd/file"), "w");

    for (const auto& given : {work, dir / "linkedwork"}) {
        cfg.workingDir = given;
        err = reset(cfg);
        EXPECT_FALSE(err) << err.Message();
        // symlink_status inspects the entry itself rather than its target, so a link that still
        // exists is caught even though its target remains.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(given))) << given;
        EXPECT_EQ(testing::ReadFile(dir / "outside/keep"), "o");
    }
}

// Reset does not cross into another mount below the working directory: it fails naming the mount
// point and leaves the bound files. When the working directory is itself a mount point, reset
// empties it, keeps it and reports success.
TEST(CommunicationManager, ResetStaysOnItsMount)
{
    NUV_ENTER_PRIVATE_MOUNTS();
    testing::TempDir dir;
    testing::Mounts mounts;
    testing::WriteFile(dir / "outside/keep", "o");
    auto work = dir / "work";
    testing::WriteFile(work + "/sub/file", "w");
    ASSERT_EQ(mounts.Bind(dir / "outside", work + "/sub/bound"), "");

    config::Config cfg;
    cfg.workingDir = work;
    auto err = reset(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "can't remove " + work + ": " + work + "/sub/bound is a mount point");
    EXPECT_EQ(testing::ReadFile(work + "/sub/bound/keep"), "o");
    // Files beside the mount were already removed when the error came, so a failed reset can leave
    // the directory partly emptied.
    EXPECT_FALSE(std::filesystem::exists(work + "/sub/file"));

    // Its own partition: emptied, kept, and a success.
    auto part = dir / "part";
    ASSERT_EQ(mounts.Tmpfs(part), "");
    testing::WriteFile(part + "/communicationmanager.db", "db");
    // The trailing slash still names the mount point itself, which must be kept.
    cfg.workingDir = part + "/";
    err = reset(cfg);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(std::filesystem::is_empty(part));
}

// Each case breaks one input, then checks the error text and which components were closed, in
// reverse build order. A bad CA file closes only amqp and database, while an unreachable IAM
// service also closes the crypto context. A download directory equal to the working directory
// fails only after alerts, monitor controller and IAM client exist.
TEST(CommunicationManager, ConstructionFailureClosesWhatWasBuilt)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);

    struct Case {
        const char* name;
        std::function<void(config::Config&, Factories&)> change;
        std::string error; // part of the error text
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"unreadable CA certificate", [&](config::Config& c, Factories&) { c.fcrypt.caCert = dir / "missing.pem"; },
            "open " + (dir / "missing.pem") + ": No such file or directory", {"close amqp", "close database"}},
        {"CA file without certificates",
            [&](config::Config& c, Factories&) {
                testing::WriteFile(dir / "empty.pem", "");
                c.fcrypt.caCert = dir / "empty.pem";
            },
            "failed to add CA's certificate", {"close amqp", "close database"}},
        {"configured TPM device that does not exist",
            [&](config::Config& c, Factories&) { c.fcrypt.tpmDevice = dir / "tpmrm9"; },
            "TPM device " + (dir / "tpmrm9") + ": No such file or directory",
            {"close amqp", "close database"}},
        {"IAM service unreachable",
            [](config::Config& c, Factories& f) {
                // The substituted factory keeps the configured options but cuts dialTimeout to 200
                // ms, so the dial gives up quickly with deadline exceeded.
                c.iamPublicServerUrl = "127.0.0.1:1";
                f.iamClient = [](const config::Config& conf, iamclient::Sender* sender,
                                  const cryptutils::CryptoContext& crypto) {
                    auto opts = IAMClientOptions(conf);
                    opts.dialTimeout = std::chrono::milliseconds(200);
                    return iamclient::Client::New(sender, crypto, opts);
                };
            },
            ": deadline exceeded", {"close amqp", "close cryptocontext", "close database"}},
        {"downloads into the working directory",
            [&](config::Config& c, Factories&) { c.downloader.downloadDir = c.workingDir; },
            "is the working dir",
            {"close alerts", "close monitorcontroller", "close iam", "close amqp", "close cryptocontext",
                "close database"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration per case, since each change mutates it.
        auto cfg = makeConfig(dir, *iam);
        Factories f;
        c.change(cfg, f);
        Recorder rec;
        auto cm = newCommunicationManager(cfg, f, rec.hooks());
        ASSERT_FALSE(cm.has_value());
        EXPECT_NE(cm.error().Message().find(c.error), std::string::npos) << cm.error().Message();
        EXPECT_EQ(rec.events, c.events);
    }
}

// The journal watcher and resource monitor are built only when their sections are present, and
// close before alerts and the monitor controller. Every case shares the same five closes before
// them and the same five after.
TEST(CommunicationManager, JournalWatcherAndResourceMonitorOnlyWhenConfigured)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);

    struct Case {
        const char* name;
        bool journal;
        bool resources;
        std::vector<std::string> closes;
    };
    const Case cases[] = {
        {"neither", false, false, {"alerts", "monitorcontroller"}},
        {"both", true, true, {"resourcemonitor", "journalalerts", "alerts", "monitorcontroller"}},
        {"journal only", true, false, {"journalalerts", "alerts", "monitorcontroller"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = makeConfig(dir, *iam);
        if (c.journal) {
            // An emplaced default section is enough to enable the watcher.
            cfg.alerts.journalAlerts.emplace();
        }
        if (c.resources) {
            cfg.monitoring.monitorConfig.emplace();
            // The resource monitor section gets a working directory and its send and poll periods.
            cfg.monitoring.monitorConfig->workingDir = dir.Path();
            cfg.monitoring.monitorConfig->sendPeriod = std::chrono::minutes(1);
            cfg.monitoring.monitorConfig->pollPeriod = std::chrono::seconds(10);
        }
        Recorder rec;
        // {} gives default Factories, so every component is built the normal way.
        auto cm = newCommunicationManager(cfg, {}, rec.hooks());
        ASSERT_TRUE(cm.has_value()) << cm.error().Message();
        EXPECT_EQ((*cm)->JournalAlerts() != nullptr, c.journal);
        EXPECT_EQ((*cm)->ResourceMonitor() != nullptr, c.resources);
        ASSERT_NE((*cm)->Alerts(), nullptr);
        ASSERT_NE((*cm)->Monitor(), nullptr);
        (*cm)->close();
        // Expected order: the fixed prefix, then the case's closes, then the common tail from
        // downloader to database.
        auto closes = c.closes;
        for (const char* rest : {"downloader", "iam", "amqp", "cryptocontext", "database"}) {
            closes.emplace_back(rest);
        }
        std::vector<std::string> want {
            "close cmserver", "close unitstatushandler", "close umcontroller", "close smcontroller", "close fileserver"};
        for (const auto& name : closes) {
            want.push_back("close " + name);
        }
        EXPECT_EQ(rec.events, want);
    }
}

// A batching delay of zero sends each change at once; only a negative one is
// refused, by its key.
TEST(CommunicationManager, UnitStatusSendTimeoutOfZeroStartsAndANegativeOneIsRefused)
{
    // Zero and one nanosecond must both build; minus one nanosecond must fail with the key named.
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);

    struct Case {
        std::chrono::nanoseconds timeout;
        std::string error; // empty: starts
    };
    const Case cases[] = {
        {std::chrono::seconds(0), ""},
        {std::chrono::nanoseconds(1), ""},
        {std::chrono::nanoseconds(-1), "unitStatusSendTimeout must not be negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        auto cfg = makeConfig(dir, *iam);
        cfg.unitStatusSendTimeout = c.timeout;
        auto cm = newCommunicationManager(cfg);
        if (c.error.empty()) {
            EXPECT_TRUE(cm.has_value()) << cm.error().Message();
        } else {
            ASSERT_FALSE(cm.has_value());
            EXPECT_NE(cm.error().Message().find(c.error), std::string::npos) << cm.error().Message();
        }
    }
}

// A software TPM provides the device with a persistent ecc256 key. The manager opens the
// configured device, and tpm: URLs resolve through it. Closing the manager closes the crypto
// context, the TPM device and the database, in that order. After that, signing with the loaded key
// fails, and a new crypto context finds no default TPM device.
TEST(CommunicationManager, OpensTheConfiguredTPMDeviceAndClosesItAfterTheCryptoContext)
{
    auto tpm = testing::SoftwareTPM::Start();
    NUV_NEED_SWTPM(tpm.has_value(), tpm ? "" : tpm.error().Message());
    ASSERT_FALSE((*tpm)->CreatePrimary(0x81000100));
    ASSERT_FALSE((*tpm)->CreatePersistentKey(0x81000100, "ecc256", 0x81000002));
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);
    cfg.fcrypt.tpmDevice = (*tpm)->Path();

    Recorder rec;
    auto cm = newCommunicationManager(cfg, {}, rec.hooks());
    ASSERT_TRUE(cm.has_value()) << cm.error().Message();
    auto key = (*cm)->CryptoContext()->LoadPrivateKeyByURL("tpm:0x81000002");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    std::vector<uint8_t> digest(32, 1);
    EXPECT_TRUE(key->key->Sign(digest, {}).has_value());

    (*cm)->close();
    const std::vector<std::string> tail {"close cryptocontext", "close tpmdevice", "close database"};
    ASSERT_GE(rec.events.size(), tail.size());
    // Only the last three events are compared; the earlier close order is covered by other tests.
    EXPECT_EQ(std::vector<std::string>(rec.events.end() - 3, rec.events.end()), tail);
    // Closed for good, and no longer the default.
    auto sig = key->key->Sign(digest, {});
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Text(), "TPM device is closed");
    auto ctx = cryptutils::NewCryptoContext("");
    ASSERT_TRUE(ctx.has_value());
    auto none = (*ctx)->LoadPrivateKeyByURL("tpm:0x81000002");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "default TPM device is not defined");
}

// Checks that a default build yields a new store, a CA pool, an IAM client and a downloader with
// both directories made. It also checks that the crypto handler's service discovery URLs and TLS
// client certificate come from the IAM client.
TEST(CommunicationManager, BuildsStoreCryptoAndIAMClient)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    testing::CertOptions online;
    online.issuerAltURIs = {"https://sd.example:9000"};
    // The issuer alternative URI on this "online" leaf is the URL GetServiceDiscoveryURLs must
    // return.
    iam->Peer().SetCert("online", iam->PKI().Leaf(online).Write(dir.Path(), "online"));

    auto cfg = makeConfig(dir, *iam);
    auto cm = newCommunicationManager(cfg);
    ASSERT_TRUE(cm.has_value()) << cm.error().Message();
    EXPECT_TRUE(std::filesystem::exists(dir / "work/communicationmanager.db"));
    auto cursor = (*cm)->Database()->GetJournalCursor();
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    // A new store starts with an empty journal cursor.
    EXPECT_EQ(*cursor, "");

    EXPECT_EQ((*cm)->IAM()->GetSystemID(), "test-system");
    ASSERT_NE((*cm)->CryptoContext()->GetCACertPool(), nullptr);
    // The crypto handler asks the IAM client for the online certificate.
    EXPECT_EQ((*cm)->Crypt()->GetServiceDiscoveryURLs(sync::Background()),
        std::vector<std::string> {"https://sd.example:9000"});
    auto tls = (*cm)->Crypt()->GetTLSConfig(sync::Background());
    ASSERT_TRUE(tls.has_value()) << tls.error().Message();
    EXPECT_TRUE(tls->certificate.has_value());
    ASSERT_NE((*cm)->Downloader(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "work/download"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "work/decrypt"));
}

// A missing board configuration file does not stop construction: the status is "error" with no
// version. A valid file gives its vendor version and "installed".
TEST(CommunicationManager, TheBoardConfigurationReadsItsFileOnce)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    auto cfg = makeConfig(dir, *iam);
    cfg.boardConfigFile = dir / "work/nuv_board.cfg";

    const struct {
        const char* name;
        const char* content; // none: no file
        const char* version;
        const char* status;
    } cases[] = {
        {"no file", nullptr, "", "error"},
        {"installed", R"({"formatVersion":1,"vendorVersion":"2.1"})", "2.1", "installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove reports false without throwing when the file is absent, so the "no file" case
        // works on the first pass.
        std::filesystem::remove(cfg.boardConfigFile);
        if (c.content != nullptr) {
            testing::WriteFile(cfg.boardConfigFile, c.content);
        }
        auto cm = newCommunicationManager(cfg);
        ASSERT_TRUE(cm.has_value()) << cm.error().Message();
        ASSERT_NE((*cm)->BoardConfig(), nullptr);
        // No service manager is configured: applying the configuration asks nobody.
        auto status = (*cm)->BoardConfig()->GetStatus();
        EXPECT_EQ(status.vendorVersion, c.version);
        EXPECT_EQ(status.status, c.status);
    }
}

// Both servers bind port 0, so the system picks free ports and Port() reports the bound one. The
// update scheduler server streams FOTA then SOTA status to a TLS client, passes the unit status
// handler's refusal through, and ends the stream on close.
TEST(CommunicationManager, BuildsTheFileServerAndTheUpdateSchedulerServer)
{
    testing::TempDir dir;
    auto iam = startIAM(dir);
    ASSERT_TRUE(iam);
    // The certificate the update scheduler server presents names this host.
    iam->Peer().SetCert(iam->CertStorage(), iam->PKI().Server().Write(dir.Path(), "unit"));
    auto cfg = makeConfig(dir, *iam);
    cfg.fileServerUrl = "127.0.0.1:0";
    cfg.cmServerUrl = "127.0.0.1:0";

    auto cm = newCommunicationManager(cfg);
    ASSERT_TRUE(cm.has_value()) << cm.error().Message();
    EXPECT_TRUE(std::filesystem::is_directory(cfg.downloader.decryptDir));
    ASSERT_NE((*cm)->FileServer(), nullptr);
    EXPECT_NE((*cm)->FileServer()->Port(), 0);
    auto url = (*cm)->FileServer()->TranslateURL(false, "file://" + cfg.downloader.decryptDir + "/pkg.dec");
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    // The translated URL keeps the configured host and port text, 0 here, not the bound port.
    EXPECT_EQ(*url, "http://127.0.0.1:0/pkg.dec");

    ASSERT_NE((*cm)->CMServer(), nullptr);
    auto port = (*cm)->CMServer()->Port();
    ASSERT_NE(port, 0);
    auto client = iam->PKI().Client("scheduler-client");
    // The client presents a certificate issued by the same test PKI.
    auto stub = schedpb::UpdateSchedulerService::NewStub(
        grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(iam->PKI().ClientTLS(&client))));

    grpc::ClientContext ctx;
    // A 20-second deadline bounds the call, so a hung server fails the test instead of stalling
    // it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto reader = stub->SubscribeNotifications(&ctx, google::protobuf::Empty());
    schedpb::SchedulerNotifications msg;
    // The subscription first delivers the current FOTA status, with no update, then the SOTA
    // status.
    ASSERT_TRUE(reader->Read(&msg));
    EXPECT_TRUE(msg.has_fota_status());
    EXPECT_EQ(msg.fota_status().state(), schedpb::NO_UPDATE);
    ASSERT_TRUE(reader->Read(&msg));
    EXPECT_TRUE(msg.has_sota_status());

    // No update waits to be started: the unit status handler's refusal reaches the client.
    grpc::ClientContext startCtx;
    startCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    google::protobuf::Empty empty;
    // StartFOTAUpdate with no pending update must fail, and the handler's state name must reach
    // the client's message.
    auto status = stub->StartFOTAUpdate(&startCtx, empty, &empty);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error_message().find("inappropriate in current state noUpdate"), std::string::npos)
        << status.error_message();

    // Closing ends the subscription.
    (*cm)->close();
    // After close the stream yields no more messages and Finish reports a non-OK status.
    EXPECT_FALSE(reader->Read(&msg));
    EXPECT_FALSE(reader->Finish().ok());
}

} // namespace
} // namespace nuv::communicationmanager
