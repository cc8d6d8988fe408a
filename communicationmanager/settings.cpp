/*
 * Builds each component's Options from the parsed configuration. Every function default-constructs
 * the component's Options, copies the matching keys over and returns it by value, so any field not
 * assigned here keeps the value the Options type starts with. Durations go through Std() to become
 * standard durations. Client lists are rebuilt entry by entry in their original order. The decrypt
 * directory goes through one helper, so the downloader, unit status handler and file server all
 * get the same absolute path. None of the functions keeps state, so they can be called any number
 * of times and in any order.
 */
#include "communicationmanager/settings.hpp"

#include <algorithm>

#include "common/utils/fs/fs.hpp"

namespace nuv::communicationmanager {

namespace {

// Resolved once, for all who meet it: the downloader names its files by it,
// the managers and the file server compare those names with it.
std::string decryptDir(const config::Config& cfg) { return fs::AbsolutePath(cfg.downloader.decryptDir); }

} // namespace

database::Options DatabaseOptions(const config::Config& cfg)
{
    database::Options opts;
    opts.workingDir = cfg.workingDir;
    opts.migrationPath = cfg.migration.migrationPath;
    opts.mergedMigrationPath = cfg.migration.mergedMigrationPath;
    return opts;
}

iamclient::Options IAMClientOptions(const config::Config& cfg)
{
    iamclient::Options opts;
    opts.iamPublicServerUrl = cfg.iamPublicServerUrl;
    opts.iamServerUrl = cfg.iamServerUrl;
    opts.certStorage = cfg.certStorage;
    return opts;
}

alerts::Options AlertsOptions(const config::Alerts& cfg)
{
    alerts::Options opts;
    // sendPeriod is converted with Std(). sendAlertTimeout is never assigned, so it keeps the
    // alerts::Options initial value.
    opts.sendPeriod = cfg.sendPeriod.Std();
    opts.maxMessageSize = cfg.maxMessageSize;
    opts.maxOfflineMessages = cfg.maxOfflineMessages;
    return opts;
}

journalalerts::Options JournalAlertsOptions(const config::JournalAlerts& cfg)
{
    journalalerts::Options opts;
    // The filter is copied element by element with assign(), so the configuration's container type
    // need not match opts.filter. The entries stay in order, and an empty filter gives an empty
    // list.
    opts.filter.assign(cfg.filter.begin(), cfg.filter.end());
    opts.serviceAlertPriority = cfg.serviceAlertPriority;
    opts.systemAlertPriority = cfg.systemAlertPriority;
    return opts;
}

monitorcontroller::Options MonitorControllerOptions(const config::Monitoring& cfg)
{
    monitorcontroller::Options opts;
    opts.maxOfflineMessages = cfg.maxOfflineMessages;
    return opts;
}

resourcemonitor::Options ResourceMonitorOptions(const config::MonitorConfig& cfg)
{
    resourcemonitor::Options opts;
    opts.alertRules = cfg.alertRules;
    opts.sendPeriod = cfg.sendPeriod.Std();
    opts.pollPeriod = cfg.pollPeriod.Std();
    opts.workingDir = cfg.workingDir;
    opts.storageDir = cfg.storageDir;
    return opts;
}

downloader::Options DownloaderOptions(const config::Config& cfg)
{
    downloader::Options opts;
    opts.downloadDir = cfg.downloader.downloadDir;
    // A relative value such as "decrypt" comes out as the process's current directory joined with
    // "/decrypt", which is what the tests expect.
    opts.decryptDir = decryptDir(cfg);
    opts.workingDir = cfg.workingDir;
    opts.maxConcurrentDownloads = cfg.downloader.maxConcurrentDownloads;
    opts.retryDelay = cfg.downloader.retryDelay.Std();
    opts.maxRetryDelay = cfg.downloader.maxRetryDelay.Std();
    // Out of range stays out of range (the space allocator refuses more than 100), without wrapping.
    opts.downloadPartLimit = static_cast<unsigned>(std::clamp<int64_t>(cfg.downloader.downloadPartLimit, 0, 1000));
    // By here downloadPartLimit is within 0..1000. For example, 40 stays 40, -5 becomes 0 and 5000
    // becomes 1000. The clamp runs in int64_t before the unsigned cast, so a negative value can
    // never turn into a huge unsigned number.
    return opts;
}

unitstatushandler::Options UnitStatusHandlerOptions(const config::Config& cfg)
{
    unitstatushandler::Options opts;
    opts.unitStatusSendTimeout = cfg.unitStatusSendTimeout.Std();
    opts.decryptDir = decryptDir(cfg);
    opts.workingDir = cfg.workingDir;
    // The firmware TTL comes from the umController section and the software TTL from the
    // smController section.
    opts.firmwareUpdateTTL = cfg.umController.updateTtl.Std();
    opts.softwareUpdateTTL = cfg.smController.updateTtl.Std();
    return opts;
}

umcontroller::Options UMControllerOptions(const config::Config& cfg)
{
    umcontroller::Options opts;
    opts.serverURL = cfg.umController.serverUrl;
    // Each client entry becomes one umClients element, in the same order, with umId carried into
    // the field umID. An empty client list leaves umClients empty.
    for (const auto& client : cfg.umController.umClients) {
        opts.umClients.push_back({.umID = client.umId, .priority = client.priority, .isLocal = client.isLocal});
    }
    opts.certStorage = cfg.certStorage;
    return opts;
}

smcontroller::Options SMControllerOptions(const config::Config& cfg)
{
    smcontroller::Options opts;
    opts.certStorage = cfg.certStorage;
    for (const auto& sm : cfg.smController.smList) {
        // smList is appended to in configuration order. Duplicate smId values are copied as they
        // are, with no check.
        opts.smList.push_back({.smId = sm.smId, .serverUrl = sm.serverUrl, .isLocal = sm.isLocal});
    }
    return opts;
}

// The file server and the update scheduler server.

fileserver::Options FileServerOptions(const config::Config& cfg)
{
    fileserver::Options opts;
    opts.decryptDir = decryptDir(cfg);
    opts.fileServerUrl = cfg.fileServerUrl;
    return opts;
}

cmserver::Options CMServerOptions(const config::Config& cfg)
{
    cmserver::Options opts;
    opts.cmServerUrl = cfg.cmServerUrl;
    opts.certStorage = cfg.certStorage;
    return opts;
}

// The board configuration.

boardconfig::Options BoardConfigOptions(const config::Config& cfg) { return boardconfig::Options {cfg.boardConfigFile}; }

} // namespace nuv::communicationmanager
