/*
 * Stands up the service manager's gRPC service for tests. Every RPC funnels into SMPeer::Handle,
 * which records the call, waits while the method is held, then answers from a failure status, a
 * handler or a serialised answer, in that order. The notification subscription passes through
 * Handle and then Stream, which drains the shared queue. All state sits behind mMutex and mChanged
 * is signalled on each change, so waits on calls, holds and streams wake; Stop sets mStopping
 * before shutting the server down so blocked calls and streams return.
 */
#include "testing/smpeer.hpp"

namespace nuv::testing {

using google::protobuf::Empty;

namespace {

// A server handler can't wait on its caller's going away, so waits look at it this often.
constexpr auto cCancelPoll = std::chrono::milliseconds(10);

} // namespace

// Each override passes its own name as text, and that text is the key of the scenario, handler and
// hold tables.
#define NUV_SM_UNARY(Method, Req, Resp)                                                                                \
    grpc::Status Method(grpc::ServerContext* ctx, const Req* req, Resp* resp) override                                 \
    {                                                                                                                  \
        return mPeer.Handle(#Method, ctx, *req, *resp);                                                                \
    }

class SMPeer::Service final : public smpb::SMService::Service {
public:
    explicit Service(SMPeer& peer) : mPeer(peer) {}

    NUV_SM_UNARY(GetBoardConfigStatus, Empty, smpb::BoardConfigStatus)
    NUV_SM_UNARY(CheckBoardConfig, smpb::BoardConfig, Empty)
    NUV_SM_UNARY(SetBoardConfig, smpb::BoardConfig, Empty)
    NUV_SM_UNARY(GetServicesStatus, Empty, smpb::ServicesStatus)
    NUV_SM_UNARY(InstallService, smpb::InstallServiceRequest, Empty)
    NUV_SM_UNARY(RestoreService, smpb::RestoreServiceRequest, Empty)
    NUV_SM_UNARY(RemoveService, smpb::RemoveServiceRequest, Empty)
    NUV_SM_UNARY(RunInstances, smpb::RunInstancesRequest, Empty)
    NUV_SM_UNARY(InstanceStateAcceptance, smpb::StateAcceptance, Empty)
    NUV_SM_UNARY(SetInstanceState, smpb::InstanceState, Empty)
    NUV_SM_UNARY(OverrideEnvVars, smpb::OverrideEnvVarsRequest, smpb::OverrideEnvVarStatus)
    NUV_SM_UNARY(GetLayersStatus, Empty, smpb::LayersStatus)
    NUV_SM_UNARY(InstallLayer, smpb::InstallLayerRequest, Empty)
    NUV_SM_UNARY(RemoveLayer, smpb::RemoveLayerRequest, Empty)
    NUV_SM_UNARY(RestoreLayer, smpb::RestoreLayerRequest, Empty)
    NUV_SM_UNARY(GetSystemLog, smpb::SystemLogRequest, Empty)
    NUV_SM_UNARY(GetInstanceLog, smpb::InstanceLogRequest, Empty)
    NUV_SM_UNARY(GetInstanceCrashLog, smpb::InstanceLogRequest, Empty)

    grpc::Status SubscribeSMNotifications(
        grpc::ServerContext* ctx, const Empty* req, grpc::ServerWriter<smpb::SMNotifications>* writer) override
    {
        // A placeholder response: the subscription has none, but going through Handle records the
        // call and lets Hold, Fail and OnCall act before streaming starts.
        Empty none;
        if (auto status = mPeer.Handle("SubscribeSMNotifications", ctx, *req, none); !status.ok()) {
            return status;
        }
        return mPeer.Stream(ctx, writer);
    }

private:
    // Only a reference: the peer owns the service and outlives the server that calls it.
    SMPeer& mPeer;
};

#undef NUV_SM_UNARY

nuverrors::Result<std::unique_ptr<SMPeer>> SMPeer::Start(const Options& opts)
{
    // The server requires and verifies a client certificate, so without CAs no client could
    // connect.
    if (opts.clientCAPEM.empty()) {
        return nuverrors::New("the test service manager needs the CAs of its clients");
    }
    // Built with new because the constructor is private; the service keeps a reference, so the
    // peer must stay at this address.
    std::unique_ptr<SMPeer> peer(new SMPeer());
    peer->mService = std::make_unique<Service>(*peer);

    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = opts.clientCAPEM;
    tls.pem_key_cert_pairs.push_back({opts.keyPEM, opts.certChainPEM});

    grpc::ServerBuilder builder;
    // Port 0 asks the OS for a free port; mPort receives the port actually bound and stays 0 when
    // binding fails.
    builder.AddListeningPort(
        "127.0.0.1:" + std::to_string(opts.port), grpc::SslServerCredentials(tls), &peer->mPort);
    builder.RegisterService(peer->mService.get());
    peer->mServer = builder.BuildAndStart();
    if (!peer->mServer || peer->mPort == 0) {
        return nuverrors::Errorf("test service manager can't listen on 127.0.0.1:{}", opts.port);
    }
    return peer;
}

SMPeer::~SMPeer() { Stop(); }

void SMPeer::Stop()
{
    {
        std::lock_guard lock(mMutex);
        // Set before shutdown so held calls and open streams leave their loops when woken.
        mStopping = true;
    }
    mChanged.notify_all();
    if (mServer) {
        // A deadline of now cancels outstanding calls at once instead of waiting for them.
        mServer->Shutdown(std::chrono::system_clock::now());
        mServer->Wait();
        // Reset so a second Stop, such as the destructor's, skips the server.
        mServer.reset();
    }
}

void SMPeer::SetAnswer(const std::string& method, const google::protobuf::Message& answer)
{
    std::lock_guard lock(mMutex);
    // Serialised so one table holds answers of any message type; Handle parses it into the
    // method's response type.
    mScenarios[method].answer = answer.SerializeAsString();
}

void SMPeer::Fail(const std::string& method, const grpc::Status& status)
{
    std::lock_guard lock(mMutex);
    mScenarios[method].status = status;
}

void SMPeer::Hold(const std::string& method)
{
    std::lock_guard lock(mMutex);
    mHeld.insert(method);
}

void SMPeer::Release(const std::string& method)
{
    {
        std::lock_guard lock(mMutex);
        mHeld.erase(method);
    }
    mChanged.notify_all();
}

std::vector<SMPeer::Call> SMPeer::Calls()
{
    std::lock_guard lock(mMutex);
    return mCalls;
}

std::vector<std::optional<std::chrono::nanoseconds>> SMPeer::Deadlines(const std::string& method)
{
    std::lock_guard lock(mMutex);
    std::vector<std::optional<std::chrono::nanoseconds>> out;
    for (size_t i = 0; i < mCalls.size(); ++i) {
        if (mCalls[i].method == method) {
            // mDeadlines grows in step with mCalls, so the same index pairs a call with its
            // deadline.
            out.push_back(mDeadlines[i]);
        }
    }
    return out;
}

size_t SMPeer::callsOf(const std::string& method) const
{
    return static_cast<size_t>(std::ranges::count(mCalls, method, &Call::method));
}

bool SMPeer::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mMutex);
    // Woken by Handle on each recorded call; false when limit passes first.
    return mChanged.wait_for(lock, limit, [&] { return callsOf(method) >= n; });
}

void SMPeer::Notify(const smpb::SMNotifications& notification)
{
    {
        std::lock_guard lock(mMutex);
        mQueue.push_back(notification);
    }
    mChanged.notify_all();
}

void SMPeer::EndStream()
{
    {
        std::lock_guard lock(mMutex);
        mEndStream = true;
    }
    mChanged.notify_all();
}

bool SMPeer::WaitForSubscriptions(size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] {
        // mWriting covers a notification already taken off the queue whose write has not returned,
        // so an empty queue alone does not mean it was sent.
        return callsOf("SubscribeSMNotifications") >= n && mOpenStreams > 0 && mQueue.empty() && mWriting == 0;
    });
}

size_t SMPeer::OpenStreams()
{
    std::lock_guard lock(mMutex);
    return mOpenStreams;
}

void SMPeer::OnCall(const std::string& method, Handler handler)
{
    std::lock_guard lock(mMutex);
    mHandlers[method] = std::move(handler);
}

grpc::Status SMPeer::Handle(
    const char* method, grpc::ServerContext* ctx, const google::protobuf::Message& req, google::protobuf::Message& resp)
{
    auto deadline = ctx->deadline();
    std::optional<std::chrono::nanoseconds> left;
    // A call without a deadline shows the maximum time point; any other is kept as what was left
    // on arrival, e.g. a 5 s deadline seen 1 ms later gives about 4.999 s.
    if (deadline != std::chrono::system_clock::time_point::max()) {
        left = deadline - std::chrono::system_clock::now();
    }
    std::unique_lock lock(mMutex);
    // Recorded before any hold, so tests can see a held call arrive.
    mCalls.push_back({method, req.SerializeAsString(), ClientCommonName(ctx)});
    mDeadlines.push_back(left);
    mChanged.notify_all();
    // Cancellation does not signal mChanged, so the wait times out every cCancelPoll to look
    // again.
    while (mHeld.contains(method) && !mStopping && !ctx->IsCancelled()) {
        mChanged.wait_for(lock, cCancelPoll);
    }
    if (ctx->IsCancelled() || mStopping) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "call given up");
    }
    // operator[] adds a default entry for an unset method: an OK status and an empty answer,
    // giving the empty message. Both are copied so the lock can be dropped before the handler
    // runs.
    auto scenario = mScenarios[method];
    auto handler = mHandlers.contains(method) ? mHandlers[method] : Handler {};
    lock.unlock();
    if (!scenario.status.ok()) {
        return scenario.status;
    }
    if (handler) {
        return handler(req, resp);
    }
    if (!scenario.answer.empty() && !resp.ParseFromString(scenario.answer)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "scripted answer does not parse");
    }
    return grpc::Status::OK;
}

grpc::Status SMPeer::Stream(grpc::ServerContext* ctx, grpc::ServerWriter<smpb::SMNotifications>* writer)
{
    std::unique_lock lock(mMutex);
    // Counted open before the first write, so WaitForSubscriptions and OpenStreams see the stream.
    ++mOpenStreams;
    mChanged.notify_all();
    auto status = [&] {
        for (;;) {
            while (!mQueue.empty()) {
                // Taken off before the write, so that another open stream takes the next one.
                auto next = std::move(mQueue.front());
                mQueue.pop_front();
                ++mWriting;
                lock.unlock();
                // Written without the lock so Notify and other calls are not blocked behind the
                // network.
                bool written = writer->Write(next);
                lock.lock();
                --mWriting;
                if (!written) {
                    // Put back at the front, so the next subscription sends it first and order is
                    // kept.
                    mQueue.push_front(std::move(next));
                    mChanged.notify_all();
                    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
                }
                mChanged.notify_all();
            }
            // Checked only after the queue drains, so queued notifications go out before the
            // orderly end; clearing the flag ends one stream only.
            if (mEndStream) {
                mEndStream = false;
                return grpc::Status::OK;
            }
            if (mStopping || ctx->IsCancelled()) {
                return grpc::Status(grpc::StatusCode::CANCELLED, "stream given up");
            }
            mChanged.wait_for(lock, cCancelPoll);
        }
    }();
    --mOpenStreams;
    mChanged.notify_all();
    return status;
}

} // namespace nuv::testing
