// The daemon's configuration record, read once from one JSON file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::config {

using nuvtypes::Duration;

struct Crypt {
    std::string caCert;
    std::string tpmDevice;
    std::string pkcs11Library;
};

struct Downloader {
    std::string downloadDir;
    std::string decryptDir;
    int64_t maxConcurrentDownloads = 0;
    Duration retryDelay;
    Duration maxRetryDelay;
    int64_t downloadPartLimit = 0;
};

// Settings of the resource monitor; the alert rules sit directly in this object.
struct MonitorConfig {
    nuvtypes::ServiceAlertRules alertRules;
    Duration sendPeriod;
    Duration pollPeriod;
    std::string workingDir;
    std::string storageDir;
};

struct Monitoring {
    std::optional<MonitorConfig> monitorConfig;
    int64_t maxOfflineMessages = 0;
};

// Settings of the journal watcher.
struct JournalAlerts {
    std::vector<std::string> filter;
    int64_t serviceAlertPriority = 0;
    int64_t systemAlertPriority = 0;
};

struct Alerts {
    std::optional<JournalAlerts> journalAlerts;
    Duration sendPeriod;
    int64_t maxMessageSize = 0;
    int64_t maxOfflineMessages = 0;
};

struct Migration {
    std::string migrationPath;
    std::string mergedMigrationPath;
};

struct SMConfig {
    std::string smId;
    std::string serverUrl;
    bool isLocal = false;
};

struct SMController {
    std::vector<SMConfig> smList;
    Duration updateTtl;
};

struct UMClientConfig {
    std::string umId;
    uint32_t priority = 0;
    bool isLocal = false;
};

struct UMController {
    std::string serverUrl;
    std::vector<UMClientConfig> umClients;
    Duration updateTtl;
};

struct Config {
    Crypt fcrypt;
    std::string certStorage;
    std::string serviceDiscoveryUrl;
    std::string iamServerUrl;
    std::string iamPublicServerUrl;
    std::string fileServerUrl;
    std::string cmServerUrl;
    Downloader downloader;
    std::string workingDir;
    std::string boardConfigFile;
    Duration unitStatusSendTimeout;
    Monitoring monitoring;
    Alerts alerts;
    Migration migration;
    SMController smController;
    UMController umController;
};

// Reads the configuration file: defaults, then the file laid over them, then
// paths derived from workingDir.
nuverrors::Result<Config> New(const std::string& path);

} // namespace nuv::config
