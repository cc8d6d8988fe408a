/*
 * Tests JournalAlerts on journal files written by the testing helpers into a test directory, which
 * needs systemd-journal-remote. A manual clock drives the store ticker and wait deadlines,
 * FakeAlerts queues sent alerts in a channel, and FakeStorage keeps the cursor under a mutex. A
 * typical test starts the watcher, appends entries ending with one saying "last", collects alerts
 * with UpTo, and stops the watcher in TearDown. The expected lists show which entries produce no
 * alert.
 */
#include "common/journalalerts/journalalerts.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "testing/deadline.hpp"
#include "testing/journal.hpp"
#include "testing/logcapture.hpp"

namespace nuv::journalalerts {
namespace {

using namespace std::chrono_literals;
using testing::JournalEntry;

[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Alert times are local: a zone of our own, one hour east of UTC in November.
[[maybe_unused]] const bool cZone = [] {
    // Overwrite 1 replaces any TZ from the environment, and tzset makes the watcher's localtime_r
    // use it; in November this zone is at +01:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return true;
}();

class FakeAlerts : public AlertSender {
public:
    void SendAlert(const cloudprotocol::AlertItem& alert) override
    {
        // Called from the reader task; the channel below holds up to 100000 alerts.
        EXPECT_FALSE(mChan.TrySend(alert)) << "more alerts than the test reads";
    }

    // The next alert, waited for under the test deadline.
    cloudprotocol::AlertItem Next()
    {
        // On timeout a failure is recorded and a default-constructed item is returned, so the test
        // can go on.
        auto [ctx, cancel] = sync::WithTimeout(sync::Background(), sync::DefaultClock(), testing::cTestDeadline);
        auto alert = mChan.Recv(ctx);
        cancel();
        EXPECT_TRUE(alert.has_value()) << "no alert came";
        return alert.value_or(cloudprotocol::AlertItem {});
    }

    bool Empty() { return mChan.Size() == 0; }

private:
    sync::Chan<cloudprotocol::AlertItem> mChan {100000};
};

// Locked because the reader task and Close call it while the test reads it.
class FakeStorage : public CursorStorage {
public:
    nuverrors::Error SetJournalCursor(const std::string& cursor) override
    {
        std::lock_guard lock(mMutex);
        // A failing set keeps the cursor and does not count as a store.
        if (mSetErr) {
            return mSetErr;
        }
        mCursor = cursor;
        // Counts successful stores only, which the store-period tests check.
        ++mStores;
        return {};
    }
    nuverrors::Result<std::string> GetJournalCursor() override
    {
        std::lock_guard lock(mMutex);
        if (mGetErr) {
            return mGetErr;
        }
        return mCursor;
    }

    std::string Cursor()
    {
        std::lock_guard lock(mMutex);
        return mCursor;
    }
    int Stores()
    {
        std::lock_guard lock(mMutex);
        return mStores;
    }
    // Replaces the cursor and both errors together; the defaults clear the errors.
    void Set(std::string cursor, nuverrors::Error getErr = {}, nuverrors::Error setErr = {})
    {
        std::lock_guard lock(mMutex);
        mCursor = std::move(cursor);
        mGetErr = std::move(getErr);
        mSetErr = std::move(setErr);
    }

private:
    std::mutex mMutex;
    std::string mCursor;
    nuverrors::Error mGetErr;
    nuverrors::Error mSetErr;
    int mStores = 0;
};

JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields, uint64_t realtime = 0)
{
    return {std::move(fields), realtime};
}

// An entry of a unit's own process.
JournalEntry Unit(const std::string& unit, int priority, const std::string& message)
{
    // Also sets a control group, so a unit entry matches the way a real process entry does.
    return Entry({{"MESSAGE", message}, {"PRIORITY", std::to_string(priority)}, {"_SYSTEMD_UNIT", unit},
        {"_SYSTEMD_CGROUP", "/system.slice/" + unit}});
}

// systemd's own message about a unit.
JournalEntry About(const std::string& unit, const std::string& priority, const std::string& message)
{
    // Shaped like systemd's own messages: unit init.scope, with the unit it is about in UNIT.
    return Entry({{"MESSAGE", message}, {"PRIORITY", priority}, {"_SYSTEMD_UNIT", "init.scope"}, {"UNIT", unit},
        {"_SYSTEMD_CGROUP", "/init.scope"}});
}

// What an alert says: its tag, the core component (if any) and the message.
std::string Said(const cloudprotocol::AlertItem& alert)
{
    // For example "coreAlert nuv-vis: vis" or "systemAlert: last".
    if (const auto* core = std::get_if<cloudprotocol::CoreAlert>(&alert.payload)) {
        return alert.tag + " " + core->coreComponent + ": " + core->message;
    }
    if (const auto* sys = std::get_if<cloudprotocol::SystemAlert>(&alert.payload)) {
        return alert.tag + ": " + sys->message;
    }
    return alert.tag + ": unexpected payload";
}

class JournalAlertsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing::HaveJournalRemote()) {
            // On CI a missing tool fails the test instead of skipping it.
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
                FAIL() << testing::cJournalRemote << " is missing: install systemd-journal-remote";
            }
            GTEST_SKIP() << testing::cJournalRemote << " is missing: install systemd-journal-remote";
        }
        // Service priority 4 and system priority 3, so priority 4 is reported only for systemd's
        // own messages.
        mOpts.serviceAlertPriority = 4;
        mOpts.systemAlertPriority = 3;
    }

    void TearDown() override { Stop(); }

    // mOpts, on the test's journal directory unless opts name another.
    nuverrors::Result<std::unique_ptr<JournalAlerts>> New() { return New(mOpts); }
    nuverrors::Result<std::unique_ptr<JournalAlerts>> New(Options opts)
    {
        // Points every watcher at the test directory, so no test reads the machine's journal
        // unless it calls JournalAlerts::New itself.
        if (opts.journalDirectory.empty()) {
            opts.journalDirectory = mDir.Path();
        }
        return JournalAlerts::New(nullptr, mStorage, mAlerts, mClock, opts);
    }

    void Start()
    {
        auto res = New();
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        mWatcher = std::move(*res);
    }

    void Stop()
    {
        // Limits how long destruction, which runs Close, may take; resetting an empty pointer does
        // nothing.
        testing::Deadline deadline("JournalAlerts::Close");
        mWatcher.reset();
    }

    void Append(const std::vector<JournalEntry>& entries) { ASSERT_EQ(mDir.Append(entries), ""); }

    // Every alert up to the one saying last, which ends a test's entries.
    std::vector<std::string> UpTo(const std::string& last)
    {
        std::vector<std::string> said;
        // Stops after 100 alerts, or at an alert whose payload is neither kind, so a missing
        // "last" alert cannot keep the test looping.
        for (size_t i = 0; i < 100; ++i) {
            said.push_back(Said(mAlerts.Next()));
            if (said.back() == last || said.back().ends_with(": unexpected payload")) {
                break;
            }
        }
        return said;
    }

    // Moves on one store period; returns once the reader waits again.
    void StorePeriod()
    {
        // Advances 10s, the default cursorStorePeriod, so the ticker fires; the wait before and
        // after the advance frames one store.
        ASSERT_FALSE(mClock.WaitForTimers(1));
        mClock.Advance(10s);
        ASSERT_FALSE(mClock.WaitForTimers(1));
    }

    Options mOpts;
    testing::JournalDir mDir;
    sync::ManualClock mClock;
    FakeAlerts mAlerts;
    FakeStorage mStorage;
    std::unique_ptr<JournalAlerts> mWatcher;
};

const std::string cLast = "systemAlert: last";

TEST_F(JournalAlertsTest, PrioritiesUnitsAndCoreComponents)
{
    Start();
    Append({
        Unit("foo.service", 3, "priority 3 of any unit"),
        Unit("foo.service", 4, "priority 4 of a unit is not read"),
        About("nuv-updatemanager.service", "4", "systemd on the update manager"),
        About("bar.service", "5", "systemd beyond the service priority"),
        Entry({{"MESSAGE", "systemd on nothing"}, {"PRIORITY", "3"}, {"_SYSTEMD_UNIT", "init.scope"},
            {"_SYSTEMD_CGROUP", "/init.scope"}}),
        Entry({{"MESSAGE", "kernel: neither unit nor group"}, {"PRIORITY", "2"}}),
        Unit("nuv-servicemanager.service", 3, "service manager"),
        Entry(
            {{"MESSAGE", "group only"}, {"PRIORITY", "1"}, {"_SYSTEMD_CGROUP", "/system.slice/nuv-iamanager.service"}}),
        About("x.service", "high", "systemd with a priority that does not parse"),
        Unit("my-nuv-communicationmanager-helper.service", 0, "part of the name"),
        Unit("nuv-vis-nuv-iamanager.service", 3, "first in table order"),
        Unit("nuv-vis.service", 3, "vis"),
        Entry({{"MESSAGE", "no unit, its group"}, {"PRIORITY", "3"}, {"_SYSTEMD_CGROUP", "/user.slice"}}),
        Unit("foo.service", 0, "last"),
    });
    // priority 4 of a unit is dropped by the journal match, while systemd's 4 passes the service
    // priority. systemd's 5 and the unparsable "high" are dropped, and the kernel entry has no
    // unit or group. "systemd on nothing" falls back to "/init.scope", and "group only" finds
    // nuv-iamanager in its control group path.
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {
                               "systemAlert: priority 3 of any unit",
                               "coreAlert nuv-updatemanager: systemd on the update manager",
                               "systemAlert: systemd on nothing",
                               "coreAlert nuv-servicemanager: service manager",
                               "coreAlert nuv-iamanager: group only",
                               "coreAlert nuv-communicationmanager: part of the name",
                               "coreAlert nuv-iamanager: first in table order",
                               "coreAlert nuv-vis: vis",
                               "systemAlert: no unit, its group",
                               cLast,
                           }));
}

TEST_F(JournalAlertsTest, AlertsCarryTheEntryTimeInLocalTime)
{
    Start();
    const uint64_t realtime = 1700000123456789; // 2023-11-14T22:15:23.456789Z
    Append({Entry({{"MESSAGE", "timed"}, {"PRIORITY", "0"}, {"_SYSTEMD_UNIT", "a.service"}}, realtime)});
    auto alert = mAlerts.Next();
    // 22:15:23Z in a zone at +01:00 is 23:15:23.
    EXPECT_EQ(json::Marshal(alert.timestamp), "\"2023-11-14T23:15:23.456789+01:00\"");
}

TEST_F(JournalAlertsTest, FiltersHoldBackMatchingSystemAlertsOnly)
{
    testing::LogCapture logs;
    // "" is warned about, "(" fails to compile, and both are left out; the other three filter.
    mOpts.filter = {"", "(", "timeout", R"((?i)disk\s+full)", R"(\bfailed\b)"};
    Start();
    auto text = logs.Text();
    EXPECT_NE(text.find("msg=\"Filter value has an empty string\""), std::string::npos) << text;
    EXPECT_NE(text.find("Regexp compile error. Incorrect regexp: (, error is: missing ): ("), std::string::npos)
        << text;

    Append({
        Unit("a.service", 3, "connection timeout reached"),
        Unit("a.service", 3, "a Timeout in capitals"),
        Unit("a.service", 3, "DISK \t Full"),
        Unit("a.service", 3, "unfailed"),
        Unit("a.service", 3, "the job failed"),
        Unit("nuv-iamanager.service", 3, "core timeout"),
        About("b.service", "3", "systemd: start timeout"),
        Unit("a.service", 3, "last"),
    });
    // "timeout" is case-sensitive, so "a Timeout in capitals" passes; \b keeps "unfailed" but
    // filters "the job failed". The core alert is sent although it says timeout, and systemd's
    // message about b.service is a system alert and is filtered.
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {
                               "systemAlert: a Timeout in capitals",
                               "systemAlert: unfailed",
                               "coreAlert nuv-iamanager: core timeout",
                               cLast,
                           }));
}

TEST_F(JournalAlertsTest, ReadingBeginsAfterTheNewestEntryOrTheStoredOne)
{
    // Written before Start, so it is never reported: reading begins after the newest entry.
    Append({Unit("a.service", 3, "before the start")});
    Start();
    Append({Unit("a.service", 3, "while running"), Unit("a.service", 3, "last")});
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: while running", cLast}));

    // Close stores where reading ended; entries written while down come next,
    // oldest first, with their own times.
    Stop();
    EXPECT_FALSE(mStorage.Cursor().empty());
    // The realtime the next appended entry gets, checked below against the first alert's time.
    auto downAt = mDir.NextRealtime();
    Append({Unit("a.service", 3, "while down 1"), Unit("a.service", 3, "while down 2")});
    Start();
    auto first = mAlerts.Next();
    EXPECT_EQ(Said(first), "systemAlert: while down 1");
    EXPECT_EQ(first.timestamp.ToSysTime(), std::chrono::system_clock::time_point(std::chrono::microseconds(downAt)));
    Append({Unit("a.service", 3, "last")});
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: while down 2", cLast}));
}

TEST_F(JournalAlertsTest, AStoredCursorWhoseEntryIsGoneReadsOnFromTheNextEntry)
{
    Start();
    Append({Unit("a.service", 3, "stored")});
    EXPECT_EQ(Said(mAlerts.Next()), "systemAlert: stored");
    Stop();

    // The file that held the stored entry is gone (vacuumed, say).
    mDir.RemoveFiles();
    Append({Unit("a.service", 3, "first after the gap"), Unit("a.service", 3, "last")});
    testing::LogCapture logs;
    Start();
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: first after the gap", cLast}));
    EXPECT_NE(logs.Text().find("Entry of the stored journal cursor is gone"), std::string::npos) << logs.Text();

    // Nothing at all after the stored entry: what comes later is read whole.
    Stop();
    // With no entry at Start, next after the seek returns 0, so every entry appended later is
    // read.
    mDir.RemoveFiles();
    Start();
    Append({Unit("a.service", 3, "later 1"), Unit("a.service", 3, "later 2"), Unit("a.service", 3, "last")});
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: later 1", "systemAlert: later 2", cLast}));
}

TEST_F(JournalAlertsTest, TheCursorIsStoredEveryPeriodAndAtClose)
{
    testing::LogCapture logs;
    Start();
    // An empty journal has no position to store, and that is no error.
    StorePeriod();
    StorePeriod();
    EXPECT_EQ(mStorage.Stores(), 0);
    EXPECT_EQ(logs.Text().find("cursor"), std::string::npos) << logs.Text();

    Append({Unit("a.service", 3, "one")});
    EXPECT_EQ(Said(mAlerts.Next()), "systemAlert: one");
    StorePeriod();
    EXPECT_EQ(mStorage.Stores(), 1);
    auto cursor = mStorage.Cursor();
    // sd-journal cursors begin with "s=".
    EXPECT_TRUE(cursor.starts_with("s=")) << cursor;
    StorePeriod();
    EXPECT_EQ(mStorage.Stores(), 2);
    Stop();
    // Close stores once more, and the cursor is the same because nothing was read after the last
    // store.
    EXPECT_EQ(mStorage.Stores(), 3);
    EXPECT_EQ(mStorage.Cursor(), cursor);
}

TEST_F(JournalAlertsTest, CursorStoreFailuresAreLogged)
{
    testing::LogCapture logs;
    // An entry is present so that there is a cursor to store and the failing store is reached.
    Append({Unit("a.service", 3, "present")});
    Start();
    // The set error makes every store fail; the two log prefixes show a periodic store and the
    // store at Close.
    mStorage.Set("", {}, nuverrors::Plain("database is locked"));
    StorePeriod();
    EXPECT_NE(logs.Text().find("Can't store journal cursor: database is locked"), std::string::npos) << logs.Text();
    Stop();
    EXPECT_NE(logs.Text().find("Can't store cursor: database is locked"), std::string::npos) << logs.Text();
}

TEST_F(JournalAlertsTest, AMalformedStoredCursorIsSetAside)
{
    Append({Unit("a.service", 3, "before the start")});
    // This cursor cannot be parsed, so seekCursor gives -EINVAL and reading begins after the
    // newest entry, skipping "before the start".
    mStorage.Set("not a cursor");
    testing::LogCapture logs;
    Start();
    Append({Unit("a.service", 3, "while running"), Unit("a.service", 3, "last")});
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: while running", cLast}));
    EXPECT_NE(logs.Text().find("Stored journal cursor is not valid"), std::string::npos) << logs.Text();
}

TEST_F(JournalAlertsTest, NewFailsWhenTheJournalCannotBeReadOrPlaced)
{
    testing::TempDir other;
    struct Case {
        const char* name;
        Options opts;
        std::string cursor;
        nuverrors::Error getErr;
        std::string want;
    };
    auto readErr = nuverrors::Plain("database is locked");
    auto with = [&](auto set) {
        Options opts = mOpts;
        set(opts);
        return opts;
    };
    // The library text comes from dlerror. The zero store period is rejected before anything is
    // opened.
    const Case cases[] = {
        {"no library", with([](Options& o) { o.library = "libsystemd-missing.so.0"; }), "", {},
            "can't load libsystemd-missing.so.0: libsystemd-missing.so.0: cannot open shared object file: No such "
            "file or directory"},
        {"no directory", with([&](Options& o) { o.journalDirectory = other / "missing"; }), "", {},
            "can't open journal: No such file or directory"},
        {"unreadable cursor", mOpts, "", readErr, "database is locked"},
        {"zero store period", with([](Options& o) { o.cursorStorePeriod = 0s; }), "", {},
            "journal cursor store period and wait timeout must be greater than zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mStorage.Set(c.cursor, c.getErr);
        auto res = New(c.opts);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.want);
        if (c.getErr) {
            // The storage error is wrapped, yet Is still finds it.
            EXPECT_TRUE(nuverrors::Is(res.error(), c.getErr));
        }
    }
}

TEST_F(JournalAlertsTest, AlertTextIsValidUTF8AndCutBetweenCharacters)
{
    Start();
    // One byte and then two-byte characters: the limit falls inside one.
    std::string longText = "a";
    // 'a' is at index 0 and each é takes two bytes starting at an odd index. Byte 65535, the last
    // one within the limit, is the first byte of an é, so the cut falls before it, leaving 65535
    // bytes.
    while (longText.size() < cMaxMessageSize + 100) {
        longText += "\xc3\xa9"; // é
    }
    Append({
        Unit("a.service", 3, "bad \xff\xfe bytes"),
        Unit("a.service", 3, longText),
        Unit("a.service", 3, "last"),
    });
    // Each invalid byte becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(Said(mAlerts.Next()), "systemAlert: bad \xef\xbf\xbd\xef\xbf\xbd bytes");
    auto cut = std::get<cloudprotocol::SystemAlert>(mAlerts.Next().payload).message;
    EXPECT_EQ(cut.size(), cMaxMessageSize - 1);
    EXPECT_EQ(cut, longText.substr(0, cMaxMessageSize - 1));
    EXPECT_EQ(Said(mAlerts.Next()), cLast);
}

TEST_F(JournalAlertsTest, ALineBreakInAMessageIsKept)
{
    Start();
    Append({Unit("a.service", 3, "two\nlines"), Unit("a.service", 3, "last")});
    EXPECT_EQ(UpTo(cLast), (std::vector<std::string> {"systemAlert: two\nlines", cLast}));
}

TEST_F(JournalAlertsTest, CloseEndsAWaitAtOnceAndIsIdempotent)
{
    Start();
    // Returns once the reader is waiting on a timer.
    ASSERT_FALSE(mClock.WaitForTimers(1));
    {
        testing::Deadline deadline("Close of a waiting reader");
        mWatcher->Close();
        // The second Close does nothing.
        mWatcher->Close();
    }
    // Close leaves no timer behind, and after it neither new entries nor the clock lead to any
    // alert.
    EXPECT_EQ(mClock.Timers(), 0u);
    // Nothing is read after Close.
    Append({Unit("a.service", 3, "after close")});
    mClock.Advance(1min);
    EXPECT_TRUE(mAlerts.Empty());
}

TEST_F(JournalAlertsTest, TheLocalJournalOpens)
{
    // Uses the default library and no directory, so this opens the machine's local journal.
    auto res = JournalAlerts::New(nullptr, mStorage, mAlerts, mClock, mOpts);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    testing::Deadline deadline("Close");
    (*res)->Close();
}

} // namespace
} // namespace nuv::journalalerts
