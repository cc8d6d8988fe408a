// The gRPC server that update managers connect to, and the handler of one
// manager's stream with its own small state machine. Internal to the
// controller: it carries the generated API types.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/fsm/fsm.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "umcontroller/componentstatus.hpp"
#include "umcontroller/umcontroller.hpp"
#include "updatemanager/v1/updatemanager.grpc.pb.h"

namespace nuv::umcontroller {

namespace umpb = ::updatemanager::v1;

enum class HandlerState {
    Idle,
    WaitForPrepareResp,
    WaitForStartUpdate,
    WaitForUpdateStatus,
    WaitForApply,
    WaitForApplyStatus,
    WaitForRevert,
    WaitForRevertStatus,
};

enum class HandlerEvent {
    PrepareUpdate,
    PrepareSuccess,
    StartUpdate,
    UpdateSuccess,
    StartApply,
    IdleState,
    UpdateError,
    StartRevert,
};

} // namespace nuv::umcontroller

template <>
struct nuv::fsm::Names<nuv::umcontroller::HandlerState> {
    using S = nuv::umcontroller::HandlerState;
    static constexpr Named<S> value[] = {
        {S::Idle, "Idle"},
        {S::WaitForPrepareResp, "WaitForPrepareResp"},
        {S::WaitForStartUpdate, "WaitForStartUpdate"},
        {S::WaitForUpdateStatus, "WaitForUpdateStatus"},
        {S::WaitForApply, "WaitForApply"},
        {S::WaitForApplyStatus, "WaitForApplyStatus"},
        {S::WaitForRevert, "WaitForRevert"},
        {S::WaitForRevertStatus, "WaitForRevertStatus"},
    };
};

template <>
struct nuv::fsm::Names<nuv::umcontroller::HandlerEvent> {
    using E = nuv::umcontroller::HandlerEvent;
    static constexpr Named<E> value[] = {
        {E::PrepareUpdate, "PrepareUpdate"},
        {E::PrepareSuccess, "PrepareSuccess"},
        {E::StartUpdate, "StartUpdate"},
        {E::UpdateSuccess, "UpdateSuccess"},
        {E::StartApply, "StartApply"},
        {E::IdleState, "IdleState"},
        {E::UpdateError, "UpdateError"},
        {E::StartRevert, "StartRevert"},
    };
};

namespace nuv::umcontroller {

enum class RequestType { NewConnection = 0, CloseConnection = 1, UmStatusUpdate = 2 };

// A message from the server or a handler to the controller's event loop.
struct UmCtrlInternalMsg {
    std::string umID;
    std::shared_ptr<UmHandler> handler; // the stream's handler; a status of one no longer held is dropped
    RequestType requestType = RequestType::UmStatusUpdate;
    UmStatus status; // for new connections and status updates
};

using ControllerQueue = sync::Chan<UmCtrlInternalMsg>;

// The packages to prepare: the argument of "PrepareUpdate".
struct PrepareRequest {
    std::vector<nuvtypes::SystemComponent> components;
};

// The UM state name and component statuses of a message; entries without an id are left out.
UmStatus getUmStatusFromUmMessage(const umpb::UpdateStatus& msg);
// Refuses a status listing more than cMaxUmComponents components.
nuverrors::Error checkComponentCount(const umpb::UpdateStatus& msg);

// The name of a UM state; a number outside the enum is its decimal text.
std::string umStateName(int state);

// One update manager's stream. Its commands return the refusal of its state
// machine, or none when the command is being sent; every status the machine
// accepts is posted to the controller, and a command that cannot be sent
// posts the manager as "FAILED".
class UmHandler : public std::enable_shared_from_this<UmHandler> {
public:
    using Stream = grpc::ServerReaderWriterInterface<umpb::CMMessages, umpb::UpdateStatus>;

    // Starts the receive task. The stream is used until Serve returns.
    static std::shared_ptr<UmHandler> newUmHandler(
        std::string umID, Stream& stream, std::shared_ptr<ControllerQueue> queue, int umState);

    UmHandler(const UmHandler&) = delete;
    UmHandler& operator=(const UmHandler&) = delete;
    ~UmHandler();

    nuverrors::Error PrepareUpdate(std::vector<nuvtypes::SystemComponent> packages);
    nuverrors::Error StartUpdate();
    nuverrors::Error StartApply();
    nuverrors::Error StartRevert();

    // Gives the close signal; never waits.
    void Close();

    const std::string& GetInitilState() const { return mInitialUmState; }
    const std::string& UmID() const { return mUmID; }
    HandlerState State() const { return mFsm->Current(); }

    // The rest of the RPC: waits for the close signal, ends the receive task
    // (cancelling the call if the manager is still there) and lets go of the
    // stream, so nothing touches it once the call returns.
    void Serve(grpc::ServerContext& ctx);

private:
    using Arg = std::variant<std::monostate, UmStatus, PrepareRequest, std::string>;
    using Fsm = fsm::Fsm<HandlerState, HandlerEvent, Arg>;

    UmHandler(std::string umID, Stream& stream, std::shared_ptr<ControllerQueue> queue, int umState);

    nuverrors::Error command(HandlerEvent event, Arg arg = {});
    void receiveData();
    void updateStatusNtf(const Arg& arg);
    void send(const Fsm::Info& info);

    const std::string mUmID;
    Stream& mReader; // only the receive task reads
    const std::shared_ptr<ControllerQueue> mMessageChannel;
    sync::Context mClosed;
    sync::CancelFunc mCloseSignal;
    std::string mInitialUmState;

    std::mutex mStreamMutex; // guards mWriter; writes come only from the machine's callbacks
    Stream* mWriter;         // none once the RPC is over

    std::unique_ptr<Fsm> mFsm;
    sync::TaskGroup mTasks; // the receive task
};

// The streams that have not sent their first status yet. A peer can open them
// and stay silent, and each holds a call of the server's bound until it ends:
// so they get a budget of their own beside the calls of registered managers.
// One beyond the budget ends the oldest (a manager sends its first status at
// once, so the oldest is the likeliest to be silent), and each is ended after
// the timeout. A manager that opens a stream thus always gets its turn.
class FirstStatusWaits {
public:
    enum class Cut { None, Timeout, Crowded };

    class Entry;

    FirstStatusWaits(sync::Clock& clock, std::chrono::nanoseconds timeout, size_t budget);

    // Counts the call in until Leave; may end the oldest one counted.
    std::shared_ptr<Entry> Admit(grpc::ServerContext& ctx);
    // Counts it out; why it was ended, if it was.
    Cut Leave(const std::shared_ptr<Entry>& entry);

    std::chrono::nanoseconds Timeout() const { return mTimeout; }

private:
    // Ends the call of an entry still counted in, and counts it out.
    void cut(const std::lock_guard<std::mutex>& lock, std::shared_ptr<Entry> entry, Cut why);

    sync::Clock& mClock;
    const std::chrono::nanoseconds mTimeout;
    const size_t mBudget;
    std::mutex mMutex; // guards mWaiting and each entry's cut
    std::vector<std::shared_ptr<Entry>> mWaiting; // oldest first
};

// The server of the update manager API over mutual TLS.
class UmCtrlServer {
public:
    // Gets the certificate of type certStorage and builds the TLS credentials.
    // managers: how many update managers may hold a stream.
    static nuverrors::Result<std::unique_ptr<UmCtrlServer>> newServer(const std::string& url,
        const std::string& certStorage, std::shared_ptr<ControllerQueue> queue, CertificateProvider& certProvider,
        ServerCrypto& crypto, size_t managers, sync::Clock& clock, std::chrono::nanoseconds firstStatusTimeout);

    ~UmCtrlServer();

    // Listens and serves; returns the port.
    nuverrors::Result<int> Start();
    // Ends every open stream at once and waits for their calls. Idempotent.
    void Stop();

private:
    class Service;

    UmCtrlServer(std::string url, std::shared_ptr<grpc::ServerCredentials> creds, std::shared_ptr<ControllerQueue> queue,
        size_t managers, sync::Clock& clock, std::chrono::nanoseconds firstStatusTimeout);

    const std::string mURL;
    const size_t mManagers;
    FirstStatusWaits mWaits;
    std::shared_ptr<grpc::ServerCredentials> mCreds;
    std::unique_ptr<Service> mService;
    std::mutex mMutex; // guards mGrpcServer
    std::unique_ptr<grpc::Server> mGrpcServer;
};

} // namespace nuv::umcontroller
