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
#include "fcrypt/cryptohandler.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"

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

// The IAM client's part in the dispatch.
class CertificateHandler {
public:
    virtual ~CertificateHandler() = default;
    virtual nuverrors::Error RenewCertificatesNotification(const cloudprotocol::RenewCertsNotificationWithPwd& n) = 0;
    virtual nuverrors::Error InstallCertificates(const cloudprotocol::IssuedUnitCerts& certs) = 0;
};

struct Handlers {
    UnitStatusHandler& status;
    ServiceManager& serviceManager;
    CertificateHandler& certificates;
};

struct LoopOptions {
    sync::Clock* clock = nullptr; // the process clock when absent
    retryhelper::Options retry {.maxTries = 0, .delay = std::chrono::seconds(10), .maxDelay = std::chrono::seconds(600)};
};

// The connection loop: connects through the URLs in turn with retry, sends the
// unit status, dispatches until the link fails, disconnects; until ctx ends.
void handleConnection(const sync::Context& ctx, CloudLink& link, const Handlers& handlers,
    const std::vector<std::string>& urls, const LoopOptions& opts = {});

// One dispatch pass on the current connection.
void handleMessages(const sync::Context& ctx, CloudLink& link, const Handlers& handlers);

// Hands one decoded record to its handler.
nuverrors::Error processMessage(const amqphandler::Message& msg, const Handlers& handlers);

namespace detail {

// The cloud link as the sender of the IAM client, the alerts batcher and the
// monitoring controller.
class CloudSender : public iamclient::Sender, public alerts::Sender, public monitorcontroller::MonitoringSender {
public:
    explicit CloudSender(amqphandler::AmqpHandler& amqp) : mAMQP(amqp) {}
    nuverrors::Error SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests) override
    {
        return mAMQP.SendIssueUnitCerts(requests);
    }
    nuverrors::Error SendInstallCertsConfirmation(const std::vector<cloudprotocol::InstallCertData>& certs) override
    {
        return mAMQP.SendInstallCertsConfirmation(certs);
    }
    nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) override { return mAMQP.SendAlerts(alerts); }
    nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) override
    {
        return mAMQP.SendMonitoringData(data);
    }
    // One consumer interface for all: the link keeps the subscriptions.
    nuverrors::Error SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override
    {
        return mAMQP.SubscribeForConnectionEvents(consumer);
    }
    nuverrors::Error UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override
    {
        return mAMQP.UnsubscribeFromConnectionEvents(consumer);
    }

private:
    amqphandler::AmqpHandler& mAMQP;
};

// The crypto handler as the cloud link's crypto context.
class CloudCrypto : public amqphandler::LinkCrypto {
public:
    explicit CloudCrypto(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(std::span<const uint8_t> der) override
    {
        return mCrypt.DecryptMetadata(der);
    }
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig() override { return mCrypt.GetTLSConfig(); }

private:
    fcrypt::CryptoHandler& mCrypt;
};

// The cloud link with the crypto handler and the unit's system ID.
class CloudConnection : public CloudLink {
public:
    CloudConnection(amqphandler::AmqpHandler& amqp, amqphandler::LinkCrypto& crypto, std::string systemID)
        : mAMQP(amqp)
        , mCrypto(crypto)
        , mSystemID(std::move(systemID))
    {
    }
    nuverrors::Error Connect(const sync::Context& ctx, const std::string& url) override
    {
        return mAMQP.Connect(ctx, mCrypto, url, mSystemID);
    }
    nuverrors::Error Disconnect() override { return mAMQP.Disconnect(); }
    std::shared_ptr<sync::Chan<amqphandler::Message>> MessageChannel() override { return mAMQP.MessageChannel(); }

private:
    amqphandler::AmqpHandler& mAMQP;
    amqphandler::LinkCrypto& mCrypto;
    std::string mSystemID;
};

// The crypto handler as the IAM client's certificate provider.
class CryptSerials : public iamclient::CertSerialReader {
public:
    explicit CryptSerials(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::string> GetCertSerial(const std::string& certURL) override
    {
        return mCrypt.GetCertSerial(certURL);
    }

private:
    fcrypt::CryptoHandler& mCrypt;
};

// The IAM client's certificate operations for the dispatch.
class IAMCertificateHandler : public CertificateHandler {
public:
    IAMCertificateHandler(iamclient::Client& iam, iamclient::CertSerialReader& provider)
        : mIAM(iam)
        , mProvider(provider)
    {
    }
    nuverrors::Error RenewCertificatesNotification(const cloudprotocol::RenewCertsNotificationWithPwd& n) override
    {
        return mIAM.RenewCertificatesNotification(n.password, std::vector<cloudprotocol::RenewCertData>(n.certificates.begin(), n.certificates.end()));
    }
    nuverrors::Error InstallCertificates(const cloudprotocol::IssuedUnitCerts& certs) override
    {
        return mIAM.InstallCertificates(std::vector<cloudprotocol::IssuedCertData>(certs.certificates.begin(), certs.certificates.end()), mProvider);
    }

private:
    iamclient::Client& mIAM;
    iamclient::CertSerialReader& mProvider;
};

// Stand for the unit status handler and the service manager controller until
// they are built: what reaches them is logged and goes no further.
class NoUnitStatusHandler : public UnitStatusHandler {
public:
    nuverrors::Error SendUnitStatus() override;
    void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status) override;
};

class NoServiceManager : public ServiceManager {
public:
    nuverrors::Error GetSystemLog(const cloudprotocol::RequestSystemLog& request) override;
    nuverrors::Error GetInstanceLog(const cloudprotocol::RequestServiceLog& request) override;
    nuverrors::Error GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog& request) override;
    nuverrors::Error InstanceStateAcceptance(const cloudprotocol::StateAcceptance& acceptance) override;
    nuverrors::Error SetInstanceState(const cloudprotocol::UpdateState& state) override;
    nuverrors::Error OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars& envVars) override;
};

// The IAM client as the crypto handler's certificate provider.
class IAMCertificates : public fcrypt::CertificateProvider {
public:
    explicit IAMCertificates(iamclient::Client& iam) : mIAM(iam) {}
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) override
    {
        return mIAM.GetCertificate(certType, issuer, serial);
    }

private:
    iamclient::Client& mIAM;
};

// The alerts batcher as the alert sender of the journal watcher and the resource monitor.
class AlertProducers : public journalalerts::AlertSender, public resourcemonitor::AlertSender {
public:
    explicit AlertProducers(alerts::Alerts& alerts) : mAlerts(alerts) {}
    void SendAlert(const cloudprotocol::AlertItem& alert) override { mAlerts.SendAlert(alert); }

private:
    alerts::Alerts& mAlerts;
};

// The monitoring controller as the resource monitor's monitoring sender.
class MonitoringProducers : public resourcemonitor::MonitoringSender {
public:
    explicit MonitoringProducers(monitorcontroller::MonitorController& monitor) : mMonitor(monitor) {}
    void SendMonitoringData(const cloudprotocol::MonitoringData& data) override { mMonitor.SendMonitoringData(data); }

private:
    monitorcontroller::MonitorController& mMonitor;
};

// The store as the journal watcher's cursor storage.
class StoreCursor : public journalalerts::CursorStorage {
public:
    explicit StoreCursor(database::Database& db) : mDB(db) {}
    nuverrors::Error SetJournalCursor(const std::string& cursor) override { return mDB.SetJournalCursor(cursor); }
    nuverrors::Result<std::string> GetJournalCursor() override { return mDB.GetJournalCursor(); }

private:
    database::Database& mDB;
};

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
    const config::Config& cfg, Factories factories = {}, Hooks hooks = {});

class CommunicationManager {
public:
    CommunicationManager(const CommunicationManager&) = delete;
    CommunicationManager& operator=(const CommunicationManager&) = delete;
    ~CommunicationManager() { close(); }

    // Starts the connection loop and the status loop on ctx.
    void Start(const sync::Context& ctx, const LoopOptions& opts = {});
    // Waits until both loops have returned (they end once ctx ends).
    void Wait();

    // Closes every component that is present, in shutdown order; idempotent.
    // Only after the loops have returned.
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

private:
    friend nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
        const config::Config&, Factories, Hooks);

    explicit CommunicationManager(Hooks hooks) : mHooks(std::move(hooks)) {}

    template <class T>
    void closeOne(std::unique_ptr<T>& component, std::string_view name);

    Hooks mHooks;
    // Held from before the store is opened until after it is closed.
    WorkDirLock mLock;

    // One field per component, in start-up order; absent until built.
    std::unique_ptr<database::Database> mDB;
    std::unique_ptr<amqphandler::AmqpHandler> mAMQP;
    std::unique_ptr<iamclient::Client> mIAM;
    std::unique_ptr<fcrypt::CryptoHandler> mCrypt;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    std::unique_ptr<alerts::Alerts> mAlerts;
    std::unique_ptr<journalalerts::JournalAlerts> mJournalAlerts;
    std::unique_ptr<monitorcontroller::MonitorController> mMonitor;
    std::unique_ptr<resourcemonitor::ResourceMonitor> mResourceMonitor;

    // Joins between components until each has its own adapter home.
    std::unique_ptr<detail::CloudSender> mCloudSender;
    std::unique_ptr<detail::IAMCertificates> mIAMCertificates;
    std::unique_ptr<detail::AlertProducers> mAlertProducers;
    std::unique_ptr<detail::MonitoringProducers> mMonitoringProducers;
    std::unique_ptr<detail::StoreCursor> mStoreCursor;
    std::unique_ptr<detail::CloudCrypto> mCloudCrypto;
    std::unique_ptr<detail::CloudConnection> mCloudConnection;
    std::unique_ptr<detail::CryptSerials> mCryptSerials;
    std::unique_ptr<detail::IAMCertificateHandler> mCertificateHandler;
    detail::NoUnitStatusHandler mNoStatusHandler;
    detail::NoServiceManager mNoServiceManager;

    std::jthread mConnectionLoop;
    std::jthread mStatusLoop;
};

// Removes the working directory with everything below it. A missing directory is
// no error and an empty workingDir removes nothing; "/", ".", ".." (or only ".."
// steps), paths that resolve to the file system root and paths holding a NUL
// byte are refused. It never leaves the working directory's mount: one that is
// a mount point is emptied in place, and a mount inside it stays with its
// content, which is an error naming it once the rest is removed.
nuverrors::Error reset(const config::Config& cfg);

} // namespace nuv::communicationmanager
