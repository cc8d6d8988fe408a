// The cloud link's send path against a loop written directly on rabbitmq-c,
// both over TLS to the private test broker with publisher confirms and one
// message in flight, in the same run. Both sides are timed the same way: from
// their first publish until a consumer, subscribed before it, has received their
// last message. The rounds alternate which side goes first. Prints messages per
// second per round and the median ratio ours / reference (the link should reach
// at least 0.9). Run by hand:
//   build/default/bench/amqp_bench [messages] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>

#include "amqphandler/amqphandler.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/sync/context.hpp"
#include "testing/broker.hpp"

using namespace nuv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string cQueue = "bench.out";

class Crypto : public amqphandler::LinkCrypto {
public:
    explicit Crypto(cryptutils::TLSConfig tls) : mTLS(std::move(tls)) {}
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(const sync::Context&, std::span<const uint8_t>) override
    {
        return nuverrors::New("not used");
    }
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig(const sync::Context&) override { return mTLS; }

private:
    cryptutils::TLSConfig mTLS;
};

cloudprotocol::Alerts alert(int i)
{
    cloudprotocol::Alerts alerts;
    alerts.push_back(cloudprotocol::AlertItem {.timestamp = {}, .tag = "bench-" + std::to_string(i), .payload = {}});
    return alerts;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "amqp_bench: %s\n", what.c_str());
    std::exit(1);
}

amqp_connection_state_t dial(testing::Broker& broker, const cryptutils::TLSConfig& tls, const std::string& who)
{
    auto conn = amqp_new_connection();
    auto* sock = amqp_ssl_socket_new(conn);
    if (auto err = tls.Apply(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock))); err) {
        fail(err.Message());
    }
    if (amqp_socket_open(sock, "localhost", broker.TLSPort()) != AMQP_STATUS_OK) {
        fail(who + ": can't dial");
    }
    if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN, broker.User().c_str(),
            broker.Password().c_str())
            .reply_type
        != AMQP_RESPONSE_NORMAL) {
        fail(who + ": can't log in");
    }
    amqp_channel_open(conn, 1);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
        fail(who + ": no channel");
    }
    return conn;
}

void hangUp(amqp_connection_state_t conn)
{
    (void)amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Consumes the bench queue, subscribed before the side under test publishes,
// and notes when the last of n messages came.
class Arrivals {
public:
    Arrivals(testing::Broker& broker, const cryptutils::TLSConfig& tls, int n) : mConn(dial(broker, tls, "consumer"))
    {
        amqp_queue_purge(mConn, 1, amqp_cstring_bytes(cQueue.c_str()));
        amqp_basic_consume(mConn, 1, amqp_cstring_bytes(cQueue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
        if (amqp_get_rpc_reply(mConn).reply_type != AMQP_RESPONSE_NORMAL) {
            fail("consumer: can't consume");
        }
        mThread = std::thread([this, n] {
            timeval tv {.tv_sec = 60, .tv_usec = 0};
            for (; mGot < n; ++mGot) {
                amqp_maybe_release_buffers(mConn);
                amqp_envelope_t env {};
                if (amqp_consume_message(mConn, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                    break;
                }
                amqp_destroy_envelope(&env);
            }
            mLast = Clock::now();
        });
    }
    ~Arrivals()
    {
        if (mThread.joinable()) {
            mThread.join();
        }
        hangUp(mConn);
    }
    Arrivals(const Arrivals&) = delete;
    Arrivals& operator=(const Arrivals&) = delete;

    // When the last message came; fails when not all came.
    Clock::time_point Last(const std::string& who, int n)
    {
        mThread.join();
        if (mGot != n) {
            fail(who + ": " + std::to_string(mGot) + " of " + std::to_string(n) + " messages arrived");
        }
        return mLast;
    }

private:
    amqp_connection_state_t mConn;
    std::thread mThread;
    int mGot = 0;
    Clock::time_point mLast;
};

double ours(testing::Broker& broker, const cryptutils::TLSConfig& tls, int n)
{
    auto answer = fmt::format(R"({{"connection":{{"sendParams":{{"host":"{0}","user":"{1}","password":"{2}",
        "exchange":{{"name":"amq.fanout"}}}},"receiveParams":{{"host":"{0}","user":"{1}","password":"{2}",
        "queue":{{"name":"bench.in"}}}}}}}})",
        broker.Host(), broker.User(), broker.Password());
    testing::DiscoveryServer sd(broker.PKI().Server(), broker.PKI().CAPEM(), [&](const std::string&) {
        return std::pair {200, answer};
    });
    auto handler = amqphandler::AmqpHandler::New();
    Crypto crypto(tls);
    if (auto err = (*handler)->Connect(sync::Background(), crypto, sd.URL(), "bench"); err) {
        fail("connect: " + err.Message());
    }
    Arrivals arrivals(broker, tls, n);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (auto err = (*handler)->SendAlerts(alert(i)); err) {
            fail("send: " + err.Message());
        }
    }
    auto took = std::chrono::duration<double>(arrivals.Last("cloud link", n) - start).count();
    (*handler)->Close();
    return n / took;
}

double reference(testing::Broker& broker, const cryptutils::TLSConfig& tls, int n)
{
    auto conn = dial(broker, tls, "reference");
    amqp_confirm_select(conn, 1);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
        fail("reference: no confirm mode");
    }
    Arrivals arrivals(broker, tls, n);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        // The same envelope the link builds and serialises per message.
        auto body = json::Marshal(cloudprotocol::NewMessage("bench", alert(i)));
        amqp_basic_properties_t props {};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.content_type = amqp_cstring_bytes("application/json");
        props.delivery_mode = 2;
        props.user_id = amqp_cstring_bytes(broker.User().c_str());
        amqp_bytes_t bytes {.len = body.size(), .bytes = body.data()};
        amqp_basic_publish(conn, 1, amqp_cstring_bytes("amq.fanout"), amqp_empty_bytes, 0, 0, &props, bytes);
        for (;;) {
            amqp_frame_t frame;
            if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) {
                fail("reference: link lost");
            }
            if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
                break;
            }
        }
    }
    auto took = std::chrono::duration<double>(arrivals.Last("reference", n) - start).count();
    hangUp(conn);
    return n / took;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t mid = v.size() / 2;
    return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (n <= 0 || rounds <= 0) {
        fail("usage: amqp_bench [messages] [rounds]");
    }
    log::SetLevel(log::Level::Warn);
    auto* broker = testing::Broker::Shared();
    if (broker == nullptr) {
        fail("RabbitMQ: " + testing::Broker::StartError());
    }
    if (auto err = broker->DeclareQueue(cQueue); err) {
        fail(err.Message());
    }
    if (auto err = broker->DeclareQueue("bench.in"); err) {
        fail(err.Message());
    }
    if (auto err = nuverrors::ErrOf(
            broker->Ctl({"eval", "rabbit_binding:add({binding, rabbit_misc:r(<<\"/\">>, exchange, "
                                 "<<\"amq.fanout\">>), <<>>, rabbit_misc:r(<<\"/\">>, queue, "
                                 "<<\"bench.out\">>), []}, <<\"unit\">>)."}));
        err) {
        fail(err.Message());
    }

    cryptutils::TLSConfig tls;
    tls.roots = std::make_shared<cryptutils::CertPool>(cryptutils::Certificates {broker->PKI().Root().Self().cert});
    EVP_PKEY_up_ref(broker->Client().key.get());
    auto key = cryptutils::SoftwareKey::New(cryptutils::PKey(broker->Client().key.get()));
    if (!key) {
        fail(key.error().Message());
    }
    tls.certificate = cryptutils::TLSCertificate {.chain = broker->Client().Chain(), .key = std::move(*key)};

    // The broker warms up on the first round; the order alternates so that
    // neither side always runs on a warmer or a cooler broker.
    std::vector<double> refs;
    std::vector<double> links;
    std::vector<double> ratios;
    std::printf("messages: %d per side and round\n", n);
    for (int round = 0; round < rounds; ++round) {
        double ref = 0;
        double link = 0;
        if (round % 2 == 0) {
            ref = reference(*broker, tls, n);
            link = ours(*broker, tls, n);
        } else {
            link = ours(*broker, tls, n);
            ref = reference(*broker, tls, n);
        }
        refs.push_back(ref);
        links.push_back(link);
        ratios.push_back(link / ref);
        std::printf("round %d (%s first): reference %.0f msg/s, cloud link %.0f msg/s, ratio %.2f\n", round + 1,
            round % 2 == 0 ? "reference" : "cloud link", ref, link, link / ref);
    }
    std::printf("median: reference (rabbitmq-c) %.0f msg/s, cloud link %.0f msg/s, "
                "ratio %.2f (of the rounds' ratios)\n",
        median(refs), median(links), median(ratios));
    return 0;
}
