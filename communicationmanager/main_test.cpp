// The daemon's command line and lifecycle, tested against the real binary.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/mounts.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::communicationmanager {
namespace {

using testing::Process;
namespace proc = nuv::testing;
using testing::TempDir;

const std::string cBinary = CM_DAEMON_BINARY;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A systemd notification socket: the daemon's sd_notify writes here.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path)
    {
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ADD_FAILURE() << "can't bind notify socket";
        }
        timeval tv {10, 0};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~NotifySocket() { close(mFd); }

    std::string Receive()
    {
        char buf[256];
        auto n = recv(mFd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
    int mFd = -1;
};

std::string writeConfig(const TempDir& dir, const std::string& workingDir)
{
    std::filesystem::create_directories(dir / "migration");
    auto path = dir / "cm.cfg";
    testing::WriteFile(path,
        R"({"workingDir": ")" + workingDir + R"(", "migration": {"migrationPath": ")" + (dir / "migration") + R"("}})");
    return path;
}

TEST(Daemon, FlagsThatEndAtOnce)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out; // exact standard output when not empty
        std::string err; // part of standard error or output
    };
    const Case cases[] = {
        {{"-version", "-c", dir / "missing.cfg"}, 0, std::string("Version: ") + CM_VERSION + "\n", ""},
        {{"--version"}, 0, std::string("Version: ") + CM_VERSION + "\n", ""},
        {{"-h"}, 0, "", "path to config file (default \"nuv_communicationmanager.cfg\")"},
        {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
        {{"-c"}, 2, "", "flag needs an argument: -c"},
        {{"-v", "verbose"}, 1, "", "Error: not a valid log Level: \\\"verbose\\\""},
        {{"-v=WARNING", "-c", dir / "missing.cfg"}, 1, "", "Can't parse config: "},
        {{"-c", dir / "missing.cfg"}, 1, "", "level=fatal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto res = proc::Run(cBinary, c.args);
        EXPECT_EQ(res.code, c.code) << res.out << res.err;
        if (!c.out.empty()) {
            EXPECT_EQ(res.out, c.out);
        }
        EXPECT_TRUE(contains(res.out + res.err, c.err)) << res.out << res.err;
    }
}

TEST(Daemon, Reset)
{
    TempDir dir;
    // A working directory that does not exist resets fine.
    auto res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, dir / "nowhere")});
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_TRUE(contains(res.out, "Cleanup working directory"));
    EXPECT_TRUE(contains(res.out, "CM reset successfully"));

    std::filesystem::create_directories(dir / "work/download");
    res = proc::Run(cBinary, {"--reset", "--c=" + writeConfig(dir, dir / "work")});
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "work"));

    res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, "/")});
    EXPECT_EQ(res.code, 1) << res.out;
    EXPECT_TRUE(contains(res.out, "Can't perform reset: refusing to remove working directory /")) << res.out;
}

TEST(Daemon, StartsNotifiesAndStopsOnSignal)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");

    struct Case {
        int sig;
        bool listening; // else the notification socket names nothing: a real failure
    };
    for (auto c : {Case {SIGTERM, true}, Case {SIGINT, false}}) {
        int sig = c.sig;
        SCOPED_TRACE(sig);
        auto socketPath = dir / ("notify" + std::to_string(sig));
        std::optional<NotifySocket> notify;
        if (c.listening) {
            notify.emplace(socketPath);
        }
        Process p(cBinary, {"-c", cfg, "-v", "debug"}, {{"NOTIFY_SOCKET", socketPath}});
        if (c.listening) {
            EXPECT_EQ(notify->Receive(), "READY=1");
        } else {
            EXPECT_TRUE(p.WaitForOutput("level=error msg=\"Can't notify systemd: ")) << p.Stdout();
        }
        p.Signal(sig);
        p.Signal(sig); // a second signal changes nothing
        auto code = p.Wait();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << p.Stdout();
        auto out = p.Stdout();
        EXPECT_TRUE(contains(out, "msg=\"Start communication manager\" configFile=" + cfg + " version=" + CM_VERSION))
            << out;
        EXPECT_EQ(contains(out, "Can't notify systemd"), !c.listening) << out;
        if (sig == SIGTERM) {
            EXPECT_TRUE(contains(out, "Create config table")) << out;
        } else {
            EXPECT_TRUE(contains(out, "No migration needed. db version is: 0")) << out;
        }
    }
    testing::SqliteConn db(dir / "work/communicationmanager.db");
    EXPECT_EQ(db.Column("PRAGMA journal_mode"), std::vector<std::string> {"wal"});
    EXPECT_EQ(db.VersionRows(), std::vector<std::string> {"0/0"});
    EXPECT_EQ(db.Column("SELECT count(*) FROM config"), std::vector<std::string> {"1"});
    EXPECT_TRUE(std::filesystem::exists(dir / "work/migration"));
}

TEST(Daemon, StoreThatCannotBeCreatedEndsStartUp)
{
    TempDir dir;
    testing::WriteFile(dir / "file", "");
    auto res = proc::Run(cBinary, {"-c", writeConfig(dir, dir / "file/work")});
    EXPECT_EQ(res.code, 1);
    EXPECT_TRUE(contains(res.out, "Can't create DB: ")) << res.out;
    EXPECT_TRUE(contains(res.out, "Cleanup working directory")) << res.out;
    EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't create communication manager: ")) << res.out;
    EXPECT_EQ(res.out.find("Can't create DB: "), res.out.rfind("Can't create DB: ")) << "one reset only";
}

TEST(Daemon, JournalModeWritesNothingToStandardOutput)
{
    TempDir dir;
    auto res = proc::Run(cBinary, {"-j", "-c", dir / "missing.cfg"});
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, "");
}

std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The kernel would see "<dir>/srv/x\0/wd" as <dir>/srv/x: the daemon must not
// get as far as any file-system call with it, reset or not.
TEST(Daemon, WorkingDirWithNulReachesNothing)
{
    TempDir dir;
    testing::WriteFile(dir / "srv/x/keep", "x");
    testing::WriteFile(dir / "srv/x/wd/file", "w");
    testing::WriteFile(dir / "srv/y/keep", "y");
    const auto before = listing(dir / "srv");
    auto cfg = writeConfig(dir, dir / "srv/x" + "\\u0000/wd");

    for (const auto& args : {std::vector<std::string> {"-reset", "-c", cfg}, std::vector<std::string> {"-c", cfg}}) {
        SCOPED_TRACE(args[0]);
        auto res = proc::Run(cBinary, args);
        EXPECT_EQ(res.code, 1) << res.out;
        EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't parse config: path \\\"" + (dir / "srv/x")
                        + "\\\\0/wd\\\" contains a NUL byte at \\\"workingDir\\\""))
            << res.out;
        EXPECT_FALSE(contains(res.out, "Cleanup working directory")) << res.out;
        EXPECT_EQ(listing(dir / "srv"), before);
        EXPECT_EQ(testing::ReadFile(dir / "srv/x/keep"), "x");
    }
}

TEST(Daemon, ConfigurationIsReadUpToALimit)
{
    TempDir dir;
    auto big = dir / "big.cfg";
    testing::WriteFile(big, "{}" + std::string(2 << 20, ' '));
    for (const std::string& path : {big, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto res = proc::Run(cBinary, {"-c", path});
        EXPECT_EQ(res.code, 1) << res.out;
        EXPECT_TRUE(contains(res.out,
            "level=fatal msg=\"Can't parse config: read " + path + ": file is too large (more than 1048576 bytes)"))
            << res.out;
    }
}

TEST(Daemon, ResetStaysOnItsMount)
{
    NUV_ENTER_PRIVATE_MOUNTS();
    TempDir dir;
    testing::Mounts mounts; // the daemon runs in the test's mount namespace
    testing::WriteFile(dir / "outside/keep", "o");
    auto work = dir / "work";
    testing::WriteFile(work + "/download/file", "w");
    ASSERT_EQ(mounts.Bind(dir / "outside", work + "/bound"), "");

    auto res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, work)});
    EXPECT_EQ(res.code, 1) << res.out;
    EXPECT_TRUE(contains(
        res.out, "Can't perform reset: can't remove " + work + ": " + work + "/bound is a mount point"))
        << res.out;
    EXPECT_EQ(testing::ReadFile(dir / "outside/keep"), "o");
    EXPECT_EQ(listing(work), (std::vector<std::string> {"bound", "bound/keep"}));

    // A working directory on a partition of its own is emptied and stays.
    auto part = dir / "part";
    ASSERT_EQ(mounts.Tmpfs(part), "");
    testing::WriteFile(part + "/download/file", "w");
    res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, part)});
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_TRUE(contains(res.out, "CM reset successfully")) << res.out;
    EXPECT_EQ(listing(part), std::vector<std::string> {});
}

} // namespace
} // namespace nuv::communicationmanager
