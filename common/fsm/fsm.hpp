// A small finite-state machine: named events with source states and one
// destination, callbacks before an event and on entering a state.
#pragma once

#include <any>
#include <atomic>
#include <concepts>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::fsm {

// Returned, unchanged, by an event whose destination is the current state.
extern constinit const nuverrors::Error ErrNoTransition; // "no transition"

// One row of the table; several rows may share a name to leave different
// sources for different destinations.
struct EventDesc {
    std::string name;
    std::vector<std::string> src;
    std::string dst;
};

// What the callbacks of one event see.
struct EventInfo {
    std::string event;
    std::string src;
    std::string dst;
    std::vector<std::any> args;
};

// An error cancels the event; Event then fails with
// "transition canceled with error: <text>" and the state stays.
using BeforeCallback = std::function<nuverrors::Error(const EventInfo&)>;
using EnterCallback = std::function<void(const EventInfo&)>;

struct Callbacks {
    std::map<std::string, BeforeCallback, std::less<>> beforeEvent {}; // by event name
    BeforeCallback beforeEveryEvent {};
    std::map<std::string, EnterCallback, std::less<>> enterState {}; // by state name
};

// One event runs at a time: a concurrent Event blocks until the running one
// (with all its callbacks) is over. Callbacks run on the caller's thread, so a
// callback that wants a further event raises it from a separate task; raising
// it directly is refused with "event <name> inappropriate because previous
// transition did not complete" instead of deadlocking. Current, Can and
// SetState are safe anywhere, callbacks included.
//
// Within one event: the before callback of the event, then the before-every-event
// callback, then the state change, then the enter callback of the new state.
// An event whose destination is the current state runs its before callbacks
// and returns ErrNoTransition without entering anything.
class Fsm {
public:
    Fsm(std::string initial, const std::vector<EventDesc>& events, Callbacks callbacks = {});
    Fsm(const Fsm&) = delete;
    Fsm& operator=(const Fsm&) = delete;

    std::string Current() const;
    bool Is(std::string_view state) const;
    // Forced change: no event, no callback. From another task it waits for the
    // event in progress to end, callbacks included, so that event's destination
    // never overwrites it.
    void SetState(std::string state);
    // Whether the event may fire in the current state.
    bool Can(std::string_view event) const;

    nuverrors::Error Event(std::string_view event, std::vector<std::any> args = {});

    template <class A, class... Rest>
        requires(!std::same_as<std::decay_t<A>, std::vector<std::any>>)
    nuverrors::Error Event(std::string_view event, A&& arg, Rest&&... rest)
    {
        std::vector<std::any> args;
        args.reserve(1 + sizeof...(Rest));
        args.emplace_back(std::forward<A>(arg));
        (args.emplace_back(std::forward<Rest>(rest)), ...);
        return Event(event, std::move(args));
    }

private:
    void setCurrent(std::string state);

    // event name -> source state -> destination state
    using Table = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

    const Table mTable;
    const Callbacks mCallbacks;

    std::mutex mEventMutex; // held for a whole event
    std::atomic<std::thread::id> mFiringThread {};

    mutable std::mutex mStateMutex;
    std::string mCurrent;
};

} // namespace nuv::fsm
