// The exchange with the service-discovery server that finds the message broker.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "common/api/cloudprotocol/secret.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Body of "serviceDiscovery": written as {}.
struct ServiceDiscoveryRequest {
    bool operator==(const ServiceDiscoveryRequest&) const = default;
};

struct ExchangeParams {
    std::string name;
    bool durable = false;
    bool autoDetect = false;
    bool internal = false;
    bool noWait = false;

    bool operator==(const ExchangeParams&) const = default;
};

// The link on which the unit publishes.
struct SendParams {
    std::string host;
    std::string user;
    Secret password;
    bool mandatory = false;
    bool immediate = false;
    ExchangeParams exchange;

    bool operator==(const SendParams&) const = default;
};

struct QueueInfo {
    std::string name;
    bool durable = false;
    bool deleteWhenUnused = false;
    bool exclusive = false;
    bool noWait = false;

    bool operator==(const QueueInfo&) const = default;
};

// The link on which the unit consumes.
struct ReceiveParams {
    std::string host;
    std::string user;
    Secret password;
    std::string consumer;
    bool autoAck = false;
    bool exclusive = false;
    bool noLocal = false;
    bool noWait = false;
    QueueInfo queue;

    bool operator==(const ReceiveParams&) const = default;
};

struct ConnectionInfo {
    SendParams sendParams;
    ReceiveParams receiveParams;

    bool operator==(const ConnectionInfo&) const = default;
};

// The server's answer, not wrapped in an envelope.
struct ServiceDiscoveryResponse {
    uint64_t version = 0;
    ConnectionInfo connection;

    bool operator==(const ServiceDiscoveryResponse&) const = default;
};

// A test printer would otherwise dump these records' bytes, a short password's
// text among them; they print as their JSON with the passwords masked.
void PrintTo(const SendParams& v, std::ostream* os);
void PrintTo(const ReceiveParams& v, std::ostream* os);
void PrintTo(const ConnectionInfo& v, std::ostream* os);
void PrintTo(const ServiceDiscoveryResponse& v, std::ostream* os);

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::ServiceDiscoveryRequest> {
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
    static constexpr auto value
        = std::make_tuple(Field("sendParams", &T::sendParams), Field("receiveParams", &T::receiveParams));
};

template <>
struct Fields<cloudprotocol::ServiceDiscoveryResponse> {
    using T = cloudprotocol::ServiceDiscoveryResponse;
    static constexpr auto value
        = std::make_tuple(Field("version", &T::version), Field("connection", &T::connection));
};

} // namespace nuv::json
