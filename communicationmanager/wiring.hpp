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
#include "boardconfig/boardconfig.hpp"
#include "cmserver/cmserver.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/resourcemonitor/resourcemonitor.hpp"
#include "communicationmanager/communicationmanager.hpp"
#include "database/database.hpp"
#include "downloader/downloader.hpp"
#include "fcrypt/cryptohandler.hpp"
#include "fileserver/fileserver.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"
#include "smcontroller/smcontroller.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "umcontroller/umcontroller.hpp"

namespace nuv::communicationmanager::detail {

// The cloud link as the sender of the IAM client, the alerts batcher, the
// monitoring controller, the service manager controller and the unit status
// handler.
class CloudSender : public iamclient::Sender,
                    public alerts::Sender,
                    public monitorcontroller::MonitoringSender,
                    public smcontroller::MessageSender,
                    public unitstatushandler::StatusSender {
public:
    explicit CloudSender(amqphandler::AmqpHandler& amqp) : mAMQP(amqp) {}
    nuverrors::Error SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests) override;
    nuverrors::Error SendInstallCertsConfirmation(const std::vector<cloudprotocol::InstallCertData>& certs) override;
    nuverrors::Error SendAlerts(const cloudprotocol::Alerts& alerts) override;
    nuverrors::Error SendMonitoringData(const cloudprotocol::MonitoringData& data) override;
    // One consumer interface for all: the link keeps the subscriptions.
    nuverrors::Error SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override;
    nuverrors::Error UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer) override;

    nuverrors::Error SendInstanceNewState(const sync::Context& ctx, const cloudprotocol::NewState& state) override;
    nuverrors::Error SendInstanceStateRequest(
        const sync::Context& ctx, const cloudprotocol::StateRequest& request) override;
    nuverrors::Error SendLog(const sync::Context& ctx, const cloudprotocol::PushLog& log) override;
    nuverrors::Error SendOverrideEnvVarsStatus(
        const sync::Context& ctx, const cloudprotocol::OverrideEnvVarsStatus& status) override;
    nuverrors::Error SendUnitStatus(const cloudprotocol::UnitStatus& status) override;

private:
    amqphandler::AmqpHandler& mAMQP;
};

// The crypto handler as the cloud link's crypto context.
class CloudCrypto : public amqphandler::LinkCrypto {
public:
    explicit CloudCrypto(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(
        const sync::Context& ctx, std::span<const uint8_t> der) override;
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig(const sync::Context& ctx) override;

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
    nuverrors::Error RenewCertificatesNotification(
        const sync::Context& ctx, const cloudprotocol::RenewCertsNotificationWithPwd& n) override;
    nuverrors::Error InstallCertificates(
        const sync::Context& ctx, const cloudprotocol::IssuedUnitCerts& certs) override;

private:
    iamclient::Client& mIAM;
    iamclient::CertSerialReader& mProvider;
};

// The IAM client as the certificate provider of the crypto handler and the
// update and service manager controllers. The controllers ask only while
// they are built, at start-up, which a stop ends at once.
class IAMCertificates : public fcrypt::CertificateProvider,
                        public umcontroller::CertificateProvider,
                        public smcontroller::CertificateProvider {
public:
    explicit IAMCertificates(iamclient::Client& iam) : mIAM(iam) {}
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context& ctx, const std::string& certType,
        std::span<const uint8_t> issuer, const std::string& serial) override;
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
    void SendAlert(const sync::Context& ctx, const cloudprotocol::AlertItem& alert) override;

private:
    alerts::Alerts& mAlerts;
};

// The crypto handler as the downloader's package crypto.
class DownloaderCrypto : public downloader::PackageCrypto {
public:
    explicit DownloaderCrypto(fcrypt::CryptoHandler& crypt) : mCrypt(crypt) {}
    nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> CreateSignContext() override;
    nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> ImportSessionKey(
        const sync::Context& ctx, const fcrypt::CryptoSessionKeyInfo& keyInfo) override;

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

// The update manager controller's collaborators: the store's component list
// and the crypto context's server side of mutual TLS.
class UMStore : public umcontroller::Storage {
public:
    explicit UMStore(database::Database& db) : mDB(db) {}
    nuverrors::Result<std::vector<nuvtypes::SystemComponent>> GetComponentsUpdateInfo() override;
    nuverrors::Error SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components) override;

private:
    database::Database& mDB;
};

class UMServerCrypto : public umcontroller::ServerCrypto {
public:
    explicit UMServerCrypto(const cryptutils::CryptoContext& crypto) : mCrypto(crypto) {}
    nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(
        const std::string& certURL, const std::string& keyURL) override;

private:
    const cryptutils::CryptoContext& mCrypto;
};

// The file server as the URL translator of the service and update manager controllers.
class FileServerURLs : public umcontroller::URLTranslator, public smcontroller::URLTranslator {
public:
    explicit FileServerURLs(fileserver::FileServer& fileServer) : mFileServer(fileServer) {}
    nuverrors::Result<std::string> TranslateURL(bool isLocal, const std::string& url) override;

private:
    fileserver::FileServer& mFileServer;
};

// The unit status handler's part in the loops.
class StatusHandlerLink : public UnitStatusHandler {
public:
    explicit StatusHandlerLink(unitstatushandler::Instance& handler) : mHandler(handler) {}
    nuverrors::Error SendUnitStatus() override;
    void ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status) override;
    nuverrors::Error ProcessRunStatus(const unitstatushandler::RunInstancesStatus& status) override;
    void ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses) override;

private:
    unitstatushandler::Instance& mHandler;
};

// The store as the unit status handler's storage of the update states.
class StoreUpdateState : public unitstatushandler::Storage {
public:
    explicit StoreUpdateState(database::Database& db) : mDB(db) {}
    nuverrors::Result<std::string> GetFirmwareUpdateState() override;
    nuverrors::Result<std::string> GetSoftwareUpdateState() override;
    nuverrors::Error SetFirmwareUpdateState(const std::string& state) override;
    nuverrors::Error SetSoftwareUpdateState(const std::string& state) override;

private:
    database::Database& mDB;
};

// The downloader as the unit status handler sees it.
class DownloaderLink : public unitstatushandler::Downloader {
public:
    explicit DownloaderLink(downloader::Downloader& downloader) : mDownloader(downloader) {}
    nuverrors::Result<std::unique_ptr<unitstatushandler::DownloadHandle>> DownloadAndDecrypt(const sync::Context& ctx,
        const cloudprotocol::DecryptDataStruct& item, const json::List<cloudprotocol::CertificateChain>& chains,
        const json::List<cloudprotocol::Certificate>& certs) override;

private:
    downloader::Downloader& mDownloader;
};


// The service manager controller as the unit status handler's software updater.
class SoftwareLink : public unitstatushandler::SoftwareUpdater {
public:
    explicit SoftwareLink(smcontroller::Controller& sm) : mSM(sm) {}
    nuverrors::Result<std::vector<unitstatushandler::LayerStatus>> GetLayersStatus() override;
    nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>> GetServicesStatus() override;
    nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo& layer) override;
    nuverrors::Error InstallService(const cloudprotocol::ServiceInfo& service) override;
    nuverrors::Error RemoveLayer(const std::string& digest) override;
    nuverrors::Error RemoveService(const std::string& serviceID) override;
    nuverrors::Error RestoreLayer(const std::string& digest) override;
    nuverrors::Error RestoreService(const std::string& serviceID) override;
    nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances) override;

private:
    smcontroller::Controller& mSM;
};

// The update manager controller as the unit status handler's firmware updater.
class FirmwareLink : public unitstatushandler::FirmwareUpdater {
public:
    explicit FirmwareLink(umcontroller::Controller& controller) : mController(controller) {}
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> GetStatus() override;
    unitstatushandler::ComponentsUpdate UpdateComponents(
        const std::vector<cloudprotocol::ComponentInfo>& components) override;

private:
    umcontroller::Controller& mController;
};

// The board configuration as the unit status handler's board config updater.
class BoardConfigLink : public unitstatushandler::BoardConfigUpdater {
public:
    explicit BoardConfigLink(boardconfig::Instance& boardConfig) : mBoardConfig(boardConfig) {}
    unitstatushandler::BoardConfigVersion CheckBoardConfig(const json::RawJSON& config) override;
    unitstatushandler::BoardConfigVersion GetBoardConfigVersion(const json::RawJSON& config) override;
    nuverrors::Result<cloudprotocol::BoardConfigStatus> GetStatus() override;
    nuverrors::Error UpdateBoardConfig(const json::RawJSON& config) override;

private:
    boardconfig::Instance& mBoardConfig;
};

// The service manager controller as the board configuration's client.
class SMBoardConfig : public boardconfig::BoardConfigClient {
public:
    explicit SMBoardConfig(smcontroller::Controller& sm) : mSM(sm) {}
    nuverrors::Error CheckBoardConfig(const nuvtypes::BoardConfig& cfg) override;
    nuverrors::Error SetBoardConfig(const nuvtypes::BoardConfig& cfg) override;

private:
    smcontroller::Controller& mSM;
};

// The crypto context as the service manager controller's client side of mutual TLS.
class SMClientCrypto : public smcontroller::ClientCrypto {
public:
    explicit SMClientCrypto(const cryptutils::CryptoContext& crypto) : mCrypto(crypto) {}
    nuverrors::Result<cryptutils::TLSConfig> GetClientMutualTLSConfig(
        std::string_view certURL, std::string_view keyURL) override;

private:
    const cryptutils::CryptoContext& mCrypto;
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

// The IAM client's certificate of a type, made into the server's mutual TLS
// by the crypto context: the update scheduler server's TLS source.
class ServerTLS : public cmserver::ServerTLSSource {
public:
    ServerTLS(iamclient::Client& iam, const cryptutils::CryptoContext& crypto) : mIAM(iam), mCrypto(crypto) {}
    nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(const std::string& certType) override;

private:
    iamclient::Client& mIAM;
    const cryptutils::CryptoContext& mCrypto;
};


} // namespace nuv::communicationmanager::detail
