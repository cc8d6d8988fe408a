/*
 * Tests the alerts batcher against a fake cloud link and a manual clock: each test starts a
 * batcher, hands it alerts, moves time on tick by tick, and checks the batches the fake recorded
 * and the warnings the log captured. Tick advances the clock and waits until the batching task
 * sleeps on it again, so each check after it sees that tick's packaging and sending finished.
 * Tests with a waiting producer count two sleepers: the batching task and the producer waiting for
 * room. TearDown destroys the batcher under a deadline, so a Close that hangs fails the test.
 */
#include "alerts/alerts.hpp"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "testing/connectionevents.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/process.hpp"

namespace nuv::alerts {
namespace {

using namespace std::chrono_literals;
using cloudprotocol::AlertItem;

[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// The cloud link: records the batches and the subscription.
class FakeSender : public testing::SubscribingFake<Sender> {
public:
    // The batch and the hook are taken under the lock, but the hook runs outside it, so it can
    // call back into the batcher without blocking Sent or the setters. The error returned is read
    // after the hook.
    nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) override
    {
        std::function<void()> during;
        {
            std::lock_guard lock(mMutex);
            mSent.push_back(alerts);
            during = mDuringSend;
        }
        // Like the cloud link, which may tell its subscribers of a reconnect meanwhile.
        if (during) {
            during();
        }
        std::lock_guard lock(mMutex);
        return mSendErr;
    }

    // A copy, so a test can compare it while the batching task appends.
    std::vector<cloudprotocol::Alerts> Sent()
    {
        std::lock_guard lock(mMutex);
        return mSent;
    }

    void SetSendErr(nuverrors::Error err)
    {
        std::lock_guard lock(mMutex);
        mSendErr = std::move(err);
    }
    void SetDuringSend(std::function<void()> fn)
    {
        std::lock_guard lock(mMutex);
        mDuringSend = std::move(fn);
    }

private:
    std::mutex mMutex;
    std::vector<cloudprotocol::Alerts> mSent;
    nuverrors::Error mSendErr;
    std::function<void()> mDuringSend;
};

// A fixed timestamp and tag make items differ only by message, and items whose messages have the
// same length encode to the same size.
AlertItem Item(const std::string& message)
{
    return {.timestamp = json::Timestamp::FromSysTime(std::chrono::system_clock::time_point(1700000000s)),
        .tag = std::string(cloudprotocol::cAlertTagSystemAlert),
        .payload = cloudprotocol::SystemAlert {message}};
}

// std::get throws if an item's payload is not a SystemAlert.
std::vector<std::string> Messages(const cloudprotocol::Alerts& batch)
{
    std::vector<std::string> out;
    for (const auto& item : batch) {
        out.push_back(std::get<cloudprotocol::SystemAlert>(item.payload).message);
    }
    return out;
}

std::vector<std::vector<std::string>> Batches(const std::vector<cloudprotocol::Alerts>& sent)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : sent) {
        out.push_back(Messages(batch));
    }
    return out;
}

using Batch = std::vector<std::string>;

// sendAlertTimeout keeps its default.
Options Opts(sync::Duration sendPeriod, int64_t maxMessageSize = 65536, int64_t maxOfflineMessages = 25)
{
    return {.sendPeriod = sendPeriod, .maxMessageSize = maxMessageSize, .maxOfflineMessages = maxOfflineMessages};
}

class AlertsTest : public ::testing::Test {
protected:
    // The three arguments overwrite opts, so only the other fields of opts take effect. The last
    // check proves the batcher subscribed itself.
    void Start(int64_t maxMessageSize = 65536, int64_t maxOfflineMessages = 25, Options opts = {})
    {
        opts.sendPeriod = mPeriod;
        opts.maxMessageSize = maxMessageSize;
        opts.maxOfflineMessages = maxOfflineMessages;
        auto res = Alerts::New(mSender, mClock, opts);
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        mAlerts = std::move(*res);
        ASSERT_EQ(mSender.Consumer(), mAlerts.get());
    }

    // One send period; returns once the batching task waits again, so what the
    // tick did (packages, sends) has happened.
    void Tick(sync::Duration d = 0s)
    {
        // A d of zero means one full period; the task then counts as the one sleeper, and a true
        // result fails the test.
        mClock.Advance(d == 0s ? mPeriod : d);
        ASSERT_FALSE(mClock.WaitForSleepers(1));
    }

    void TearDown() override
    {
        testing::Deadline deadline("Alerts::Close");
        mAlerts.reset();
    }

    sync::Duration mPeriod = 10s;
    sync::ManualClock mClock;
    FakeSender mSender;
    std::unique_ptr<Alerts> mAlerts;
};

// Trace: a kept, a and a duplicates, b kept, a kept (the last is b), a duplicate: batch {a, b, a},
// three duplicates.
TEST_F(AlertsTest, RepeatsOfTheLastAlertAreCountedNotBatched)
{
    testing::LogCapture logs;
    Start();
    mAlerts->CloudConnected();
    for (auto msg : {"a", "a", "a", "b", "a", "a"}) {
        mAlerts->SendAlert(Item(msg));
    }
    Tick();

    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"a", "b", "a"}}));
    auto text = logs.Text();
    EXPECT_NE(text.find("msg=\"Alerts skipped due to duplication\" count=3"), std::string::npos) << text;

    // The counters start again with the next batch.
    mAlerts->SendAlert(Item("a"));
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"a", "b", "a"}, {"a"}}));
    // Nothing new with "count=" after the first text: the second batch had no skipped or
    // duplicated alerts, and its "a" is new because the batch starts empty.
    EXPECT_EQ(logs.Text().find("count=", text.size()), std::string::npos);
}

// Only the payload is compared: later differs in timestamp and tag and is dropped, while quota
// carries another payload type with the same text and is kept.
TEST_F(AlertsTest, TimestampAndTagDoNotMakeAnAlertNew)
{
    Start();
    mAlerts->CloudConnected();
    auto first = Item("disk");
    auto later = first;
    later.timestamp.seconds += 60;
    later.tag = "otherTag";
    auto quota = first;
    quota.payload = cloudprotocol::SystemQuotaAlert {"disk", 1};
    mAlerts->SendAlert(first);
    mAlerts->SendAlert(later);
    mAlerts->SendAlert(quota);
    Tick();
    auto sent = mSender.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (cloudprotocol::Alerts {first, quota}));
}

TEST_F(AlertsTest, AFullBatchLeavesTheNextAlertsInTheIntakeUntilTheTick)
{
    // Two alerts reach the limit, one does not.
    auto itemSize = static_cast<int64_t>(json::Marshal(Item("alert 1")).size());
    // With item size s the limit is 2s - s/3; for s = 90 it is 150, so one alert (90) stays under
    // it and two (180) reach it.
    Start(2 * itemSize - itemSize / 3);
    mAlerts->CloudConnected();
    for (auto msg : {"alert 1", "alert 2", "alert 3"}) {
        mAlerts->SendAlert(Item(msg));
    }
    // The second alert closes the batch and the intake, so alert 3 waits in the channel; at the
    // tick the batch is packaged and sent, and alert 3 starts the next batch.
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"alert 1", "alert 2"}}));
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"alert 1", "alert 2"}, {"alert 3"}}));
}

TEST_F(AlertsTest, AtMostOneAlertPerBatchWithoutASizeLimit)
{
    // A limit of zero makes each addAlert report a full batch, so each tick carries exactly one
    // alert.
    Start(0);
    mAlerts->CloudConnected();
    for (auto msg : {"1", "2", "3"}) {
        mAlerts->SendAlert(Item(msg));
    }
    Tick();
    Tick();
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"1"}, {"2"}, {"3"}}));
}

// Four ticks while disconnected package one alert each into the offline queue; a queue of two
// keeps p1 and p2 and drops p3 and p4 with a warning, and a queue of zero drops all four.
TEST_F(AlertsTest, OfflineBatchesGoOutOnePerTickOldestFirst)
{
    struct Case {
        const char* name;
        int64_t maxOfflineMessages;
        std::vector<Batch> sent;
        bool dropWarning;
    };
    const Case cases[] = {
        {"room for all", 25, {{"p1"}, {"p2"}, {"p3"}, {"p4"}}, false},
        {"room for two", 2, {{"p1"}, {"p2"}}, true},
        {"no offline queue", 0, {}, true},
    };
    // Each case makes its own sender and clock, so no batcher outlives its case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        FakeSender sender;
        sync::ManualClock clock;
        auto alerts = Alerts::New(sender, clock, Opts(10s, 65536, c.maxOfflineMessages));
        ASSERT_TRUE(alerts.has_value());

        for (auto msg : {"p1", "p2", "p3", "p4"}) {
            (*alerts)->SendAlert(Item(msg));
            clock.Advance(10s);
            ASSERT_FALSE(clock.WaitForSleepers(1));
        }
        EXPECT_TRUE(sender.Sent().empty());

        (*alerts)->CloudConnected();
        // After connecting, each tick sends at most one queued batch; the first tick packages
        // nothing, as the batch is empty.
        for (int i = 0; i < 5; ++i) {
            clock.Advance(10s);
            ASSERT_FALSE(clock.WaitForSleepers(1));
            EXPECT_EQ(sender.Sent().size(), std::min(static_cast<size_t>(i + 1), c.sent.size())) << "tick " << i;
        }
        EXPECT_EQ(Batches(sender.Sent()), c.sent);
        EXPECT_EQ(logs.Text().find("Skip sending alerts due to channel is full") != std::string::npos, c.dropWarning);

        testing::Deadline deadline("Close");
        (*alerts)->Close();
    }
}

// Only a tick opens the outlet, and only if the cloud is connected at that tick.
TEST_F(AlertsTest, QueuedBatchesWaitForATickWhileConnected)
{
    Start();
    mAlerts->SendAlert(Item("queued"));
    Tick();
    // Connected between ticks: the batch waits for the next tick.
    mAlerts->CloudConnected();
    EXPECT_TRUE(mSender.Sent().empty());
    // Half a period: the tick is still 5s away.
    Tick(5s);
    EXPECT_TRUE(mSender.Sent().empty());
    // Down again at the tick: it stays queued.
    mAlerts->CloudDisconnected();
    // This completes the period, but the cloud is down at the tick.
    Tick(5s);
    EXPECT_TRUE(mSender.Sent().empty());
    mAlerts->CloudConnected();
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"queued"}}));
    // Ticks without alerts send nothing more.
    Tick();
    Tick();
    EXPECT_EQ(mSender.Sent().size(), 1u);
}

// The fake records a batch before returning its error, so "lost" shows in Sent; it is logged and
// never queued again.
TEST_F(AlertsTest, AFailedSendIsLoggedAndNotRetried)
{
    testing::LogCapture logs;
    Start();
    mAlerts->CloudConnected();
    mSender.SetSendErr(nuverrors::Plain("send channel full"));
    mAlerts->SendAlert(Item("lost"));
    Tick();
    mSender.SetSendErr({});
    mAlerts->SendAlert(Item("next"));
    Tick();
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"lost"}, {"next"}}));
    EXPECT_NE(logs.Text().find("Can't send alerts: send channel full"), std::string::npos) << logs.Text();
}

// The hook runs on the batching task itself: a lock held around the send, or a wait on the task,
// would hang it. The alert sent from the hook goes into the intake and out with the next tick.
TEST_F(AlertsTest, SendsWithoutHoldingItsLock)
{
    Start();
    mAlerts->CloudConnected();
    // The cloud link reconnects while it is handed a batch: its events reach
    // the batcher synchronously, which must not wait for the batching task.
    mSender.SetDuringSend([this] {
        mAlerts->CloudDisconnected();
        mAlerts->CloudConnected();
        mAlerts->SendAlert(Item("during send"));
    });
    mAlerts->SendAlert(Item("first"));
    Tick();
    mSender.SetDuringSend({});
    Tick();
    EXPECT_EQ(Batches(mSender.Sent()), (std::vector<Batch> {{"first"}, {"during send"}}));
}

// Fills the batch with one alert and the intake with 64 more, so that the
// next SendAlert has to wait.
void FillIntake(Alerts& alerts)
{
    // The 65 sends complete: the task takes the first alert, which fills the
    // batch and closes the intake until the next tick.
    for (int i = 0; i <= static_cast<int>(cAlertChannelSize); ++i) {
        // The tests using this start with a limit of 1 byte, so the first alert taken closes the
        // batch and the other 64 exactly fill the intake.
        NUV_BOUNDED(alerts.SendAlert(Item("fill " + std::to_string(i))));
    }
}

// A one minute period keeps the tick away while the producer waits its 10s.
TEST_F(AlertsTest, AProducerWaitsForRoomAtMostTheTimeout)
{
    testing::LogCapture logs;
    mPeriod = 1min;
    Start(1, 25, {.sendAlertTimeout = 10s});
    mAlerts->CloudConnected();
    FillIntake(*mAlerts);

    std::atomic<bool> returned = false;
    testing::Thread producer([&] {
        mAlerts->SendAlert(Item("skipped"));
        returned = true;
    });
    // The batching task and the waiting producer.
    ASSERT_FALSE(mClock.WaitForSleepers(2));
    // One second short of the timeout the producer still waits.
    mClock.Advance(9s);
    EXPECT_FALSE(returned);
    mClock.Advance(1s);
    producer.Join();
    EXPECT_NE(logs.Text().find("Skip alert, channel is full"), std::string::npos);

    // The rest of the minute reaches the tick: the batch holds only fill 0, and the skip counted
    // during the wait is logged with it.
    Tick(50s);
    auto sent = mSender.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Messages(sent[0]), (Batch {"fill 0"}));
    EXPECT_NE(logs.Text().find("msg=\"Alerts skipped due to channel is full\" count=1"), std::string::npos)
        << logs.Text();
}

// The 5s tick comes before the 10s timeout: it opens the intake, the task takes fill 1, and the
// freed place goes to the waiting producer, so nothing is skipped.
TEST_F(AlertsTest, AWaitingProducerGetsInWhenATickOpensTheIntake)
{
    testing::LogCapture logs;
    mPeriod = 5s;
    Start(1, 25, {.sendAlertTimeout = 10s});
    mAlerts->CloudConnected();
    FillIntake(*mAlerts);

    testing::Thread producer([&] { mAlerts->SendAlert(Item("late")); });
    ASSERT_FALSE(mClock.WaitForSleepers(2));
    mClock.Advance(5s);
    producer.Join();
    EXPECT_EQ(logs.Text().find("Skip alert"), std::string::npos);
}

// Ending the producer's context ends its wait uncounted, so no skip warning is logged.
TEST_F(AlertsTest, AWaitingProducerReturnsWhenItsContextEnds)
{
    testing::LogCapture logs;
    Start(1, 25, {.sendAlertTimeout = 10s});
    FillIntake(*mAlerts);

    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::atomic<bool> returned = false;
    testing::Thread producer([&] {
        mAlerts->SendAlert(Item("dropped"), ctx);
        returned = true;
    });
    ASSERT_FALSE(mClock.WaitForSleepers(2));
    cancel();
    // A wall clock bound, as the manual clock does not move here.
    EXPECT_TRUE(testing::Eventually([&] { return returned.load(); }, std::chrono::seconds(30)));
    mClock.Advance(10s);
    producer.Join();
    EXPECT_EQ(logs.Text().find("Skip alert"), std::string::npos);
}

// Close closes the intake, which releases the waiting producer; the 100 later sends must each
// return at once. Nothing was sent, as the cloud never connected.
TEST_F(AlertsTest, CloseReleasesWaitingProducersAndLaterOnesReturnAtOnce)
{
    Start(1);
    FillIntake(*mAlerts);
    testing::Thread producer([&] { mAlerts->SendAlert(Item("waiting")); });
    ASSERT_FALSE(mClock.WaitForSleepers(2));
    {
        testing::Deadline deadline("Close with a waiting producer");
        mAlerts->Close();
        producer.Join();
    }
    EXPECT_EQ(mSender.Consumer(), nullptr) << "still subscribed";
    {
        testing::Deadline deadline("SendAlert after Close");
        for (int i = 0; i < 100; ++i) {
            mAlerts->SendAlert(Item("after close"));
        }
    }
    // A second Close does nothing.
    mAlerts->Close();
    EXPECT_TRUE(mSender.Sent().empty());
}

// The options are checked before anything subscribes, so a refused New leaves the sender without a
// consumer.
TEST_F(AlertsTest, ANewRefusesWhatCannotWork)
{
    struct Case {
        const char* name;
        Options opts;
        std::string want;
    };
    const Case cases[] = {
        {"zero period", Opts(0s), "sendPeriod must be greater than zero, not 0s"},
        {"negative period", Opts(-1s), "sendPeriod must be greater than zero, not -1s"},
        {"negative offline queue", Opts(1s, 1, -1), "maxOfflineMessages must not be negative, not -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Alerts::New(mSender, mClock, c.opts);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.want);
        EXPECT_EQ(mSender.Consumer(), nullptr);
    }

    // A subscribe error comes back wrapped, and the Is check finds it in the chain.
    mSender.mSubscribeErr = nuverrors::Plain("already subscribed");
    auto res = Alerts::New(mSender, mClock, Opts(1s));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(nuverrors::Is(res.error(), mSender.mSubscribeErr));
}

// Close logs the failed unsubscribe and still ends the batching task.
TEST_F(AlertsTest, AFailedUnsubscribeIsLogged)
{
    testing::LogCapture logs;
    Start();
    mSender.mUnsubscribeErr = nuverrors::Plain("not subscribed");
    testing::Deadline deadline("Close");
    mAlerts->Close();
    EXPECT_NE(logs.Text().find("Can't unsubscribe from connection events: not subscribed"), std::string::npos)
        << logs.Text();
}

// Producers, connection events and ticks at once: every alert is sent exactly once.
TEST_F(AlertsTest, ConcurrentProducersLoseNothing)
{
    // 4 producers of 300 alerts: 1200 distinct messages, so none counts as a duplicate.
    constexpr int cProducers = 4;
    constexpr int cPerProducer = 300;
    // Waiting producers are never skipped: each tick opens the intake again.
    Start(4096, 1000, {.sendAlertTimeout = sync::Duration::max()});
    mAlerts->CloudConnected();

    std::atomic<int> finished = 0;
    std::vector<std::unique_ptr<testing::Thread>> producers;
    for (int p = 0; p < cProducers; ++p) {
        producers.push_back(std::make_unique<testing::Thread>([&, p] {
            for (int i = 0; i < cPerProducer; ++i) {
                mAlerts->SendAlert(Item(std::to_string(p) + "/" + std::to_string(i)));
            }
            ++finished;
        }));
    }
    // Toggles the connection until every producer is done, so ticks find the cloud up or down.
    testing::Thread flapper([&] {
        while (finished < cProducers) {
            mAlerts->CloudDisconnected();
            mAlerts->CloudConnected();
        }
    });

    // Producers that wait for room sleep on the clock, so time moves on until
    // every producer is done, then until every batch is out.
    {
        testing::Deadline deadline("producers and batches", 60s);
        while (finished < cProducers) {
            Tick();
        }
        flapper.Join();
        for (auto& p : producers) {
            p->Join();
        }
        mAlerts->CloudConnected();
        // Ticks until 1200 alerts are out; a lost alert would keep this looping until the 60s
        // deadline.
        for (size_t total = 0; total < static_cast<size_t>(cProducers) * cPerProducer;) {
            Tick();
            total = 0;
            for (const auto& batch : mSender.Sent()) {
                total += batch.size();
            }
        }
    }

    // A set insert that fails means a message was sent twice; the size check then proves none was
    // lost.
    std::set<std::string> seen;
    for (const auto& batch : mSender.Sent()) {
        for (const auto& msg : Messages(batch)) {
            EXPECT_TRUE(seen.insert(msg).second) << msg << " sent twice";
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(cProducers * cPerProducer));
}

} // namespace
} // namespace nuv::alerts
