/*
 * Checks the mapping functions against a hand-filled configuration and against the defaults. The
 * first test gives every mapped key a distinct value and reads each one back from the matching
 * Options, so a swapped or dropped field fails an expectation. It also covers the clamp on the
 * part limit and how the decrypt directory becomes absolute. The second test compares the
 * configuration's defaults with default-constructed Options and pins the timings that no key
 * controls. The last two tests cover the controller client lists, their order and their flags.
 */
#include "communicationmanager/settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace nuv::communicationmanager {
namespace {

using namespace std::chrono_literals;

// Every key lands in its own field: distinct values show a swap.
TEST(Settings, EveryKeyReachesItsComponent)
{
    // The test starts from Defaults(), so any key left unset below still holds a valid value when
    // each mapping runs.
    auto cfg = config::Defaults();
    cfg.workingDir = "/data/cm";
    cfg.migration = {.migrationPath = "/usr/share/m", .mergedMigrationPath = "/data/cm/m"};
    cfg.iamPublicServerUrl = "127.0.0.1:8090";
    cfg.iamServerUrl = "127.0.0.1:8089";
    cfg.certStorage = "cm";
    cfg.alerts.sendPeriod = 7s;
    cfg.alerts.maxMessageSize = 1000;
    cfg.alerts.maxOfflineMessages = 3;
    // The journal and monitor settings are built as separate objects because their mapping
    // functions take those section types directly, not the whole Config.
    config::JournalAlerts journal;
    journal.filter = {"timeout", "disk"};
    journal.serviceAlertPriority = 4;
    journal.systemAlertPriority = 2;
    cfg.monitoring.maxOfflineMessages = 9;
    config::MonitorConfig monitor;
    // Thresholds of 60 and 80 with a 30s timeout are distinct values, so the whole-struct
    // comparison of alertRules further down catches a partial copy.
    monitor.alertRules.cpu = nuvtypes::AlertRule {.minTimeout = 30s, .minThreshold = 60, .maxThreshold = 80};
    monitor.sendPeriod = 5s;
    monitor.pollPeriod = 1s;
    monitor.workingDir = "/data";
    monitor.storageDir = "/storage";
    // The decrypt directory here is already absolute, so the expectation that it comes back as
    // "/data/dec" relies on an absolute path passing through unchanged.
    cfg.downloader = {.downloadDir = "/data/dl",
        .decryptDir = "/data/dec",
        .maxConcurrentDownloads = 2,
        .retryDelay = 3s,
        .maxRetryDelay = 90s,
        .downloadPartLimit = 40};
    cfg.fileServerUrl = "192.0.2.7:8092";
    cfg.cmServerUrl = "127.0.0.1:8094";

    auto db = DatabaseOptions(cfg);
    EXPECT_EQ(db.workingDir, "/data/cm");
    EXPECT_EQ(db.migrationPath, "/usr/share/m");
    EXPECT_EQ(db.mergedMigrationPath, "/data/cm/m");

    auto iam = IAMClientOptions(cfg);
    EXPECT_EQ(iam.iamPublicServerUrl, "127.0.0.1:8090");
    EXPECT_EQ(iam.iamServerUrl, "127.0.0.1:8089");
    EXPECT_EQ(iam.certStorage, "cm");

    auto alerts = AlertsOptions(cfg.alerts);
    EXPECT_EQ(alerts.sendPeriod, 7s);
    EXPECT_EQ(alerts.maxMessageSize, 1000);
    EXPECT_EQ(alerts.maxOfflineMessages, 3);

    auto watcher = JournalAlertsOptions(journal);
    EXPECT_EQ(watcher.filter, (std::vector<std::string> {"timeout", "disk"}));
    EXPECT_EQ(watcher.serviceAlertPriority, 4);
    EXPECT_EQ(watcher.systemAlertPriority, 2);

    EXPECT_EQ(MonitorControllerOptions(cfg.monitoring).maxOfflineMessages, 9);

    auto resources = ResourceMonitorOptions(monitor);
    EXPECT_EQ(resources.alertRules, monitor.alertRules);
    EXPECT_EQ(resources.sendPeriod, 5s);
    EXPECT_EQ(resources.pollPeriod, 1s);
    EXPECT_EQ(resources.workingDir, "/data");
    EXPECT_EQ(resources.storageDir, "/storage");

    auto downloads = DownloaderOptions(cfg);
    EXPECT_EQ(downloads.downloadDir, "/data/dl");
    EXPECT_EQ(downloads.decryptDir, "/data/dec");
    EXPECT_EQ(downloads.workingDir, "/data/cm");
    EXPECT_EQ(downloads.maxConcurrentDownloads, 2);
    EXPECT_EQ(downloads.retryDelay, 3s);
    EXPECT_EQ(downloads.maxRetryDelay, 90s);
    EXPECT_EQ(downloads.downloadPartLimit, 40u);
    // Without the clamp, -5 cast straight to unsigned would wrap to a value near the type's
    // maximum. With it, the result is 0.
    cfg.downloader.downloadPartLimit = -5;
    EXPECT_EQ(DownloaderOptions(cfg).downloadPartLimit, 0u);
    cfg.unitStatusSendTimeout = 11s;
    // An absolute path is set again so that the unit status handler and file server expectations
    // can compare against the literal string.
    cfg.downloader.decryptDir = "/data/cm/decrypt";
    cfg.umController.updateTtl = 12s;
    cfg.smController.updateTtl = 13s;
    auto status = UnitStatusHandlerOptions(cfg);
    EXPECT_EQ(status.unitStatusSendTimeout, 11s);
    EXPECT_EQ(status.decryptDir, "/data/cm/decrypt");
    EXPECT_EQ(status.workingDir, "/data/cm");
    EXPECT_EQ(status.firmwareUpdateTTL, 12s);
    EXPECT_EQ(status.softwareUpdateTTL, 13s);

    auto files = FileServerOptions(cfg);
    EXPECT_EQ(files.decryptDir, "/data/cm/decrypt");
    EXPECT_EQ(files.fileServerUrl, "192.0.2.7:8092");

    // A relative decrypt directory reaches all three in one absolute form.
    cfg.downloader.decryptDir = "decrypt";
    // The expected value is built from the working directory at this point. The test therefore
    // assumes nothing changes the current directory between this line and the three calls below.
    const auto absolute = std::filesystem::current_path().string() + "/decrypt";
    EXPECT_EQ(DownloaderOptions(cfg).decryptDir, absolute);
    EXPECT_EQ(UnitStatusHandlerOptions(cfg).decryptDir, absolute);
    EXPECT_EQ(FileServerOptions(cfg).decryptDir, absolute);

    auto scheduler = CMServerOptions(cfg);
    EXPECT_EQ(scheduler.cmServerUrl, "127.0.0.1:8094");
    EXPECT_EQ(scheduler.certStorage, "cm");

    cfg.boardConfigFile = "/data/cm/board.cfg";
    EXPECT_EQ(BoardConfigOptions(cfg).boardConfigFile, "/data/cm/board.cfg");
}

// The file's defaults and the components' own agree, and what the file does
// not hold keeps the fixed timings.
TEST(Settings, DefaultsMatchTheComponentsOwn)
{
    // Defaults() is compared field by field with default-constructed Options, so a change to
    // either side's default fails here, until the other side is changed to match.
    auto cfg = config::Defaults();

    auto alerts = AlertsOptions(cfg.alerts);
    alerts::Options alertsDefaults;
    EXPECT_EQ(alerts.sendPeriod, alertsDefaults.sendPeriod);
    EXPECT_EQ(alerts.maxMessageSize, alertsDefaults.maxMessageSize);
    EXPECT_EQ(alerts.maxOfflineMessages, alertsDefaults.maxOfflineMessages);
    // No configuration key maps to sendAlertTimeout, so this expectation checks the fixed 10s that
    // the alerts Options start with.
    EXPECT_EQ(alerts.sendAlertTimeout, 10s);

    auto monitor = MonitorControllerOptions(cfg.monitoring);
    EXPECT_EQ(monitor.maxOfflineMessages, monitorcontroller::Options {}.maxOfflineMessages);
    EXPECT_EQ(monitor.sendPeriod, 10s);

    // A value-initialized JournalAlerts is enough because only the timings that the mapping never
    // touches are checked.
    auto watcher = JournalAlertsOptions(config::JournalAlerts {});
    EXPECT_EQ(watcher.cursorStorePeriod, 10s);
    EXPECT_EQ(watcher.waitTimeout, 1s);

    EXPECT_EQ(IAMClientOptions(cfg).dialTimeout, 30s);
    // dialTimeout and busyTimeout have no key in the file, so these checks only hold the
    // components' fixed values.
    EXPECT_EQ(DatabaseOptions(cfg).busyTimeout, 60s);

    auto downloads = DownloaderOptions(cfg);
    downloader::Options downloadDefaults;
    EXPECT_EQ(downloads.maxConcurrentDownloads, downloadDefaults.maxConcurrentDownloads);
    EXPECT_EQ(downloads.retryDelay, downloadDefaults.retryDelay);
    EXPECT_EQ(downloads.maxRetryDelay, downloadDefaults.maxRetryDelay);
    EXPECT_EQ(downloads.downloadPartLimit, downloadDefaults.downloadPartLimit);
    EXPECT_EQ(downloads.statusPeriod, 30s);
    auto status = UnitStatusHandlerOptions(cfg);
    unitstatushandler::Options statusDefaults;
    EXPECT_EQ(status.unitStatusSendTimeout, statusDefaults.unitStatusSendTimeout);
    EXPECT_EQ(status.firmwareUpdateTTL, statusDefaults.firmwareUpdateTTL);
    EXPECT_EQ(status.softwareUpdateTTL, statusDefaults.softwareUpdateTTL);
    EXPECT_EQ(FileServerOptions(cfg).headerTimeout, 5s);
}

TEST(Settings, UpdateManagerController)
{
    auto cfg = config::Defaults();
    cfg.certStorage = "um";
    cfg.umController.serverUrl = ":8091";
    // The second client leaves isLocal out of its designated initializer, so it takes the member's
    // default. The later check expects false.
    cfg.umController.umClients = {{.umId = "um1", .priority = 5, .isLocal = true}, {.umId = "um2", .priority = 1}};

    auto opts = UMControllerOptions(cfg);
    EXPECT_EQ(opts.serverURL, ":8091");
    EXPECT_EQ(opts.certStorage, "um");
    // ASSERT stops the test before the indexed reads if the count is wrong, so umClients[1] is
    // never read past the end.
    ASSERT_EQ(opts.umClients.size(), 2u);
    EXPECT_EQ(opts.umClients[0].umID, "um1");
    EXPECT_EQ(opts.umClients[0].priority, 5u);
    EXPECT_TRUE(opts.umClients[0].isLocal);
    EXPECT_EQ(opts.umClients[1].umID, "um2");
    EXPECT_EQ(opts.umClients[1].priority, 1u);
    EXPECT_FALSE(opts.umClients[1].isLocal);
    // The file has no key for it: the fixed wait.
    EXPECT_EQ(opts.connectionTimeout, 300s);
}

TEST(Settings, ServiceManagerController)
{
    auto cfg = config::Defaults();
    cfg.certStorage = "sm";
    // Positional initialization fills smId, serverUrl and isLocal in that order. The whole-vector
    // comparison checks both order and content through SMSettings equality.
    cfg.smController.smList = {{"sm1", "localhost:5001", true}, {"sm2", "sm2.local:5001", false}};

    auto opts = SMControllerOptions(cfg);
    EXPECT_EQ(opts.certStorage, "sm");
    EXPECT_EQ(opts.smList, (std::vector<smcontroller::SMSettings> {
                               {"sm1", "localhost:5001", true}, {"sm2", "sm2.local:5001", false}}));
    // The file has no keys for them: the fixed timings.
    EXPECT_EQ(opts.connectTimeout, 60s);
    EXPECT_EQ(opts.callTimeout, 60s);
    EXPECT_EQ(opts.updateTimeout, 600s);
    EXPECT_EQ(opts.resubscribeDelay, 10s);
}

} // namespace
} // namespace nuv::communicationmanager
