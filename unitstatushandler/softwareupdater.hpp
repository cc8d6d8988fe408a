// What the unit status handler needs from the service managers: the item
// status records they report and the SoftwareUpdater contract. Kept apart so
// that the service manager controller builds without the orchestration.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"

namespace nuv::unitstatushandler {

// The result of running the desired instances on one service manager.
struct RunInstancesStatus {
    std::vector<std::string> UnitSubjects;
    std::vector<cloudprotocol::InstanceStatus> Instances;
    std::vector<cloudprotocol::ServiceStatus> ErrorServices; // services the service manager reports in error

    bool operator==(const RunInstancesStatus&) const = default;
};

// The cloud records plus Cached: an item that a service manager still keeps but no longer uses.
struct LayerStatus : cloudprotocol::LayerStatus {
    bool Cached = false;

    bool operator==(const LayerStatus&) const = default;
};

struct ServiceStatus : cloudprotocol::ServiceStatus {
    bool Cached = false;

    bool operator==(const ServiceStatus&) const = default;
};

// Test printers: the cloud record's redacted JSON, then Cached (the records
// of the cloud's printer would take these for their own).
inline void PrintTo(const LayerStatus& v, std::ostream* os)
{
    *os << json::MarshalRedacted<cloudprotocol::LayerStatus>(v) << " Cached=" << v.Cached;
}
inline void PrintTo(const ServiceStatus& v, std::ostream* os)
{
    *os << json::MarshalRedacted<cloudprotocol::ServiceStatus>(v) << " Cached=" << v.Cached;
}

// The service managers as the software update manager drives them (implemented
// by the service manager controller).
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    virtual nuverrors::Result<std::vector<LayerStatus>> GetLayersStatus() = 0;
    virtual nuverrors::Result<std::vector<ServiceStatus>> GetServicesStatus() = 0;
    virtual nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo& layer) = 0;
    virtual nuverrors::Error InstallService(const cloudprotocol::ServiceInfo& service) = 0;
    virtual nuverrors::Error RemoveLayer(const std::string& digest) = 0;
    virtual nuverrors::Error RemoveService(const std::string& serviceID) = 0;
    virtual nuverrors::Error RestoreLayer(const std::string& digest) = 0;
    virtual nuverrors::Error RestoreService(const std::string& serviceID) = 0;
    virtual nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances) = 0;
};

} // namespace nuv::unitstatushandler
