#include "communicationmanager/communicationmanager.hpp"

#include <filesystem>
#include <system_error>

#include <malloc.h>

#include "common/log/log.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "common/tpmkey/tpmkey.hpp"
#include "common/utils/fs/fs.hpp"
#include "communicationmanager/wiring.hpp"

namespace nuv::communicationmanager {

namespace stdfs = std::filesystem;

nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
    const config::Config& cfg, const Factories& factories, Hooks hooks)
{
    std::unique_ptr<CommunicationManager> cm(new CommunicationManager(std::move(hooks)));

    auto resetDir = [&](const config::Config& c) { return cm->mHooks.reset ? cm->mHooks.reset(c) : reset(c); };

    // Before anything in the working directory is touched: a second daemon ends here.
    NUV_TRY_ASSIGN(cm->mLock, WorkDirLock::Take(cfg.workingDir));

    // Only a store whose own content is broken is rebuilt from scratch, once:
    // the working directory holds nothing that the cloud cannot send again.
    // Any other failure (a full disk, a lock held elsewhere, a read-only file,
    // missing migration files) would fail the same way after the reset and
    // cost a good store, so it ends start-up with nothing deleted.
    auto db = factories.database(cfg);
    if (!db) {
        log::Errorf("Can't create DB: {}", db.error());
        if (!nuverrors::Is(db.error(), database::ErrBroken)) {
            return nuverrors::Wrap(db.error());
        }
        if (auto err = resetDir(cfg); err) {
            log::Errorf("Can't reset CM: {}", err);
        }
        // The reset took the lock file with the rest of the directory.
        if (auto err = cm->mLock.Renew(); err) {
            return nuverrors::Wrap(err);
        }
        db = factories.database(cfg);
        if (!db) {
            return nuverrors::Wrap(db.error());
        }
    }
    cm->mDB = std::move(*db);

    NUV_TRY_ASSIGN(cm->mAMQP, factories.amqp());
    cm->mCloudSender = std::make_unique<detail::CloudSender>(*cm->mAMQP);

    // Components that later steps build are added here, in start-up order; a
    // failing step returns its error and the destructor closes what was built.

    // The token defaults of key URLs that name none: a configured TPM device
    // that can't be opened ends start-up.
    if (!cfg.fcrypt.tpmDevice.empty()) {
        NUV_TRY_ASSIGN(cm->mDefaultTPMDevice, tpmkey::Device::Open(cfg.fcrypt.tpmDevice));
    }
    NUV_TRY_ASSIGN(cm->mCryptoContext,
        cryptutils::NewCryptoContext(
            cfg.fcrypt.caCert, {.pkcs11Library = cfg.fcrypt.pkcs11Library, .tpmDevice = cm->mDefaultTPMDevice}));

    NUV_TRY_ASSIGN(cm->mIAM, factories.iamClient(cfg, cm->mCloudSender.get(), *cm->mCryptoContext));

    cm->mIAMCertificates = std::make_unique<detail::IAMCertificates>(*cm->mIAM);
    cm->mCrypt = std::make_unique<fcrypt::CryptoHandler>(
        *cm->mIAMCertificates, *cm->mCryptoContext, cfg.serviceDiscoveryUrl);
    cm->mCloudCrypto = std::make_unique<detail::CloudCrypto>(*cm->mCrypt);
    cm->mCloudConnection = std::make_unique<detail::CloudConnection>(
        *cm->mAMQP, *cm->mCloudCrypto, cm->mIAM->GetSystemID());
    cm->mCryptSerials = std::make_unique<detail::CryptSerials>(*cm->mCrypt);
    cm->mCertificateHandler = std::make_unique<detail::IAMCertificateHandler>(*cm->mIAM, *cm->mCryptSerials);

    auto& clock = sync::DefaultClock();

    NUV_TRY_ASSIGN(cm->mAlerts, alerts::Alerts::New(*cm->mCloudSender, clock, AlertsOptions(cfg.alerts)));
    cm->mAlertProducers = std::make_unique<detail::AlertProducers>(*cm->mAlerts);

    if (cfg.alerts.journalAlerts) {
        cm->mStoreCursor = std::make_unique<detail::StoreCursor>(*cm->mDB);
        NUV_TRY_ASSIGN(
            cm->mJournalAlerts, journalalerts::JournalAlerts::New(nullptr, *cm->mStoreCursor, *cm->mAlertProducers,
                                    clock, JournalAlertsOptions(*cfg.alerts.journalAlerts)));
    }

    NUV_TRY_ASSIGN(cm->mMonitor,
        monitorcontroller::MonitorController::New(*cm->mCloudSender, clock, MonitorControllerOptions(cfg.monitoring)));
    cm->mMonitoringProducers = std::make_unique<detail::MonitoringProducers>(*cm->mMonitor);

    if (cfg.monitoring.monitorConfig) {
        NUV_TRY_ASSIGN(
            cm->mResourceMonitor, resourcemonitor::ResourceMonitor::New(*cm->mAlertProducers, *cm->mMonitoringProducers,
                                      nullptr, clock, ResourceMonitorOptions(*cfg.monitoring.monitorConfig)));
    }

    cm->mDownloaderCrypto = std::make_unique<detail::DownloaderCrypto>(*cm->mCrypt);
    NUV_TRY_ASSIGN(cm->mDownloader, downloader::Downloader::New("CM", *cm->mDownloaderCrypto, *cm->mAlertProducers,
                                        clock, DownloaderOptions(cfg)));

    // The file server, after the downloader; the URL translator of both controllers.
    NUV_TRY_ASSIGN(cm->mFileServer, fileserver::FileServer::New(FileServerOptions(cfg), clock));
    cm->mFileServerURLs = std::make_unique<detail::FileServerURLs>(*cm->mFileServer);

    // The service manager controller.
    cm->mSMClientCrypto = std::make_unique<detail::SMClientCrypto>(*cm->mCryptoContext);
    NUV_TRY_ASSIGN(cm->mSMController,
        smcontroller::Controller::New({*cm->mCloudSender, *cm->mAlertProducers, *cm->mMonitoringProducers,
                                          *cm->mFileServerURLs, *cm->mIAMCertificates, *cm->mSMClientCrypto},
            clock, SMControllerOptions(cfg)));
    cm->mSMDispatch = std::make_unique<detail::SMDispatch>(*cm->mSMController);
    cm->mSoftwareLink = std::make_unique<detail::SoftwareLink>(*cm->mSMController);

    // The update manager controller.
    cm->mUMStore = std::make_unique<detail::UMStore>(*cm->mDB);
    cm->mUMServerCrypto = std::make_unique<detail::UMServerCrypto>(*cm->mCryptoContext);
    NUV_TRY_ASSIGN(cm->mUMController,
        umcontroller::Controller::New(*cm->mUMStore, *cm->mFileServerURLs, *cm->mIAMCertificates, *cm->mUMServerCrypto,
            clock, UMControllerOptions(cfg)));

    cm->mUpdateStateStore = std::make_unique<detail::StoreUpdateState>(*cm->mDB);
    cm->mDownloaderLink = std::make_unique<detail::DownloaderLink>(*cm->mDownloader);
    cm->mFirmwareLink = std::make_unique<detail::FirmwareLink>(*cm->mUMController);
    // The board configuration, with the service manager controller as its client;
    // what the first reading of its file gives stays its own error state.
    cm->mSMBoardConfig = std::make_unique<detail::SMBoardConfig>(*cm->mSMController);
    cm->mBoardConfig = std::make_unique<boardconfig::Instance>(*cm->mSMBoardConfig, BoardConfigOptions(cfg));
    (void)cm->mBoardConfig->load();
    cm->mBoardConfigLink = std::make_unique<detail::BoardConfigLink>(*cm->mBoardConfig);
    NUV_TRY_ASSIGN(cm->mStatusHandler,
        unitstatushandler::Instance::New(*cm->mBoardConfigLink, *cm->mFirmwareLink, *cm->mSoftwareLink,
            *cm->mDownloaderLink, *cm->mUpdateStateStore, *cm->mCloudSender, clock, UnitStatusHandlerOptions(cfg)));
    cm->mStatusHandlerLink = std::make_unique<detail::StatusHandlerLink>(*cm->mStatusHandler);

    // The update scheduler server, after the unit status handler whose status queues it drains.
    cm->mServerTLS = std::make_unique<detail::ServerTLS>(*cm->mIAM, *cm->mCryptoContext);
    NUV_TRY_ASSIGN(cm->mCMServer, cmserver::CMServer::New(*cm->mStatusHandler, *cm->mServerTLS, CMServerOptions(cfg)));

    return cm;
}

CommunicationManager::CommunicationManager(Hooks hooks)
    : mHooks(std::move(hooks))
{
}

CommunicationManager::~CommunicationManager() { close(); }

template <class Ptr>
void CommunicationManager::closeOne(Ptr& component, std::string_view name)
{
    if (!component) {
        return;
    }
    (void)component->Close(); // the shutdown goes on whatever one component says
    component.reset();
    if (mHooks.closed) {
        mHooks.closed(name);
    }
}

MemoryTrim::MemoryTrim(sync::Clock& clock, sync::Duration period, std::function<void()> trim)
    : mPeriod(period)
    , mTrim(trim ? std::move(trim) : [] { malloc_trim(0); })
    , mTimer(clock, [this] {
        mTrim();
        (void)mTimer.Reset(mPeriod);
    })
{
    (void)mTimer.Reset(mPeriod);
}

void CommunicationManager::Start(const sync::Context& ctx, const LoopOptions& opts)
{
    mMemoryTrim
        = std::make_unique<MemoryTrim>(opts.clock != nullptr ? *opts.clock : sync::DefaultClock(), opts.memoryTrimPeriod);
    Handlers handlers {
        .status = *mStatusHandlerLink, .serviceManager = *mSMDispatch, .certificates = *mCertificateHandler};
    mConnectionLoop = std::jthread([this, ctx, handlers, opts] {
        // Taken once, on the loop's task: the IAM service may be slow to
        // answer, and the stop must cut the question. The list is never empty
        // (its last resort is the configured URL).
        auto urls = mCrypt->GetServiceDiscoveryURLs(ctx);
        handleConnection(ctx, *mCloudConnection, handlers, urls, opts);
    });
    mStatusLoop = std::jthread([this, ctx] {
        handleStatusChannels(ctx, mSMController->GetRunInstancesStatusChannel(),
            mSMController->GetUpdateInstancesStatusChannel(), *mStatusHandlerLink);
    });
}

void CommunicationManager::Stop()
{
    if (mAMQP) {
        mAMQP->Stop();
    }
    // A loop may be waiting in the update manager controller for managers that never come.
    if (mUMController) {
        mUMController->Stop();
    }
}

void CommunicationManager::Wait()
{
    if (mConnectionLoop.joinable()) {
        mConnectionLoop.join();
    }
    if (mStatusLoop.joinable()) {
        mStatusLoop.join();
    }
}

void CommunicationManager::close()
{
    // Never under a running loop, which may still call a component.
    Stop();
    Wait();
    mMemoryTrim.reset();
    // Shutdown order; the store goes last because others write to it while closing.
    // The crypto handler has nothing to close, but it must not outlive the IAM client.
    // The update scheduler server first, before the handler whose queues it drains.
    closeOne(mCMServer, "cmserver");
    mServerTLS.reset();
    // The handler waits for the update calls it has made, which end only
    // when the controllers close: mark it closed, so that what they answer
    // is dropped and the stored update resumes at the next start, and close
    // them (kept alive until the handler has finished).
    if (mStatusHandler) {
        mStatusHandler->MarkClosed();
    }
    if (mUMController) {
        mUMController->Close();
    }
    if (mSMController) {
        (void)mSMController->Close();
    }
    mStatusHandlerLink.reset();
    closeOne(mStatusHandler, "unitstatushandler");
    mBoardConfigLink.reset();
    mBoardConfig.reset();
    mSMBoardConfig.reset();
    mFirmwareLink.reset();
    mSoftwareLink.reset();
    mDownloaderLink.reset();
    mUpdateStateStore.reset();
    closeOne(mUMController, "umcontroller");
    mUMServerCrypto.reset();
    mUMStore.reset();
    mSMDispatch.reset();
    closeOne(mSMController, "smcontroller");
    mSMClientCrypto.reset();
    mFileServerURLs.reset();
    // The file server after the service manager controller.
    closeOne(mFileServer, "fileserver");
    closeOne(mResourceMonitor, "resourcemonitor");
    closeOne(mJournalAlerts, "journalalerts");
    closeOne(mAlerts, "alerts");
    closeOne(mMonitor, "monitorcontroller");
    closeOne(mDownloader, "downloader");
    mDownloaderCrypto.reset();
    mCertificateHandler.reset();
    mCryptSerials.reset();
    mCloudConnection.reset();
    mCloudCrypto.reset();
    mCrypt.reset();
    mIAMCertificates.reset();
    closeOne(mIAM, "iam");
    closeOne(mAMQP, "amqp");
    mCloudSender.reset();
    closeOne(mCryptoContext, "cryptocontext");
    closeOne(mDefaultTPMDevice, "tpmdevice");
    closeOne(mDB, "database");
    mLock.Release();
}

// The loops.

void handleConnection(const sync::Context& ctx, CloudLink& link, const Handlers& handlers,
    const std::vector<std::string>& urls, const LoopOptions& opts)
{
    auto& clock = opts.clock != nullptr ? *opts.clock : sync::DefaultClock();

    auto connect = [&]() -> nuverrors::Error {
        nuverrors::Error last;
        for (const auto& url : urls) {
            last = link.Connect(ctx, url);
            if (!last) {
                return {};
            }
            log::Warnf("Can't connect to SD: {}", last);
        }
        return nuverrors::Wrap(last);
    };
    auto onRetry = [](int, retryhelper::Duration delay, const nuverrors::Error& err) {
        log::Errorf("Can't establish connection: {}", err);
        log::Debugf("Retry connection in {}", nuvtypes::Duration(delay).String());
    };

    while (!ctx.Done()) {
        if (auto err = retryhelper::Retry(ctx, clock, opts.retry, connect, onRetry); err) {
            if (ctx.Done()) {
                break;
            }
        }
        if (auto err = handlers.status.SendUnitStatus(); err) {
            log::Errorf("Can't send unit status: {}", err);
        }
        handleMessages(ctx, link, handlers);
        if (auto err = link.Disconnect(); err) {
            log::Errorf("Disconnect error: {}", err);
        }
    }
}

void handleMessages(const sync::Context& ctx, CloudLink& link, const Handlers& handlers)
{
    for (;;) {
        // Looked up at every wait: each connection makes a new queue.
        auto msg = link.MessageChannel()->Recv(ctx);
        if (!msg) {
            return;
        }
        if (const auto* err = std::get_if<nuverrors::Error>(&*msg)) {
            log::Warnf("AMQP error: {}", *err);
            return;
        }
        if (auto err = processMessage(ctx, *msg, handlers); err) {
            log::Errorf("Error processing message: {}", err);
        }
    }
}

void handleStatusChannels(const sync::Context& ctx, sync::Chan<unitstatushandler::RunInstancesStatus>& runStatus,
    sync::Chan<std::vector<cloudprotocol::InstanceStatus>>& updateStatus, UnitStatusHandler& status)
{
    while (!ctx.Done()) {
        // Neither queue is ever closed: only the context ends the loop.
        (void)sync::Select(ctx,
            sync::OnRecv(updateStatus,
                [&](std::vector<cloudprotocol::InstanceStatus> statuses) {
                    status.ProcessUpdateInstanceStatus(statuses);
                }),
            sync::OnRecv(runStatus, [&](unitstatushandler::RunInstancesStatus run) {
                if (auto err = status.ProcessRunStatus(run); err) {
                    log::Errorf("Can't process run statusL {}", err);
                }
            }));
    }
}

namespace {

std::string bound(const std::optional<json::Timestamp>& t) { return t ? t->String() : "<nil>"; }

// One handler per kind from the cloud, found by the record the link delivers:
// a kind without one does not compile.

nuverrors::Error handle(
    const sync::Context&, const Handlers& handlers, const cloudprotocol::DecodedDesiredStatus& status)
{
    log::Info("Receive desired status message");
    handlers.status.ProcessDesiredStatus(status);
    return {};
}

nuverrors::Error handle(const sync::Context&, const Handlers& handlers, const cloudprotocol::RequestSystemLog& request)
{
    log::Info("Receive request system log message", {{"from", bound(request.from)}, {"till", bound(request.till)}});
    NUV_TRY(handlers.serviceManager.GetSystemLog(request));
    return {};
}

nuverrors::Error handle(const sync::Context&, const Handlers& handlers, const cloudprotocol::RequestServiceLog& request)
{
    log::Info("Receive request service log message",
        {{"serviceID", request.filter.serviceId}, {"from", bound(request.from)}, {"till", bound(request.till)}});
    NUV_TRY(handlers.serviceManager.GetInstanceLog(request));
    return {};
}

nuverrors::Error handle(
    const sync::Context&, const Handlers& handlers, const cloudprotocol::RequestServiceCrashLog& request)
{
    log::Info("Receive request service crash log message", {{"serviceID", request.filter.serviceId}});
    NUV_TRY(handlers.serviceManager.GetInstanceCrashLog(request));
    return {};
}

nuverrors::Error handle(
    const sync::Context&, const Handlers& handlers, const cloudprotocol::StateAcceptance& acceptance)
{
    log::Info(
        "Receive state acceptance message", {{"serviceID", acceptance.ident.serviceId}, {"result", acceptance.result}});
    NUV_TRY(handlers.serviceManager.InstanceStateAcceptance(acceptance));
    return {};
}

nuverrors::Error handle(const sync::Context&, const Handlers& handlers, const cloudprotocol::UpdateState& state)
{
    log::Info(
        "Receive update state message", {{"serviceID", state.ident.serviceId}, {"checksum", state.stateChecksum}});
    NUV_TRY(handlers.serviceManager.SetInstanceState(state));
    return {};
}

nuverrors::Error handle(
    const sync::Context&, const Handlers& handlers, const cloudprotocol::DecodedOverrideEnvVars& envVars)
{
    log::Info("Receive override env vars message");
    NUV_TRY(handlers.serviceManager.OverrideEnvVars(envVars));
    return {};
}

nuverrors::Error handle(const sync::Context& ctx, const Handlers& handlers,
    const cloudprotocol::RenewCertsNotificationWithPwd& notification)
{
    log::Info("Receive renew certificates notification message");
    NUV_TRY(handlers.certificates.RenewCertificatesNotification(ctx, notification));
    return {};
}

nuverrors::Error handle(const sync::Context& ctx, const Handlers& handlers, const cloudprotocol::IssuedUnitCerts& certs)
{
    log::Info("Receive issued unit certificates message");
    NUV_TRY(handlers.certificates.InstallCertificates(ctx, certs));
    return {};
}

// The link's errors end the dispatch before they get here.
nuverrors::Error handle(const sync::Context&, const Handlers&, const nuverrors::Error&)
{
    log::Warn("Receive unsupported amqp message: error");
    return {};
}

} // namespace

nuverrors::Error processMessage(const sync::Context& ctx, const amqphandler::Message& msg, const Handlers& handlers)
{
    return std::visit([&](const auto& record) { return handle(ctx, handlers, record); }, msg);
}

nuverrors::Error reset(const config::Config& cfg)
{
    log::Info("Cleanup working directory");

    if (cfg.workingDir.empty()) {
        return {};
    }
    // Before anything looks at the path: the guard below would see it cut at the NUL too.
    if (auto err = fs::CheckPath(cfg.workingDir); err) {
        return err;
    }

    auto cleaned = fs::CleanPath(cfg.workingDir);
    bool onlyParents = true;
    for (const auto& part : stdfs::path(cleaned)) {
        if (part != "..") {
            onlyParents = false;
            break;
        }
    }
    // Both the cleaned text and the path as given: a link followed by ".." reaches
    // the root through the file system although the text alone does not.
    auto isRoot = [](const stdfs::path& path) {
        std::error_code ec;
        auto abs = stdfs::absolute(path, ec);
        if (!ec) {
            abs = stdfs::weakly_canonical(abs, ec);
        }
        return !ec && !abs.empty() && abs == abs.root_path();
    };
    if (cleaned == "/" || cleaned == "." || onlyParents || isRoot(cleaned) || isRoot(cfg.workingDir)) {
        return nuverrors::Errorf("refusing to remove working directory {}", cfg.workingDir);
    }

    // A working directory on a partition of its own is emptied, not removed;
    // nothing mounted inside it is touched.
    return fs::RemoveTree(cleaned);
}

} // namespace nuv::communicationmanager
