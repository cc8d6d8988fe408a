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

// Tags set by the daemon's own producers; service managers bring their own.
inline constexpr std::string_view cAlertTagSystemAlert = "systemAlert";
inline constexpr std::string_view cAlertTagCoreAlert = "coreAlert";
inline constexpr std::string_view cAlertTagServiceInstanceAlert = "serviceInstanceAlert";
inline constexpr std::string_view cAlertTagSystemQuotaAlert = "systemQuotaAlert";
inline constexpr std::string_view cAlertTagDownloadProgress = "downloadProgressAlert";

struct SystemAlert {
    std::string message;

    bool operator==(const SystemAlert&) const = default;
};

struct CoreAlert {
    std::string coreComponent;
    std::string message;

    bool operator==(const CoreAlert&) const = default;
};

struct ServiceInstanceAlert {
    InstanceIdent ident;
    uint64_t nuvVersion = 0;
    std::string message;

    bool operator==(const ServiceInstanceAlert&) const = default;
};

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

struct DeviceAllocateAlert {
    InstanceIdent ident;
    std::string device;
    std::string message;

    bool operator==(const DeviceAllocateAlert&) const = default;
};

struct ResourceValidateError {
    std::string name;
    std::vector<std::string> errors;

    bool operator==(const ResourceValidateError&) const = default;
};

struct ResourceValidateAlert {
    std::vector<ResourceValidateError> resourcesErrors;

    bool operator==(const ResourceValidateAlert&) const = default;
};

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

struct AlertItem {
    json::Timestamp timestamp;
    std::string tag;
    AlertPayload payload;

    bool operator==(const AlertItem&) const = default;
};

// Body of "alerts".
using Alerts = std::vector<AlertItem>;

struct GlobalMonitoringData {
    uint64_t ram = 0;
    uint64_t cpu = 0; // percent
    uint64_t usedDisk = 0;
    uint64_t inTraffic = 0;
    uint64_t outTraffic = 0;

    bool operator==(const GlobalMonitoringData&) const = default;
};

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
    std::vector<InstanceMonitoringData> serviceInstances;

    bool operator==(const MonitoringData&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::SystemAlert> {
    static constexpr auto value = std::make_tuple(Field("message", &cloudprotocol::SystemAlert::message));
};

template <>
struct Fields<cloudprotocol::CoreAlert> {
    using T = cloudprotocol::CoreAlert;
    static constexpr auto value
        = std::make_tuple(Field("coreComponent", &T::coreComponent), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::ServiceInstanceAlert> {
    using T = cloudprotocol::ServiceInstanceAlert;
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("nuvVersion", &T::nuvVersion), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::SystemQuotaAlert> {
    using T = cloudprotocol::SystemQuotaAlert;
    static constexpr auto value = std::make_tuple(Field("parameter", &T::parameter), Field("value", &T::value));
};

template <>
struct Fields<cloudprotocol::InstanceQuotaAlert> {
    using T = cloudprotocol::InstanceQuotaAlert;
    static constexpr auto value
        = std::make_tuple(Embed(&T::ident), Field("parameter", &T::parameter), Field("value", &T::value));
};

template <>
struct Fields<cloudprotocol::DeviceAllocateAlert> {
    using T = cloudprotocol::DeviceAllocateAlert;
    static constexpr auto value
        = std::make_tuple(Embed(&T::ident), Field("device", &T::device), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::ResourceValidateError> {
    using T = cloudprotocol::ResourceValidateError;
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("error", &T::errors));
};

template <>
struct Fields<cloudprotocol::ResourceValidateAlert> {
    static constexpr auto value
        = std::make_tuple(Field("resourcesErrors", &cloudprotocol::ResourceValidateAlert::resourcesErrors));
};

template <>
struct Fields<cloudprotocol::DownloadAlert> {
    using T = cloudprotocol::DownloadAlert;
    static constexpr auto value = std::make_tuple(Field("targetType", &T::targetType),
        Field("targetId", &T::targetId), Field("targetNuvVersion", &T::targetNuvVersion),
        Field("targetVendorVersion", &T::targetVendorVersion), Field("message", &T::message),
        Field("progress", &T::progress), Field("url", &T::url), Field("downloadedBytes", &T::downloadedBytes),
        Field("totalBytes", &T::totalBytes));
};

// The payload's record follows from the tag (or, for tags of service managers,
// from the keys the payload holds), so the item has its own codec.
template <>
struct Codec<cloudprotocol::AlertItem> {
    static void Write(Writer& w, const cloudprotocol::AlertItem& v);
    static Error Read(Reader& r, cloudprotocol::AlertItem& v);
};

template <>
struct Fields<cloudprotocol::GlobalMonitoringData> {
    using T = cloudprotocol::GlobalMonitoringData;
    static constexpr auto value = std::make_tuple(Field("ram", &T::ram), Field("cpu", &T::cpu),
        Field("usedDisk", &T::usedDisk), Field("inTraffic", &T::inTraffic), Field("outTraffic", &T::outTraffic));
};

template <>
struct Fields<cloudprotocol::InstanceMonitoringData> {
    using T = cloudprotocol::InstanceMonitoringData;
    static constexpr auto value = std::make_tuple(Embed(&T::ident), Field("ram", &T::ram), Field("cpu", &T::cpu),
        Field("usedDisk", &T::usedDisk), Field("inTraffic", &T::inTraffic), Field("outTraffic", &T::outTraffic));
};

template <>
struct Fields<cloudprotocol::MonitoringData> {
    using T = cloudprotocol::MonitoringData;
    static constexpr auto value = std::make_tuple(Field("timestamp", &T::timestamp), Field("global", &T::global),
        Field("serviceInstances", &T::serviceInstances));
};

} // namespace nuv::json
