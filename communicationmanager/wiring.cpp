#include "communicationmanager/wiring.hpp"

#include "common/log/log.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"

namespace nuv::communicationmanager::detail {

nuverrors::Error CloudSender::SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests)
{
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

nuverrors::Error CloudSender::SubscribeForConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer)
{
    return mAMQP.SubscribeForConnectionEvents(consumer);
}

nuverrors::Error CloudSender::UnsubscribeFromConnectionEvents(cloudprotocol::ConnectionEventsConsumer& consumer)
{
    return mAMQP.UnsubscribeFromConnectionEvents(consumer);
}

nuverrors::Result<std::vector<uint8_t>> CloudCrypto::DecryptMetadata(std::span<const uint8_t> der)
{
    return mCrypt.DecryptMetadata(der);
}

nuverrors::Result<cryptutils::TLSConfig> CloudCrypto::GetTLSConfig() { return mCrypt.GetTLSConfig(); }

CloudConnection::CloudConnection(amqphandler::AmqpHandler& amqp, amqphandler::LinkCrypto& crypto, std::string systemID)
    : mAMQP(amqp), mCrypto(crypto), mSystemID(std::move(systemID))
{
}

nuverrors::Error CloudConnection::Connect(const sync::Context& ctx, const std::string& url)
{
    return mAMQP.Connect(ctx, mCrypto, url, mSystemID);
}

nuverrors::Error CloudConnection::Disconnect() { return mAMQP.Disconnect(); }

std::shared_ptr<sync::Chan<amqphandler::Message>> CloudConnection::MessageChannel() { return mAMQP.MessageChannel(); }

nuverrors::Result<std::string> CryptSerials::GetCertSerial(const std::string& certURL)
{
    return mCrypt.GetCertSerial(certURL);
}

nuverrors::Error IAMCertificateHandler::RenewCertificatesNotification(
    const cloudprotocol::RenewCertsNotificationWithPwd& n)
{
    return mIAM.RenewCertificatesNotification(
        n.password, std::vector<cloudprotocol::RenewCertData>(n.certificates.begin(), n.certificates.end()));
}

nuverrors::Error IAMCertificateHandler::InstallCertificates(const cloudprotocol::IssuedUnitCerts& certs)
{
    return mIAM.InstallCertificates(
        std::vector<cloudprotocol::IssuedCertData>(certs.certificates.begin(), certs.certificates.end()), mProvider);
}

nuverrors::Result<cryptutils::CertificateURLs> IAMCertificates::GetCertificate(
    const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial)
{
    return mIAM.GetCertificate(certType, issuer, serial);
}

void AlertProducers::SendAlert(const cloudprotocol::AlertItem& alert) { mAlerts.SendAlert(alert); }

nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> DownloaderCrypto::CreateSignContext()
{
    return mCrypt.CreateSignContext();
}

nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> DownloaderCrypto::ImportSessionKey(
    const fcrypt::CryptoSessionKeyInfo& keyInfo)
{
    return mCrypt.ImportSessionKey(keyInfo);
}

void MonitoringProducers::SendMonitoringData(const cloudprotocol::MonitoringData& data)
{
    mMonitor.SendMonitoringData(data);
}

nuverrors::Error StoreCursor::SetJournalCursor(const std::string& cursor) { return mDB.SetJournalCursor(cursor); }

nuverrors::Result<std::string> StoreCursor::GetJournalCursor() { return mDB.GetJournalCursor(); }

nuverrors::Error NoUnitStatusHandler::SendUnitStatus()
{
    log::Debug("No unit status handler: no unit status sent");
    return {};
}

void NoUnitStatusHandler::ProcessDesiredStatus(const cloudprotocol::DecodedDesiredStatus&)
{
    log::Warn("No unit status handler: desired status dropped");
}

#define NUV_NO_SERVICE_MANAGER(name, type, what)                                                                       \
    nuverrors::Error NoServiceManager::name(const type&)                                                               \
    {                                                                                                                  \
        log::Warn("No service manager controller: " what " dropped");                                                  \
        return {};                                                                                                     \
    }

NUV_NO_SERVICE_MANAGER(GetSystemLog, cloudprotocol::RequestSystemLog, "system log request")
NUV_NO_SERVICE_MANAGER(GetInstanceLog, cloudprotocol::RequestServiceLog, "service log request")
NUV_NO_SERVICE_MANAGER(GetInstanceCrashLog, cloudprotocol::RequestServiceCrashLog, "crash log request")
NUV_NO_SERVICE_MANAGER(InstanceStateAcceptance, cloudprotocol::StateAcceptance, "state acceptance")
NUV_NO_SERVICE_MANAGER(SetInstanceState, cloudprotocol::UpdateState, "update state")
NUV_NO_SERVICE_MANAGER(OverrideEnvVars, cloudprotocol::DecodedOverrideEnvVars, "env vars override")

#undef NUV_NO_SERVICE_MANAGER

// The update scheduler server's joins.

nuverrors::Result<cryptutils::TLSConfig> ServerTLS::GetServerMutualTLSConfig(const std::string& certType)
{
    NUV_TRY_ASSIGN(auto urls, mIAM.GetCertificate(certType, {}, ""));
    NUV_TRY_ASSIGN(auto tls, mCrypto.GetServerMutualTLSConfig(urls.certURL, urls.keyURL));
    return tls;
}

nuverrors::Error NoUpdateHandler::StartFOTAUpdate() { return nuverrors::New("no firmware update ready to start"); }

nuverrors::Error NoUpdateHandler::StartSOTAUpdate() { return nuverrors::New("no software update ready to start"); }

} // namespace nuv::communicationmanager::detail
