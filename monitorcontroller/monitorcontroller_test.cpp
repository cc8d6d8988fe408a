/*
 * Tests MonitorController with a FakeSender that records each sent sample by its cpu field and
 * returns a settable error, while a manual clock drives the send task. Tick advances the clock by
 * the default period and waits for the task to sleep again, so the tick's send has finished before
 * a test looks at Sent. The cases cover overflow of the queue, send errors, disconnects, Close,
 * option checks and concurrent use.
 */
#include "monitorcontroller/monitorcontroller.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/connectionevents.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"

namespace nuv::monitorcontroller {
namespace {

using namespace std::chrono_literals;

// Kept only for the call's effect on each test; the value is unused.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

class FakeSender : public testing::SubscribingFake<MonitoringSender> {
public:
    nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) override
    {
        std::lock_guard lock(mMutex);
        // Recorded before the error is returned, so a refused send still shows up in Sent.
        mSent.push_back(data.global.cpu);
        return mSendErr;
    }

    // The samples sent, by their cpu value.
    std::vector<uint64_t> Sent()
    {
        std::lock_guard lock(mMutex);
        return mSent;
    }
    void SetSendErr(nuverrors::Error err)
    {
        std::lock_guard lock(mMutex);
        mSendErr = std::move(err);
    }

private:
    std::mutex mMutex;
    std::vector<uint64_t> mSent;
    nuverrors::Error mSendErr;
};

cloudprotocol::MonitoringData Sample(uint64_t id)
{
    cloudprotocol::MonitoringData data;
    data.global.cpu = id;
    return data;
}

class MonitorControllerTest : public ::testing::Test {
protected:
    void Start(int64_t maxOfflineMessages)
    {
        // Uses the default 10s sendPeriod, which matches the 10s that Tick advances.
        auto res = MonitorController::New(mSender, mClock, {.maxOfflineMessages = maxOfflineMessages});
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        mController = std::move(*res);
        // New must have left the controller subscribed as the fake's consumer.
        ASSERT_EQ(mSender.Consumer(), mController.get());
    }

    // One send period; returns once the send task sleeps again.
    void Tick()
    {
        mClock.Advance(10s);
        ASSERT_FALSE(mClock.WaitForSleepers(1));
    }

    void TearDown() override
    {
        testing::Deadline deadline("MonitorController::Close");
        // Destruction runs Close, here under a deadline.
        mController.reset();
    }

    sync::ManualClock mClock;
    FakeSender mSender;
    std::unique_ptr<MonitorController> mController;
};

TEST_F(MonitorControllerTest, AFullQueueKeepsTheNewestSamples)
{
    // Room 3: samples 1 to 5 leave 3,4,5 queued.
    Start(3);
    for (uint64_t i = 1; i <= 5; ++i) {
        mController->SendMonitoringData(Sample(i));
    }
    // While disconnected the ticks send nothing and the queue keeps its samples.
    Tick();
    Tick();
    EXPECT_TRUE(mSender.Sent().empty());

    mController->CloudConnected();
    // Connecting alone sends nothing; only a tick sends.
    EXPECT_TRUE(mSender.Sent().empty()) << "sent before a tick";
    Tick();
    EXPECT_EQ(mSender.Sent(), (std::vector<uint64_t> {3}));
    // New samples join at the tail while the queue drains one per tick.
    mController->SendMonitoringData(Sample(6));
    Tick();
    Tick();
    Tick();
    Tick();
    // After 3 went out, 6 joined behind 4,5; three ticks send 4,5,6 and the fourth finds the queue
    // empty.
    EXPECT_EQ(mSender.Sent(), (std::vector<uint64_t> {3, 4, 5, 6}));
}

TEST_F(MonitorControllerTest, ARefusedSampleIsDroppedAndOnlyOtherErrorsAreLogged)
{
    testing::LogCapture logs;
    Start(25);
    mController->CloudConnected();
    for (uint64_t i = 1; i <= 3; ++i) {
        mController->SendMonitoringData(Sample(i));
    }

    // The link went down between its event and the send.
    mSender.SetSendErr(nuverrors::Errorf("can't send: {}", nuverrors::ErrNotConnected));
    // The error only wraps ErrNotConnected, and nuverrors::Is still finds it, so nothing is
    // logged.
    Tick();
    EXPECT_EQ(logs.Text().find("Can't send monitoring data"), std::string::npos) << logs.Text();

    mSender.SetSendErr(nuverrors::Plain("send channel full"));
    Tick();
    EXPECT_NE(logs.Text().find("Can't send monitoring data: send channel full"), std::string::npos) << logs.Text();

    mSender.SetSendErr({});
    Tick();
    Tick();
    // Samples 1 and 2 were taken and refused, yet recorded by the fake; the first clean tick sends
    // 3 and the next finds the queue empty.
    EXPECT_EQ(mSender.Sent(), (std::vector<uint64_t> {1, 2, 3}));
}

TEST_F(MonitorControllerTest, DisconnectStopsTheDrain)
{
    Start(25);
    mController->CloudConnected();
    for (uint64_t i = 1; i <= 3; ++i) {
        mController->SendMonitoringData(Sample(i));
    }
    Tick();
    mController->CloudDisconnected();
    Tick();
    Tick();
    mController->CloudConnected();
    Tick();
    // Tick one sends 1, the two disconnected ticks send nothing, the reconnected tick sends 2, and
    // 3 stays queued.
    EXPECT_EQ(mSender.Sent(), (std::vector<uint64_t> {1, 2}));
}

TEST_F(MonitorControllerTest, CloseUnsubscribesAndSendsNothingMore)
{
    Start(25);
    mController->CloudConnected();
    mController->SendMonitoringData(Sample(1));
    {
        testing::Deadline deadline("Close");
        mController->Close();
        // The second Close does nothing.
        mController->Close();
    }
    EXPECT_EQ(mSender.Consumer(), nullptr);
    mController->SendMonitoringData(Sample(2));
    // Six periods pass without a send: sample 1 was queued but never ticked before Close, and the
    // task has ended.
    mClock.Advance(1min);
    EXPECT_TRUE(mSender.Sent().empty());
}

TEST_F(MonitorControllerTest, NewRefusesWhatCannotWork)
{
    struct Case {
        const char* name;
        Options opts;
        std::string want;
    };
    const Case cases[] = {
        {"no room", {.maxOfflineMessages = 0}, "maxOfflineMessages must be at least 1, not 0"},
        {"negative room", {.maxOfflineMessages = -3}, "maxOfflineMessages must be at least 1, not -3"},
        {"zero period", {.sendPeriod = 0s}, "sendPeriod must be greater than zero, not 0s"},
        {"negative period", {.sendPeriod = -1ms}, "sendPeriod must be greater than zero, not -1ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = MonitorController::New(mSender, mClock, c.opts);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.want);
        // Options are checked before subscribing, so a refusal leaves no consumer.
        EXPECT_EQ(mSender.Consumer(), nullptr);
    }

    mSender.mSubscribeErr = nuverrors::Plain("already subscribed");
    auto res = MonitorController::New(mSender, mClock, {.maxOfflineMessages = 1});
    ASSERT_FALSE(res.has_value());
    // The subscribe error comes back from New such that Is still matches it.
    EXPECT_TRUE(nuverrors::Is(res.error(), mSender.mSubscribeErr));
}

// Producers, connection events and ticks at once; the queue never holds more
// than its room and what goes out, goes out once and in order per producer.
TEST_F(MonitorControllerTest, ConcurrentProducers)
{
    // Ids are p * cPerProducer + i, so id / cPerProducer gives the producer back.
    constexpr uint64_t cProducers = 4;
    constexpr uint64_t cPerProducer = 500;
    Start(10);
    std::atomic<uint64_t> finished = 0;
    std::vector<std::unique_ptr<testing::Thread>> producers;
    for (uint64_t p = 0; p < cProducers; ++p) {
        producers.push_back(std::make_unique<testing::Thread>([&, p] {
            for (uint64_t i = 0; i < cPerProducer; ++i) {
                mController->SendMonitoringData(Sample(p * cPerProducer + i));
            }
            ++finished;
        }));
    }
    testing::Thread flapper([&] {
        while (finished < cProducers) {
            mController->CloudConnected();
            mController->CloudDisconnected();
        }
    });
    while (finished < cProducers) {
        Tick();
    }
    flapper.Join();
    for (auto& p : producers) {
        p->Join();
    }
    // The flapper may have stopped on a disconnect, so the drain needs an explicit connect.
    mController->CloudConnected();
    auto before = mSender.Sent().size();
    // Twelve ticks exceed the room of 10, so the queue is empty afterwards.
    for (int i = 0; i < 12; ++i) {
        Tick();
    }
    auto sent = mSender.Sent();
    EXPECT_LE(sent.size() - before, 10u) << "more left in the queue than its room";

    std::vector<uint64_t> last(cProducers, 0);
    std::vector<bool> any(cProducers, false);
    for (auto id : sent) {
        auto p = id / cPerProducer;
        ASSERT_LT(p, cProducers);
        // Strictly increasing per producer: a repeated or reordered id fails here.
        EXPECT_TRUE(!any[p] || id > last[p]) << id << " after " << last[p];
        any[p] = true;
        last[p] = id;
    }
}

} // namespace
} // namespace nuv::monitorcontroller
