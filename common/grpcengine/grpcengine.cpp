#include "common/grpcengine/grpcengine.hpp"

#include <map>
#include <mutex>

#include <absl/status/status.h>
#include <absl/status/statusor.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/resource_quota.h>

#include "common/grpcengine/engine.hpp"
#include "common/log/log.hpp"
#include "common/sync/workerpool.hpp"

namespace nuv::grpcengine {

namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

// The gRPC of this build reaches the network through its own I/O layer: of the
// engine it takes timers and closures only. Connect and CreateListener are
// used only by experiments that this daemon does not turn on; they fail.
class Engine final : public EventEngine {
public:
    Engine(sync::Clock& clock, const Options& opts)
        : mClock(clock), mWorkers(std::max<size_t>(opts.maxThreads, 1), "grpc-engine")
    {
    }

    ~Engine() override
    {
        std::map<intptr_t, Armed> armed;
        {
            std::lock_guard lock(mMutex);
            mClosing = true;
            armed.swap(mArmed);
        }
        // Unlocked: a timer that fires just now waits for the lock in fire().
        armed.clear();
        mWorkers.Drop();
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool IsWorkerThread() override { return mWorkers.InWorker(); }

    std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override { return nullptr; }

    absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
        absl::AnyInvocable<void(absl::Status)>, const EndpointConfig&, std::unique_ptr<MemoryAllocatorFactory>) override
    {
        return absl::UnimplementedError("listeners are not supported by this event engine");
    }

    ConnectionHandle Connect(
        OnConnectCallback onConnect, const ResolvedAddress&, const EndpointConfig&, MemoryAllocator, Duration) override
    {
        // The callback is due exactly once, and never on the caller's stack.
        post(Task([cb = std::move(onConnect)]() mutable {
            cb(absl::UnimplementedError("connections are not supported by this event engine"));
        }));
        return {{0, 0}};
    }

    bool CancelConnect(ConnectionHandle) override { return false; }

    void Run(Closure* closure) override
    {
        post(Task([closure] { closure->Run(); }));
    }
    void Run(absl::AnyInvocable<void()> closure) override { post(std::move(closure)); }

    TaskHandle RunAfter(Duration when, Closure* closure) override
    {
        return after(when, Task([closure] { closure->Run(); }));
    }
    TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override
    {
        return after(when, std::move(closure));
    }

    bool Cancel(TaskHandle handle) override
    {
        Armed cancelled;
        {
            std::lock_guard lock(mMutex);
            auto it = handle.keys[1] == key() ? mArmed.find(handle.keys[0]) : mArmed.end();
            // Stop fails only once the timer's callback has begun: it runs the task.
            if (it == mArmed.end() || !it->second.timer.Stop()) {
                return false;
            }
            cancelled = std::move(it->second);
            mArmed.erase(it);
        }
        // The task goes here, unlocked: its captures may call back into gRPC.
        return true;
    }

private:
    using Task = absl::AnyInvocable<void()>;

    struct Armed {
        Task task;
        sync::Timer timer;
    };

    intptr_t key() const { return reinterpret_cast<intptr_t>(this); }

    TaskHandle after(Duration when, Task task)
    {
        std::lock_guard lock(mMutex);
        const intptr_t id = mNextID++;
        auto& armed = mArmed[id];
        armed.task = std::move(task);
        // Armed under the lock: a timer due at once waits in fire() until the task is in place.
        armed.timer = mClock.AfterFunc(when, [this, id] { fire(id); });
        return {{id, key()}};
    }

    // On the clock's timer service: never blocks beyond the lock.
    void fire(intptr_t id)
    {
        Armed fired;
        {
            std::lock_guard lock(mMutex);
            auto it = mArmed.find(id);
            if (it == mArmed.end()) {
                return;
            }
            fired = std::move(it->second);
            mArmed.erase(it);
            queue(lock, std::move(fired.task));
        }
        // fired.timer goes here, on its own callback's thread, which waits for nothing.
    }

    void post(Task task)
    {
        std::lock_guard lock(mMutex);
        queue(lock, std::move(task));
    }

    void queue(const std::lock_guard<std::mutex>&, Task task)
    {
        if (mClosing) {
            return;
        }
        // Refused only once the engine is going, when its tasks are dropped anyway.
        static_cast<void>(mWorkers.Go([task = std::move(task)]() mutable {
            try {
                task();
            } catch (...) {
                log::Error("gRPC event engine task failed with an exception");
            }
        }));
    }

    sync::Clock& mClock;

    // Guards everything below but the workers; taken before the workers' own
    // lock. Held for no wait.
    std::mutex mMutex;
    std::map<intptr_t, Armed> mArmed; // timers that have not fired, by id
    intptr_t mNextID = 1;
    bool mClosing = false;

    // The closures run here: a thread more only while every started one is busy.
    sync::WorkerPool mWorkers;
};

// What gRPC owns and drops: a view of the engine that outlives it.
class Shared final : public EventEngine {
public:
    explicit Shared(EventEngine& engine) : mEngine(engine) {}

    bool IsWorkerThread() override { return mEngine.IsWorkerThread(); }
    std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& opts) override
    {
        return mEngine.GetDNSResolver(opts);
    }
    absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback onAccept,
        absl::AnyInvocable<void(absl::Status)> onShutdown, const EndpointConfig& config,
        std::unique_ptr<MemoryAllocatorFactory> factory) override
    {
        return mEngine.CreateListener(std::move(onAccept), std::move(onShutdown), config, std::move(factory));
    }
    ConnectionHandle Connect(OnConnectCallback onConnect, const ResolvedAddress& addr, const EndpointConfig& args,
        MemoryAllocator allocator, Duration timeout) override
    {
        return mEngine.Connect(std::move(onConnect), addr, args, std::move(allocator), timeout);
    }
    bool CancelConnect(ConnectionHandle handle) override { return mEngine.CancelConnect(handle); }
    void Run(Closure* closure) override { mEngine.Run(closure); }
    void Run(absl::AnyInvocable<void()> closure) override { mEngine.Run(std::move(closure)); }
    TaskHandle RunAfter(Duration when, Closure* closure) override { return mEngine.RunAfter(when, closure); }
    TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override
    {
        return mEngine.RunAfter(when, std::move(closure));
    }
    bool Cancel(TaskHandle handle) override { return mEngine.Cancel(handle); }

private:
    EventEngine& mEngine;
};

} // namespace

std::unique_ptr<EventEngine> NewEventEngine(sync::Clock& clock, const Options& opts)
{
    return std::make_unique<Engine>(clock, opts);
}

void Install(sync::Clock& clock, const Options& opts)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        // Never destroyed: gRPC may drop its engine, and make another, until the process ends.
        auto* engine = new Engine(clock, opts);
        grpc_event_engine::experimental::SetEventEngineFactory(
            [engine]() -> std::unique_ptr<EventEngine> { return std::make_unique<Shared>(*engine); });
    });
}

namespace {

void logGRPCLine(gpr_log_func_args* args)
{
    auto level = args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::Warn : log::Level::Debug;
    if (!log::Enabled(level)) {
        return;
    }
    std::string_view file = args->file != nullptr ? args->file : "";
    file.remove_prefix(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
    log::Write(level, args->message != nullptr ? args->message : "",
        {{"source", "grpc"}, {"location", fmt::format("{}:{}", file, args->line)}});
}

} // namespace

void RouteLogs()
{
    gpr_set_log_function(logGRPCLine);
    // Otherwise gRPC's default, errors only, or GRPC_VERBOSITY would decide.
    gpr_set_log_verbosity(log::Enabled(log::Level::Debug) ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
}

void BoundSyncServer(grpc::ServerBuilder& builder, int calls)
{
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
    grpc::ResourceQuota quota("sync server");
    // The poller counts against the quota too.
    quota.SetMaxThreads(calls + 1);
    builder.SetResourceQuota(quota);
}

} // namespace nuv::grpcengine
