// The cloud link: service discovery, one AMQP link to publish on and one to
// consume from, the send queue that outlives reconnects, and the decoding of
// received messages for the process core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/cloudprotocol.hpp"
#include "common/api/cloudprotocol/connectionevents.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/context.hpp"
#include "common/sync/taskgroup.hpp"
#include "common/utils/cryptutils/tls.hpp"

namespace nuv::amqphandler {

// What the link needs from the crypto handler; both ask the IAM service, and
// end when ctx ends.
class LinkCrypto {
public:
    virtual ~LinkCrypto() = default;
    virtual nuverrors::Result<std::vector<uint8_t>>
    DecryptMetadata(const sync::Context& ctx, std::span<const uint8_t> der) = 0;
    virtual nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig(const sync::Context& ctx) = 0;
};

using cloudprotocol::ConnectionEventsConsumer;

// One decoded record, or the error that ends the dispatch.
using Message = cloudprotocol::ReceivedMessage;

namespace detail {

class Inbox;
class Link;
class Transport;

// The JSON of a message as logged: cut after 340 bytes unless its type is logged in full.
std::string LogData(std::string_view json, std::string_view messageType);

} // namespace detail

struct Options {
    sync::Clock* clock = nullptr; // the process clock when absent
    std::chrono::seconds sendTimeout {60};
    // The network side (amqphandler/transport.hpp); the real one when absent.
    std::shared_ptr<detail::Transport> transport;
};

class AmqpHandler {
public:
    static nuverrors::Result<std::unique_ptr<AmqpHandler>> New(Options opts = {});

    AmqpHandler(const AmqpHandler&) = delete;
    AmqpHandler& operator=(const AmqpHandler&) = delete;
    ~AmqpHandler() { Close(); }

    // Discovery at url, then both links. ctx ends a discovery or dial in
    // progress. Refused while the link is up.
    nuverrors::Error Connect(
        const sync::Context& ctx, LinkCrypto& crypto, const std::string& url, const std::string& systemID);
    nuverrors::Error Disconnect();
    // The stop began: a send waiting for room in the queue gives up now, and
    // every later one that finds no room gives up at once, both with "send
    // channel full", so that no task the owner is about to join waits here.
    // Idempotent; takes no lock.
    void Stop();
    // Final shutdown, Stop included; idempotent. Says so in the log only when
    // the link was ever asked to connect.
    void Close();

    nuverrors::Error SubscribeForConnectionEvents(ConnectionEventsConsumer& consumer);
    nuverrors::Error UnsubscribeFromConnectionEvents(ConnectionEventsConsumer& consumer);

    // The queue of the current connection; a new one after each Connect.
    std::shared_ptr<sync::Chan<Message>> MessageChannel();

    nuverrors::Error SendUnitStatus(cloudprotocol::UnitStatus status);
    nuverrors::Error SendMonitoringData(cloudprotocol::MonitoringData data);
    // ctx, where given, ends the wait for room in the send queue (then its error).
    nuverrors::Error SendInstanceNewState(cloudprotocol::NewState state, const sync::Context& ctx = {});
    nuverrors::Error SendInstanceStateRequest(cloudprotocol::StateRequest request, const sync::Context& ctx = {});
    nuverrors::Error SendLog(cloudprotocol::PushLog log, const sync::Context& ctx = {});
    nuverrors::Error SendAlerts(cloudprotocol::Alerts alerts);
    nuverrors::Error SendIssueUnitCerts(std::vector<cloudprotocol::IssueCertData> requests);
    nuverrors::Error SendInstallCertsConfirmation(std::vector<cloudprotocol::InstallCertData> certificates);
    nuverrors::Error SendOverrideEnvVarsStatus(
        cloudprotocol::OverrideEnvVarsStatus status, const sync::Context& ctx = {});

private:
    explicit AmqpHandler(Options opts);

    // Queues body as the message of its kind.
    template <class Body>
    nuverrors::Error send(Body body, const sync::Context& ctx = {});
    nuverrors::Error scheduleMessage(const std::unique_lock<std::mutex>& lock, std::string_view messageType,
        cloudprotocol::MessageData data, bool queueWhenOffline, const sync::Context& ctx);
    nuverrors::Result<cloudprotocol::ConnectionInfo> getConnectionInfo(
        const sync::Context& ctx, const cryptutils::TLSConfig& tls, const std::string& url);
    nuverrors::Error disconnectLocked();
    void notifyCloudConnected();
    void notifyCloudDisconnected();

    void runSender(std::shared_ptr<detail::Link> link, const cloudprotocol::SendParams& params, sync::Context ctx,
        std::shared_ptr<sync::Chan<Message>> messages);
    nuverrors::Error sendMessage(
        detail::Link& link, const cloudprotocol::Message& msg, const cloudprotocol::SendParams& params);
    void runReceiver(std::shared_ptr<detail::Link> link, sync::Context ctx,
        std::shared_ptr<sync::Chan<Message>> messages, LinkCrypto* crypto);
    // Decodes and queues the body of one received message of messageType.
    void processReceivedMessages(const sync::Context& ctx, detail::Inbox& inbox, LinkCrypto& crypto,
        std::string_view messageType, std::optional<nuverrors::Result<cloudprotocol::ReceivedBody>> body);

    sync::Clock& mClock;
    std::chrono::seconds mSendTimeout;
    std::shared_ptr<detail::Transport> mTransport;

    // Locks nest in this order: mMutex, mCancelMutex, mChannelMutex.
    std::mutex mMutex;        // everything below that has no lock of its own
    std::mutex mChannelMutex; // only for mMessageChannel, so the core never waits on a blocked send
    std::shared_ptr<sync::Chan<Message>> mMessageChannel;
    sync::Chan<cloudprotocol::Message> mSendChannel {32};
    sync::Chan<cloudprotocol::Message> mPendingChannel {1};
    int mSendTry = 0;      // owned by the sender task while it runs
    int mMessageWake = -1; // eventfd: a message was queued
    LinkCrypto* mCryptoContext = nullptr;
    std::string mSystemID;
    std::mutex mCancelMutex; // mCancelFunc and mClosed: Close cancels without the main lock
    sync::CancelFunc mCancelFunc;
    bool mClosed = false;
    // Ended by Stop: cuts the senders' wait for room short.
    sync::Context mStopCtx;
    sync::CancelFunc mStopFunc;
    // The sender and receiver tasks of the current connection, under its
    // context; Disconnect cancels and joins them.
    std::optional<sync::TaskGroup> mTasks;
    bool mConnected = false;
    std::vector<ConnectionEventsConsumer*> mConsumers;
};

} // namespace nuv::amqphandler
