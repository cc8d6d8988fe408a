// The adapters that join the concrete components to the interfaces their
// consumers declare. Only the core builds them, in newCommunicationManager.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alerts/alerts.hpp"
#include "amqphandler/amqphandler.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/resourcemonitor/resourcemonitor.hpp"
#include "communicationmanager/communicationmanager.hpp"
#include "database/database.hpp"
#include "downloader/downloader.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"
#include "smcontroller/smcontroller.hpp"

namespace nuv::communicationmanager::detail {

// The cloud link as the sender of the IAM client, the alerts batcher, the
// monitoring controller and the service manager controller.
class CloudSender : public iamclient::Sender,
                    public alerts::Sender,
                    public monitorcontroller::MonitoringSender,
                    public smcontroller::MessageSender {
public:
    explicit CloudSender(amqphandler::AmqpHandler& amqp) : mAMQP(amqp) {}
    nuverrors::Error SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests) override;
    nuverrors::Error SendInstallCertsConfirmation(const std::vector<cloudprotocol::InstallCertData>& certs) override;
    nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) override;
    nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) override;
    // One consumer interface for all: the link keeps the subscriptions.
    nuverrors::Error SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override;
    nuverrors::Error UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override;
    nuverrors::Error SendInstanceNewState(const cloudprotocol::NewState& state) override;
    nuverrors::Error SendInstanceStateRequest(const cloudprotocol::StateRequest& request) override;
    nuverrors::Error SendLog(const cloudprotocol::PushLog& log) override;
    nuverrors::Error SendOverrideEnvVarsStatus(const cloudprotocol::OverrideEnvVarsStatus& status) override;

private:
    amqphandler::AmqpHandler& mAMQP;
};

// The crypto handler as the cloud link's crypto context.
class CloudCrypto : public amqphandler::LinkCrypto {
public:
    explicit CloudCrypto(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(std::span<const uint8_t> der) override;
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig() override;

private:
    fcrypt::CryptoHandler& mCrypt;
};

// The cloud link with the crypto handler and the unit's system ID.
class CloudConnection : public CloudLink {
public:
    CloudConnection(amqphandler::AmqpHandler& amqp, amqphandler::LinkCrypto& crypto, std::string systemID);
    nuverrors::Error Connect(const sync::Context& ctx, const std::string& url) override;
    nuverrors::Error Disconnect() override;
    std::shared_ptr<sync::Chan<amqphandler::Message>> MessageChannel() override;

private:
    amqphandler::AmqpHandler& mAMQP;
    amqphandler::LinkCrypto& mCrypto;
    std::string mSystemID;
};

// The crypto handler as the IAM client's certificate provider.
class CryptSerials : public iamclient::CertSerialReader {
public:
    explicit CryptSerials(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::string> GetCertSerial(const std::string& certURL) override;

private:
    fcrypt::CryptoHandler& mCrypt;
};

// The IAM client's certificate operations for the dispatch.
class IAMCertificateHandler : public CertificateHandler {
public:
    IAMCertificateHandler(iamclient::Client& iam, iamclient::CertSerialReader& provider)
        : mIAM(iam), mProvider(provider)
    {
    }
    nuverrors::Error RenewCertificatesNotification(const cloudprotocol::RenewCertsNotificationWithPwd& n) override;
    nuverrors::Error InstallCertificates(const cloudprotocol::IssuedUnitCerts& certs) override;

private:
    iamclient::Client& mIAM;
    iamclient::CertSerialReader& mProvider;
};

// The IAM client as the certificate provider of the crypto handler and the
// service manager controller.
class IAMCertificates : public fcrypt::CertificateProvider, public smcontroller::CertificateProvider {
public:
    explicit IAMCertificates(iamclient::Client& iam) : mIAM(iam) {}
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(
        const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial) override;

private:
    iamclient::Client& mIAM;
};

// The alerts batcher as the alert sender of the journal watcher, the resource
// monitor, the downloader and the service manager controller.
class AlertProducers : public journalalerts::AlertSender,
                       public resourcemonitor::AlertSender,
                       public downloader::AlertSender,
                       public smcontroller::AlertSender {
public:
    explicit AlertProducers(alerts::Alerts& alerts) : mAlerts(alerts) {}
    void SendAlert(const cloudprotocol::AlertItem& alert) override;

private:
    alerts::Alerts& mAlerts;
};

// The crypto handler as the downloader's package crypto.
class DownloaderCrypto : public downloader::PackageCrypto {
public:
    explicit DownloaderCrypto(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> CreateSignContext() override;
    nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> ImportSessionKey(
        const fcrypt::CryptoSessionKeyInfo& keyInfo) override;

private:
    fcrypt::CryptoHandler& mCrypt;
};

// The monitoring controller as the monitoring sender of the resource monitor
// and the service manager controller.
class MonitoringProducers : public resourcemonitor::MonitoringSender, public smcontroller::MonitoringSender {
public:
    explicit MonitoringProducers(monitorcontroller::MonitorController& monitor) : mMonitor(monitor) {}
    void SendMonitoringData(const cloudprotocol::MonitoringData& data) override;

private:
    monitorcontroller::MonitorController& mMonitor;
};

// The store as the journal watcher's cursor storage.
class StoreCursor : public journalalerts::CursorStorage {
public:
    explicit StoreCursor(database::Database& db) : mDB(db) {}
    nuverrors::Error SetJournalCursor(const std::string& cursor) override;
    nuverrors::Result<std::string> GetJournalCursor() override;

private:
    database::Database& mDB;
};

// The crypto context as the service manager controller's TLS source.
class ClientTLS : public smcontroller::TLSConfigProvider {
public:
    explicit ClientTLS(const cryptutils::CryptoContext& crypto) : mCrypto(crypto) {}
    nuverrors::Result<cryptutils::TLSConfig> GetClientMutualTLSConfig(
        std::string_view certURL, std::string_view keyURL) override;

private:
    const cryptutils::CryptoContext& mCrypto;
};

// Stands for the file server until it is built: a local service manager takes
// the URL as it is; a remote one can't reach a local file, so it is refused.
class NoFileServer : public smcontroller::URLTranslator {
public:
    nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) override;
};

// The service manager controller's part in the dispatch.
class SMDispatch : public ServiceManager {
public:
    explicit SMDispatch(smcontroller::Controller& sm) : mSM(sm) {}
    nuverrors::Error GetSystemLog(const cloudprotocol::RequestSystemLog& request) override;
    nuverrors::Error GetInstanceLog(const cloudprotocol::RequestServiceLog& request) override;
    nuverrors::Error GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog& request) override;
    nuverrors::Error InstanceStateAcceptance(const cloudprotocol::StateAcceptance& acceptance) override;
    nuverrors::Error SetInstanceState(const cloudprotocol::UpdateState& state) override;
    nuverrors::Error OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars& envVars) override;

private:
    smcontroller::Controller& mSM;
};

// Stands for the unit status handler until it is built: what reaches it is
// logged and goes no further.
class NoUnitStatusHandler : public UnitStatusHandler {
public:
    nuverrors::Error SendUnitStatus() override;
    void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status) override;
    nuverrors::Error ProcessRunStatus(const unitstatushandler::RunInstancesStatus& status) override;
    void ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses) override;
};

} // namespace nuv::communicationmanager::detail
