// A private RabbitMQ node for the tests, with a TLS listener that verifies
// client certificates and a plain listener for the tests' own set-up, both on
// 127.0.0.1; and an HTTPS service-discovery server that requires client
// certificates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace httplib {
class SSLServer;
}

namespace nuv::testing {

struct BrokerMessage {
    std::string body;
    std::string contentType;
    int deliveryMode = 0;
    std::string userID;
};

class Broker {
public:
    // The node of this test process, started on first use and stopped at exit;
    // nullptr when it can't start (StartError says why).
    static Broker* Shared();
    static std::string StartError();

    ~Broker();

    const Pki& PKI() const { return mPki; }
    // The certificate the unit presents: issued by PKI().
    const Identity& Client() const { return mClient; }
    uint16_t TLSPort() const { return mTLSPort; }
    // The node's other listeners: its plain one, Erlang's port mapper and its distribution port.
    std::vector<uint16_t> OtherPorts() const { return {mPlainPort, mEpmdPort, mDistPort}; }
    std::string Host() const { return "localhost:" + std::to_string(mTLSPort); }
    const std::string& User() const { return mUser; }
    const std::string& Password() const { return mPassword; }

    // Set-up over the plain listener.
    nuverrors::Error DeclareQueue(const std::string& name, const std::map<std::string, std::string>& args = {},
        std::optional<int> maxLength = std::nullopt);
    nuverrors::Error DeleteQueue(const std::string& name);
    // Routes what is published to exchange into the queue.
    nuverrors::Error BindQueue(const std::string& queue, const std::string& exchange);
    nuverrors::Error Publish(const std::string& queue, const std::string& body);
    // Over one connection, in order.
    nuverrors::Error Publish(const std::string& queue, const std::vector<std::string>& bodies);
    // Waits (bounded by real time) for one message on the queue.
    nuverrors::Result<BrokerMessage> Get(const std::string& queue, std::chrono::milliseconds timeout);
    // Consumes until n messages have come from the queue or timeout passed; returns how many came.
    nuverrors::Result<size_t> Drain(const std::string& queue, size_t n, std::chrono::milliseconds timeout);
    // rabbitmqctl against this node; its standard output.
    nuverrors::Result<std::string> Ctl(const std::vector<std::string>& args);

    nuverrors::Error Stop();
    nuverrors::Error Start();

private:
    Broker();
    std::map<std::string, std::string> env() const;

    Pki mPki;
    Identity mServer;
    Identity mClient;
    TempDir mDir;
    std::string mNode;
    std::string mUser = "unit";
    std::string mPassword = "p@ss:w/rd";
    uint16_t mTLSPort = 0;
    uint16_t mPlainPort = 0;
    uint16_t mDistPort = 0;
    uint16_t mEpmdPort = 0;
    std::unique_ptr<Process> mEpmd;
    std::unique_ptr<Process> mServerProc;
};

// Fails under CI=true, skips elsewhere, when the node can't run.
#define NUV_NEED_BROKER(var)                                                                                           \
    auto* var = ::nuv::testing::Broker::Shared();                                                                      \
    if (var == nullptr) {                                                                                              \
        if (::nuv::testing::InCI()) {                                                                                  \
            FAIL() << "RabbitMQ: " << ::nuv::testing::Broker::StartError();                                            \
        }                                                                                                              \
        GTEST_SKIP() << "RabbitMQ: " << ::nuv::testing::Broker::StartError();                                          \
    }

bool InCI();

// HTTPS on 127.0.0.1 that requires a client certificate issued by the CA it is given.
class DiscoveryServer {
public:
    using Handler = std::function<std::pair<int, std::string>(const std::string& request)>;

    DiscoveryServer(const Identity& server, const std::string& clientCAPEM, Handler handler);
    ~DiscoveryServer();
    DiscoveryServer(const DiscoveryServer&) = delete;
    DiscoveryServer& operator=(const DiscoveryServer&) = delete;

    std::string URL() const { return "https://localhost:" + std::to_string(mPort) + "/"; }
    uint16_t Port() const { return mPort; }
    int Requests() const { return mRequests; }

private:
    TempDir mDir;
    std::unique_ptr<httplib::SSLServer> mServer;
    std::atomic<int> mRequests {0};
    uint16_t mPort = 0;
    std::thread mThread;
};

} // namespace nuv::testing
