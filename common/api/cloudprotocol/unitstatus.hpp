// The unit status sent to the cloud, the item statuses the controllers report,
// and the records that name service instances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Item status texts.
inline constexpr std::string_view cPendingStatus = "pending";
inline constexpr std::string_view cDownloadingStatus = "downloading";
inline constexpr std::string_view cDownloadedStatus = "downloaded";
inline constexpr std::string_view cInstallingStatus = "installing";
inline constexpr std::string_view cInstalledStatus = "installed";
inline constexpr std::string_view cRemovingStatus = "removing";
inline constexpr std::string_view cRemovedStatus = "removed";
inline constexpr std::string_view cErrorStatus = "error";

// The key of one service instance.
struct InstanceIdent {
    std::string serviceId;
    std::string subjectId;
    uint64_t instance = 0;

    bool operator==(const InstanceIdent&) const = default;
};

// A selection of service instances; an absent subject or instance selects all.
struct InstanceFilter {
    std::string serviceId;
    std::optional<std::string> subjectId;
    std::optional<uint64_t> instance;

    bool operator==(const InstanceFilter&) const = default;
};

struct ErrorInfo {
    int64_t nuvCode = 0;
    int64_t exitCode = 0;
    std::string message;

    bool operator==(const ErrorInfo&) const = default;
};

struct BoardConfigStatus {
    std::string vendorVersion;
    std::string status;
    std::optional<ErrorInfo> errorInfo;

    bool operator==(const BoardConfigStatus&) const = default;
};

struct ServiceStatus {
    std::string id;
    uint64_t nuvVersion = 0;
    std::string status;
    std::optional<ErrorInfo> errorInfo;

    bool operator==(const ServiceStatus&) const = default;
};

struct LayerStatus {
    std::string id;
    uint64_t nuvVersion = 0;
    std::string digest;
    std::string status;
    std::optional<ErrorInfo> errorInfo;

    bool operator==(const LayerStatus&) const = default;
};

struct ComponentStatus {
    std::string id;
    uint64_t nuvVersion = 0;
    std::string vendorVersion;
    std::string status;
    std::optional<ErrorInfo> errorInfo;

    bool operator==(const ComponentStatus&) const = default;
};

struct InstanceStatus {
    InstanceIdent ident;
    uint64_t nuvVersion = 0;
    std::string stateChecksum;
    std::string runState;
    std::optional<ErrorInfo> errorInfo;

    bool operator==(const InstanceStatus&) const = default;
};

// Body of "unitStatus". An absent list was never filled and is written as null;
// a present one is written as a list, [] when it holds nothing (the services and
// components of a unit that has none, the instances of a run status without any).
// Layers are left out when there are none.
struct UnitStatus {
    std::optional<std::vector<BoardConfigStatus>> boardConfig;
    std::optional<std::vector<ServiceStatus>> services;
    std::vector<LayerStatus> layers;
    std::optional<std::vector<ComponentStatus>> components;
    std::optional<std::vector<InstanceStatus>> instances;
    std::optional<std::vector<std::string>> unitSubjects;

    bool operator==(const UnitStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::InstanceIdent> {
    using T = cloudprotocol::InstanceIdent;
    static constexpr auto value = std::make_tuple(
        Field("serviceId", &T::serviceId), Field("subjectId", &T::subjectId), Field("instance", &T::instance));
};

template <>
struct Fields<cloudprotocol::InstanceFilter> {
    using T = cloudprotocol::InstanceFilter;
    static constexpr auto value = std::make_tuple(Field("serviceId", &T::serviceId),
        Field("subjectId", &T::subjectId, OmitEmpty), Field("instance", &T::instance, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::ErrorInfo> {
    using T = cloudprotocol::ErrorInfo;
    static constexpr auto value = std::make_tuple(
        Field("nuvCode", &T::nuvCode), Field("exitCode", &T::exitCode), Field("message", &T::message, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::BoardConfigStatus> {
    using T = cloudprotocol::BoardConfigStatus;
    static constexpr auto value = std::make_tuple(Field("vendorVersion", &T::vendorVersion),
        Field("status", &T::status), Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::ServiceStatus> {
    using T = cloudprotocol::ServiceStatus;
    static constexpr auto value = std::make_tuple(Field("id", &T::id), Field("nuvVersion", &T::nuvVersion),
        Field("status", &T::status), Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::LayerStatus> {
    using T = cloudprotocol::LayerStatus;
    static constexpr auto value = std::make_tuple(Field("id", &T::id), Field("nuvVersion", &T::nuvVersion),
        Field("digest", &T::digest), Field("status", &T::status), Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::ComponentStatus> {
    using T = cloudprotocol::ComponentStatus;
    static constexpr auto value = std::make_tuple(Field("id", &T::id), Field("nuvVersion", &T::nuvVersion),
        Field("vendorVersion", &T::vendorVersion), Field("status", &T::status),
        Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::InstanceStatus> {
    using T = cloudprotocol::InstanceStatus;
    static constexpr auto value = std::make_tuple(Embed(&T::ident), Field("nuvVersion", &T::nuvVersion),
        Field("stateChecksum", &T::stateChecksum, OmitEmpty), Field("runState", &T::runState),
        Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::UnitStatus> {
    using T = cloudprotocol::UnitStatus;
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("services", &T::services), Field("layers", &T::layers, OmitEmpty), Field("components", &T::components),
        Field("instances", &T::instances), Field("unitSubjects", &T::unitSubjects));
};

} // namespace nuv::json
