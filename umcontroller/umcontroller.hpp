// The update manager controller: the gRPC server that the update managers
// connect to, and the state machine that drives a firmware update through
// them, one manager at a time in priority order, resumable after a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/fsm/fsm.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "umcontroller/componentstatus.hpp"

namespace nuv::umcontroller {

// The controller's states and events, named as its log lines name them.
enum class CtrlState {
    Init,
    Idle,
    PrepareUpdate,
    UpdateUmStatusOnPrepareUpdate,
    StartUpdate,
    UpdateUmStatusOnStartUpdate,
    StartApply,
    UpdateUmStatusOnStartApply,
    StartRevert,
    UpdateUmStatusOnRevert,
    Fault,
};

enum class CtrlEvent {
    AllClientsConnected,
    UpdateRequest,
    ContinuePrepare,
    ContinueApply,
    ContinueRevert,
    UmStateUpdated,
    Continue,
    UpdatePrepared,
    SystemUpdated,
    ApplyComplete,
    UpdateFailed,
    SystemReverted,
    ConnectionTimeout,
};

} // namespace nuv::umcontroller

template <>
struct nuv::fsm::Names<nuv::umcontroller::CtrlState> {
    using S = nuv::umcontroller::CtrlState;
    static constexpr Named<S> value[] = {
        {S::Init, "init"},
        {S::Idle, "idle"},
        {S::PrepareUpdate, "prepareUpdate"},
        {S::UpdateUmStatusOnPrepareUpdate, "updateUmStatusOnPrepareUpdate"},
        {S::StartUpdate, "startUpdate"},
        {S::UpdateUmStatusOnStartUpdate, "updateUmStatusOnStartUpdate"},
        {S::StartApply, "startApply"},
        {S::UpdateUmStatusOnStartApply, "updateUmStatusOnStartApply"},
        {S::StartRevert, "startRevert"},
        {S::UpdateUmStatusOnRevert, "updateUmStatusOnRevert"},
        {S::Fault, "fault"},
    };
};

template <>
struct nuv::fsm::Names<nuv::umcontroller::CtrlEvent> {
    using E = nuv::umcontroller::CtrlEvent;
    static constexpr Named<E> value[] = {
        {E::AllClientsConnected, "allClientsConnected"},
        {E::UpdateRequest, "updateRequest"},
        {E::ContinuePrepare, "continuePrepare"},
        {E::ContinueApply, "continueApply"},
        {E::ContinueRevert, "continueRevert"},
        {E::UmStateUpdated, "umStateUpdated"},
        {E::Continue, "continue"},
        {E::UpdatePrepared, "updatePrepared"},
        {E::SystemUpdated, "systemUpdated"},
        {E::ApplyComplete, "applyComplete"},
        {E::UpdateFailed, "updateFailed"},
        {E::SystemReverted, "systemReverted"},
        {E::ConnectionTimeout, "connectionTimeout"},
    };
};

namespace nuv::umcontroller {

// UpdateComponents found the controller busy (or broken) and queued nothing.
extern constinit const nuverrors::Error ErrNotIdle; // "update controller is not idle"
// UpdateComponents was cut short by Close before its update had finished; a
// GetStatus waiting for the managers, by the stop.
extern constinit const nuverrors::Error ErrClosed; // "update controller closed"

// The store's list of the components of the running update, untranslated URLs.
class Storage {
public:
    virtual ~Storage() = default;
    virtual nuverrors::Result<std::vector<nuvtypes::SystemComponent>> GetComponentsUpdateInfo() = 0;
    virtual nuverrors::Error SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components) = 0;
};

// The file server: a local manager gets the URL unchanged, a remote one a URL
// of the file server.
class URLTranslator {
public:
    virtual ~URLTranslator() = default;
    virtual nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) = 0;
};

// The IAM client: where the unit's certificate of a type and its key live.
class CertificateProvider {
public:
    virtual ~CertificateProvider() = default;
    virtual nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) = 0;
};

// The crypto context: the server side of mutual TLS, client certificates
// required and verified against the CA pool.
class ServerCrypto {
public:
    virtual ~ServerCrypto() = default;
    virtual nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(
        const std::string& certURL, const std::string& keyURL) = 0;
};

struct UMClient {
    std::string umID;
    uint32_t priority = 0; // lower values are commanded first
    bool isLocal = false;  // decides the translation of package URLs
};

struct Options {
    // host:port; an empty host listens on every interface.
    std::string serverURL;
    std::vector<UMClient> umClients;
    // The certificate type of the server's certificate.
    std::string certStorage;
    // How long the managers have to connect, from start-up or a disconnection.
    std::chrono::nanoseconds connectionTimeout {std::chrono::seconds(300)};
    // How long a new stream may take to send its first status before it is ended.
    std::chrono::nanoseconds firstStatusTimeout {std::chrono::seconds(10)};
};

// What UpdateComponents returns: the statuses come with the error too, since
// the caller records them either way.
struct UpdateResult {
    std::vector<cloudprotocol::ComponentStatus> statuses;
    nuverrors::Error err;
};

// A listen address from host:port, an empty host meaning every interface.
std::string ListenAddress(const std::string& url);

class UmCtrlServer;
class UmHandler;
struct UmCtrlInternalMsg;

// What "updateRequest" queues, and why it could not.
struct UpdateRequest {
    std::vector<cloudprotocol::ComponentInfo> components;
    nuverrors::Error err;
    // The count of finished updates when the machine took the request: the
    // update has finished once the count has moved past it.
    uint64_t finished = 0;
};

// The argument of the controller's events: the manager and its status for
// "umStateUpdated", the error for "updateFailed", the request for "updateRequest".
struct CtrlEventArg {
    std::string umID;
    std::shared_ptr<const UmStatus> status;
    nuverrors::Error err;
    std::shared_ptr<UpdateRequest> request;
};

class Controller {
public:
    // The server's certificate and TLS configuration must be had, or nothing
    // starts; a failure to listen is only logged. A umId given twice is kept,
    // with a warning: its later entries never get a handler.
    static nuverrors::Result<std::unique_ptr<Controller>> New(Storage& storage, URLTranslator& urlTranslator,
        CertificateProvider& certProvider, ServerCrypto& crypto, sync::Clock& clock, const Options& opts);

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();

    // The current component statuses. In "init" it first waits until every
    // manager has connected or the connection timer has run out; a stop ends
    // that wait with ErrClosed. Otherwise the error is always none.
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> GetStatus();

    // In "idle": queues and stores the components, starts the update and
    // returns once it has finished, with the statuses and the update's error.
    // In any other state nothing is queued: it waits for the running update
    // to finish (or Close) and returns ErrNotIdle, or the update's error when
    // that update brought every one of components.
    UpdateResult UpdateComponents(const std::vector<cloudprotocol::ComponentInfo>& components);

    // The port the server listens on; 0 when listening failed.
    int Port() const { return mPort; }

    // The stop has begun: a GetStatus waiting for the managers returns now.
    // Everything else runs on until Close; updates are not cut short, so what
    // they answer is still the true outcome. Never waits; idempotent.
    void Stop();

    // Stops (above), refuses every later event, stops the server (open streams
    // end) and the tasks, and wakes every UpdateComponents caller. Idempotent.
    void Close();

private:
    // Tests post the server's messages themselves, for orders a peer cannot force.
    friend struct ControllerProbe;

    using Fsm = fsm::Fsm<CtrlState, CtrlEvent, CtrlEventArg>;
    using Lock = std::unique_lock<std::mutex>;

    struct UmConnection {
        std::string umID;
        bool isLocalClient = false;
        std::shared_ptr<UmHandler> handler;
        uint32_t updatePriority = 0;
        std::string state;
        std::vector<std::string> components;
        std::vector<nuvtypes::SystemComponent> updatePackages;
    };

    // The connection timer: at most one runs; stop ends the one pending at
    // that moment and none started after it.
    struct AllConnectionMonitor {
        std::mutex mutex; // guards the fields below
        bool running = false;
        uint64_t started = 0;     // timer tasks started
        uint64_t stoppedUpTo = 0; // tasks with a number up to this one are stopped
        sync::Chan<bool> timeoutChan {1};
        sync::Chan<bool> stopTimerChan {1};
        sync::WaitGroup wg;
    };

    Controller(Storage& storage, URLTranslator& urlTranslator, sync::Clock& clock, const Options& opts);

    Fsm::Callbacks callbacks();

    void processInternallMessages(const sync::Context& ctx);
    void handleNewConnection(UmCtrlInternalMsg msg);
    void handleCloseConnection(const UmCtrlInternalMsg& msg);
    void disconnected();

    void startConnectionTimer(uint64_t umCount);
    void runConnectionTimer(const sync::Context& ctx, uint64_t number, uint64_t umCount);
    void stopConnectionTimer();

    // Raises an event, logging a refusal.
    nuverrors::Error generateFSMEvent(CtrlEvent event, CtrlEventArg arg = {});
    // Raises an event; a refusal is only returned.
    nuverrors::Error raiseFSMEvent(CtrlEvent event, CtrlEventArg arg);
    void followUp(CtrlEvent event, CtrlEventArg arg = {});

    // Callbacks of the machine.
    void processIdleState();
    void processPrepareState();
    void processStartUpdateState();
    void processStartApplyState();
    void processStartRevertState();
    void processUpdateUmState(const Fsm::Info& info);
    void processError(const Fsm::Info& info);
    void keepFinishedStatuses();

    // The update and apply walks differ only in their command and texts.
    enum class Step { Update, Apply };
    void walk(Step step);

    // Packages and the stored list; with the controller lock held.
    nuverrors::Error addComponentForUpdateToUm(const Lock& lock, const nuvtypes::SystemComponent& component);
    nuverrors::Error getUpdateComponentsFromStorage(const Lock& lock);
    void cleanupUpdateData(const Lock& lock);
    void clearPackages(const Lock& lock);
    bool allConnected(const Lock& lock) const;
    bool currentHandler(const std::string& umID, const std::shared_ptr<UmHandler>& handler);
    UmConnection* findConnection(const Lock& lock, const std::string& umID);

    // Before "updateRequest", so that only an idle controller queues: an error cancels the event.
    nuverrors::Error queueUpdate(UpdateRequest& request);
    void waitFinished(Lock& lock, uint64_t finished);
    // Every one of components is what the managers report now.
    bool isCurrent(const Lock& lock, const std::vector<cloudprotocol::ComponentInfo>& components) const;

    Storage& mStorage;
    URLTranslator& mURLTranslator;
    sync::Clock& mClock;
    const std::chrono::nanoseconds mConnectionTimeout;

    std::unique_ptr<UmCtrlServer> mServer;
    int mPort = 0;

    // Posting never blocks: the queue has no practical bound.
    std::shared_ptr<sync::Chan<UmCtrlInternalMsg>> mEventChannel;
    sync::Chan<bool> mStopChannel {1};

    // The controller lock: guards the connections, the statuses, the update
    // error, operable and the count of finished updates. Never held while an
    // event is raised, a handler's command is given or a signal awaited; taken
    // before a handler's own locks.
    std::mutex mMutex;
    std::condition_variable mUpdateFinishCond;
    std::vector<UmConnection> mConnections;
    std::vector<cloudprotocol::ComponentStatus> mCurrentComponents;
    // The most entries of mCurrentComponents: an installed and an updated
    // version of every component each manager may report.
    const size_t mMaxComponentStatuses;
    nuverrors::Error mUpdateError;
    bool mOperable = true;
    uint64_t mFinishedUpdates = 0;
    bool mClosed = false;

    std::unique_ptr<Fsm> mFsm;
    AllConnectionMonitor mConnectionMonitor;
    // Ends when the stop begins.
    sync::Context mStopping;
    sync::CancelFunc mStop;

    std::once_flag mCloseOnce;
    sync::TaskGroup mLoop;  // the event loop
    sync::TaskGroup mTasks; // last: the connection timers; both use everything above
};

} // namespace nuv::umcontroller
