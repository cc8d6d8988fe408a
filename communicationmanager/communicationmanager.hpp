// The daemon's spine: builds every component once, runs the loops, closes all in order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "alerts/alerts.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/resourcemonitor/resourcemonitor.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "config/config.hpp"
#include "communicationmanager/workdirlock.hpp"
#include "database/database.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"

namespace nuv::communicationmanager {

// How each component is made; tests replace entries to fail a step or record it.
struct Factories {
    std::function<nuverrors::Result<std::unique_ptr<database::Database>>(const config::Config&)> database =
        [](const config::Config& cfg) { return database::Database::New(cfg); };
    std::function<nuverrors::Result<std::unique_ptr<iamclient::Client>>(
        const config::Config&, iamclient::Sender*, const cryptutils::CryptoContext&)>
        iamClient = [](const config::Config& cfg, iamclient::Sender* sender, const cryptutils::CryptoContext& crypto) {
            return iamclient::Client::New(cfg, sender, crypto);
        };
};

class CommunicationManager;

namespace detail {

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

// Stands for the cloud link as the sender of the IAM client, the alerts
// batcher and the monitoring controller until the link is built: nothing
// reaches the cloud, so every send is "not connected" and no connection event
// ever comes.
class NoCloudSender : public iamclient::Sender, public alerts::Sender, public monitorcontroller::MonitoringSender {
public:
    nuverrors::Error SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>&) override
    {
        return nuverrors::Wrap(nuverrors::ErrNotConnected);
    }
    nuverrors::Error SendInstallCertsConfirmation(const std::vector<cloudprotocol::InstallCertData>&) override
    {
        return nuverrors::Wrap(nuverrors::ErrNotConnected);
    }
    nuverrors::Error SendAlerts(const cloudprotocol::Alerts&) override
    {
        return nuverrors::Wrap(nuverrors::ErrNotConnected);
    }
    nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData&) override
    {
        return nuverrors::Wrap(nuverrors::ErrNotConnected);
    }
    nuverrors::Error SubscribeForConnectionEvents(alerts::ConnectionEventsConsumer&) override { return {}; }
    nuverrors::Error UnsubscribeFromConnectionEvents(alerts::ConnectionEventsConsumer&) override { return {}; }
    nuverrors::Error SubscribeForConnectionEvents(monitorcontroller::ConnectionEventsConsumer&) override { return {}; }
    nuverrors::Error UnsubscribeFromConnectionEvents(monitorcontroller::ConnectionEventsConsumer&) override
    {
        return {};
    }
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

    // Closes every component that is present, in shutdown order; idempotent.
    void close();

    database::Database* Database() const { return mDB.get(); }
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
    std::unique_ptr<iamclient::Client> mIAM;
    std::unique_ptr<fcrypt::CryptoHandler> mCrypt;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    std::unique_ptr<alerts::Alerts> mAlerts;
    std::unique_ptr<journalalerts::JournalAlerts> mJournalAlerts;
    std::unique_ptr<monitorcontroller::MonitorController> mMonitor;
    std::unique_ptr<resourcemonitor::ResourceMonitor> mResourceMonitor;

    // Joins between components until each has its own adapter home.
    detail::NoCloudSender mCloudSender;
    std::unique_ptr<detail::IAMCertificates> mIAMCertificates;
    std::unique_ptr<detail::AlertProducers> mAlertProducers;
    std::unique_ptr<detail::MonitoringProducers> mMonitoringProducers;
    std::unique_ptr<detail::StoreCursor> mStoreCursor;
};

// Removes the working directory with everything below it. A missing directory is
// no error and an empty workingDir removes nothing; "/", ".", ".." (or only ".."
// steps), paths that resolve to the file system root and paths holding a NUL
// byte are refused. It never leaves the working directory's mount: one that is
// a mount point is emptied in place, and a mount inside it stays with its
// content, which is an error naming it once the rest is removed.
nuverrors::Error reset(const config::Config& cfg);

} // namespace nuv::communicationmanager
