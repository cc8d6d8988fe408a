// What `cmake --install` lays down (daemon, migration files, systemd unit),
// checked in a DESTDIR of the test's own, and that it runs as installed.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/iampeer.hpp"
#include "testing/mounts.hpp"
#include "testing/notify.hpp"
#include "testing/process.hpp"

namespace nuv::deploy {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Installs the build once per test program into a temporary DESTDIR with cmake, then checks the
// result from outside: the exact set of files laid down, migration contents matching the source
// tree, the daemon's version output and the unit's keys. It also checks stripping against a
// matching separate debug file, a real start that reports READY=1 and STOPPING=1 over a notify
// socket, and systemd-analyze verify on the unit. Installed::SetUpTestSuite runs first; each test
// then asserts that the install succeeded and reaches files through staged(), which prefixes the
// DESTDIR to the installed absolute paths held in these constants.
const std::string cDaemon = CM_INSTALLED_DAEMON;
const std::string cMigrations = CM_INSTALLED_MIGRATIONS;
const std::string cUnit = CM_INSTALLED_UNIT;

// The unit's Key=Value lines; a key given twice keeps its last value.
std::map<std::string, std::string> unitKeys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    // Empty lines, comment lines, section lines and lines without '=' are skipped; the key is
    // everything before the first '=' and the value is everything after it, untrimmed, so
    // "ExecStart=/d -c f" gives key ExecStart with value "/d -c f".
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) {
            continue;
        }
        keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced; a missing one fails the test but returns the text
    // unchanged, so the caller's later checks still run.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string findProgram(const std::string& name)
{
    // With PATH unset the search uses /usr/bin then /bin; empty entries are skipped, the first
    // executable match wins, and an empty string means nothing was found.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');) {
        if (auto candidate = fsys::path(dir) / name; !dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// One install for the whole program, into a directory removed at its end.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sRoot = std::make_unique<TempDir>();
        // The install runs once for all tests, with a five-minute limit; its result is kept rather
        // than asserted here so that each test can report cmake's output.
        sInstall = testing::Run(CM_CMAKE_COMMAND, {"--install", CM_BUILD_DIR}, {{"DESTDIR", sRoot->Path()}}, 5min);
    }
    static void TearDownTestSuite() { sRoot.reset(); }

    // Every test fails up front with cmake's output when the install did not succeed.
    void SetUp() override { ASSERT_EQ(sInstall.code, 0) << sInstall.out << sInstall.err; }

    // Where an installed path is under the DESTDIR.
    static std::string staged(const std::string& installed) { return sRoot->Path() + installed; }

    static inline std::unique_ptr<TempDir> sRoot;
    static inline testing::RunResult sInstall;
};

TEST_F(Installed, TreeHoldsTheDaemonItsMigrationsAndTheUnit)
{
    std::set<std::string> expected {cDaemon, cUnit};
    // Every migration file of the source tree except .gitkeep must arrive under the installed
    // migration directory, and nothing else may appear besides the daemon and the unit.
    for (const auto& entry : fsys::directory_iterator(CM_MIGRATION_SOURCE)) {
        if (entry.path().filename() != ".gitkeep") {
            expected.insert(cMigrations + "/" + entry.path().filename().string());
        }
    }
    std::set<std::string> files;
    for (const auto& entry : fsys::recursive_directory_iterator(sRoot->Path())) {
        // Symlinks and other special entries fail the test; regular files are collected by their
        // installed path, with the DESTDIR prefix cut off, for comparison with the expected set.
        EXPECT_TRUE(entry.is_directory() || entry.is_regular_file()) << entry.path() << ": neither file nor directory";
        if (entry.is_regular_file()) {
            files.insert(entry.path().string().substr(sRoot->Path().size()));
        }
    }
    EXPECT_EQ(files, expected);
    // The directory itself is what the configuration's default names, files or not.
    EXPECT_TRUE(fsys::is_directory(staged(cMigrations)));
    for (const auto& file : expected) {
        if (file.starts_with(cMigrations + "/")) {
            EXPECT_EQ(testing::ReadFile(staged(file)),
                testing::ReadFile(std::string(CM_MIGRATION_SOURCE) + file.substr(cMigrations.size())))
                << file;
        }
    }

    // The staged binary is run as it lies, outside a real root, so this also shows that it starts
    // there.
    auto version = testing::Run(staged(cDaemon), {"-version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, std::string("Version: ") + CM_VERSION + "\n");

    auto keys = unitKeys(testing::ReadFile(staged(cUnit)));
    EXPECT_EQ(keys["Type"], "notify");
    EXPECT_EQ(keys["Restart"], "on-failure");
    // The unit must start the installed daemon, not the staged one, with the installed config file
    // and -j.
    EXPECT_EQ(keys["ExecStart"], cDaemon + " -c " + CM_CONFIG_FILE + " -j");
    EXPECT_EQ(keys["StateDirectory"], "nuv/communicationmanager");
    // The state directory is the daemon's current directory: relative paths land there.
    EXPECT_EQ(keys["WorkingDirectory"], "%S/" + keys["StateDirectory"]);
}

// readelf's answer about an ELF file; the test fails when readelf can't read it.
std::string readelf(const std::vector<std::string>& args)
{
    auto res = testing::Run(CM_READELF, args);
    EXPECT_EQ(res.code, 0) << res.err;
    return res.out;
}

// The names of an ELF file's sections.
std::set<std::string> sections(const std::string& path)
{
    std::set<std::string> names;
    // Only section-table rows start with two blanks and '['; the first word after "] " is taken as
    // the section name.
    std::istringstream in(readelf({"-SW", path}));
    for (std::string line; std::getline(in, line);) {
        // "  [12] .text   PROGBITS ..."
        if (auto close = line.find("] "); line.find("  [") == 0 && close != std::string::npos) {
            std::istringstream rest(line.substr(close + 2));
            std::string name;
            rest >> name;
            names.insert(name);
        }
    }
    return names;
}

// The ten characters of "Build ID: " are skipped and the rest of that line is the ID; when readelf
// prints no such note the result is empty.
std::string buildID(const std::string& path)
{
    auto notes = readelf({"-n", path});
    auto at = notes.find("Build ID: ");
    if (at == std::string::npos) {
        return {};
    }
    return notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

TEST_F(Installed, DaemonIsStrippedWithItsDebugInfoBesideTheBuild)
{
    const auto installed = sections(staged(cDaemon));
    EXPECT_FALSE(installed.contains(".debug_info"));
    EXPECT_FALSE(installed.contains(".symtab"));
    ASSERT_TRUE(installed.contains(".gnu_debuglink"));
    // The debug link must name the separate debug file, so that a debugger can find it next to the
    // build.
    EXPECT_NE(readelf({"-p", ".gnu_debuglink", staged(cDaemon)}).find(fsys::path(CM_DEBUG_FILE).filename().string()),
        std::string::npos);

    ASSERT_TRUE(fsys::is_regular_file(CM_DEBUG_FILE));
    EXPECT_TRUE(sections(CM_DEBUG_FILE).contains(".debug_info"));
    // gdb and systemd-coredump match the two by it.
    const auto id = buildID(staged(cDaemon));
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(buildID(CM_DEBUG_FILE), id);
    // The installed daemon must be smaller than the unstripped one the build produced.
    EXPECT_LT(fsys::file_size(staged(cDaemon)), fsys::file_size(CM_DAEMON_BUILT));
}

TEST_F(Installed, DaemonStartsOnTheInstalledMigrationsAndNotifies)
{
    TempDir dir;
    auto iam = testing::IAMService::Start(dir.Path());
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();
    auto cfg = dir / "cm.cfg";
    // The config points the daemon at a private working directory and at the staged migrations,
    // and merges the IAM peer's settings into the same JSON object.
    testing::WriteFile(cfg, R"({"workingDir": ")" + (dir / "work") + R"(", "migration": {"migrationPath": ")"
                                + staged(cMigrations) + R"("}, )" + (*iam)->ConfigJSON() + "}");

    testing::NotifySocket notify(dir / "notify");
    testing::Process p(staged(cDaemon), {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    // Readiness must arrive within a minute; SIGTERM must then bring STOPPING=1, a zero exit and a
    // database file in the working directory.
    ASSERT_EQ(notify.Receive(60s), "READY=1") << p.Stdout();
    p.Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(60s), "STOPPING=1") << p.Stdout();
    EXPECT_EQ(p.Wait(), 0) << p.Stdout();
    EXPECT_TRUE(fsys::is_regular_file(dir / "work/communicationmanager.db")) << p.Stdout();
}

TEST_F(Installed, SystemdAcceptsTheUnit)
{
    auto analyze = findProgram("systemd-analyze");
    if (analyze.empty()) {
        // In CI a missing tool fails the test; elsewhere the test is only skipped.
        if (testing::InCI()) {
            FAIL() << "systemd-analyze is missing: install systemd";
        }
        GTEST_SKIP() << "systemd-analyze is missing: install systemd";
    }
    const auto unit = testing::ReadFile(staged(cUnit));
    // verify checks that ExecStart names an executable: outside a real root that
    // is the staged daemon. The other cases show that the check can refuse.
    const auto staging = replaced(unit, "ExecStart=" + cDaemon, "ExecStart=" + staged(cDaemon));
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Each refusal case changes one thing in the accepted text, so a refusal can be traced to that
    // change.
    const Case cases[] = {
        {"as installed", staging, true},
        {"a misspelt service type", replaced(staging, "Type=notify", "Type=notfy"), false},
        {"an unknown key", staging + "Restarts=always\n", false},
        {"a daemon that is not there", replaced(staging, staged(cDaemon), staged(cDaemon) + ".missing"), false},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered directory, so every file keeps the same unit file name.
        auto path = dir / (std::to_string(n++) + "/communicationmanager.service");
        testing::WriteFile(path, c.text);
        auto res = testing::Run(analyze, {"verify", path}, {}, 2min);
        // Warnings leave the exit code 0: any complaint counts as a refusal.
        bool accepted = res.code == 0 && res.out.empty() && res.err.empty();
        EXPECT_EQ(accepted, c.accepted) << res.code << "\n" << res.out << res.err;
    }
}

} // namespace
} // namespace nuv::deploy
