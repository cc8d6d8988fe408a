// The daemon's command line and lifecycle, tested against the real binary.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/broker.hpp"
#include "testing/iampeer.hpp"
#include "testing/mounts.hpp"
#include "testing/notify.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::communicationmanager {
namespace {

using testing::NotifySocket;
using testing::Process;
namespace proc = nuv::testing;
using testing::TempDir;

// Every test runs this binary as a separate process, so what is checked is its exit code, its
// output and the files it leaves, never state inside the test process.
const std::string cBinary = CM_DAEMON_BINARY;

// Substring test behind almost every output check; an empty part is found at position zero, so a
// case that expects nothing in particular passes this check whatever was printed.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The IAM service that the daemons of these tests reach, started on first use
// and stopped once every test of the program has run.
class DaemonIAM : public ::testing::Environment {
public:
    // Starts the shared IAM service on the first call and hands every later call the same
    // configuration text. A failed start records a test failure and returns the member as it
    // stands. sService stays null then, so the next call tries again.
    static const std::string& ConfigJSON()
    {
        // Null means either the first use or an earlier start that failed.
        if (!sService) {
            // The directory lives as long as the service, since the service's files sit under it
            // until TearDown.
            sDir = std::make_unique<TempDir>();
            auto iam = testing::IAMService::Start(sDir->Path());
            if (!iam) {
                ADD_FAILURE() << "IAM test peer: " << iam.error().Message();
                return sJSON;
            }
            // Moved into the static only after a successful start, so the null check above still
            // tells a working service from none.
            sService = std::move(*iam);
            sJSON = sService->ConfigJSON();
        }
        return sJSON;
    }

    // Runs once, after every test of the program. The service is dropped before its directory, so
    // it stops before the files it uses are removed.
    void TearDown() override
    {
        sService.reset();
        sDir.reset();
    }

private:
    // Static inline members: one service and one directory shared by all tests that take the
    // default configuration.
    static inline std::unique_ptr<TempDir> sDir;
    static inline std::unique_ptr<testing::IAMService> sService;
    static inline std::string sJSON;
};
// Registered during static initialisation, so the environment is in place before gtest runs any
// test; gtest owns the object, and the pointer is kept only so the call has somewhere to go.
[[maybe_unused]] const auto* const cDaemonIAM = ::testing::AddGlobalTestEnvironment(new DaemonIAM);

// iam: the configuration members that name the IAM service (and its CA).
std::string writeConfig(
    const TempDir& dir, const std::string& workingDir, const std::string& iam = DaemonIAM::ConfigJSON())
{
    // The configuration points migrationPath at this directory.
    // StoreFaultsBesideTheContentDeleteNothing renames it away to make one of its faults.
    std::filesystem::create_directories(dir / "migration");
    // Always the same name inside dir, so each call overwrites the configuration an earlier call
    // in the same directory wrote.
    auto path = dir / "cm.cfg";
    // Built by plain concatenation: paths go in without JSON escaping, and
    // WorkingDirWithNulReachesNothing uses that to pass an escape sequence through. With an empty
    // iam no comma is added, giving {"workingDir": "<work>", "migration": {"migrationPath":
    // "<dir>/migration"}}.
    testing::WriteFile(path, R"({"workingDir": ")" + workingDir + R"(", "migration": {"migrationPath": ")"
                                 + (dir / "migration") + R"("})" + (iam.empty() ? "" : ", " + iam) + "}");
    return path;
}

// Each case runs the daemon to its end: flags that print and leave, flags that fail to parse, a
// log level that fails to parse, and a configuration that cannot be read.
TEST(Daemon, FlagsThatEndAtOnce)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out; // exact standard output when not empty
        std::string err; // part of standard error or output
    };
    // -version wins over a missing configuration because main checks it before loading any. Parse
    // errors of the flags themselves exit with 2. A bad -v value exits with 1 before the
    // configuration is read. -v=WARNING is accepted and the run then fails on the configuration,
    // which logs at fatal.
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
        // The first argument serves as the case's label in failure messages.
        SCOPED_TRACE(c.args[0]);
        auto res = proc::Run(cBinary, c.args);
        EXPECT_EQ(res.code, c.code) << res.out << res.err;
        if (!c.out.empty()) {
            EXPECT_EQ(res.out, c.out);
        }
        // Searched in both streams together, because the help text and the errors may go to either
        // one.
        EXPECT_TRUE(contains(res.out + res.err, c.err)) << res.out << res.err;
    }
}

TEST(Daemon, Reset)
{
    TempDir dir;
    // A working directory that does not exist resets fine.
    auto res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, dir / "nowhere")});
    EXPECT_EQ(res.code, 0) << res.out;
    // The clean-up line is logged even when there was nothing to remove.
    EXPECT_TRUE(contains(res.out, "Cleanup working directory"));
    EXPECT_TRUE(contains(res.out, "CM reset successfully"));

    std::filesystem::create_directories(dir / "work/download");
    // The double-dash forms and --c= are accepted just as the single-dash forms are.
    res = proc::Run(cBinary, {"--reset", "--c=" + writeConfig(dir, dir / "work")});
    EXPECT_EQ(res.code, 0) << res.out;
    // The whole working directory goes, not only what is inside it. Contrast ResetStaysOnItsMount,
    // where a directory that is a mount point is emptied and stays.
    EXPECT_FALSE(std::filesystem::exists(dir / "work"));

    // The root directory is refused as a working directory, and the reset exits with 1.
    res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, "/")});
    EXPECT_EQ(res.code, 1) << res.out;
    EXPECT_TRUE(contains(res.out, "Can't perform reset: refusing to remove working directory /")) << res.out;
}

TEST(Daemon, StartsNotifiesAndStopsOnSignal)
{
    TempDir dir;
    // A service of this test's own, so the names given here can be checked: unit-42 comes back as
    // the systemID in the log.
    auto iam = testing::IAMService::Start(dir.Path(), "cm", "unit-42");
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();
    auto cfg = writeConfig(dir, dir / "work", (*iam)->ConfigJSON());

    struct Case {
        int sig;
        bool listening; // else the notification socket names nothing: a real failure
    };
    // SIGTERM runs with a listening notification socket. SIGINT runs with a socket path that names
    // nothing, so sd_notify fails and main logs an error, yet the daemon still runs and stops with
    // 0.
    for (auto c : {Case {SIGTERM, true}, Case {SIGINT, false}}) {
        int sig = c.sig;
        SCOPED_TRACE(sig);
        // One path per signal, so the second case cannot find the socket the first one made.
        auto socketPath = dir / ("notify" + std::to_string(sig));
        // Held in an optional so that a listening socket exists only in the listening case.
        std::optional<NotifySocket> notify;
        if (c.listening) {
            notify.emplace(socketPath);
        }
        Process p(cBinary, {"-c", cfg, "-v", "debug"}, {{"NOTIFY_SOCKET", socketPath}});
        if (c.listening) {
            EXPECT_EQ(notify->Receive(), "READY=1");
        } else {
            // Nothing can receive READY=1 here, so the error line stands in as proof that start-up
            // has finished.
            EXPECT_TRUE(p.WaitForOutput("level=error msg=\"Can't notify systemd: ")) << p.Stdout();
        }
        p.Signal(sig);
        // By then StopSignals is in its Stopping phase, where a further stop signal is dropped.
        p.Signal(sig); // a second signal changes nothing
        if (c.listening) {
            EXPECT_EQ(notify->Receive(), "STOPPING=1");
        }
        auto code = p.Wait();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << p.Stdout();
        auto out = p.Stdout();
        EXPECT_TRUE(contains(out, "msg=\"Start communication manager\" configFile=" + cfg + " version=" + CM_VERSION))
            << out;
        EXPECT_EQ(contains(out, "Can't notify systemd"), !c.listening) << out;
        // Both cases use the same working directory, so the order matters. The SIGTERM run comes
        // first and creates the config table. The SIGINT run finds the store at version 0 and has
        // nothing to migrate.
        if (sig == SIGTERM) {
            EXPECT_TRUE(contains(out, "Create config table")) << out;
        } else {
            EXPECT_TRUE(contains(out, "No migration needed. db version is: 0")) << out;
        }
        // The IAM client came up over both links and read the system ID.
        EXPECT_TRUE(contains(out, "level=debug msg=\"Connected to IAM\"")) << out;
        EXPECT_TRUE(contains(out, "level=debug msg=\"Get system ID\" systemID=unit-42")) << out;
        EXPECT_TRUE(contains(out, "level=debug msg=\"Disconnected from IAM\"")) << out;
    }
    // Per start: the client's own certificate and the system ID, the service
    // manager controller's client certificate, the update manager server's
    // certificate, then the online certificate, asked by the connection loop.
    std::vector<std::string> calls;
    // The GetCert requests in the order they arrived, which lines them up with the GetCert entries
    // of Calls.
    auto certs = (*iam)->Peer().Requests<testing::iampb::GetCertRequest>("GetCert");
    size_t cert = 0;
    // Each GetCert call takes the next request by index, so its certificate type is added to the
    // call's name.
    for (const auto& call : (*iam)->Peer().Calls()) {
        calls.push_back(call.method == "GetCert" ? "GetCert " + certs.at(cert++).type() : call.method);
    }
    // Removed wherever they fall, so the list below holds only the calls that every start makes.
    std::erase(calls, "GetCert online");
    // Four calls per start, and two starts.
    EXPECT_EQ(calls, (std::vector<std::string> {"GetCert cm", "GetSystemInfo", "GetCert cm", "GetCert cm",
                         "GetCert cm", "GetSystemInfo", "GetCert cm", "GetCert cm"}));
    // Checked after both runs. The store uses WAL, has one version row of 0/0, and holds one
    // config row, so the second start added no second row.
    testing::SqliteConn db(dir / "work/communicationmanager.db");
    EXPECT_EQ(db.Column("PRAGMA journal_mode"), std::vector<std::string> {"wal"});
    EXPECT_EQ(db.VersionRows(), std::vector<std::string> {"0/0"});
    EXPECT_EQ(db.Column("SELECT count(*) FROM config"), std::vector<std::string> {"1"});
    EXPECT_TRUE(std::filesystem::exists(dir / "work/migration"));
}

// The search starts again one character after each match, so overlapping matches are counted:
// count("aaa", "aa") is 2. The tests use it to check that a line appears exactly once.
size_t count(const std::string& s, const std::string& part)
{
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) {
        ++n;
    }
    return n;
}

// A TCP listener on 127.0.0.1 that takes connections (the kernel completes
// them) and never answers.
class SilentPeer {
public:
    // sin_port is left at zero, so the kernel picks a free port, and getsockname reads it back.
    SilentPeer()
    {
        // Non-blocking, so that accept4 in Heard returns at once when no connection is pending.
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // A failure is only recorded; the test goes on, and mPort then holds whatever addr holds.
        if (bind(mFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(mFd, 16) != 0
            || getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "can't listen: " << std::strerror(errno);
        }
        mPort = ntohs(addr.sin_port);
    }
    // The accepted connections are closed too, which ends whatever the daemon was waiting for on
    // them.
    ~SilentPeer()
    {
        for (int fd : mPeers) {
            close(fd);
        }
        close(mFd);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    // A name rather than the address: it goes into the discovery answer and the discovery URL the
    // daemon resolves.
    std::string Host() const { return "localhost:" + std::to_string(mPort); }
    // True once a connection has sent something (a TLS client hello): its peer waits for the answer.
    bool Heard()
    {
        // Takes every pending connection. The loop ends at the first failure, which on this
        // non-blocking socket includes having nothing left to accept.
        while (true) {
            int fd = accept4(mFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            // Accepted connections stay open for the object's lifetime, so the daemon stays
            // connected and waiting.
            mPeers.push_back(fd);
        }
        char byte = 0;
        // MSG_PEEK leaves the byte where it is. A connection with nothing sent yet (-1 on this
        // non-blocking socket) or one already closed (0) counts as not heard.
        return std::ranges::any_of(mPeers, [&](int fd) { return recv(fd, &byte, 1, MSG_PEEK) > 0; });
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
    std::vector<int> mPeers;
};

// SIGTERM ends the daemon at once wherever its cloud link is: a discovery
// request or a broker handshake that gets no answer, a link that is up, the
// wait before the next attempt.
TEST(Daemon, StopsWithinTwoSecondsInEveryCloudState)
{
    // May be null when no broker could be started; only the connected case needs it.
    auto* broker = testing::Broker::Shared();
    enum class State { Discovery, Handshake, Connected, RetryWait };
    struct Case {
        const char* name;
        State state;
        std::string reached; // the log line of the state
    };
    const Case cases[] = {
        {"discovery request unanswered", State::Discovery, "msg=\"AMQP service discovery request\""},
        {"broker handshake unanswered", State::Handshake, "msg=\"Sender connection url\""},
        {"connected", State::Connected, "msg=\"Start AMQP receiver\""},
        {"waiting to reconnect", State::RetryWait, "level=debug msg=\"Retry connection in 10s\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a broker the connected case fails in CI and is skipped elsewhere.
        if (c.state == State::Connected && broker == nullptr) {
            if (proc::InCI()) {
                ADD_FAILURE() << "RabbitMQ: " << testing::Broker::StartError();
            } else {
                std::cout << "[ SKIPPED  ] " << c.name << ": RabbitMQ: " << testing::Broker::StartError() << "\n";
            }
            continue;
        }
        TempDir dir;
        SilentPeer silent;
        auto iam = testing::IAMService::Start(dir.Path(), "cm", "unit-9");
        ASSERT_TRUE(iam.has_value()) << iam.error().Message();
        // The broker's PKI is used when connected, otherwise one made for this case. The optional
        // keeps that one alive for the loop body, so the reference bound on the next line stays
        // valid.
        std::optional<testing::Pki> own;
        const auto& pki = c.state == State::Connected ? broker->PKI() : own.emplace(testing::Pki::Make());
        // The CA is appended to the file the IAM service names, so the daemon trusts the discovery
        // server and broker certificates this PKI issues.
        testing::WriteFile((*iam)->CAFile(), testing::ReadFile((*iam)->CAFile()) + pki.CAPEM());
        if (c.state == State::Connected) {
            ASSERT_FALSE(broker->DeclareQueue("daemon.stop"));
        }
        // Every state but the connected one points the daemon's broker at the silent peer, so its
        // handshake gets no answer.
        const std::string brokerHost = c.state == State::Connected ? broker->Host() : silent.Host();
        // Without a broker the silent peer never reads any credentials, so any values do.
        const std::string user = broker != nullptr ? broker->User() : "unit";
        const std::string password = broker != nullptr ? broker->Password() : "secret";
        // Answers every request with status 200, sending and receiving through brokerHost with the
        // same credentials and a receive queue of daemon.stop.
        testing::DiscoveryServer sd(pki.Server(), pki.CAPEM(), [&](const std::string&) {
            return std::pair {200,
                fmt::format(R"({{"version":1,"connection":{{"sendParams":{{"host":"{0}","user":"{1}","password":"{2}",
                    "exchange":{{"name":""}}}},"receiveParams":{{"host":"{0}","user":"{1}","password":"{2}",
                    "queue":{{"name":"daemon.stop"}}}}}}}})",
                    brokerHost, user, password)};
        });
        // Without an online certificate every attempt fails at once.
        if (c.state != State::RetryWait) {
            // The online certificate's issuer URI tells the daemon where to look for discovery. In
            // the discovery case it names the silent peer, so the discovery request gets no
            // answer.
            testing::CertOptions online;
            online.commonName = "unit-9";
            online.issuerAltURIs = {c.state == State::Discovery ? "https://" + silent.Host() + "/" : sd.URL()};
            (*iam)->Peer().SetCert("online", pki.Leaf(online).Write(dir.Path(), "online"));
        }

        Process p(cBinary, {"-c", writeConfig(dir, dir / "work", (*iam)->ConfigJSON()), "-v", "debug"});
        // Waits for the state's log line, so the signal lands in that state.
        ASSERT_TRUE(p.WaitForOutput(c.reached)) << p.Stdout();
        if (c.state == State::Discovery || c.state == State::Handshake) {
            // In the two unanswered states, also waits until the daemon has sent bytes to the
            // silent peer, so it is surely blocked awaiting an answer rather than still
            // connecting.
            ASSERT_TRUE(proc::Eventually([&] { return silent.Heard(); })) << p.Stdout();
        }
        // The time measured runs from the signal to the process's end.
        const auto start = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        // The bound lies far above the two-second limit, so a slow stop still shows up as a
        // measured time rather than as a missing exit code.
        auto code = p.Wait(std::chrono::seconds(30));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << "Stopped in " << took.count() << " ms: " << c.name << "\n";
        ::testing::Test::RecordProperty(std::string("stop ms: ") + c.name, static_cast<int>(took.count()));
        ASSERT_TRUE(code.has_value()) << p.Stdout();
        EXPECT_EQ(*code, 0) << p.Stdout();
        EXPECT_LT(took, std::chrono::seconds(2)) << p.Stdout();
        auto out = p.Stdout();
        EXPECT_TRUE(contains(out, "level=info msg=\"Close AMQP\"")) << out;
        if (c.state == State::RetryWait) {
            // One failed attempt and one connect line: the stop came during the wait, not after a
            // second attempt.
            EXPECT_EQ(count(out, "Can't connect to SD: "), 1u) << out;
            EXPECT_EQ(count(out, "msg=\"AMQP connect\""), 1u) << out;
        }
        if (c.state == State::Connected) {
            (void)broker->DeleteQueue("daemon.stop");
        }
    }
}

TEST(Daemon, ConnectsToTheCloudDispatchesAndReconnectsAfterABrokerRestart)
{
    NUV_NEED_BROKER(broker);
    TempDir dir;
    auto iam = testing::IAMService::Start(dir.Path(), "cm", "unit-7");
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();
    // The daemon trusts the IAM service's CA and the cloud's.
    testing::WriteFile((*iam)->CAFile(), testing::ReadFile((*iam)->CAFile()) + broker->PKI().CAPEM());
    // The queue the daemon receives from, named in the discovery answer below.
    ASSERT_FALSE(broker->DeclareQueue("daemon.in"));

    int requests = 0;
    testing::DiscoveryServer sd(broker->PKI().Server(), broker->PKI().CAPEM(), [&](const std::string& request) {
        ++requests;
        // Each discovery request must carry the system ID the daemon read from IAM.
        EXPECT_TRUE(contains(request, R"("systemId":"unit-7")")) << request;
        return std::pair {
            200, fmt::format(R"({{"version":1,"connection":{{"sendParams":{{"host":"{0}","user":"{1}","password":"{2}",
                "exchange":{{"name":""}}}},"receiveParams":{{"host":"{0}","user":"{1}","password":"{2}",
                "queue":{{"name":"daemon.in"}}}}}}}})",
                     broker->Host(), broker->User(), broker->Password())};
    });
    testing::CertOptions online;
    online.commonName = "unit-7";
    // Nothing listens on port 1, so the first URI fails and the daemon goes on to the second: one
    // SD failure, as checked after it connects.
    online.issuerAltURIs = {"https://localhost:1/", sd.URL()};
    (*iam)->Peer().SetCert("online", broker->PKI().Leaf(online).Write(dir.Path(), "online"));

    auto cfg = writeConfig(dir, dir / "work", (*iam)->ConfigJSON());
    Process p(cBinary, {"-c", cfg, "-v", "debug"});
    ASSERT_TRUE(p.WaitForOutput("msg=\"Start AMQP receiver\"")) << p.Stdout();
    EXPECT_EQ(count(p.Stdout(), "Can't connect to SD: "), 1u); // the first URL answers nothing
    // A message in the header layout the daemon accepts. The log line below shows it was received
    // and dispatched.
    ASSERT_FALSE(broker->Publish("daemon.in",
        R"({"header":{"version":4,"systemId":"unit-7","messageType":"stateAcceptance"},"data":{"serviceId":"s1","result":"accepted"}})"));
    ASSERT_TRUE(p.WaitForOutput("msg=\"Receive state acceptance message\" serviceID=s1 result=accepted")) << p.Stdout();

    // Stopping the broker must surface as a warning, and starting it again must lead to a second
    // receiver start.
    ASSERT_FALSE(broker->Stop());
    ASSERT_TRUE(p.WaitForOutput("level=warning msg=\"AMQP error: ")) << p.Stdout();
    ASSERT_FALSE(broker->Start());
    ASSERT_TRUE(nuv::testing::Eventually(
        [&] {
            (void)p.WaitForOutput("\x01", std::chrono::milliseconds(200)); // collects what came
            // Two receiver starts mean the daemon has reconnected. The limit of 120 s leaves room
            // for its retry waits.
            return count(p.Stdout(), "msg=\"Start AMQP receiver\"") >= 2;
        },
        std::chrono::seconds(120)))
        << p.Stdout();

    p.Signal(SIGTERM);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << p.Stdout();
    (void)broker->DeleteQueue("daemon.in");
}

TEST(Daemon, WorkingDirectoryThatCannotBeCreatedEndsStartUp)
{
    TempDir dir;
    // A regular file stands where a directory is needed, so the working directory under it cannot
    // be created.
    testing::WriteFile(dir / "file", "");
    auto res = proc::Run(cBinary, {"-c", writeConfig(dir, dir / "file/work")});
    EXPECT_EQ(res.code, 1);
    EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't create communication manager: ")) << res.out;
    EXPECT_TRUE(contains(res.out, "Not a directory")) << res.out;
    // Failing to create the directory does not lead to a reset.
    EXPECT_FALSE(contains(res.out, "Cleanup working directory")) << res.out;
}

// Every entry below root with its size and change time: what "touches nothing" compares.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // lstat describes a symlink itself, not its target. The change time moves on any write,
        // chmod or rename, so two equal maps mean no entry was changed, added or removed.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        entries[entry.path()] = fmt::format("{} {}.{}", st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    return entries;
}

// Starts the daemon on cfg, waits for READY=1, and stops it with SIGTERM.
void runOnce(const TempDir& dir, const std::string& cfg, const std::string& name)
{
    // One socket per name, so that several runs in the same directory do not share a path.
    NotifySocket notify(dir / ("notify-" + name));
    Process p(cBinary, {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    // READY=1 is sent only after newCommunicationManager has returned, so the store exists by
    // then.
    ASSERT_EQ(notify.Receive(), "READY=1") << p.Stdout();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Stdout();
}

TEST(Daemon, BrokenStoreIsResetOnceAndStarts)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    // The first run leaves a working store that the next lines then spoil.
    runOnce(dir, cfg, "first");
    // 8192 bytes of 'x' carry no SQLite header, so opening the store reports "file is not a
    // database".
    testing::WriteFile(dir / "work/communicationmanager.db", std::string(8192, 'x'));
    // Shows that the reset removed the whole working directory, not only the store.
    testing::WriteFile(dir / "work/download/part", "x");

    NotifySocket notify(dir / "notify");
    Process p(cBinary, {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    ASSERT_EQ(notify.Receive(), "READY=1") << p.Stdout();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Stdout();
    auto out = p.Stdout();
    // The broken store is logged as an error rather than as a fatal line. The reset hook empties
    // the directory, and start-up goes on to a fresh store with its one config row.
    EXPECT_TRUE(contains(out, "level=error msg=\"Can't create DB: database is broken: ")) << out;
    EXPECT_TRUE(contains(out, "file is not a database")) << out;
    EXPECT_TRUE(contains(out, "Cleanup working directory")) << out;
    EXPECT_FALSE(std::filesystem::exists(dir / "work/download/part"));
    testing::SqliteConn db(dir / "work/communicationmanager.db");
    EXPECT_EQ(db.Column("SELECT count(*) FROM config"), std::vector<std::string> {"1"});
}

// Faults beside the store's content end start-up with exit code 1 and leave
// the working directory as it was, so that the next start can succeed.
TEST(Daemon, StoreFaultsBesideTheContentDeleteNothing)
{
    // Empty when mounts can be made here, else the reason they can't, which the mount cases pass
    // on so that they are reported as not run.
    const auto mountsWhy = testing::Mounts::Enter(); // the daemon runs in the test's mount namespace
    struct Case {
        const char* name;
        bool tmpfs; // the working directory lies on a small file system of its own
        std::function<std::string(const TempDir&, testing::Mounts&)> fault; // "" or why the case can't run here
        std::function<void(const TempDir&, testing::Mounts&)> undo;
        const char* error;
    };
    const auto db = [](const TempDir& d) { return d / "work/communicationmanager.db"; };
    // Each fault leaves the store's content whole but keeps the daemon from using it: an immutable
    // file, a read-only bind of the working directory over itself, a migration directory that is
    // gone, and a file system with no space left.
    std::vector<Case> cases = {
        {"immutable store", false,
            [&](const TempDir& d, testing::Mounts&) { return testing::SetImmutable(db(d), true); },
            [&](const TempDir& d, testing::Mounts&) { EXPECT_EQ(testing::SetImmutable(db(d), false), ""); },
            "is read-only"},
        {"read-only mount", false,
            [&](const TempDir& d, testing::Mounts& m) {
                // Binds the working directory over itself; the case's name and expected error show
                // it is read-only.
                return mountsWhy.empty() ? m.Bind(d / "work", d / "work", true) : mountsWhy;
            },
            [](const TempDir& d, testing::Mounts& m) { EXPECT_EQ(m.Unmount(d / "work"), ""); }, "is read-only"},
        {"missing migration directory", false,
            [](const TempDir& d, testing::Mounts&) {
                // Renamed rather than deleted, so that undo can put it back.
                std::filesystem::rename(d / "migration", d / "migration.away");
                return std::string();
            },
            [](const TempDir& d, testing::Mounts&) { std::filesystem::rename(d / "migration.away", d / "migration"); },
            "migration"},
        {"full file system", true,
            [](const TempDir& d, testing::Mounts&) {
                // Fills the 1 MiB file system that the working directory lies on in this case.
                testing::FillFileSystem(d / "small");
                return std::string();
            },
            [](const TempDir& d, testing::Mounts&) { std::filesystem::remove(d / "small/filler"); }, "disk I/O error"},
    };
    // Only as non-root, since root writes a file without write permission all the same.
    if (::geteuid() != 0) {
        // Root writes such a file all the same; the immutable one stands for it there.
        cases.push_back({"store without write permission", false,
            [&](const TempDir& d, testing::Mounts&) {
                // Sets the permissions to owner_read alone, so every write bit is gone.
                std::filesystem::permissions(db(d), std::filesystem::perms::owner_read);
                return std::string();
            },
            [&](const TempDir& d, testing::Mounts&) {
                // perm_options::add gives back only the write bit and leaves read in place.
                std::filesystem::permissions(
                    db(d), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
            },
            "is read-only"});
    }

    // Each case gets a fresh directory and its own Mounts, so no fault carries over to the next
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::Mounts mounts;
        auto work = dir / "work";
        if (c.tmpfs) {
            // 1 << 20 is 1 MiB, small enough to fill quickly.
            auto why = mountsWhy.empty() ? mounts.Tmpfs(dir / "small", 1 << 20) : mountsWhy;
            if (!why.empty()) {
                testing::CannotRun(c.name, why);
                continue;
            }
            work = dir / "small/work";
            // dir/work becomes a symlink to the real directory, so db(d) and the download path
            // stay the same in every case while the configuration names the real path.
            std::filesystem::create_directory_symlink(work, dir / "work");
        }
        auto cfg = writeConfig(dir, work);
        runOnce(dir, cfg, "first");
        testing::WriteFile(dir / "work/download/part", "downloaded");
        // Read before the fault, so the store's bytes can be compared afterwards.
        const auto before = testing::ReadFile(db(dir));
        // A case that cannot run here leaves before the daemon starts, and its undo is not called.
        if (auto why = c.fault(dir, mounts); !why.empty()) {
            testing::CannotRun(c.name, why);
            continue;
        }

        auto res = proc::Run(cBinary, {"-c", cfg});
        // Undone right after the run, before the checks, so that the re-run below finds the cause
        // gone.
        c.undo(dir, mounts);
        EXPECT_EQ(res.code, 1) << res.out;
        EXPECT_TRUE(contains(res.out, "level=error msg=\"Can't create DB: ")) << res.out;
        EXPECT_TRUE(contains(res.out, c.error)) << res.out;
        EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't create communication manager: ")) << res.out;
        EXPECT_FALSE(contains(res.out, "Cleanup working directory")) << res.out;
        EXPECT_TRUE(std::filesystem::exists(dir / "work/download/part"));
        // Neither the store nor the download was touched: no reset ran.
        EXPECT_EQ(testing::ReadFile(db(dir)), before);

        // The cause gone, the store is there as it was.
        runOnce(dir, cfg, "again");
        EXPECT_TRUE(std::filesystem::exists(dir / "work/download/part"));
    }
}

// Another process holds the store for longer than the busy timeout (60 s).
TEST(Daemon, LockedStoreDeletesNothing)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    // The first run leaves a store for the lock to be taken on.
    runOnce(dir, cfg, "first");
    testing::WriteFile(dir / "work/download/part", "downloaded");
    // Read before the lock is taken: closing any descriptor of the file would
    // drop this process's locks on it.
    const auto before = testing::ReadFile(dir / "work/communicationmanager.db");
    testing::SqliteConn locker(dir / "work/communicationmanager.db");
    // An exclusive lock held by this process until locker goes out of scope at the end of the
    // test.
    ASSERT_EQ(locker.Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"), SQLITE_OK);

    // The bound lies well above the 60 s busy timeout the daemon waits out before it fails.
    auto res = proc::Run(cBinary, {"-c", cfg}, {}, std::chrono::seconds(120));
    EXPECT_EQ(res.code, 1) << res.out;
    EXPECT_TRUE(contains(res.out, "level=error msg=\"Can't create DB: ")) << res.out;
    EXPECT_TRUE(contains(res.out, "database is locked")) << res.out;
    EXPECT_FALSE(contains(res.out, "Cleanup working directory")) << res.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "work/download/part"));
    EXPECT_EQ(testing::ReadFile(dir / "work/communicationmanager.db"), before);
}

// A start-up that waits can still be stopped, at once and with nothing reset.
TEST(Daemon, StopDuringStartUp)
{
    struct Case {
        const char* name;
        int sig;
        bool fifo; // else the store is locked by another process
    };
    // Start-up is blocked in two ways, by reading a FIFO and by waiting on a locked store, and
    // each is stopped with a different signal.
    for (auto c : {Case {"configuration that is a FIFO", SIGTERM, true}, Case {"locked store", SIGINT, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto cfg = writeConfig(dir, dir / "work");
        std::optional<testing::SqliteConn> locker;
        int writer = -1;
        // An optional, because each case builds the process differently and only after its own
        // set-up.
        std::optional<Process> p;
        if (c.fifo) {
            auto fifo = dir / "cm.fifo";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            // The daemon's open of the FIFO for reading blocks until a writer appears.
            p.emplace(cBinary, std::vector<std::string> {"-c", fifo});
            // Opening our end succeeds once the daemon waits on the other; it
            // then waits for the text, which never comes.
            ASSERT_TRUE(proc::Eventually([&] {
                // A non-blocking open for writing fails while no reader has the FIFO open, so this
                // succeeds only once the daemon is waiting in its open.
                writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            }));
        } else {
            // Needs a store first, so that the lock below has something to hold.
            runOnce(dir, cfg, "first");
            locker.emplace(dir / "work/communicationmanager.db");
            ASSERT_EQ(locker->Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"), SQLITE_OK);
            p.emplace(cBinary, std::vector<std::string> {"-c", cfg, "-v", "debug"});
            // Once this line appears, the daemon is waiting on the locked store.
            ASSERT_TRUE(p->WaitForOutput("msg=\"Open database\"")) << p->Stdout();
        }
        // Taken while the daemon is blocked, so whatever it wrote before counts as the baseline;
        // what is checked is that stopping changes nothing.
        const auto before = snapshot(dir.Path());

        // Still in the Starting phase, where StopSignals logs and calls _exit(0).
        p->Signal(c.sig);
        auto code = p->Wait(std::chrono::seconds(10));
        // The writer is closed only after the wait, so the daemon cannot read an end of file and
        // go on before the signal has ended it.
        if (writer >= 0) {
            ::close(writer);
        }
        ASSERT_TRUE(code.has_value()) << "not stopped in time: " << p->Stdout();
        EXPECT_EQ(*code, 0) << p->Stdout();
        EXPECT_TRUE(contains(p->Stdout(), "msg=\"Stop communication manager: ")) << p->Stdout();
        EXPECT_FALSE(contains(p->Stdout(), "Cleanup working directory")) << p->Stdout();
        // Nothing in the test directory changed, not even a change time.
        EXPECT_EQ(snapshot(dir.Path()), before);
    }
}

TEST(Daemon, OneDaemonPerWorkingDirectory)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    NotifySocket notify(dir / "notify");
    // The first daemon holds the lock of the working directory until it stops.
    Process first(cBinary, {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    ASSERT_EQ(notify.Receive(), "READY=1") << first.Stdout();
    const auto before = snapshot(dir / "work");
    // Both the second daemon and the reset name the lock holder's pid.
    const auto inUse = "working directory " + dir / "work" + " is in use by another communication manager (pid "
                     + std::to_string(first.Pid()) + ")";

    auto second = proc::Run(cBinary, {"-c", cfg});
    EXPECT_EQ(second.code, 1) << second.out;
    EXPECT_TRUE(contains(second.out, "level=fatal msg=\"Can't create communication manager: " + inUse)) << second.out;
    // The second daemon fails before it opens the store.
    EXPECT_FALSE(contains(second.out, "Open database")) << second.out;

    // TakeExisting in main refuses while the first daemon holds the lock, so the reset removes
    // nothing.
    auto reset = proc::Run(cBinary, {"-reset", "-c", cfg});
    EXPECT_EQ(reset.code, 1) << reset.out;
    EXPECT_TRUE(contains(reset.out, "level=error msg=\"Can't perform reset: " + inUse)) << reset.out;
    EXPECT_FALSE(contains(reset.out, "Cleanup working directory")) << reset.out;
    EXPECT_EQ(snapshot(dir / "work"), before) << "the second daemon or the reset touched the working directory";

    // Once the first daemon has stopped the lock is free, and the same reset succeeds and removes
    // the directory.
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Stdout();
    reset = proc::Run(cBinary, {"-reset", "-c", cfg});
    EXPECT_EQ(reset.code, 0) << reset.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "work"));
}

TEST(Daemon, RaisesItsDescriptorLimitToTheHardOne)
{
    // Every client of the file server and every gRPC stream costs descriptors;
    // a soft limit below the hard one would let a few hundred peers starve the rest.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With a hard limit of 256 or less, raising the soft limit to it would show nothing.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) {
        GTEST_FAIL() << "the hard descriptor limit " << saved.rlim_max << " leaves nothing to raise";
    }
    rlimit low = saved;
    // Lowered in the test process, so the daemon inherits a soft limit of 256 when it starts.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    NotifySocket notify(dir / "notify");
    Process daemon(cBinary, {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    // Restored once the process is spawned, so the rest of the test process keeps its own limit;
    // the daemon keeps what it inherited.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(notify.Receive(), "READY=1") << daemon.Stdout();

    rlimit seen {};
    // Reads the daemon's own limits. After start-up the soft one must equal the hard one.
    ASSERT_EQ(::prlimit(daemon.Pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
    EXPECT_EQ(seen.rlim_max, saved.rlim_max);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Stdout() << daemon.Stderr();
}

TEST(Daemon, OutputToAClosedPipe)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    NotifySocket notify(dir / "notify");
    // As with `communicationmanager | head -1`: the reader is gone, every log line meets a closed pipe.
    Process p(cBinary, {"-c", cfg, "-v", "debug"}, {{"NOTIFY_SOCKET", notify.Path()}});
    // Every later write to standard output meets a pipe with no reader. With SIGPIPE ignored it
    // fails instead of ending the daemon.
    p.CloseStdout();
    ASSERT_EQ(notify.Receive(), "READY=1");
    p.Signal(SIGTERM); // its stop line goes to the closed pipe too
    // Exit code 0 shows no SIGPIPE ended the daemon, and the config row below shows its store was
    // still written.
    EXPECT_EQ(p.Wait(), 0);
    testing::SqliteConn db(dir / "work/communicationmanager.db");
    EXPECT_EQ(db.Column("SELECT count(*) FROM config"), std::vector<std::string> {"1"});
}

TEST(Daemon, OtherSignalsChangeNothing)
{
    TempDir dir;
    auto cfg = writeConfig(dir, dir / "work");
    NotifySocket notify(dir / "notify");
    Process p(cBinary, {"-c", cfg}, {{"NOTIFY_SOCKET", notify.Path()}});
    ASSERT_EQ(notify.Receive(), "READY=1") << p.Stdout();

    // Sent while the daemon runs: none of them may end it.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
        p.Signal(sig);
    }
    // Whether each lands during the shutdown or just before it, none may end
    // the daemon early nor start a second shutdown.
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) {
        p.Signal(sig);
    }
    EXPECT_EQ(p.Wait(), 0) << p.Stdout();
    // Pending stop signals are taken lowest first: SIGINT may come before SIGTERM.
    auto out = p.Stdout();
    auto stop = out.find("msg=\"Stop communication manager: ");
    ASSERT_NE(stop, std::string::npos) << out;
    // The first stop line is also the last one: one shutdown only.
    EXPECT_EQ(stop, out.rfind("msg=\"Stop communication manager")) << "one shutdown only: " << out;
}

TEST(Daemon, JournalModeWithoutAJournalWritesToStandardError)
{
    TempDir dir;
    // Hide the journal socket, where one exists, from the daemon: over it goes
    // an empty file system in a mount namespace of this test process's own.
    testing::Mounts mounts;
    // The journal socket is hidden only where one exists, under a tmpfs of 64 KiB in a private
    // mount namespace.
    if (std::filesystem::exists("/run/systemd/journal")) {
        NUV_ENTER_PRIVATE_MOUNTS();
        ASSERT_EQ(mounts.Tmpfs("/run/systemd/journal", 1 << 16), "");
    }
    // Without a journal socket, -j must fall back to standard error.
    ASSERT_FALSE(std::filesystem::exists("/run/systemd/journal/socket"));
    const std::string notice = "level=warning msg=\"Journal is unreachable, log lines go to standard error\"";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines; // in this order on standard error
    };
    const Case cases[] = {
        {{"-j", "-c", dir / "missing.cfg"}, 1, {notice, "level=fatal msg=\"Can't parse config: "}},
        {{"-j", "-reset", "-c", writeConfig(dir, dir / "nowhere")}, 0,
            {notice, "msg=\"Cleanup working directory\"", "msg=\"CM reset successfully\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto res = proc::Run(cBinary, c.args);
        EXPECT_EQ(res.code, c.code) << res.err;
        // Nothing goes to standard output in journal mode, even after the fallback.
        EXPECT_EQ(res.out, "");
        // Each search starts after the previous match, so the lines must appear in the listed
        // order.
        size_t at = 0;
        for (const auto& line : c.lines) {
            auto found = res.err.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << res.err;
            at = found + line.size();
        }
        // The notice is written once, so its first and last places match.
        EXPECT_EQ(res.err.find(notice), res.err.rfind(notice)) << "said once: " << res.err;
    }
}

TEST(Daemon, ConstructionFailureEndsStartUp)
{
    TempDir dir;
    auto iam = testing::IAMService::Start(dir.Path());
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();
    // The configured CA certificate cannot be read: the store is closed again and the daemon ends.
    auto json = (*iam)->ConfigJSON();
    // Only the CA path inside the configuration text is swapped for a file that does not exist.
    json.replace(json.find((*iam)->CAFile()), (*iam)->CAFile().size(), dir / "missing.pem");
    auto res = proc::Run(cBinary, {"-c", writeConfig(dir, dir / "work", json)});
    EXPECT_EQ(res.code, 1) << res.out << res.err;
    EXPECT_TRUE(
        contains(res.out, "level=fatal msg=\"Can't create communication manager: open " + (dir / "missing.pem")))
        << res.out;
    // The failure comes before any call reaches the IAM service.
    EXPECT_TRUE((*iam)->Peer().Calls().empty());
}

TEST(Daemon, JournalModeWritesNothingToStandardOutput)
{
    TempDir dir;
    // Even a run that fails on its configuration writes nothing to standard output in journal
    // mode.
    auto res = proc::Run(cBinary, {"-j", "-c", dir / "missing.cfg"});
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out, "");
}

std::vector<std::string> listing(const std::string& dir)
{
    // Relative names, sorted, so two listings compare regardless of iteration order. Unlike
    // snapshot, only names are kept.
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
    // Files under srv/x and srv/y, so a deletion that strayed would show in the listing.
    testing::WriteFile(dir / "srv/x/keep", "x");
    testing::WriteFile(dir / "srv/x/wd/file", "w");
    testing::WriteFile(dir / "srv/y/keep", "y");
    const auto before = listing(dir / "srv");
    // The JSON escape sequence reaches the configuration parser, which turns it into a NUL byte
    // inside workingDir.
    auto cfg = writeConfig(dir, dir / "srv/x" + "\\u0000/wd");

    // Both a reset and a normal start must stop at the configuration.
    for (const auto& args : {std::vector<std::string> {"-reset", "-c", cfg}, std::vector<std::string> {"-c", cfg}}) {
        SCOPED_TRACE(args[0]);
        auto res = proc::Run(cBinary, args);
        EXPECT_EQ(res.code, 1) << res.out;
        EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't parse config: path \\\"" + (dir / "srv/x")
                                          + "\\\\0/wd\\\" contains a NUL byte at \\\"workingDir\\\""))
            << res.out;
        EXPECT_FALSE(contains(res.out, "Cleanup working directory")) << res.out;
        // No entry under srv was added or removed.
        EXPECT_EQ(listing(dir / "srv"), before);
        EXPECT_EQ(testing::ReadFile(dir / "srv/x/keep"), "x");
    }
}

TEST(Daemon, ConfigurationIsReadUpToALimit)
{
    TempDir dir;
    auto big = dir / "big.cfg";
    // 2 << 20 is 2097152 bytes of spaces, twice the limit of 1048576 the message names.
    testing::WriteFile(big, "{}" + std::string(2 << 20, ' '));
    // /dev/zero never ends, so only a read limit can end the read; the error is the same as for
    // the large file.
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
    // work/bound is a mount point holding the outside directory's content.
    ASSERT_EQ(mounts.Bind(dir / "outside", work + "/bound"), "");

    auto res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, work)});
    EXPECT_EQ(res.code, 1) << res.out;
    // The reset must stop at the mount point rather than go into it.
    EXPECT_TRUE(
        contains(res.out, "Can't perform reset: can't remove " + work + ": " + work + "/bound is a mount point"))
        << res.out;
    EXPECT_EQ(testing::ReadFile(dir / "outside/keep"), "o");
    // download/file is gone, but the mount point and what it shows stay, and so does the outside
    // file.
    EXPECT_EQ(listing(work), (std::vector<std::string> {"bound", "bound/keep"}));

    // A working directory on a partition of its own is emptied and stays.
    auto part = dir / "part";
    // The working directory is itself a mount point here, so it cannot be removed and may only be
    // emptied.
    ASSERT_EQ(mounts.Tmpfs(part), "");
    testing::WriteFile(part + "/download/file", "w");
    res = proc::Run(cBinary, {"-reset", "-c", writeConfig(dir, part)});
    EXPECT_EQ(res.code, 0) << res.out;
    EXPECT_TRUE(contains(res.out, "CM reset successfully")) << res.out;
    // The directory itself is still there and is empty.
    EXPECT_EQ(listing(part), std::vector<std::string> {});
}

// Set-ups that are wrong say what is wrong, at once.
TEST(Daemon, WrongSetUpsNameTheirCause)
{
    TempDir dir;
    // The sample configuration as it is, without an IAM service: no address
    // means nothing to dial, not a wait for a channel to nowhere.
    auto res = proc::Run(cBinary, {"-c", writeConfig(dir, dir / "work", "")}, {}, std::chrono::seconds(20));
    EXPECT_EQ(res.code, 1) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't create communication manager: no address of the IAM "
                                  "public service: iamPublicServerUrl is empty"))
        << res.out;
    // gRPC writes nothing to standard error, since main routes its logs before any gRPC use.
    EXPECT_EQ(res.err, "");
    // The cloud link, built before the IAM client, says that it closes, as every Close of it does.
    EXPECT_TRUE(contains(res.out, "level=info msg=\"Close AMQP\"")) << res.out;

    // A working directory the daemon may not write to: the lock file can't be
    // made. Root may write anywhere, so as root the daemon runs without the
    // capabilities that let it, in a directory owned by another user.
    auto work = dir / "theirs";
    std::filesystem::create_directories(work);
    std::vector<std::string> args {"-c", writeConfig(dir, work)};
    std::string program = cBinary;
    if (::geteuid() == 0) {
        // 65534 is used only as an owner other than root.
        ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
        // setpriv runs the daemon with the two capabilities that let root read and write past
        // permissions taken out of its bounding set.
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--", cBinary});
        program = "/usr/bin/setpriv";
    } else {
        // Read and enter only, with no write bit, so the lock file cannot be created.
        std::filesystem::permissions(work, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    res = proc::Run(program, args);
    // Permissions are restored before the checks, so the directory can be listed and TempDir can
    // remove it.
    std::filesystem::permissions(work, std::filesystem::perms::owner_all);
    EXPECT_EQ(res.code, 1) << res.out << res.err;
    EXPECT_TRUE(contains(res.out, "level=fatal msg=\"Can't create communication manager: can't open lock file " + work
                                      + "/communicationmanager.lock: Permission denied"))
        << res.out;
    // Nothing was created in the directory, not even a lock file.
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

} // namespace
} // namespace nuv::communicationmanager
