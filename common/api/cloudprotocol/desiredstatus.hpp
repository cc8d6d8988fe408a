// The desired status: what the cloud tells the unit to run, as received and as
// decoded after decryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::cloudprotocol {

struct VersionInfo {
    uint64_t nuvVersion = 0;
    std::string vendorVersion;
    std::string description;

    bool operator==(const VersionInfo&) const = default;
};

// Names the certificate whose key decrypts the session key.
struct ReceiverInfo {
    std::string serial;
    std::vector<uint8_t> issuer;

    bool operator==(const ReceiverInfo&) const = default;
};

struct DecryptionInfo {
    std::string blockAlg;
    std::vector<uint8_t> blockIv;
    std::vector<uint8_t> blockKey; // encrypted for the unit
    std::string asymAlg;
    std::optional<ReceiverInfo> receiverInfo;

    bool operator==(const DecryptionInfo&) const = default;
};

struct Signs {
    std::string chainName;
    std::string alg;
    std::vector<uint8_t> value;
    std::string trustedTimestamp;
    std::vector<std::string> ocspValues;

    bool operator==(const Signs&) const = default;
};

// Where to get an item's package and how to check and decrypt it.
struct DecryptDataStruct {
    std::vector<std::string> urls;
    std::vector<uint8_t> sha256;
    std::vector<uint8_t> sha512;
    uint64_t size = 0;
    std::optional<DecryptionInfo> decryptionInfo;
    std::optional<Signs> signs;

    bool operator==(const DecryptDataStruct&) const = default;
};

struct ServiceInfo {
    VersionInfo versionInfo;
    std::string id;
    std::string providerId;
    DecryptDataStruct decryptDataStruct;

    bool operator==(const ServiceInfo&) const = default;
};

struct LayerInfo {
    VersionInfo versionInfo;
    std::string id;
    std::string digest;
    DecryptDataStruct decryptDataStruct;

    bool operator==(const LayerInfo&) const = default;
};

struct ComponentInfo {
    VersionInfo versionInfo;
    std::string id;
    json::RawJSON annotations; // handed to the update manager untouched
    DecryptDataStruct decryptDataStruct;

    bool operator==(const ComponentInfo&) const = default;
};

// How many instances of a service run for a subject.
struct InstanceInfo {
    std::string serviceId;
    std::string subjectId;
    uint64_t numInstances = 0;

    bool operator==(const InstanceInfo&) const = default;
};

struct TimeSlot {
    nuvtypes::Time start;
    nuvtypes::Time finish;

    bool operator==(const TimeSlot&) const = default;
};

struct TimetableEntry {
    uint64_t dayOfWeek = 0;
    std::vector<TimeSlot> timeSlots;

    bool operator==(const TimetableEntry&) const = default;
};

inline constexpr std::string_view cForceSchedule = "force";
inline constexpr std::string_view cTriggerSchedule = "trigger";
inline constexpr std::string_view cTimetableSchedule = "timetable";

struct ScheduleRule {
    uint64_t ttl = 0; // seconds
    std::string type;
    std::vector<TimetableEntry> timetable;

    bool operator==(const ScheduleRule&) const = default;
};

struct CertificateChain {
    std::string name;
    std::vector<std::string> fingerprints;

    bool operator==(const CertificateChain&) const = default;
};

struct Certificate {
    std::string fingerprint;
    std::vector<uint8_t> certificate; // DER

    bool operator==(const Certificate&) const = default;
};

// Body of "desiredStatus" as received: each bytes field is CMS enveloped data
// for the unit's key and is empty when the cloud left it out.
struct DesiredStatus {
    std::vector<uint8_t> boardConfig;
    std::vector<uint8_t> services;
    std::vector<uint8_t> layers;
    std::vector<uint8_t> instances;
    std::vector<uint8_t> components;
    std::vector<uint8_t> fotaSchedule;
    std::vector<uint8_t> sotaSchedule;
    std::vector<CertificateChain> certificateChains;
    std::vector<Certificate> certificates;

    bool operator==(const DesiredStatus&) const = default;
};

// The desired status after decryption, as the unit status handler gets it.
// An in-memory record; its JSON form only serves diagnostics.
struct DecodedDesiredStatus {
    json::RawJSON boardConfig;
    std::vector<ComponentInfo> components;
    std::vector<LayerInfo> layers;
    std::vector<ServiceInfo> services;
    std::vector<InstanceInfo> instances;
    ScheduleRule fotaSchedule;
    ScheduleRule sotaSchedule;
    std::vector<CertificateChain> certificateChains;
    std::vector<Certificate> certificates;

    bool operator==(const DecodedDesiredStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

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
    static constexpr auto value = std::make_tuple(Field("urls", &T::urls), Field("sha256", &T::sha256),
        Field("sha512", &T::sha512), Field("size", &T::size), Field("decryptionInfo", &T::decryptionInfo, OmitEmpty),
        Field("signs", &T::signs, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::ServiceInfo> {
    using T = cloudprotocol::ServiceInfo;
    static constexpr auto value = std::make_tuple(Embed(&T::versionInfo), Field("id", &T::id),
        Field("providerId", &T::providerId), Embed(&T::decryptDataStruct));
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
    static constexpr auto value = std::make_tuple(Embed(&T::versionInfo), Field("id", &T::id),
        Field("annotations", &T::annotations, OmitEmpty), Embed(&T::decryptDataStruct));
};

template <>
struct Fields<cloudprotocol::InstanceInfo> {
    using T = cloudprotocol::InstanceInfo;
    static constexpr auto value = std::make_tuple(Field("serviceId", &T::serviceId),
        Field("subjectId", &T::subjectId), Field("numInstances", &T::numInstances));
};

template <>
struct Fields<cloudprotocol::TimeSlot> {
    using T = cloudprotocol::TimeSlot;
    static constexpr auto value = std::make_tuple(Field("start", &T::start), Field("finish", &T::finish));
};

template <>
struct Fields<cloudprotocol::TimetableEntry> {
    using T = cloudprotocol::TimetableEntry;
    static constexpr auto value
        = std::make_tuple(Field("dayOfWeek", &T::dayOfWeek), Field("timeSlots", &T::timeSlots));
};

template <>
struct Fields<cloudprotocol::ScheduleRule> {
    using T = cloudprotocol::ScheduleRule;
    static constexpr auto value
        = std::make_tuple(Field("ttl", &T::ttl), Field("type", &T::type), Field("timetable", &T::timetable));
};

template <>
struct Fields<cloudprotocol::CertificateChain> {
    using T = cloudprotocol::CertificateChain;
    static constexpr auto value
        = std::make_tuple(Field("name", &T::name), Field("fingerprints", &T::fingerprints));
};

template <>
struct Fields<cloudprotocol::Certificate> {
    using T = cloudprotocol::Certificate;
    static constexpr auto value
        = std::make_tuple(Field("fingerprint", &T::fingerprint), Field("certificate", &T::certificate));
};

template <>
struct Fields<cloudprotocol::DesiredStatus> {
    using T = cloudprotocol::DesiredStatus;
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("services", &T::services), Field("layers", &T::layers), Field("instances", &T::instances),
        Field("components", &T::components), Field("fotaSchedule", &T::fotaSchedule),
        Field("sotaSchedule", &T::sotaSchedule), Field("certificateChains", &T::certificateChains, OmitEmpty),
        Field("certificates", &T::certificates, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::DecodedDesiredStatus> {
    using T = cloudprotocol::DecodedDesiredStatus;
    static constexpr auto value = std::make_tuple(Field("boardConfig", &T::boardConfig),
        Field("components", &T::components), Field("layers", &T::layers), Field("services", &T::services),
        Field("instances", &T::instances), Field("fotaSchedule", &T::fotaSchedule),
        Field("sotaSchedule", &T::sotaSchedule), Field("certificateChains", &T::certificateChains, OmitEmpty),
        Field("certificates", &T::certificates, OmitEmpty));
};

} // namespace nuv::json

// One-line log texts of the desired items.
template <>
struct fmt::formatter<nuv::cloudprotocol::ServiceInfo> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::cloudprotocol::ServiceInfo& v, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(
            fmt::format("{{id: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id,
                v.versionInfo.vendorVersion, v.versionInfo.nuvVersion, v.versionInfo.description),
            ctx);
    }
};

template <>
struct fmt::formatter<nuv::cloudprotocol::LayerInfo> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::cloudprotocol::LayerInfo& v, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(
            fmt::format("{{id: {}, digest: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id, v.digest,
                v.versionInfo.vendorVersion, v.versionInfo.nuvVersion, v.versionInfo.description),
            ctx);
    }
};

template <>
struct fmt::formatter<nuv::cloudprotocol::ComponentInfo> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::cloudprotocol::ComponentInfo& v, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(
            fmt::format("{{id: {}, annotations: {}, vendorVersion: {} nuvVersion: {}, description: {}}}", v.id,
                v.annotations.text, v.versionInfo.vendorVersion, v.versionInfo.nuvVersion,
                v.versionInfo.description),
            ctx);
    }
};
