// The service manager controller: one mutual-TLS gRPC connection per
// configured service manager, every command fanned out to all connected ones,
// and each one's notification stream turned into cloud messages, alerts,
// monitoring samples and status records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/envvars.hpp"
#include "common/api/cloudprotocol/logs.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "unitstatushandler/unitstatushandler.hpp"

namespace nuv::smcontroller {

// The cloud link as the notifications need it. Each send may wait for room in
// the link's queue; ctx (the controller's) ends that wait when it closes.
class MessageSender {
public:
    virtual ~MessageSender() = default;
    // Refused with nuverrors::ErrNotConnected while the link is down.
    virtual nuverrors::Error SendInstanceNewState(const sync::Context& ctx, const cloudprotocol::NewState& state) = 0;
    virtual nuverrors::Error SendInstanceStateRequest(
        const sync::Context& ctx, const cloudprotocol::StateRequest& request) = 0;
    virtual nuverrors::Error SendLog(const sync::Context& ctx, const cloudprotocol::PushLog& log) = 0;
    virtual nuverrors::Error SendOverrideEnvVarsStatus(
        const sync::Context& ctx, const cloudprotocol::OverrideEnvVarsStatus& status) = 0;
};

// The alerts batcher; ctx ends its wait for room as above.
class AlertSender {
public:
    virtual ~AlertSender() = default;
    virtual void SendAlert(const sync::Context& ctx, const cloudprotocol::AlertItem& alert) = 0;
};

// The monitoring controller.
class MonitoringSender {
public:
    virtual ~MonitoringSender() = default;
    virtual void SendMonitoringData(const cloudprotocol::MonitoringData& data) = 0;
};

// The file server: a local peer gets the URL unchanged, any other one an HTTP
// URL of the file server.
class URLTranslator {
public:
    virtual ~URLTranslator() = default;
    virtual nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) = 0;
};

// The IAM client: where the certificate and key of a type live.
class CertificateProvider {
public:
    virtual ~CertificateProvider() = default;
    virtual nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) = 0;
};

// The crypto context: the client side of mutual TLS, the server verified
// against the CA pool.
class ClientCrypto {
public:
    virtual ~ClientCrypto() = default;
    virtual nuverrors::Result<cryptutils::TLSConfig> GetClientMutualTLSConfig(
        std::string_view certURL, std::string_view keyURL) = 0;
};

// One service manager of the configuration.
struct SMSettings {
    std::string smId;      // its name in logs (field id) and in the table of connected ones
    std::string serverUrl; // dialled unchanged; its host is what the server certificate must name
    bool isLocal = false;  // runs on this host: gets local file URLs untranslated

    bool operator==(const SMSettings&) const = default;
};

struct Options {
    // Certificate type of the client certificate shown to every service manager.
    std::string certStorage;
    std::vector<SMSettings> smList;
    // How long commands wait at start for a service manager to connect.
    std::chrono::nanoseconds connectTimeout {std::chrono::seconds(60)};
    // Per call: status queries, board configuration, instance state, environment variables and logs.
    std::chrono::nanoseconds callTimeout {std::chrono::seconds(60)};
    // Per call: install, remove, restore and run.
    std::chrono::nanoseconds updateTimeout {std::chrono::seconds(600)};
    // Between the end of a notification stream and the next subscription.
    std::chrono::nanoseconds resubscribeDelay {std::chrono::seconds(10)};
    // A run or update instances status or a monitoring sample with more
    // instances, or more services in error, than the unit runs is dropped:
    // each of the queued ones would otherwise hold what a whole message can
    // carry, some hundred thousand entries.
    uint64_t maxInstances = cloudprotocol::cMaxUnitInstances;
};

inline constexpr size_t cStatusQueueCapacity = 10;

class Controller {
public:
    struct Collaborators {
        MessageSender& messageSender;
        AlertSender& alertSender;
        MonitoringSender& monitoringSender;
        URLTranslator& urlTranslator;
        CertificateProvider& certificateProvider;
        ClientCrypto& tlsProvider;
    };

    // Returns at once; the connections come up in the background. Fails when
    // the client certificate or the TLS configuration can't be had. Of two
    // entries with one smId both connect, both streams are followed, and
    // commands reach the one whose dial succeeded last.
    static nuverrors::Result<std::unique_ptr<Controller>> New(
        const Collaborators& collaborators, sync::Clock& clock, const Options& opts);

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller() { (void)Close(); }

    // Every command below waits, once, until each configured service manager
    // has connected, failed, or passed its connect timeout; then it goes to the
    // connected ones one after the other, in the order of their smId, and stops
    // at the first error (what the earlier ones did stays done). Calls after
    // Close fail.

    nuverrors::Result<std::vector<unitstatushandler::LayerStatus>> GetLayersStatus();
    nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>> GetServicesStatus();
    // The first URL goes to each service manager translated for its locality;
    // an item without URL fails before any is called.
    nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo& layer);
    nuverrors::Error InstallService(const cloudprotocol::ServiceInfo& service);
    nuverrors::Error RemoveLayer(const std::string& digest);
    nuverrors::Error RemoveService(const std::string& serviceID);
    nuverrors::Error RestoreLayer(const std::string& digest);
    nuverrors::Error RestoreService(const std::string& serviceID);
    nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances);

    nuverrors::Error CheckBoardConfig(const nuvtypes::BoardConfig& config);
    // Skips a service manager that already holds the configuration's vendor version.
    nuverrors::Error SetBoardConfig(const nuvtypes::BoardConfig& config);

    // Log parts come later as notifications.
    nuverrors::Error GetSystemLog(const cloudprotocol::RequestSystemLog& request);
    nuverrors::Error GetInstanceLog(const cloudprotocol::RequestServiceLog& request);
    nuverrors::Error GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog& request);
    nuverrors::Error InstanceStateAcceptance(const cloudprotocol::StateAcceptance& acceptance);
    nuverrors::Error SetInstanceState(const cloudprotocol::UpdateState& state);
    // Each service manager's answer goes to the cloud as a message of its own.
    nuverrors::Error OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars& envVars);

    // What the service managers report, for the status loop. Never closed.
    sync::Chan<unitstatushandler::RunInstancesStatus>& GetRunInstancesStatusChannel() { return mRunInstancesStatus; }
    sync::Chan<std::vector<cloudprotocol::InstanceStatus>>& GetUpdateInstancesStatusChannel()
    {
        return mUpdateInstancesStatus;
    }

    // Cancels pending dials, calls in flight and notification streams, joins
    // every task and drops the connections. Idempotent; always succeeds.
    nuverrors::Error Close();

private:
    class SMClient;
    using Clients = std::vector<std::shared_ptr<SMClient>>;

    Controller(const Collaborators& collaborators, sync::Clock& clock, const Options& opts);

    void connectClient(const SMSettings& cfg);
    void dialClient(const SMSettings& cfg, const std::shared_ptr<sync::Chan<bool>>& connected);
    // Waits for the start-up connect waits, then copies the table.
    nuverrors::Result<Clients> waitAndCopy();
    template <class Op>
    nuverrors::Error fanOut(Op op);
    nuverrors::Error install(const json::List<std::string>& urls, std::string_view noURL,
        const std::function<nuverrors::Error(SMClient&, const std::string&)>& op);

    const Options mOpts;
    sync::Clock& mClock;
    MessageSender& mMessageSender;
    AlertSender& mAlertSender;
    MonitoringSender& mMonitoringSender;
    URLTranslator& mURLTranslator;
    // One set for every connection; each checks the host of its own serverUrl.
    std::shared_ptr<grpc::ChannelCredentials> mCredentials;

    sync::Chan<std::vector<cloudprotocol::InstanceStatus>> mUpdateInstancesStatus {cStatusQueueCapacity};
    sync::Chan<unitstatushandler::RunInstancesStatus> mRunInstancesStatus {cStatusQueueCapacity};
    sync::WaitGroup mReady; // configured service managers whose start-up connect wait goes on

    std::mutex mMutex; // guards mClients, mDialled and mClosed only; never held across a call to a service manager
    std::map<std::string, std::shared_ptr<SMClient>> mClients;
    Clients mDialled; // every connection made, also one whose smId a later dial took over
    bool mClosed = false;

    sync::TaskGroup mTasks; // connect, dial and notification tasks; last: they use everything above
};

} // namespace nuv::smcontroller
