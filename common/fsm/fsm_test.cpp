#include "common/fsm/fsm.hpp"

#include <atomic>
#include <future>
#include <latch>

#include <gtest/gtest.h>

namespace nuv::test {

using namespace std::chrono_literals;
using fsm::EventDesc;
using fsm::EventInfo;
using nuverrors::Error;

namespace {

// The update machine's table, plus a self-loop to exercise "no transition".
const std::vector<EventDesc> cUpdateEvents = {
    {"startDownload", {"noUpdate"}, "downloading"},
    {"finishDownload", {"downloading"}, "readyToUpdate"},
    {"cancel", {"downloading", "readyToUpdate", "updating"}, "noUpdate"},
    {"startUpdate", {"readyToUpdate"}, "updating"},
    {"finishUpdate", {"updating"}, "noUpdate"},
    {"refresh", {"readyToUpdate"}, "readyToUpdate"},
};

// Records every callback as "<kind> <event> <src>-><dst> <state seen>".
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    Error failBefore;
    Error failEvery;

    void add(const std::string& kind, const EventInfo& e, const std::string& seen)
    {
        std::lock_guard lock(mutex);
        calls.push_back(fmt::format("{} {} {}->{} {}", kind, e.event, e.src, e.dst, seen));
    }

    fsm::Callbacks callbacks(fsm::Fsm*& self)
    {
        fsm::Callbacks cb;
        for (const auto* event : {"startDownload", "cancel", "refresh"}) {
            cb.beforeEvent[event] = [this, &self](const EventInfo& e) {
                add("before", e, self->Current());
                return failBefore;
            };
        }
        cb.beforeEveryEvent = [this, &self](const EventInfo& e) {
            add("every", e, self->Current());
            return failEvery;
        };
        for (const auto* state : {"noUpdate", "downloading", "readyToUpdate"}) {
            cb.enterState[state] = [this, &self](const EventInfo& e) { add("enter", e, self->Current()); };
        }
        return cb;
    }
};

struct FsmTest : ::testing::Test {
    Recorder rec;
    fsm::Fsm* self = nullptr;
    fsm::Fsm machine {"noUpdate", cUpdateEvents, rec.callbacks(self)};

    void SetUp() override { self = &machine; }
};

} // namespace

TEST_F(FsmTest, CallbacksRunInOrderAndSeeTheArguments)
{
    std::vector<std::any> seenArgs;
    fsm::Fsm withArgs("a", {{"go", {"a"}, "b"}},
        {.beforeEvent = {{"go", [&](const EventInfo& e) {
             seenArgs = e.args;
             return Error();
         }}}});
    EXPECT_FALSE(withArgs.Event("go", std::string("update timeout"), 7));
    ASSERT_EQ(seenArgs.size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>(seenArgs[0]), "update timeout");
    EXPECT_EQ(std::any_cast<int>(seenArgs[1]), 7);
    EXPECT_EQ(withArgs.Current(), "b");

    EXPECT_FALSE(machine.Event("startDownload"));
    EXPECT_FALSE(machine.Event("finishDownload", {std::string("")}));
    EXPECT_EQ(machine.Current(), "readyToUpdate");
    EXPECT_EQ(rec.calls, (std::vector<std::string> {
                             "before startDownload noUpdate->downloading noUpdate",
                             "every startDownload noUpdate->downloading noUpdate",
                             "enter startDownload noUpdate->downloading downloading",
                             "every finishDownload downloading->readyToUpdate downloading",
                             "enter finishDownload downloading->readyToUpdate readyToUpdate",
                         }));
}

TEST_F(FsmTest, RefusalsRunNoCallback)
{
    struct Case {
        const char* state;
        const char* event;
        const char* want;
    };
    const Case cases[] = {
        {"noUpdate", "startUpdate", "event startUpdate inappropriate in current state noUpdate"},
        {"downloading", "startUpdate", "event startUpdate inappropriate in current state downloading"},
        {"noUpdate", "cancel", "event cancel inappropriate in current state noUpdate"},
        {"updating", "bogus", "event bogus does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        machine.SetState(c.state);
        EXPECT_FALSE(machine.Can(c.event));
        EXPECT_EQ(machine.Event(c.event).Message(), c.want);
        EXPECT_EQ(machine.Current(), c.state);
    }
    EXPECT_TRUE(rec.calls.empty()) << "SetState and refusals run no callback";
}

TEST_F(FsmTest, OneNameLeavesEachSourceForItsDestination)
{
    fsm::Fsm m("prepare", {{"statusUpdated", {"prepare"}, "prepareStatus"}, {"statusUpdated", {"update"}, "updateStatus"}});
    EXPECT_FALSE(m.Event("statusUpdated"));
    EXPECT_EQ(m.Current(), "prepareStatus");
    m.SetState("update");
    EXPECT_TRUE(m.Can("statusUpdated"));
    EXPECT_FALSE(m.Event("statusUpdated"));
    EXPECT_EQ(m.Current(), "updateStatus");

    for (const auto* state : {"downloading", "readyToUpdate", "updating"}) {
        machine.SetState(state);
        EXPECT_TRUE(machine.Can("cancel")) << state;
        EXPECT_FALSE(machine.Event("cancel"));
        EXPECT_TRUE(machine.Is("noUpdate"));
    }
}

TEST_F(FsmTest, BeforeCallbackErrorCancelsTheEvent)
{
    rec.failBefore = nuverrors::Plain("disk full");
    auto err = machine.Event("startDownload");
    EXPECT_EQ(err.Message(), "transition canceled with error: disk full");
    EXPECT_EQ(machine.Current(), "noUpdate");
    EXPECT_EQ(rec.calls, (std::vector<std::string> {"before startDownload noUpdate->downloading noUpdate"}))
        << "a cancelling before callback stops the rest";

    rec.calls.clear();
    rec.failBefore = {};
    rec.failEvery = nuverrors::Plain("busy");
    EXPECT_EQ(machine.Event("startDownload").Message(), "transition canceled with error: busy");
    EXPECT_EQ(machine.Current(), "noUpdate");
    EXPECT_EQ(rec.calls.size(), 2u) << "no enter callback";
}

TEST_F(FsmTest, EventToTheCurrentStateIsNoTransition)
{
    machine.SetState("readyToUpdate");
    auto err = machine.Event("refresh");
    EXPECT_TRUE(nuverrors::Is(err, fsm::ErrNoTransition));
    EXPECT_EQ(err.Message(), "no transition");
    EXPECT_EQ(machine.Current(), "readyToUpdate");
    EXPECT_EQ(rec.calls, (std::vector<std::string> {
                             "before refresh readyToUpdate->readyToUpdate readyToUpdate",
                             "every refresh readyToUpdate->readyToUpdate readyToUpdate",
                         }));
}

// A callback's follow-up event: refused when raised directly, done when raised
// from a separate task, which waits for the current event to end.
TEST(Fsm, FollowUpEventsComeFromASeparateTask)
{
    fsm::Fsm* self = nullptr;
    Error direct;
    std::jthread followUp;
    std::promise<Error> followUpResult;
    fsm::Fsm m("noUpdate", cUpdateEvents,
        {.enterState = {{"downloading", [&](const EventInfo&) {
             direct = self->Event("finishDownload");
             followUp = std::jthread([&] { followUpResult.set_value(self->Event("finishDownload")); });
             std::this_thread::sleep_for(20ms); // the follow-up must wait for us
             EXPECT_TRUE(self->Is("downloading"));
         }}}});
    self = &m;
    EXPECT_FALSE(m.Event("startDownload"));
    EXPECT_EQ(direct.Message(), "event finishDownload inappropriate because previous transition did not complete");
    EXPECT_FALSE(followUpResult.get_future().get());
    followUp.join();
    EXPECT_EQ(m.Current(), "readyToUpdate");
}

// A forced change from another task while an event runs takes effect after
// that event, callbacks included, and is not overwritten by its destination.
TEST(Fsm, ForcedChangeWaitsForTheEventInProgress)
{
    std::latch inCallback(1);
    std::promise<void> release;
    auto released = release.get_future();
    fsm::Fsm m("idle", {{"update", {"idle"}, "startUpdate"}}, {.beforeEveryEvent = [&](const EventInfo&) {
        inCallback.count_down();
        released.wait();
        return Error();
    }});
    std::jthread event([&] { EXPECT_FALSE(m.Event("update")); });
    inCallback.wait();
    auto forced = std::async(std::launch::async, [&] { m.SetState("init"); });
    EXPECT_EQ(forced.wait_for(20ms), std::future_status::timeout) << "the forced change waits for the event";
    release.set_value();
    forced.get();
    event.join();
    EXPECT_EQ(m.Current(), "init");
}

TEST(Fsm, ConcurrentEventsAreSerialised)
{
    std::atomic<int> inside {0};
    std::atomic<int> maxInside {0};
    std::atomic<int> entered {0};
    auto enter = [&](const EventInfo&) {
        int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
        ++entered;
    };
    fsm::Fsm m("off", {{"on", {"off"}, "on"}, {"off", {"on"}, "off"}}, {.enterState = {{"on", enter}, {"off", enter}}});

    std::atomic<int> done {0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    if (!m.Event(t % 2 == 0 ? "on" : "off")) {
                        ++done;
                    }
                }
            });
        }
    }
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(entered, done) << "every successful event entered its state once";
    EXPECT_GT(done, 0);
}

} // namespace nuv::test
