/*
 * Gives each service-discovery record its JSON keys and compiles the JSON record code for all
 * seven types once, here. Each Fields specialization pairs a JSON key with a member of the record.
 * Records nest: a response holds a connection, which holds send and receive links, each with its
 * own exchange or queue block. The keys are case-sensitive and must match what the discovery
 * server sends and expects.
 */
#include "common/api/cloudprotocol/servicediscovery.hpp"

#include "common/json/codec.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::ServiceDiscoveryRequest> {
    // An empty tuple gives the request no keys, so it is written as the {} that the header
    // describes.
    static constexpr auto value = std::make_tuple();
};

template <>
struct Fields<cloudprotocol::ExchangeParams> {
    using T = cloudprotocol::ExchangeParams;
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("durable", &T::durable),
        Field("autoDetect", &T::autoDetect), Field("internal", &T::internal), Field("noWait", &T::noWait));
};

template <>
struct Fields<cloudprotocol::SendParams> {
    using T = cloudprotocol::SendParams;
    // The password member has its own JSON type, so its codec, not a plain string's, decides how
    // it is read and written.
    static constexpr auto value = std::make_tuple(Field("host", &T::host), Field("user", &T::user),
        Field("password", &T::password), Field("mandatory", &T::mandatory), Field("immediate", &T::immediate),
        Field("exchange", &T::exchange));
};

template <>
struct Fields<cloudprotocol::QueueInfo> {
    using T = cloudprotocol::QueueInfo;
    static constexpr auto value = std::make_tuple(Field("name", &T::name), Field("durable", &T::durable),
        Field("deleteWhenUnused", &T::deleteWhenUnused), Field("exclusive", &T::exclusive),
        Field("noWait", &T::noWait));
};

template <>
struct Fields<cloudprotocol::ReceiveParams> {
    using T = cloudprotocol::ReceiveParams;
    static constexpr auto value = std::make_tuple(Field("host", &T::host), Field("user", &T::user),
        Field("password", &T::password), Field("consumer", &T::consumer), Field("autoAck", &T::autoAck),
        Field("exclusive", &T::exclusive), Field("noLocal", &T::noLocal), Field("noWait", &T::noWait),
        Field("queue", &T::queue));
};

template <>
struct Fields<cloudprotocol::ConnectionInfo> {
    using T = cloudprotocol::ConnectionInfo;
    static constexpr auto value = std::make_tuple(
        Field("sendParams", &T::sendParams), Field("receiveParams", &T::receiveParams));
};

template <>
struct Fields<cloudprotocol::ServiceDiscoveryResponse> {
    using T = cloudprotocol::ServiceDiscoveryResponse;
    static constexpr auto value = std::make_tuple(Field("version", &T::version), Field("connection", &T::connection));
};

// These are the definitions that the header's extern template declarations point to; without them,
// code that includes the header compiles but fails to link.
template struct Record<cloudprotocol::ServiceDiscoveryRequest>;
template struct Record<cloudprotocol::ExchangeParams>;
template struct Record<cloudprotocol::SendParams>;
template struct Record<cloudprotocol::QueueInfo>;
template struct Record<cloudprotocol::ReceiveParams>;
template struct Record<cloudprotocol::ConnectionInfo>;
template struct Record<cloudprotocol::ServiceDiscoveryResponse>;

} // namespace nuv::json
