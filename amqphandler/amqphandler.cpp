#include "amqphandler/amqphandler.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "amqphandler/transport.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"

namespace nuv::amqphandler {

using cloudprotocol::MessageData;

namespace {

constexpr size_t cMaxLoggedData = 340;

void drain(int fd)
{
    eventfd_t value = 0;
    (void)eventfd_read(fd, &value);
}

// Decrypts field and decodes its JSON into target. The field's ciphertext is
// let go once decrypted, so that a large one is not held beside its plaintext
// and the decoded value.
nuverrors::Error decodeData(
    const sync::Context& ctx, LinkCrypto& crypto, std::string_view name, std::vector<uint8_t>&& field, auto& target)
{
    if (field.empty()) {
        return {};
    }
    NUV_TRY_ASSIGN(auto plain, crypto.DecryptMetadata(ctx, std::exchange(field, {})));
    std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    using Target = std::remove_cvref_t<decltype(target)>;
    if constexpr (std::is_same_v<Target, json::RawJSON>) {
        if (auto err = json::UnmarshalInto(text, target); err) {
            return nuverrors::Wrap(err);
        }
    } else {
        NUV_TRY_ASSIGN(target, json::Unmarshal<Target>(text));
    }
    // Decrypted values may be secrets: their names and sizes only.
    log::Debug("Decrypted data", {{"data", name}, {"size", plain.size()}});
    return {};
}

// The decryption step of each kind that has one, found by its body. The
// first failure drops the message, so a stop that cuts one field's
// decryption leaves the fields after it untried.

// The desired status: its seven encrypted parts in order; the first failure drops it.
nuverrors::Result<cloudprotocol::DecodedDesiredStatus> decode(
    const sync::Context& ctx, LinkCrypto& crypto, cloudprotocol::DesiredStatus&& in)
{
    cloudprotocol::DecodedDesiredStatus out;
    out.certificateChains = std::move(in.certificateChains);
    out.certificates = std::move(in.certificates);
    NUV_TRY(decodeData(ctx, crypto, "boardConfig", std::move(in.boardConfig), out.boardConfig));
    NUV_TRY(decodeData(ctx, crypto, "services", std::move(in.services), out.services));
    NUV_TRY(decodeData(ctx, crypto, "layers", std::move(in.layers), out.layers));
    NUV_TRY(decodeData(ctx, crypto, "components", std::move(in.components), out.components));
    NUV_TRY(decodeData(ctx, crypto, "fotaSchedule", std::move(in.fotaSchedule), out.fotaSchedule));
    NUV_TRY(decodeData(ctx, crypto, "sotaSchedule", std::move(in.sotaSchedule), out.sotaSchedule));
    NUV_TRY(decodeData(ctx, crypto, "instances", std::move(in.instances), out.instances));
    return out;
}

// The environment variable overrides; an empty field gives an empty list.
nuverrors::Result<cloudprotocol::DecodedOverrideEnvVars> decode(
    const sync::Context& ctx, LinkCrypto& crypto, cloudprotocol::OverrideEnvVars&& in)
{
    cloudprotocol::DecodedOverrideEnvVars out;
    NUV_TRY(decodeData(ctx, crypto, "overrideEnvVars", std::move(in.overrideEnvVars), out));
    return out;
}

// The renewal notification with the owner password of its unit secret.
nuverrors::Result<cloudprotocol::RenewCertsNotificationWithPwd> decode(
    const sync::Context& ctx, LinkCrypto& crypto, cloudprotocol::RenewCertsNotification&& in)
{
    cloudprotocol::RenewCertsNotificationWithPwd out;
    out.certificates = std::move(in.certificates);
    if (!in.unitSecureData.empty()) {
        cloudprotocol::UnitSecret secret;
        NUV_TRY(decodeData(ctx, crypto, "unitSecureData", std::move(in.unitSecureData), secret));
        if (secret.version != cloudprotocol::cUnitSecretVersion) {
            return nuverrors::New("unit secure version mismatch");
        }
        out.password = std::move(secret.data.ownerPassword);
    }
    return out;
}

// What the link puts into its message channel for a parsed body of Kind: the
// body itself, or the record its decryption step makes; nothing when that failed.
template <class Kind>
std::optional<Message> delivered(const sync::Context& ctx, LinkCrypto& crypto, typename Kind::Body&& body)
{
    if constexpr (Kind::cDecrypted) {
        auto decoded = decode(ctx, crypto, std::move(body));
        static_assert(std::is_same_v<typename decltype(decoded)::value_type, typename Kind::Delivered>,
            "the decryption step makes another record than the kind delivers");
        if (!decoded) {
            log::Errorf("Can't decode {}: {}", Kind::DecodeStep::cWhat, decoded.error());
            return std::nullopt;
        }
        return Message(std::in_place_type<typename Kind::Delivered>, std::move(*decoded));
    } else {
        return Message(std::in_place_type<typename Kind::Delivered>, std::move(body));
    }
}

} // namespace

namespace detail {

// The receiver's side of MessageChannel. A put that finds no room reads
// nothing more from the link, so the broker keeps what it has not sent, and
// keeps the link alive meanwhile. It gives way to the end of the connection's
// context, and the item is then dropped.
class Inbox {
public:
    Inbox(const sync::Context& ctx, sync::Clock& clock, sync::Chan<Message>& chan, Link& link)
        : mCtx(ctx), mClock(clock), mChan(chan), mLink(link)
    {
    }

    void Put(Message msg)
    {
        for (;;) {
            if (mChan.Size() < mChan.Capacity()) {
                // Besides this task only the sender puts, once, the error that ends the dispatch: a put
                // that loses the last place to it would not have been read either.
                (void)mChan.TrySend(std::move(msg));
                return;
            }
            auto [step, cancel] = sync::WithTimeout(mCtx, mClock, mLink.KeepAlivePeriod());
            // A copy: a wait that is cut short drops what it was given.
            auto err = mChan.Send(step, Message(msg));
            cancel();
            if (!err || mCtx.Done()) {
                return;
            }
            if (mAlive) {
                if (auto kaErr = mLink.KeepAlive(); kaErr) {
                    // What the link still holds is read once there is room; then it reports its end.
                    log::Warnf("Can't keep AMQP link alive: {}", kaErr);
                    mAlive = false;
                }
            }
        }
    }

private:
    sync::Context mCtx;
    sync::Clock& mClock;
    sync::Chan<Message>& mChan;
    Link& mLink;
    bool mAlive = true;
};

std::string LogData(std::string_view json, std::string_view messageType)
{
    if (json.size() <= cMaxLoggedData || cloudprotocol::LoggedInFull(messageType)) {
        return std::string(json);
    }
    return std::string(json.substr(0, cMaxLoggedData)) + "...";
}

} // namespace detail

nuverrors::Result<std::unique_ptr<AmqpHandler>> AmqpHandler::New(Options opts)
{
    log::Debug("New AMQP");
    std::unique_ptr<AmqpHandler> handler(new AmqpHandler(std::move(opts)));
    if (handler->mMessageWake < 0) {
        return nuverrors::Errorf("can't make eventfd: {}", std::strerror(errno));
    }
    return handler;
}

AmqpHandler::AmqpHandler(Options opts)
    : mClock(opts.clock != nullptr ? *opts.clock : sync::DefaultClock())
    , mSendTimeout(opts.sendTimeout)
    , mTransport(opts.transport ? std::move(opts.transport) : detail::NewNetTransport())
    , mMessageChannel(std::make_shared<sync::Chan<Message>>(16))
    , mMessageWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    std::tie(mStopCtx, mStopFunc) = sync::WithCancel(sync::Background());
}

std::shared_ptr<sync::Chan<Message>> AmqpHandler::MessageChannel()
{
    std::lock_guard lock(mChannelMutex);
    return mMessageChannel;
}

nuverrors::Error AmqpHandler::Connect(
    const sync::Context& ctx, LinkCrypto& crypto, const std::string& url, const std::string& systemID)
{
    std::lock_guard lock(mMutex);

    log::Debug("AMQP connect", {{"url", log::MaskURL(url)}});

    // A second set of tasks would run beside the first, out of Disconnect's reach.
    if (mConnected || mTasks) {
        return nuverrors::New("already connected");
    }

    mCryptoContext = &crypto;
    mSystemID = systemID;

    NUV_TRY_ASSIGN(auto tls, crypto.GetTLSConfig(ctx));

    sync::Context connCtx;
    {
        std::lock_guard cancelLock(mCancelMutex);
        if (mClosed) {
            return nuverrors::New("link is closed");
        }
        auto [c, cancel] = sync::WithCancel(ctx);
        connCtx = c;
        mCancelFunc = cancel;
    }

    NUV_TRY_ASSIGN(auto info, getConnectionInfo(connCtx, tls, url));

    auto messages = std::make_shared<sync::Chan<Message>>(16);
    {
        std::lock_guard chanLock(mChannelMutex);
        mMessageChannel = messages;
    }

    const auto& send = info.sendParams;
    NUV_TRY_ASSIGN(auto sendTarget, detail::ParseHost(send.host));
    sendTarget.user = send.user;
    sendTarget.password = send.password;
    log::Debug(
        "Sender connection url", {{"url", log::MaskURL(detail::LinkURL(send.user, send.password.value, send.host))}});
    NUV_TRY_ASSIGN(auto sendLink, mTransport->OpenSend(connCtx, tls, sendTarget));
    mTasks.emplace(connCtx);
    mTasks->Go([this, link = std::shared_ptr<detail::Link>(std::move(sendLink)), send, messages](
                   const sync::Context& taskCtx) { runSender(link, send, taskCtx, messages); });

    const auto& recv = info.receiveParams;
    auto recvTarget = detail::ParseHost(recv.host);
    nuverrors::Error recvErr;
    if (!recvTarget) {
        recvErr = recvTarget.error();
    } else {
        recvTarget->user = recv.user;
        recvTarget->password = recv.password;
        log::Debug("Consumer connection url",
            {{"url", log::MaskURL(detail::LinkURL(recv.user, recv.password.value, recv.host))}});
        auto recvLink = mTransport->OpenReceive(connCtx, tls, *recvTarget,
            {.queue = recv.queue.name, .exclusive = recv.exclusive, .noLocal = recv.noLocal});
        if (!recvLink) {
            recvErr = recvLink.error();
        } else {
            mTasks->Go(
                [this, link = std::shared_ptr<detail::Link>(std::move(*recvLink)), messages, cryptoPtr = &crypto](
                    const sync::Context& taskCtx) { runReceiver(link, taskCtx, messages, cryptoPtr); });
        }
    }
    if (recvErr) {
        // Nothing of a failed attempt outlives it; the queue keeps its messages.
        {
            std::lock_guard cancelLock(mCancelMutex);
            mCancelFunc();
        }
        mTasks.reset();
        return nuverrors::Wrap(recvErr);
    }

    mConnected = true;
    notifyCloudConnected();
    return {};
}

nuverrors::Result<cloudprotocol::ConnectionInfo> AmqpHandler::getConnectionInfo(
    const sync::Context& ctx, const cryptutils::TLSConfig& tls, const std::string& url)
{
    auto request = json::Marshal(cloudprotocol::NewMessage(mSystemID, cloudprotocol::ServiceDiscoveryRequest {}));
    log::Info("AMQP service discovery request", {{"request", request}});

    NUV_TRY_ASSIGN(auto body, mTransport->Discover(ctx, tls, url, request));
    NUV_TRY_ASSIGN(auto answer, json::Unmarshal<cloudprotocol::ServiceDiscoveryResponse>(body));
    return std::move(answer.connection);
}

nuverrors::Error AmqpHandler::Disconnect()
{
    std::lock_guard lock(mMutex);
    return disconnectLocked();
}

nuverrors::Error AmqpHandler::disconnectLocked()
{
    log::Debug("AMQP disconnect");
    {
        std::lock_guard cancelLock(mCancelMutex);
        if (mCancelFunc) {
            mCancelFunc();
        }
    }
    // Each task takes its own connection down once cancelled.
    mTasks.reset();
    mConnected = false;
    notifyCloudDisconnected();
    return {};
}

void AmqpHandler::Stop() { mStopFunc(); }

void AmqpHandler::Close()
{
    {
        std::lock_guard cancelLock(mCancelMutex);
        if (mClosed) {
            return;
        }
        mClosed = true;
        log::Info("Close AMQP");
    }
    // Before the main lock, which a waiting send holds.
    Stop();
    {
        std::lock_guard cancelLock(mCancelMutex);
        if (mCancelFunc) {
            mCancelFunc();
        }
    }
    {
        std::lock_guard lock(mMutex);
        if (mConnected) {
            (void)disconnectLocked();
        }
        mTasks.reset();
    }
    if (mMessageWake >= 0) {
        ::close(mMessageWake);
        mMessageWake = -1;
    }
}

nuverrors::Error AmqpHandler::SubscribeForConnectionEvents(ConnectionEventsConsumer& consumer)
{
    std::lock_guard lock(mMutex);
    if (std::ranges::find(mConsumers, &consumer) != mConsumers.end()) {
        return nuverrors::New("already subscribed");
    }
    mConsumers.push_back(&consumer);
    return {};
}

nuverrors::Error AmqpHandler::UnsubscribeFromConnectionEvents(ConnectionEventsConsumer& consumer)
{
    std::lock_guard lock(mMutex);
    auto it = std::ranges::find(mConsumers, &consumer);
    if (it == mConsumers.end()) {
        return nuverrors::New("not subscribed");
    }
    mConsumers.erase(it);
    return {};
}

void AmqpHandler::notifyCloudConnected()
{
    for (auto* consumer : mConsumers) {
        consumer->CloudConnected();
    }
}

void AmqpHandler::notifyCloudDisconnected()
{
    for (auto* consumer : mConsumers) {
        consumer->CloudDisconnected();
    }
}

// Sending operations.

nuverrors::Error AmqpHandler::scheduleMessage(const std::unique_lock<std::mutex>&, std::string_view messageType,
    MessageData data, bool queueWhenOffline, const sync::Context& ctx)
{
    if (!queueWhenOffline && !mConnected) {
        return nuverrors::Wrap(nuverrors::ErrNotConnected);
    }
    cloudprotocol::Message msg {
        {cloudprotocol::cProtocolVersion, mSystemID, std::string(messageType)}, std::move(data)};
    // The sender's context, the stop and the timeout each end the wait for room.
    auto [wait, cancel] = sync::WithTimeout(ctx, mClock, mSendTimeout);
    std::stop_callback onStop(mStopCtx.StopToken(), cancel);
    auto err = mSendChannel.Send(wait, std::move(msg));
    cancel();
    if (err) {
        if (ctx.Done()) {
            return nuverrors::Wrap(ctx.Err());
        }
        return nuverrors::Wrap(nuverrors::ErrChannelFull);
    }
    (void)eventfd_write(mMessageWake, 1);
    return {};
}

template <class Body>
nuverrors::Error AmqpHandler::send(Body body, const sync::Context& ctx)
{
    using Kind = cloudprotocol::KindOf<Body>;
    static_assert(Kind::cDirection == cloudprotocol::Direction::ToCloud, "not a kind the link sends");
    std::unique_lock lock(mMutex);
    return scheduleMessage(lock, Kind::cType, MessageData(std::in_place_type<Body>, std::move(body)),
        Kind::cOffline == cloudprotocol::Offline::Queued, ctx);
}

nuverrors::Error AmqpHandler::SendUnitStatus(cloudprotocol::UnitStatus status) { return send(std::move(status)); }

nuverrors::Error AmqpHandler::SendMonitoringData(cloudprotocol::MonitoringData data) { return send(std::move(data)); }

nuverrors::Error AmqpHandler::SendInstanceNewState(cloudprotocol::NewState state, const sync::Context& ctx)
{
    return send(std::move(state), ctx);
}

nuverrors::Error AmqpHandler::SendInstanceStateRequest(cloudprotocol::StateRequest request, const sync::Context& ctx)
{
    return send(std::move(request), ctx);
}

nuverrors::Error AmqpHandler::SendLog(cloudprotocol::PushLog log, const sync::Context& ctx)
{
    return send(std::move(log), ctx);
}

nuverrors::Error AmqpHandler::SendAlerts(cloudprotocol::Alerts alerts) { return send(std::move(alerts)); }

nuverrors::Error AmqpHandler::SendIssueUnitCerts(std::vector<cloudprotocol::IssueCertData> requests)
{
    return send(
        cloudprotocol::IssueUnitCerts {.requests = json::List<cloudprotocol::IssueCertData>(std::move(requests))});
}

nuverrors::Error AmqpHandler::SendInstallCertsConfirmation(std::vector<cloudprotocol::InstallCertData> certificates)
{
    return send(cloudprotocol::InstallUnitCertsConfirmation {
        .certificates = json::List<cloudprotocol::InstallCertData>(std::move(certificates))});
}

nuverrors::Error AmqpHandler::SendOverrideEnvVarsStatus(
    cloudprotocol::OverrideEnvVarsStatus status, const sync::Context& ctx)
{
    return send(std::move(status), ctx);
}

// The sender task.

void AmqpHandler::runSender(std::shared_ptr<detail::Link> link, const cloudprotocol::SendParams& params,
    sync::Context ctx, std::shared_ptr<sync::Chan<Message>> messages)
{
    using Kind = detail::LinkEvent::Kind;
    log::Info("Start AMQP sender");
    detail::StopFd stop(ctx);
    const std::array<int, 1> stopOnly = {stop.Fd()};
    const std::array<int, 2> stopOrMessage = {stop.Fd(), mMessageWake};

    // A link error not started by Disconnect goes to the core, which reconnects.
    auto report = [&](const detail::LinkEvent& ev) {
        if (!ctx.Done()) {
            (void)messages->Send(ctx, Message(ev.err ? ev.err : nuverrors::New("send channel is closed")));
        }
    };

    bool accepting = mPendingChannel.Size() == 0;
    while (!ctx.Done()) {
        // The close notification first: nothing goes out again on a link that has gone.
        if (auto ev = link->Poll(); ev && ev->kind == Kind::Closed) {
            report(*ev);
            break;
        }
        if (auto msg = mPendingChannel.TryRecv()) {
            if (auto err = sendMessage(*link, *msg, params); err) {
                log::Warnf("Can't send message: {}", err);
                accepting = true;
                continue;
            }
            detail::LinkEvent ev;
            do {
                ev = link->Next(stopOnly);
            } while (ev.kind == Kind::Delivery || (ev.kind == Kind::Woken && !ctx.Done()));
            if (ev.kind == Kind::Ack) {
                accepting = true;
                continue;
            }
            // Not confirmed: it goes out again, on this link or the next.
            (void)mPendingChannel.TrySend(std::move(*msg));
            if (ev.kind == Kind::Closed) {
                report(ev);
                break;
            }
            continue;
        }
        if (accepting) {
            drain(mMessageWake);
            if (auto msg = mSendChannel.TryRecv()) {
                mSendTry = 0;
                (void)mPendingChannel.TrySend(std::move(*msg));
                accepting = false;
                continue;
            }
        }
        auto ev = accepting ? link->Next(stopOrMessage) : link->Next(stopOnly);
        if (ev.kind == Kind::Closed) {
            report(ev);
            break;
        }
    }

    link->Close();
    log::Info("AMQP sender closed");
}

nuverrors::Error AmqpHandler::sendMessage(
    detail::Link& link, const cloudprotocol::Message& msg, const cloudprotocol::SendParams& params)
{
    auto body = json::Marshal(msg);

    if (log::Enabled(log::Level::Debug)) {
        log::Debug(mSendTry < 2 ? "AMQP send message" : "AMQP retry message",
            {{"data", detail::LogData(json::MarshalRedacted(msg), msg.header.messageType)}});
    }

    if (++mSendTry > 3) {
        return nuverrors::New("sending message max try reached");
    }

    if (auto err = link.Publish({.exchange = params.exchange.name,
            .mandatory = params.mandatory,
            .immediate = params.immediate,
            .userID = params.user,
            .body = std::move(body)});
        err) {
        log::Errorf("Error publishing AMQP message: {}", err);
    }
    return {};
}

// The receiver task.

void AmqpHandler::runReceiver(std::shared_ptr<detail::Link> link, sync::Context ctx,
    std::shared_ptr<sync::Chan<Message>> messages, LinkCrypto* crypto)
{
    log::Info("Start AMQP receiver");
    detail::StopFd stop(ctx);
    const std::array<int, 1> stopOnly = {stop.Fd()};
    detail::Inbox inbox(ctx, mClock, *messages, *link);

    while (!ctx.Done()) {
        auto ev = link->Next(stopOnly);
        if (ev.kind == detail::LinkEvent::Kind::Closed) {
            if (!ctx.Done()) {
                inbox.Put(Message(ev.err ? ev.err : nuverrors::New("delivery channel is closed")));
            }
            break;
        }
        if (ev.kind != detail::LinkEvent::Kind::Delivery) {
            continue;
        }

        // One pass: the envelope and its body together, the body's text neither copied nor read again.
        auto envelope = cloudprotocol::UnmarshalReceivedMessage(ev.body);
        if (!envelope) {
            log::Errorf("Can't parse message header: {}", envelope.error());
            continue;
        }
        auto& header = envelope->header;
        if (log::Enabled(log::Level::Debug)) {
            log::Debug("AMQP receive message", {{"data", detail::LogData(ev.body, header.messageType)}});
        }
        if (header.version != cloudprotocol::cProtocolVersion) {
            log::Errorf("Unsupported protocol version: {}", header.version);
            continue;
        }
        // The parsed body is all that is left to use: the delivery's text goes before the decryption.
        auto messageType = std::move(header.messageType);
        auto body = std::move(envelope->body);
        std::string().swap(ev.body); // an assignment would keep its buffer
        processReceivedMessages(ctx, inbox, *crypto, messageType, std::move(body));
    }

    link->Close();
    log::Info("AMQP receiver closed");
}

void AmqpHandler::processReceivedMessages(const sync::Context& ctx, detail::Inbox& inbox, LinkCrypto& crypto,
    std::string_view messageType, std::optional<nuverrors::Result<cloudprotocol::ReceivedBody>> body)
{
    if (!body) {
        log::Warnf("AMQP unsupported message type: {}", messageType);
        return;
    }
    if (!*body) {
        log::Errorf("Can't parse message body: {}", body->error());
        return;
    }
    auto out = std::visit(
        [&](auto&& parsed) {
            using Kind = cloudprotocol::KindOf<std::remove_cvref_t<decltype(parsed)>>;
            return delivered<Kind>(ctx, crypto, std::forward<decltype(parsed)>(parsed));
        },
        std::move(**body));
    if (out) {
        inbox.Put(std::move(*out));
    }
}

} // namespace nuv::amqphandler
