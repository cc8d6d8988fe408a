/*
 * Runs the update controller, a state machine that drives the configured update managers through
 * prepare, update, apply and revert and serves the firmware updater's GetStatus and
 * UpdateComponents. Server messages arrive on mEventChannel and are handled one at a time by
 * processInternallMessages on mLoop, which turns manager status reports into UmStateUpdated
 * events. State-entry callbacks then walk mConnections in priority order and queue the next event
 * through followUp. mMutex guards the connections, the merged component statuses, the update error
 * and mFinishedUpdates, and mUpdateFinishCond wakes UpdateComponents callers when that count moves
 * or the controller closes. A connection timer task signals timeoutChan when the managers do not
 * all connect in time.
 */
#include "umcontroller/umcontroller.hpp"

#include <algorithm>
#include <limits>

#include "common/log/log.hpp"
#include "umcontroller/umserver.hpp"

namespace nuv::umcontroller {

// Returned to callers of UpdateComponents and GetStatus, so they are declared outside the
// anonymous namespace.
NUV_NAMED_ERROR(ErrNotIdle, "update controller is not idle");
NUV_NAMED_ERROR(ErrClosed, "update controller closed");

namespace {

// Returned once Close has cleared mOperable. generateFSMEvent and followUp do not log it as a
// failure.
NUV_NAMED_ERROR(ErrShutdown, "Update controller in shutdown state");

using S = CtrlState;
using E = CtrlEvent;

const std::vector<fsm::EventDesc<S, E>>& ctrlEvents()
{
    // Each row gives an event, the states it is allowed from, and its destination. Each working
    // state has a status twin. For example, PrepareUpdate goes by UmStateUpdated to
    // UpdateUmStatusOnPrepareUpdate, where the status is recorded, and Continue returns it to
    // PrepareUpdate, whose entry callback walks the managers again. The Continue* events from Idle
    // resume an update the managers report as still in progress.
    static const std::vector<fsm::EventDesc<S, E>> events = {
        {E::AllClientsConnected, {S::Init}, S::Idle},
        {E::UpdateRequest, {S::Idle}, S::PrepareUpdate},
        {E::ContinuePrepare, {S::Idle}, S::PrepareUpdate},
        {E::ContinueApply, {S::Idle}, S::StartApply},
        {E::ContinueRevert, {S::Idle}, S::StartRevert},
        {E::UmStateUpdated, {S::PrepareUpdate}, S::UpdateUmStatusOnPrepareUpdate},
        {E::Continue, {S::UpdateUmStatusOnPrepareUpdate}, S::PrepareUpdate},
        {E::UpdatePrepared, {S::PrepareUpdate}, S::StartUpdate},
        {E::UmStateUpdated, {S::StartUpdate}, S::UpdateUmStatusOnStartUpdate},
        {E::Continue, {S::UpdateUmStatusOnStartUpdate}, S::StartUpdate},
        {E::SystemUpdated, {S::StartUpdate}, S::StartApply},
        {E::UmStateUpdated, {S::StartApply}, S::UpdateUmStatusOnStartApply},
        {E::Continue, {S::UpdateUmStatusOnStartApply}, S::StartApply},
        {E::ApplyComplete, {S::StartApply}, S::Idle},
        {E::UpdateFailed, {S::PrepareUpdate, S::StartUpdate, S::StartApply}, S::StartRevert},
        {E::UmStateUpdated, {S::StartRevert}, S::UpdateUmStatusOnRevert},
        {E::Continue, {S::UpdateUmStatusOnRevert}, S::StartRevert},
        {E::SystemReverted, {S::StartRevert}, S::Idle},
        {E::ConnectionTimeout, {S::Init}, S::Fault},
    };
    return events;
}

// Carries only an error, for UpdateFailed, so that processError can record the reason.
CtrlEventArg errorArg(nuverrors::Error err) { return {.umID = {}, .status = {}, .err = std::move(err), .request = {}}; }

} // namespace

std::string ListenAddress(const std::string& url)
{
    auto colon = url.rfind(':');
    if (colon == 0) {
        return "0.0.0.0" + url;
    }
    return url;
}

nuverrors::Result<std::unique_ptr<Controller>> Controller::New(Storage& storage, URLTranslator& urlTranslator,
    CertificateProvider& certProvider, ServerCrypto& crypto, sync::Clock& clock, const Options& opts)
{
    // Kept as configured: only the first of the entries ever gets a handler, so
    // the controller never sees every manager connected and ends in "fault".
    std::vector<std::string> repeated;
    // Each id is compared only with earlier entries. The repeated list keeps an id configured
    // three times down to one warning.
    for (size_t i = 0; i < opts.umClients.size(); ++i) {
        const auto& id = opts.umClients[i].umID;
        bool before = std::any_of(opts.umClients.begin(), opts.umClients.begin() + static_cast<std::ptrdiff_t>(i),
            [&](const UMClient& c) { return c.umID == id; });
        if (before && std::find(repeated.begin(), repeated.end(), id) == repeated.end()) {
            repeated.push_back(id);
            log::Warnf("Update manager {} is configured more than once", id);
        }
    }

    std::unique_ptr<Controller> ctrl(new Controller(storage, urlTranslator, clock, opts));
    // The server posts connection and status messages into mEventChannel and is told how many
    // managers to expect.
    NUV_TRY_ASSIGN(ctrl->mServer,
        UmCtrlServer::newServer(
            opts.serverURL, opts.certStorage, ctrl->mEventChannel, certProvider, crypto, opts.umClients.size(), clock,
            opts.firstStatusTimeout));

    auto* c = ctrl.get();
    // The loop holds a raw pointer. Close, which the destructor calls, waits for mLoop before the
    // object goes away.
    ctrl->mLoop.Go([c](const sync::Context& ctx) { c->processInternallMessages(ctx); });
    // Each timer task calls Done on every return path. GetStatus waits on this group while the
    // machine is still in Init, so the Add must come before the timer starts.
    ctrl->mConnectionMonitor.wg.Add(1);
    ctrl->startConnectionTimer(ctrl->mConnections.size());

    // Listening right here: the port is known once New returns.
    if (auto port = ctrl->mServer->Start(); port) {
        ctrl->mPort = *port;
    } else {
        log::Errorf("Can't start UM controller server: {}", port.error());
    }
    return ctrl;
}

Controller::Controller(Storage& storage, URLTranslator& urlTranslator, sync::Clock& clock, const Options& opts)
    : mStorage(storage)
    , mURLTranslator(urlTranslator)
    , mClock(clock)
    , mConnectionTimeout(opts.connectionTimeout)
    , mEventChannel(std::make_shared<ControllerQueue>(std::numeric_limits<size_t>::max()))
    , mMaxComponentStatuses(2 * cMaxUmComponents * std::max<size_t>(opts.umClients.size(), 1))
{
    for (const auto& client : opts.umClients) {
        mConnections.push_back({.umID = client.umID, .isLocalClient = client.isLocal, .handler = nullptr,
            .updatePriority = client.priority, .state = {}, .components = {}, .updatePackages = {}});
    }
    // The sort is ascending by priority, and stable so equal priorities keep their configured
    // order. Every walk below runs the managers in this order.
    std::stable_sort(mConnections.begin(), mConnections.end(),
        [](const UmConnection& a, const UmConnection& b) { return a.updatePriority < b.updatePriority; });

    mFsm = std::make_unique<Fsm>(S::Init, ctrlEvents(), callbacks());
    // mStopping is the context GetStatus waits with; Stop cancels it through mStop.
    std::tie(mStopping, mStop) = sync::WithCancel(sync::Background());
}

Controller::~Controller() { Close(); }

Controller::Fsm::Callbacks Controller::callbacks()
{
    Fsm::Callbacks cb;
    // This check runs for every event, including follow-ups queued before Close, so nothing moves
    // the machine after shutdown.
    cb.beforeEveryEvent = [this](const Fsm::Info& info) noexcept -> nuverrors::Error {
        {
            std::lock_guard lock(mMutex);
            if (!mOperable) {
                log::Error("Update controller in shutdown state");
                return ErrShutdown;
            }
        }
        log::Debugf("[CtrlFSM] {} -> {} : Event: {}", fsm::Name(info.src), fsm::Name(info.dst), fsm::Name(info.event));
        return {};
    };
    // An error from queueUpdate is returned to the machine. queueUpdate also stores it in
    // request.err, which UpdateComponents reads.
    cb.beforeEvent[E::UpdateRequest] = [this](const Fsm::Info& info) noexcept -> nuverrors::Error {
        if (!info.arg.request) {
            return nuverrors::New("update request without components");
        }
        return queueUpdate(*info.arg.request);
    };
    // Both ending events prune the statuses to finished ones before the machine enters Idle.
    cb.beforeEvent[E::ApplyComplete] = [this](const Fsm::Info&) noexcept -> nuverrors::Error {
        log::Debug("Update finished");
        keepFinishedStatuses();
        return {};
    };
    cb.beforeEvent[E::SystemReverted] = [this](const Fsm::Info&) noexcept -> nuverrors::Error {
        log::Debug("Revert complete");
        keepFinishedStatuses();
        return {};
    };
    // processError records the reason and returns no error, so the transition to StartRevert goes
    // ahead.
    cb.beforeEvent[E::UpdateFailed] = [this](const Fsm::Info& info) noexcept -> nuverrors::Error {
        processError(info);
        return {};
    };
    cb.enterState[S::Idle] = [this](const Fsm::Info&) noexcept { processIdleState(); };
    cb.enterState[S::PrepareUpdate] = [this](const Fsm::Info&) noexcept { processPrepareState(); };
    cb.enterState[S::StartUpdate] = [this](const Fsm::Info&) noexcept { processStartUpdateState(); };
    cb.enterState[S::StartApply] = [this](const Fsm::Info&) noexcept { processStartApplyState(); };
    cb.enterState[S::StartRevert] = [this](const Fsm::Info&) noexcept { processStartRevertState(); };
    // All four status twins share one handler. info.arg carries the reporting manager's id and its
    // status.
    for (auto state : {S::UpdateUmStatusOnPrepareUpdate, S::UpdateUmStatusOnStartUpdate, S::UpdateUmStatusOnStartApply,
             S::UpdateUmStatusOnRevert}) {
        cb.enterState[state] = [this](const Fsm::Info& info) noexcept { processUpdateUmState(info); };
    }
    return cb;
}

// The event loop.

void Controller::processInternallMessages(const sync::Context& ctx)
{
    // Each pass takes one message or signal, so events from the server, the timer and Close never
    // run concurrently.
    for (;;) {
        bool stop = false;
        bool timeout = false;
        std::optional<UmCtrlInternalMsg> msg;
        auto res = sync::Select(ctx, sync::OnRecv(mStopChannel, [&](bool) { stop = true; }),
            sync::OnRecv(*mEventChannel, [&](UmCtrlInternalMsg m) { msg = std::move(m); }),
            sync::OnRecv(mConnectionMonitor.timeoutChan, [&](bool) { timeout = true; }));
        // A failed Select means the loop's context has ended. Close then stops the server and
        // marks the controller closed itself.
        if (!res) {
            return;
        }

        // The stop signal stops the server and sets mClosed, so UpdateComponents callers waiting
        // on the condition return ErrClosed.
        if (stop) {
            log::Debug("Close all connections");
            mServer->Stop();
            {
                std::lock_guard lock(mMutex);
                mClosed = true;
            }
            mUpdateFinishCond.notify_all();
            return;
        }

        if (msg) {
            log::Debugf("Internal Event {}", static_cast<int>(msg->requestType));
            switch (msg->requestType) {
            case RequestType::NewConnection:
                handleNewConnection(std::move(*msg));
                break;
            case RequestType::CloseConnection:
                handleCloseConnection(*msg);
                break;
            case RequestType::UmStatusUpdate:
                // The status is checked against the handler that sent it. Reports from a handler
                // that was replaced or closed are dropped instead of being merged.
                if (!currentHandler(msg->umID, msg->handler)) {
                    log::Debugf("Drop status of a closed connection umID = {}", msg->umID);
                    break;
                }
                (void)generateFSMEvent(E::UmStateUpdated,
                    {.umID = msg->umID, .status = std::make_shared<const UmStatus>(std::move(msg->status)), .err = {},
                        .request = {}});
                break;
            }
        }

        // With managers configured, a timeout means they did not all connect, and the machine goes
        // from Init to Fault. With none configured, the timer signals at once and the machine goes
        // straight to Idle.
        if (timeout) {
            bool any = false;
            {
                std::lock_guard lock(mMutex);
                any = !mConnections.empty();
            }
            if (any) {
                log::Error("Ums connection timeout");
                (void)generateFSMEvent(E::ConnectionTimeout);
            } else {
                (void)generateFSMEvent(E::AllClientsConnected);
            }
        }
    }
}

void Controller::handleNewConnection(UmCtrlInternalMsg msg)
{
    std::shared_ptr<UmHandler> old;
    bool all = false;
    {
        Lock lock(mMutex);
        // An unknown id gets its handler closed after the lock is released.
        auto* conn = findConnection(lock, msg.umID);
        if (conn == nullptr) {
            log::Errorf("Unexpected new UM connection with ID = {}", msg.umID);
            lock.unlock();
            msg.handler->Close();
            return;
        }

        // The reported statuses are merged before the handler is stored, including when it
        // replaces an existing one.
        updateCurrentComponetsStatus(mCurrentComponents, msg.status.componsStatus, mMaxComponentStatuses);

        if (conn->handler) {
            log::Warnf("Connection already available umID = {}", msg.umID);
            old = std::move(conn->handler);
        }
        conn->handler = msg.handler;
        // The handler's initial state is what processIdleState reads after AllClientsConnected, to
        // decide whether to resume an update.
        conn->state = msg.handler->GetInitilState();
        conn->components.clear();
        // This builds the ids this manager owns, without duplicates. addComponentForUpdateToUm
        // routes each requested component by this list.
        for (const auto& c : msg.status.componsStatus) {
            if (std::find(conn->components.begin(), conn->components.end(), c.id) == conn->components.end()) {
                conn->components.push_back(c.id);
            }
        }
        all = allConnected(lock);
    }

    // disconnected moves the machine to Init and starts a timer. This runs before
    // stopConnectionTimer below, so when everyone is connected, that new timer is covered by the
    // stop.
    if (old) {
        // Its own close message comes later and names a handler no longer held.
        old->Close();
        disconnected();
    }
    if (!all) {
        return;
    }

    log::Debug("All connection to Ums established");
    stopConnectionTimer();
    {
        Lock lock(mMutex);
        // Packages are reloaded from storage so that a resumed update sends the same components. A
        // read error is only logged, and the machine still goes to Idle.
        if (auto err = getUpdateComponentsFromStorage(lock); err) {
            log::Errorf("Can't read update components from storage: {}", err);
        }
    }
    (void)generateFSMEvent(E::AllClientsConnected);
}

void Controller::handleCloseConnection(const UmCtrlInternalMsg& msg)
{
    log::Debugf("Close UM connection umid = {}", msg.umID);
    {
        Lock lock(mMutex);
        auto* conn = findConnection(lock, msg.umID);
        // A close from a handler that was already replaced does not disconnect its successor.
        if (conn == nullptr || conn->handler != msg.handler) {
            return;
        }
        conn->handler.reset();
    }
    disconnected();
}

// Every disconnection puts the machine back into Init and starts a new connection timer. The next
// AllClientsConnected then re-evaluates resumption from Idle.
void Controller::disconnected()
{
    // Serialised with events: it takes effect once the event in progress is over.
    mFsm->SetState(S::Init);
    mUpdateFinishCond.notify_all();
    size_t count = 0;
    {
        std::lock_guard lock(mMutex);
        count = mConnections.size();
    }
    // This Add pairs with the Done in runConnectionTimer, just as in New.
    mConnectionMonitor.wg.Add(1);
    startConnectionTimer(count);
}

// The connection timer.

void Controller::startConnectionTimer(uint64_t umCount)
{
    uint64_t number = 0;
    {
        std::lock_guard lock(mConnectionMonitor.mutex);
        // Numbering lets stopConnectionTimer cancel timers whose tasks have not started yet. For
        // example, with started at 3, a stop sets stoppedUpTo to 3, timer 3 returns on its check,
        // and a later timer 4 runs.
        number = ++mConnectionMonitor.started;
    }
    mTasks.Go([this, number, umCount](const sync::Context& ctx) { runConnectionTimer(ctx, number, umCount); });
}

void Controller::runConnectionTimer(const sync::Context& ctx, uint64_t number, uint64_t umCount)
{
    auto& m = mConnectionMonitor;
    // This runs Done on every return below, so a GetStatus waiting on wg is never left hanging.
    struct Finish {
        sync::WaitGroup& wg;
        ~Finish() { wg.Done(); }
    } finish {m.wg};

    {
        std::lock_guard lock(m.mutex);
        // With no managers there is nothing to wait for, so a timeout is signalled at once. The
        // loop turns it into AllClientsConnected.
        if (umCount == 0) {
            (void)m.timeoutChan.TrySend(true);
            return;
        }
        if (number <= m.stoppedUpTo) {
            return;
        }
        // Only one timer waits at a time. A second start while one runs returns at once, but still
        // counts Done.
        if (m.running) {
            log::Debug("Timer already started");
            return;
        }
        m.running = true;
    }

    (void)sync::Select(ctx, sync::OnRecv(m.stopTimerChan, [](bool) {}),
        sync::OnTimer(mClock, mConnectionTimeout, [&m] { (void)m.timeoutChan.TrySend(true); }));

    std::lock_guard lock(m.mutex);
    m.running = false;
    // A stop that crossed the timer's expiry is not left for the next timer.
    (void)m.stopTimerChan.TryRecv();
}

void Controller::stopConnectionTimer()
{
    auto& m = mConnectionMonitor;
    std::lock_guard lock(m.mutex);
    // All timers started so far are marked stopped, even those not yet running. The channel send
    // reaches only the one that is waiting.
    m.stoppedUpTo = m.started;
    if (m.running) {
        (void)m.stopTimerChan.TrySend(true);
    }
}

// Events.

nuverrors::Error Controller::generateFSMEvent(CtrlEvent event, CtrlEventArg arg)
{
    // Used by the loop. UpdateComponents calls raiseFSMEvent directly because a refused request is
    // reported to the caller, not logged.
    auto err = raiseFSMEvent(event, std::move(arg));
    if (err && !nuverrors::Is(err, ErrShutdown)) {
        log::Errorf("Error transaction {}", err);
    }
    return err;
}

nuverrors::Error Controller::raiseFSMEvent(CtrlEvent event, CtrlEventArg arg)
{
    {
        std::lock_guard lock(mMutex);
        if (!mOperable) {
            log::Error("Update controller in shutdown state");
            return ErrShutdown;
        }
    }
    auto err = mFsm->Event(event, std::move(arg));
    // Callers of UpdateComponents that wait for "init" to end look again.
    mUpdateFinishCond.notify_all();
    return err;
}

void Controller::followUp(CtrlEvent event, CtrlEventArg arg)
{
    // State callbacks queue their next event here instead of raising it. Errors come back through
    // the callback and are logged unless they are ErrShutdown.
    mFsm->FollowUp(event, std::move(arg), [](const nuverrors::Error& err) noexcept {
        if (err && !nuverrors::Is(err, ErrShutdown)) {
            log::Errorf("Error transaction {}", err);
        }
    });
}

// Callbacks.

void Controller::keepFinishedStatuses()
{
    std::lock_guard lock(mMutex);
    cleanupCurrentComponentStatus(mCurrentComponents);
}

void Controller::processError(const Fsm::Info& info)
{
    std::lock_guard lock(mMutex);
    // UpdateFailed raised without an error still leaves mUpdateError set, so waiting callers see a
    // failure.
    mUpdateError = info.arg.err ? info.arg.err : nuverrors::New("unknown error");
    log::Errorf("Update error: {}", mUpdateError);
    cleanupCurrentComponentStatus(mCurrentComponents);
}

void Controller::processIdleState()
{
    std::optional<E> next;
    {
        Lock lock(mMutex);
        // One FAILED manager is enough to resume with a revert, and this takes priority over
        // PREPARED or UPDATED managers.
        for (const auto& conn : mConnections) {
            if (conn.state == cUmFailed) {
                next = E::ContinueRevert;
                // It failed while it was away: the update this revert ends has
                // failed, and its callers must not be told otherwise.
                if (!mUpdateError) {
                    mUpdateError = nuverrors::Errorf("update failure umID = {}", conn.umID);
                }
                break;
            }
        }
        auto any = [&](const char* state) {
            return std::any_of(mConnections.begin(), mConnections.end(),
                [&](const UmConnection& conn) { return conn.state == state; });
        };
        // With no failure, PREPARED resumes at prepare and UPDATED resumes at apply, in that order
        // of preference.
        if (!next && any(cUmPrepared)) {
            next = E::ContinuePrepare;
        } else if (!next && any(cUmUpdated)) {
            next = E::ContinueApply;
        }
        // Nothing is left to resume, so packages and stored info are cleared. mFinishedUpdates is
        // bumped, which is the count UpdateComponents waits to see move.
        if (!next) {
            cleanupUpdateData(lock);
            ++mFinishedUpdates;
        }
    }
    // The next event is queued after the lock is released, and no finish is counted because the
    // update is still going.
    if (next) {
        followUp(*next);
        return;
    }
    mUpdateFinishCond.notify_all();
}

void Controller::processPrepareState()
{
    // Indexed rather than iterated, because the lock is dropped around each handler call. Every
    // re-entry from the status twin starts again at the first manager, and only managers with
    // packages are asked.
    for (size_t i = 0;; ++i) {
        std::shared_ptr<UmHandler> handler;
        std::vector<nuvtypes::SystemComponent> packages;
        {
            Lock lock(mMutex);
            if (i >= mConnections.size()) {
                break;
            }
            const auto& conn = mConnections[i];
            if (conn.updatePackages.empty()) {
                continue;
            }
            if (conn.state == cUmFailed) {
                auto err = nuverrors::New("preparUpdate failure umID = " + conn.umID);
                lock.unlock();
                followUp(E::UpdateFailed, errorArg(std::move(err)));
                return;
            }
            // Without a handler the walk just stops. The manager's reconnection goes through
            // disconnected and Init.
            if (!conn.handler) {
                log::Warnf("Connection to um {} closed", conn.umID);
                return;
            }
            handler = conn.handler;
            packages = conn.updatePackages;
        }
        // A false result leaves the machine in PrepareUpdate until that manager's next status
        // report re-enters it.
        if (!handler->PrepareUpdate(std::move(packages))) {
            return; // wait for its status
        }
    }
    // Every manager with packages returned true, so the update step follows.
    followUp(E::UpdatePrepared);
}

void Controller::processStartUpdateState()
{
    log::Debug("processStartUpdateState");
    walk(Step::Update);
}

void Controller::processStartApplyState() { walk(Step::Apply); }

void Controller::walk(Step step)
{
    for (size_t i = 0;; ++i) {
        std::shared_ptr<UmHandler> handler;
        {
            Lock lock(mMutex);
            if (i >= mConnections.size()) {
                break;
            }
            const auto& conn = mConnections[i];
            // A FAILED manager stops the walk only if it has packages in this update.
            if (!conn.updatePackages.empty() && conn.state == cUmFailed) {
                auto err = nuverrors::New(
                    (step == Step::Update ? "update failure umID = " : "apply failure umID = ") + conn.umID);
                lock.unlock();
                followUp(E::UpdateFailed, errorArg(std::move(err)));
                return;
            }
            if (!conn.handler) {
                log::Warnf("Connection to um {} closed", conn.umID);
                return;
            }
            handler = conn.handler;
        }
        // Managers without packages refuse: their handlers are idle.
        auto refused = step == Step::Update ? handler->StartUpdate() : handler->StartApply();
        if (!refused) {
            return;
        }
    }
    followUp(step == Step::Update ? E::SystemUpdated : E::ApplyComplete);
}

void Controller::processStartRevertState()
{
    bool failedRefused = false;
    // Only managers with packages or in FAILED state are asked to revert.
    for (size_t i = 0;; ++i) {
        std::shared_ptr<UmHandler> handler;
        bool failed = false;
        {
            Lock lock(mMutex);
            if (i >= mConnections.size()) {
                break;
            }
            const auto& conn = mConnections[i];
            log::Debugf("UM {} has {} update packages", conn.umID, conn.updatePackages.size());
            failed = conn.state == cUmFailed;
            if (conn.updatePackages.empty() && !failed) {
                continue;
            }
            if (!conn.handler) {
                log::Warnf("Connection to um {} closed", conn.umID);
                return;
            }
            if (conn.updatePackages.empty()) {
                log::Warnf("No update components but UM {} is in failure state", conn.umID);
            }
            handler = conn.handler;
        }
        if (!handler->StartRevert()) {
            return;
        }
        // A FAILED manager whose StartRevert returned true is remembered. Once the walk ends, no
        // SystemReverted is queued and the machine stays in StartRevert.
        failedRefused = failedRefused || failed;
    }
    if (failedRefused) {
        log::Error("System maintenance is required");
        return;
    }
    followUp(E::SystemReverted);
}

void Controller::processUpdateUmState(const Fsm::Info& info)
{
    log::Debug("processUpdateUmState");
    // Without a status or a known manager, no Continue is queued from here.
    if (!info.arg.status) {
        log::Error("Incorrect UM status in update state");
        return;
    }
    {
        Lock lock(mMutex);
        auto* conn = findConnection(lock, info.arg.umID);
        if (conn == nullptr) {
            log::Error("Incorrect UM ID in update state");
            return;
        }
        // The manager's state is stored before the merge. The walk run after Continue reads it to
        // detect FAILED.
        conn->state = info.arg.status->umState;
        log::Debugf("UMid = {}  state= {}", conn->umID, conn->state);
        updateCurrentComponetsStatus(mCurrentComponents, info.arg.status->componsStatus, mMaxComponentStatuses);
    }
    followUp(E::Continue);
}

// Packages and the stored list.

Controller::UmConnection* Controller::findConnection(const Lock&, const std::string& umID)
{
    // The Lock parameter only shows that the caller holds mMutex. The returned pointer is valid
    // only while that lock is held.
    auto it = std::find_if(
        mConnections.begin(), mConnections.end(), [&](const UmConnection& c) { return c.umID == umID; });
    return it == mConnections.end() ? nullptr : &*it;
}

bool Controller::currentHandler(const std::string& umID, const std::shared_ptr<UmHandler>& handler)
{
    Lock lock(mMutex);
    auto* conn = findConnection(lock, umID);
    // Compares handler pointers, so a replaced handler of the same id does not count as current.
    return conn != nullptr && conn->handler == handler;
}

bool Controller::allConnected(const Lock&) const
{
    // True for an empty list of managers.
    return std::all_of(
        mConnections.begin(), mConnections.end(), [](const UmConnection& c) { return c.handler != nullptr; });
}

void Controller::clearPackages(const Lock&)
{
    for (auto& conn : mConnections) {
        conn.updatePackages.clear();
    }
}

// The component goes to the first manager, in priority order, whose reported ids include it. Its
// URL is translated for that manager being local or remote.
nuverrors::Error Controller::addComponentForUpdateToUm(const Lock&, const nuvtypes::SystemComponent& component)
{
    for (auto& conn : mConnections) {
        if (std::find(conn.components.begin(), conn.components.end(), component.id) == conn.components.end()) {
            continue;
        }
        NUV_TRY_ASSIGN(auto url, mURLTranslator.TranslateURL(conn.isLocalClient, component.url));
        auto queued = component;
        queued.url = std::move(url);
        conn.updatePackages.push_back(std::move(queued));
        return {};
    }
    return nuverrors::Errorf("component id {} not found", component.id);
}

nuverrors::Error Controller::getUpdateComponentsFromStorage(const Lock& lock)
{
    clearPackages(lock);
    // Storage errors abort the reload after the packages have already been cleared.
    NUV_TRY_ASSIGN(auto stored, mStorage.GetComponentsUpdateInfo());
    nuverrors::Error first;
    for (const auto& component : stored) {
        // Every stored component is tried, and only the first routing error is returned.
        if (auto err = addComponentForUpdateToUm(lock, component); err && !first) {
            first = err;
        }
    }
    return first;
}

void Controller::cleanupUpdateData(const Lock& lock)
{
    clearPackages(lock);
    // Storage is written only when it holds something, so an idle pass over empty info does not
    // write.
    auto stored = mStorage.GetComponentsUpdateInfo();
    if (!stored) {
        log::Errorf("Can't get components update info {}", stored.error());
        return;
    }
    if (stored->empty()) {
        return;
    }
    if (auto err = mStorage.SetComponentsUpdateInfo({}); err) {
        log::Errorf("Can't clean components update info {}", err);
    }
}

// The firmware updater's operations.

nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> Controller::GetStatus()
{
    // In Init the statuses may still lack managers that have not connected. The wait ends when
    // every connection timer task is done, or when Stop cancels mStopping.
    if (mFsm->Is(S::Init)) {
        // The managers may never come: the stop ends the wait.
        if (auto err = mConnectionMonitor.wg.Wait(mStopping); err) {
            return nuverrors::Errorf("can't wait for the update managers: {}", ErrClosed);
        }
    }
    std::lock_guard lock(mMutex);
    return mCurrentComponents;
}

UpdateResult Controller::UpdateComponents(const std::vector<cloudprotocol::ComponentInfo>& components)
{
    log::Debug("Update components");

    Lock lock(mMutex);
    // At start-up the managers may not all be there yet: what the controller
    // finds then decides, not the moment of the call.
    mUpdateFinishCond.wait(lock, [&] { return mClosed || !mFsm->Is(S::Init); });
    if (mClosed) {
        return {mCurrentComponents, ErrClosed};
    }
    // An empty request with nothing running is a success that also clears the previous update's
    // error.
    if (components.empty() && mFsm->Is(S::Idle)) {
        mUpdateError = {};
        return {mCurrentComponents, {}};
    }

    // Only for a refused request: the update running now has finished once the count moves.
    const auto finished = mFinishedUpdates;
    // Shared with the event argument so that queueUpdate can fill in finished and err for this
    // call.
    auto request = std::make_shared<UpdateRequest>(UpdateRequest {components, {}, 0});
    lock.unlock();
    // A refusal is no fault of the machine: the caller is told, nothing is logged.
    auto err = raiseFSMEvent(E::UpdateRequest, {.umID = {}, .status = {}, .err = {}, .request = request});
    lock.lock();

    // queueUpdate refused the components themselves, and nothing of the request stays queued.
    if (request->err) {
        return {mCurrentComponents, request->err};
    }
    if (err) {
        // Busy with an update of its own (resumed, or waiting for its managers):
        // nothing of this call was queued, so its end is no success of ours,
        // unless it was this very update, resumed after a restart.
        auto state = fsm::Name(mFsm->Current());
        log::Debugf("Update components: wait for the update in state {}", state);
        waitFinished(lock, finished);
        // The running update counts as this call's own only if every requested id and vendor
        // version now appears in the statuses.
        if (mFinishedUpdates != finished && isCurrent(lock, components)) {
            return {mCurrentComponents, mUpdateError};
        }
        return {mCurrentComponents, nuverrors::Errorf("can't update components in state {}: {}", state, ErrNotIdle)};
    }
    waitFinished(lock, request->finished);
    // The count did not move, so the wait ended because the controller closed.
    if (mFinishedUpdates == request->finished) {
        return {mCurrentComponents, ErrClosed};
    }
    return {mCurrentComponents, mUpdateError};
}

bool Controller::isCurrent(const Lock&, const std::vector<cloudprotocol::ComponentInfo>& components) const
{
    // Both the id and the vendor version must match an entry of any status. An empty request is
    // always current.
    return std::all_of(components.begin(), components.end(), [&](const cloudprotocol::ComponentInfo& info) {
        return std::any_of(mCurrentComponents.begin(), mCurrentComponents.end(), [&](const auto& status) {
            return status.id == info.id && status.vendorVersion == info.versionInfo.vendorVersion;
        });
    });
}

nuverrors::Error Controller::queueUpdate(UpdateRequest& request)
{
    Lock lock(mMutex);
    mUpdateError = {};
    // Taken inside the event: the machine shows "idle" before its idle rules
    // have run, and the finish they count belongs to the update before this one.
    request.finished = mFinishedUpdates;

    // Put back when the update cannot start: its "downloaded" statuses included.
    const auto statuses = mCurrentComponents;
    // Restores the status snapshot and clears every manager's packages, including any queued
    // earlier in this same loop. It also stores the error for UpdateComponents.
    auto abandon = [&](nuverrors::Error err) {
        clearPackages(lock);
        mCurrentComponents = statuses;
        request.err = err;
        return err;
    };

    std::vector<nuvtypes::SystemComponent> stored;
    for (const auto& info : request.components) {
        // Only the first URL of each component is used.
        if (info.decryptDataStruct.urls.empty()) {
            return abandon(nuverrors::Errorf("component id {} has no URL", info.id));
        }
        nuvtypes::SystemComponent component {.id = info.id, .vendorVersion = info.versionInfo.vendorVersion,
            .nuvVersion = info.versionInfo.nuvVersion, .annotations = info.annotations.text,
            .url = info.decryptDataStruct.urls.front(), .sha256 = info.decryptDataStruct.sha256,
            .sha512 = info.decryptDataStruct.sha512, .size = info.decryptDataStruct.size};
        if (auto err = addComponentForUpdateToUm(lock, component); err) {
            return abandon(err);
        }
        // Only shown: a component asked for beyond the bound is still updated.
        (void)updateComponentElement(mCurrentComponents, component.id, component.vendorVersion, component.nuvVersion,
            cStatusDownloaded, "", mMaxComponentStatuses);
        stored.push_back(std::move(component));
    }
    // Storage is written only after every component has been routed. It is what
    // getUpdateComponentsFromStorage reloads after a reconnection.
    if (auto err = mStorage.SetComponentsUpdateInfo(stored); err) {
        return abandon(err);
    }
    return {};
}

void Controller::waitFinished(Lock& lock, uint64_t finished)
{
    // Wakes on close or on any change of the count, whether from this update or from another one.
    mUpdateFinishCond.wait(lock, [&] { return mClosed || mFinishedUpdates != finished; });
}

void Controller::Stop() { mStop(); }

void Controller::Close()
{
    // Runs once, whether from an explicit call or from the destructor.
    std::call_once(mCloseOnce, [this] {
        Stop();
        {
            std::lock_guard lock(mMutex);
            // From here every event is refused, including follow-ups already queued, before the
            // loop is told to stop.
            mOperable = false;
        }
        // The loop stops the server and wakes the waiters; without a loop (New
        // failed before it) there is nothing of theirs to stop.
        (void)mStopChannel.TrySend(true);
        (void)mLoop.Wait();
        // Stops the server here as well, for the case where the loop ended without taking the stop
        // signal.
        if (mServer) {
            mServer->Stop();
        }
        {
            std::lock_guard lock(mMutex);
            mClosed = true;
        }
        mUpdateFinishCond.notify_all();
        // Cancels the connection timer tasks and waits for them, so none touches the controller
        // afterwards.
        mTasks.Cancel();
        (void)mTasks.Wait();
        // Messages nobody takes any more hold their handlers, which hold the queue.
        mEventChannel->Close();
        while (mEventChannel->TryRecv()) {
        }
    });
}

} // namespace nuv::umcontroller
