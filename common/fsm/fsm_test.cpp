/*
 * Tests the Fsm template over two demo enums: name tables, callback order and the argument
 * callbacks see, refusals, events with several rows, cancellation by before callbacks, self-loops,
 * follow-up events, and how events, forced changes and other threads wait for one another. Most
 * tests use FsmTest, whose Recorder logs each callback as a line of text so one comparison checks
 * a whole sequence. The recorder's callbacks reach the machine through a pointer that the fixture
 * fills in after construction, so no event may fire before SetUp runs. The threaded tests use
 * latches and promises to hold one event inside a callback while another thread acts.
 */
#include "common/fsm/fsm.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"

namespace nuv::test {

// States and events of the demo update machine; bogus has a name but no row, so it can reach the
// unknown-event refusal.
enum class DemoState { noUpdate, downloading, readyToUpdate, updating };
enum class DemoEvent { startDownload, finishDownload, cancel, startUpdate, finishUpdate, refresh, bogus };
// A second machine, with no callbacks, whose one event leads to a different destination from each
// source.
enum class Phase { prepare, prepareStatus, update, updateStatus };
enum class PhaseEvent { statusUpdated };

} // namespace nuv::test

// Each table lists the enum's values from 0 in order, each with its own name; count checks this
// when an Fsm is instantiated, so a gap or a reordering stops compilation.
template <>
struct nuv::fsm::Names<nuv::test::Phase> {
    using P = nuv::test::Phase;
    static constexpr Named<P> value[] = {{P::prepare, "prepare"}, {P::prepareStatus, "prepareStatus"},
        {P::update, "update"}, {P::updateStatus, "updateStatus"}};
};

template <>
struct nuv::fsm::Names<nuv::test::PhaseEvent> {
    static constexpr Named<nuv::test::PhaseEvent> value[] = {{nuv::test::PhaseEvent::statusUpdated, "statusUpdated"}};
};

template <>
struct nuv::fsm::Names<nuv::test::DemoState> {
    using S = nuv::test::DemoState;
    static constexpr Named<S> value[] = {
        {S::noUpdate, "noUpdate"},
        {S::downloading, "downloading"},
        {S::readyToUpdate, "readyToUpdate"},
        {S::updating, "updating"},
    };
};

template <>
struct nuv::fsm::Names<nuv::test::DemoEvent> {
    using E = nuv::test::DemoEvent;
    static constexpr Named<E> value[] = {
        {E::startDownload, "startDownload"},
        {E::finishDownload, "finishDownload"},
        {E::cancel, "cancel"},
        {E::startUpdate, "startUpdate"},
        {E::finishUpdate, "finishUpdate"},
        {E::refresh, "refresh"},
        {E::bogus, "bogus"},
    };
};

namespace nuv::test {

using namespace std::chrono_literals;
using nuverrors::Error;
using S = DemoState;
using E = DemoEvent;
// Every event of the update machine carries one error text (empty for none).
using Machine = fsm::Fsm<S, E, std::string>;

// Nothing may throw out of a callback: the machine takes only callbacks declared noexcept.
static_assert(std::is_constructible_v<Machine::Enter, decltype([](const Machine::Info&) noexcept {})>);
// Without noexcept a lambda is not nothrow-invocable even when its body cannot throw, so
// Callback's constraint removes its constructor and neither of these converts.
static_assert(!std::is_constructible_v<Machine::Enter, decltype([](const Machine::Info&) {})>);
static_assert(!std::is_constructible_v<Machine::Before, decltype([](const Machine::Info&) { return Error(); })>);

namespace {

// A callback that waits for its own machine fails its test within a minute.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// The update machine's table, plus a self-loop to exercise "no transition";
// "bogus" is named by no row.
const std::vector<Machine::Row> cUpdateEvents = {
    {E::startDownload, {S::noUpdate}, S::downloading},
    {E::finishDownload, {S::downloading}, S::readyToUpdate},
    {E::cancel, {S::downloading, S::readyToUpdate, S::updating}, S::noUpdate},
    {E::startUpdate, {S::readyToUpdate}, S::updating},
    {E::finishUpdate, {S::updating}, S::noUpdate},
    {E::refresh, {S::readyToUpdate}, S::readyToUpdate},
};

// Records every callback as "<kind> <event> <src>-><dst> <state seen> [<arg>]".
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    // The before and before-every callbacks return these; an empty Error lets the event go on, and
    // a set one cancels it.
    Error failBefore;
    Error failEvery;

    // seen is the machine's state at the moment of the call, which shows whether the state change
    // has happened yet.
    void add(const std::string& kind, const Machine::Info& e, S seen)
    {
        std::lock_guard lock(mutex);
        calls.push_back(fmt::format("{} {} {}->{} {} [{}]", kind, fsm::Name(e.event), fsm::Name(e.src),
            fsm::Name(e.dst), fsm::Name(seen), e.arg));
    }

    // Takes the pointer by reference because the callbacks are built before the machine exists;
    // each callback reads self only when it is called, so self must point at the machine before
    // the first event.
    Machine::Callbacks callbacks(Machine*& self)
    {
        Machine::Callbacks cb;
        // finishDownload, startUpdate and finishUpdate get no before callback, and updating gets
        // no enter callback below, so no such lines appear in the expected lists.
        for (auto event : {E::startDownload, E::cancel, E::refresh}) {
            cb.beforeEvent[event] = [this, &self](const Machine::Info& e) noexcept {
                add("before", e, self->Current());
                return failBefore;
            };
        }
        cb.beforeEveryEvent = [this, &self](const Machine::Info& e) noexcept {
            add("every", e, self->Current());
            return failEvery;
        };
        for (auto state : {S::noUpdate, S::downloading, S::readyToUpdate}) {
            cb.enterState[state] = [this, &self](const Machine::Info& e) noexcept { add("enter", e, self->Current()); };
        }
        return cb;
    }
};

struct FsmTest : ::testing::Test {
    Recorder rec;
    Machine* self = nullptr;
    // Members are initialised in declaration order, so rec and self exist before the machine takes
    // callbacks that capture them.
    Machine machine {S::noUpdate, cUpdateEvents, rec.callbacks(self)};

    void SetUp() override { self = &machine; }
};

} // namespace

TEST(FsmNames, NameAndParse)
{
    EXPECT_EQ(fsm::Name(S::readyToUpdate), "readyToUpdate");
    EXPECT_EQ(fsm::Name(E::finishUpdate), "finishUpdate");
    // 9 is past the four states, so Name falls back to unknown instead of indexing past the table.
    EXPECT_EQ(fsm::Name(static_cast<S>(9)), "unknown");
    for (const auto& n : fsm::Names<S>::value) {
        EXPECT_EQ(fsm::Parse<S>(n.name), n.value) << n.name;
    }
    EXPECT_EQ(fsm::Parse<S>("Updating"), std::nullopt) << "stored names are read back exactly";
    // Nothing matches here, because the compile-time name check rejects empty names.
    EXPECT_EQ(fsm::Parse<S>(""), std::nullopt);
}

TEST_F(FsmTest, CallbacksRunInOrderAndSeeTheArgument)
{
    // An empty Error is false, so EXPECT_FALSE means the event succeeded.
    EXPECT_FALSE(machine.Event(E::startDownload));
    EXPECT_FALSE(machine.Event(E::finishDownload, "update timeout"));
    EXPECT_EQ(machine.Current(), S::readyToUpdate);
    // before and every see the source state and enter sees the destination; finishDownload has no
    // before callback, and its string argument shows in brackets.
    EXPECT_EQ(rec.calls, (std::vector<std::string> {
                             "before startDownload noUpdate->downloading noUpdate []",
                             "every startDownload noUpdate->downloading noUpdate []",
                             "enter startDownload noUpdate->downloading downloading []",
                             "every finishDownload downloading->readyToUpdate downloading [update timeout]",
                             "enter finishDownload downloading->readyToUpdate readyToUpdate [update timeout]",
                         }));
}

// Events of other machines carry one of several things; a variant says which,
// and a callback tells them apart without a cast that could throw.
TEST(Fsm, ArgumentOfSeveralKinds)
{
    struct UmStatus {
        std::string umID;
        std::string state;
    };
    using Arg = std::variant<std::monostate, UmStatus, Error>;
    using M = fsm::Fsm<S, E, Arg>;
    std::vector<std::string> seen;
    auto describe = [&](const M::Info& e) noexcept {
        // get_if returns null for any other alternative, so the callback picks the kind without an
        // exception.
        if (const auto* status = std::get_if<UmStatus>(&e.arg)) {
            seen.push_back(status->umID + " " + status->state);
        } else if (const auto* err = std::get_if<Error>(&e.arg)) {
            seen.push_back("error " + err->Message());
        } else {
            seen.push_back("nothing");
        }
        return Error();
    };
    M m(S::noUpdate, cUpdateEvents, {.beforeEveryEvent = describe});
    // The defaulted argument is a value-initialised variant, which holds monostate and reports
    // nothing.
    EXPECT_FALSE(m.Event(E::startDownload));
    EXPECT_FALSE(m.Event(E::finishDownload, UmStatus {"um1", "PREPARED"}));
    EXPECT_FALSE(m.Event(E::cancel, nuverrors::Plain("update timeout")));
    EXPECT_EQ(seen, (std::vector<std::string> {"nothing", "um1 PREPARED", "error update timeout"}));
}

TEST_F(FsmTest, RefusalsRunNoCallback)
{
    struct Case {
        S state;
        E event;
        const char* want;
    };
    // bogus is in the name table but in no row, so it counts as unknown; 42 is past the table, so
    // Name prints it as unknown too.
    const Case cases[] = {
        {S::noUpdate, E::startUpdate, "event startUpdate inappropriate in current state noUpdate"},
        {S::downloading, E::startUpdate, "event startUpdate inappropriate in current state downloading"},
        {S::noUpdate, E::cancel, "event cancel inappropriate in current state noUpdate"},
        {S::updating, E::bogus, "event bogus does not exist"},
        {S::updating, static_cast<E>(42), "event unknown does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // No event is running on the test thread, so SetState only takes the free event lock.
        machine.SetState(c.state);
        EXPECT_FALSE(machine.Can(c.event));
        EXPECT_EQ(machine.Event(c.event).Message(), c.want);
        EXPECT_EQ(machine.Current(), c.state);
    }
    EXPECT_TRUE(rec.calls.empty()) << "SetState and refusals run no callback";
}

TEST_F(FsmTest, OneEventLeavesEachSourceForItsDestination)
{
    using P = Phase;
    // Both rows share statusUpdated but fill separate cells of the table, so the destination
    // depends on the source.
    fsm::Fsm<P, PhaseEvent> m(P::prepare, {{PhaseEvent::statusUpdated, {P::prepare}, P::prepareStatus},
                                              {PhaseEvent::statusUpdated, {P::update}, P::updateStatus}});
    EXPECT_FALSE(m.Event(PhaseEvent::statusUpdated));
    EXPECT_EQ(m.Current(), P::prepareStatus);
    m.SetState(P::update);
    EXPECT_TRUE(m.Can(PhaseEvent::statusUpdated));
    EXPECT_FALSE(m.Event(PhaseEvent::statusUpdated));
    EXPECT_EQ(m.Current(), P::updateStatus);

    // One cancel row lists three sources with the same destination.
    for (auto state : {S::downloading, S::readyToUpdate, S::updating}) {
        SCOPED_TRACE(fsm::Name(state));
        machine.SetState(state);
        EXPECT_TRUE(machine.Can(E::cancel));
        EXPECT_FALSE(machine.Event(E::cancel));
        EXPECT_TRUE(machine.Is(S::noUpdate));
    }
}

TEST_F(FsmTest, BeforeCallbackErrorCancelsTheEvent)
{
    // startDownload's before callback now fails, so the before-every callback and the state change
    // never run.
    rec.failBefore = nuverrors::Plain("disk full");
    auto err = machine.Event(E::startDownload);
    EXPECT_EQ(err.Message(), "transition canceled with error: disk full");
    EXPECT_EQ(machine.Current(), S::noUpdate);
    EXPECT_EQ(rec.calls, (std::vector<std::string> {"before startDownload noUpdate->downloading noUpdate []"}))
        << "a cancelling before callback stops the rest";

    rec.calls.clear();
    rec.failBefore = {};
    // The before callback passes and before-every fails, so both record a line and the state stays
    // noUpdate.
    rec.failEvery = nuverrors::Plain("busy");
    EXPECT_EQ(machine.Event(E::startDownload).Message(), "transition canceled with error: busy");
    EXPECT_EQ(machine.Current(), S::noUpdate);
    EXPECT_EQ(rec.calls.size(), 2u) << "no enter callback";
}

TEST_F(FsmTest, EventToTheCurrentStateIsNoTransition)
{
    // refresh loops readyToUpdate to itself: both before callbacks run, then Event returns
    // ErrNoTransition and no enter callback runs.
    machine.SetState(S::readyToUpdate);
    auto err = machine.Event(E::refresh);
    // Is compares against the exported ErrNoTransition, which Event returns unchanged.
    EXPECT_TRUE(nuverrors::Is(err, fsm::ErrNoTransition));
    EXPECT_EQ(err.Message(), "no transition");
    EXPECT_EQ(machine.Current(), S::readyToUpdate);
    EXPECT_EQ(rec.calls, (std::vector<std::string> {
                             "before refresh readyToUpdate->readyToUpdate readyToUpdate []",
                             "every refresh readyToUpdate->readyToUpdate readyToUpdate []",
                         }));
}

// A callback's follow-ups: fired in order once the current event is over,
// before the Event that raised them returns, each told its own result. An
// Event from a callback, or from a follow-up's done callback, is refused at once.
TEST(Fsm, FollowUpsFireOnceTheEventIsOver)
{
    Machine* self = nullptr;
    std::vector<std::string> log;
    auto done = [&](const char* name) {
        return Machine::Done([&log, name](const Error& err) noexcept {
            log.push_back(fmt::format("done {}: {}", name, err ? err.Message() : "ok"));
        });
    };
    Machine::Callbacks cb {
        .beforeEveryEvent = [&](const Machine::Info& e) noexcept {
            log.push_back(fmt::format("event {} [{}]", fsm::Name(e.event), e.arg));
            return Error();
        },
        .enterState = {
            {S::downloading, [&](const Machine::Info&) noexcept {
                 // This runs inside startDownload, so the direct Event is refused at once; the
                 // FollowUp below is queued and fires after this callback returns.
                 log.push_back(self->Event(E::finishDownload).Message());
                 self->FollowUp(E::finishDownload, "from downloading", done("finishDownload"));
                 log.push_back("enter downloading ends");
             }},
            {S::readyToUpdate, [&](const Machine::Info&) noexcept {
                 // The first follow-up changes the state under the second.
                 self->FollowUp(E::cancel, "", done("cancel"));
                 // startUpdate is refused in noUpdate, and the Event in its done callback is
                 // refused as busy, since the outer Event is still draining its queue.
                 self->FollowUp(E::startUpdate, "", [&](const Error& err) noexcept {
                     log.push_back("done startUpdate: " + err.Message());
                     log.push_back(self->Event(E::startDownload).Message());
                 });
             }},
        },
    };
    Machine m(S::noUpdate, cUpdateEvents, std::move(cb));
    self = &m;
    EXPECT_FALSE(NUV_BOUNDED(m.Event(E::startDownload))) << "the result of the event itself";
    // Trace: startDownload enters downloading, whose callback queues finishDownload; that enters
    // readyToUpdate, which queues cancel and startUpdate; cancel reaches noUpdate, which has no
    // enter callback here; startUpdate is refused before any callback runs, so no event line is
    // logged for it.
    EXPECT_EQ(log, (std::vector<std::string> {
                       "event startDownload []",
                       "event finishDownload inappropriate because previous transition did not complete",
                       "enter downloading ends",
                       "event finishDownload [from downloading]",
                       "done finishDownload: ok",
                       "event cancel []",
                       "done cancel: ok",
                       "done startUpdate: event startUpdate inappropriate in current state noUpdate",
                       "event startDownload inappropriate because previous transition did not complete",
                   }));
    EXPECT_EQ(m.Current(), S::noUpdate);

    // Outside a callback it is an Event that reports to done.
    log.clear();
    // Outside any callback FollowUp calls Event directly, so finishUpdate moves updating to
    // noUpdate and done hears of it before FollowUp returns.
    m.SetState(S::updating);
    m.FollowUp(E::finishUpdate, "", done("outside"));
    EXPECT_EQ(log, (std::vector<std::string> {"event finishUpdate []", "done outside: ok"}));
}

// A follow-up may also come from a separate task: its Event waits for the
// current event, callbacks included, to end.
TEST(Fsm, FollowUpFromASeparateTaskWaitsForTheEvent)
{
    Machine* self = nullptr;
    Error direct;
    std::optional<testing::Thread> followUp;
    std::promise<Error> followUpResult;
    // The callback starts a thread whose Event blocks on the event lock until the outer
    // startDownload, this callback included, is over.
    Machine m(S::noUpdate, cUpdateEvents, {.enterState = {{S::downloading, [&](const Machine::Info&) noexcept {
                                                               direct = self->Event(E::finishDownload);
                                                               std::latch calling(1);
                                                               followUp.emplace([&] {
                                                                   calling.count_down();
                                                                   followUpResult.set_value(
                                                                       self->Event(E::finishDownload));
                                                               });
                                                               // Waiting for the task to start is fine; waiting for its
                                                               // event would not be.
                                                               calling.wait();
                                                               // The other thread's event cannot have run yet,
                                                               // since it waits for the event this callback belongs
                                                               // to.
                                                               EXPECT_TRUE(self->Is(S::downloading));
                                                           }}}});
    self = &m;
    EXPECT_FALSE(NUV_BOUNDED(m.Event(E::startDownload)));
    EXPECT_EQ(direct.Message(), "event finishDownload inappropriate because previous transition did not complete");
    auto result = followUpResult.get_future();
    // Once the outer Event has returned, the thread's finishDownload runs from downloading and
    // succeeds, leaving readyToUpdate.
    EXPECT_FALSE(NUV_BOUNDED(result.get()));
    followUp.reset();
    EXPECT_EQ(m.Current(), S::readyToUpdate);
}

// A forced change from another task while an event runs takes effect after
// that event, callbacks included, and is not overwritten by its destination.
TEST(Fsm, ForcedChangeWaitsForTheEventInProgress)
{
    std::latch inCallback(1);
    std::latch forcing(1);
    std::promise<void> release;
    Machine m(S::noUpdate, cUpdateEvents,
        {.beforeEveryEvent = [&, released = release.get_future().share()](const Machine::Info&) noexcept {
            inCallback.count_down();
            released.wait();
            return Error();
        }});
    // This event stops inside its before-every callback and holds the event lock until release is
    // set.
    testing::Thread event([&] { EXPECT_FALSE(m.Event(E::startDownload)); });
    NUV_BOUNDED(inCallback.wait());
    testing::Thread forced([&] {
        forcing.count_down();
        // SetState from another thread waits for the event lock, so the event finishes in
        // downloading before updating is written.
        m.SetState(S::updating);
    });
    // This only ensures the forcing thread has started before the event is released.
    NUV_BOUNDED(forcing.wait());
    release.set_value();
    forced.Join();
    event.Join();
    EXPECT_EQ(m.Current(), S::updating);
}

TEST(Fsm, ConcurrentEventsAreSerialised)
{
    std::atomic<int> inside {0};
    std::atomic<int> maxInside {0};
    std::atomic<int> entered {0};
    // Counts the enter callbacks running at once and records the highest count; two overlapping
    // events would push it above 1.
    auto enter = [&](const Machine::Info&) noexcept {
        int now = ++inside;
        int seen = maxInside.load();
        // When compare_exchange_weak fails it reloads seen, so the loop ends once maxInside is at
        // least now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        std::this_thread::yield();
        --inside;
        ++entered;
    };
    // startDownload and cancel toggle between two states.
    Machine m(S::noUpdate,
        {{E::startDownload, {S::noUpdate}, S::downloading}, {E::cancel, {S::downloading}, S::noUpdate}},
        {.enterState = {{S::downloading, enter}, {S::noUpdate, enter}}});

    std::atomic<int> done {0};
    {
        std::list<testing::Thread> threads;
        // Even threads fire startDownload and odd ones fire cancel; each succeeds only when the
        // state matches and the others are refused, so done counts only successes.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    if (!m.Event(t % 2 == 0 ? E::startDownload : E::cancel)) {
                        ++done;
                    }
                }
            });
        }
    }
    EXPECT_EQ(maxInside, 1);
    // Each successful event enters a state that has an enter callback exactly once, so the two
    // counters must agree.
    EXPECT_EQ(entered, done) << "every successful event entered its state once";
    EXPECT_GT(done, 0);
}

} // namespace nuv::test
