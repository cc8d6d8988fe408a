/*
 * Adapters that let each component reach another through the narrow interface it expects. Each
 * method forwards to one held component, such as the AMQP handler, crypto handler, IAM client,
 * database, service manager, downloader or board configuration, and most return that call's result
 * as is. The reshaping happens only at the seams. A context moves from first to last argument
 * where the AMQP handler and alerts take it last. json::List arguments are copied into
 * std::vector. Overloads without a context supply sync::Background(). Result structs are rebuilt
 * as the unitstatushandler types. Any thread safety comes from the forwarded-to components, since
 * these methods take no locks.
 */
#include "communicationmanager/wiring.hpp"

#include "common/log/log.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"

namespace nuv::communicationmanager::detail {

nuverrors::Error CloudSender::SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests)
{
    // Every CloudSender method hands its argument to the AMQP handler untouched, and the handler's
    // error reaches the caller unchanged.
    return mAMQP.SendIssueUnitCerts(requests);
}

nuverrors::Error CloudSender::SendInstallCertsConfirmation(const std::vector<cloudprotocol::InstallCertData>& certs)
{
    return mAMQP.SendInstallCertsConfirmation(certs);
}

nuverrors::Error CloudSender::SendAlerts(const cloudprotocol::Alerts& alerts) { return mAMQP.SendAlerts(alerts); }

nuverrors::Error CloudSender::SendMonitoringData(const cloudprotocol::MonitoringData& data)
{
    return mAMQP.SendMonitoringData(data);
}

nuverrors::Error CloudSender::SendInstanceNewState(const sync::Context& ctx, const cloudprotocol::NewState& state)
{
    // The interface takes the context first and the handler takes it last, so the order is swapped
    // here. The state request, log and environment variable status sends below swap it the same
    // way.
    return mAMQP.SendInstanceNewState(state, ctx);
}

nuverrors::Error CloudSender::SendInstanceStateRequest(
    const sync::Context& ctx, const cloudprotocol::StateRequest& request)
{
    return mAMQP.SendInstanceStateRequest(request, ctx);
}

nuverrors::Error CloudSender::SendLog(const sync::Context& ctx, const cloudprotocol::PushLog& log)
{
    return mAMQP.SendLog(log, ctx);
}

nuverrors::Error CloudSender::SendOverrideEnvVarsStatus(
    const sync::Context& ctx, const cloudprotocol::OverrideEnvVarsStatus& status)
{
    return mAMQP.SendOverrideEnvVarsStatus(status, ctx);
}

nuverrors::Error CloudSender::SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer)
{
    return mAMQP.SubscribeForConnectionEvents(consumer);
}

nuverrors::Error CloudSender::UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer)
{
    return mAMQP.UnsubscribeFromConnectionEvents(consumer);
}

nuverrors::Result<std::vector<uint8_t>> CloudCrypto::DecryptMetadata(
    const sync::Context& ctx, std::span<const uint8_t> der)
{
    // The DER input travels as a span, so it is not copied here. The decrypted bytes come back as
    // an owned vector.
    return mCrypt.DecryptMetadata(ctx, der);
}

nuverrors::Result<cryptutils::TLSConfig> CloudCrypto::GetTLSConfig(const sync::Context& ctx)
{
    return mCrypt.GetTLSConfig(ctx);
}

CloudConnection::CloudConnection(amqphandler::AmqpHandler& amqp, amqphandler::LinkCrypto& crypto, std::string systemID)
    : mAMQP(amqp), mCrypto(crypto), mSystemID(std::move(systemID))
{
}

nuverrors::Error CloudConnection::Connect(const sync::Context& ctx, const std::string& url)
{
    // The crypto and system ID given at construction go with every Connect, so callers supply only
    // the URL and each reconnection uses the same ID.
    return mAMQP.Connect(ctx, mCrypto, url, mSystemID);
}

nuverrors::Error CloudConnection::Disconnect() { return mAMQP.Disconnect(); }

// The handler's shared_ptr is returned as is, so every caller shares the one channel object.
std::shared_ptr<sync::Chan<amqphandler::Message>> CloudConnection::MessageChannel() { return mAMQP.MessageChannel(); }

nuverrors::Result<std::string> CryptSerials::GetCertSerial(const std::string& certURL)
{
    return mCrypt.GetCertSerial(certURL);
}

nuverrors::Error IAMCertificateHandler::RenewCertificatesNotification(
    const sync::Context& ctx, const cloudprotocol::RenewCertsNotificationWithPwd& n)
{
    // The certificate list is copied into a std::vector because the IAM call takes one. The
    // password is passed as a separate argument.
    return mIAM.RenewCertificatesNotification(
        ctx, n.password, std::vector<cloudprotocol::RenewCertData>(n.certificates.begin(), n.certificates.end()));
}

nuverrors::Error IAMCertificateHandler::InstallCertificates(
    const sync::Context& ctx, const cloudprotocol::IssuedUnitCerts& certs)
{
    // The issued certificates are copied into a vector in their original order, and mProvider is
    // passed as the final argument.
    return mIAM.InstallCertificates(ctx,
        std::vector<cloudprotocol::IssuedCertData>(certs.certificates.begin(), certs.certificates.end()), mProvider);
}

nuverrors::Result<cryptutils::CertificateURLs> IAMCertificates::GetCertificate(
    const sync::Context& ctx, const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial)
{
    return mIAM.GetCertificate(ctx, certType, issuer, serial);
}

nuverrors::Result<cryptutils::CertificateURLs> IAMCertificates::GetCertificate(
    const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial)
{
    // This overload runs under sync::Background() instead of a caller's context, so no caller
    // context reaches the IAM request.
    return mIAM.GetCertificate(sync::Background(), certType, issuer, serial);
}

void AlertProducers::SendAlert(const cloudprotocol::AlertItem& alert) { mAlerts.SendAlert(alert); }

void AlertProducers::SendAlert(const sync::Context& ctx, const cloudprotocol::AlertItem& alert)
{
    // The alert goes before the context here, matching the alerts component's argument order.
    mAlerts.SendAlert(alert, ctx);
}

nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> DownloaderCrypto::CreateSignContext()
{
    // Each call returns a new verifier that the caller owns through the unique_ptr.
    return mCrypt.CreateSignContext();
}

nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> DownloaderCrypto::ImportSessionKey(
    const sync::Context& ctx, const fcrypt::CryptoSessionKeyInfo& keyInfo)
{
    return mCrypt.ImportSessionKey(ctx, keyInfo);
}

void MonitoringProducers::SendMonitoringData(const cloudprotocol::MonitoringData& data)
{
    mMonitor.SendMonitoringData(data);
}

// The cursor string is written and read back through the database with no parsing or checking
// here.
nuverrors::Error StoreCursor::SetJournalCursor(const std::string& cursor) { return mDB.SetJournalCursor(cursor); }

nuverrors::Result<std::string> StoreCursor::GetJournalCursor() { return mDB.GetJournalCursor(); }

nuverrors::Error StatusHandlerLink::SendUnitStatus() { return mHandler.SendUnitStatus(); }

// ProcessDesiredStatus returns nothing, so problems while processing the desired status are not
// reported back through this call.
void StatusHandlerLink::ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus& status)
{
    mHandler.ProcessDesiredStatus(status);
}

nuverrors::Error StatusHandlerLink::ProcessRunStatus(const unitstatushandler::RunInstancesStatus& status)
{
    return mHandler.ProcessRunStatus(status);
}

void StatusHandlerLink::ProcessUpdateInstanceStatus(const std::vector<cloudprotocol::InstanceStatus>& statuses)
{
    mHandler.ProcessUpdateInstanceStatus(statuses);
}

nuverrors::Error CloudSender::SendUnitStatus(const cloudprotocol::UnitStatus& status)
{
    return mAMQP.SendUnitStatus(status);
}

// Update states travel as strings. These four methods neither parse nor check them.
nuverrors::Result<std::string> StoreUpdateState::GetFirmwareUpdateState() { return mDB.GetFirmwareUpdateState(); }

nuverrors::Result<std::string> StoreUpdateState::GetSoftwareUpdateState() { return mDB.GetSoftwareUpdateState(); }

nuverrors::Error StoreUpdateState::SetFirmwareUpdateState(const std::string& state)
{
    return mDB.SetFirmwareUpdateState(state);
}

nuverrors::Error StoreUpdateState::SetSoftwareUpdateState(const std::string& state)
{
    return mDB.SetSoftwareUpdateState(state);
}

namespace {

// Adapts a downloader result to the unit status handler's DownloadHandle. Holding a shared_ptr
// keeps the result alive for as long as this handle exists, whoever else drops their copy.
class DownloadResultHandle : public unitstatushandler::DownloadHandle {
public:
    explicit DownloadResultHandle(std::shared_ptr<downloader::DownloadResult> result) : mResult(std::move(result)) {}
    std::string GetFileName() override { return mResult->GetFileName(); }
    nuverrors::Result<image::FileInfo> Wait() override
    {
        // On a failed download NUV_TRY returns the error at once, so GetFileInfo is read only
        // after a successful wait.
        NUV_TRY(mResult->Wait());
        return mResult->GetFileInfo();
    }
    // The callback goes to the download result unchanged, and the downloader decides when it runs.
    void OnDone(std::function<void()> done) override { mResult->OnDone(std::move(done)); }

private:
    std::shared_ptr<downloader::DownloadResult> mResult;
};

} // namespace

nuverrors::Result<std::unique_ptr<unitstatushandler::DownloadHandle>> DownloaderLink::DownloadAndDecrypt(
    const sync::Context& ctx, const cloudprotocol::DecryptDataStruct& item,
    const json::List<cloudprotocol::CertificateChain>& chains, const json::List<cloudprotocol::Certificate>& certs)
{
    // The chains and certificates are copied into vectors whose element type is deduced from the
    // lists. A failed start returns its error before any handle is made.
    NUV_TRY_ASSIGN(auto result,
        mDownloader.DownloadAndDecrypt(ctx, item, std::vector(chains.begin(), chains.end()),
            std::vector(certs.begin(), certs.end())));
    return std::make_unique<DownloadResultHandle>(std::move(result));
}

nuverrors::Result<std::vector<unitstatushandler::LayerStatus>> SoftwareLink::GetLayersStatus()
{
    return mSM.GetLayersStatus();
}

nuverrors::Result<std::vector<unitstatushandler::ServiceStatus>> SoftwareLink::GetServicesStatus()
{
    return mSM.GetServicesStatus();
}

nuverrors::Error SoftwareLink::InstallLayer(const cloudprotocol::LayerInfo& layer) { return mSM.InstallLayer(layer); }

nuverrors::Error SoftwareLink::InstallService(const cloudprotocol::ServiceInfo& service)
{
    return mSM.InstallService(service);
}

nuverrors::Error SoftwareLink::RemoveLayer(const std::string& digest) { return mSM.RemoveLayer(digest); }

nuverrors::Error SoftwareLink::RemoveService(const std::string& serviceID) { return mSM.RemoveService(serviceID); }

nuverrors::Error SoftwareLink::RestoreLayer(const std::string& digest) { return mSM.RestoreLayer(digest); }

nuverrors::Error SoftwareLink::RestoreService(const std::string& serviceID) { return mSM.RestoreService(serviceID); }

nuverrors::Error SoftwareLink::RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances)
{
    return mSM.RunInstances(instances);
}

nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> FirmwareLink::GetStatus()
{
    return mController.GetStatus();
}

unitstatushandler::ComponentsUpdate FirmwareLink::UpdateComponents(
    const std::vector<cloudprotocol::ComponentInfo>& components)
{
    auto result = mController.UpdateComponents(components);
    // The statuses move into the unitstatushandler struct and the error is copied. A partial
    // status list can therefore arrive together with an error.
    return {.statuses = std::move(result.statuses), .err = result.err};
}

// The board configuration's joins: a check's failure keeps its error
// (ErrAlreadyInstalled among them) beside the version decoded so far.

unitstatushandler::BoardConfigVersion BoardConfigLink::CheckBoardConfig(const json::RawJSON& config)
{
    auto checked = mBoardConfig.CheckBoardConfig(config);
    return {.vendorVersion = std::move(checked.vendorVersion), .err = checked.err};
}

unitstatushandler::BoardConfigVersion BoardConfigLink::GetBoardConfigVersion(const json::RawJSON& config)
{
    auto version = mBoardConfig.GetBoardConfigVersion(config);
    return {.vendorVersion = std::move(version.vendorVersion), .err = version.err};
}

nuverrors::Result<cloudprotocol::BoardConfigStatus> BoardConfigLink::GetStatus() { return mBoardConfig.GetStatus(); }

nuverrors::Error BoardConfigLink::UpdateBoardConfig(const json::RawJSON& config)
{
    return mBoardConfig.UpdateBoardConfig(config);
}

nuverrors::Error SMBoardConfig::CheckBoardConfig(const nuvtypes::BoardConfig& cfg) { return mSM.CheckBoardConfig(cfg); }

nuverrors::Error SMBoardConfig::SetBoardConfig(const nuvtypes::BoardConfig& cfg) { return mSM.SetBoardConfig(cfg); }

nuverrors::Result<cryptutils::TLSConfig> SMClientCrypto::GetClientMutualTLSConfig(
    std::string_view certURL, std::string_view keyURL)
{
    // The views go straight to the crypto handler, so the strings they refer to only need to
    // outlive this call.
    return mCrypto.GetClientMutualTLSConfig(certURL, keyURL);
}

nuverrors::Error SMDispatch::GetSystemLog(const cloudprotocol::RequestSystemLog& request)
{
    return mSM.GetSystemLog(request);
}

nuverrors::Error SMDispatch::GetInstanceLog(const cloudprotocol::RequestServiceLog& request)
{
    return mSM.GetInstanceLog(request);
}

nuverrors::Error SMDispatch::GetInstanceCrashLog(const cloudprotocol::RequestServiceCrashLog& request)
{
    return mSM.GetInstanceCrashLog(request);
}

nuverrors::Error SMDispatch::InstanceStateAcceptance(const cloudprotocol::StateAcceptance& acceptance)
{
    return mSM.InstanceStateAcceptance(acceptance);
}

nuverrors::Error SMDispatch::SetInstanceState(const cloudprotocol::UpdateState& state)
{
    return mSM.SetInstanceState(state);
}

nuverrors::Error SMDispatch::OverrideEnvVars(const cloudprotocol::DecodedOverrideEnvVars& envVars)
{
    return mSM.OverrideEnvVars(envVars);
}

// The component update info is stored and loaded as whole vectors through the database.
nuverrors::Result<std::vector<nuvtypes::SystemComponent>> UMStore::GetComponentsUpdateInfo()
{
    return mDB.GetComponentsUpdateInfo();
}

nuverrors::Error UMStore::SetComponentsUpdateInfo(const std::vector<nuvtypes::SystemComponent>& components)
{
    return mDB.SetComponentsUpdateInfo(components);
}

nuverrors::Result<cryptutils::TLSConfig> UMServerCrypto::GetServerMutualTLSConfig(
    const std::string& certURL, const std::string& keyURL)
{
    return mCrypto.GetServerMutualTLSConfig(certURL, keyURL);
}

nuverrors::Result<std::string> FileServerURLs::TranslateURL(bool isLocal, const std::string& url)
{
    // isLocal and the URL go to the file server unchanged, and its translated URL or error comes
    // back as is.
    return mFileServer.TranslateURL(isLocal, url);
}

// The update scheduler server's joins.

nuverrors::Result<cryptutils::TLSConfig> ServerTLS::GetServerMutualTLSConfig(const std::string& certType)
{
    // Only while the server is built, at start-up, which a stop ends at once.
    NUV_TRY_ASSIGN(auto urls, mIAM.GetCertificate(sync::Background(), certType, {}, ""));
    // The certificate and key URLs from IAM go straight to the crypto handler. An error at either
    // step returns before any config is built.
    NUV_TRY_ASSIGN(auto tls, mCrypto.GetServerMutualTLSConfig(urls.certURL, urls.keyURL));
    // The TLS config is returned only when both the IAM lookup and the crypto step succeeded.
    return tls;
}

} // namespace nuv::communicationmanager::detail
