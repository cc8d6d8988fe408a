/*
 * Runs the gRPC server that update managers dial into, and drives each registered manager through
 * prepare, update, apply and revert with a per-stream state machine. RegisterUM first admits the
 * stream into FirstStatusWaits, which limits how many streams may sit before their first status
 * and cancels the oldest or timed-out ones. After a valid first status it builds a UmHandler,
 * posts NewConnection to the controller queue, blocks in Serve until the handler closes, then
 * posts CloseConnection. The handler's reader task turns each incoming status into a machine
 * event. The machine's callbacks forward statuses to the queue and write a command to the stream
 * on entering each waiting state.
 */
#include "umcontroller/umserver.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/grpcengine/grpcengine.hpp"
#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::umcontroller {

namespace {

using HS = HandlerState;
using HE = HandlerEvent;

// Each entry is an event, the states it is accepted from and the state it leads to; for example a
// FAILED status in WaitForUpdateStatus raises UpdateError and moves to WaitForRevert, and
// StartRevert is accepted from WaitForRevert, WaitForStartUpdate or WaitForApply.
const std::vector<fsm::EventDesc<HS, HE>>& handlerEvents()
{
    // A function-local static is built once on first use and returned by reference, so every
    // handler's machine shares the same table.
    static const std::vector<fsm::EventDesc<HS, HE>> events = {
        {HE::PrepareUpdate, {HS::Idle}, HS::WaitForPrepareResp},
        {HE::PrepareSuccess, {HS::WaitForPrepareResp}, HS::WaitForStartUpdate},
        {HE::StartUpdate, {HS::WaitForStartUpdate}, HS::WaitForUpdateStatus},
        {HE::UpdateSuccess, {HS::WaitForUpdateStatus}, HS::WaitForApply},
        {HE::StartApply, {HS::WaitForApply}, HS::WaitForApplyStatus},
        {HE::IdleState, {HS::WaitForApplyStatus, HS::WaitForRevertStatus}, HS::Idle},
        {HE::UpdateError, {HS::WaitForPrepareResp, HS::WaitForUpdateStatus}, HS::WaitForRevert},
        {HE::StartRevert, {HS::WaitForRevert, HS::WaitForStartUpdate, HS::WaitForApply}, HS::WaitForRevertStatus},
    };
    return events;
}

// The cast to unsigned char keeps std::tolower defined for negative char values; the argument is
// taken by value and the lowered copy returned.
std::string lower(std::string text)
{
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

// Known enum values get their protobuf name; any other number is kept as its decimal text so it
// can still be logged and reported.
std::string umStateName(int state)
{
    if (umpb::UmState_IsValid(state)) {
        return umpb::UmState_Name(static_cast<umpb::UmState>(state));
    }
    return std::to_string(state);
}

// An empty error means accepted; the same check guards the first status in RegisterUM and each
// later one in receiveData before conversion.
nuverrors::Error checkComponentCount(const umpb::UpdateStatus& msg)
{
    if (static_cast<size_t>(msg.components_size()) > cMaxUmComponents) {
        return nuverrors::Errorf("{} components, at most {}", msg.components_size(), cMaxUmComponents);
    }
    return {};
}

// Components with an empty id are dropped, and known component statuses are lowercased names while
// unknown codes stay as their number.
UmStatus getUmStatusFromUmMessage(const umpb::UpdateStatus& msg)
{
    UmStatus status {.umState = umStateName(msg.um_state()), .componsStatus = {}};
    for (const auto& c : msg.components()) {
        if (c.id().empty()) {
            continue;
        }
        auto name = umpb::ComponentStatus_IsValid(c.status())
            ? lower(umpb::ComponentStatus_Name(c.status()))
            : std::to_string(c.status());
        status.componsStatus.push_back({.id = c.id(), .vendorVersion = c.vendor_version(),
            .nuvVersion = c.nuv_version(), .status = std::move(name), .err = c.error()});
    }
    return status;
}

// The handler.

std::shared_ptr<UmHandler> UmHandler::newUmHandler(
    std::string umID, Stream& stream, std::shared_ptr<ControllerQueue> queue, int umState)
{
    // The reader task starts only once the shared_ptr owns the handler, so shared_from_this in
    // updateStatusNtf works; the raw pointer it captures is safe to use because the destructor
    // waits on mTasks.
    std::shared_ptr<UmHandler> handler(new UmHandler(std::move(umID), stream, std::move(queue), umState));
    handler->mTasks.Go([h = handler.get()] { h->receiveData(); });
    return handler;
}

UmHandler::UmHandler(std::string umID, Stream& stream, std::shared_ptr<ControllerQueue> queue, int umState)
    : mUmID(std::move(umID))
    , mReader(stream)
    , mMessageChannel(std::move(queue))
    , mInitialUmState(umStateName(umState))
    , mWriter(&stream)
{
    // mClosed is what Serve waits on; mCloseSignal cancels it and is raised by Close, by the
    // reader at end of stream and by the destructor.
    std::tie(mClosed, mCloseSignal) = sync::WithCancel(sync::Background());

    // The machine resumes from the state in the manager's first status: PREPARED starts at
    // WaitForStartUpdate, UPDATED at WaitForApply, FAILED at WaitForRevert, anything else at Idle.
    auto initial = HS::Idle;
    if (mInitialUmState == cUmPrepared) {
        initial = HS::WaitForStartUpdate;
    } else if (mInitialUmState == cUmUpdated) {
        initial = HS::WaitForApply;
    } else if (mInitialUmState == cUmFailed) {
        log::Error("UM in failure state");
        initial = HS::WaitForRevert;
    }

    Fsm::Callbacks callbacks;
    callbacks.beforeEveryEvent = [this](const Fsm::Info& info) noexcept -> nuverrors::Error {
        log::Debugf("[UMID {}]: {} -> {} : Event: {}", mUmID, fsm::Name(info.src), fsm::Name(info.dst),
            fsm::Name(info.event));
        return {};
    };
    // These four events carry the manager's status, or a send failure text, and it is forwarded to
    // the controller queue before the transition.
    for (auto event : {HE::PrepareSuccess, HE::UpdateSuccess, HE::IdleState, HE::UpdateError}) {
        callbacks.beforeEvent[event] = [this](const Fsm::Info& info) noexcept -> nuverrors::Error {
            updateStatusNtf(info.arg);
            return {};
        };
    }
    // Entering any of these states writes the matching command; send picks the message from
    // info.dst.
    for (auto state :
        {HS::WaitForPrepareResp, HS::WaitForUpdateStatus, HS::WaitForApplyStatus, HS::WaitForRevertStatus}) {
        callbacks.enterState[state] = [this](const Fsm::Info& info) noexcept { send(info); };
    }
    mFsm = std::make_unique<Fsm>(initial, handlerEvents(), std::move(callbacks));
}

// Wakes Serve if it still waits, then cancels and joins the reader task before members are
// destroyed.
UmHandler::~UmHandler()
{
    mCloseSignal();
    mTasks.Cancel();
    (void)mTasks.Wait();
}

// Runs the machine on the caller's thread; a failed write inside the entry callback comes back
// later as an UpdateError follow-up, not in this returned error.
nuverrors::Error UmHandler::command(HandlerEvent event, Arg arg)
{
    log::Debugf("{} for UMID {}", fsm::Name(event), mUmID);
    if (auto err = mFsm->Event(event, std::move(arg)); err) {
        return nuverrors::Wrap(err);
    }
    return {};
}

// PrepareRequest is the arg send expects on entering WaitForPrepareResp; with any other arg it
// logs and writes nothing.
nuverrors::Error UmHandler::PrepareUpdate(std::vector<nuvtypes::SystemComponent> packages)
{
    return command(HE::PrepareUpdate, PrepareRequest {std::move(packages)});
}

nuverrors::Error UmHandler::StartUpdate() { return command(HE::StartUpdate); }

nuverrors::Error UmHandler::StartApply() { return command(HE::StartApply); }

nuverrors::Error UmHandler::StartRevert() { return command(HE::StartRevert); }

// Only signals: Serve does the cancelling, joining and clearing of the writer.
void UmHandler::Close()
{
    log::Debugf("Close umhandler with UMID = {}", mUmID);
    mCloseSignal();
}

// Blocks the call's thread until closed, and the order matters: cancelling unblocks the reader's
// Read, joining the task ends all reads, and only then is the writer cleared under the lock, so a
// concurrent send either finishes its write or sees null.
void UmHandler::Serve(grpc::ServerContext& ctx)
{
    mClosed.Wait();
    // A receive still waiting for the manager ends now, and so does a send it does not take.
    ctx.TryCancel();
    (void)mTasks.Wait();
    std::lock_guard lock(mStreamMutex);
    mWriter = nullptr;
}

// Runs on the handler's task until the stream ends; a status that maps to no event, is too large
// or is rejected by the machine is logged and skipped, and reading goes on.
void UmHandler::receiveData()
{
    for (;;) {
        umpb::UpdateStatus msg;
        if (!mReader.Read(&msg)) {
            // The synchronous stream does not tell an orderly end from a broken one.
            log::Debugf("End of connection {}", mUmID);
            mCloseSignal();
            return;
        }
        std::optional<HE> event;
        switch (msg.um_state()) {
        case umpb::IDLE:
            event = HE::IdleState;
            break;
        case umpb::PREPARED:
            event = HE::PrepareSuccess;
            break;
        case umpb::UPDATED:
            event = HE::UpdateSuccess;
            break;
        case umpb::FAILED:
            log::Errorf("Update failure status: {}", msg.error());
            event = HE::UpdateError;
            break;
        default:
            break;
        }
        if (!event) {
            log::Errorf("Can't make transition umID {} unknown UM state {}", mUmID, umStateName(msg.um_state()));
            continue;
        }
        if (auto err = checkComponentCount(msg)) {
            log::Errorf("Skip status of UM {}: {}", mUmID, err);
            continue;
        }
        // The converted status is the event's arg, which the beforeEvent callback forwards; a
        // status that does not fit the current state, such as PREPARED while Idle, is only logged.
        if (auto err = mFsm->Event(*event, getUmStatusFromUmMessage(msg)); err) {
            log::Errorf("Can't make transition umID {} {}", mUmID, err);
        }
    }
}

// The arg is either the manager's status or, from send's follow-up, the error text, which is
// reported as cUmFailed with no components; shared_from_this lets the queue's reader keep the
// handler alive.
void UmHandler::updateStatusNtf(const Arg& arg)
{
    UmStatus status;
    if (const auto* s = std::get_if<UmStatus>(&arg)) {
        status = *s;
    } else if (std::holds_alternative<std::string>(arg)) {
        // A command that could not be sent: the manager has failed its step.
        status.umState = cUmFailed;
    } else {
        log::Error("Unexpected fsm event status type");
    }
    (void)mMessageChannel->TrySend(
        {.umID = mUmID, .handler = shared_from_this(), .requestType = RequestType::UmStatusUpdate,
            .status = std::move(status)});
}

// Called from enterState inside a machine event; for destinations other than the four command
// states it returns without writing.
void UmHandler::send(const Fsm::Info& info)
{
    umpb::CMMessages msg;
    const char* failText = "";
    switch (info.dst) {
    case HS::WaitForPrepareResp: {
        const auto* request = std::get_if<PrepareRequest>(&info.arg);
        if (request == nullptr) {
            log::Error("Incorrect arg type in prepare update request");
            return;
        }
        log::Debugf("Send prepare request for UMID = {}", mUmID);
        auto* prepare = msg.mutable_prepare_update();
        for (const auto& c : request->components) {
            auto* out = prepare->add_components();
            out->set_id(c.id);
            out->set_vendor_version(c.vendorVersion);
            out->set_nuv_version(c.nuvVersion);
            out->set_annotations(c.annotations);
            out->set_url(c.url);
            // The hashes are passed as pointer and length, so their raw bytes are copied as they
            // are.
            out->set_sha256(c.sha256.data(), c.sha256.size());
            out->set_sha512(c.sha512.data(), c.sha512.size());
            out->set_size(c.size);
        }
        failText = "Fail send Prepare update: ";
        break;
    }
    case HS::WaitForUpdateStatus:
        log::Debugf("Send start update UMID = {}", mUmID);
        msg.mutable_start_update();
        failText = "Fail send start update: ";
        break;
    case HS::WaitForApplyStatus:
        log::Debugf("Send apply UMID = {}", mUmID);
        msg.mutable_apply_update();
        failText = "Fail send apply update: ";
        break;
    case HS::WaitForRevertStatus:
        log::Debugf("Send revert UMID = {}", mUmID);
        msg.mutable_revert_update();
        failText = "Fail send revert update: ";
        break;
    default:
        return;
    }

    // Writes under mStreamMutex because Serve clears mWriter under the same lock, so a write never
    // reaches a stream whose call has ended.
    bool sent = false;
    {
        std::lock_guard lock(mStreamMutex);
        sent = mWriter != nullptr && mWriter->Write(msg);
    }
    if (sent) {
        return;
    }
    // The machine is already in the waiting state. The follow-up UpdateError moves
    // WaitForPrepareResp or WaitForUpdateStatus to WaitForRevert. From WaitForApplyStatus or
    // WaitForRevertStatus it is not accepted, and the callback logs the rejection.
    auto err = nuverrors::New("stream to the update manager is closed");
    log::Errorf("{}{}", failText, err);
    // Raised once this event is over: the machine takes no event from its own callback.
    mFsm->FollowUp(HE::UpdateError, err.Text(), [](const nuverrors::Error& res) noexcept {
        if (res) {
            log::Errorf("Can't make transition: {}", res);
        }
    });
}

// The streams before their first status.

class FirstStatusWaits::Entry {
public:
    explicit Entry(grpc::ServerContext& c) : ctx(c) {}

    grpc::ServerContext& ctx; // valid while counted in: the call leaves only through Leave
    bool waiting = true;      // counted in; under the owner's lock
    Cut why = Cut::None;      // under the owner's lock
    // Replacing it with an empty Timer stops it and waits for a running callback, as Leave relies
    // on.
    sync::Timer timer;
};

// A budget of 0 becomes 1, so Admit always frees a slot by cutting one entry.
FirstStatusWaits::FirstStatusWaits(sync::Clock& clock, std::chrono::nanoseconds timeout, size_t budget)
    : mClock(clock)
    , mTimeout(timeout)
    , mBudget(std::max<size_t>(budget, 1))
{
}

// The new stream is always admitted; with budget 2 and A, B waiting, C's arrival cuts A as
// Crowded. The timer holds only a weak pointer, so it keeps no entry alive and does nothing once
// the entry is gone.
std::shared_ptr<FirstStatusWaits::Entry> FirstStatusWaits::Admit(grpc::ServerContext& ctx)
{
    auto entry = std::make_shared<Entry>(ctx);
    {
        std::lock_guard lock(mMutex);
        if (mWaiting.size() >= mBudget) {
            cut(lock, mWaiting.front(), Cut::Crowded);
        }
        mWaiting.push_back(entry);
    }
    entry->timer = mClock.AfterFunc(mTimeout, [this, weak = std::weak_ptr<Entry>(entry)] {
        if (auto e = weak.lock()) {
            std::lock_guard lock(mMutex);
            cut(lock, e, Cut::Timeout);
        }
    });
    return entry;
}

// Must follow each Admit once the first read returns. It reports why the stream was cut, or None.
// Clearing waiting here turns any later cut into a no-op.
FirstStatusWaits::Cut FirstStatusWaits::Leave(const std::shared_ptr<Entry>& entry)
{
    Cut why = Cut::None;
    {
        std::lock_guard lock(mMutex);
        if (entry->waiting) {
            entry->waiting = false;
            std::erase(mWaiting, entry);
        }
        // A cut that lands after Read already returned still counts, so RegisterUM rejects that
        // stream even with a status in hand.
        why = entry->why;
    }
    // Stops it, and waits for a callback already running: it uses this object.
    entry->timer = sync::Timer();
    return why;
}

// The lock_guard parameter shows the caller holds mMutex; an entry already out is ignored, so a
// stream is cut at most once and the first reason stays.
void FirstStatusWaits::cut(const std::lock_guard<std::mutex>&, std::shared_ptr<Entry> entry, Cut why)
{
    if (!entry->waiting) {
        return;
    }
    entry->waiting = false;
    entry->why = why;
    std::erase(mWaiting, entry);
    // Under the lock: the call cannot return meanwhile, so its context is still there.
    entry->ctx.TryCancel();
}

// The server.

class UmCtrlServer::Service final : public umpb::UMService::Service {
public:
    Service(std::shared_ptr<ControllerQueue> queue, FirstStatusWaits& waits)
        : mQueue(std::move(queue))
        , mWaits(waits)
    {
    }

    // Every return before Serve ends the stream with an error code, and only a stream that sent a
    // valid first status gets a handler.
    grpc::Status RegisterUM(grpc::ServerContext* ctx,
        grpc::ServerReaderWriter<umpb::CMMessages, umpb::UpdateStatus>* stream) override
    {
        umpb::UpdateStatus first;
        auto wait = mWaits.Admit(*ctx);
        // Returns on a first status, on end of stream, or on cancellation by a cut.
        bool received = stream->Read(&first);
        // Checked before received because a cancelled Read also returns false, and the cut reason
        // says more.
        if (auto why = mWaits.Leave(wait); why != FirstStatusWaits::Cut::None) {
            auto err = why == FirstStatusWaits::Cut::Timeout
                ? nuverrors::Errorf("no status within {}", nuvtypes::Duration(mWaits.Timeout()).String())
                : nuverrors::New("ended for a newer stream: too many streams without a status");
            log::Errorf("Error receive message from UM {}", err);
            return {grpc::StatusCode::UNAVAILABLE, err.Text()};
        }
        if (!received) {
            log::Warn("Unexpected end of UM stream");
            auto err = nuverrors::New("end of stream before the first status");
            log::Errorf("Error receive message from UM {}", err);
            return {grpc::StatusCode::FAILED_PRECONDITION, err.Text()};
        }
        log::Debugf("Register UM id {} status {}", first.um_id(), umStateName(first.um_state()));
        if (auto err = checkComponentCount(first)) {
            log::Errorf("Error receive message from UM {}", err);
            return {grpc::StatusCode::INVALID_ARGUMENT, err.Text()};
        }

        // The handler reads and writes this call's stream, which lives only until this function
        // returns; hence the wait in Serve.
        auto handler = UmHandler::newUmHandler(first.um_id(), *stream, mQueue, first.um_state());
        (void)mQueue->TrySend({.umID = first.um_id(), .handler = handler, .requestType = RequestType::NewConnection,
            .status = getUmStatusFromUmMessage(first)});
        handler->Serve(*ctx);
        (void)mQueue->TrySend(
            {.umID = first.um_id(), .handler = handler, .requestType = RequestType::CloseConnection, .status = {}});
        return grpc::Status::OK;
    }

private:
    std::shared_ptr<ControllerQueue> mQueue;
    FirstStatusWaits& mWaits;
};

// Refuses any TLS config that is not server side or does not demand a client certificate.
nuverrors::Result<std::unique_ptr<UmCtrlServer>> UmCtrlServer::newServer(const std::string& url,
    const std::string& certStorage, std::shared_ptr<ControllerQueue> queue, CertificateProvider& certProvider,
    ServerCrypto& crypto, size_t managers, sync::Clock& clock, std::chrono::nanoseconds firstStatusTimeout)
{
    log::Debug("Start UM server", {{"host", url}});

    NUV_TRY_ASSIGN(auto urls, certProvider.GetCertificate(certStorage, {}, ""));
    NUV_TRY_ASSIGN(auto tls, crypto.GetServerMutualTLSConfig(urls.certURL, urls.keyURL));
    if (tls.side != cryptutils::TLSConfig::Side::Server || !tls.requireClientCert) {
        return nuverrors::New("UM server TLS configuration does not verify clients");
    }
    NUV_TRY_ASSIGN(auto creds, tls.ServerCredentials());

    return std::unique_ptr<UmCtrlServer>(
        new UmCtrlServer(url, std::move(creds), std::move(queue), managers, clock, firstStatusTimeout));
}

// A managers value of 0 becomes 1; mWaits is built from mManagers, so it depends on mManagers
// being initialized first.
UmCtrlServer::UmCtrlServer(std::string url, std::shared_ptr<grpc::ServerCredentials> creds,
    std::shared_ptr<ControllerQueue> queue, size_t managers, sync::Clock& clock,
    std::chrono::nanoseconds firstStatusTimeout)
    : mURL(std::move(url))
    , mManagers(std::max<size_t>(managers, 1))
    // As many as there are managers: all of them may dial at once.
    , mWaits(clock, firstStatusTimeout, mManagers)
    , mCreds(std::move(creds))
    , mService(std::make_unique<Service>(std::move(queue), mWaits))
{
}

UmCtrlServer::~UmCtrlServer() { Stop(); }

// Returns the port actually bound, which gRPC picks when the address asks for port 0; a port still
// 0 after build means binding failed.
nuverrors::Result<int> UmCtrlServer::Start()
{
    std::lock_guard lock(mMutex);
    if (mGrpcServer) {
        return nuverrors::New("UM server already started");
    }
    grpc::ServerBuilder builder;
    int port = 0;
    // One daemon per port: a second one must fail to listen, not share it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(ListenAddress(mURL), mCreds, &port);
    // Each stream holds its call's thread. A registered manager that dials
    // again may overlap its old stream until that one ends: two each. The
    // streams without a status yet have their budget, and as many again for
    // those ended for newer ones, until their calls have returned.
    const size_t registered = 2 * mManagers;
    const size_t unregistered = 2 * mManagers;
    // With 3 managers the bound is 6 registered plus 6 unregistered, 12 in all.
    grpcengine::BoundSyncServer(builder, static_cast<int>(registered + unregistered));
    builder.RegisterService(mService.get());
    mGrpcServer = builder.BuildAndStart();
    if (!mGrpcServer || port == 0) {
        mGrpcServer.reset();
        return nuverrors::Errorf("can't listen on {}", mURL);
    }
    return port;
}

// Takes the server out under the lock so Start or a second Stop sees it gone, and runs Shutdown
// and Wait without holding mMutex; the destructor calls this too.
void UmCtrlServer::Stop()
{
    std::unique_ptr<grpc::Server> server;
    {
        std::lock_guard lock(mMutex);
        server = std::move(mGrpcServer);
    }
    if (!server) {
        return;
    }
    // A deadline already passed: open streams are cancelled at once, and each
    // call returns as soon as its handler has let go of the stream.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
}

} // namespace nuv::umcontroller
