#include "cmserver/cmserver.hpp"

#include <algorithm>
#include <deque>

#include <grpcpp/grpcpp.h>

#include "common/grpcengine/grpcengine.hpp"
#include "common/log/log.hpp"
#include "common/utils/cryptutils/tls.hpp"
#include "communicationmanager/v1/updatescheduler.grpc.pb.h"

namespace nuv::cmserver {

NUV_NAMED_ERROR(ErrNotificationsNotRead, "subscriber does not read its notifications");

namespace {

namespace pb = ::communicationmanager::v1;

NUV_NAMED_ERROR(ErrSubscriptionEnded, "subscription ended");

pb::UpdateState getPbState(UpdateState state) { return static_cast<pb::UpdateState>(static_cast<int32_t>(state)); }

pb::SchedulerNotifications convertToPBStatus(const UpdateFOTAStatus& status)
{
    pb::SchedulerNotifications msg;
    auto* fota = msg.mutable_fota_status();
    fota->set_state(getPbState(status.State));
    fota->set_error(status.Error);
    for (const auto& component : status.Components) {
        auto* info = fota->add_components();
        info->set_id(component.id);
        info->set_nuv_version(component.nuvVersion);
        info->set_vendor_version(component.vendorVersion);
    }
    if (status.BoardConfig) {
        fota->mutable_board_config()->set_vendor_version(status.BoardConfig->vendorVersion);
    }
    return msg;
}

pb::SchedulerNotifications convertToPBStatus(const UpdateSOTAStatus& status)
{
    pb::SchedulerNotifications msg;
    auto* sota = msg.mutable_sota_status();
    sota->set_state(getPbState(status.State));
    sota->set_error(status.Error);
    auto services = [](const std::vector<cloudprotocol::ServiceStatus>& from, auto* to) {
        for (const auto& service : from) {
            auto* info = to->Add();
            info->set_id(service.id);
            info->set_nuv_version(service.nuvVersion);
        }
    };
    auto layers = [](const std::vector<cloudprotocol::LayerStatus>& from, auto* to) {
        for (const auto& layer : from) {
            auto* info = to->Add();
            info->set_id(layer.id);
            info->set_nuv_version(layer.nuvVersion);
            info->set_digest(layer.digest);
        }
    };
    services(status.InstallServices, sota->mutable_install_services());
    services(status.RemoveServices, sota->mutable_remove_services());
    layers(status.InstallLayers, sota->mutable_install_layers());
    layers(status.RemoveLayers, sota->mutable_remove_layers());
    return msg;
}

grpc::Status toStatus(const nuverrors::Error& err)
{
    return err ? grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()) : grpc::Status::OK;
}

} // namespace

// One subscription call: its own bounded queue of notifications, written one
// at a time as the client takes them. Whoever leaves the call idle (no write
// in flight, no cancel being made) after it was asked to end finishes it, so
// that the call's context is never used after Finish.
class Subscription final : public grpc::ServerWriteReactor<pb::SchedulerNotifications> {
public:
    // ended: told (never waiting) when the call is over, so that the server lets go of it.
    Subscription(grpc::CallbackServerContext* ctx, size_t capacity, std::shared_ptr<sync::Chan<bool>> ended)
        : mCtx(ctx)
        , mCapacity(capacity)
        , mEndedSignal(std::move(ended))
    {
    }

    bool Ended()
    {
        std::lock_guard lock(mMutex);
        return mDone;
    }

    // Keeps the object until the library is done with it; the server's list may keep it longer.
    void Own(std::shared_ptr<Subscription> self) { mSelf = std::move(self); }

    // Never waits. ErrSubscriptionEnded once the call is ending; a full queue
    // ends the call (ErrNotificationsNotRead).
    nuverrors::Error Push(pb::SchedulerNotifications msg)
    {
        std::unique_lock lock(mMutex);
        if (mEnding) {
            return ErrSubscriptionEnded;
        }
        if (mQueue.size() >= mCapacity) {
            mEnding = true;
            mQueue.clear();
            mFinal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, ErrNotificationsNotRead.Message());
            if (mBusy > 0) {
                // The write the client does not take would hold Finish back forever.
                ++mBusy;
                lock.unlock();
                mCtx->TryCancel();
                lock.lock();
                --mBusy;
            }
            run(lock);
            return ErrNotificationsNotRead;
        }
        mQueue.push_back(std::move(msg));
        run(lock);
        return {};
    }

private:
    void OnWriteDone(bool ok) override
    {
        std::unique_lock lock(mMutex);
        --mBusy;
        if (!ok) {
            mEnding = true;
            mQueue.clear();
        }
        run(lock);
    }

    void OnCancel() override
    {
        std::unique_lock lock(mMutex);
        mEnding = true;
        mQueue.clear();
        run(lock);
    }

    void OnDone() override
    {
        {
            std::lock_guard lock(mMutex);
            mEnding = true;
            mDone = true;
        }
        // Not the server's lock here: the library may run this inside a Push made under it.
        (void)mEndedSignal->TrySend(true);
        auto self = std::move(mSelf); // may be the last reference: nothing after this
    }

    // Starts the next write or the finish, outside the lock (the library may
    // run a reaction on this thread).
    void run(std::unique_lock<std::mutex>& lock)
    {
        if (mFinished || mBusy > 0) {
            return;
        }
        if (mEnding) {
            mFinished = true;
            auto status = mFinal;
            lock.unlock();
            Finish(status);
            return;
        }
        if (mQueue.empty()) {
            return;
        }
        mInFlight = std::move(mQueue.front());
        mQueue.pop_front();
        ++mBusy;
        lock.unlock();
        StartWrite(&mInFlight);
    }

    grpc::CallbackServerContext* mCtx;
    const size_t mCapacity;
    const std::shared_ptr<sync::Chan<bool>> mEndedSignal;
    std::shared_ptr<Subscription> mSelf;

    std::mutex mMutex; // guards everything below
    std::deque<pb::SchedulerNotifications> mQueue;
    pb::SchedulerNotifications mInFlight; // changed only while no write is in flight
    int mBusy = 0;          // a write in flight, or a cancel being made
    bool mEnding = false;   // no more writes; finish once idle
    bool mFinished = false; // Finish called
    bool mDone = false;     // the call is over
    grpc::Status mFinal = grpc::Status::OK;
};

struct CMServer::Grpc {
    class Service final
        : public pb::UpdateSchedulerService::WithCallbackMethod_SubscribeNotifications<pb::UpdateSchedulerService::Service> {
    public:
        Service(CMServer& owner, size_t queueSize) : mOwner(owner), mQueueSize(queueSize) {}

        grpc::Status StartFOTAUpdate(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override
        {
            return toStatus(mOwner.mHandler.StartFOTAUpdate());
        }
        grpc::Status StartSOTAUpdate(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override
        {
            return toStatus(mOwner.mHandler.StartSOTAUpdate());
        }
        grpc::ServerWriteReactor<pb::SchedulerNotifications>* SubscribeNotifications(
            grpc::CallbackServerContext* ctx, const google::protobuf::Empty*) override
        {
            auto subscription = std::make_shared<Subscription>(ctx, mQueueSize, mOwner.mEnded);
            subscription->Own(subscription);
            mOwner.SubscribeNotifications(subscription);
            return subscription.get();
        }

    private:
        CMServer& mOwner;
        size_t mQueueSize;
    };

    explicit Grpc(CMServer& owner, size_t queueSize) : service(owner, queueSize) {}

    Service service;
    std::unique_ptr<grpc::Server> server;
};

namespace {

// Under the server's lock. A subscription that has ended leaves the list; its call finishes on its own.
void notifyAllClients(std::vector<std::shared_ptr<Subscription>>& clients, const pb::SchedulerNotifications& msg)
{
    std::erase_if(clients, [&](const std::shared_ptr<Subscription>& subscription) {
        auto err = subscription->Push(msg);
        if (!err) {
            return false;
        }
        if (!nuverrors::Is(err, ErrSubscriptionEnded)) {
            log::Errorf("Can't send notification: {}", err);
        }
        return true;
    });
}

// ":port" listens on every interface, as the configuration has always meant it.
std::string listenAddress(const std::string& url) { return url.starts_with(':') ? "0.0.0.0" + url : url; }

} // namespace

CMServer::CMServer(UpdateHandler& handler, const Options& opts)
    : mHandler(handler)
    , mOptions([&] {
        auto o = opts;
        o.subscriberQueueSize = std::max<size_t>(o.subscriberQueueSize, 2);
        return o;
    }())
    , mCurrentFOTAStatus(handler.GetFOTAStatus())
    , mCurrentSOTAStatus(handler.GetSOTAStatus())
{
}

nuverrors::Result<std::unique_ptr<CMServer>> CMServer::New(
    UpdateHandler& handler, ServerTLSSource& tls, const Options& opts)
{
    std::unique_ptr<CMServer> server(new CMServer(handler, opts));

    if (!opts.cmServerUrl.empty()) {
        NUV_TRY_ASSIGN(auto tlsConfig, tls.GetServerMutualTLSConfig(opts.certStorage));
        NUV_TRY_ASSIGN(auto creds, tlsConfig.ServerCredentials());

        auto rpc = std::make_unique<Grpc>(*server, server->mOptions.subscriberQueueSize);
        log::Debug("Start update scheduler gRPC server");
        grpc::ServerBuilder builder;
        int port = 0;
        // One daemon per port: a second one must fail to listen, not share it.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // The two start calls are short; the notifications run on callbacks.
        grpcengine::BoundSyncServer(builder, 2);
        builder.AddListeningPort(listenAddress(opts.cmServerUrl), creds, &port);
        builder.RegisterService(&rpc->service);
        rpc->server = builder.BuildAndStart();
        if (!rpc->server || port == 0) {
            return nuverrors::Errorf("can't listen on {}", opts.cmServerUrl);
        }
        server->mPort = static_cast<uint16_t>(port);
        server->mGrpc = std::move(rpc);
    }

    server->mTasks.Go([s = server.get()](const sync::Context& ctx) { s->handleChannels(ctx); });
    return server;
}

CMServer::~CMServer() { Close(); }

void CMServer::Close()
{
    std::call_once(mCloseOnce, [this] {
        log::Debug("Close update scheduler gRPC server");
        if (mGrpc) {
            // A deadline already passed: every open call is cancelled at once,
            // and Shutdown returns once each has finished.
            mGrpc->server->Shutdown(std::chrono::system_clock::now());
        }
        {
            std::lock_guard lock(mMutex);
            mClients.clear();
        }
        mTasks.Cancel();
        (void)mTasks.Wait();
        mGrpc.reset();
    });
}

size_t CMServer::Subscribers()
{
    std::lock_guard lock(mMutex);
    return mClients.size();
}

void CMServer::SubscribeNotifications(const std::shared_ptr<Subscription>& subscription)
{
    log::Debug("New CM client subscribed to schedule update notification");

    std::lock_guard lock(mMutex);
    if (auto err = subscription->Push(convertToPBStatus(mCurrentFOTAStatus)); err) {
        log::Errorf("Can't send FOTA notification: {}", err);
        return;
    }
    if (auto err = subscription->Push(convertToPBStatus(mCurrentSOTAStatus)); err) {
        log::Errorf("Can't send SOTA notification: {}", err);
        return;
    }
    mClients.push_back(subscription);
}

void CMServer::handleChannels(const sync::Context& ctx)
{
    auto& fota = mHandler.GetFOTAStatusChannel();
    auto& sota = mHandler.GetSOTAStatusChannel();
    for (;;) {
        auto taken = sync::Select(
            ctx,
            sync::OnRecv(sota,
                [this](UpdateSOTAStatus status) {
                    std::lock_guard lock(mMutex);
                    mCurrentSOTAStatus = std::move(status);
                    notifyAllClients(mClients, convertToPBStatus(mCurrentSOTAStatus));
                }),
            sync::OnRecv(fota,
                [this](UpdateFOTAStatus status) {
                    std::lock_guard lock(mMutex);
                    mCurrentFOTAStatus = std::move(status);
                    notifyAllClients(mClients, convertToPBStatus(mCurrentFOTAStatus));
                }),
            sync::OnRecv(*mEnded, [this](bool) {
                std::lock_guard lock(mMutex);
                std::erase_if(mClients, [](const std::shared_ptr<Subscription>& s) { return s->Ended(); });
            }));
        if (!taken) {
            // Only the stop: the signal of ended calls is never closed, so
            // closed status queues leave the drain waiting for it.
            return;
        }
    }
}

} // namespace nuv::cmserver
