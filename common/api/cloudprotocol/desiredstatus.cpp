/*
 * Gives every desired-status record its JSON field table, then compiles Record for each one here
 * to match the extern declarations in desiredstatus.hpp. The received DesiredStatus holds byte
 * fields. DecodedDesiredStatus holds lists of service, layer and component items, and each item
 * lists VersionInfo and DecryptDataStruct through Embed. DecryptDataStruct in turn nests
 * DecryptionInfo, which nests ReceiverInfo, and it also nests Signs. The three formatters at the
 * end build one-line log texts for these items.
 */
#include "common/api/cloudprotocol/desiredstatus.hpp"

#include <fmt/format.h>

#include "common/json/codec.hpp"

namespace nuv::json {

// The item tables name this record through Embed rather than Field, so it gets no key name of its
// own there.
template <>
struct Fields<cloudprotocol::VersionInfo> {
    using T = cloudprotocol::VersionInfo;
    static constexpr auto value = std::make_tuple(Field("nuvVersion", &T::nuvVersion),
        Field("vendorVersion", &T::vendorVersion), Field("description", &T::description));
};

template <>
struct Fields<cloudprotocol::ReceiverInfo> {
    using T = cloudprotocol::ReceiverInfo;
    static constexpr auto value = std::make_tuple(Field("serial", &T::serial), Field("issuer", &T::issuer));
};

template <>
struct Fields<cloudprotocol::DecryptionInfo> {
    using T = cloudprotocol::DecryptionInfo;
    // receiverInfo is an optional, yet unlike the optionals in DecryptDataStruct it carries no
    // OmitEmpty mark.
    static constexpr auto value = std::make_tuple(Field("blockAlg", &T::blockAlg), Field("blockIv", &T::blockIv),
        Field("blockKey", &T::blockKey), Field("asymAlg", &T::asymAlg), Field("receiverInfo", &T::receiverInfo));
};

template <>
struct Fields<cloudprotocol::Signs> {
    using T = cloudprotocol::Signs;
    static constexpr auto value = std::make_tuple(Field("chainName", &T::chainName), Field("alg", &T::alg),
        Field("value", &T::value), Field("trustedTimestamp", &T::trustedTimestamp),
        Field("ocspValues", &T::ocspValues));
};

template <>
struct Fields<cloudprotocol::DecryptDataStruct> {
    using T = cloudprotocol::DecryptDataStruct;
    // Only the two optionals are marked OmitEmpty; urls, both hashes and size always have an
    // entry.
    static constexpr auto value = std::make_tuple(Field("urls", &T::urls), Field("sha256", &T::sha256),
        Field("sha512", &T::sha512), Field("size", &T::size), Field("decryptionInfo", &T::decryptionInfo, OmitEmpty),
        Field("signs", &T::signs, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::ServiceInfo> {
    using T = cloudprotocol::ServiceInfo;
    // The three item tables share the same frame: VersionInfo first, id next, DecryptDataStruct
    // last. They differ only in the key between, which is providerId, digest or annotations.
    static constexpr auto value = std::make_tuple(
        Embed(&T::versionInfo), Field("id", &T::id), Field("providerId", &T::providerId), Embed(&T::decryptDataStruct));
};

template <>
struct Fields<cloudprotocol::LayerInfo> {
    using T = cloudprotocol::LayerInfo;
    static constexpr auto value = std::make_tuple(
        Embed(&T::versionInfo), Field("id", &T::id), Field("digest", &T::digest), Embed(&T::decryptDataStruct));
};

template <>
struct Fields<cloudprotocol::ComponentInfo> {
    using T = cloudprotocol::ComponentInfo;
    // annotations is RawJSON, so its text is kept as it came, and it is marked OmitEmpty.
    static constexpr auto value = std::make_tuple(Embed(&T::versionInfo), Field("id", &T::id),
        Field("annotations", &T::annotations, OmitEmpty), Embed(&T::decryptDataStruct));
};

template <>
struct Fields<cloudprotocol::InstanceInfo> {
    using T = cloudprotocol::InstanceInfo;
    static constexpr auto value = std::make_tuple(
        Field("serviceId", &T::serviceId), Field("subjectId", &T::subjectId), Field("numInstances", &T::numInstances));
};

template <>
struct Fields<cloudprotocol::TimeSlot> {
    using T = cloudprotocol::TimeSlot;
    // Both ends are nuvtypes::Time; this table only maps keys and puts no order between start and
    // finish.
    static constexpr auto value = std::make_tuple(Field("start", &T::start), Field("finish", &T::finish));
};

template <>
struct Fields<cloudprotocol::TimetableEntry> {
    using T = cloudprotocol::TimetableEntry;
    static constexpr auto value = std::make_tuple(Field("dayOfWeek", &T::dayOfWeek), Field("timeSlots", &T::timeSlots));
};

template <>
struct Fields<cloudprotocol::ScheduleRule> {
    using T = cloudprotocol::ScheduleRule;
    // type is a plain string here; the header's cForceSchedule, cTriggerSchedule and
    // cTimetableSchedule name its values.
    static constexpr auto value = std::make_tuple(
        Field("ttl", &T::ttl), Field("type", &T::type), Field("timetable", &T::timetable));
};

template <>
struct Fields<cloudprotocol::CertificateChain> {
    using T = cloudprotocol::CertificateChain;
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("fingerprints", &T::fingerprints));
};

template <>
struct Fields<cloudprotocol::Certificate> {
    using T = cloudprotocol::Certificate;
    static constexpr auto value = std::make_tuple(
        Field("fingerprint", &T::fingerprint), Field("certificate", &T::certificate));
};

template <>
struct Fields<cloudprotocol::DesiredStatus> {
    using T = cloudprotocol::DesiredStatus;
    // The seven byte fields are the enveloped parts. The two certificate lists are records in the
    // clear, and they are the only entries marked OmitEmpty.
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("services", &T::services), Field("layers", &T::layers), Field("instances", &T::instances),
        Field("components", &T::components), Field("fotaSchedule", &T::fotaSchedule),
        Field("sotaSchedule", &T::sotaSchedule), Field("certificateChains", &T::certificateChains, OmitEmpty),
        Field("certificates", &T::certificates, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::DecodedDesiredStatus> {
    using T = cloudprotocol::DecodedDesiredStatus;
    // Uses the same keys as DesiredStatus but in another order (components, layers, services). A
    // key added to either record needs its own entry in its own table.
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("components", &T::components), Field("layers", &T::layers), Field("services", &T::services),
        Field("instances", &T::instances), Field("fotaSchedule", &T::fotaSchedule),
        Field("sotaSchedule", &T::sotaSchedule), Field("certificateChains", &T::certificateChains, OmitEmpty),
        Field("certificates", &T::certificates, OmitEmpty));
};

// These come after every Fields specialization, because instantiating Record for a type needs that
// type's table already declared.
template struct Record<cloudprotocol::VersionInfo>;
template struct Record<cloudprotocol::ReceiverInfo>;
template struct Record<cloudprotocol::DecryptionInfo>;
template struct Record<cloudprotocol::Signs>;
template struct Record<cloudprotocol::DecryptDataStruct>;
template struct Record<cloudprotocol::ServiceInfo>;
template struct Record<cloudprotocol::LayerInfo>;
template struct Record<cloudprotocol::ComponentInfo>;
template struct Record<cloudprotocol::InstanceInfo>;
template struct Record<cloudprotocol::TimeSlot>;
template struct Record<cloudprotocol::TimetableEntry>;
template struct Record<cloudprotocol::ScheduleRule>;
template struct Record<cloudprotocol::CertificateChain>;
template struct Record<cloudprotocol::Certificate>;
template struct Record<cloudprotocol::DesiredStatus>;
template struct Record<cloudprotocol::DecodedDesiredStatus>;

} // namespace nuv::json

// Builds the whole line with fmt::format, then hands it to the inherited string_view formatter, so
// a width or fill given at the call site pads the whole line. The doubled braces print as literal
// braces. For example, id s1, vendorVersion 1.0, nuvVersion 3 and description d print as {id: s1,
// vendorVersion: 1.0 nuvVersion: 3, description: d}.
fmt::format_context::iterator fmt::formatter<nuv::cloudprotocol::ServiceInfo>::format(
    const nuv::cloudprotocol::ServiceInfo& v, fmt::format_context& ctx) const
{
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{id: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id, v.versionInfo.vendorVersion,
            v.versionInfo.nuvVersion, v.versionInfo.description),
        ctx);
}

// Same shape as the service line, with digest added after id; URLs, hashes and decryption data are
// left out.
fmt::format_context::iterator fmt::formatter<nuv::cloudprotocol::LayerInfo>::format(
    const nuv::cloudprotocol::LayerInfo& v, fmt::format_context& ctx) const
{
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{id: {}, digest: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id, v.digest,
            v.versionInfo.vendorVersion, v.versionInfo.nuvVersion, v.versionInfo.description),
        ctx);
}

fmt::format_context::iterator fmt::formatter<nuv::cloudprotocol::ComponentInfo>::format(
    const nuv::cloudprotocol::ComponentInfo& v, fmt::format_context& ctx) const
{
    // annotations.text is printed as the raw JSON text itself, braces included.
    return fmt::formatter<std::string_view>::format(
        fmt::format("{{id: {}, annotations: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id,
            v.annotations.text, v.versionInfo.vendorVersion, v.versionInfo.nuvVersion, v.versionInfo.description),
        ctx);
}
