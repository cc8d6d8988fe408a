// The network side of the cloud link: the discovery request and the two AMQP
// links. The handler reaches the network only through this seam, which tests
// replace with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"
#include "common/sync/time.hpp"
#include "common/utils/cryptutils/tls.hpp"

namespace nuv::amqphandler::detail {

// A publish on the send link.
struct Publishing {
    std::string exchange {};
    bool mandatory = false;
    bool immediate = false;
    std::string userID {};
    std::string body {};
};

struct LinkEvent {
    enum class Kind { Woken, Ack, Nack, Delivery, Closed };
    Kind kind = Kind::Woken;
    std::string body {};     // Delivery
    nuverrors::Error err {}; // Closed: why; empty when a consume simply ended
};

// An eventfd that a context's end makes readable for good: what a Link's
// waits take to give way to the context.
class StopFd {
public:
    explicit StopFd(const sync::Context& ctx);
    ~StopFd();
    StopFd(const StopFd&) = delete;
    StopFd& operator=(const StopFd&) = delete;
    // Negative when no eventfd could be made.
    int Fd() const { return mFd; }

private:
    int mFd;
    std::optional<std::stop_callback<std::function<void()>>> mCallback;
};

// One AMQP connection with one channel, used by one task at a time. A link
// ends what blocks in it once the context it was opened with ends.
class Link {
public:
    virtual ~Link() = default;
    virtual nuverrors::Error Publish(const Publishing& msg) = 0;
    // Blocks until the link has something to report, or until one of wakeFds is
    // readable (Woken). Heartbeats are kept while it waits.
    virtual LinkEvent Next(std::span<const int> wakeFds) = 0;
    // What has come already, without waiting.
    virtual std::optional<LinkEvent> Poll() = 0;
    // Sends a heartbeat and reads nothing: what the broker sends meanwhile waits
    // in the socket and, once that is full, in the broker. A link that is not
    // read for a while stays up when this is called every KeepAlivePeriod.
    virtual nuverrors::Error KeepAlive() = 0;
    virtual sync::Duration KeepAlivePeriod() const = 0;
    // Takes the connection down; an error of the broker's is ignored.
    virtual void Close() = 0;
};

struct LinkParams {
    std::string host; // without port
    uint16_t port = 5671;
    std::string user;
    json::Secret password;
};

struct ConsumeParams {
    std::string queue {};
    bool exclusive = false;
    bool noLocal = false;
};

// The network side of the link, replaced by fakes in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // POSTs request to url over tls; the answer's body on status 200.
    virtual nuverrors::Result<std::string> Discover(
        const sync::Context& ctx, const cryptutils::TLSConfig& tls, const std::string& url, const std::string& request)
        = 0;
    // A send link in publisher-confirm mode. ctx ends the dial and, later, a
    // publish that waits for room in the socket.
    virtual nuverrors::Result<std::unique_ptr<Link>>
    OpenSend(const sync::Context& ctx, const cryptutils::TLSConfig& tls, const LinkParams& params) = 0;
    // A receive link consuming a queue with automatic acknowledgement.
    virtual nuverrors::Result<std::unique_ptr<Link>> OpenReceive(const sync::Context& ctx,
        const cryptutils::TLSConfig& tls, const LinkParams& params, const ConsumeParams& consume)
        = 0;
};

struct TransportOptions {
    std::chrono::seconds heartbeat {10};
    // Bounds a dial that gets no answer; a cancellation ends one at once.
    std::chrono::seconds dialTimeout {30};
    // Bounds each step of a polite close, so a broker that does not answer
    // cannot hold a shutdown.
    std::chrono::milliseconds closeTimeout {500};
    size_t maxDiscoveryBody = 1 << 20;
};

// rabbitmq-c links and a libcurl discovery client.
std::unique_ptr<Transport> NewNetTransport(TransportOptions opts = {});

// "amqps://user:password@host", the user information escaped.
std::string LinkURL(const std::string& user, const std::string& password, const std::string& host);

// Splits "host[:port]"; without a port the AMQPS default applies.
nuverrors::Result<LinkParams> ParseHost(const std::string& hostPort);

} // namespace nuv::amqphandler::detail
