// Overrides of service instances' environment variables and their statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

// Body of "overrideEnvVars" as received: CMS enveloped data for the unit's key.
struct OverrideEnvVars {
    std::vector<uint8_t> overrideEnvVars;

    bool operator==(const OverrideEnvVars&) const = default;
};

struct EnvVarInfo {
    std::string id;
    std::string variable;
    std::optional<json::Timestamp> ttl; // absent: no end

    bool operator==(const EnvVarInfo&) const = default;
};

struct EnvVarsInstanceInfo {
    InstanceFilter filter;
    json::List<EnvVarInfo> envVars;

    bool operator==(const EnvVarsInstanceInfo&) const = default;
};

// The decrypted overrides, as the service manager controller gets them.
struct DecodedOverrideEnvVars {
    json::List<EnvVarsInstanceInfo> overrideEnvVars;

    bool operator==(const DecodedOverrideEnvVars&) const = default;
};

struct EnvVarStatus {
    std::string id;
    std::string error; // why the override was not applied

    bool operator==(const EnvVarStatus&) const = default;
};

struct EnvVarsInstanceStatus {
    InstanceFilter filter;
    json::List<EnvVarStatus> statuses;

    bool operator==(const EnvVarsInstanceStatus&) const = default;
};

// Body of "overrideEnvVarsStatus".
struct OverrideEnvVarsStatus {
    json::List<EnvVarsInstanceStatus> overrideEnvVarsStatus;

    bool operator==(const OverrideEnvVarsStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in envvars.cpp.
extern template struct Record<cloudprotocol::OverrideEnvVars>;
extern template struct Record<cloudprotocol::EnvVarInfo>;
extern template struct Record<cloudprotocol::EnvVarsInstanceInfo>;
extern template struct Record<cloudprotocol::DecodedOverrideEnvVars>;
extern template struct Record<cloudprotocol::EnvVarStatus>;
extern template struct Record<cloudprotocol::EnvVarsInstanceStatus>;
extern template struct Record<cloudprotocol::OverrideEnvVarsStatus>;

} // namespace nuv::json
