// Wait groups and task groups: the threads a component owns, cancelled and
// joined together.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::sync {

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
public:
    void Add(int n = 1);
    void Done() { Add(-1); }
    void Wait();
    // The context's error when it ends first.
    nuverrors::Error Wait(const Context& ctx);

private:
    std::mutex mMutex;
    std::condition_variable_any mCv;
    int mCount = 0;
};

// Owns the threads of a set of tasks. The tasks share the group's context,
// cancelled by Cancel(), by the first task that fails and by the destructor,
// which then joins every task.
//
// A task takes a Context, a std::stop_token (the context's) or nothing, and
// returns nothing or an nuverrors::Error. The first task that returns an error
// cancels the group's context, and that error is what Wait returns from then
// on. An exception that a task lets out is reported on standard error and ends
// only that task; for a task that returns an error it counts as its failure.
class TaskGroup {
public:
    explicit TaskGroup(const Context& parent = Context());
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    template <class F>
    void Go(F fn)
    {
        using R = decltype(call(fn));
        static_assert(
            std::is_void_v<R> || std::same_as<R, nuverrors::Error>, "a task returns nothing or an nuverrors::Error");
        constexpr bool fails = std::same_as<R, nuverrors::Error>;
        start(
            [this, fn = std::move(fn)]() mutable {
                if constexpr (fails) {
                    if (auto err = call(fn)) {
                        fail(std::move(err));
                    }
                } else {
                    call(fn);
                }
            },
            fails);
    }

    const Context& Ctx() const { return mCtx; }
    void Cancel() { mCancel(); }
    // Joins every task started so far (and those they start) without cancelling;
    // returns only once every such task has been joined, also when another Wait
    // runs at the same time. Not for the group's own tasks. Returns the error of
    // the first task that failed, if any.
    nuverrors::Error Wait();

private:
    struct Task {
        std::atomic<bool> finished {false}; // set once the body and its state are gone
        std::jthread thread;
    };

    template <class F>
    decltype(auto) call(F& fn)
    {
        if constexpr (std::invocable<F&, Context>) {
            return fn(mCtx);
        } else if constexpr (std::invocable<F&, std::stop_token>) {
            return fn(mCtx.StopToken());
        } else {
            return fn();
        }
    }

    void start(std::function<void()> body, bool failsGroup);
    void fail(nuverrors::Error err);
    // Joins tasks taken out of mTasks, without the lock.
    void join(std::list<Task>& tasks);

    Context mCtx;
    CancelFunc mCancel;
    std::mutex mMutex;
    std::condition_variable mJoined;
    std::list<Task> mTasks;
    int mJoining = 0; // lists being joined outside the lock
    nuverrors::Error mErr;
};
} // namespace nuv::sync
