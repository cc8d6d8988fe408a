// The daemon's spine: builds every component once, runs the loops, closes all in order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/alerts.hpp"
#include "amqphandler/amqphandler.hpp"
#include "boardconfig/boardconfig.hpp"
#include "cmserver/cmserver.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/resourcemonitor/resourcemonitor.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/utils/retryhelper/retryhelper.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "config/config.hpp"
#include "communicationmanager/settings.hpp"
#include "communicationmanager/workdirlock.hpp"
#include "database/database.hpp"
#include "downloader/downloader.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "fileserver/fileserver.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "umcontroller/umcontroller.hpp"
#include "smcontroller/smcontroller.hpp"

namespace nuv::communicationmanager {

// How each component is made; tests replace entries to fail a step or record it.
struct Factories {
    std::function<nuverrors::Result<std::unique_ptr<database::Database>>(const config::Config&)> database =
        [](const config::Config& cfg) { return database::Database::New(DatabaseOptions(cfg)); };
    std::function<nuverrors::Result<std::unique_ptr<amqphandler::AmqpHandler>>()> amqp = [] {
        return amqphandler::AmqpHandler::New();
    };
    std::function<nuverrors::Result<std::unique_ptr<iamclient::Client>>(
        const config::Config&, iamclient::Sender*, const cryptutils::CryptoContext&)>
        iamClient = [](const config::Config& cfg, iamclient::Sender* sender, const cryptutils::CryptoContext& crypto) {
            return iamclient::Client::New(sender, crypto, IAMClientOptions(cfg));
        };
};

class CommunicationManager;

// What the connection loop needs from the cloud link: the crypto handler and
// the system ID are bound to Connect by the adapter.
class CloudLink {
public:
    virtual ~CloudLink() = default;
    virtual nuverrors::Error Connect(const sync::Context& ctx, const std::string& url) = 0;
    virtual nuverrors::Error Disconnect() = 0;
    virtual std::shared_ptr<sync::Chan<amqphandler::Message>> MessageChannel() = 0;
};

// The unit status handler's part in the loops.
class UnitStatusHandler {
public:
    virtual ~UnitStatusHandler() = default;
    virtual nuverrors::Error SendUnitStatus() = 0;
    virtual void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status) = 0;
    virtual nuverrors::Error ProcessRunStatus(const unitstatushandler::RunInstancesStatus& status) = 0;
    virtual void ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses) = 0;
};

// The service manager controller's part in the dispatch.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual nuverrors::Error GetSystemLog(const cloudprotocol::RequestSystemLog& request) = 0;
    virtual nuverrors::Error GetInstanceLog(const cloudprotocol::RequestServiceLog& request) = 0;
    virtual nuverrors::Error GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog& request) = 0;
    virtual nuverrors::Error InstanceStateAcceptance(const cloudprotocol::StateAcceptance& acceptance) = 0;
    virtual nuverrors::Error SetInstanceState(const cloudprotocol::UpdateState& state) = 0;
    virtual nuverrors::Error OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars& envVars) = 0;
};

// The IAM client's part in the dispatch; its calls end when ctx ends.
class CertificateHandler {
public:
    virtual ~CertificateHandler() = default;
    virtual nuverrors::Error RenewCertificatesNotification(
        const sync::Context& ctx, const cloudprotocol::RenewCertsNotificationWithPwd& n)
        = 0;
    virtual nuverrors::Error InstallCertificates(const sync::Context& ctx, const cloudprotocol::IssuedUnitCerts& certs)
        = 0;
};

struct Handlers {
    UnitStatusHandler& status;
    ServiceManager& serviceManager;
    CertificateHandler& certificates;
};

// Gives what the allocator holds free back to the system every period, on
// clock. Bursts of peers (streams and their TLS, downloads, large messages)
// leave their freed memory in the middle of the heap, where free() keeps it for
// later, and the unit has little memory. The destructor waits for a trim
// under way. Without trim, the allocator's own trim runs.
class MemoryTrim {
public:
    MemoryTrim(sync::Clock& clock, sync::Duration period, std::function<void()> trim = {});
    MemoryTrim(const MemoryTrim&) = delete;
    MemoryTrim& operator=(const MemoryTrim&) = delete;

private:
    const sync::Duration mPeriod;
    const std::function<void()> mTrim;
    sync::Timer mTimer; // its callback re-arms it
};

struct LoopOptions {
    sync::Clock* clock = nullptr; // the process clock when absent
    // The allocator's free memory goes back to the system this often.
    sync::Duration memoryTrimPeriod = std::chrono::minutes(1);
    retryhelper::Options retry {
        .maxTries = 0, .delay = std::chrono::seconds(10), .maxDelay = std::chrono::seconds(600)};
};

// The connection loop: connects through the URLs in turn with retry, sends the
// unit status, dispatches until the link fails, disconnects; until ctx ends.
void handleConnection(const sync::Context& ctx, CloudLink& link, const Handlers& handlers,
    const std::vector<std::string>& urls, const LoopOptions& opts = {});

// One dispatch pass on the current connection.
void handleMessages(const sync::Context& ctx, CloudLink& link, const Handlers& handlers);

// Hands one decoded record to its handler; ctx ends the handler's calls to peers.
nuverrors::Error processMessage(const sync::Context& ctx, const amqphandler::Message& msg, const Handlers& handlers);

// The status loop: hands what the service managers report to the unit status
// handler, one element at a time, until ctx ends.
void handleStatusChannels(const sync::Context& ctx, sync::Chan<unitstatushandler::RunInstancesStatus>& runStatus,
    sync::Chan<std::vector<cloudprotocol::InstanceStatus>>& updateStatus, UnitStatusHandler& status);

// The adapters that join the components to each other (wiring.hpp).
namespace detail {
class CloudSender;
class CloudCrypto;
class CloudConnection;
class CryptSerials;
class IAMCertificateHandler;
class IAMCertificates;
class AlertProducers;
class MonitoringProducers;
class DownloaderCrypto;
class StoreCursor;
class StatusHandlerLink;
class StoreUpdateState;
class DownloaderLink;
class SoftwareLink;
class FirmwareLink;
class BoardConfigLink;
class SMBoardConfig;
class SMClientCrypto;
class SMDispatch;
class UMStore;
class UMServerCrypto;
class FileServerURLs;
// The file server and the update scheduler server.
class ServerTLS;
} // namespace detail

struct Hooks {
    // Called with the component's name right after it is closed.
    std::function<void(std::string_view)> closed;
    // Runs the reset of the working directory in place of the plain reset when
    // set: the process entry guards it against stop requests, tests record it.
    std::function<nuverrors::Error(const config::Config&)> reset;
};

// Takes the working directory's lock, then builds the components in start-up
// order; on error nothing built stays open and the lock is let go.
nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
    const config::Config& cfg, const Factories& factories = {}, Hooks hooks = {});

class CommunicationManager {
public:
    CommunicationManager(const CommunicationManager&) = delete;
    CommunicationManager& operator=(const CommunicationManager&) = delete;
    ~CommunicationManager();

    // Starts the connection loop and the status loop on ctx.
    void Start(const sync::Context& ctx, const LoopOptions& opts = {});
    // The stop began, right after the loops' context was cancelled: ends the
    // waits that a peer can prolong and that a loop, or a task that close
    // joins, may be in (a send waiting for room in the cloud link's queue, the
    // update manager controller's wait for its managers), so that the loops
    // return at once. Nothing is closed here; idempotent.
    void Stop();
    // Waits until both loops have returned (they end once ctx ends).
    void Wait();

    // Closes every component that is present, in shutdown order; idempotent.
    // Only after the loops have returned; Stop comes first.
    void close();

    database::Database* Database() const { return mDB.get(); }
    amqphandler::AmqpHandler* AMQP() const { return mAMQP.get(); }
    iamclient::Client* IAM() const { return mIAM.get(); }
    fcrypt::CryptoHandler* Crypt() const { return mCrypt.get(); }
    cryptutils::CryptoContext* CryptoContext() const { return mCryptoContext.get(); }
    alerts::Alerts* Alerts() const { return mAlerts.get(); }
    journalalerts::JournalAlerts* JournalAlerts() const { return mJournalAlerts.get(); }
    monitorcontroller::MonitorController* Monitor() const { return mMonitor.get(); }
    resourcemonitor::ResourceMonitor* ResourceMonitor() const { return mResourceMonitor.get(); }
    downloader::Downloader* Downloader() const { return mDownloader.get(); }
    unitstatushandler::Instance* StatusHandler() const { return mStatusHandler.get(); }
    // The unit status handler's firmware updater.
    umcontroller::Controller* UMController() const { return mUMController.get(); }
    smcontroller::Controller* SMController() const { return mSMController.get(); }
    // The file server and the update scheduler server.
    fileserver::FileServer* FileServer() const { return mFileServer.get(); }
    cmserver::CMServer* CMServer() const { return mCMServer.get(); }
    boardconfig::Instance* BoardConfig() const { return mBoardConfig.get(); }

private:
    friend nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
        const config::Config&, const Factories&, Hooks);

    explicit CommunicationManager(Hooks hooks);

    // Closes and drops a component held by a unique or a shared pointer.
    template <class Ptr>
    void closeOne(Ptr& component, std::string_view name);

    Hooks mHooks;
    // Held from before the store is opened until after it is closed.
    WorkDirLock mLock;

    // One field per component, in start-up order; absent until built.
    std::unique_ptr<database::Database> mDB;
    std::unique_ptr<amqphandler::AmqpHandler> mAMQP;
    std::unique_ptr<iamclient::Client> mIAM;
    std::unique_ptr<fcrypt::CryptoHandler> mCrypt;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    // Shared with the TPM keys made on it; the process-wide default of the crypto utilities.
    std::shared_ptr<tpmkey::Device> mDefaultTPMDevice;
    std::unique_ptr<alerts::Alerts> mAlerts;
    std::unique_ptr<journalalerts::JournalAlerts> mJournalAlerts;
    std::unique_ptr<monitorcontroller::MonitorController> mMonitor;
    std::unique_ptr<resourcemonitor::ResourceMonitor> mResourceMonitor;
    std::unique_ptr<downloader::Downloader> mDownloader;
    std::unique_ptr<unitstatushandler::Instance> mStatusHandler;
    std::unique_ptr<smcontroller::Controller> mSMController;
    std::unique_ptr<umcontroller::Controller> mUMController;
    // The file server and the update scheduler server.
    std::unique_ptr<fileserver::FileServer> mFileServer;
    std::unique_ptr<cmserver::CMServer> mCMServer;

    // Joins between components until each has its own adapter home.
    std::unique_ptr<detail::CloudSender> mCloudSender;
    std::unique_ptr<detail::IAMCertificates> mIAMCertificates;
    std::unique_ptr<detail::AlertProducers> mAlertProducers;
    std::unique_ptr<detail::MonitoringProducers> mMonitoringProducers;
    std::unique_ptr<detail::DownloaderCrypto> mDownloaderCrypto;
    std::unique_ptr<detail::StoreCursor> mStoreCursor;
    std::unique_ptr<detail::CloudCrypto> mCloudCrypto;
    std::unique_ptr<detail::CloudConnection> mCloudConnection;
    std::unique_ptr<detail::CryptSerials> mCryptSerials;
    std::unique_ptr<detail::IAMCertificateHandler> mCertificateHandler;
    // The unit status handler's joins.
    std::unique_ptr<detail::StoreUpdateState> mUpdateStateStore;
    std::unique_ptr<detail::DownloaderLink> mDownloaderLink;
    std::unique_ptr<detail::SoftwareLink> mSoftwareLink;
    std::unique_ptr<detail::FirmwareLink> mFirmwareLink;
    // The board configuration and its joins.
    std::unique_ptr<detail::SMBoardConfig> mSMBoardConfig;
    std::unique_ptr<boardconfig::Instance> mBoardConfig;
    std::unique_ptr<detail::BoardConfigLink> mBoardConfigLink;
    std::unique_ptr<detail::StatusHandlerLink> mStatusHandlerLink;
    std::unique_ptr<detail::SMClientCrypto> mSMClientCrypto;
    std::unique_ptr<detail::SMDispatch> mSMDispatch;
    std::unique_ptr<detail::UMStore> mUMStore;
    std::unique_ptr<detail::UMServerCrypto> mUMServerCrypto;
    std::unique_ptr<detail::FileServerURLs> mFileServerURLs;
    // The update scheduler server's TLS source.
    std::unique_ptr<detail::ServerTLS> mServerTLS;

    std::jthread mConnectionLoop;
    std::jthread mStatusLoop;
    std::unique_ptr<MemoryTrim> mMemoryTrim;
};

// Removes the working directory with everything below it. A missing directory is
// no error and an empty workingDir removes nothing; "/", ".", ".." (or only ".."
// steps), paths that resolve to the file system root and paths holding a NUL
// byte are refused. It never leaves the working directory's mount: one that is
// a mount point is emptied in place, and a mount inside it stays with its
// content, which is an error naming it once the rest is removed.
nuverrors::Error reset(const config::Config& cfg);

} // namespace nuv::communicationmanager
