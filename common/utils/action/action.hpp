// Runs actions named by an ID: concurrently up to a limit, never two with the
// same ID at once, on workers that stay for the next action.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/sync/workerpool.hpp"

namespace nuv::action {

// The body of an action, called with the action's ID.
using Func = std::function<nuverrors::Error(const std::string& id)>;

// What an action's body returned: its error, empty for none. A record, not a
// bare Error: a Result<Error> would read every value as a failure.
struct Outcome {
    nuverrors::Error err;
};

// Receives exactly one Outcome and is then closed.
using ResultChan = std::shared_ptr<sync::Chan<Outcome>>;

class Handler {
public:
    // A limit of 0 (or less) means no limit. As many workers as the limit,
    // started as the actions need them, named threadName when it is given.
    explicit Handler(int64_t maxConcurrentActions = 0, std::string threadName = {});
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    // Waits until every action handed over has run, the waiting ones included,
    // then ends the workers.
    ~Handler();

    // Never fails and never waits for the action. Actions with one ID run one
    // after the other in call order; a waiting action starts as soon as a place
    // is free and its ID is not running, the oldest of such actions first. May
    // be called from any task, a body included.
    ResultChan Execute(std::string id, Func doAction);

    // Returns once every action handed over so far has finished (the promotion
    // that its end makes included), or the context's error when it ends first.
    nuverrors::Error Wait(const sync::Context& ctx);

private:
    struct Action {
        std::string id;
        Func doAction;
        ResultChan channel;
    };
    using Queue = std::list<Action>;

    bool runningLocked(const std::string& id) const;
    void startLocked(Queue::iterator it);
    void processAction(Queue::iterator it, std::string id, const Func& doAction, const ResultChan& channel);

    std::mutex mMutex;
    const int64_t mMaxConcurrentActions;
    sync::WaitGroup mWG;
    Queue mWorkQueue; // running, in start order
    Queue mWaitQueue; // waiting, oldest first
    // Never more jobs than running actions, so never more than the limit.
    sync::WorkerPool mWorkers; // last: its jobs use everything above
};

} // namespace nuv::action
