#include "common/grpcengine/engine.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/iampeer.hpp"
#include "testing/logcapture.hpp"
#include "testing/process.hpp"

namespace nuv::grpcengine {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

// Before main, so that gRPC never starts its own engine in this program.
[[maybe_unused]] const bool cInstalled = (Install(sync::DefaultClock()), true);
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Runs on the engine after everything queued before it: with one thread, the
// tasks queued earlier have run when it returns.
void drain(EventEngine& engine)
{
    std::promise<void> done;
    engine.Run([&] { done.set_value(); });
    NUV_BOUNDED(done.get_future().get());
}

TEST(GrpcEngine, TimersFireOnTheClockAndCancelTakesThemBack)
{
    sync::ManualClock clock;
    auto engine = NewEventEngine(clock, {.maxThreads = 1});
    std::vector<std::string> ran;
    bool onWorker = false;
    auto first = engine->RunAfter(10s, [&] {
        ran.push_back("first");
        onWorker = engine->IsWorkerThread();
    });
    engine->RunAfter(20s, [&] { ran.push_back("second"); });
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    auto cancelled = engine->RunAfter(10s, [&ran, owned = std::move(owned)] { ran.push_back("cancelled"); });

    clock.Advance(9s);
    drain(*engine);
    EXPECT_TRUE(ran.empty());

    EXPECT_TRUE(engine->Cancel(cancelled));
    EXPECT_TRUE(watch.expired()) << "a cancelled task's captures are released at once";
    EXPECT_FALSE(engine->Cancel(cancelled));

    clock.Advance(1s);
    drain(*engine);
    EXPECT_EQ(ran, std::vector<std::string> {"first"});
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(engine->IsWorkerThread());
    EXPECT_FALSE(engine->Cancel(first)) << "a task that ran can't be taken back";

    // Another engine's handle takes nothing back here, even with the number of a task armed here.
    auto other = NewEventEngine(clock, {});
    auto foreign = other->RunAfter(1h, [] {});
    auto late = engine->RunAfter(1h, [] {});
    EXPECT_FALSE(engine->Cancel({{late.keys[0], foreign.keys[1]}}));
    EXPECT_TRUE(engine->Cancel(late));
    clock.Advance(10s);
    drain(*engine);
    EXPECT_EQ(ran, (std::vector<std::string> {"first", "second"}));
}

TEST(GrpcEngine, RunsClosuresAndReleasesOnlyTheInvocables)
{
    sync::ManualClock clock;
    auto engine = NewEventEngine(clock, {.maxThreads = 1});

    struct Flag : EventEngine::Closure {
        void Run() override { ++runs; }
        int runs = 0;
    } closure;
    engine->Run(&closure);
    engine->RunAfter(-1s, &closure); // a time already passed: at the next step of the clock
    clock.Advance(0s);

    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    engine->Run([owned = std::move(owned)] {});
    drain(*engine);
    EXPECT_EQ(closure.runs, 2); // and still ours: it is used here after running
    EXPECT_TRUE(watch.expired()) << "an invocable's captures go once it has run";
}

// Returns once the thread waits in the kernel: with nothing else holding the
// engine's lock, that is its wait for work.
void awaitSleeping(pid_t tid)
{
    const auto path = fmt::format("/proc/self/task/{}/stat", tid);
    for (;;) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state follows the name, which is in parentheses and may hold blanks.
        auto end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') {
            return;
        }
        std::this_thread::yield();
    }
}

TEST(GrpcEngine, StartsThreadsOnlyWhileAllAreBusyUpToTheBound)
{
    sync::ManualClock clock;
    auto engine = NewEventEngine(clock, {.maxThreads = 2});
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto note = [&] {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    };

    // One after another, one thread serves. A worker counts as busy until it
    // waits again, so each task is queued only once the last one's worker sleeps.
    for (int i = 0; i < 5; ++i) {
        std::promise<pid_t> done;
        engine->Run([&] {
            note();
            done.set_value(gettid());
        });
        auto tid = NUV_BOUNDED(done.get_future().get());
        NUV_BOUNDED(awaitSleeping(tid));
    }
    EXPECT_EQ(threads.size(), 1u);

    // Two that wait for each other need two threads; with only one they would never end.
    std::latch both(2);
    std::promise<void> gate;
    auto open = gate.get_future().share();
    std::latch finished(6);
    for (int i = 0; i < 2; ++i) {
        engine->Run([&] {
            note();
            both.arrive_and_wait();
            open.wait();
            finished.count_down();
        });
    }
    NUV_BOUNDED(both.wait());
    // While both are busy, more work waits for them instead of starting threads.
    for (int i = 0; i < 4; ++i) {
        engine->Run([&] {
            note();
            finished.count_down();
        });
    }
    gate.set_value();
    NUV_BOUNDED(finished.wait());
    EXPECT_EQ(threads.size(), 2u);
}

std::set<std::string> threadNames()
{
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.insert(name);
    }
    return names;
}

TEST(GrpcEngine, GrpcCallsRunWithoutItsBuiltInEngine)
{
    testing::TempDir dir;
    auto iam = testing::IAMService::Start(dir.Path());
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = testing::ReadFile((*iam)->CAFile());
    auto stub = testing::iampb::IAMPublicService::NewStub(
        grpc::CreateChannel((*iam)->Peer().PublicURL(), grpc::SslCredentials(tls)));
    (*iam)->Peer().SetSystemInfo("engine-test");

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    google::protobuf::Empty req;
    testing::iampb::SystemInfo info;
    auto status = stub->GetSystemInfo(&ctx, req, &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.system_id(), "engine-test");

    // The built-in engine's pool and timer threads never started.
    auto names = threadNames();
    EXPECT_FALSE(names.contains("event_engine"));
    EXPECT_FALSE(names.contains("timer_manager"));
}

// Standard error, sent to a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : mPath(path), mSaved(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        auto fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text()
    {
        restore();
        return testing::ReadFile(mPath);
    }

private:
    void restore()
    {
        if (mSaved >= 0) {
            std::fflush(stderr);
            ::dup2(mSaved, STDERR_FILENO);
            ::close(mSaved);
            mSaved = -1;
        }
    }

    std::string mPath;
    int mSaved;
};

TEST(GrpcLogs, AFailedHandshakeIsLoggedThroughTheLoggerAsAWarning)
{
    testing::TempDir dir;
    auto iam = testing::IAMService::Start(dir.Path());
    ASSERT_TRUE(iam.has_value()) << iam.error().Message();

    testing::LogCapture logs;
    StderrCapture stderrText(dir.Path() + "/stderr");
    RouteLogs();
    // Trusting a foreign root: the peer's certificate fails verification.
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = (*iam)->PKI().Foreign().CertPEM();
    auto stub = testing::iampb::IAMPublicService::NewStub(
        grpc::CreateChannel((*iam)->Peer().PublicURL(), grpc::SslCredentials(tls)));
    // Both waits within the program's bound on each test.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    google::protobuf::Empty req;
    testing::iampb::SystemInfo info;
    auto status = stub->GetSystemInfo(&ctx, req, &info);
    EXPECT_FALSE(status.ok());

    ASSERT_TRUE(
        testing::Eventually([&] { return logs.Text().find("certificate verify failed") != std::string::npos; }, 20s))
        << logs.Text();
    auto text = logs.Text();
    auto line = text.substr(text.rfind('\n', text.find("certificate verify failed")) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_NE(line.find(" level=warning "), std::string::npos) << line;
    EXPECT_NE(line.find(" source=grpc location=ssl_transport_security.cc:"), std::string::npos) << line;
    EXPECT_EQ(stderrText.Text(), "") << "gRPC wrote to standard error";
}

} // namespace
} // namespace nuv::grpcengine
