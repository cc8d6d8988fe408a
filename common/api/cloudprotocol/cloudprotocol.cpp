#include "common/api/cloudprotocol/cloudprotocol.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "common/json/codec.hpp"

namespace nuv::cloudprotocol {

namespace {

template <class T>
nuverrors::Result<ReceivedBody> unmarshalAs(std::string_view data)
{
    auto res = json::Unmarshal<T>(data);
    if (!res) {
        return nuverrors::Fail(res.error());
    }
    return ReceivedBody(std::move(*res));
}

} // namespace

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
    if (messageType == cDesiredStatusMessageType) {
        return unmarshalAs<DesiredStatus>(data);
    }
    if (messageType == cRequestSystemLogMessageType) {
        return unmarshalAs<RequestSystemLog>(data);
    }
    if (messageType == cRequestServiceLogMessageType) {
        return unmarshalAs<RequestServiceLog>(data);
    }
    if (messageType == cRequestServiceCrashLogMessageType) {
        return unmarshalAs<RequestServiceCrashLog>(data);
    }
    if (messageType == cStateAcceptanceMessageType) {
        return unmarshalAs<StateAcceptance>(data);
    }
    if (messageType == cUpdateStateMessageType) {
        return unmarshalAs<UpdateState>(data);
    }
    if (messageType == cOverrideEnvVarsMessageType) {
        return unmarshalAs<OverrideEnvVars>(data);
    }
    if (messageType == cRenewCertsNotificationMessageType) {
        return unmarshalAs<RenewCertsNotification>(data);
    }
    if (messageType == cIssuedUnitCertsMessageType) {
        return unmarshalAs<IssuedUnitCerts>(data);
    }
    return nuverrors::Errorf("unsupported message type: {}", messageType);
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
