// The exchange with the service-discovery server that finds the message broker.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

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
    json::Secret password;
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
    json::Secret password;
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

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in servicediscovery.cpp.
extern template struct Record<cloudprotocol::ServiceDiscoveryRequest>;
extern template struct Record<cloudprotocol::ExchangeParams>;
extern template struct Record<cloudprotocol::SendParams>;
extern template struct Record<cloudprotocol::QueueInfo>;
extern template struct Record<cloudprotocol::ReceiveParams>;
extern template struct Record<cloudprotocol::ConnectionInfo>;
extern template struct Record<cloudprotocol::ServiceDiscoveryResponse>;

} // namespace nuv::json
