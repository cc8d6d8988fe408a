/*
 * Reads the daemon's configuration from one JSON file into the Config record. The json::Fields
 * specializations map each record's JSON keys to its members, and the explicit Record
 * instantiations compile the codec for every record here. New reads the file with a size cap and
 * refuses a top-level null. It then starts from Defaults, lays the file's keys over that record,
 * checks every path value for a NUL byte, and only then fills the paths still empty from
 * workingDir. Checking before deriving makes an error name the key the file gave, not a derived
 * value.
 */
#include "config/config.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "common/nuvtypes/fields.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::json {

using namespace nuv::config;

template <>
struct Fields<Crypt> {
    static constexpr auto value = std::make_tuple(Field("caCert", &Crypt::caCert),
        Field("tpmDevice", &Crypt::tpmDevice), Field("pkcs11Library", &Crypt::pkcs11Library));
};

template <>
struct Fields<Downloader> {
    static constexpr auto value = std::make_tuple(Field("downloadDir", &Downloader::downloadDir),
        Field("decryptDir", &Downloader::decryptDir),
        Field("maxConcurrentDownloads", &Downloader::maxConcurrentDownloads),
        Field("retryDelay", &Downloader::retryDelay), Field("maxRetryDelay", &Downloader::maxRetryDelay),
        Field("downloadPartLimit", &Downloader::downloadPartLimit));
};

// The rule keys sit directly in the monitor's object.
template <>
struct Fields<MonitorConfig> {
    // Embed puts the rule keys (ram, cpu, usedDisk and the others) at the monitor object's own
    // level, beside sendPeriod, instead of under a nested key of their own.
    static constexpr auto value = std::make_tuple(Embed(&MonitorConfig::alertRules),
        Field("sendPeriod", &MonitorConfig::sendPeriod), Field("pollPeriod", &MonitorConfig::pollPeriod),
        Field("workingDir", &MonitorConfig::workingDir), Field("storageDir", &MonitorConfig::storageDir));
};

template <>
struct Fields<Monitoring> {
    static constexpr auto value = std::make_tuple(Field("monitorConfig", &Monitoring::monitorConfig),
        Field("maxOfflineMessages", &Monitoring::maxOfflineMessages));
};

template <>
struct Fields<JournalAlerts> {
    static constexpr auto value = std::make_tuple(Field("filter", &JournalAlerts::filter),
        Field("serviceAlertPriority", &JournalAlerts::serviceAlertPriority),
        Field("systemAlertPriority", &JournalAlerts::systemAlertPriority));
};

template <>
struct Fields<Alerts> {
    static constexpr auto value = std::make_tuple(Field("journalAlerts", &Alerts::journalAlerts),
        Field("sendPeriod", &Alerts::sendPeriod), Field("maxMessageSize", &Alerts::maxMessageSize),
        Field("maxOfflineMessages", &Alerts::maxOfflineMessages));
};

template <>
struct Fields<Migration> {
    static constexpr auto value = std::make_tuple(Field("migrationPath", &Migration::migrationPath),
        Field("mergedMigrationPath", &Migration::mergedMigrationPath));
};

template <>
struct Fields<SMConfig> {
    static constexpr auto value = std::make_tuple(
        Field("smId", &SMConfig::smId), Field("serverUrl", &SMConfig::serverUrl), Field("isLocal", &SMConfig::isLocal));
};

template <>
struct Fields<SMController> {
    static constexpr auto value = std::make_tuple(
        Field("smList", &SMController::smList), Field("updateTtl", &SMController::updateTtl));
};

template <>
struct Fields<UMClientConfig> {
    static constexpr auto value = std::make_tuple(Field("umId", &UMClientConfig::umId),
        Field("priority", &UMClientConfig::priority), Field("isLocal", &UMClientConfig::isLocal));
};

template <>
struct Fields<UMController> {
    static constexpr auto value = std::make_tuple(Field("serverUrl", &UMController::serverUrl),
        Field("umClients", &UMController::umClients), Field("updateTtl", &UMController::updateTtl));
};

// Each section is a nested record, so a section given with only some keys is merged into the
// defaulted record key by key, and the keys it leaves out keep their defaults.
template <>
struct Fields<Config> {
    static constexpr auto value = std::make_tuple(Field("fcrypt", &Config::fcrypt),
        Field("certStorage", &Config::certStorage), Field("serviceDiscoveryUrl", &Config::serviceDiscoveryUrl),
        Field("iamServerUrl", &Config::iamServerUrl), Field("iamPublicServerUrl", &Config::iamPublicServerUrl),
        Field("fileServerUrl", &Config::fileServerUrl), Field("cmServerUrl", &Config::cmServerUrl),
        Field("downloader", &Config::downloader), Field("workingDir", &Config::workingDir),
        Field("boardConfigFile", &Config::boardConfigFile),
        Field("unitStatusSendTimeout", &Config::unitStatusSendTimeout), Field("monitoring", &Config::monitoring),
        Field("alerts", &Config::alerts), Field("migration", &Config::migration),
        Field("smController", &Config::smController), Field("umController", &Config::umController));
};

// Instantiated once here; the header declares the same instantiations extern, so other translation
// units link against these instead of compiling the codec again.
template struct Record<Crypt>;
template struct Record<Downloader>;
template struct Record<MonitorConfig>;
template struct Record<Monitoring>;
template struct Record<JournalAlerts>;
template struct Record<Alerts>;
template struct Record<Migration>;
template struct Record<SMConfig>;
template struct Record<SMController>;
template struct Record<UMClientConfig>;
template struct Record<UMController>;
template struct Record<Config>;

} // namespace nuv::json

namespace nuv::config {

namespace {

using namespace std::chrono_literals;

// Used only when certStorage is still empty after the file is read, so a relative value such as
// "cm" from the file stands as given.
constexpr auto cDefaultCertStorage = "/var/nuv/crypt/cm/";
constexpr auto cDefaultMigrationPath = "/usr/share/nuv/communicationmanager/migration";

} // namespace

// Sets only the defaults that do not depend on workingDir. New derives the path defaults after
// reading the file, because workingDir is only known then.
Config Defaults()
{
    Config cfg;
    cfg.unitStatusSendTimeout = 30s;
    cfg.alerts.sendPeriod = 10s;
    cfg.alerts.maxMessageSize = 65536;
    cfg.alerts.maxOfflineMessages = 25;
    cfg.monitoring.maxOfflineMessages = 25;
    cfg.downloader.maxConcurrentDownloads = 4;
    cfg.downloader.retryDelay = 60s;
    cfg.downloader.maxRetryDelay = 1800s;
    cfg.downloader.downloadPartLimit = 100;
    cfg.smController.updateTtl = 2592000s;
    cfg.umController.updateTtl = 2592000s;
    return cfg;
}

namespace {

// Every key of the file that names a file or directory. A NUL byte in one
// would cut it short for the kernel: "/srv/x\0/wd" reaches /srv/x.
nuverrors::Error checkPaths(const Config& cfg)
{
    // The values are pointers into cfg, so the list is valid only while cfg lives. The dotted keys
    // are used only to name the offending key in the error.
    std::vector<std::pair<std::string_view, const std::string*>> paths = {
        {"fcrypt.caCert", &cfg.fcrypt.caCert},
        {"fcrypt.tpmDevice", &cfg.fcrypt.tpmDevice},
        {"fcrypt.pkcs11Library", &cfg.fcrypt.pkcs11Library},
        {"downloader.downloadDir", &cfg.downloader.downloadDir},
        {"downloader.decryptDir", &cfg.downloader.decryptDir},
        {"workingDir", &cfg.workingDir},
        {"boardConfigFile", &cfg.boardConfigFile},
        {"migration.migrationPath", &cfg.migration.migrationPath},
        {"migration.mergedMigrationPath", &cfg.migration.mergedMigrationPath},
    };
    // The monitor's paths exist only when the file created a monitorConfig object; without one
    // there is nothing to check.
    if (const auto& mon = cfg.monitoring.monitorConfig) {
        paths.push_back({"monitoring.monitorConfig.workingDir", &mon->workingDir});
        paths.push_back({"monitoring.monitorConfig.storageDir", &mon->storageDir});
    }
    for (const auto& [key, value] : paths) {
        if (auto err = fs::CheckPath(*value); err) {
            // Only the first bad path in list order is reported. For example, the workingDir
            // "/srv/x\0/wd" gives: path "/srv/x\0/wd" contains a NUL byte at "workingDir".
            return nuverrors::Errorf("{} at \"{}\"", err.Text(), key);
        }
    }
    return {};
}

// An empty string from the file counts as not given, the same as an absent key, so it is replaced
// too.
void fillIfEmpty(std::string& value, std::string fallback)
{
    if (value.empty()) {
        value = std::move(fallback);
    }
}

} // namespace

nuverrors::Result<Config> New(const std::string& path)
{
    // A file larger than cMaxFileSize, or a device that never ends, fails here with a read error
    // before any parsing.
    auto text = fs::ReadFile(path, cMaxFileSize);
    if (!text) {
        return text.error();
    }

    // A document of null would leave the record untouched; it is no configuration.
    // Text that only starts like null is a syntax error like any other.
    if (json::Reader probe(*text); probe.Peek() == json::Reader::Kind::Null) {
        // ReadNull consumes the null and Finish demands that nothing follows it. With "null {}",
        // Finish fails at the '{'; with " null ", both pass and the type error is returned
        // instead.
        auto err = probe.ReadNull();
        if (!err) {
            err = probe.Finish();
        }
        return nuverrors::Wrap(err ? err : probe.TypeError("null", "object"));
    }

    // The file is laid over the defaults, so every key it leaves out keeps its default.
    Config cfg = Defaults();
    if (auto err = json::UnmarshalInto(*text, cfg); err) {
        return nuverrors::Wrap(err);
    }
    // Before deriving, so that the error names the key the file gave.
    if (auto err = checkPaths(cfg); err) {
        return err;
    }

    fillIfEmpty(cfg.certStorage, cDefaultCertStorage);
    // JoinPath cleans its result. An empty workingDir gives just "download", "/data/cm/" gives
    // "/data/cm/download", and "/w/../data//cm" gives "/data/cm/download".
    fillIfEmpty(cfg.downloader.downloadDir, fs::JoinPath(cfg.workingDir, "download"));
    fillIfEmpty(cfg.downloader.decryptDir, fs::JoinPath(cfg.workingDir, "decrypt"));
    fillIfEmpty(cfg.boardConfigFile, fs::JoinPath(cfg.workingDir, "nuv_board.cfg"));
    fillIfEmpty(cfg.migration.migrationPath, cDefaultMigrationPath);
    fillIfEmpty(cfg.migration.mergedMigrationPath, fs::JoinPath(cfg.workingDir, "migration"));
    // The monitor falls back to the top-level workingDir only when the file has a monitor section.
    // When both are empty, the monitor's workingDir stays empty.
    if (cfg.monitoring.monitorConfig) {
        fillIfEmpty(cfg.monitoring.monitorConfig->workingDir, cfg.workingDir);
    }

    return cfg;
}

} // namespace nuv::config
