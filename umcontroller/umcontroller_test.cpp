// The update manager controller against scripted update managers over real
// mutual TLS on 127.0.0.1, with its store in a real SQLite file.
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/clock.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "database/database.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/sqliteconn.hpp"
#include "testing/umclient.hpp"
#include "umcontroller/umcontroller.hpp"
#include "umcontroller/umserver.hpp"

namespace nuv::umcontroller {

// Gives tests the controller's internal message queue, so they can post NewConnection messages for
// handlers over streams of their own. The pointer is shared: the controller keeps reading from the
// same queue.
struct ControllerProbe {
    static std::shared_ptr<ControllerQueue> Queue(Controller& ctrl) { return ctrl.mEventChannel; }
};

namespace {

namespace nt = nuv::testing;
using namespace std::chrono_literals;
using nt::TestUM;
using Cmd = TestUM::Command;

// Bounds every test of this binary to two minutes. The bool exists only so that the call runs
// during static initialisation.
[[maybe_unused]] const bool cBounded = nt::BoundEachTest(std::chrono::minutes(2));

// Forwards both Storage calls to the real database, so a stored component list lands in the SQLite
// file that StoredColumn reads back.
class StoreAdapter : public Storage {
public:
    explicit StoreAdapter(database::Database& db) : mDB(db) {}
    nuverrors::Result<std::vector<nuvtypes::SystemComponent>> GetComponentsUpdateInfo() override
    {
        return mDB.GetComponentsUpdateInfo();
    }
    nuverrors::Error SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components) override
    {
        return mDB.SetComponentsUpdateInfo(components);
    }

private:
    database::Database& mDB;
};

// A remote manager's URL goes through the file server; the URL is never dialled.
class Translator : public URLTranslator {
public:
    nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) override
    {
        if (isLocal) {
            return url;
        }
        return "http://127.0.0.1:8092/" + url.substr(url.rfind('/') + 1);
    }
};

class Certificates : public CertificateProvider {
public:
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) override
    {
        std::lock_guard lock(mMutex);
        // Each call is recorded as "type|issuer size|serial" before the failure check, so failing
        // calls are counted too. NewFails expects "um|0|" once per case.
        calls.push_back(certType + "|" + std::to_string(issuer.size()) + "|" + serial);
        if (fail) {
            return nuverrors::New("no certificate");
        }
        return urls;
    }

    std::mutex mMutex;
    cryptutils::CertificateURLs urls;
    std::vector<std::string> calls;
    bool fail = false;
};

// Hands the server's TLS configuration over from the real crypto context built on the fixture's
// CA, unless fail is set.
class Crypto : public ServerCrypto {
public:
    explicit Crypto(const cryptutils::CryptoContext& ctx) : mCtx(ctx) {}
    nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(
        const std::string& certURL, const std::string& keyURL) override
    {
        if (fail) {
            return nuverrors::New("no TLS configuration");
        }
        return mCtx.GetServerMutualTLSConfig(certURL, keyURL);
    }

    bool fail = false;

private:
    const cryptutils::CryptoContext& mCtx;
};

// Every field is fixed or derived from id, so a test can check each field of the package a manager
// receives. The hash byte vectors {1,2,3} and {4,5} arrive on the wire as the strings
// "\x01\x02\x03" and "\x04\x05".
cloudprotocol::ComponentInfo component(const std::string& id, const std::string& version)
{
    cloudprotocol::ComponentInfo c;
    c.id = id;
    c.versionInfo.vendorVersion = version;
    c.versionInfo.nuvVersion = 7;
    c.annotations.text = R"({"k":"v"})";
    c.decryptDataStruct.urls = {"file:///var/downloads/" + id + ".bin"};
    c.decryptDataStruct.sha256 = {1, 2, 3};
    c.decryptDataStruct.sha512 = {4, 5};
    c.decryptDataStruct.size = 100;
    return c;
}

TestUM::Component installed(const std::string& id, const std::string& version) { return {id, version}; }

std::string statusesText(const std::vector<cloudprotocol::ComponentStatus>& list)
{
    std::string out;
    for (const auto& s : list) {
        out += (out.empty() ? "" : " ") + s.id + "@" + s.vendorVersion + "=" + s.status
            + (s.errorInfo ? "(" + s.errorInfo->message + ")" : "");
    }
    return out;
}

// UpdateComponents in a task of its own; Get is bounded.
class AsyncUpdate {
public:
    // std::launch::async runs UpdateComponents on a thread of its own. The components are moved
    // into the task, so the caller's vector may go away, but ctrl is captured by reference and
    // must outlive the task. A std::async future waits for its task when destroyed, so dropping an
    // AsyncUpdate blocks until the call returns.
    AsyncUpdate(Controller& ctrl, std::vector<cloudprotocol::ComponentInfo> components)
        : mFuture(std::async(std::launch::async, [&ctrl, c = std::move(components)] { return ctrl.UpdateComponents(c); }))
    {
    }
    UpdateResult Get()
    {
        // The Deadline bounds the wait, so a controller that never finishes the update fails the
        // test instead of hanging it.
        nt::Deadline d("UpdateComponents");
        return mFuture.get();
    }
    // A zero timeout only polls: true once UpdateComponents has returned, never blocking.
    bool Done() { return mFuture.wait_for(0s) == std::future_status::ready; }

private:
    std::future<UpdateResult> mFuture;
};

class UMControllerTest : public ::testing::Test {
protected:
    // Writes the server's certificate and the CA into the temp directory. The crypto context is
    // built from that CA, so the server accepts only client certificates the fixture's PKI signed.
    UMControllerTest()
    {
        mCerts.urls = mPki.Server().Write(mTmp.Path(), "server");
        nt::WriteFile(mTmp / "ca.pem", mPki.CAPEM());
        auto ctx = cryptutils::NewCryptoContext(mTmp / "ca.pem");
        EXPECT_TRUE(ctx.has_value());
        mCryptoContext = std::move(*ctx);
        mCrypto = std::make_unique<Crypto>(*mCryptoContext);
        OpenStore();
    }

    // The store is reset before the database because StoreAdapter holds a reference to it. Tests
    // call this again after a controller is gone to see what persisted on disk.
    void OpenStore()
    {
        mStore.reset();
        mDB.reset();
        database::Options opts;
        opts.workingDir = mTmp / "work";
        opts.migrationPath = mTmp / "migration";
        opts.mergedMigrationPath = mTmp / "work/merged";
        std::filesystem::create_directories(opts.migrationPath);
        auto db = database::Database::New(opts);
        ASSERT_TRUE(db.has_value()) << db.error().Message();
        mDB = std::move(*db);
        mStore = std::make_unique<StoreAdapter>(*mDB);
    }

    // Reads the raw column over a separate SQLite connection, bypassing the Database class. It
    // gives "<no row>" when the config table is empty. A finished update leaves "[]" there.
    std::string StoredColumn()
    {
        nt::SqliteConn conn(mTmp / "work/communicationmanager.db");
        auto rows = conn.Column("SELECT componentsUpdateInfo FROM config");
        return rows.empty() ? "<no row>" : rows.front();
    }

    // Port 0 lets the system choose a free port. A nonzero Port() afterwards shows that listening
    // worked. On failure this returns nullptr, so callers ASSERT_TRUE on the result.
    std::unique_ptr<Controller> NewController(std::vector<UMClient> clients)
    {
        Options opts;
        opts.serverURL = "127.0.0.1:0";
        opts.umClients = std::move(clients);
        opts.certStorage = "um";
        auto ctrl = Controller::New(*mStore, mTranslator, mCerts, *mCrypto, mClock, opts);
        EXPECT_TRUE(ctrl.has_value()) << ctrl.error().Message();
        if (!ctrl) {
            return nullptr;
        }
        EXPECT_NE((*ctrl)->Port(), 0);
        return std::move(*ctrl);
    }

    // The trust anchor is the fixture's CA, and the client presents the chain and key of the given
    // identity.
    TestUM::TLS ClientTLS(const nt::Identity& id) { return {mPki.CAPEM(), id.ChainPEM(), id.KeyPEM()}; }

    // The client certificate is issued for umID itself. All managers share mJournal, which records
    // "umID:command" entries in the order commands arrive across managers.
    std::unique_ptr<TestUM> UM(const Controller& ctrl, const std::string& umID)
    {
        return std::make_unique<TestUM>(
            TestUM::Options {"localhost:" + std::to_string(ctrl.Port()), umID, ClientTLS(mPki.Client(umID))},
            &mJournal);
    }

    // um1 and um2, connected idle with c1 and c2 at 1.0.
    struct Managers {
        std::unique_ptr<TestUM> um1;
        std::unique_ptr<TestUM> um2;
    };
    // Both managers report IDLE, so with two configured clients the controller can leave init for
    // idle.
    Managers ConnectBoth(const Controller& ctrl)
    {
        Managers m {UM(ctrl, "um1"), UM(ctrl, "um2")};
        auto err = m.um1->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}});
        EXPECT_FALSE(err) << err.Message();
        err = m.um2->Connect({umpb::IDLE, {installed("c2", "1.0")}, {}});
        EXPECT_FALSE(err) << err.Message();
        return m;
    }

    // Advancing by one past each hit also counts overlapping occurrences. It rescans the whole
    // captured log on every call.
    static size_t Count(nt::LogCapture& logs, const std::string& text)
    {
        auto all = logs.Text();
        size_t n = 0;
        for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) {
            ++n;
        }
        return n;
    }

    // Log lines come from the controller's own threads, so this polls for up to 30s until at least
    // times occurrences have appeared.
    static bool Logged(nt::LogCapture& logs, const std::string& text, size_t times = 1)
    {
        return nt::Eventually([&] { return Count(logs, text) >= times; }, 30s);
    }

    // Members are destroyed in reverse order: mStore goes before mDB, which it references, and
    // mTmp goes last, after everything that has files in it.
    nt::TempDir mTmp;
    nt::Pki mPki = nt::Pki::Make();
    Certificates mCerts;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    std::unique_ptr<Crypto> mCrypto;
    Translator mTranslator;
    std::unique_ptr<database::Database> mDB;
    std::unique_ptr<StoreAdapter> mStore;
    // Timers sleeping on this clock wake only through Advance, which makes the connection and
    // first-status timeouts deterministic.
    sync::ManualClock mClock;
    nt::Journal mJournal;
};

// An empty host listens on every IPv4 interface. A bracketed IPv6 host is kept as given.
TEST(UMController, ListenAddress)
{
    EXPECT_EQ(ListenAddress(":8091"), "0.0.0.0:8091");
    EXPECT_EQ(ListenAddress("127.0.0.1:8091"), "127.0.0.1:8091");
    EXPECT_EQ(ListenAddress("[::1]:8091"), "[::1]:8091");
}

TEST_F(UMControllerTest, NewFails)
{
    struct Case {
        const char* name;
        std::vector<UMClient> clients;
        bool noCert;
        bool noTLS;
        const char* text;
    };
    // The first case fails at the certificate, the second only at the TLS configuration. The
    // certificate is fetched in both, hence the two recorded calls below.
    const Case cases[] = {
        {"no certificate", {{"um1", 1, true}}, true, false, "no certificate"},
        {"no TLS configuration", {{"um1", 1, true}}, false, true, "no TLS configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mCerts.fail = c.noCert;
        mCrypto->fail = c.noTLS;
        Options opts;
        opts.serverURL = "127.0.0.1:0";
        opts.umClients = c.clients;
        opts.certStorage = "um";
        auto ctrl = Controller::New(*mStore, mTranslator, mCerts, *mCrypto, mClock, opts);
        ASSERT_FALSE(ctrl.has_value());
        EXPECT_NE(ctrl.error().Message().find(c.text), std::string::npos) << ctrl.error().Message();
    }
    // The server's certificate is the unit's of type certStorage, with no issuer or serial.
    EXPECT_EQ(mCerts.calls, (std::vector<std::string> {"um|0|", "um|0|"}));
}

TEST_F(UMControllerTest, ASecondServerOnTheSamePortCannotListen)
{
    auto first = NewController({{"um1", 1, true}});
    ASSERT_TRUE(first);
    Options opts;
    opts.serverURL = "127.0.0.1:" + std::to_string(first->Port());
    opts.umClients = {{"um1", 1, true}};
    opts.certStorage = "um";
    // A shared port would split the managers' streams between two daemons.
    nt::LogCapture logs;
    auto second = Controller::New(*mStore, mTranslator, mCerts, *mCrypto, mClock, opts);
    // The controller is still created: a failure to listen is only logged, and Port() reports 0.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->Port(), 0);
    EXPECT_TRUE(Logged(logs, "Can't start UM controller server: can't listen on " + opts.serverURL)) << logs.Text();
}

TEST_F(UMControllerTest, NoManagerConfigured)
{
    nt::LogCapture logs;
    auto ctrl = NewController({});
    ASSERT_TRUE(ctrl);
    // With no manager configured, every manager has already connected, so GetStatus does not wait
    // in init.
    auto status = NUV_BOUNDED(ctrl->GetStatus());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->empty());

    auto res = AsyncUpdate(*ctrl, {component("c1", "1.0")}).Get();
    // Each requested component must belong to some manager. An unknown one ends the update before
    // anything is stored or reported as downloaded.
    EXPECT_EQ(res.err.Text(), "component id c1 not found");
    // The caller is told; nothing is logged for it.
    EXPECT_EQ(Count(logs, "level=error"), 0u) << logs.Text();
    // Nothing started: no "downloaded" left behind, nothing stored.
    EXPECT_TRUE(res.statuses.empty()) << statusesText(res.statuses);
    auto stored = mDB->GetComponentsUpdateInfo();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->empty());
}

TEST_F(UMControllerTest, UpdatesInPriorityOrder)
{
    // umB is commanded first for its lower priority value; umA is remote.
    auto ctrl = NewController({{"umA", 5, false}, {"umB", 1, true}});
    ASSERT_TRUE(ctrl);
    auto umA = UM(*ctrl, "umA");
    auto umB = UM(*ctrl, "umB");
    // umA never answers prepare, so the walk stops at it. This shows that no manager gets a
    // further command until the current one answers.
    umA->Script(Cmd::Prepare, TestUM::Reply::Silent());
    umA->Script(Cmd::Apply, TestUM::Reply::With({umpb::IDLE, {installed("cA", "2.0")}, {}}));
    umB->Script(Cmd::Apply, TestUM::Reply::With({umpb::IDLE, {installed("cB", "2.0")}, {}}));
    ASSERT_FALSE(umA->Connect({umpb::IDLE, {installed("cA", "1.0")}, {}}));
    ASSERT_FALSE(umB->Connect({umpb::IDLE, {installed("cB", "1.0")}, {}}));

    AsyncUpdate update(*ctrl, {component("cA", "2.0"), component("cB", "2.0")});

    // umA holds its answer to prepare: nobody gets a further command meanwhile.
    auto got = umA->WaitCommands(1);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    ASSERT_EQ(got->front().components.size(), 1u);
    const auto& pkg = got->front().components.front();
    EXPECT_EQ(pkg.id(), "cA");
    EXPECT_EQ(pkg.vendor_version(), "2.0");
    EXPECT_EQ(pkg.nuv_version(), 7u);
    EXPECT_EQ(pkg.annotations(), R"({"k":"v"})");
    EXPECT_EQ(pkg.url(), "http://127.0.0.1:8092/cA.bin");
    EXPECT_EQ(pkg.sha256(), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(pkg.sha512(), std::string("\x04\x05", 2));
    EXPECT_EQ(pkg.size(), 100u);
    // umB, with priority 1, was commanded first and is local, so its package URL is untranslated.
    EXPECT_EQ(umB->Commands().size(), 1u);
    EXPECT_EQ(umB->Commands().front().components.front().url(), "file:///var/downloads/cB.bin");

    // The store keeps the untranslated URLs, in request order.
    auto stored = mDB->GetComponentsUpdateInfo();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].id, "cA");
    EXPECT_EQ((*stored)[0].url, "file:///var/downloads/cA.bin");
    EXPECT_EQ((*stored)[1].id, "cB");

    auto during = ctrl->GetStatus();
    ASSERT_TRUE(during.has_value());
    // While the update runs, each requested component is reported as "downloaded" at its new
    // version, after the installed entries.
    EXPECT_EQ(statusesText(*during), "cA@1.0=installed cB@1.0=installed cA@2.0=downloaded cB@2.0=downloaded");

    // umA's answer to prepare releases the walk. The update and apply steps then run for both
    // managers in priority order.
    ASSERT_FALSE(umA->Send({umpb::PREPARED, {installed("cA", "1.0")}, {}}));
    auto res = update.Get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(statusesText(res.statuses), "cA@2.0=installed cB@2.0=installed");

    // Each step walks every manager before the next step starts: all prepares, then all updates,
    // then all applies.
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"umB:prepare", "umA:prepare", "umB:update", "umA:update",
                                      "umB:apply", "umA:apply"}));
    EXPECT_EQ(StoredColumn(), "[]");
}

TEST_F(UMControllerTest, FailedPrepareIsReverted)
{
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}, {"um3", 3, true}});
    ASSERT_TRUE(ctrl);
    auto um1 = UM(*ctrl, "um1");
    auto um2 = UM(*ctrl, "um2");
    auto um3 = UM(*ctrl, "um3");
    // um2 answers prepare with FAILED and an error entry, which ends the prepare walk and starts a
    // revert.
    um2->Script(Cmd::Prepare, TestUM::Reply::With({umpb::FAILED, {{"c2", "2.0", umpb::ERROR, "no space"}}, "no space"}));
    ASSERT_FALSE(um1->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    ASSERT_FALSE(um2->Connect({umpb::IDLE, {installed("c2", "1.0")}, {}}));
    ASSERT_FALSE(um3->Connect({umpb::IDLE, {installed("c3", "1.0")}, {}}));

    auto res = AsyncUpdate(*ctrl, {component("c1", "2.0"), component("c2", "2.0")}).Get();
    ASSERT_TRUE(res.err);
    // The error names the manager whose prepare failed and carries a source location.
    EXPECT_EQ(res.err.Text(), "preparUpdate failure umID = um2");
    EXPECT_TRUE(res.err.HasLocation());
    // um3 had nothing to do: it is neither prepared nor reverted.
    EXPECT_EQ(mJournal.Entries(),
        (std::vector<std::string> {"um1:prepare", "um2:prepare", "um1:revert", "um2:revert"}));
    // The error entry um2 reported stays in the final statuses beside the installed versions.
    EXPECT_EQ(statusesText(res.statuses), "c1@1.0=installed c2@1.0=installed c3@1.0=installed c2@2.0=error(no space)");
    EXPECT_EQ(StoredColumn(), "[]");
}

TEST_F(UMControllerTest, DisconnectMidUpdateResumesFromPrepared)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    auto [um1, um2] = ConnectBoth(*ctrl);
    // Once applies to um2's first update command only. The reconnected stream gets the default
    // behaviour.
    um2->Once(Cmd::Update, TestUM::Reply::Disconnect());

    AsyncUpdate update(*ctrl, {component("c1", "2.0"), component("c2", "2.0")});
    ASSERT_TRUE(um2->WaitEnded().has_value());
    ASSERT_TRUE(Logged(logs, "Close UM connection umid = um2"));
    // A disconnection does not end the update: the caller keeps waiting for the manager to return.
    EXPECT_FALSE(update.Done());

    // Back as prepared: the prepare walk passes over both, the update goes on.
    ASSERT_FALSE(um2->Connect({umpb::PREPARED, {installed("c2", "1.0")}, {}}));
    auto res = update.Get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"um1:prepare", "um2:prepare", "um1:update", "um2:update",
                                      "um2:update", "um1:apply", "um2:apply"}));
    // After the disconnection the machine goes back through idle, and the resume enters
    // prepareUpdate by continuePrepare rather than a new request.
    EXPECT_TRUE(Logged(logs, "[CtrlFSM] idle -> prepareUpdate : Event: continuePrepare"));
    EXPECT_EQ(StoredColumn(), "[]");
}

TEST_F(UMControllerTest, RestartResumesFromTheStoredList)
{
    nt::LogCapture logs;
    {
        auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
        ASSERT_TRUE(ctrl);
        auto [um1, um2] = ConnectBoth(*ctrl);
        um2->Script(Cmd::Update, TestUM::Reply::Silent());
        AsyncUpdate update(*ctrl, {component("c1", "2.0"), component("c2", "2.0")});
        // Two commands (prepare and update) show that um2 is holding its update answer, so Close
        // comes mid-update.
        ASSERT_TRUE(um2->WaitCommands(2).has_value());

        // The daemon stops mid-update: the caller is told it did not finish.
        NUV_BOUNDED(ctrl->Close());
        auto res = update.Get();
        // Close wakes the waiting caller with ErrClosed, and the stored list stays on disk for the
        // next start.
        EXPECT_TRUE(nuverrors::Is(res.err, ErrClosed)) << res.err.Message();
        EXPECT_TRUE(um1->WaitEnded().has_value());
        EXPECT_TRUE(um2->WaitEnded().has_value());
    }
    // Reopening the database shows that the list persisted, independent of the closed controller.
    OpenStore();
    auto stored = mDB->GetComponentsUpdateInfo();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 2u);

    mJournal.Clear();
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    auto um1 = UM(*ctrl, "um1");
    auto um2 = UM(*ctrl, "um2");
    um1->Script(Cmd::Apply, TestUM::Reply::Silent());
    um2->Script(Cmd::Apply, TestUM::Reply::With({umpb::IDLE, {installed("c2", "2.0")}, {}}));
    // Both finished their update while the daemon was away.
    ASSERT_FALSE(um1->Connect({umpb::UPDATED, {installed("c1", "1.0"), {"c1", "2.0", umpb::INSTALLING}}, {}}));
    ASSERT_FALSE(um2->Connect({umpb::UPDATED, {installed("c2", "1.0")}, {}}));
    ASSERT_TRUE(um1->WaitCommands(1).has_value());

    // A call during the resumed update queues nothing and returns with its
    // end: with ErrNotIdle when it asked for something else, with the update's
    // own outcome when it asked for that very update (the firmware manager
    // asks again after a restart in its update phase).
    AsyncUpdate during(*ctrl, {component("c1", "3.0")});
    AsyncUpdate again(*ctrl, {component("c1", "2.0"), component("c2", "2.0")});
    // Both calls are waiting before um1 answers apply, so both see the resumed update as running.
    ASSERT_TRUE(Logged(logs, "Update components: wait for the update in state startApply", 2));
    ASSERT_FALSE(um1->Send({umpb::IDLE, {installed("c1", "2.0")}, {}}));
    auto res = during.Get();
    // The call that asked for c1 at 3.0 queued nothing and gets ErrNotIdle, along with the
    // statuses at the update's end.
    EXPECT_TRUE(nuverrors::Is(res.err, ErrNotIdle)) << res.err.Message();
    EXPECT_EQ(statusesText(res.statuses), "c1@2.0=installed c2@2.0=installed");
    auto same = again.Get();
    // The call that repeated the running update's components gets that update's own outcome, and
    // raises no refused event.
    EXPECT_FALSE(same.err) << same.err.Message();
    EXPECT_EQ(Count(logs, "Error transaction"), 0u) << logs.Text();
    EXPECT_EQ(statusesText(same.statuses), "c1@2.0=installed c2@2.0=installed");
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"um1:apply", "um2:apply"}));
    EXPECT_EQ(StoredColumn(), "[]");
}

TEST_F(UMControllerTest, ConnectionTimerLeadsToFault)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    auto um1 = UM(*ctrl, "um1");
    ASSERT_FALSE(um1->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    ASSERT_TRUE(Logged(logs, "Receive components: [{id: c1"));

    auto status = std::async(std::launch::async, [&] { return ctrl->GetStatus(); });
    // Waiting for the timer's sleeper first makes sure the Advance below reaches a sleeping timer
    // rather than one not yet started.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    // 299s is one second short of the default 300s connection timeout.
    mClock.Advance(299s);
    // Still waiting on the clock: a shorter timer would have fired within the step.
    EXPECT_EQ(mClock.Sleepers(), 1u);
    EXPECT_EQ(Count(logs, "Ums connection timeout"), 0u);
    mClock.Advance(1s);
    {
        nt::Deadline d("GetStatus after the timeout");
        auto got = status.get();
        ASSERT_TRUE(got.has_value());
        // After the timeout GetStatus returns what the connected manager reported, with no error.
        EXPECT_EQ(statusesText(*got), "c1@1.0=installed");
    }
    ASSERT_TRUE(Logged(logs, "Ums connection timeout")) << logs.Text();
    ASSERT_TRUE(Logged(logs, "[CtrlFSM] init -> fault : Event: connectionTimeout"));

    // A late manager does not lead out of "fault"; a disconnection does.
    AsyncUpdate update(*ctrl, {component("c1", "2.0")});
    auto um2 = UM(*ctrl, "um2");
    ASSERT_FALSE(um2->Connect({umpb::IDLE, {installed("c2", "1.0")}, {}}));
    // A late manager does not make the machine leave fault: the allClientsConnected event is
    // refused there.
    ASSERT_TRUE(Logged(logs, "Error transaction event allClientsConnected inappropriate in current state fault"));
    EXPECT_FALSE(update.Done());
    um1->Disconnect();
    ASSERT_TRUE(Logged(logs, "Close UM connection umid = um1"));
    // The disconnection and the reconnection lead out of fault. The waiting call then ends with
    // ErrNotIdle, and um1 is never commanded.
    ASSERT_FALSE(um1->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    auto res = update.Get();
    EXPECT_TRUE(nuverrors::Is(res.err, ErrNotIdle)) << res.err.Message();
    EXPECT_TRUE(um1->Commands().empty());
}

TEST_F(UMControllerTest, StreamsItDoesNotWant)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}});
    ASSERT_TRUE(ctrl);

    // Not configured: its stream is ended.
    auto stranger = UM(*ctrl, "stranger");
    // An umID missing from the options gets its stream ended once it sends its first status.
    ASSERT_FALSE(stranger->Connect({umpb::IDLE, {}, {}}));
    auto end = stranger->WaitEnded();
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_TRUE(Logged(logs, "Unexpected new UM connection with ID = stranger"));

    // A second connection of one manager replaces the first.
    auto first = UM(*ctrl, "um1");
    ASSERT_FALSE(first->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    ASSERT_TRUE(Logged(logs, "[CtrlFSM] init -> idle : Event: allClientsConnected"));
    auto second = UM(*ctrl, "um1");
    ASSERT_FALSE(second->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    ASSERT_TRUE(first->WaitEnded().has_value());
    EXPECT_TRUE(Logged(logs, "Connection already available umID = um1"));
    // Replacing a connection sends the machine back through init, so init -> idle is logged a
    // second time.
    EXPECT_TRUE(Logged(logs, "[CtrlFSM] init -> idle : Event: allClientsConnected", 2));

    // The new one is the one commanded.
    auto res = AsyncUpdate(*ctrl, {component("c1", "2.0")}).Get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_TRUE(first->Commands().empty());
    // prepare, update and apply all went to the replacement. The replaced stream got nothing.
    EXPECT_EQ(second->Commands().size(), 3u);

    // A client whose certificate no trusted CA signed never gets a stream.
    TestUM foreign({"localhost:" + std::to_string(ctrl->Port()), "um1", ClientTLS(mPki.ForeignClient())});
    // The TLS handshake may fail the connect itself, or end the stream with a status other than
    // OK.
    if (!foreign.Connect({umpb::IDLE, {}, {}})) {
        auto refused = foreign.WaitEnded();
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(*refused, "OK");
    }
    // Three registrations: the stranger, the first and the second um1. The foreign client was
    // never registered.
    EXPECT_EQ(Count(logs, "Register UM id"), 3u) << "the foreign client was served";
}

TEST_F(UMControllerTest, ReportsOfAManager)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}});
    ASSERT_TRUE(ctrl);
    auto um1 = UM(*ctrl, "um1");
    // The entry with an empty id is left out of the statuses, and the error entry keeps its
    // message.
    ASSERT_FALSE(um1->Connect({umpb::IDLE, {{"", "9.9"}, {"c1", "2.0", umpb::ERROR, "boom"}, installed("c2", "1.0")}, {}}));
    auto status = NUV_BOUNDED(ctrl->GetStatus());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(statusesText(*status), "c1@2.0=error(boom) c2@1.0=installed");

    // A status the handler does not wait for goes nowhere.
    ASSERT_FALSE(um1->Send({umpb::IDLE, {installed("c1", "2.0")}, {}}));
    // A status received while the handler waits for none fails its transition and changes no
    // statuses.
    ASSERT_TRUE(Logged(logs, "Can't make transition umID um1"));
    auto after = ctrl->GetStatus();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(statusesText(*after), "c1@2.0=error(boom) c2@1.0=installed");
}

// A manager listing more components than a board has is not taken: its
// first status ends the stream, a later one is skipped; and what repeated
// connections add to the controller's statuses stops at its bound.
TEST_F(UMControllerTest, StatusesListingMoreComponentsThanABoardHasAreNotTaken)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}});
    ASSERT_TRUE(ctrl);
    auto components = [](size_t n, const std::string& version) {
        std::vector<TestUM::Component> out;
        for (size_t i = 0; i < n; ++i) {
            out.emplace_back("c" + std::to_string(i), version, umpb::ERROR, "failed");
        }
        return out;
    };

    auto crowded = UM(*ctrl, "um1");
    // One more than cMaxUmComponents in a first status ends the stream with a status other than
    // OK.
    ASSERT_FALSE(crowded->Connect({umpb::IDLE, components(cMaxUmComponents + 1, "0"), {}}));
    auto end = crowded->WaitEnded();
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_NE(*end, "OK");
    EXPECT_TRUE(Logged(logs, "Error receive message from UM 1001 components, at most 1000"));

    // Each connection adds an error entry per component at a version of its own.
    std::vector<std::unique_ptr<TestUM>> rounds;
    for (int round = 1; round <= 3; ++round) {
        rounds.push_back(UM(*ctrl, "um1"));
        // Each round reconnects um1 with a full list at its own version, so every round adds fresh
        // error entries.
        ASSERT_FALSE(rounds.back()->Connect({umpb::IDLE, components(cMaxUmComponents, std::to_string(round)), {}}));
        ASSERT_TRUE(Logged(logs, "[CtrlFSM] init -> idle : Event: allClientsConnected", static_cast<size_t>(round)))
            << round;
        if (round == 1) {
            auto first = NUV_BOUNDED(ctrl->GetStatus());
            ASSERT_TRUE(first.has_value());
            ASSERT_EQ(first->size(), cMaxUmComponents);
            EXPECT_EQ(first->front().vendorVersion, "1") << "the refused stream's components were taken";
        }
    }
    auto status = NUV_BOUNDED(ctrl->GetStatus());
    ASSERT_TRUE(status.has_value());
    // The bound is two entries per component a manager may report. One manager of 1000 gives 2000,
    // so round 3's entries are dropped and the last entry is still version "2".
    EXPECT_EQ(status->size(), 2 * cMaxUmComponents);
    EXPECT_EQ(status->back().vendorVersion, "2");
    EXPECT_TRUE(Logged(logs, "Component statuses dropped: more than the managers hold"));

    // On a registered stream an oversized status is only skipped, and the stream stays open: four
    // registrations in all.
    ASSERT_FALSE(rounds.back()->Send({umpb::IDLE, components(cMaxUmComponents + 1, "4"), {}}));
    EXPECT_TRUE(Logged(logs, "Skip status of UM um1: 1001 components, at most 1000"));
    EXPECT_EQ(Count(logs, "Register UM id"), 4u);
}

TEST_F(UMControllerTest, TheStopEndsTheWaitForManagers)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    // The connection timer is asleep on the manual clock, which never advances here, so only the
    // stop can end GetStatus.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    auto status = std::async(std::launch::async, [&] { return ctrl->GetStatus(); });

    // Stop never waits, so it can run on the test thread while GetStatus blocks on another.
    ctrl->Stop();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready) << "GetStatus still waits for the managers";
    auto got = status.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(nuverrors::Is(got.error(), ErrClosed)) << got.error().Message();

    // Nothing else has stopped: the managers still connect and the controller goes on.
    auto managers = ConnectBoth(*ctrl);
    EXPECT_TRUE(Logged(logs, "[CtrlFSM] init -> idle : Event: allClientsConnected"));
}

// Close alone, without a Stop before it, ends the wait too.
TEST_F(UMControllerTest, CloseEndsTheWaitForManagers)
{
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    auto status = std::async(std::launch::async, [&] { return ctrl->GetStatus(); });

    // Close runs on a task of its own, so that if the wait did not end, the test can still call
    // Stop and finish instead of hanging.
    auto closed = std::async(std::launch::async, [&] { ctrl->Close(); });
    const bool ended = status.wait_for(30s) == std::future_status::ready;
    if (!ended) {
        ctrl->Stop(); // lets the test end
    }
    ASSERT_TRUE(ended) << "GetStatus still waits for the managers";
    auto got = status.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(nuverrors::Is(got.error(), ErrClosed)) << got.error().Message();
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
}

TEST_F(UMControllerTest, AManagerConfiguredTwiceEndsInFault)
{
    nt::LogCapture logs;
    // um1 appears three times. One warning is logged for it, and only its first entry gets a
    // handler.
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}, {"um1", 3, false}, {"um1", 4, true}});
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(Count(logs, "Update manager um1 is configured more than once"), 1u) << logs.Text();
    EXPECT_EQ(Count(logs, "configured more than once"), 1u);

    auto um1 = UM(*ctrl, "um1");
    auto um2 = UM(*ctrl, "um2");
    ASSERT_FALSE(um1->Connect({umpb::IDLE, {installed("c1", "1.0")}, {}}));
    ASSERT_FALSE(um2->Connect({umpb::IDLE, {installed("c2", "1.0")}, {}}));
    ASSERT_TRUE(Logged(logs, "Receive components: [{id: c2"));

    // Its later entries never get a handler: the managers never count as all there.
    auto status = std::async(std::launch::async, [&] { return ctrl->GetStatus(); });
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    // The full default timeout fires the connection timer, since the duplicate entries are never
    // counted as connected.
    mClock.Advance(300s);
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(status.get().has_value());
    ASSERT_TRUE(Logged(logs, "[CtrlFSM] init -> fault : Event: connectionTimeout")) << logs.Text();
    EXPECT_EQ(Count(logs, "All connection to Ums established"), 0u);
}

TEST_F(UMControllerTest, StreamsWithoutAStatusAreBounded)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);

    // Silent peers with certificates of the unit's CA, far more than the
    // server's bound on calls.
    // Beyond two (one per manager) each ends the oldest.
    std::vector<std::unique_ptr<TestUM>> silent;
    // Each silent peer opens a stream and sends no status. Past the first two, each new one ends
    // the oldest, so peer i logs the message for the (i-1)th time.
    for (size_t i = 0; i < 12; ++i) {
        silent.push_back(UM(*ctrl, "silent" + std::to_string(i)));
        ASSERT_FALSE(silent.back()->Open());
        if (i >= 2) {
            ASSERT_TRUE(Logged(logs, "too many streams without a status", i - 1)) << logs.Text();
        }
    }
    // Every silent stream except the last two has been ended by newer ones.
    for (size_t i = 0; i + 2 < silent.size(); ++i) {
        auto end = silent[i]->WaitEnded(20s);
        ASSERT_TRUE(end.has_value()) << end.error().Message();
    }

    // The managers still register.
    auto managers = ConnectBoth(*ctrl);
    ASSERT_TRUE(Logged(logs, "[CtrlFSM] init -> idle : Event: allClientsConnected")) << logs.Text();

    // What is still silent is ended after the bound; the registered stay.
    mClock.Advance(10s);
    for (auto& um : silent) {
        auto end = um->WaitEnded(20s);
        ASSERT_TRUE(end.has_value()) << end.error().Message();
        EXPECT_NE(*end, "OK");
    }
    EXPECT_TRUE(Logged(logs, "Error receive message from UM no status within 10s"));
    // After all this the update runs as usual, in priority order.
    auto res = AsyncUpdate(*ctrl, {component("c1", "2.0"), component("c2", "2.0")}).Get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"um1:prepare", "um2:prepare", "um1:update", "um2:update",
                                      "um1:apply", "um2:apply"}));
}

TEST_F(UMControllerTest, FailedUpdateStepRevertsTheUpdatedOnes)
{
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    auto [um1, um2] = ConnectBoth(*ctrl);
    // um2 fails its update step, after um1 has already updated.
    um2->Script(Cmd::Update, TestUM::Reply::With({umpb::FAILED, {{"c2", "2.0", umpb::ERROR, "flash"}}, "flash"}));

    auto res = AsyncUpdate(*ctrl, {component("c1", "2.0"), component("c2", "2.0")}).Get();
    ASSERT_TRUE(res.err);
    // The error names the manager whose update step failed.
    EXPECT_EQ(res.err.Text(), "update failure umID = um2");
    // um1 waits for its apply when um2 fails: it is reverted from there.
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"um1:prepare", "um2:prepare", "um1:update", "um2:update",
                                      "um1:revert", "um2:revert"}));
    EXPECT_EQ(statusesText(res.statuses), "c1@1.0=installed c2@1.0=installed c2@2.0=error(flash)");
    EXPECT_EQ(StoredColumn(), "[]");
}

TEST_F(UMControllerTest, ManagerBackFailedFromItsApplyRevertsTheOthers)
{
    nt::LogCapture logs;
    auto ctrl = NewController({{"um1", 1, true}, {"um2", 2, true}});
    ASSERT_TRUE(ctrl);
    auto [um1, um2] = ConnectBoth(*ctrl);
    // um1 drops its stream on its apply command and returns later reporting FAILED.
    um1->Once(Cmd::Apply, TestUM::Reply::Disconnect());

    AsyncUpdate update(*ctrl, {component("c1", "2.0"), component("c2", "2.0")});
    ASSERT_TRUE(um1->WaitEnded().has_value());
    ASSERT_TRUE(Logged(logs, "Close UM connection umid = um1"));
    // It failed its apply while away: both are reverted, um2 from its wait for apply.
    ASSERT_FALSE(um1->Connect({umpb::FAILED, {installed("c1", "1.0"), {"c1", "2.0", umpb::ERROR, "apply"}}, "apply"}));
    auto res = update.Get();
    EXPECT_EQ(mJournal.Entries(), (std::vector<std::string> {"um1:prepare", "um2:prepare", "um1:update", "um2:update",
                                      "um1:apply", "um1:revert", "um2:revert"}));
    // A reverted update is no success, also when the failure came in with a new stream.
    EXPECT_EQ(res.err.Text(), "update failure umID = um1");
    EXPECT_EQ(statusesText(res.statuses), "c1@1.0=installed c2@1.0=installed c1@2.0=error(apply)");
    EXPECT_EQ(StoredColumn(), "[]");
}

// The handler over a stream of the test's own: what it sends, and what a
// failed send does.
class FakeStream : public UmHandler::Stream {
public:
    void SendInitialMetadata() override {}
    // Always reports a pending message of 1 << 20 bytes.
    bool NextMessageSize(uint32_t* sz) override
    {
        *sz = 1 << 20;
        return true;
    }
    bool Read(umpb::UpdateStatus* msg) override
    {
        std::unique_lock lock(mMutex);
        mCv.wait(lock, [&] { return mEnded || !mIn.empty(); });
        if (mIn.empty()) {
            return false;
        }
        *msg = std::move(mIn.front());
        mIn.pop_front();
        return true;
    }
    // Every write is recorded by its message case, even when failWrites makes it report failure.
    bool Write(const umpb::CMMessages& msg, grpc::WriteOptions) override
    {
        std::lock_guard lock(mMutex);
        out.push_back(msg.CMMessage_case());
        return !failWrites;
    }

    // Builds an UpdateStatus that always names um1, with each given component's fields copied as
    // they stand.
    void Push(umpb::UmState state, const std::vector<TestUM::Component>& components = {})
    {
        umpb::UpdateStatus msg;
        msg.set_um_id("um1");
        msg.set_um_state(state);
        for (const auto& c : components) {
            auto* entry = msg.add_components();
            entry->set_id(c.id);
            entry->set_vendor_version(c.vendorVersion);
            entry->set_status(c.status);
            entry->set_error(c.error);
        }
        std::lock_guard lock(mMutex);
        mIn.push_back(std::move(msg));
        mCv.notify_all();
    }
    void End()
    {
        std::lock_guard lock(mMutex);
        mEnded = true;
        mCv.notify_all();
    }
    // Returns a copy taken under the lock, so callers can poll while the handler writes.
    std::vector<umpb::CMMessages::CMMessageCase> Out()
    {
        std::lock_guard lock(mMutex);
        return out;
    }

    bool failWrites = false;

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<umpb::UpdateStatus> mIn;
    bool mEnded = false;
    std::vector<umpb::CMMessages::CMMessageCase> out;
};

TEST_F(UMControllerTest, AStatusOfAReplacedHandlerIsDropped)
{
    nt::LogCapture logs;
    // Two connections of um1 on streams of the test's own. The streams end
    // before the handlers go, whose readers wait on them.
    struct Peer {
        FakeStream stream;
        std::shared_ptr<UmHandler> handler;
        // The destructor body runs before the members are destroyed: End releases the handler's
        // blocked Read before handler and stream go.
        ~Peer() { stream.End(); }
    } oldPeer, newPeer;
    auto ctrl = NewController({{"um1", 1, true}});
    ASSERT_TRUE(ctrl);
    auto queue = ControllerProbe::Queue(*ctrl);
    auto connect = [&](Peer& peer) {
        // The handler is given the controller's own queue, so its statuses reach the controller as
        // if a server stream had produced them.
        peer.handler = UmHandler::newUmHandler("um1", peer.stream, queue, umpb::IDLE);
        UmStatus first {.umState = "IDLE", .componsStatus = {{"c1", "1.0", 0, "installed", ""}}};
        // The NewConnection message carries the first status, just as a server stream's first
        // message would. TrySend returns no error when the message is queued.
        EXPECT_FALSE(queue->TrySend({.umID = "um1", .handler = peer.handler,
            .requestType = RequestType::NewConnection, .status = std::move(first)}));
    };
    auto& oldStream = oldPeer.stream;
    auto& newStream = newPeer.stream;
    auto sent = [](FakeStream& stream, umpb::CMMessages::CMMessageCase what) {
        return nt::Eventually([&] {
            auto out = stream.Out();
            return std::find(out.begin(), out.end(), what) != out.end();
        }, 30s);
    };

    // The first connection is asked to prepare, then replaced by a second one,
    // back as idle: that update is over.
    connect(oldPeer);
    AsyncUpdate first(*ctrl, {component("c1", "2.0")});
    ASSERT_TRUE(sent(oldStream, umpb::CMMessages::kPrepareUpdate));
    connect(newPeer);
    // The replacement reports IDLE, which ends the first update. Its result does not matter here.
    ASSERT_TRUE(Logged(logs, "Connection already available umID = um1"));
    (void)first.Get();

    // The next update waits for the new one's answer; the old one's, read off
    // its stream before it was let go, arrives first.
    AsyncUpdate second(*ctrl, {component("c1", "2.0")});
    ASSERT_TRUE(sent(newStream, umpb::CMMessages::kPrepareUpdate));
    // The old handler still reads its stream, and its PREPARED status with an error arrives before
    // the new handler's.
    oldStream.Push(umpb::PREPARED, {{"c1", "2.0", umpb::ERROR, "stale"}});
    // The old handler's own machine moves on, but the controller drops its status because the
    // handler is no longer the current one.
    ASSERT_TRUE(Logged(logs, "[UMID um1]: WaitForPrepareResp -> WaitForStartUpdate : Event: PrepareSuccess"));
    newStream.Push(umpb::PREPARED);
    ASSERT_TRUE(sent(newStream, umpb::CMMessages::kStartUpdate));
    EXPECT_FALSE(second.Done());
    auto during = ctrl->GetStatus();
    ASSERT_TRUE(during.has_value());
    // No "stale" error entry: the dropped status changed no statuses.
    EXPECT_EQ(statusesText(*during), "c1@1.0=installed c1@2.0=downloaded");

    newStream.Push(umpb::UPDATED);
    ASSERT_TRUE(sent(newStream, umpb::CMMessages::kApplyUpdate));
    newStream.Push(umpb::IDLE, {installed("c1", "2.0")});
    auto res = second.Get();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(statusesText(res.statuses), "c1@2.0=installed");
}

TEST(UmHandler, StartsWhereTheManagerIs)
{
    struct Case {
        umpb::UmState reported;
        HandlerState state;
    };
    // Each reported state maps to the handler state from which the controller can resume that
    // manager.
    const Case cases[] = {{umpb::IDLE, HandlerState::Idle}, {umpb::PREPARED, HandlerState::WaitForStartUpdate},
        {umpb::UPDATED, HandlerState::WaitForApply}, {umpb::FAILED, HandlerState::WaitForRevert}};
    for (const auto& c : cases) {
        SCOPED_TRACE(umStateName(c.reported));
        FakeStream stream;
        auto queue = std::make_shared<ControllerQueue>(16);
        auto handler = UmHandler::newUmHandler("um1", stream, queue, c.reported);
        EXPECT_EQ(handler->State(), c.state);
        EXPECT_EQ(handler->GetInitilState(), umStateName(c.reported));
        stream.End();
    }
    // A state value without a name is rendered as its number.
    EXPECT_EQ(umStateName(7), "7");
}

TEST(UmHandler, PreparedManagerTakesOnlyTheNextSteps)
{
    FakeStream stream;
    auto queue = std::make_shared<ControllerQueue>(16);
    auto handler = UmHandler::newUmHandler("um1", stream, queue, umpb::PREPARED);

    // A handler started as PREPARED refuses prepare, since its machine is already waiting for
    // start-update.
    auto refused = handler->PrepareUpdate({});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.Message().find("event PrepareUpdate inappropriate in current state WaitForStartUpdate"),
        std::string::npos)
        << refused.Message();
    EXPECT_FALSE(handler->StartUpdate());
    // Only the start-update command reached the stream; the refused prepare wrote nothing.
    EXPECT_EQ(stream.Out(), (std::vector {umpb::CMMessages::kStartUpdate}));

    // UPDATED is posted before the state changes; a FAILED reply to apply is dropped.
    stream.Push(umpb::UPDATED);
    auto posted = NUV_BOUNDED(queue->Recv(sync::Background()));
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->requestType, RequestType::UmStatusUpdate);
    EXPECT_EQ(posted->status.umState, "UPDATED");
    EXPECT_EQ(posted->handler, handler);
    EXPECT_FALSE(handler->StartApply());
    stream.Push(umpb::FAILED);
    // The FAILED reply to apply is not posted. The next message on the queue is the IDLE that
    // follows it.
    stream.Push(umpb::IDLE);
    auto next = NUV_BOUNDED(queue->Recv(sync::Background()));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status.umState, "IDLE");
    // Posted before the state changes: the change follows.
    EXPECT_TRUE(nt::Eventually([&] { return handler->State() == HandlerState::Idle; }, 10s));
    stream.End();
}

TEST(UmHandler, ACommandThatCannotBeSentFailsTheManager)
{
    FakeStream stream;
    stream.failWrites = true;
    auto queue = std::make_shared<ControllerQueue>(16);
    auto handler = UmHandler::newUmHandler("um1", stream, queue, umpb::IDLE);

    nuvtypes::SystemComponent pkg {.id = "c1", .vendorVersion = "2.0", .nuvVersion = 1, .annotations = {},
        .url = "file:///c1", .sha256 = {}, .sha512 = {}, .size = 1};
    // The failed write does not fail the command: the handler posts a FAILED status for its
    // manager and waits for a revert.
    EXPECT_FALSE(handler->PrepareUpdate({pkg}));
    auto posted = queue->TryRecv();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->status.umState, "FAILED");
    EXPECT_EQ(handler->State(), HandlerState::WaitForRevert);
    stream.End();
}

} // namespace
} // namespace nuv::umcontroller
