#include "common/api/cloudprotocol/cloudprotocol.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"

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

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::MessageHeader> {
    using T = cloudprotocol::MessageHeader;
    static constexpr auto value = std::make_tuple(
        Field("version", &T::version), Field("systemId", &T::systemId), Field("messageType", &T::messageType));
};

template <>
struct Fields<cloudprotocol::Message> {
    using T = cloudprotocol::Message;
    static constexpr auto value = std::make_tuple(Field("header", &T::header), Field("data", &T::data));
};

template struct Record<cloudprotocol::MessageHeader>;
template struct Record<cloudprotocol::Message>;

template <>
void Record<cloudprotocol::MessageData>::Write(Writer& w, const cloudprotocol::MessageData& v)
{
    std::visit([&](const auto& data) { Codec<std::decay_t<decltype(data)>>::Write(w, data); }, v);
}

template <>
Error Record<cloudprotocol::MessageData>::Read(Reader& r, cloudprotocol::MessageData& v)
{
    RawJSON raw;
    if (auto err = Codec<RawJSON>::Read(r, raw); err) {
        return err;
    }
    v = std::move(raw);
    return {};
}

} // namespace nuv::json
