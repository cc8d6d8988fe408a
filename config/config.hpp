// The daemon's configuration record, read once from one JSON file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::config {

using nuvtypes::Duration;

// Test printers show these records as their redacted JSON.
using json::PrintTo;

struct Crypt {
    std::string caCert;
    std::string tpmDevice;
    std::string pkcs11Library;

    bool operator==(const Crypt&) const = default;
};

struct Downloader {
    std::string downloadDir;
    std::string decryptDir;
    int64_t maxConcurrentDownloads = 0;
    Duration retryDelay;
    Duration maxRetryDelay;
    int64_t downloadPartLimit = 0;

    bool operator==(const Downloader&) const = default;
};

// Settings of the resource monitor; the alert rules sit directly in this object.
struct MonitorConfig {
    nuvtypes::ServiceAlertRules alertRules;
    Duration sendPeriod;
    Duration pollPeriod;
    std::string workingDir;
    std::string storageDir;

    bool operator==(const MonitorConfig&) const = default;
};

struct Monitoring {
    std::optional<MonitorConfig> monitorConfig;
    int64_t maxOfflineMessages = 0;

    bool operator==(const Monitoring&) const = default;
};

// Settings of the journal watcher.
struct JournalAlerts {
    json::List<std::string> filter;
    int64_t serviceAlertPriority = 0;
    int64_t systemAlertPriority = 0;

    bool operator==(const JournalAlerts&) const = default;
};

struct Alerts {
    std::optional<JournalAlerts> journalAlerts;
    Duration sendPeriod;
    int64_t maxMessageSize = 0;
    int64_t maxOfflineMessages = 0;

    bool operator==(const Alerts&) const = default;
};

struct Migration {
    std::string migrationPath;
    std::string mergedMigrationPath;

    bool operator==(const Migration&) const = default;
};

struct SMConfig {
    std::string smId;
    std::string serverUrl;
    bool isLocal = false;

    bool operator==(const SMConfig&) const = default;
};

struct SMController {
    json::List<SMConfig> smList;
    Duration updateTtl;

    bool operator==(const SMController&) const = default;
};

struct UMClientConfig {
    std::string umId;
    uint32_t priority = 0;
    bool isLocal = false;

    bool operator==(const UMClientConfig&) const = default;
};

struct UMController {
    std::string serverUrl;
    json::List<UMClientConfig> umClients;
    Duration updateTtl;

    bool operator==(const UMController&) const = default;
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

    bool operator==(const Config&) const = default;
};

// The largest configuration file read; a larger one (or an endless device) is refused.
inline constexpr size_t cMaxFileSize = 1 << 20;

// Reads the configuration file: defaults, then the file laid over them, then
// paths derived from workingDir. A path value holding a NUL byte is refused
// with an error naming its key.
nuverrors::Result<Config> New(const std::string& path);

// The record New starts from before it reads the file: every default set,
// no path derived yet.
Config Defaults();

} // namespace nuv::config

namespace nuv::json {

// Compiled in config.cpp.
extern template struct Record<config::Crypt>;
extern template struct Record<config::Downloader>;
extern template struct Record<config::MonitorConfig>;
extern template struct Record<config::Monitoring>;
extern template struct Record<config::JournalAlerts>;
extern template struct Record<config::Alerts>;
extern template struct Record<config::Migration>;
extern template struct Record<config::SMConfig>;
extern template struct Record<config::SMController>;
extern template struct Record<config::UMClientConfig>;
extern template struct Record<config::UMController>;
extern template struct Record<config::Config>;

} // namespace nuv::json
