// The desired status: what the cloud tells the unit to run, as received and as
// decoded after decryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/json/json.hpp"
#include "common/nuvtypes/nuvtypes.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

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
    json::List<std::string> ocspValues;

    bool operator==(const Signs&) const = default;
};

// Where to get an item's package and how to check and decrypt it.
struct DecryptDataStruct {
    json::List<std::string> urls;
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

// The most service instances a unit runs in all. Each instance is at least
// one process, and a service manager reports every one of them in a single
// run status, which gRPC takes up to 4 MiB: 10,000 stays well below the
// kernel's default of 32,768 process IDs and leaves each instance's status
// about 400 bytes of that message (identity, state checksum, run state and
// error text).
inline constexpr uint64_t cMaxUnitInstances = 10'000;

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
    json::List<TimeSlot> timeSlots;

    bool operator==(const TimetableEntry&) const = default;
};

inline constexpr std::string_view cForceSchedule = "force";
inline constexpr std::string_view cTriggerSchedule = "trigger";
inline constexpr std::string_view cTimetableSchedule = "timetable";

struct ScheduleRule {
    uint64_t ttl = 0; // seconds
    std::string type;
    json::List<TimetableEntry> timetable;

    bool operator==(const ScheduleRule&) const = default;
};

struct CertificateChain {
    std::string name;
    json::List<std::string> fingerprints;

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
    json::List<CertificateChain> certificateChains;
    json::List<Certificate> certificates;

    bool operator==(const DesiredStatus&) const = default;
};

// The desired status after decryption, as the unit status handler gets it.
// An in-memory record; its JSON form only serves diagnostics.
struct DecodedDesiredStatus {
    json::RawJSON boardConfig;
    json::List<ComponentInfo> components;
    json::List<LayerInfo> layers;
    json::List<ServiceInfo> services;
    json::List<InstanceInfo> instances;
    ScheduleRule fotaSchedule;
    ScheduleRule sotaSchedule;
    json::List<CertificateChain> certificateChains;
    json::List<Certificate> certificates;

    bool operator==(const DecodedDesiredStatus&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in desiredstatus.cpp.
extern template struct Record<cloudprotocol::VersionInfo>;
extern template struct Record<cloudprotocol::ReceiverInfo>;
extern template struct Record<cloudprotocol::DecryptionInfo>;
extern template struct Record<cloudprotocol::Signs>;
extern template struct Record<cloudprotocol::DecryptDataStruct>;
extern template struct Record<cloudprotocol::ServiceInfo>;
extern template struct Record<cloudprotocol::LayerInfo>;
extern template struct Record<cloudprotocol::ComponentInfo>;
extern template struct Record<cloudprotocol::InstanceInfo>;
extern template struct Record<cloudprotocol::TimeSlot>;
extern template struct Record<cloudprotocol::TimetableEntry>;
extern template struct Record<cloudprotocol::ScheduleRule>;
extern template struct Record<cloudprotocol::CertificateChain>;
extern template struct Record<cloudprotocol::Certificate>;
extern template struct Record<cloudprotocol::DesiredStatus>;
extern template struct Record<cloudprotocol::DecodedDesiredStatus>;

} // namespace nuv::json

// One-line log texts of the desired items; formatted out of line, so that this
// header needs only fmt/core.h.
template <>
struct fmt::formatter<nuv::cloudprotocol::ServiceInfo> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const nuv::cloudprotocol::ServiceInfo& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<nuv::cloudprotocol::LayerInfo> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const nuv::cloudprotocol::LayerInfo& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<nuv::cloudprotocol::ComponentInfo> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const nuv::cloudprotocol::ComponentInfo& v, fmt::format_context& ctx) const;
};
