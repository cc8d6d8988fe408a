// A small finite-state machine over enum states and events: events with source
// states and one destination, a typed argument, callbacks before an event,
// before every event and on entering a state.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::fsm {

// Returned, unchanged, by an event whose destination is the current state.
extern constinit const nuverrors::Error ErrNoTransition; // "no transition"

template <class E>
struct Named {
    E value;
    std::string_view name;
};

// The name table of an enum used for states or events; its names are those of
// the refusal texts and of whatever is stored or logged. Every value from 0 up,
// once each and in order, which the machine checks when it is compiled:
//
//   template <>
//   struct fsm::Names<UpdateMachineState> {
//       static constexpr fsm::Named<UpdateMachineState> value[] = {
//           {UpdateMachineState::NoUpdate, "noUpdate"}, {UpdateMachineState::Downloading, "downloading"}, ...};
//   };
template <class E>
struct Names;

namespace detail {

template <class E>
consteval bool validNames()
{
    const auto& names = Names<E>::value;
    for (size_t i = 0; i < std::size(names); ++i) {
        if (static_cast<size_t>(names[i].value) != i || names[i].name.empty()) {
            return false;
        }
        for (size_t j = 0; j < i; ++j) {
            if (names[j].name == names[i].name) {
                return false;
            }
        }
    }
    return true;
}

template <class E>
constexpr size_t count()
{
    static_assert(std::is_enum_v<E>);
    static_assert(validNames<E>(), "a name table lists every value once, in order from 0, each with its own name");
    return std::size(Names<E>::value);
}

nuverrors::Error refuseUnknown(std::string_view event);
nuverrors::Error refuseInState(std::string_view event, std::string_view state);
nuverrors::Error refuseBusy(std::string_view event);
nuverrors::Error refuseCanceled(const nuverrors::Error& err);

} // namespace detail

template <class E>
constexpr std::string_view Name(E value)
{
    auto i = static_cast<size_t>(value);
    return i < detail::count<E>() ? Names<E>::value[i].name : std::string_view("unknown");
}

// The value named so (exactly), for names read back from storage.
template <class E>
constexpr std::optional<E> Parse(std::string_view name)
{
    for (const auto& n : Names<E>::value) {
        if (n.name == name) {
            return n.value;
        }
    }
    return std::nullopt;
}

template <class F, class R, class... A>
concept NothrowCallable = std::is_nothrow_invocable_r_v<R, F&, A...>;

template <class Sig>
class Callback;

// A std::function that takes only callables declared noexcept: nothing may
// throw out of a callback, and the compiler holds every callback to it.
template <class R, class... A>
class Callback<R(A...)> {
public:
    Callback() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Callback> && NothrowCallable<std::decay_t<F>, R, A...>)
        Callback(F&& fn)
        : mFn(std::forward<F>(fn))
    {
    }

    explicit operator bool() const { return static_cast<bool>(mFn); }
    R operator()(A... args) const noexcept { return mFn(std::forward<A>(args)...); }

private:
    std::function<R(A...)> mFn;
};

// One row of the table; several rows may share an event to leave different
// sources for different destinations.
template <class S, class E>
struct EventDesc {
    E event;
    std::vector<S> src;
    S dst;
};

// What the callbacks of one event see.
template <class S, class E, class A>
struct EventInfo {
    E event;
    S src;
    S dst;
    A arg;
};

// Events run one at a time: an Event from another thread blocks until the
// running one, with all its callbacks and follow-ups, is over. Callbacks run on
// the caller's thread, inside the event.
//
// The rule that keeps this free of deadlocks: a callback never waits for
// anything that fires an event on its own machine, since that event waits for
// the callback. A follow-up event comes from FollowUp, which fires it once the
// current event is over and never blocks. An Event raised from a callback (the
// same thread) is refused at once with "event <name> inappropriate because
// previous transition did not complete". Current, Is, Can and SetState are safe
// anywhere, callbacks included.
//
// Within one event: the before callback of the event, then the before-every-event
// callback, then the state change, then the enter callback of the new state.
// An error from a before callback cancels the event: Event fails with
// "transition canceled with error: <text>" and the state stays. An event whose
// destination is the current state runs its before callbacks and returns
// ErrNoTransition without entering anything.
template <class S, class E, class A = std::monostate>
class Fsm {
public:
    using State = S;
    using Arg = A;
    using Info = EventInfo<S, E, A>;
    using Row = EventDesc<S, E>;
    using Before = Callback<nuverrors::Error(const Info&)>;
    using Enter = Callback<void(const Info&)>;
    // Told the result of a follow-up event.
    using Done = Callback<void(const nuverrors::Error&)>;

    struct Callbacks {
        std::map<E, Before> beforeEvent {}; // by event
        Before beforeEveryEvent {};
        std::map<S, Enter> enterState {}; // by state
    };

    Fsm(S initial, const std::vector<Row>& events, Callbacks callbacks = {})
        : mCallbacks(std::move(callbacks)), mCurrent(initial)
    {
        for (const auto& row : events) {
            mKnown[index(row.event)] = true;
            for (auto src : row.src) {
                mTable[index(row.event) * cStates + index(src)] = row.dst;
            }
        }
    }
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    S Current() const
    {
        std::lock_guard lock(mStateMutex);
        return mCurrent;
    }

    bool Is(S state) const { return Current() == state; }

    // Forced change: no event, no callback. From another thread it waits for the
    // event in progress to end, callbacks and follow-ups included, so that event's
    // destination never overwrites it.
    void SetState(S state)
    {
        // From a callback of this machine the event is ours: no waiting for it.
        if (firing()) {
            setCurrent(state);
            return;
        }
        std::lock_guard eventLock(mEventMutex);
        setCurrent(state);
    }

    // Whether the event may fire in the current state.
    bool Can(E event) const { return destination(event, Current()).has_value(); }

    nuverrors::Error Event(E event, A arg = {})
    {
        if (firing()) {
            return detail::refuseBusy(Name(event));
        }
        std::lock_guard eventLock(mEventMutex);
        Firing mark(mFiringThread);
        auto err = fire(event, std::move(arg));
        // The follow-ups raised meanwhile, each once the one before is over.
        while (!mFollowUps.empty()) {
            auto next = std::move(mFollowUps.front());
            mFollowUps.pop_front();
            auto res = fire(next.event, std::move(next.arg));
            if (next.done) {
                next.done(res);
            }
        }
        return err;
    }

    // From a callback of this machine (or a done callback of a follow-up): fires
    // the event once the current event is over, before the Event that runs it
    // returns, and tells done the result; never blocks. Anywhere else it fires the
    // event at once, as Event does, and tells done.
    void FollowUp(E event, A arg = {}, Done done = {})
    {
        if (firing()) {
            mFollowUps.push_back({event, std::move(arg), std::move(done)});
            return;
        }
        auto err = Event(event, std::move(arg));
        if (done) {
            done(err);
        }
    }

private:
    static constexpr size_t cStates = detail::count<S>();
    static constexpr size_t cEvents = detail::count<E>();

    struct Pending {
        E event;
        A arg;
        Done done;
    };

    // Marks the thread that holds the event lock, for as long as it does.
    struct Firing {
        std::atomic<std::thread::id>& id;
        explicit Firing(std::atomic<std::thread::id>& i) : id(i) { id.store(std::this_thread::get_id()); }
        ~Firing() { id.store(std::thread::id()); }
    };

    template <class V>
    static size_t index(V value)
    {
        return static_cast<size_t>(value);
    }

    // Only this thread can have stored its own id, so the test needs no lock.
    bool firing() const { return mFiringThread.load() == std::this_thread::get_id(); }

    std::optional<S> destination(E event, S src) const
    {
        if (index(event) >= cEvents || index(src) >= cStates) {
            return std::nullopt;
        }
        return mTable[index(event) * cStates + index(src)];
    }

    void setCurrent(S state)
    {
        std::lock_guard lock(mStateMutex);
        mCurrent = state;
    }

    nuverrors::Error fire(E event, A&& arg)
    {
        if (index(event) >= cEvents || !mKnown[index(event)]) {
            return detail::refuseUnknown(Name(event));
        }
        auto src = Current();
        auto dst = destination(event, src);
        if (!dst) {
            return detail::refuseInState(Name(event), Name(src));
        }
        Info info {event, src, *dst, std::move(arg)};

        if (auto it = mCallbacks.beforeEvent.find(event); it != mCallbacks.beforeEvent.end() && it->second) {
            if (auto err = it->second(info)) {
                return detail::refuseCanceled(err);
            }
        }
        if (mCallbacks.beforeEveryEvent) {
            if (auto err = mCallbacks.beforeEveryEvent(info)) {
                return detail::refuseCanceled(err);
            }
        }
        if (info.dst == info.src) {
            return ErrNoTransition;
        }
        setCurrent(info.dst);
        if (auto it = mCallbacks.enterState.find(info.dst); it != mCallbacks.enterState.end() && it->second) {
            it->second(info);
        }
        return {};
    }

    std::array<std::optional<S>, cEvents * cStates> mTable {};
    std::array<bool, cEvents> mKnown {};
    const Callbacks mCallbacks;

    std::mutex mEventMutex; // held for a whole event and its follow-ups
    std::atomic<std::thread::id> mFiringThread {};
    std::deque<Pending> mFollowUps; // touched only by the thread that holds mEventMutex

    mutable std::mutex mStateMutex;
    S mCurrent;
};

} // namespace nuv::fsm
