/*
 * Connects to every configured service manager over gRPC with mutual TLS and turns the
 * controller's commands into calls on each connected one. It also relays each manager's
 * notification stream to the cloud senders. New checks the list for repeated names, builds the
 * credentials and starts one connectClient task per entry. connectClient waits at most
 * connectTimeout while dialClient blocks in Dial; once connected, dialClient stores an SMClient
 * under mMutex and starts that client's notification loop. Commands pass through waitAndCopy,
 * which waits on mReady for every connect wait to finish and copies the client table, so the gRPC
 * calls run without the lock. Close refuses new commands, cancels the shared task context, waits
 * for the tasks and drops the clients.
 */
#include "smcontroller/smcontroller.hpp"

#include <set>
#include <stop_token>

#include <grpcpp/grpcpp.h>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/utils/grpcstatus/grpcstatus.hpp"
#include "servicemanager/v2/servicemanager.grpc.pb.h"
#include "smcontroller/convert.hpp"
#include "smcontroller/dial.hpp"

namespace nuv::smcontroller {

namespace cp = cloudprotocol;
using google::protobuf::Empty;

namespace {

// An absent time logs as an empty string instead of leaving the field out.
std::string timeText(const std::optional<json::Timestamp>& t) { return t ? t->String() : std::string(); }

} // namespace

// One connected service manager: its connection, the per-call operations and
// its notification task.
class Controller::SMClient {
public:
    // The stub is made from mConnection, which the member list initialises before mPBClient
    // because it is declared first; that declaration order must stay.
    SMClient(Controller& owner, SMSettings cfg, std::shared_ptr<grpc::Channel> connection)
        : mOwner(owner)
        , mCfg(std::move(cfg))
        , mConnection(std::move(connection))
        , mPBClient(pb::SMService::NewStub(mConnection))
    {
    }

    const SMSettings& Cfg() const { return mCfg; }

    // The call runs under the short timeout. Each installed service is converted to the cloud's
    // form; a failed call returns its error and no partial list.
    nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>> getServicesStatus()
    {
        log::Debug("Get SM all services", {{"id", mCfg.smId}});
        pb::ServicesStatus resp;
        NUV_TRY(call("GetServicesStatus", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->GetServicesStatus(c, Empty(), &resp); }));
        std::vector<unitstatushandler::ServiceStatus> out;
        for (const auto& s : resp.services()) {
            out.push_back(ToCloud(s));
        }
        return out;
    }

    nuverrors::Result<std::vector<unitstatushandler::LayerStatus>> getLayersStatus()
    {
        log::Debug("Get SM layer status", {{"id", mCfg.smId}});
        pb::LayersStatus resp;
        NUV_TRY(call("GetLayersStatus", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->GetLayersStatus(c, Empty(), &resp); }));
        std::vector<unitstatushandler::LayerStatus> out;
        for (const auto& l : resp.layers()) {
            out.push_back(ToCloud(l));
        }
        return out;
    }

    // Only the vendor version is returned; SetBoardConfig compares it with the new config to skip
    // a set that would change nothing.
    nuverrors::Result<std::string> getBoardConfigStatus()
    {
        log::Debug("Get SM board config status", {{"id", mCfg.smId}});
        pb::BoardConfigStatus resp;
        NUV_TRY(call("GetBoardConfigStatus", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->GetBoardConfigStatus(c, Empty(), &resp); }));
        return resp.vendor_version();
    }

    nuverrors::Error checkBoardConfig(const nuvtypes::BoardConfig& config)
    {
        log::Debug("Check SM board config", {{"id", mCfg.smId}, {"vendorVersion", config.vendorVersion}});
        // The whole config travels as one JSON text in board_config.
        auto req = boardConfig(config);
        Empty resp;
        return call("CheckBoardConfig", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->CheckBoardConfig(c, req, &resp); });
    }

    nuverrors::Error setBoardConfig(const nuvtypes::BoardConfig& config)
    {
        log::Debug("Set SM board config", {{"id", mCfg.smId}, {"vendorVersion", config.vendorVersion}});
        auto req = boardConfig(config);
        Empty resp;
        return call("SetBoardConfig", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->SetBoardConfig(c, req, &resp); });
    }

    nuverrors::Error runInstances(const std::vector<cp::InstanceInfo>& instances)
    {
        log::Debug("Run SM instances", {{"id", mCfg.smId}});
        auto req = ToSM(instances);
        Empty resp;
        // Installs, removals, restores and runs use updateTimeout; queries, board config, state
        // and log requests use callTimeout.
        return call("RunInstances", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->RunInstances(c, req, &resp); });
    }

    nuverrors::Error installService(const cp::ServiceInfo& service, const std::string& url)
    {
        log::Debug("Install SM service", {{"id", mCfg.smId}, {"serviceID", service.id}});
        auto req = ToSM(service, url);
        Empty resp;
        return call("InstallService", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->InstallService(c, req, &resp); });
    }

    nuverrors::Error restoreService(const std::string& serviceID)
    {
        log::Debug("Restore SM service", {{"id", mCfg.smId}, {"serviceID", serviceID}});
        pb::RestoreServiceRequest req;
        req.set_service_id(serviceID);
        Empty resp;
        return call("RestoreService", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->RestoreService(c, req, &resp); });
    }

    nuverrors::Error removeService(const std::string& serviceID)
    {
        log::Debug("Remove SM service", {{"id", mCfg.smId}, {"serviceID", serviceID}});
        pb::RemoveServiceRequest req;
        req.set_service_id(serviceID);
        Empty resp;
        return call("RemoveService", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->RemoveService(c, req, &resp); });
    }

    nuverrors::Error installLayer(const cp::LayerInfo& layer, const std::string& url)
    {
        log::Debug("Install SM layer", {{"id", mCfg.smId}, {"layerID", layer.id}, {"digest", layer.digest}});
        auto req = ToSM(layer, url);
        Empty resp;
        return call("InstallLayer", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->InstallLayer(c, req, &resp); });
    }

    nuverrors::Error removeLayer(const std::string& digest)
    {
        log::Debug("Remove SM layer", {{"id", mCfg.smId}, {"digest", digest}});
        pb::RemoveLayerRequest req;
        req.set_digest(digest);
        Empty resp;
        return call("RemoveLayer", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->RemoveLayer(c, req, &resp); });
    }

    nuverrors::Error restoreLayer(const std::string& digest)
    {
        log::Debug("Restore SM layer", {{"id", mCfg.smId}, {"digest", digest}});
        pb::RestoreLayerRequest req;
        req.set_digest(digest);
        Empty resp;
        return call("RestoreLayer", long_(),
            [&](grpc::ClientContext* c) { return mPBClient->RestoreLayer(c, req, &resp); });
    }

    nuverrors::Error instanceStateAcceptance(const cp::StateAcceptance& acceptance)
    {
        log::Debug("SM service state acceptance", {{"id", mCfg.smId}, {"serviceID", acceptance.ident.serviceId},
                                                      {"checksum", acceptance.checksum}, {"result", acceptance.result},
                                                      {"reason", acceptance.reason}});
        auto req = ToSM(acceptance);
        Empty resp;
        return call("InstanceStateAcceptance", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->InstanceStateAcceptance(c, req, &resp); });
    }

    nuverrors::Error setInstanceState(const cp::UpdateState& state)
    {
        log::Debug("SM set instance state",
            {{"id", mCfg.smId}, {"serviceID", state.ident.serviceId}, {"checksum", state.stateChecksum}});
        auto req = ToSM(state);
        Empty resp;
        return call("SetInstanceState", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->SetInstanceState(c, req, &resp); });
    }

    // The answer goes to the cloud as a message of its own. Values are never logged.
    nuverrors::Error overrideEnvVars(const cp::DecodedOverrideEnvVars& envVars)
    {
        log::Debug("override env vars SM ", {{"id", mCfg.smId}});
        auto req = ToSM(envVars);
        pb::OverrideEnvVarStatus resp;
        NUV_TRY(call("OverrideEnvVars", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->OverrideEnvVars(c, req, &resp); }));
        // The service manager's answer is forwarded under the controller's context. A failed send
        // is returned as the command's error even though the service manager already applied the
        // change.
        NUV_TRY(mOwner.mMessageSender.SendOverrideEnvVarsStatus(ctx(), ToCloud(resp)));
        return {};
    }

    nuverrors::Error getSystemLog(const cp::RequestSystemLog& request)
    {
        log::Debug("Get SM system log", {{"id", mCfg.smId}, {"logID", request.logId},
                                            {"from", timeText(request.from)}, {"till", timeText(request.till)}});
        auto req = ToSM(request);
        Empty resp;
        return call("GetSystemLog", short_(),
            [&](grpc::ClientContext* c) { return mPBClient->GetSystemLog(c, req, &resp); });
    }

    // Both instance log requests; rpc is the stub's method.
    template <class Request>
    nuverrors::Error sendGetLogRequest(std::string_view message, std::string_view rpc, const Request& request,
        grpc::Status (pb::SMService::Stub::*method)(grpc::ClientContext*, const pb::InstanceLogRequest&, Empty*))
    {
        // Request must have logId, filter, from and till, which both RequestServiceLog and
        // RequestServiceCrashLog provide; method picks the stub method, and rpc names it in
        // errors.
        log::Debug(message, {{"id", mCfg.smId}, {"logID", request.logId}, {"serviceID", request.filter.serviceId},
                                {"from", timeText(request.from)}, {"till", timeText(request.till)}});
        auto req = ToSM(request.filter, request.logId, request.from, request.till);
        Empty resp;
        // The member pointer is applied to the stub object, not to the unique_ptr.
        return call(rpc, short_(), [&](grpc::ClientContext* c) { return (mPBClient.get()->*method)(c, req, &resp); });
    }

    void handleSMNotifications();

    // The connection goes with the last holder of the client: a command that
    // copied the table before Close still calls through it (and is cancelled).
    void close() const { log::Debug("Disconnect from SM", {{"id", mCfg.smId}}); }

private:
    std::chrono::nanoseconds short_() const { return mOwner.mOpts.callTimeout; }
    std::chrono::nanoseconds long_() const { return mOwner.mOpts.updateTimeout; }
    // Every call and every send made by a client uses the controller's task context, so Close
    // cancels them all.
    const sync::Context& ctx() const { return mOwner.mTasks.Ctx(); }

    static pb::BoardConfig boardConfig(const nuvtypes::BoardConfig& config)
    {
        pb::BoardConfig req;
        req.set_board_config(json::Marshal(config));
        return req;
    }

    // One call under a deadline of the controller's clock, measured from now and
    // cut short when the controller closes. The same deadline goes with the
    // call, in the runtime's real time, so that the service manager knows it.
    template <class Fn>
    nuverrors::Error call(std::string_view rpc, std::chrono::nanoseconds timeout, Fn fn,
        std::source_location loc = std::source_location::current())
    {
        // callCtx ends when the timeout passes on mClock or when the controller's context ends,
        // whichever comes first.
        auto [callCtx, cancel] = sync::WithTimeout(ctx(), mOwner.mClock, timeout);
        grpc::ClientContext context;
        // The gRPC deadline is set in real time from the same timeout, so the runtime and the peer
        // can end the call even if the controller's clock never fires.
        context.set_deadline(
            std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
        grpc::Status status;
        {
            // While fn runs, an end of callCtx cancels the gRPC call. The callback is unregistered
            // when the block closes, before context is destroyed.
            std::stop_callback stop(callCtx.StopToken(), [&context] { context.TryCancel(); });
            status = fn(&context);
        }
        // ended is read before cancel() runs and is used only when the call failed. A failed call
        // during which callCtx ended is reported as "rpc: <context error>", so a timeout or a
        // close reads as such and not as the cancelled status.
        auto ended = callCtx.Err();
        cancel();
        if (status.ok()) {
            return {};
        }
        if (ended) {
            return nuverrors::Errorf(loc, "{}: {}", rpc, ended);
        }
        // Only a failure with callCtx still live carries the gRPC status.
        return grpcstatus::StatusError(rpc, status, loc);
    }

    nuverrors::Error subscribeSMNotifications();
    void processNotification(const pb::SMNotifications& notification);
    void processAlertNotification(const pb::Alert& alert);
    void processMonitoringNotification(const pb::Monitoring& monitoring);
    void processInstanceSateRequestNotification(const pb::InstanceStateRequest& request);
    void processNewInstanceSateNotification(const pb::NewInstanceState& state);
    void processSMLogNotification(const pb::LogData& log);
    void processRunInstancesStatus(const pb::RunInstancesStatus& status);
    void processUpdateInstancesStatus(const pb::UpdateInstancesStatus& status);
    // Logs and tells whether a list of a status is longer than the unit runs instances.
    bool tooMany(std::string_view what, int entries) const;

    // Gives the client the owner's options, clock, senders and task context.
    Controller& mOwner;
    const SMSettings mCfg;
    const std::shared_ptr<grpc::Channel> mConnection;
    const std::unique_ptr<pb::SMService::Stub> mPBClient;
};

// Notifications.

void Controller::SMClient::handleSMNotifications()
{
    // Resubscribes after every end of the stream, successful or not, until the task context is
    // done. A true result from Sleep also ends the loop, so a close during the delay returns at
    // once.
    for (;;) {
        auto err = subscribeSMNotifications();
        if (ctx().Done()) {
            return;
        }
        log::Error(fmt::format("Error subscribe to SM notifications: {}", err), {{"id", mCfg.smId}});
        log::Debugf("Reconnect to SM in {}...", nuvtypes::Duration(mOwner.mOpts.resubscribeDelay).String());
        if (mOwner.mClock.Sleep(ctx(), mOwner.mOpts.resubscribeDelay)) {
            return;
        }
    }
}

nuverrors::Error Controller::SMClient::subscribeSMNotifications()
{
    log::Debug("Subscribe to SM notifications");

    // The ClientContext outlives the stream and the stop callback, which are declared after it; a
    // close cancels the stream's pending Read.
    grpc::ClientContext context;
    std::stop_callback stop(ctx().StopToken(), [&context] { context.TryCancel(); });
    auto stream = mPBClient->SubscribeSMNotifications(&context, Empty());
    pb::SMNotifications notification;
    // Notifications are handled one by one on this task: a slow send delays reading the next one.
    while (stream->Read(&notification)) {
        processNotification(notification);
    }
    auto status = stream->Finish();
    // Checked before the status, so a stream that a close ended reports the context's error and
    // not a cancelled status.
    if (ctx().Done()) {
        return nuverrors::Wrap(ctx().Err());
    }
    // A clean finish is still returned as an error, so the caller resubscribes and does not stop.
    if (status.ok()) {
        return nuverrors::New("end of notification stream");
    }
    return grpcstatus::StatusError("SubscribeSMNotifications", status);
}

// Hands each notification to the handler for its one set field.
void Controller::SMClient::processNotification(const pb::SMNotifications& n)
{
    switch (n.SMNotification_case()) {
    case pb::SMNotifications::kAlert:
        processAlertNotification(n.alert());
        break;
    case pb::SMNotifications::kMonitoring:
        processMonitoringNotification(n.monitoring());
        break;
    case pb::SMNotifications::kInstanceStateRequest:
        processInstanceSateRequestNotification(n.instance_state_request());
        break;
    case pb::SMNotifications::kNewInstanceState:
        processNewInstanceSateNotification(n.new_instance_state());
        break;
    case pb::SMNotifications::kLog:
        processSMLogNotification(n.log());
        break;
    case pb::SMNotifications::kRunInstancesStatus:
        processRunInstancesStatus(n.run_instances_status());
        break;
    case pb::SMNotifications::kUpdateInstancesStatus:
        processUpdateInstancesStatus(n.update_instances_status());
        break;
    default:
        // A kind of a newer service manager arrives as an unknown field: nothing is set.
        log::Warnf("Receive unsupported SM notification: {}", "none");
        break;
    }
}

void Controller::SMClient::processAlertNotification(const pb::Alert& alert)
{
    log::Debug("Receive SM alert", {{"id", mCfg.smId}, {"tag", alert.tag()}});
    // Checked before conversion. For example, tag "systemQuotaAlert" carrying a system alert is
    // dropped, because the cloud would read it as a different record.
    if (!PayloadFitsTag(alert)) {
        log::Warn(
            "Drop SM alert whose payload is not the one its tag names", {{"id", mCfg.smId}, {"tag", alert.tag()}});
        return;
    }
    bool known = false;
    auto item = ToCloud(alert, &known);
    // An alert of no known kind is still sent, with its tag and no payload.
    if (!known) {
        log::Warn("Unsupported alert alert notification");
    }
    mOwner.mAlertSender.SendAlert(ctx(), item);
}

void Controller::SMClient::processMonitoringNotification(const pb::Monitoring& monitoring)
{
    log::Debug("Receive SM monitoring", {{"id", mCfg.smId}});
    // Samples wait in the offline queue: one may not hold more instances than the unit runs.
    if (tooMany("monitoring", monitoring.instance_monitoring_size())) {
        return;
    }
    mOwner.mMonitoringSender.SendMonitoringData(ToCloud(monitoring));
}

void Controller::SMClient::processInstanceSateRequestNotification(const pb::InstanceStateRequest& request)
{
    log::Debug("Receive SM instance state request",
        {{"id", mCfg.smId}, {"serviceID", request.instance().service_id()}, {"default", request.default_()}});
    // The log line above reads the instance even when it is absent; protobuf then yields an empty
    // service ID. The request is skipped only here.
    if (!request.has_instance()) {
        log::Warn("Skip SM instance state request without instance", {{"id", mCfg.smId}});
        return;
    }
    // A send that the close cut short is not worth a word.
    if (auto err = mOwner.mMessageSender.SendInstanceStateRequest(ctx(), ToCloud(request)); err && !ctx().Done()) {
        log::Errorf("Can't send instance state request: {}", err);
    }
}

void Controller::SMClient::processNewInstanceSateNotification(const pb::NewInstanceState& state)
{
    log::Debug("Receive SM new instance state",
        {{"id", mCfg.smId}, {"serviceID", state.state().instance().service_id()}});
    // Both layers are checked: an absent state or an absent instance inside it skips the
    // notification.
    if (!state.has_state() || !state.state().has_instance()) {
        log::Warn("Skip SM new instance state without instance", {{"id", mCfg.smId}});
        return;
    }
    auto err = mOwner.mMessageSender.SendInstanceNewState(ctx(), ToCloud(state.state()));
    // While the cloud is away a new state is of no use: dropped silently.
    if (err && !nuverrors::Is(err, nuverrors::ErrNotConnected) && !ctx().Done()) {
        log::Errorf("Can't send service new state: {}", err);
    }
}

void Controller::SMClient::processSMLogNotification(const pb::LogData& log)
{
    log::Debug("Receive SM push log",
        {{"id", mCfg.smId}, {"logID", log.log_id()}, {"part", log.part()}, {"partCount", log.part_count()}});
    if (auto err = mOwner.mMessageSender.SendLog(ctx(), ToCloud(log)); err && !ctx().Done()) {
        log::Errorf("Can't send log: {}", err);
    }
}

void Controller::SMClient::processRunInstancesStatus(const pb::RunInstancesStatus& status)
{
    log::Debug("Receive SM run instances status", {{"id", mCfg.smId}});
    // Each list is checked on its own against maxInstances; either one over the limit drops the
    // whole status.
    if (tooMany("run instances status", status.instances_size())
        || tooMany("run instances status", status.error_services_size())) {
        return;
    }
    // Waits for room; gives up only when the controller closes.
    (void)mOwner.mRunInstancesStatus.Send(ctx(), ToCloud(status));
}

void Controller::SMClient::processUpdateInstancesStatus(const pb::UpdateInstancesStatus& status)
{
    log::Debug("Receive SM update instances status", {{"id", mCfg.smId}});
    if (tooMany("update instances status", status.instances_size())) {
        return;
    }
    (void)mOwner.mUpdateInstancesStatus.Send(ctx(), ToCloud(status));
}

bool Controller::SMClient::tooMany(std::string_view what, int entries) const
{
    // Protobuf sizes are never negative, so the cast keeps the value. For example, with
    // maxInstances 64, a list of 64 passes and one of 65 is skipped.
    if (static_cast<uint64_t>(entries) <= mOwner.mOpts.maxInstances) {
        return false;
    }
    log::Error("Skip SM " + std::string(what) + ": more entries than the unit runs instances",
        {{"id", mCfg.smId}, {"entries", entries}, {"maxInstances", mOwner.mOpts.maxInstances}});
    return true;
}

// The controller.

Controller::Controller(const Collaborators& collaborators, sync::Clock& clock, const Options& opts)
    : mOpts(opts)
    , mClock(clock)
    , mMessageSender(collaborators.messageSender)
    , mAlertSender(collaborators.alertSender)
    , mMonitoringSender(collaborators.monitoringSender)
    , mURLTranslator(collaborators.urlTranslator)
{
}

// Fails only on certificate or TLS setup; an unreachable service manager never fails New and shows
// only in logs and in the command results.
nuverrors::Result<std::unique_ptr<Controller>> Controller::New(
    const Collaborators& collaborators, sync::Clock& clock, const Options& opts)
{
    log::Debug("Create SM controller");

    // Both entries of one name connect; commands reach whichever dialled last.
    std::set<std::string> ids;
    std::set<std::string> repeated;
    for (const auto& sm : opts.smList) {
        // ids rejects a second insert of a name, and repeated accepts it only once, so a name
        // listed three times warns once.
        if (!ids.insert(sm.smId).second && repeated.insert(sm.smId).second) {
            log::Warn("SM configured more than once: commands reach the one connected last", {{"id", sm.smId}});
        }
    }

    std::unique_ptr<Controller> ctl(new Controller(collaborators, clock, opts));

    // Any error here returns before a connect task starts, so mReady and mTasks stay untouched.
    NUV_TRY_ASSIGN(auto urls, collaborators.certificateProvider.GetCertificate(opts.certStorage, {}, ""));
    NUV_TRY_ASSIGN(auto tls, collaborators.tlsProvider.GetClientMutualTLSConfig(urls.certURL, urls.keyURL));
    NUV_TRY_ASSIGN(ctl->mCredentials, tls.ChannelCredentials());

    for (const auto& sm : opts.smList) {
        // Added before the task starts, so a command that calls waitAndCopy at once still waits
        // for this entry.
        ctl->mReady.Add(1);
        // The task gets its own copy of the entry; the raw pointer is used only inside mTasks,
        // which Close waits for.
        ctl->mTasks.Go([c = ctl.get(), sm] { c->connectClient(sm); });
    }
    return ctl;
}

// Counts as ready once the manager is connected, the dial fails or the timeout passes, whichever
// comes first.
void Controller::connectClient(const SMSettings& cfg)
{
    // The wait is on the clock before the dial begins.
    auto [waitCtx, cancel] = sync::WithTimeout(mTasks.Ctx(), mClock, mOpts.connectTimeout);
    // One slot: dialClient's TrySend never blocks, and the value is simply not read if this wait
    // has already ended.
    auto connected = std::make_shared<sync::Chan<bool>>(1);
    mTasks.Go([this, cfg, connected] { dialClient(cfg, connected); });

    // The wait ends on the first value from dialClient or when waitCtx ends.
    auto signalled = connected->Recv(waitCtx);
    cancel();
    // The dial goes on: a service manager that connects later joins then.
    if (!signalled && !mTasks.Ctx().Done()) {
        log::Error("SM connection timeout", {{"id", cfg.smId}});
    }
    // Always reached, so mReady.Wait in waitAndCopy cannot hang on a manager that never answers.
    mReady.Done();
}

void Controller::dialClient(const SMSettings& cfg, const std::shared_ptr<sync::Chan<bool>>& connected)
{
    log::Debug("Connecting to SM...", {{"url", log::MaskURL(cfg.serverUrl)}, {"id", cfg.smId}});

    // Dial runs under the controller's context, not waitCtx, so it keeps trying after
    // connectTimeout and ends only on a close or a shut-down channel.
    auto channel = Dial(mTasks.Ctx(), cfg.serverUrl, mCredentials);
    if (!channel) {
        log::Debug("Disconnect from SM", {{"id", cfg.smId}});
        (void)connected->TrySend(false);
        // A dial ended by a close is left out of the error log; the match is on the text of the
        // error message.
        if (channel.error().Message().find("context canceled") == std::string::npos) {
            log::Error(fmt::format("Can't connect to SM: {}", channel.error()), {{"id", cfg.smId}});
        }
        return;
    }

    auto client = std::make_shared<SMClient>(*this, cfg, std::move(*channel));
    log::Debug("Connected to SM", {{"url", log::MaskURL(cfg.serverUrl)}, {"id", cfg.smId}});
    {
        std::lock_guard lock(mMutex);
        // Keyed by smId: a later dial of a repeated name replaces the earlier client for commands.
        mClients[cfg.smId] = client;
        // mDialled keeps every client ever connected, including replaced ones, so Close reaches
        // all of them.
        mDialled.push_back(client);
    }
    // Started once the client is in the table: an SM that sees the subscription takes commands too.
    mTasks.Go([client] { client->handleSMNotifications(); });
    (void)connected->TrySend(true);
}

// Waits until every connect wait has ended, not until every manager has connected. A manager still
// dialling is absent from the copy; with none connected, the copy is empty and commands do nothing
// and report success.
nuverrors::Result<Controller::Clients> Controller::waitAndCopy()
{
    NUV_TRY(mReady.Wait(mTasks.Ctx()));
    std::lock_guard lock(mMutex);
    // Checked under the lock that Close uses to set mClosed, so no command starts once Close has
    // begun.
    if (mClosed) {
        return nuverrors::New("SM controller is closed");
    }
    Clients out;
    for (const auto& [id, client] : mClients) {
        out.push_back(client);
    }
    return out;
}

template <class Op>
nuverrors::Error Controller::fanOut(Op op)
{
    // Stops at the first failing client; clients already called keep the change and are not rolled
    // back.
    NUV_TRY_ASSIGN(auto clients, waitAndCopy());
    for (const auto& client : clients) {
        NUV_TRY(op(*client));
    }
    return {};
}

nuverrors::Error Controller::install(const json::List<std::string>& urls, std::string_view noURL,
    const std::function<nuverrors::Error(SMClient&, const std::string&)>& op)
{
    NUV_TRY_ASSIGN(auto clients, waitAndCopy());
    // Checked after the wait, so a closed controller reports that it is closed before the URL is
    // looked at.
    if (urls.empty()) {
        return nuverrors::New(noURL);
    }
    for (const auto& client : clients) {
        // Each client gets the first URL translated for its own isLocal setting; a failed
        // translation stops the fan-out like a failed call.
        NUV_TRY_ASSIGN(auto url, mURLTranslator.TranslateURL(client->Cfg().isLocal, urls.front()));
        NUV_TRY(op(*client, url));
    }
    return {};
}

nuverrors::Result<std::vector<unitstatushandler::LayerStatus>> Controller::GetLayersStatus()
{
    std::vector<unitstatushandler::LayerStatus> out;
    // Statuses are concatenated in the order of the copied clients; a failure from any client
    // drops all of them.
    NUV_TRY(fanOut([&](SMClient& c) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto layers, c.getLayersStatus());
        out.insert(out.end(), layers.begin(), layers.end());
        return {};
    }));
    return out;
}

nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>> Controller::GetServicesStatus()
{
    std::vector<unitstatushandler::ServiceStatus> out;
    NUV_TRY(fanOut([&](SMClient& c) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto services, c.getServicesStatus());
        out.insert(out.end(), services.begin(), services.end());
        return {};
    }));
    return out;
}

nuverrors::Error Controller::InstallLayer(const cp::LayerInfo& layer)
{
    return install(layer.decryptDataStruct.urls, "no layer URL",
        [&](SMClient& c, const std::string& url) { return c.installLayer(layer, url); });
}

nuverrors::Error Controller::InstallService(const cp::ServiceInfo& service)
{
    return install(service.decryptDataStruct.urls, "no service URL",
        [&](SMClient& c, const std::string& url) { return c.installService(service, url); });
}

nuverrors::Error Controller::RemoveLayer(const std::string& digest)
{
    return fanOut([&](SMClient& c) { return c.removeLayer(digest); });
}

nuverrors::Error Controller::RemoveService(const std::string& serviceID)
{
    return fanOut([&](SMClient& c) { return c.removeService(serviceID); });
}

nuverrors::Error Controller::RestoreLayer(const std::string& digest)
{
    return fanOut([&](SMClient& c) { return c.restoreLayer(digest); });
}

nuverrors::Error Controller::RestoreService(const std::string& serviceID)
{
    return fanOut([&](SMClient& c) { return c.restoreService(serviceID); });
}

nuverrors::Error Controller::RunInstances(const std::vector<cp::InstanceInfo>& instances)
{
    return fanOut([&](SMClient& c) { return c.runInstances(instances); });
}

nuverrors::Error Controller::CheckBoardConfig(const nuvtypes::BoardConfig& config)
{
    return fanOut([&](SMClient& c) { return c.checkBoardConfig(config); });
}

nuverrors::Error Controller::SetBoardConfig(const nuvtypes::BoardConfig& config)
{
    // Each client is checked on its own: only clients whose vendor version differs get the set
    // call.
    return fanOut([&](SMClient& c) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto vendorVersion, c.getBoardConfigStatus());
        if (vendorVersion == config.vendorVersion) {
            return {};
        }
        NUV_TRY(c.setBoardConfig(config));
        return {};
    });
}

nuverrors::Error Controller::GetSystemLog(const cp::RequestSystemLog& request)
{
    return fanOut([&](SMClient& c) { return c.getSystemLog(request); });
}

nuverrors::Error Controller::GetInstanceLog(const cp::RequestServiceLog& request)
{
    return fanOut([&](SMClient& c) {
        // The name of the stub method and the member pointer must name the same call, or errors
        // would carry the wrong name.
        return c.sendGetLogRequest("Get instance log", "GetInstanceLog", request, &pb::SMService::Stub::GetInstanceLog);
    });
}

nuverrors::Error Controller::GetInstanceCrashLog(const cp::RequestServiceCrashLog& request)
{
    return fanOut([&](SMClient& c) {
        return c.sendGetLogRequest(
            "Get instance crash log", "GetInstanceCrashLog", request, &pb::SMService::Stub::GetInstanceCrashLog);
    });
}

nuverrors::Error Controller::InstanceStateAcceptance(const cp::StateAcceptance& acceptance)
{
    return fanOut([&](SMClient& c) { return c.instanceStateAcceptance(acceptance); });
}

nuverrors::Error Controller::SetInstanceState(const cp::UpdateState& state)
{
    return fanOut([&](SMClient& c) { return c.setInstanceState(state); });
}

nuverrors::Error Controller::OverrideEnvVars(const cp::DecodedOverrideEnvVars& envVars)
{
    return fanOut([&](SMClient& c) { return c.overrideEnvVars(envVars); });
}

nuverrors::Error Controller::Close()
{
    {
        std::lock_guard lock(mMutex);
        // A second Close returns at once with no error.
        if (mClosed) {
            return {};
        }
        // Set before the cancel, so waitAndCopy refuses new commands while the tasks wind down.
        mClosed = true;
    }
    log::Debug("Close SM controller");

    // Pending dials fail, calls in flight and notification streams end, waits end.
    mTasks.Cancel();
    (void)mTasks.Wait();

    Clients clients;
    {
        std::lock_guard lock(mMutex);
        mClients.clear();
        // The table and the list are emptied under the lock; the clients are closed outside it.
        clients.swap(mDialled);
    }
    for (const auto& client : clients) {
        // close only logs; the connection goes when the last shared_ptr to the client is released.
        client->close();
    }
    return {};
}

} // namespace nuv::smcontroller
