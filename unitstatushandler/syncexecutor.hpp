// The phase serialiser: one update phase of the whole process at a time.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <variant>

#include "common/sync/chan.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"

namespace nuv::unitstatushandler {

// Runs the update phases of the firmware and the software update manager one
// at a time, in the order in which they were handed over; downloads do not
// pass through it. The unit status handler owns the one instance of the
// process and hands it to both managers.
class SyncExecutor {
public:
    using Func = std::function<void()>;

    SyncExecutor() = default;
    SyncExecutor(const SyncExecutor&) = delete;
    SyncExecutor& operator=(const SyncExecutor&) = delete;
    ~SyncExecutor() { close(); }

    // Never blocks. The phase runs once every phase handed over before it has
    // ended. When ctx ends while the phase still waits for its turn, the phase
    // is withdrawn: it never runs, and withdrawal runs in its place. A phase
    // whose turn has come runs even if ctx ends at the same moment; exactly one
    // of the two functions runs. After close, withdrawal runs at once.
    void execute(const sync::Context& ctx, Func phase, Func withdrawal);

    // Withdraws every phase still waiting, waits for the running one and joins
    // every task. Close the managers that hand over phases first: the running
    // phase ends only when its own context does. Idempotent.
    void close();

private:
    struct ExecuteData {
        Func phase;
        Func withdrawal;
        sync::Chan<std::monostate> turn {1};
    };

    void work(Func phase);
    void waitTurn(const sync::Context& ctx, std::shared_ptr<ExecuteData> entry);

    std::mutex mMutex;
    bool mInProgress = false;
    bool mClosed = false;
    std::list<std::shared_ptr<ExecuteData>> mWaitQueue;
    sync::TaskGroup mTasks; // last: its tasks use everything above
};

} // namespace nuv::unitstatushandler
