// Alerts and monitoring samples sent to the cloud.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

// Tags set by the daemon's own producers; service managers bring their own.
inline constexpr std::string_view cAlertTagSystemAlert = "systemAlert";
// Only the five tags here select a payload record by name, compared exactly; any other spelling
// goes to the guess from the payload's keys.
inline constexpr std::string_view cAlertTagCoreAlert = "coreAlert";
inline constexpr std::string_view cAlertTagServiceInstanceAlert = "serviceInstanceAlert";
inline constexpr std::string_view cAlertTagSystemQuotaAlert = "systemQuotaAlert";
inline constexpr std::string_view cAlertTagDownloadProgress = "downloadProgressAlert";

// Payload of the system alert tag, and also the fallback record when a payload's keys match no
// other alert.
struct SystemAlert {
    std::string message;

    bool operator==(const SystemAlert&) const = default;
};

// Chosen by its tag or, under other tags, by a coreComponent key once the download, device and
// quota keys are absent.
struct CoreAlert {
    std::string coreComponent;
    std::string message;

    bool operator==(const CoreAlert&) const = default;
};

// Under other tags, chosen when the payload has an ident key or nuvVersion but none of the keys
// that select the other alerts.
struct ServiceInstanceAlert {
    InstanceIdent ident;
    uint64_t nuvVersion = 0;
    std::string message;

    bool operator==(const ServiceInstanceAlert&) const = default;
};

// Under other tags, a parameter or value key without any ident key selects this record; with one,
// the instance variant below is chosen.
struct SystemQuotaAlert {
    std::string parameter;
    uint64_t value = 0;

    bool operator==(const SystemQuotaAlert&) const = default;
};

struct InstanceQuotaAlert {
    InstanceIdent ident;
    std::string parameter;
    uint64_t value = 0;

    bool operator==(const InstanceQuotaAlert&) const = default;
};

// Under other tags, a device key selects this record, ahead of the quota and ident checks.
struct DeviceAllocateAlert {
    InstanceIdent ident;
    std::string device;
    std::string message;

    bool operator==(const DeviceAllocateAlert&) const = default;
};

// The errors list is written under the key "error".
struct ResourceValidateError {
    std::string name;
    json::List<std::string> errors;

    bool operator==(const ResourceValidateError&) const = default;
};

// Under other tags, a resourcesErrors key selects this record before any other check.
struct ResourceValidateAlert {
    json::List<ResourceValidateError> resourcesErrors;

    bool operator==(const ResourceValidateAlert&) const = default;
};

// Under other tags, any one of its target, progress, url or byte-count keys selects it, but
// message alone does not. Progress and the byte counts are carried as text.
struct DownloadAlert {
    std::string targetType;
    std::string targetId;
    uint64_t targetNuvVersion = 0;
    std::string targetVendorVersion;
    std::string message;
    std::string progress;
    std::string url;
    std::string downloadedBytes;
    std::string totalBytes;

    bool operator==(const DownloadAlert&) const = default;
};

// No payload (an alert kind this build does not know) is written as null.
using AlertPayload = std::variant<std::monostate, SystemAlert, CoreAlert, ServiceInstanceAlert, SystemQuotaAlert,
    InstanceQuotaAlert, DeviceAllocateAlert, ResourceValidateAlert, DownloadAlert>;

// Read decodes timestamp and tag first and the payload last, from its saved text, so the three
// keys may come in any order.
struct AlertItem {
    json::Timestamp timestamp;
    std::string tag;
    AlertPayload payload;

    bool operator==(const AlertItem&) const = default;
};

// Body of "alerts".
using Alerts = json::List<AlertItem>;

struct GlobalMonitoringData {
    uint64_t ram = 0;
    uint64_t cpu = 0; // percent
    uint64_t usedDisk = 0;
    uint64_t inTraffic = 0;
    uint64_t outTraffic = 0;

    bool operator==(const GlobalMonitoringData&) const = default;
};

// The ident's keys sit in the same object as the figures, next to ram, cpu and the traffic counts.
struct InstanceMonitoringData {
    InstanceIdent ident;
    uint64_t ram = 0;
    uint64_t cpu = 0;
    uint64_t usedDisk = 0;
    uint64_t inTraffic = 0;
    uint64_t outTraffic = 0;

    bool operator==(const InstanceMonitoringData&) const = default;
};

// Body of "monitoringData".
struct MonitoringData {
    json::Timestamp timestamp;
    GlobalMonitoringData global;
    json::List<InstanceMonitoringData> serviceInstances;

    bool operator==(const MonitoringData&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// The payload's record follows from the tag (or, for tags of service managers,
// from the keys the payload holds), so the item has a hand-written form.
template <>
void Record<cloudprotocol::AlertItem>::Write(Writer& w, const cloudprotocol::AlertItem& v);
template <>
Error Record<cloudprotocol::AlertItem>::Read(Reader& r, cloudprotocol::AlertItem& v);

// Compiled in alerts.cpp.
extern template struct Record<cloudprotocol::SystemAlert>;
extern template struct Record<cloudprotocol::CoreAlert>;
extern template struct Record<cloudprotocol::ServiceInstanceAlert>;
extern template struct Record<cloudprotocol::SystemQuotaAlert>;
extern template struct Record<cloudprotocol::InstanceQuotaAlert>;
extern template struct Record<cloudprotocol::DeviceAllocateAlert>;
extern template struct Record<cloudprotocol::ResourceValidateError>;
extern template struct Record<cloudprotocol::ResourceValidateAlert>;
extern template struct Record<cloudprotocol::DownloadAlert>;
extern template struct Record<cloudprotocol::GlobalMonitoringData>;
extern template struct Record<cloudprotocol::InstanceMonitoringData>;
extern template struct Record<cloudprotocol::MonitoringData>;

} // namespace nuv::json
