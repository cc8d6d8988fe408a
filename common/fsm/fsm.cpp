#include "common/fsm/fsm.hpp"

namespace nuv::fsm {

namespace {
constinit const nuverrors::detail::Node cNoTransition("no transition");
}

constinit const nuverrors::Error ErrNoTransition(cNoTransition);

namespace {

auto buildTable(const std::vector<EventDesc>& events)
{
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> table;
    for (const auto& e : events) {
        auto& row = table[e.name];
        for (const auto& src : e.src) {
            row[src] = e.dst;
        }
    }
    return table;
}

// The refusals read like the platform's own texts: plain, the caller adds its place.
nuverrors::Error refusal(std::string text) { return nuverrors::Plain(std::move(text)); }

} // namespace

Fsm::Fsm(std::string initial, const std::vector<EventDesc>& events, Callbacks callbacks)
    : mTable(buildTable(events)), mCallbacks(std::move(callbacks)), mCurrent(std::move(initial))
{
}

std::string Fsm::Current() const
{
    std::lock_guard lock(mStateMutex);
    return mCurrent;
}

bool Fsm::Is(std::string_view state) const
{
    std::lock_guard lock(mStateMutex);
    return mCurrent == state;
}

void Fsm::SetState(std::string state)
{
    // From a callback of this machine the event is ours: no waiting for it.
    if (mFiringThread.load() == std::this_thread::get_id()) {
        setCurrent(std::move(state));
        return;
    }
    // Otherwise after the event in progress, so its destination cannot overwrite us.
    std::lock_guard eventLock(mEventMutex);
    setCurrent(std::move(state));
}

void Fsm::setCurrent(std::string state)
{
    std::lock_guard lock(mStateMutex);
    mCurrent = std::move(state);
}

bool Fsm::Can(std::string_view event) const
{
    auto row = mTable.find(event);
    if (row == mTable.end()) {
        return false;
    }
    std::lock_guard lock(mStateMutex);
    return row->second.contains(mCurrent);
}

nuverrors::Error Fsm::Event(std::string_view event, std::vector<std::any> args)
{
    // Only this thread can have stored its own id, so the test needs no lock.
    if (mFiringThread.load() == std::this_thread::get_id()) {
        return refusal(fmt::format("event {} inappropriate because previous transition did not complete", event));
    }
    std::lock_guard eventLock(mEventMutex);
    mFiringThread.store(std::this_thread::get_id());
    struct Release {
        std::atomic<std::thread::id>& id;
        ~Release() { id.store(std::thread::id()); }
    } release {mFiringThread};

    auto row = mTable.find(event);
    if (row == mTable.end()) {
        return refusal(fmt::format("event {} does not exist", event));
    }
    EventInfo info {std::string(event), Current(), {}, std::move(args)};
    auto dst = row->second.find(info.src);
    if (dst == row->second.end()) {
        return refusal(fmt::format("event {} inappropriate in current state {}", event, info.src));
    }
    info.dst = dst->second;

    auto runBefore = [&info](const BeforeCallback& cb) -> nuverrors::Error {
        if (!cb) {
            return {};
        }
        if (auto err = cb(info)) {
            return refusal(fmt::format("transition canceled with error: {}", err));
        }
        return {};
    };
    if (auto it = mCallbacks.beforeEvent.find(event); it != mCallbacks.beforeEvent.end()) {
        if (auto err = runBefore(it->second)) {
            return err;
        }
    }
    if (auto err = runBefore(mCallbacks.beforeEveryEvent)) {
        return err;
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

} // namespace nuv::fsm
