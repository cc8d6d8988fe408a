/*
 * Gives the unit status records and their item statuses their JSON keys, and compiles the JSON
 * record code for them and for the two instance-naming records. Each Fields entry pairs a key with
 * a member. Members marked OmitEmpty lose their key when empty. The others are always listed, so a
 * missing optional error drops its key, while the status lists stay in the output.
 */
#include "common/api/cloudprotocol/unitstatus.hpp"

#include "common/api/cloudprotocol/fields.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::ErrorInfo> {
    using T = cloudprotocol::ErrorInfo;
    // The message key drops out when the text is empty; the two codes carry no OmitEmpty, so a
    // zero is still written.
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
    // The ident is passed through Embed, not Field, and has no key string of its own, unlike every
    // other member here.
    static constexpr auto value = std::make_tuple(Embed(&T::ident), Field("nuvVersion", &T::nuvVersion),
        Field("stateChecksum", &T::stateChecksum, OmitEmpty), Field("runState", &T::runState),
        Field("errorInfo", &T::errorInfo, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::UnitStatus> {
    using T = cloudprotocol::UnitStatus;
    // Only layers carries OmitEmpty, so a unit with no layers has no "layers" key. The other five
    // lists are written either way, as null or [], which tells a list never filled apart from an
    // empty one.
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("services", &T::services), Field("layers", &T::layers, OmitEmpty), Field("components", &T::components),
        Field("instances", &T::instances), Field("unitSubjects", &T::unitSubjects));
};

// InstanceIdent and InstanceFilter get no Fields specialization in this file but are instantiated
// here alongside the others, matching the extern declarations in the header.
template struct Record<cloudprotocol::InstanceIdent>;
template struct Record<cloudprotocol::InstanceFilter>;
template struct Record<cloudprotocol::ErrorInfo>;
template struct Record<cloudprotocol::BoardConfigStatus>;
template struct Record<cloudprotocol::ServiceStatus>;
template struct Record<cloudprotocol::LayerStatus>;
template struct Record<cloudprotocol::ComponentStatus>;
template struct Record<cloudprotocol::InstanceStatus>;
template struct Record<cloudprotocol::UnitStatus>;

} // namespace nuv::json
