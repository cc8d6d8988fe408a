// Overrides of service instances' environment variables and their statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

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
    std::vector<EnvVarInfo> envVars;

    bool operator==(const EnvVarsInstanceInfo&) const = default;
};

// The decrypted overrides, as the service manager controller gets them.
struct DecodedOverrideEnvVars {
    std::vector<EnvVarsInstanceInfo> overrideEnvVars;

    bool operator==(const DecodedOverrideEnvVars&) const = default;
};

struct EnvVarStatus {
    std::string id;
    std::string error; // why the override was not applied

    bool operator==(const EnvVarStatus&) const = default;
};

struct EnvVarsInstanceStatus {
    InstanceFilter filter;
    std::vector<EnvVarStatus> statuses;

    bool operator==(const EnvVarsInstanceStatus&) const = default;
};

// Body of "overrideEnvVarsStatus".
struct OverrideEnvVarsStatus {
    std::vector<EnvVarsInstanceStatus> overrideEnvVarsStatus;

    bool operator==(const OverrideEnvVarsStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::OverrideEnvVars> {
    static constexpr auto value
        = std::make_tuple(Field("overrideEnvVars", &cloudprotocol::OverrideEnvVars::overrideEnvVars));
};

template <>
struct Fields<cloudprotocol::EnvVarInfo> {
    using T = cloudprotocol::EnvVarInfo;
    static constexpr auto value
        = std::make_tuple(Field("id", &T::id), Field("variable", &T::variable), Field("ttl", &T::ttl));
};

template <>
struct Fields<cloudprotocol::EnvVarsInstanceInfo> {
    using T = cloudprotocol::EnvVarsInstanceInfo;
    static constexpr auto value = std::make_tuple(Embed(&T::filter), Field("envVars", &T::envVars));
};

template <>
struct Fields<cloudprotocol::DecodedOverrideEnvVars> {
    static constexpr auto value
        = std::make_tuple(Field("overrideEnvVars", &cloudprotocol::DecodedOverrideEnvVars::overrideEnvVars));
};

template <>
struct Fields<cloudprotocol::EnvVarStatus> {
    using T = cloudprotocol::EnvVarStatus;
    static constexpr auto value = std::make_tuple(Field("id", &T::id), Field("error", &T::error, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::EnvVarsInstanceStatus> {
    using T = cloudprotocol::EnvVarsInstanceStatus;
    static constexpr auto value = std::make_tuple(Embed(&T::filter), Field("statuses", &T::statuses));
};

template <>
struct Fields<cloudprotocol::OverrideEnvVarsStatus> {
    static constexpr auto value = std::make_tuple(
        Field("overrideEnvVarsStatus", &cloudprotocol::OverrideEnvVarsStatus::overrideEnvVarsStatus));
};

} // namespace nuv::json
