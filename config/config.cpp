#include "config/config.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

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
    static constexpr auto value
        = std::make_tuple(Field("smList", &SMController::smList), Field("updateTtl", &SMController::updateTtl));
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

constexpr auto cDefaultCertStorage = "/var/nuv/crypt/cm/";
constexpr auto cDefaultMigrationPath = "/usr/share/nuv/communicationmanager/migration";

nuverrors::Result<std::string> readFile(const std::string& path)
{
    auto sysError = [&](std::string_view op, int err) {
        return nuverrors::Fail(nuverrors::Wrap(
            nuverrors::Plain(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)))));
    };

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return sysError("open", errno);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            close(fd);
            return sysError("read", err);
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

Config defaults()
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

void fillIfEmpty(std::string& value, std::string fallback)
{
    if (value.empty()) {
        value = std::move(fallback);
    }
}

} // namespace

nuverrors::Result<Config> New(const std::string& path)
{
    auto text = readFile(path);
    if (!text) {
        return nuverrors::Fail(text.error());
    }

    // A document of null would leave the record untouched; it is no configuration.
    // Text that only starts like null is a syntax error like any other.
    if (json::Reader probe(*text); probe.Peek() == json::Reader::Kind::Null) {
        auto err = probe.ReadNull();
        if (!err) {
            err = probe.Finish();
        }
        return nuverrors::Fail(nuverrors::Wrap(err ? err : probe.TypeError("null", "object")));
    }

    Config cfg = defaults();
    if (auto err = json::UnmarshalInto(*text, cfg); err) {
        return nuverrors::Fail(nuverrors::Wrap(err));
    }

    fillIfEmpty(cfg.certStorage, cDefaultCertStorage);
    fillIfEmpty(cfg.downloader.downloadDir, fs::JoinPath(cfg.workingDir, "download"));
    fillIfEmpty(cfg.downloader.decryptDir, fs::JoinPath(cfg.workingDir, "decrypt"));
    fillIfEmpty(cfg.boardConfigFile, fs::JoinPath(cfg.workingDir, "nuv_board.cfg"));
    fillIfEmpty(cfg.migration.migrationPath, cDefaultMigrationPath);
    fillIfEmpty(cfg.migration.mergedMigrationPath, fs::JoinPath(cfg.workingDir, "migration"));
    if (cfg.monitoring.monitorConfig) {
        fillIfEmpty(cfg.monitoring.monitorConfig->workingDir, cfg.workingDir);
    }

    return cfg;
}

} // namespace nuv::config
