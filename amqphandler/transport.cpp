// The network side of the cloud link: discovery over libcurl, AMQP over rabbitmq-c.
#include <charconv>
#include <cstring>
#include <mutex>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "amqphandler/amqphandler.hpp"
#include "common/sync/context.hpp"

namespace nuv::amqphandler::detail {

namespace {

constexpr amqp_channel_t cChannel = 1;

std::string bytesText(amqp_bytes_t bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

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

timeval toTimeval(std::chrono::seconds d)
{
    return timeval {.tv_sec = static_cast<time_t>(d.count()), .tv_usec = 0};
}

// Connects over TCP once, giving way to ctx: a host that never answers must not
// hold up a shutdown. rabbitmq-c, which cannot be cancelled while it connects,
// then dials a host known to answer.
nuverrors::Error probe(const sync::Context& ctx, const std::string& host, uint16_t port, std::chrono::seconds timeout)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        return nuverrors::Errorf("can't resolve {}: {}", host, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        return nuverrors::Errorf("eventfd: {}", std::strerror(errno));
    }
    std::unique_ptr<int, void (*)(int*)> stopGuard(&stopFd, [](int* fd) { ::close(*fd); });
    std::stop_callback wake(ctx.StopToken(), [stopFd] { (void)eventfd_write(stopFd, 1); });

    nuverrors::Error last = nuverrors::Errorf("no address for {}", host);
    for (auto* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = nuverrors::Errorf("socket: {}", std::strerror(errno));
            continue;
        }
        std::unique_ptr<int, void (*)(int*)> fdGuard(&fd, [](int* f) { ::close(*f); });
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            return {};
        }
        if (errno != EINPROGRESS) {
            last = nuverrors::Errorf("connect: {}", std::strerror(errno));
            continue;
        }
        pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = stopFd, .events = POLLIN, .revents = 0}};
        int n = ::poll(fds, 2, static_cast<int>(timeout.count() * 1000));
        if ((fds[1].revents & POLLIN) != 0) {
            return nuverrors::Wrap(ctx.Err());
        }
        if (n == 0) {
            last = nuverrors::New("connect: timed out");
            continue;
        }
        int soErr = 0;
        socklen_t len = sizeof(soErr);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) {
            return {};
        }
        last = nuverrors::Errorf("connect: {}", std::strerror(soErr));
    }
    return last;
}

class AMQPLink final : public Link {
public:
    AMQPLink(amqp_connection_state_t conn, std::chrono::seconds heartbeat, bool consumer)
        : mConn(conn)
        , mHeartbeat(heartbeat)
        , mConsumer(consumer)
    {
    }
    ~AMQPLink() override
    {
        Close();
        amqp_destroy_connection(mConn);
    }

    nuverrors::Error Publish(const Publishing& msg) override
    {
        amqp_basic_properties_t props {};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.content_type = amqp_cstring_bytes("application/json");
        props.delivery_mode = 2;
        props.user_id = amqp_cstring_bytes(msg.userID.c_str());
        amqp_bytes_t body {.len = msg.body.size(), .bytes = const_cast<char*>(msg.body.data())};
        int rc = amqp_basic_publish(mConn, cChannel, amqp_cstring_bytes(msg.exchange.c_str()), amqp_empty_bytes,
            msg.mandatory ? 1 : 0, msg.immediate ? 1 : 0, &props, body);
        if (rc != AMQP_STATUS_OK) {
            return nuverrors::New(amqp_error_string2(rc));
        }
        return {};
    }

    LinkEvent Next(std::span<const int> wakeFds) override
    {
        if (mDown) {
            return closed({});
        }
        for (;;) {
            if (amqp_frames_enqueued(mConn) == 0 && amqp_data_in_buffer(mConn) == 0) {
                std::vector<pollfd> fds;
                fds.push_back({.fd = amqp_get_sockfd(mConn), .events = POLLIN, .revents = 0});
                for (int fd : wakeFds) {
                    fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
                }
                // Wakes at least twice per heartbeat interval to keep the heartbeats.
                int timeoutMs = mHeartbeat.count() > 0 ? static_cast<int>(mHeartbeat.count() * 500) : 1000;
                int n = ::poll(fds.data(), fds.size(), timeoutMs);
                if (n < 0 && errno != EINTR) {
                    return closed(nuverrors::Errorf("poll: {}", std::strerror(errno)));
                }
                for (size_t i = 1; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) != 0) {
                        return {.kind = LinkEvent::Kind::Woken};
                    }
                }
            }
            if (auto ev = readOne()) {
                return std::move(*ev);
            }
        }
    }

    void MarkUp() { mDown = false; }

    void Close() override
    {
        if (mDown) {
            return;
        }
        mDown = true;
        (void)amqp_channel_close(mConn, cChannel, AMQP_REPLY_SUCCESS);
        (void)amqp_connection_close(mConn, AMQP_REPLY_SUCCESS);
    }

private:
    LinkEvent closed(nuverrors::Error err)
    {
        mDown = true;
        return {.kind = LinkEvent::Kind::Closed, .err = std::move(err)};
    }

    // One step of input: an event, or nothing when no whole frame has come.
    std::optional<LinkEvent> readOne()
    {
        timeval zero {};
        if (mConsumer) {
            amqp_maybe_release_buffers(mConn);
            amqp_envelope_t envelope {};
            auto reply = amqp_consume_message(mConn, &envelope, &zero, 0);
            if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
                LinkEvent ev {.kind = LinkEvent::Kind::Delivery, .body = bytesText(envelope.message.body)};
                amqp_destroy_envelope(&envelope);
                return ev;
            }
            if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) {
                return closed(replyError(reply, "consume"));
            }
            if (reply.library_error == AMQP_STATUS_TIMEOUT) {
                return std::nullopt;
            }
            if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
                return closed(nuverrors::New(amqp_error_string2(reply.library_error)));
            }
            // Another frame than a delivery waits: read it below.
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

    amqp_connection_state_t mConn;
    std::chrono::seconds mHeartbeat;
    bool mConsumer;
    bool mDown = true; // until the dial is complete: nothing to close politely
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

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
    explicit NetTransport(TransportOptions opts) : mOpts(opts)
    {
        static CurlGlobal global;
    }

    nuverrors::Result<std::string> Discover(const sync::Context& ctx, const cryptutils::TLSConfig& tls,
        const std::string& url, const std::string& request) override
    {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
        std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
        if (!easy || !multi) {
            return nuverrors::New("can't make HTTP client");
        }
        Discovery d {.maxBody = mOpts.maxDiscoveryBody, .tls = &tls};
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);

        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
        curl_multi_add_handle(multi.get(), h);

        std::stop_callback wake(ctx.StopToken(), [m = multi.get()] { curl_multi_wakeup(m); });
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), h);
                return nuverrors::Errorf("discovery: {}", curl_multi_strerror(mc));
            }
            if (running == 0) {
                int left = 0;
                if (CURLMsg* msg = curl_multi_info_read(multi.get(), &left); msg != nullptr) {
                    result = msg->data.result;
                }
                break;
            }
            if (ctx.Done()) {
                curl_multi_remove_handle(multi.get(), h);
                return nuverrors::Wrap(ctx.Err());
            }
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi.get(), h);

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
        auto link = std::make_unique<AMQPLink>(conn, mOpts.heartbeat, consume != nullptr);
        amqp_socket_t* sock = amqp_ssl_socket_new(conn);
        if (sock == nullptr) {
            return nuverrors::New("can't make TLS socket");
        }
        NUV_TRY(tls.Apply(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock))));
        amqp_ssl_socket_set_verify_peer(sock, 1);
        amqp_ssl_socket_set_verify_hostname(sock, 1);

        auto timeout = toTimeval(mOpts.dialTimeout);
        amqp_set_handshake_timeout(conn, &timeout);
        amqp_set_rpc_timeout(conn, &timeout);

        if (auto err = probe(ctx, params.host, params.port, mOpts.dialTimeout); err) {
            if (ctx.Done()) {
                return nuverrors::Wrap(ctx.Err());
            }
            return nuverrors::Errorf("can't dial {}:{}: {}", params.host, params.port, err);
        }
        int rc = amqp_socket_open_noblock(sock, params.host.c_str(), params.port, &timeout);
        if (rc != AMQP_STATUS_OK) {
            return nuverrors::Errorf("can't dial {}:{}: {}", params.host, params.port, amqp_error_string2(rc));
        }
        // From here a cancellation cuts the socket, which ends any call waiting on it.
        std::stop_callback cut(ctx.StopToken(), [fd = amqp_get_sockfd(conn)] { ::shutdown(fd, SHUT_RDWR); });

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
        auto failed = [&](nuverrors::Error err) -> nuverrors::Error {
            if (ctx.Done()) {
                return nuverrors::Wrap(ctx.Err());
            }
            return err;
        };
        if (auto err = replyError(reply, "login"); err) {
            return failed(err);
        }
        amqp_channel_open(conn, cChannel);
        if (auto err = replyError(amqp_get_rpc_reply(conn), "open channel"); err) {
            return failed(err);
        }
        if (consume == nullptr) {
            amqp_confirm_select(conn, cChannel);
            if (auto err = replyError(amqp_get_rpc_reply(conn), "confirm mode"); err) {
                return failed(err);
            }
        } else {
            amqp_basic_consume(conn, cChannel, amqp_cstring_bytes(consume->queue.c_str()),
                amqp_cstring_bytes("consumer"), consume->noLocal ? 1 : 0, 1, consume->exclusive ? 1 : 0,
                amqp_empty_table);
            if (auto err = replyError(amqp_get_rpc_reply(conn), "consume"); err) {
                return failed(err);
            }
        }
        if (ctx.Done()) {
            return nuverrors::Wrap(ctx.Err());
        }
        link->MarkUp();
        return link;
    }

    TransportOptions mOpts;
};

} // namespace

std::unique_ptr<Transport> NewNetTransport(TransportOptions opts)
{
    return std::make_unique<NetTransport>(opts);
}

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
