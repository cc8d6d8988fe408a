#include "common/api/cloudprotocol/cloudprotocol.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuv::cloudprotocol {

namespace {

using BodyReader = json::Error (*)(json::Reader& r, ReceivedBody& out);

// Each parse starts from a fresh record.
template <class T>
json::Error readBodyAs(json::Reader& r, ReceivedBody& out)
{
    T rec {};
    if (auto err = json::Codec<T>::Read(r, rec); err) {
        return err;
    }
    out = std::move(rec);
    return {};
}

// How the body of a received message type is parsed; none for other types.
BodyReader bodyReaderOf(std::string_view messageType)
{
    if (messageType == cDesiredStatusMessageType) {
        return &readBodyAs<DesiredStatus>;
    }
    if (messageType == cRequestSystemLogMessageType) {
        return &readBodyAs<RequestSystemLog>;
    }
    if (messageType == cRequestServiceLogMessageType) {
        return &readBodyAs<RequestServiceLog>;
    }
    if (messageType == cRequestServiceCrashLogMessageType) {
        return &readBodyAs<RequestServiceCrashLog>;
    }
    if (messageType == cStateAcceptanceMessageType) {
        return &readBodyAs<StateAcceptance>;
    }
    if (messageType == cUpdateStateMessageType) {
        return &readBodyAs<UpdateState>;
    }
    if (messageType == cOverrideEnvVarsMessageType) {
        return &readBodyAs<OverrideEnvVars>;
    }
    if (messageType == cRenewCertsNotificationMessageType) {
        return &readBodyAs<RenewCertsNotification>;
    }
    if (messageType == cIssuedUnitCertsMessageType) {
        return &readBodyAs<IssuedUnitCerts>;
    }
    return nullptr;
}

// "data" of a received envelope read in one pass: parsed by the message type
// when the header came first, else only checked; its text is kept either way.
struct ReceivedData {
    const MessageHeader* header = nullptr; // of the envelope being read
    std::string_view text;
    BodyReader parsedBy = nullptr; // none: the body still has to be parsed
    ReceivedBody body;
};

struct ReceivedEnvelopeText {
    MessageHeader header;
    ReceivedData data;
};

// "data" only checked and kept as text.
struct DataText {
    std::string_view text;
};

struct EnvelopeText {
    MessageHeader header;
    DataText data;
};

} // namespace

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Codec<cloudprotocol::ReceivedData> {
    static Error Read(Reader& r, cloudprotocol::ReceivedData& v)
    {
        const auto parse = cloudprotocol::bodyReaderOf(v.header->messageType);
        v.parsedBy = nullptr;
        auto text = r.Capture([&]() -> Error {
            if (parse == nullptr) {
                return r.Skip();
            }
            if (auto err = parse(r, v.body); err) {
                return err;
            }
            v.parsedBy = parse;
            return {};
        });
        if (!text) {
            return text.error();
        }
        v.text = *text;
        return {};
    }
};

template <>
struct Fields<cloudprotocol::ReceivedEnvelopeText> {
    using T = cloudprotocol::ReceivedEnvelopeText;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

template <>
struct Codec<cloudprotocol::DataText> {
    static Error Read(Reader& r, cloudprotocol::DataText& v)
    {
        auto text = r.ReadRaw();
        if (!text) {
            return text.error();
        }
        v.text = *text;
        return {};
    }
};

// The same keys as Message: a text that fails here fails as a Message.
template <>
struct Fields<cloudprotocol::EnvelopeText> {
    using T = cloudprotocol::EnvelopeText;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

} // namespace nuv::json

namespace nuv::cloudprotocol {

bool RefusedWhenOffline(std::string_view messageType)
{
    return messageType == cUnitStatusMessageType || messageType == cMonitoringDataMessageType
        || messageType == cNewStateMessageType;
}

bool IsReceivedMessageType(std::string_view messageType)
{
    static constexpr std::array cTypes = {cDesiredStatusMessageType, cRequestSystemLogMessageType,
        cRequestServiceLogMessageType, cRequestServiceCrashLogMessageType, cStateAcceptanceMessageType,
        cUpdateStateMessageType, cOverrideEnvVarsMessageType, cRenewCertsNotificationMessageType,
        cIssuedUnitCertsMessageType};
    return std::find(cTypes.begin(), cTypes.end(), messageType) != cTypes.end();
}

Message NewMessage(std::string systemId, std::string_view messageType, MessageData data)
{
    return Message {{cProtocolVersion, std::move(systemId), std::string(messageType)}, std::move(data)};
}

nuverrors::Result<ReceivedBody> UnmarshalReceivedBody(std::string_view messageType, std::string_view data)
{
    const auto parse = bodyReaderOf(messageType);
    if (parse == nullptr) {
        return nuverrors::Errorf("unsupported message type: {}", messageType);
    }
    json::Reader r(data);
    ReceivedBody body;
    if (auto err = parse(r, body); err) {
        return nuverrors::Fail(err);
    }
    if (auto err = r.Finish(); err) {
        return nuverrors::Fail(err);
    }
    return body;
}

nuverrors::Result<ReceivedEnvelope> UnmarshalReceivedMessage(std::string_view text)
{
    ReceivedEnvelopeText env;
    env.data.header = &env.header;
    if (auto err = json::UnmarshalInto(text, env); !err) {
        ReceivedEnvelope out {std::move(env.header), env.data.text, {}};
        if (env.data.parsedBy != nullptr && env.data.parsedBy == bodyReaderOf(out.header.messageType)) {
            out.body = std::move(env.data.body);
        } else {
            // The body came first, or another header replaced the first one.
            out.body = UnmarshalReceivedBody(out.header.messageType, out.data);
        }
        return out;
    }
    // Something failed while the body was parsed in passing: read again with the
    // body as text, to tell a bad envelope from a bad body and to report a bad
    // body as its own parse does (its paths and offsets, not the envelope's).
    EnvelopeText raw;
    if (auto err = json::UnmarshalInto(text, raw); err) {
        return nuverrors::Fail(err);
    }
    auto body = UnmarshalReceivedBody(raw.header.messageType, raw.data.text);
    return ReceivedEnvelope {std::move(raw.header), raw.data.text, std::move(body)};
}

namespace {

void mask(Secret& secret)
{
    secret.value = cSecretMask;
}

void mask(UnitSecretData& v)
{
    mask(v.ownerPassword);
}

void mask(UnitSecret& v)
{
    mask(v.data);
}

void mask(RenewCertsNotificationWithPwd& v)
{
    mask(v.password);
}

void mask(SendParams& v)
{
    mask(v.password);
}

void mask(ReceiveParams& v)
{
    mask(v.password);
}

void mask(ConnectionInfo& v)
{
    mask(v.sendParams);
    mask(v.receiveParams);
}

void mask(ServiceDiscoveryResponse& v)
{
    mask(v.connection);
}

template <class T>
void printMasked(T copy, std::ostream* os)
{
    mask(copy);
    *os << json::Marshal(copy);
}

} // namespace

void PrintTo(const UnitSecretData& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const UnitSecret& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const RenewCertsNotificationWithPwd& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const SendParams& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const ReceiveParams& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const ConnectionInfo& v, std::ostream* os)
{
    printMasked(v, os);
}

void PrintTo(const ServiceDiscoveryResponse& v, std::ostream* os)
{
    printMasked(v, os);
}

} // namespace nuv::cloudprotocol

namespace nuv::json {

using cloudprotocol::AlertPayload;

namespace {

template <class T>
Error decodePayloadAs(std::string_view text, AlertPayload& out)
{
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
    const bool ident = has("serviceId") || has("subjectId") || has("instance");

    if (has("resourcesErrors")) {
        return decodePayloadAs<cloudprotocol::ResourceValidateAlert>(text, out);
    }
    if (has("targetType") || has("targetId") || has("targetNuvVersion") || has("targetVendorVersion")
        || has("progress") || has("url") || has("downloadedBytes") || has("totalBytes")) {
        return decodePayloadAs<cloudprotocol::DownloadAlert>(text, out);
    }
    if (has("device")) {
        return decodePayloadAs<cloudprotocol::DeviceAllocateAlert>(text, out);
    }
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
    if (Reader(text).Peek() == Reader::Kind::Null) {
        out = std::monostate {};
        return {};
    }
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
    return decodePayloadByKeys(text, out);
}

} // namespace

void Codec<cloudprotocol::AlertItem>::Write(Writer& w, const cloudprotocol::AlertItem& v)
{
    w.BeginObject();
    w.Key("timestamp");
    Codec<Timestamp>::Write(w, v.timestamp);
    w.Key("tag");
    w.String(v.tag);
    w.Key("payload");
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.Null();
            } else {
                Codec<T>::Write(w, payload);
            }
        },
        v.payload);
    w.EndObject();
}

Error Codec<cloudprotocol::AlertItem>::Read(Reader& r, cloudprotocol::AlertItem& v)
{
    auto kind = r.Peek();
    if (kind == Reader::Kind::Null) {
        return r.ReadNull();
    }
    if (kind != Reader::Kind::Object) {
        return r.TypeError(Reader::KindName(kind), "object");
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
                auto raw = r.ReadRaw();
                if (!raw) {
                    return raw.error();
                }
                payload = *raw;
                return {};
            }
            return r.Skip();
        });
        err) {
        return err;
    }
    if (payload) {
        if (auto err = decodePayload(out.tag, *payload, out.payload); err) {
            auto path = r.Path();
            path += path.empty() ? "payload" : ".payload";
            return nuverrors::Errorf("{} at \"{}\"", err.Text(), path);
        }
    }
    v = std::move(out);
    return {};
}

void Codec<cloudprotocol::MessageData>::Write(Writer& w, const cloudprotocol::MessageData& v)
{
    std::visit(
        [&](const auto& data) {
            using T = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<T, cloudprotocol::Alerts>) {
                // The body of "alerts" is always a list, even an empty one.
                Codec<T>::WriteList(w, data, true);
            } else {
                Codec<T>::Write(w, data);
            }
        },
        v);
}

Error Codec<cloudprotocol::MessageData>::Read(Reader& r, cloudprotocol::MessageData& v)
{
    RawJSON raw;
    if (auto err = Codec<RawJSON>::Read(r, raw); err) {
        return err;
    }
    v = std::move(raw);
    return {};
}

} // namespace nuv::json
