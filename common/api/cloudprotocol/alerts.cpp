/*
 * Defines the JSON keys of the alert and monitoring records and compiles their Record codecs here.
 * An alert item is read in two passes. First its object is scanned, with timestamp and tag decoded
 * directly and the payload kept as raw text. Then decodePayload picks the payload record from the
 * tag, or from the payload's keys for tags it does not list. Writing needs no such choice: the
 * variant's active record is written, and the empty alternative becomes null. The item's keys and
 * those checked by the key fallback are compared without regard to case.
 */
#include "common/api/cloudprotocol/alerts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/api/cloudprotocol/fields.hpp"

namespace nuv::json {

// Each Fields table pairs a JSON key with the member it maps to; the Record instantiations below
// are built over these tables.
template <>
struct Fields<cloudprotocol::SystemAlert> {
    static constexpr auto value = std::make_tuple(Field("message", &cloudprotocol::SystemAlert::message));
};

template <>
struct Fields<cloudprotocol::CoreAlert> {
    using T = cloudprotocol::CoreAlert;
    static constexpr auto value = std::make_tuple(
        Field("coreComponent", &T::coreComponent), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::ServiceInstanceAlert> {
    using T = cloudprotocol::ServiceInstanceAlert;
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("nuvVersion", &T::nuvVersion), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::SystemQuotaAlert> {
    using T = cloudprotocol::SystemQuotaAlert;
    static constexpr auto value = std::make_tuple(Field("parameter", &T::parameter), Field("value", &T::value));
};

template <>
struct Fields<cloudprotocol::InstanceQuotaAlert> {
    using T = cloudprotocol::InstanceQuotaAlert;
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("parameter", &T::parameter), Field("value", &T::value));
};

template <>
struct Fields<cloudprotocol::DeviceAllocateAlert> {
    using T = cloudprotocol::DeviceAllocateAlert;
    static constexpr auto value = std::make_tuple(
        Embed(&T::ident), Field("device", &T::device), Field("message", &T::message));
};

template <>
struct Fields<cloudprotocol::ResourceValidateError> {
    using T = cloudprotocol::ResourceValidateError;
    // The member errors travels under the key "error".
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("error", &T::errors));
};

template <>
struct Fields<cloudprotocol::ResourceValidateAlert> {
    static constexpr auto value = std::make_tuple(
        Field("resourcesErrors", &cloudprotocol::ResourceValidateAlert::resourcesErrors));
};

template <>
struct Fields<cloudprotocol::DownloadAlert> {
    using T = cloudprotocol::DownloadAlert;
    static constexpr auto value = std::make_tuple(Field("targetType", &T::targetType), Field("targetId", &T::targetId),
        Field("targetNuvVersion", &T::targetNuvVersion), Field("targetVendorVersion", &T::targetVendorVersion),
        Field("message", &T::message), Field("progress", &T::progress), Field("url", &T::url),
        Field("downloadedBytes", &T::downloadedBytes), Field("totalBytes", &T::totalBytes));
};

template <>
struct Fields<cloudprotocol::GlobalMonitoringData> {
    using T = cloudprotocol::GlobalMonitoringData;
    static constexpr auto value = std::make_tuple(Field("ram", &T::ram), Field("cpu", &T::cpu),
        Field("usedDisk", &T::usedDisk), Field("inTraffic", &T::inTraffic), Field("outTraffic", &T::outTraffic));
};

template <>
struct Fields<cloudprotocol::InstanceMonitoringData> {
    using T = cloudprotocol::InstanceMonitoringData;
    static constexpr auto value = std::make_tuple(Embed(&T::ident), Field("ram", &T::ram), Field("cpu", &T::cpu),
        Field("usedDisk", &T::usedDisk), Field("inTraffic", &T::inTraffic), Field("outTraffic", &T::outTraffic));
};

template <>
struct Fields<cloudprotocol::MonitoringData> {
    using T = cloudprotocol::MonitoringData;
    static constexpr auto value = std::make_tuple(Field("timestamp", &T::timestamp), Field("global", &T::global),
        Field("serviceInstances", &T::serviceInstances));
};

// Explicit instantiations matching the extern declarations in alerts.hpp, so including files use
// these codecs without instantiating them.
template struct Record<cloudprotocol::SystemAlert>;
template struct Record<cloudprotocol::CoreAlert>;
template struct Record<cloudprotocol::ServiceInstanceAlert>;
template struct Record<cloudprotocol::SystemQuotaAlert>;
template struct Record<cloudprotocol::InstanceQuotaAlert>;
template struct Record<cloudprotocol::DeviceAllocateAlert>;
template struct Record<cloudprotocol::ResourceValidateError>;
template struct Record<cloudprotocol::ResourceValidateAlert>;
template struct Record<cloudprotocol::DownloadAlert>;
template struct Record<cloudprotocol::GlobalMonitoringData>;
template struct Record<cloudprotocol::InstanceMonitoringData>;
template struct Record<cloudprotocol::MonitoringData>;

using cloudprotocol::AlertPayload;

namespace {

template <class T>
Error decodePayloadAs(std::string_view text, AlertPayload& out)
{
    // Decoding into a fresh record and assigning only on success leaves out unchanged when the
    // text does not fit T.
    T rec {};
    Reader sub(text);
    if (auto err = Codec<T>::Read(sub, rec); err) {
        return err;
    }
    out = std::move(rec);
    return {};
}

// Service managers choose their own tags, so their payload is recognised by the
// keys that only its record writes.
Error decodePayloadByKeys(std::string_view text, AlertPayload& out)
{
    // Only top-level keys are collected and their values skipped; a payload that is not an object
    // leaves keys empty and ends at SystemAlert decoding.
    std::vector<std::string> keys;
    Reader scan(text);
    if (scan.Peek() == Reader::Kind::Object) {
        if (auto err = scan.ReadObject([&](std::string_view key) {
                keys.emplace_back(key);
                return scan.Skip();
            });
            err) {
            return err;
        }
    }
    auto has = [&](std::string_view want) {
        return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return detail::EqualFold(k, want); });
    };
    // Any of these keys means the payload carries an InstanceIdent; it decides between the
    // instance and system quota records and selects ServiceInstanceAlert when nothing more
    // specific matches.
    const bool ident = has("serviceId") || has("subjectId") || has("instance");

    // The order matters because records share keys: {"serviceId","device","message"} reaches the
    // device check first and becomes a DeviceAllocateAlert, {"serviceId","message"} falls through
    // to ServiceInstanceAlert, and {"message"} alone to SystemAlert.
    if (has("resourcesErrors")) {
        return decodePayloadAs<cloudprotocol::ResourceValidateAlert>(text, out);
    }
    if (has("targetType") || has("targetId") || has("targetNuvVersion") || has("targetVendorVersion") || has("progress")
        || has("url") || has("downloadedBytes") || has("totalBytes")) {
        return decodePayloadAs<cloudprotocol::DownloadAlert>(text, out);
    }
    if (has("device")) {
        return decodePayloadAs<cloudprotocol::DeviceAllocateAlert>(text, out);
    }
    // Example: {"parameter":"ram","value":5} has no ident key and decodes as SystemQuotaAlert;
    // adding "serviceId" makes it an InstanceQuotaAlert.
    if (has("parameter") || has("value")) {
        return ident ? decodePayloadAs<cloudprotocol::InstanceQuotaAlert>(text, out)
                     : decodePayloadAs<cloudprotocol::SystemQuotaAlert>(text, out);
    }
    if (has("coreComponent")) {
        return decodePayloadAs<cloudprotocol::CoreAlert>(text, out);
    }
    if (ident || has("nuvVersion")) {
        return decodePayloadAs<cloudprotocol::ServiceInstanceAlert>(text, out);
    }
    return decodePayloadAs<cloudprotocol::SystemAlert>(text, out);
}

Error decodePayload(std::string_view tag, std::string_view text, AlertPayload& out)
{
    // A null payload becomes the empty alternative whatever the tag, which is also how Write emits
    // that alternative.
    if (Reader(text).Peek() == Reader::Kind::Null) {
        out = std::monostate {};
        return {};
    }
    // Listed tags decode their record directly, without looking at keys, and the tag comparison is
    // exact, unlike the key matching.
    if (tag == cloudprotocol::cAlertTagSystemAlert) {
        return decodePayloadAs<cloudprotocol::SystemAlert>(text, out);
    }
    if (tag == cloudprotocol::cAlertTagCoreAlert) {
        return decodePayloadAs<cloudprotocol::CoreAlert>(text, out);
    }
    if (tag == cloudprotocol::cAlertTagServiceInstanceAlert) {
        return decodePayloadAs<cloudprotocol::ServiceInstanceAlert>(text, out);
    }
    if (tag == cloudprotocol::cAlertTagSystemQuotaAlert) {
        return decodePayloadAs<cloudprotocol::SystemQuotaAlert>(text, out);
    }
    if (tag == cloudprotocol::cAlertTagDownloadProgress) {
        return decodePayloadAs<cloudprotocol::DownloadAlert>(text, out);
    }
    // Any other tag, an empty one included, goes by keys, and so do the three alerts that have no
    // tag constant: instance quota, device allocation and resource validation.
    return decodePayloadByKeys(text, out);
}

} // namespace

template <>
void Record<cloudprotocol::AlertItem>::Write(Writer& w, const cloudprotocol::AlertItem& v)
{
    // Keys are written as timestamp, tag, payload, but Read accepts them in any order.
    w.BeginObject();
    w.Key("timestamp");
    Codec<Timestamp>::Write(w, v.timestamp);
    w.Key("tag");
    w.String(v.tag);
    w.Key("payload");
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The empty alternative has no codec, so it is written as a JSON null, which
            // decodePayload reads back as empty.
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.Null();
            } else {
                Codec<T>::Write(w, payload);
            }
        },
        v.payload);
    w.EndObject();
}

template <>
Error Record<cloudprotocol::AlertItem>::Read(Reader& r, cloudprotocol::AlertItem& v)
{
    bool isNull = false;
    // A null item returns ReadStart's result and leaves v as it was.
    if (auto err = detail::ReadStart(r, Reader::Kind::Object, "object", isNull); err || isNull) {
        return err;
    }
    // The tag may follow the payload, so the payload is decoded once the whole item is read.
    cloudprotocol::AlertItem out = v;
    std::optional<std::string_view> payload;
    if (auto err = r.ReadObject([&](std::string_view key) -> Error {
            if (detail::EqualFold(key, "timestamp")) {
                return Codec<Timestamp>::Read(r, out.timestamp);
            }
            if (detail::EqualFold(key, "tag")) {
                return Codec<std::string>::Read(r, out.tag);
            }
            if (detail::EqualFold(key, "payload")) {
                // ReadRaw consumes the whole value; if "payload" appears twice, the later text
                // wins.
                auto raw = r.ReadRaw();
                if (!raw) {
                    return raw.error();
                }
                payload = *raw;
                return {};
            }
            // Unknown keys are skipped, not rejected.
            return r.Skip();
        });
        err) {
        return err;
    }
    // Without a payload key, the payload keeps the value copied from v.
    if (payload) {
        if (auto err = decodePayload(out.tag, *payload, out.payload); err) {
            // The payload error gets the item's location appended: a path "alerts[0]" becomes
            // "alerts[0].payload", and an empty path becomes just "payload".
            auto path = r.Path();
            path += path.empty() ? "payload" : ".payload";
            return nuverrors::Errorf("{} at \"{}\"", err.Text(), path);
        }
    }
    v = std::move(out);
    return {};
}

} // namespace nuv::json
