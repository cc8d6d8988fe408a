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

// Test printers show these records as their redacted JSON.
using json::PrintTo;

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

// Body of "unitStatus". A list never filled is written as null; one filled with
// nothing as [] (the services and components of a unit that has none, the
// instances of a run status without any). Layers are left out when there are none.
struct UnitStatus {
    json::List<BoardConfigStatus> boardConfig;
    json::List<ServiceStatus> services;
    json::List<LayerStatus> layers;
    json::List<ComponentStatus> components;
    json::List<InstanceStatus> instances;
    json::List<std::string> unitSubjects;

    bool operator==(const UnitStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in unitstatus.cpp.
extern template struct Record<cloudprotocol::InstanceIdent>;
extern template struct Record<cloudprotocol::InstanceFilter>;
extern template struct Record<cloudprotocol::ErrorInfo>;
extern template struct Record<cloudprotocol::BoardConfigStatus>;
extern template struct Record<cloudprotocol::ServiceStatus>;
extern template struct Record<cloudprotocol::LayerStatus>;
extern template struct Record<cloudprotocol::ComponentStatus>;
extern template struct Record<cloudprotocol::InstanceStatus>;
extern template struct Record<cloudprotocol::UnitStatus>;

} // namespace nuv::json
