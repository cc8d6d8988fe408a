// The network side of the cloud link: discovery over libcurl, AMQP over rabbitmq-c.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "amqphandler/transport.hpp"
#include "common/sync/context.hpp"

namespace nuv::amqphandler::detail {

namespace {

constexpr amqp_channel_t cChannel = 1;
// What a delivery's buffer takes at once; a larger body grows it as it comes.
constexpr uint64_t cDeliveryReserve = 1 << 20;

std::string bytesText(amqp_bytes_t bytes) { return std::string(static_cast<const char*>(bytes.bytes), bytes.len); }

// The text of a failed rabbitmq-c call.
nuverrors::Error replyError(const amqp_rpc_reply_t& reply, std::string_view what)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return {};
    case AMQP_RESPONSE_NONE:
        return nuverrors::Errorf("{}: missing reply", what);
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return nuverrors::Errorf("{}: {}", what, amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    switch (reply.reply.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return nuverrors::Errorf("{}: {} {}", what, m->reply_code, bytesText(m->reply_text));
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return nuverrors::Errorf("{}: {} {}", what, m->reply_code, bytesText(m->reply_text));
    }
    default:
        return nuverrors::Errorf("{}: unexpected method 0x{:08X}", what, reply.reply.id);
    }
}

timeval toTimeval(std::chrono::milliseconds d)
{
    return timeval {.tv_sec = static_cast<time_t>(d.count() / 1000),
        .tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Shuts the socket down when the context ends during a step that blocks on it
// (the dial, a publish, a heartbeat, a read of a message's frames), so that the
// step ends at once. A link that waits for input needs no cut: it waits on the
// context beside the socket, and then closes politely.
class SocketCut {
public:
    explicit SocketCut(const sync::Context& ctx)
        : mCtx(ctx), mCallback(ctx.StopToken(), std::function<void()>([this] { cancel(); }))
    {
    }
    SocketCut(const SocketCut&) = delete;
    SocketCut& operator=(const SocketCut&) = delete;

    void SetFd(int fd)
    {
        std::lock_guard lock(mMutex);
        mFd = fd;
        if (mCancelled && mBusy && mFd >= 0) {
            ::shutdown(mFd, SHUT_RDWR);
        }
    }
    // Starts a blocking step; the context's error when it has ended already.
    nuverrors::Error Begin()
    {
        {
            std::lock_guard lock(mMutex);
            if (!mCancelled) {
                mBusy = true;
                return {};
            }
        }
        return nuverrors::Wrap(mCtx.Err());
    }
    void End()
    {
        std::lock_guard lock(mMutex);
        mBusy = false;
    }
    bool Cancelled()
    {
        std::lock_guard lock(mMutex);
        return mCancelled;
    }
    const sync::Context& Ctx() const { return mCtx; }

private:
    void cancel()
    {
        std::lock_guard lock(mMutex);
        mCancelled = true;
        if (mBusy && mFd >= 0) {
            ::shutdown(mFd, SHUT_RDWR);
        }
    }

    sync::Context mCtx;
    std::mutex mMutex;
    int mFd = -1;
    bool mBusy = false;
    bool mCancelled = false;
    std::stop_callback<std::function<void()>> mCallback; // last: it uses everything above
};

// What the TLS callbacks of one dial need; lives as long as its connection.
struct DialTLS {
    SocketCut* cut = nullptr;
    std::string serverName; // empty for an address literal, which is sent no name
    std::string verifyError;
};

int dialTLSIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// rabbitmq-c dials the numeric address: the name for SNI is put in here, and
// the socket, unknown to us until the handshake starts, becomes cuttable.
void onTLSInfo(const SSL* ssl, int where, int)
{
    auto* dial = static_cast<DialTLS*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), dialTLSIndex()));
    if (dial == nullptr) {
        return;
    }
    auto* mutableSSL = const_cast<SSL*>(ssl);
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        dial->cut->SetFd(SSL_get_fd(ssl));
        char* name = dial->serverName.empty() ? nullptr : dial->serverName.data();
        SSL_set_tlsext_host_name(mutableSSL, name);
    }
    if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_WRITE) != 0) {
        if (auto result = SSL_get_verify_result(ssl); result != X509_V_OK) {
            dial->verifyError = X509_verify_cert_error_string(result);
        }
    }
}

class AMQPLink final : public Link {
public:
    AMQPLink(amqp_connection_state_t conn, const sync::Context& ctx, const TransportOptions& opts, bool consumer)
        : mConn(conn), mCut(ctx), mHeartbeat(opts.heartbeat), mCloseTimeout(opts.closeTimeout), mConsumer(consumer)
    {
        mTLS.cut = &mCut;
    }
    ~AMQPLink() override
    {
        Close();
        // No cut may reach the socket's number once it is closed and reused.
        mCut.SetFd(-1);
        amqp_destroy_connection(mConn);
    }

    nuverrors::Error Publish(const Publishing& msg) override
    {
        NUV_TRY(mCut.Begin());
        amqp_basic_properties_t props {};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.content_type = amqp_cstring_bytes("application/json");
        props.delivery_mode = 2;
        props.user_id = amqp_cstring_bytes(msg.userID.c_str());
        amqp_bytes_t body {.len = msg.body.size(), .bytes = const_cast<char*>(msg.body.data())};
        int rc = amqp_basic_publish(mConn, cChannel, amqp_cstring_bytes(msg.exchange.c_str()), amqp_empty_bytes,
            msg.mandatory ? 1 : 0, msg.immediate ? 1 : 0, &props, body);
        mCut.End();
        if (rc != AMQP_STATUS_OK) {
            if (mCut.Cancelled()) {
                return nuverrors::Wrap(mCut.Ctx().Err());
            }
            return nuverrors::New(amqp_error_string2(rc));
        }
        return {};
    }

    LinkEvent Next(std::span<const int> wakeFds) override
    {
        // Wakes at least twice per heartbeat interval to keep the heartbeats.
        const int timeoutMs = mHeartbeat.count() > 0 ? static_cast<int>(mHeartbeat.count() * 500) : 1000;
        for (;;) {
            if (auto ev = take(wakeFds, timeoutMs)) {
                return std::move(*ev);
            }
        }
    }

    std::optional<LinkEvent> Poll() override { return take({}, 0); }

    nuverrors::Error KeepAlive() override
    {
        // Nothing to keep on a link that has gone: its end is read once there is room.
        if (mDown || mHeartbeat.count() == 0) {
            return {};
        }
        NUV_TRY(mCut.Begin());
        amqp_frame_t heartbeat {};
        heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
        heartbeat.channel = 0;
        int rc = amqp_send_frame(mConn, &heartbeat);
        mCut.End();
        if (rc != AMQP_STATUS_OK) {
            return nuverrors::Errorf("heartbeat: {}", amqp_error_string2(rc));
        }
        return {};
    }

    sync::Duration KeepAlivePeriod() const override
    {
        return mHeartbeat.count() > 0 ? sync::Duration(mHeartbeat) / 2 : sync::Duration(std::chrono::seconds(1));
    }

    void Close() override
    {
        if (mDown) {
            return;
        }
        mDown = true;
        // Politely, but never for long: each step has its own short limit.
        auto timeout = toTimeval(mCloseTimeout);
        amqp_set_rpc_timeout(mConn, &timeout);
        if (amqp_channel_close(mConn, cChannel, AMQP_REPLY_SUCCESS).reply_type == AMQP_RESPONSE_NORMAL) {
            (void)amqp_connection_close(mConn, AMQP_REPLY_SUCCESS);
        }
    }

    SocketCut& Cut() { return mCut; }
    DialTLS& TLS() { return mTLS; }
    void MarkUp() { mDown = false; }

private:
    LinkEvent closed(nuverrors::Error err)
    {
        mDown = true;
        return {.kind = LinkEvent::Kind::Closed, .err = std::move(err)};
    }

    // Reads what has come, waiting up to timeoutMs for it (0: not at all).
    std::optional<LinkEvent> take(std::span<const int> wakeFds, int timeoutMs)
    {
        if (mDown) {
            return closed({});
        }
        if (amqp_frames_enqueued(mConn) == 0 && amqp_data_in_buffer(mConn) == 0) {
            std::vector<pollfd> fds;
            fds.push_back({.fd = amqp_get_sockfd(mConn), .events = POLLIN, .revents = 0});
            for (int fd : wakeFds) {
                fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
            }
            int n = ::poll(fds.data(), fds.size(), timeoutMs);
            if (n < 0 && errno != EINTR) {
                return closed(nuverrors::Errorf("poll: {}", std::strerror(errno)));
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) != 0) {
                    return LinkEvent {.kind = LinkEvent::Kind::Woken};
                }
            }
            if (timeoutMs == 0 && fds[0].revents == 0) {
                return std::nullopt;
            }
        }
        // A message's later frames are waited for: the cut ends that wait.
        if (auto err = mCut.Begin(); err) {
            return LinkEvent {.kind = LinkEvent::Kind::Woken};
        }
        auto ev = readOne();
        mCut.End();
        return ev;
    }

    // One step of input: an event, or nothing when no whole frame has come.
    std::optional<LinkEvent> readOne()
    {
        timeval zero {};
        if (mConsumer) {
            amqp_maybe_release_buffers(mConn);
        }
        amqp_frame_t frame {};
        int rc = amqp_simple_wait_frame_noblock(mConn, &frame, &zero);
        if (rc == AMQP_STATUS_TIMEOUT) {
            return std::nullopt;
        }
        if (rc != AMQP_STATUS_OK) {
            return closed(nuverrors::New(amqp_error_string2(rc)));
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) {
            return std::nullopt;
        }
        switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD:
            if (mConsumer) {
                return readDelivery(frame.channel);
            }
            return std::nullopt;
        case AMQP_BASIC_ACK_METHOD:
            return LinkEvent {.kind = LinkEvent::Kind::Ack};
        case AMQP_BASIC_NACK_METHOD:
            return LinkEvent {.kind = LinkEvent::Kind::Nack};
        case AMQP_BASIC_RETURN_METHOD: {
            // An unroutable mandatory message; its confirmation follows.
            amqp_message_t message {};
            (void)amqp_read_message(mConn, frame.channel, &message, 0);
            amqp_destroy_message(&message);
            return std::nullopt;
        }
        case AMQP_BASIC_CANCEL_METHOD:
            // The broker ended the consume (the queue went away).
            return closed({});
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
            auto err = nuverrors::Errorf("channel closed: {} {}", m->reply_code, bytesText(m->reply_text));
            amqp_channel_close_ok_t ok {};
            (void)amqp_send_method(mConn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            (void)amqp_connection_close(mConn, AMQP_REPLY_SUCCESS);
            return closed(std::move(err));
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
            auto err = nuverrors::Errorf("connection closed: {} {}", m->reply_code, bytesText(m->reply_text));
            amqp_connection_close_ok_t ok {};
            (void)amqp_send_method(mConn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            return closed(std::move(err));
        }
        default:
            return std::nullopt;
        }
    }

    // The body of a delivery whose method frame came: its content header,
    // then body frames up to the size it gives, nothing else between them. Each frame is copied out and
    // its buffer given back at once: rabbitmq-c keeps every page of a
    // channel's pool until the connection goes, so a message read whole would
    // hold its size for as long as the link lives.
    LinkEvent readDelivery(amqp_channel_t channel)
    {
        amqp_frame_t frame {};
        if (int rc = amqp_simple_wait_frame(mConn, &frame); rc != AMQP_STATUS_OK) {
            return closed(nuverrors::New(amqp_error_string2(rc)));
        }
        if (frame.frame_type != AMQP_FRAME_HEADER || frame.channel != channel) {
            return closed(nuverrors::New(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)));
        }
        const uint64_t size = frame.payload.properties.body_size;
        amqp_maybe_release_buffers_on_channel(mConn, channel);
        LinkEvent ev {.kind = LinkEvent::Kind::Delivery};
        // The size the broker gives sizes no buffer beyond what has come.
        ev.body.reserve(static_cast<size_t>(std::min<uint64_t>(size, cDeliveryReserve)));
        while (ev.body.size() < size) {
            if (int rc = amqp_simple_wait_frame(mConn, &frame); rc != AMQP_STATUS_OK) {
                return closed(nuverrors::New(amqp_error_string2(rc)));
            }
            const auto& part = frame.payload.body_fragment;
            if (frame.frame_type != AMQP_FRAME_BODY || frame.channel != channel || part.len > size - ev.body.size()) {
                return closed(nuverrors::New(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA)));
            }
            ev.body.append(static_cast<const char*>(part.bytes), part.len);
            amqp_maybe_release_buffers_on_channel(mConn, channel);
        }
        return ev;
    }

    amqp_connection_state_t mConn;
    SocketCut mCut;
    DialTLS mTLS;
    std::chrono::seconds mHeartbeat;
    std::chrono::milliseconds mCloseTimeout;
    bool mConsumer;
    bool mDown = true; // until the dial is complete: nothing to close politely
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One request on a multi handle of its own, so that a cancellation ends each
// of its waits, the name lookup (on curl's resolver thread) included.
class CurlCall {
public:
    CurlCall()
    {
        static CurlGlobal global;
        mEasy.reset(curl_easy_init());
        mMulti.reset(curl_multi_init());
        if (mEasy) {
            curl_easy_setopt(mEasy.get(), CURLOPT_PROXY, "");
            curl_easy_setopt(mEasy.get(), CURLOPT_NOPROXY, "*");
            curl_easy_setopt(mEasy.get(), CURLOPT_NOSIGNAL, 1L);
            // A lookup that is given up is left to its thread, not waited for.
            curl_easy_setopt(mEasy.get(), CURLOPT_QUICK_EXIT, 1L);
        }
    }
    ~CurlCall()
    {
        if (mAdded) {
            curl_multi_remove_handle(mMulti.get(), mEasy.get());
        }
    }
    CurlCall(const CurlCall&) = delete;
    CurlCall& operator=(const CurlCall&) = delete;

    bool Ok() const { return mEasy && mMulti; }
    CURL* Easy() const { return mEasy.get(); }

    // Runs the request to its end: curl's result, or the context's error.
    nuverrors::Result<CURLcode> Perform(const sync::Context& ctx, std::string_view what)
    {
        curl_multi_add_handle(mMulti.get(), mEasy.get());
        mAdded = true;
        std::stop_callback wake(ctx.StopToken(), [m = mMulti.get()] { curl_multi_wakeup(m); });
        for (;;) {
            int running = 0;
            if (auto mc = curl_multi_perform(mMulti.get(), &running); mc != CURLM_OK) {
                return nuverrors::Errorf("{}: {}", what, curl_multi_strerror(mc));
            }
            if (running == 0) {
                int left = 0;
                CURLMsg* msg = curl_multi_info_read(mMulti.get(), &left);
                return msg != nullptr ? msg->data.result : CURLE_OK;
            }
            if (ctx.Done()) {
                return nuverrors::Wrap(ctx.Err());
            }
            curl_multi_poll(mMulti.get(), nullptr, 0, 1000, nullptr);
        }
    }

private:
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> mEasy {nullptr, curl_easy_cleanup};
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> mMulti {nullptr, curl_multi_cleanup};
    bool mAdded = false;
};

// Resolves host and connects to it over TCP, giving way to ctx: a name server
// or a host that never answers must not hold up a shutdown. Returns the
// address that answered: rabbitmq-c, whose own lookup and connect cannot be
// cancelled, then dials that address, known to answer.
nuverrors::Result<std::string> reachableAddress(
    const sync::Context& ctx, const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
{
    CurlCall call;
    if (!call.Ok()) {
        return nuverrors::New("can't make TCP client");
    }
    auto url = fmt::format("http://{}:{}/", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
    CURL* h = call.Easy();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    NUV_TRY_ASSIGN(auto result, call.Perform(ctx, "connect"));
    if (result != CURLE_OK) {
        return nuverrors::New(curl_easy_strerror(result));
    }
    char* address = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || address == nullptr || *address == 0) {
        return nuverrors::New("connected to no known address");
    }
    return std::string(address);
}

struct Discovery {
    std::string body {};
    size_t maxBody = 0;
    bool tooLarge = false;
    std::string statusLine {};
    const cryptutils::TLSConfig* tls = nullptr;
    nuverrors::Error tlsErr {};
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Discovery*>(user);
    size_t n = size * count;
    if (d->body.size() + n > d->maxBody) {
        d->tooLarge = true;
        return 0;
    }
    d->body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* d = static_cast<Discovery*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        d->statusLine = line;
    }
    return size * count;
}

CURLcode onSSLContext(CURL*, void* sslCtx, void* user)
{
    auto* d = static_cast<Discovery*>(user);
    d->tlsErr = d->tls->Apply(static_cast<SSL_CTX*>(sslCtx));
    return d->tlsErr ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
}

class NetTransport final : public Transport {
public:
    explicit NetTransport(TransportOptions opts) : mOpts(opts) {}

    nuverrors::Result<std::string> Discover(const sync::Context& ctx, const cryptutils::TLSConfig& tls,
        const std::string& url, const std::string& request) override
    {
        CurlCall call;
        if (!call.Ok()) {
            return nuverrors::New("can't make HTTP client");
        }
        Discovery d {.maxBody = mOpts.maxDiscoveryBody, .tls = &tls};
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);

        CURL* h = call.Easy();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The trust comes from the configuration alone.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &d);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
        NUV_TRY_ASSIGN(auto result, call.Perform(ctx, "discovery"));

        if (d.tlsErr) {
            return nuverrors::Wrap(d.tlsErr);
        }
        if (d.tooLarge) {
            return nuverrors::Errorf("discovery answer exceeds {} bytes", mOpts.maxDiscoveryBody);
        }
        if (result != CURLE_OK) {
            return nuverrors::Errorf("discovery: {}", curl_easy_strerror(result));
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200) {
            // "404 Not Found": the status line without its protocol.
            std::string status = std::to_string(code);
            if (auto sp = d.statusLine.find(' '); sp != std::string::npos) {
                status = d.statusLine.substr(sp + 1);
            }
            return nuverrors::Errorf("{}: {}", status, d.body);
        }
        return std::move(d.body);
    }

    nuverrors::Result<std::unique_ptr<Link>> OpenSend(
        const sync::Context& ctx, const cryptutils::TLSConfig& tls, const LinkParams& params) override
    {
        NUV_TRY_ASSIGN(auto link, dial(ctx, tls, params, nullptr));
        return std::unique_ptr<Link>(std::move(link));
    }

    nuverrors::Result<std::unique_ptr<Link>> OpenReceive(const sync::Context& ctx, const cryptutils::TLSConfig& tls,
        const LinkParams& params, const ConsumeParams& consume) override
    {
        NUV_TRY_ASSIGN(auto link, dial(ctx, tls, params, &consume));
        return std::unique_ptr<Link>(std::move(link));
    }

private:
    nuverrors::Result<std::unique_ptr<AMQPLink>> dial(const sync::Context& ctx, const cryptutils::TLSConfig& tls,
        const LinkParams& params, const ConsumeParams* consume)
    {
        amqp_connection_state_t conn = amqp_new_connection();
        if (conn == nullptr) {
            return nuverrors::New("can't make AMQP connection");
        }
        // Owns conn from here on, also on failure.
        auto link = std::make_unique<AMQPLink>(conn, ctx, mOpts, consume != nullptr);
        // The whole dial is one blocking step: a cancellation cuts the socket as soon as there is one.
        NUV_TRY(link->Cut().Begin());
        auto failed = [&](nuverrors::Error err) -> nuverrors::Error {
            if (ctx.Done()) {
                return nuverrors::Wrap(ctx.Err());
            }
            return nuverrors::Errorf("can't dial {}:{}: {}", params.host, params.port, err);
        };

        amqp_socket_t* sock = amqp_ssl_socket_new(conn);
        if (sock == nullptr) {
            return nuverrors::New("can't make TLS socket");
        }
        auto* sslCtx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
        NUV_TRY(tls.Apply(sslCtx));
        // rabbitmq-c is handed the address, not the name: the name is verified here, in the handshake.
        amqp_ssl_socket_set_verify_peer(sock, 1);
        amqp_ssl_socket_set_verify_hostname(sock, 0);
        auto* verify = SSL_CTX_get0_param(sslCtx);
        X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        in6_addr literal {};
        bool isLiteral = inet_pton(AF_INET, params.host.c_str(), &literal) == 1
                      || inet_pton(AF_INET6, params.host.c_str(), &literal) == 1;
        if ((isLiteral ? X509_VERIFY_PARAM_set1_ip_asc(verify, params.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(verify, params.host.c_str(), 0))
            != 1) {
            return failed(nuverrors::New("can't set the name to verify"));
        }
        auto& dialTLS = link->TLS();
        dialTLS.serverName = isLiteral ? "" : params.host;
        SSL_CTX_set_ex_data(sslCtx, dialTLSIndex(), &dialTLS);
        SSL_CTX_set_info_callback(sslCtx, onTLSInfo);

        auto timeout = toTimeval(mOpts.dialTimeout);
        amqp_set_handshake_timeout(conn, &timeout);
        amqp_set_rpc_timeout(conn, &timeout);

        auto address = reachableAddress(ctx, params.host, params.port, mOpts.dialTimeout);
        if (!address) {
            return failed(address.error());
        }
        int rc = amqp_socket_open_noblock(sock, address->c_str(), params.port, &timeout);
        if (rc != AMQP_STATUS_OK) {
            if (!dialTLS.verifyError.empty()) {
                return failed(nuverrors::Errorf("{}: {}", amqp_error_string2(rc), dialTLS.verifyError));
            }
            return failed(nuverrors::New(amqp_error_string2(rc)));
        }
        link->Cut().SetFd(amqp_get_sockfd(conn));

        // Without this capability the broker drops a consumer of a deleted queue silently.
        amqp_table_entry_t capability {};
        capability.key = amqp_cstring_bytes("consumer_cancel_notify");
        capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        capability.value.value.boolean = 1;
        amqp_table_entry_t property {};
        property.key = amqp_cstring_bytes("capabilities");
        property.value.kind = AMQP_FIELD_KIND_TABLE;
        property.value.value.table = {.num_entries = 1, .entries = &capability};
        amqp_table_t properties {.num_entries = 1, .entries = &property};
        auto reply = amqp_login_with_properties(conn, "/", AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
            static_cast<int>(mOpts.heartbeat.count()), &properties, AMQP_SASL_METHOD_PLAIN, params.user.c_str(),
            params.password.value.c_str());
        auto rpcFailed = [&](nuverrors::Error err) -> nuverrors::Error {
            if (ctx.Done()) {
                return nuverrors::Wrap(ctx.Err());
            }
            return err;
        };
        if (auto err = replyError(reply, "login"); err) {
            return rpcFailed(err);
        }
        amqp_channel_open(conn, cChannel);
        if (auto err = replyError(amqp_get_rpc_reply(conn), "open channel"); err) {
            return rpcFailed(err);
        }
        if (consume == nullptr) {
            amqp_confirm_select(conn, cChannel);
            if (auto err = replyError(amqp_get_rpc_reply(conn), "confirm mode"); err) {
                return rpcFailed(err);
            }
        } else {
            amqp_basic_consume(conn, cChannel, amqp_cstring_bytes(consume->queue.c_str()),
                amqp_cstring_bytes("consumer"), consume->noLocal ? 1 : 0, 1, consume->exclusive ? 1 : 0,
                amqp_empty_table);
            if (auto err = replyError(amqp_get_rpc_reply(conn), "consume"); err) {
                return rpcFailed(err);
            }
        }
        link->Cut().End();
        if (ctx.Done()) {
            return nuverrors::Wrap(ctx.Err());
        }
        link->MarkUp();
        return link;
    }

    TransportOptions mOpts;
};

} // namespace

StopFd::StopFd(const sync::Context& ctx) : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mFd >= 0) {
        mCallback.emplace(ctx.StopToken(), [fd = mFd] { (void)eventfd_write(fd, 1); });
    }
}

StopFd::~StopFd()
{
    mCallback.reset();
    if (mFd >= 0) {
        ::close(mFd);
    }
}

std::unique_ptr<Transport> NewNetTransport(TransportOptions opts) { return std::make_unique<NetTransport>(opts); }

std::string LinkURL(const std::string& user, const std::string& password, const std::string& host)
{
    // Userinfo may carry unreserved characters and sub-delimiters as they are.
    auto escape = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) != 0 || std::strchr("-._~!$&'()*+,;=", c) != nullptr) {
                out += static_cast<char>(c);
            } else {
                out += fmt::format("%{:02X}", c);
            }
        }
        return out;
    };
    return "amqps://" + escape(user) + ":" + escape(password) + "@" + host;
}

nuverrors::Result<LinkParams> ParseHost(const std::string& hostPort)
{
    LinkParams params;
    std::string_view text = hostPort;
    if (text.starts_with('[')) {
        auto end = text.find(']');
        if (end == std::string_view::npos) {
            return nuverrors::Errorf("bad broker host {}", hostPort);
        }
        params.host = text.substr(1, end - 1);
        text.remove_prefix(end + 1);
    } else {
        auto colon = text.rfind(':');
        params.host = text.substr(0, colon);
        text.remove_prefix(colon == std::string_view::npos ? text.size() : colon);
    }
    if (!text.empty()) {
        if (text.front() != ':') {
            return nuverrors::Errorf("bad broker host {}", hostPort);
        }
        text.remove_prefix(1);
        unsigned port = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || ptr != text.data() + text.size() || port == 0 || port > 65535) {
            return nuverrors::Errorf("bad broker port in {}", hostPort);
        }
        params.port = static_cast<uint16_t>(port);
    }
    if (params.host.empty()) {
        return nuverrors::Errorf("bad broker host {}", hostPort);
    }
    return params;
}

} // namespace nuv::amqphandler::detail
