#include "communicationmanager/communicationmanager.hpp"

#include <filesystem>
#include <system_error>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::communicationmanager {

namespace stdfs = std::filesystem;

nuverrors::Result<std::unique_ptr<CommunicationManager>> newCommunicationManager(
    const config::Config& cfg, Factories factories, Hooks hooks)
{
    std::unique_ptr<CommunicationManager> cm(new CommunicationManager(std::move(hooks)));

    auto resetDir = [&](const config::Config& c) { return cm->mHooks.reset ? cm->mHooks.reset(c) : reset(c); };

    // Before anything in the working directory is touched: a second daemon ends here.
    auto lock = WorkDirLock::Take(cfg.workingDir);
    if (!lock) {
        return nuverrors::Fail(nuverrors::Wrap(lock.error()));
    }
    cm->mLock = std::move(*lock);

    // Only a store whose own content is broken is rebuilt from scratch, once:
    // the working directory holds nothing that the cloud cannot send again.
    // Any other failure (a full disk, a lock held elsewhere, a read-only file,
    // missing migration files) would fail the same way after the reset and
    // cost a good store, so it ends start-up with nothing deleted.
    auto db = factories.database(cfg);
    if (!db) {
        log::Errorf("Can't create DB: {}", db.error());
        if (!nuverrors::Is(db.error(), database::ErrBroken)) {
            return nuverrors::Fail(nuverrors::Wrap(db.error()));
        }
        if (auto err = resetDir(cfg); err) {
            log::Errorf("Can't reset CM: {}", err);
        }
        // The reset took the lock file with the rest of the directory.
        if (auto err = cm->mLock.Renew(); err) {
            return nuverrors::Fail(nuverrors::Wrap(err));
        }
        db = factories.database(cfg);
        if (!db) {
            return nuverrors::Fail(nuverrors::Wrap(db.error()));
        }
    }
    cm->mDB = std::move(*db);

    // Components that later steps build are added here, in start-up order; a
    // failing step returns its error and the destructor closes what was built.

    auto crypto = cryptutils::NewCryptoContext(cfg.fcrypt.caCert);
    if (!crypto) {
        return nuverrors::Fail(nuverrors::Wrap(crypto.error()));
    }
    cm->mCryptoContext = std::move(*crypto);

    auto iam = factories.iamClient(cfg, &cm->mCloudSender, *cm->mCryptoContext);
    if (!iam) {
        return nuverrors::Fail(nuverrors::Wrap(iam.error()));
    }
    cm->mIAM = std::move(*iam);

    cm->mIAMCertificates = std::make_unique<detail::IAMCertificates>(*cm->mIAM);
    cm->mCrypt = std::make_unique<fcrypt::CryptoHandler>(
        *cm->mIAMCertificates, *cm->mCryptoContext, cfg.serviceDiscoveryUrl);

    auto& clock = sync::DefaultClock();

    auto alerts = alerts::Alerts::New(cfg.alerts, cm->mCloudSender, clock);
    if (!alerts) {
        return nuverrors::Fail(nuverrors::Wrap(alerts.error()));
    }
    cm->mAlerts = std::move(*alerts);
    cm->mAlertProducers = std::make_unique<detail::AlertProducers>(*cm->mAlerts);

    if (cfg.alerts.journalAlerts) {
        cm->mStoreCursor = std::make_unique<detail::StoreCursor>(*cm->mDB);
        auto journal = journalalerts::JournalAlerts::New(
            *cfg.alerts.journalAlerts, nullptr, *cm->mStoreCursor, *cm->mAlertProducers, clock);
        if (!journal) {
            return nuverrors::Fail(nuverrors::Wrap(journal.error()));
        }
        cm->mJournalAlerts = std::move(*journal);
    }

    auto monitor = monitorcontroller::MonitorController::New(cfg, cm->mCloudSender, clock);
    if (!monitor) {
        return nuverrors::Fail(nuverrors::Wrap(monitor.error()));
    }
    cm->mMonitor = std::move(*monitor);
    cm->mMonitoringProducers = std::make_unique<detail::MonitoringProducers>(*cm->mMonitor);

    if (cfg.monitoring.monitorConfig) {
        auto resources = resourcemonitor::ResourceMonitor::New(*cfg.monitoring.monitorConfig,
            *cm->mAlertProducers, *cm->mMonitoringProducers, nullptr, clock);
        if (!resources) {
            return nuverrors::Fail(nuverrors::Wrap(resources.error()));
        }
        cm->mResourceMonitor = std::move(*resources);
    }

    return cm;
}

template <class T>
void CommunicationManager::closeOne(std::unique_ptr<T>& component, std::string_view name)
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

void CommunicationManager::close()
{
    // Shutdown order; the store goes last because others write to it while closing.
    // The crypto handler has nothing to close, but it must not outlive the IAM client.
    closeOne(mResourceMonitor, "resourcemonitor");
    closeOne(mJournalAlerts, "journalalerts");
    closeOne(mAlerts, "alerts");
    closeOne(mMonitor, "monitorcontroller");
    mCrypt.reset();
    mIAMCertificates.reset();
    closeOne(mIAM, "iam");
    closeOne(mCryptoContext, "cryptocontext");
    closeOne(mDB, "database");
    mLock.Release();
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
