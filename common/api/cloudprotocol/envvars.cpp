/*
 * Gives the environment-variable override records their field tables and compiles Record for each,
 * matching the extern declarations in envvars.hpp. The received record holds encrypted bytes. The
 * decoded one lists, for each instance filter, the variables with their ids and ttl. The status
 * side mirrors it with an id and error for each variable.
 */
#include "common/api/cloudprotocol/envvars.hpp"

#include "common/api/cloudprotocol/fields.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::OverrideEnvVars> {
    // Same key as DecodedOverrideEnvVars below: here it maps to bytes, there to the decoded list.
    static constexpr auto value = std::make_tuple(
        Field("overrideEnvVars", &cloudprotocol::OverrideEnvVars::overrideEnvVars));
};

template <>
struct Fields<cloudprotocol::EnvVarInfo> {
    using T = cloudprotocol::EnvVarInfo;
    static constexpr auto value = std::make_tuple(
        Field("id", &T::id), Field("variable", &T::variable), Field("ttl", &T::ttl));
};

template <>
struct Fields<cloudprotocol::EnvVarsInstanceInfo> {
    using T = cloudprotocol::EnvVarsInstanceInfo;
    // The filter's table comes from fields.hpp, which must be included before this use.
    static constexpr auto value = std::make_tuple(Embed(&T::filter), Field("envVars", &T::envVars));
};

template <>
struct Fields<cloudprotocol::DecodedOverrideEnvVars> {
    static constexpr auto value = std::make_tuple(
        Field("overrideEnvVars", &cloudprotocol::DecodedOverrideEnvVars::overrideEnvVars));
};

template <>
struct Fields<cloudprotocol::EnvVarStatus> {
    using T = cloudprotocol::EnvVarStatus;
    // error is marked OmitEmpty, while id always has an entry.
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

// Placed after every table, because each Record needs its Fields specialization declared first.
template struct Record<cloudprotocol::OverrideEnvVars>;
template struct Record<cloudprotocol::EnvVarInfo>;
template struct Record<cloudprotocol::EnvVarsInstanceInfo>;
template struct Record<cloudprotocol::DecodedOverrideEnvVars>;
template struct Record<cloudprotocol::EnvVarStatus>;
template struct Record<cloudprotocol::EnvVarsInstanceStatus>;
template struct Record<cloudprotocol::OverrideEnvVarsStatus>;

} // namespace nuv::json
