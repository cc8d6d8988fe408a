/*
 * Gives JSON field tables to the log request and push records and to the instance state records,
 * then compiles Record for each. All three request kinds carry logId, from and till. The two
 * service requests also embed the instance filter, and the state records embed InstanceIdent; both
 * of those tables come from fields.hpp.
 */
#include "common/api/cloudprotocol/logs.hpp"

#include "common/api/cloudprotocol/fields.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::RequestSystemLog> {
    using T = cloudprotocol::RequestSystemLog;
    static constexpr auto value = std::make_tuple(
        Field("logId", &T::logId), Field("from", &T::from), Field("till", &T::till));
};

template <>
struct Fields<cloudprotocol::RequestServiceLog> {
    using T = cloudprotocol::RequestServiceLog;
    // Same table as RequestServiceCrashLog below; a key changed here is not changed there.
    static constexpr auto value = std::make_tuple(
        Embed(&T::filter), Field("logId", &T::logId), Field("from", &T::from), Field("till", &T::till));
};

template <>
struct Fields<cloudprotocol::RequestServiceCrashLog> {
    using T = cloudprotocol::RequestServiceCrashLog;
    static constexpr auto value = std::make_tuple(
        Embed(&T::filter), Field("logId", &T::logId), Field("from", &T::from), Field("till", &T::till));
};

template <>
struct Fields<cloudprotocol::PushLog> {
    using T = cloudprotocol::PushLog;
    // Only logId always has an entry; partCount, part, data and error are each marked OmitEmpty.
    static constexpr auto value = std::make_tuple(Field("logId", &T::logId),
        Field("partCount", &T::partCount, OmitEmpty), Field("part", &T::part, OmitEmpty),
        Field("data", &T::data, OmitEmpty), Field("error", &T::error, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::UpdateState> {
    using T = cloudprotocol::UpdateState;
    // Identical to the NewState table below.
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("stateChecksum", &T::stateChecksum), Field("state", &T::state));
};

template <>
struct Fields<cloudprotocol::NewState> {
    using T = cloudprotocol::NewState;
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("stateChecksum", &T::stateChecksum), Field("state", &T::state));
};

template <>
struct Fields<cloudprotocol::StateRequest> {
    using T = cloudprotocol::StateRequest;
    // The JSON key is "default", which cannot be a C++ member name, so it maps to defaultState.
    static constexpr auto value = std::make_tuple(Embed(&T::ident), Field("default", &T::defaultState));
};

template <>
struct Fields<cloudprotocol::StateAcceptance> {
    using T = cloudprotocol::StateAcceptance;
    // Here the checksum key is "checksum", not the "stateChecksum" used by UpdateState and
    // NewState.
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("checksum", &T::checksum), Field("result", &T::result), Field("reason", &T::reason));
};

// These follow all the tables, because instantiating Record for a type needs its Fields
// specialization already declared.
template struct Record<cloudprotocol::RequestSystemLog>;
template struct Record<cloudprotocol::RequestServiceLog>;
template struct Record<cloudprotocol::RequestServiceCrashLog>;
template struct Record<cloudprotocol::PushLog>;
template struct Record<cloudprotocol::UpdateState>;
template struct Record<cloudprotocol::NewState>;
template struct Record<cloudprotocol::StateRequest>;
template struct Record<cloudprotocol::StateAcceptance>;

} // namespace nuv::json
