#include "amqphandler/amqphandler.hpp"
#include "amqphandler/transport.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/json/codec.hpp"
#include "testing/alloccount.hpp"
#include "testing/broker.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/loopback.hpp"
#include "testing/process.hpp"
#include "testing/tlspeer.hpp"

using namespace nuv;
namespace nt = nuv::testing;
using namespace std::chrono_literals;
using amqphandler::AmqpHandler;
using amqphandler::Message;
using amqphandler::detail::LinkEvent;
using ::testing::HasSubstr;

namespace {

// A broker test may first wait out a node that starts slowly on a loaded machine.
[[maybe_unused]] const bool cBounded = nt::BoundEachTest(std::chrono::minutes(6));

// Decrypts by taking the bytes as they are; bytes beginning with "bad" fail.
class FakeCrypto : public amqphandler::LinkCrypto {
public:
    nuverrors::Result<std::vector<uint8_t>> DecryptMetadata(const sync::Context&, std::span<const uint8_t> der) override
    {
        // Looked at in place: a large field is not copied twice.
        if (std::string_view(reinterpret_cast<const char*>(der.data()), der.size()).starts_with("bad")) {
            return nuverrors::New("can't decrypt");
        }
        return std::vector<uint8_t>(der.begin(), der.end());
    }
    nuverrors::Result<cryptutils::TLSConfig> GetTLSConfig(const sync::Context&) override { return tls; }

    cryptutils::TLSConfig tls;
};

// What the fake broker does with each publish.
enum class Confirm { Ack, Nack, CloseLink, NackThenClose };

struct FakeNet {
    std::mutex mutex;
    std::vector<std::string> published; // bodies, in order
    std::function<Confirm(const std::string&)> confirm = [](const std::string&) { return Confirm::Ack; };
    std::string discovery = R"({"version":1,"connection":{"sendParams":{"host":"h","user":"u","password":"p",
        "exchange":{"name":"x"}},"receiveParams":{"host":"h","user":"u","password":"p","queue":{"name":"q"}}}})";
    std::string receiveError;   // the receive link fails to open with this
    bool hangDiscovery = false; // the discovery answer never comes
    std::atomic<bool> discovering {false};
    struct Link;
    Link* receiver = nullptr;
    int links = 0;
};

struct FakeNet::Link : amqphandler::detail::Link {
    Link(FakeNet& net, bool consumer) : mNet(net), mConsumer(consumer)
    {
        std::lock_guard lock(net.mutex);
        ++net.links;
        if (consumer) {
            net.receiver = this;
        }
    }
    ~Link() override
    {
        std::lock_guard lock(mNet.mutex);
        if (mNet.receiver == this) {
            mNet.receiver = nullptr;
        }
        ::close(mFd);
    }
    nuverrors::Error Publish(const amqphandler::detail::Publishing& msg) override
    {
        Confirm c;
        {
            std::lock_guard lock(mNet.mutex);
            mNet.published.push_back(msg.body);
            c = mNet.confirm(msg.body);
        }
        if (c == Confirm::Ack) {
            Push({.kind = LinkEvent::Kind::Ack});
        }
        if (c == Confirm::Nack || c == Confirm::NackThenClose) {
            Push({.kind = LinkEvent::Kind::Nack});
        }
        if (c == Confirm::CloseLink || c == Confirm::NackThenClose) {
            Push({.kind = LinkEvent::Kind::Closed, .err = nuverrors::New("reset")});
        }
        return {};
    }
    void Push(LinkEvent ev)
    {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(ev));
        (void)eventfd_write(mFd, 1);
    }
    LinkEvent Next(std::span<const int> wakeFds) override
    {
        for (;;) {
            {
                std::lock_guard lock(mMutex);
                if (!mEvents.empty()) {
                    auto ev = std::move(mEvents.front());
                    mEvents.pop_front();
                    return ev;
                }
            }
            std::vector<pollfd> fds {{.fd = mFd, .events = POLLIN, .revents = 0}};
            for (int fd : wakeFds) {
                fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
            }
            ::poll(fds.data(), fds.size(), -1);
            eventfd_t v;
            (void)eventfd_read(mFd, &v);
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) != 0) {
                    return {.kind = LinkEvent::Kind::Woken};
                }
            }
        }
    }
    std::optional<LinkEvent> Poll() override
    {
        std::lock_guard lock(mMutex);
        if (mEvents.empty()) {
            return std::nullopt;
        }
        auto ev = std::move(mEvents.front());
        mEvents.pop_front();
        return ev;
    }
    nuverrors::Error KeepAlive() override
    {
        ++keepAlives;
        return {};
    }
    sync::Duration KeepAlivePeriod() const override { return std::chrono::seconds(5); }
    void Close() override {}
    size_t Unread()
    {
        std::lock_guard lock(mMutex);
        return mEvents.size();
    }

    std::atomic<int> keepAlives {0};
    FakeNet& mNet;
    bool mConsumer;
    int mFd = eventfd(0, EFD_NONBLOCK);
    std::mutex mMutex;
    std::deque<LinkEvent> mEvents;
};

class FakeTransport : public amqphandler::detail::Transport {
public:
    explicit FakeTransport(FakeNet& net) : mNet(net) {}
    nuverrors::Result<std::string> Discover(
        const sync::Context& ctx, const cryptutils::TLSConfig&, const std::string&, const std::string&) override
    {
        if (mNet.hangDiscovery) {
            mNet.discovering = true;
            ctx.Wait();
            return nuverrors::Wrap(ctx.Err());
        }
        return mNet.discovery;
    }
    nuverrors::Result<std::unique_ptr<amqphandler::detail::Link>> OpenSend(
        const sync::Context&, const cryptutils::TLSConfig&, const amqphandler::detail::LinkParams&) override
    {
        return std::unique_ptr<amqphandler::detail::Link>(std::make_unique<FakeNet::Link>(mNet, false));
    }
    nuverrors::Result<std::unique_ptr<amqphandler::detail::Link>> OpenReceive(const sync::Context&,
        const cryptutils::TLSConfig&, const amqphandler::detail::LinkParams&,
        const amqphandler::detail::ConsumeParams&) override
    {
        if (!mNet.receiveError.empty()) {
            return nuverrors::New(mNet.receiveError);
        }
        return std::unique_ptr<amqphandler::detail::Link>(std::make_unique<FakeNet::Link>(mNet, true));
    }

private:
    FakeNet& mNet;
};

class Events : public amqphandler::ConnectionEventsConsumer {
public:
    explicit Events(std::string name, std::vector<std::string>& log) : mName(std::move(name)), mLog(log) {}
    void CloudConnected() override { mLog.push_back(mName + " connected"); }
    void CloudDisconnected() override { mLog.push_back(mName + " disconnected"); }

private:
    std::string mName;
    std::vector<std::string>& mLog;
};

struct Fixture : ::testing::Test {
    std::unique_ptr<AmqpHandler> New()
    {
        auto h = AmqpHandler::New({.clock = &clock, .transport = std::make_shared<FakeTransport>(net)});
        EXPECT_TRUE(h.has_value());
        return std::move(*h);
    }
    cloudprotocol::Alerts Alert(const std::string& tag)
    {
        cloudprotocol::Alerts alerts;
        alerts.push_back(cloudprotocol::AlertItem {.timestamp = {}, .tag = tag, .payload = {}});
        return alerts;
    }
    // Waits until n publishes were made (bounded).
    std::vector<std::string> Published(size_t n)
    {
        EXPECT_TRUE(nt::Eventually(
            [&] {
                std::lock_guard lock(net.mutex);
                return net.published.size() >= n;
            },
            10s));
        std::lock_guard lock(net.mutex);
        return net.published;
    }
    std::string Tag(const std::string& body)
    {
        auto pos = body.find(R"("tag":")");
        return pos == std::string::npos ? "" : body.substr(pos + 7, body.find('"', pos + 7) - pos - 7);
    }

    sync::ManualClock clock;
    FakeNet net;
    FakeCrypto crypto;
};

TEST_F(Fixture, OfflineSendsRefuseStaleKindsAndQueueTheRest)
{
    auto h = New();
    using Send = std::function<nuverrors::Error(AmqpHandler&)>;
    struct Case {
        std::string type;
        Send send;
        bool queued;
    };
    const Case cases[] = {
        {"unitStatus", [](AmqpHandler& a) { return a.SendUnitStatus({}); }, false},
        {"monitoringData", [](AmqpHandler& a) { return a.SendMonitoringData({}); }, false},
        {"newState", [](AmqpHandler& a) { return a.SendInstanceNewState({}); }, false},
        {"stateRequest", [](AmqpHandler& a) { return a.SendInstanceStateRequest({}); }, true},
        {"pushLog", [](AmqpHandler& a) { return a.SendLog({}); }, true},
        {"alerts", [](AmqpHandler& a) { return a.SendAlerts({}); }, true},
        {"issueUnitCertificates", [](AmqpHandler& a) { return a.SendIssueUnitCerts({}); }, true},
        {"installUnitCertificatesConfirmation", [](AmqpHandler& a) { return a.SendInstallCertsConfirmation({}); },
            true},
        {"overrideEnvVarsStatus", [](AmqpHandler& a) { return a.SendOverrideEnvVarsStatus({}); }, true},
    };
    std::vector<std::string> queued;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto err = c.send(*h);
        EXPECT_EQ(nuverrors::Is(err, nuverrors::ErrNotConnected), !c.queued) << err.Message();
        if (c.queued) {
            EXPECT_FALSE(err) << err.Message();
            queued.push_back(c.type);
        }
    }

    // The six queued ones go out on the first connection, in order, each as
    // its own type, with the empty system ID they were queued with.
    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
    auto out = Published(6);
    ASSERT_EQ(out.size(), 6u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_THAT(out[i], HasSubstr(R"("messageType":")" + queued[i] + "\""));
        EXPECT_THAT(out[i], HasSubstr(R"("systemId":"")"));
    }
    // Connected, the three refused ones go out too.
    for (const auto& c : cases) {
        if (!c.queued) {
            EXPECT_FALSE(c.send(*h)) << c.type;
        }
    }
    out = Published(9);
    ASSERT_EQ(out.size(), 9u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_THAT(out[6 + i], HasSubstr(R"("messageType":")" + cases[i].type + "\""));
        EXPECT_THAT(out[6 + i], HasSubstr(R"("systemId":"unit-1")"));
    }
}

TEST_F(Fixture, AFullQueueRefusesAfterTheWaitAndKeepsItsOrder)
{
    auto h = New();
    for (int i = 0; i < 32; ++i) {
        ASSERT_FALSE(h->SendAlerts(Alert("m" + std::to_string(i))));
    }
    nuverrors::Error err;
    {
        nt::Thread sender([&] { err = h->SendAlerts(Alert("extra")); });
        ASSERT_FALSE(clock.WaitForTimers(1));
        clock.Advance(59s);
        EXPECT_FALSE(err);
        clock.Advance(1s);
    }
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrChannelFull)) << err.Message();

    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
    auto out = Published(32);
    ASSERT_EQ(out.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(Tag(out[i]), "m" + std::to_string(i));
    }
}

TEST_F(Fixture, ASendersContextEndsItsWaitForRoom)
{
    auto h = New();
    auto log = [](const std::string& id) {
        cloudprotocol::PushLog part;
        part.logId = id;
        return part;
    };
    for (int i = 0; i < 32; ++i) {
        ASSERT_FALSE(h->SendLog(log("m" + std::to_string(i))));
    }
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    nuverrors::Error err;
    std::atomic<bool> returned = false;
    nt::Thread sender([&] {
        err = h->SendLog(log("extra"), ctx);
        returned = true;
    });
    ASSERT_FALSE(clock.WaitForTimers(1));
    cancel();
    EXPECT_TRUE(nt::Eventually([&] { return returned.load(); }, 30s));
    clock.Advance(60s);
    sender.Join();
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
}

TEST_F(Fixture, ARejectedMessageIsPublishedThreeTimesThenDropped)
{
    net.confirm = [](const std::string& body) {
        return body.find("refused") != std::string::npos ? Confirm::Nack : Confirm::Ack;
    };
    nt::LogCapture logs;
    auto h = New();
    ASSERT_FALSE(h->SendAlerts(Alert("refused")));
    ASSERT_FALSE(h->SendAlerts(Alert("next")));
    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));

    auto out = Published(4);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(Tag(out[0]), "refused");
    EXPECT_EQ(Tag(out[2]), "refused");
    EXPECT_EQ(Tag(out[3]), "next");
    ASSERT_TRUE(nt::Eventually([&] { return logs.Text().find("max try reached") != std::string::npos; }, 10s));
    auto text = logs.Text();
    EXPECT_THAT(text, HasSubstr("Can't send message: sending message max try reached"));
    // Two first tries, then retries.
    auto first = text.find("AMQP retry message");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](auto&) { return true; }), 4);
    size_t sends = 0;
    for (size_t p = text.find("AMQP send message"); p != std::string::npos && p < first;
         p = text.find("AMQP send message", p + 1)) {
        ++sends;
    }
    EXPECT_EQ(sends, 2u);
    EXPECT_FALSE(h->Disconnect());
}

TEST_F(Fixture, APendingMessageGoesFirstOnTheNextLinkWithItsTriesCounted)
{
    // The first link goes down at once, or right after it refused the message.
    for (auto end : {Confirm::CloseLink, Confirm::NackThenClose}) {
        SCOPED_TRACE(end == Confirm::CloseLink ? "closed" : "refused, then closed");
        {
            std::lock_guard lock(net.mutex);
            net.published.clear();
            net.confirm = [end](const std::string&) { return end; };
        }
        nt::LogCapture logs;
        auto h = New();
        ASSERT_FALSE(h->SendAlerts(Alert("first")));
        ASSERT_FALSE(h->SendAlerts(Alert("second")));
        ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));

        // The lost link reaches the core as an error.
        auto msg = NUV_BOUNDED(h->MessageChannel()->Recv(sync::Background()));
        ASSERT_TRUE(msg.has_value());
        ASSERT_TRUE(std::holds_alternative<nuverrors::Error>(*msg));
        EXPECT_EQ(std::get<nuverrors::Error>(*msg).Text(), "reset");
        ASSERT_FALSE(h->Disconnect());
        // Nothing went out again on the link that had gone.
        EXPECT_EQ(Published(1).size(), 1u);

        {
            std::lock_guard lock(net.mutex);
            net.confirm = [](const std::string& body) {
                return body.find("first") != std::string::npos ? Confirm::Nack : Confirm::Ack;
            };
        }
        ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
        auto out = Published(4);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(Tag(out[1]), "first"); // sent again first on the new link
        EXPECT_EQ(Tag(out[2]), "first"); // its third and last try
        EXPECT_EQ(Tag(out[3]), "second");
        EXPECT_THAT(logs.Text(), HasSubstr("Can't send message: sending message max try reached"));
        EXPECT_FALSE(h->Disconnect());
    }
}

TEST_F(Fixture, CloseEndsAConnectWaitingForDiscovery)
{
    net.hangDiscovery = true;
    std::vector<std::string> events;
    Events consumer("c", events);
    auto h = New();
    ASSERT_FALSE(h->SubscribeForConnectionEvents(consumer));
    nuverrors::Error err;
    {
        nt::Thread connect([&] { err = h->Connect(sync::Background(), crypto, "https://sd", "u"); });
        ASSERT_TRUE(nt::Eventually([&] { return net.discovering.load(); }, 10s));
        nt::Deadline d("close during discovery");
        h->Close();
    }
    EXPECT_THAT(err.Message(), HasSubstr("context canceled"));
    EXPECT_TRUE(events.empty()); // never connected, so Close disconnects nothing
    EXPECT_EQ(net.links, 0);
}

// Once the stop began, no sender waits for room: the one waiting lets go at
// once, and so does every later one; a message that finds room still queues.
TEST_F(Fixture, StopEndsTheWaitForRoomInTheQueue)
{
    auto h = New();
    for (int i = 0; i < 31; ++i) {
        ASSERT_FALSE(h->SendAlerts(Alert("m" + std::to_string(i))));
    }
    nuverrors::Error err;
    {
        ASSERT_FALSE(h->SendAlerts(Alert("last")));
        // Also over the join: the clock never moves, only the stop ends the wait.
        nt::Deadline d("stop while a send waits");
        nt::Thread sender([&] { err = h->SendAlerts(Alert("waiting")); });
        ASSERT_FALSE(clock.WaitForTimers(1));
        h->Stop();
    }
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrChannelFull)) << err.Message();
    {
        nt::Deadline d("a send after the stop");
        err = h->SendAlerts(Alert("after"));
    }
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrChannelFull)) << err.Message();

    // The queue kept its 32, in order.
    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
    auto out = Published(32);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Tag(out[31]), "last");
    EXPECT_FALSE(h->Disconnect());
}

// Close says "Close AMQP" before anything else it does, whether the link was
// never used, failed to connect or is up; once, however often it is called.
TEST_F(Fixture, CloseIsLoggedFirstAlways)
{
    enum class Link { Unused, Failed, Up };
    for (auto link : {Link::Unused, Link::Failed, Link::Up}) {
        SCOPED_TRACE(static_cast<int>(link));
        nt::LogCapture logs;
        auto h = New();
        if (link == Link::Failed) {
            net.receiveError = "no queue";
            EXPECT_TRUE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
            net.receiveError.clear();
        } else if (link == Link::Up) {
            ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "unit-1"));
        }
        auto before = logs.Text().size();
        h->Close();
        h->Close();
        // The link's own tasks may still log while it closes: only Close's lines are compared.
        auto closing = logs.Text().substr(before);
        const std::string line = "level=info msg=\"Close AMQP\"";
        auto said = closing.find(line);
        ASSERT_NE(said, std::string::npos) << closing;
        EXPECT_EQ(closing.find("Close AMQP", said + line.size()), std::string::npos) << closing;
        if (link == Link::Up) {
            auto disconnect = closing.find("msg=\"AMQP disconnect\"");
            ASSERT_NE(disconnect, std::string::npos) << closing;
            EXPECT_LT(said, disconnect) << closing;
        }
    }
}

TEST(AmqpLogData, CutsLongBodiesExceptFullLogTypes)
{
    const std::string big(2000, 'a');
    struct Case {
        std::string type;
        size_t size;
        bool cut;
    };
    const Case cases[] = {
        {"alerts", 340, false},
        {"alerts", 341, true},
        // Logged whole whatever their size.
        {"desiredStatus", 2000, false},
        {"stateAcceptance", 2000, false},
        {"renewCertificatesNotification", 2000, false},
        {"issuedUnitCertificates", 2000, false},
        {"overrideEnvVars", 2000, false},
        {"newState", 2000, false},
        {"stateRequest", 2000, false},
        {"unitStatus", 2000, false},
        {"issueUnitCertificates", 2000, false},
        {"installUnitCertificatesConfirmation", 2000, false},
        {"overrideEnvVarsStatus", 2000, false},
        // Every other type, and one the unit does not know.
        {"requestSystemLog", 2000, true},
        {"requestServiceLog", 2000, true},
        {"requestServiceCrashLog", 2000, true},
        {"updateState", 2000, true},
        {"monitoringData", 2000, true},
        {"pushLog", 2000, true},
        {"alerts", 2000, true},
        {"unknown", 2000, true},
        {"UnitStatus", 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.size));
        auto got = amqphandler::detail::LogData(big.substr(0, c.size), c.type);
        EXPECT_EQ(got, c.cut ? big.substr(0, 340) + "..." : big.substr(0, c.size));
    }
}

TEST(AmqpLinkURL, EscapesUserInformationAndMasksWhenLogged)
{
    auto url = amqphandler::detail::LinkURL("unit@x", "p@ss:w/rd", "broker:5671");
    EXPECT_EQ(url, "amqps://unit%40x:p%40ss%3Aw%2Frd@broker:5671");
    EXPECT_THAT(log::MaskURL(url), ::testing::Not(HasSubstr("w%2Frd")));

    struct Case {
        std::string in;
        std::string host;
        uint16_t port;
        bool ok;
    };
    const Case cases[] = {
        {"broker", "broker", 5671, true},
        {"broker:1234", "broker", 1234, true},
        {"[::1]:99", "::1", 99, true},
        {"broker:", "", 0, false},
        {"broker:70000", "", 0, false},
        {":1", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto p = amqphandler::detail::ParseHost(c.in);
        ASSERT_EQ(p.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(p->host, c.host);
            EXPECT_EQ(p->port, c.port);
        }
    }
}

TEST_F(Fixture, SubscribersHearEveryDisconnectInOrder)
{
    auto h = New();
    std::vector<std::string> log;
    Events a("a", log);
    Events b("b", log);
    ASSERT_FALSE(h->SubscribeForConnectionEvents(a));
    ASSERT_FALSE(h->SubscribeForConnectionEvents(b));
    EXPECT_EQ(h->SubscribeForConnectionEvents(a).Text(), "already subscribed");

    EXPECT_FALSE(h->Disconnect());
    net.receiveError = "no queue";
    EXPECT_THAT(h->Connect(sync::Background(), crypto, "https://sd", "u").Message(), HasSubstr("no queue"));
    EXPECT_FALSE(h->Disconnect());
    net.receiveError.clear();
    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "u"));
    // A second set of links would run beside the first, out of Disconnect's reach.
    const int links = net.links;
    EXPECT_EQ(h->Connect(sync::Background(), crypto, "https://sd", "u").Text(), "already connected");
    EXPECT_EQ(net.links, links);
    ASSERT_FALSE(h->UnsubscribeFromConnectionEvents(a));
    EXPECT_EQ(h->UnsubscribeFromConnectionEvents(a).Text(), "not subscribed");
    EXPECT_FALSE(h->Disconnect());

    EXPECT_EQ(log, (std::vector<std::string> {"a disconnected", "b disconnected", "a disconnected", "b disconnected",
                       "a connected", "b connected", "b disconnected"}));
}

// Delivers bodies on the receive link and collects what reaches the core.
struct Receiving : Fixture {
    void SetUp() override
    {
        h = New();
        ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "u"));
    }
    void TearDown() override
    {
        if (h) {
            EXPECT_FALSE(h->Disconnect());
        }
    }
    void Deliver(std::string body)
    {
        std::lock_guard lock(net.mutex);
        ASSERT_NE(net.receiver, nullptr);
        net.receiver->Push({.kind = LinkEvent::Kind::Delivery, .body = std::move(body)});
    }
    static std::string Envelope(const std::string& type, const std::string& data, int version = 4)
    {
        return fmt::format(
            R"({{"header":{{"version":{},"systemId":"u","messageType":"{}"}},"data":{}}})", version, type, data);
    }
    static std::string B64(const std::string& s) { return json::Marshal(std::vector<uint8_t>(s.begin(), s.end())); }
    Message Next()
    {
        auto msg = NUV_BOUNDED(h->MessageChannel()->Recv(sync::Background()));
        EXPECT_TRUE(msg.has_value());
        return msg ? *msg : Message(nuverrors::New("none"));
    }

    std::unique_ptr<AmqpHandler> h;
};

TEST_F(Receiving, BadMessagesAreLoggedAndSkipped)
{
    nt::LogCapture logs;
    struct Case {
        std::string body;
        std::string logged;
    };
    const Case cases[] = {
        {"not json", "Can't parse message header: "},
        {Envelope("stateAcceptance", "{}", 3), "Unsupported protocol version: 3"},
        {Envelope("unknown", "{}"), "AMQP unsupported message type: unknown"},
        {R"({"header":{"version":4,"messageType":"stateAcceptance"}})", "Can't parse message body: "},
        {Envelope("desiredStatus", R"({"services":)" + B64("bad") + "}"), "Can't decode desired status: "},
        {Envelope("renewCertificatesNotification",
             R"({"unitSecureData":)" + B64(R"({"version":1,"data":{"ownerPassword":"pw"}})") + "}"),
            "unit secure version mismatch"},
    };
    for (const auto& c : cases) {
        Deliver(c.body);
    }
    // Each bad one was dropped: the next good one is the first to arrive.
    Deliver(Envelope("stateAcceptance", R"({"serviceId":"s1","result":"accepted"})"));
    auto msg = Next();
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::StateAcceptance>(msg));
    auto text = logs.Text();
    for (const auto& c : cases) {
        EXPECT_THAT(text, HasSubstr(c.logged));
    }
    EXPECT_EQ(h->MessageChannel()->Size(), 0u);
}

TEST_F(Receiving, EncryptedFieldsAreDecodedAndSecretsNeverLogged)
{
    nt::LogCapture logs;
    Deliver(Envelope("desiredStatus", R"({"boardConfig":)" + B64(R"({"vendorVersion":"1"})")
                                          + R"(,"components":"","services":)" + B64(R"([{"id":"svc","version":"1.0"}])")
                                          + "}"));
    auto msg = Next();
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::DecodedDesiredStatus>(msg));
    const auto& ds = std::get<cloudprotocol::DecodedDesiredStatus>(msg);
    EXPECT_EQ(ds.boardConfig.text, R"({"vendorVersion":"1"})");
    ASSERT_EQ(ds.services.size(), 1u);
    EXPECT_EQ(ds.services[0].id, "svc");
    EXPECT_TRUE(ds.components.empty());

    Deliver(Envelope(
        "renewCertificatesNotification", R"({"certificates":[{"type":"online","serial":"01"}],"unitSecureData":)"
                                             + B64(R"({"version":2,"data":{"ownerPassword":"t0p-secret"}})") + "}"));
    msg = Next();
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::RenewCertsNotificationWithPwd>(msg));
    EXPECT_EQ(std::get<cloudprotocol::RenewCertsNotificationWithPwd>(msg).password.value, "t0p-secret");

    Deliver(Envelope("renewCertificatesNotification", R"({"certificates":[]})"));
    msg = Next();
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::RenewCertsNotificationWithPwd>(msg));
    EXPECT_TRUE(std::get<cloudprotocol::RenewCertsNotificationWithPwd>(msg).password.empty());

    Deliver(Envelope("desiredStatus", "null"));
    msg = Next();
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::DecodedDesiredStatus>(msg));
    EXPECT_EQ(std::get<cloudprotocol::DecodedDesiredStatus>(msg), cloudprotocol::DecodedDesiredStatus {});

    auto text = logs.Text();
    EXPECT_THAT(text, HasSubstr("Decrypted data"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("vendorVersion\\\":\\\"1")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(R"(ownerPassword":"t0p)")));
}

TEST_F(Receiving, EveryTypeFromTheCloudReachesTheCoreAsItsRecord)
{
    namespace cp = cloudprotocol;
    struct Case {
        std::string type;
        std::function<bool(const Message&)> holds;
    };
#define NUV_HOLDS(T) [](const Message& m) { return std::holds_alternative<T>(m); }
    const Case cases[] = {
        {"desiredStatus", NUV_HOLDS(cp::DecodedDesiredStatus)},
        {"requestSystemLog", NUV_HOLDS(cp::RequestSystemLog)},
        {"requestServiceLog", NUV_HOLDS(cp::RequestServiceLog)},
        {"requestServiceCrashLog", NUV_HOLDS(cp::RequestServiceCrashLog)},
        {"stateAcceptance", NUV_HOLDS(cp::StateAcceptance)},
        {"updateState", NUV_HOLDS(cp::UpdateState)},
        {"overrideEnvVars", NUV_HOLDS(cp::DecodedOverrideEnvVars)},
        {"renewCertificatesNotification", NUV_HOLDS(cp::RenewCertsNotificationWithPwd)},
        {"issuedUnitCertificates", NUV_HOLDS(cp::IssuedUnitCerts)},
    };
#undef NUV_HOLDS
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // A type the unit only sends is not taken for one it receives.
        Deliver(Envelope("unitStatus", "{}"));
        Deliver(Envelope(c.type, "{}"));
        EXPECT_TRUE(c.holds(Next()));
    }
    EXPECT_EQ(h->MessageChannel()->Size(), 0u);

    // The decrypted parts arrive decoded.
    Deliver(Envelope("overrideEnvVars",
        R"({"overrideEnvVars":)" + B64(R"({"overrideEnvVars":[{"serviceId":"s1","envVars":[{"id":"A"}]}]})") + "}"));
    auto msg = Next();
    ASSERT_TRUE(std::holds_alternative<cp::DecodedOverrideEnvVars>(msg));
    const auto& env = std::get<cp::DecodedOverrideEnvVars>(msg);
    ASSERT_EQ(env.overrideEnvVars.size(), 1u);
    EXPECT_EQ(env.overrideEnvVars[0].filter.serviceId, "s1");
    Deliver(Envelope("overrideEnvVars", R"({"overrideEnvVars":)" + B64("bad") + "}"));
    Deliver(Envelope("issuedUnitCertificates", R"({"certificates":[{"type":"online"}]})"));
    msg = Next();
    ASSERT_TRUE(std::holds_alternative<cp::IssuedUnitCerts>(msg)); // the undecryptable one was dropped
    EXPECT_EQ(std::get<cp::IssuedUnitCerts>(msg).certificates.size(), 1u);
}

// A large desired status goes through the link read once: the receive path
// holds at its peak at most half again the body's size beyond the delivery
// itself, which it lets go before decrypting.
TEST_F(Receiving, ALargeBodyIsParsedOnceAndDecodedWithinHalfItsSizeAgain)
{
    const auto level = log::GetLevel();
    log::SetLevel(log::Level::Info);
    constexpr size_t cBodySize = 64u << 20;
    // A board configuration whose base64 text makes the body 64 MiB.
    std::string plain = R"({"filler":")";
    plain.append(cBodySize / 4 * 3 - plain.size() - 2, 'x');
    plain += R"("})";
    std::string body = Envelope("desiredStatus", R"({"boardConfig":)" + B64(plain) + "}");
    ASSERT_GE(body.size(), cBodySize);
    const size_t size = body.size();

    Message msg;
    const size_t growth = nt::PeakHeapGrowth([&] {
        Deliver(std::move(body));
        msg = Next();
    });
    log::SetLevel(level);

    ASSERT_TRUE(std::holds_alternative<cloudprotocol::DecodedDesiredStatus>(msg));
    EXPECT_EQ(std::get<cloudprotocol::DecodedDesiredStatus>(msg).boardConfig.text, plain);
    const double ratio = static_cast<double>(growth) / static_cast<double>(size);
    RecordProperty("peak_growth_per_body_byte", std::to_string(ratio));
    EXPECT_LE(ratio, 1.5) << "the receive path held " << growth << " bytes beyond a body of " << size;
}

TEST_F(Receiving, TheLinksEndReachesTheCoreAndAFullQueueDoesNotBlockDisconnect)
{
    for (int i = 0; i < 20; ++i) {
        Deliver(Envelope("stateAcceptance", R"({"serviceId":"s"})"));
    }
    ASSERT_TRUE(nt::Eventually([&] { return h->MessageChannel()->Size() == 16; }, 10s));
    {
        nt::Deadline d("disconnect with a full queue");
        EXPECT_FALSE(h->Disconnect());
    }

    ASSERT_FALSE(h->Connect(sync::Background(), crypto, "https://sd", "u"));
    EXPECT_EQ(h->MessageChannel()->Size(), 0u); // a new queue
    {
        std::lock_guard lock(net.mutex);
        net.receiver->Push({.kind = LinkEvent::Kind::Closed});
    }
    auto msg = Next();
    ASSERT_TRUE(std::holds_alternative<nuverrors::Error>(msg));
    EXPECT_EQ(std::get<nuverrors::Error>(msg).Text(), "delivery channel is closed");
}

TEST_F(Receiving, ACoreWithoutRoomStopsTheReadingAndKeepsTheLinkAlive)
{
    constexpr size_t cCount = 40;
    for (size_t i = 0; i < cCount; ++i) {
        Deliver(Envelope("stateAcceptance", fmt::format(R"({{"serviceId":"s{}"}})", i)));
    }
    auto unread = [&] {
        std::lock_guard lock(net.mutex);
        return net.receiver->Unread();
    };
    auto keepAlives = [&] {
        std::lock_guard lock(net.mutex);
        return net.receiver->keepAlives.load();
    };
    // 16 in the queue and one waiting for room; the rest stays on the link,
    // which hears a heartbeat every period while the core reads nothing.
    ASSERT_FALSE(clock.WaitForTimers(1));
    EXPECT_EQ(h->MessageChannel()->Size(), 16u);
    for (int period = 1; period <= 3; ++period) {
        EXPECT_EQ(unread(), cCount - 17);
        clock.Advance(5s);
        ASSERT_FALSE(clock.WaitForTimers(1));
        EXPECT_EQ(keepAlives(), period);
    }

    for (size_t i = 0; i < cCount; ++i) {
        auto msg = Next();
        ASSERT_TRUE(std::holds_alternative<cloudprotocol::StateAcceptance>(msg)) << i;
        EXPECT_EQ(std::get<cloudprotocol::StateAcceptance>(msg).ident.serviceId, "s" + std::to_string(i));
    }
    EXPECT_EQ(keepAlives(), 3);
}

cloudprotocol::Alerts alert(const std::string& tag)
{
    cloudprotocol::Alerts alerts;
    alerts.push_back(cloudprotocol::AlertItem {.timestamp = {}, .tag = tag, .payload = {}});
    return alerts;
}

// Binds the test's ".out" queue to amq.fanout, so the link's publishes land there.
nuverrors::Error bindOut(nt::Broker& broker, const std::string& name)
{
    return nuverrors::ErrOf(broker.Ctl({"eval",
        fmt::format("rabbit_binding:add({{binding, rabbit_misc:r(<<\"/\">>, exchange, <<\"amq.fanout\">>), <<>>, "
                    "rabbit_misc:r(<<\"/\">>, queue, <<\"{}.out\">>), []}}, <<\"unit\">>).",
            name)}));
}

// Against the private broker over TLS.

struct BrokerLink : ::testing::Test {
    void SetUp() override
    {
        broker = nt::Broker::Shared();
        if (broker == nullptr) {
            if (nt::InCI()) {
                FAIL() << "RabbitMQ: " << nt::Broker::StartError();
            }
            GTEST_SKIP() << "RabbitMQ: " << nt::Broker::StartError();
        }
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_FALSE(broker->DeclareQueue(name + ".in"));
        ASSERT_FALSE(broker->DeclareQueue(name + ".out"));
        crypto.tls = ClientTLS(broker->PKI().Root());
        server = std::make_unique<nt::DiscoveryServer>(
            broker->PKI().Server(), broker->PKI().CAPEM(), [this](const std::string&) {
                return std::pair {200, Answer()};
            });
        auto h = AmqpHandler::New();
        ASSERT_TRUE(h.has_value());
        handler = std::move(*h);
    }
    void TearDown() override
    {
        if (handler) {
            handler->Close();
        }
        if (broker != nullptr) {
            (void)broker->DeleteQueue(name + ".in");
            (void)broker->DeleteQueue(name + ".out");
        }
    }
    cryptutils::TLSConfig ClientTLS(const nt::Authority& root)
    {
        cryptutils::TLSConfig tls;
        tls.roots = std::make_shared<cryptutils::CertPool>(cryptutils::Certificates {root.Self().cert});
        EVP_PKEY_up_ref(broker->Client().key.get());
        auto key = cryptutils::SoftwareKey::New(cryptutils::PKey(broker->Client().key.get()));
        EXPECT_TRUE(key.has_value());
        tls.certificate = cryptutils::TLSCertificate {.chain = broker->Client().Chain(), .key = std::move(*key)};
        return tls;
    }
    std::string Answer()
    {
        // The default exchange routes by queue name; the empty routing key needs an exchange bound to it.
        return fmt::format(R"({{"version":7,"connection":{{"sendParams":{{"host":"{}","user":"{}","password":"{}",
            "exchange":{{"name":"{}"}}}},"receiveParams":{{"host":"{}","user":"{}","password":"{}",
            "queue":{{"name":"{}"}}}}}}}})",
            host, broker->User(), password.empty() ? broker->Password() : password, exchange, host, broker->User(),
            password.empty() ? broker->Password() : password, name + ".in");
    }

    nt::Broker* broker = nullptr;
    std::string name;
    std::string host = "localhost:" + std::to_string(nt::Broker::Shared() ? nt::Broker::Shared()->TLSPort() : 0);
    std::string password;
    std::string exchange = "";
    FakeCrypto crypto;
    std::unique_ptr<nt::DiscoveryServer> server;
    std::vector<std::string> events;
    Events consumer {"c", events}; // outlives the handler's Close
    std::unique_ptr<AmqpHandler> handler;
};

TEST_F(BrokerLink, PublishesWithItsPropertiesAndReceivesFromItsQueue)
{
    exchange = "amq.fanout";
    ASSERT_FALSE(bindOut(*broker, name));
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));

    cloudprotocol::Alerts alerts;
    alerts.push_back(cloudprotocol::AlertItem {.timestamp = {}, .tag = std::string(200 * 1024, 'x'), .payload = {}});
    ASSERT_FALSE(handler->SendAlerts(std::move(alerts)));
    auto got = broker->Get(name + ".out", 10s);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->contentType, "application/json");
    EXPECT_EQ(got->deliveryMode, 2);
    EXPECT_EQ(got->userID, broker->User());
    EXPECT_GT(got->body.size(), 200u * 1024);

    ASSERT_FALSE(broker->Publish(name + ".in",
        R"({"header":{"version":4,"systemId":"unit-1","messageType":"stateAcceptance"},"data":{"serviceId":"s1"}})"));
    auto msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(std::holds_alternative<cloudprotocol::StateAcceptance>(*msg));
    EXPECT_EQ(std::get<cloudprotocol::StateAcceptance>(*msg).ident.serviceId, "s1");

    // A consumed queue that goes away ends the dispatch.
    ASSERT_FALSE(broker->DeleteQueue(name + ".in"));
    msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(std::holds_alternative<nuverrors::Error>(*msg));
    EXPECT_EQ(std::get<nuverrors::Error>(*msg).Text(), "delivery channel is closed");
    EXPECT_FALSE(handler->Disconnect());
}

TEST_F(BrokerLink, RefusesWhatItCannotTrustOrLogInto)
{
    auto pki = nt::Pki::Make();
    // A discovery server that the unit trusts when it trusts only the other CA.
    nt::DiscoveryServer foreignSD(pki.Server(), broker->PKI().CAPEM(), [this](const std::string&) {
        return std::pair {200, Answer()};
    });
    std::string url;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string error;
    };
    const Case cases[] = {
        {"discovery server under a foreign CA", [&] { crypto.tls = ClientTLS(pki.Root()); },
            "discovery: SSL peer certificate or SSH remote key was not OK"},
        {"broker under a foreign CA",
            [&] {
                crypto.tls = ClientTLS(pki.Root());
                url = foreignSD.URL();
            },
            "SSL handshake failed"},
        {"an address the certificate does not name", [&] { host = "127.0.0.1:" + std::to_string(broker->TLSPort()); },
            "SSL handshake failed: IP address mismatch"},
        {"bad password", [&] { password = "wrong"; }, "login: 403 ACCESS_REFUSED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        crypto.tls = ClientTLS(broker->PKI().Root());
        host = broker->Host();
        password.clear();
        url = server->URL();
        c.setup();
        auto err = handler->Connect(sync::Background(), crypto, url, "unit-1");
        EXPECT_THAT(err.Message(), HasSubstr(c.error));
        EXPECT_FALSE(handler->Disconnect());
    }
}

TEST_F(BrokerLink, ABrokerCloseReachesTheCoreWithItsReason)
{
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));
    // Both links run with the 10 s heartbeat asked for.
    auto timeouts = broker->Ctl({"list_connections", "--quiet", "--no-table-headers", "timeout"});
    ASSERT_TRUE(timeouts.has_value()) << timeouts.error().Message();
    EXPECT_EQ(*timeouts, "10\n10\n");
    ASSERT_TRUE(broker->Ctl({"close_all_connections", "go away"}).has_value());
    auto msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(std::holds_alternative<nuverrors::Error>(*msg));
    EXPECT_THAT(std::get<nuverrors::Error>(*msg).Message(), HasSubstr("go away"));
    EXPECT_FALSE(handler->Disconnect());
}

TEST_F(BrokerLink, DiscoveryAnswersOtherThanOKFailWithTheirStatus)
{
    nt::DiscoveryServer notFound(broker->PKI().Server(), broker->PKI().CAPEM(), [](const std::string&) {
        return std::pair {404, std::string("no such unit")};
    });
    auto err = handler->Connect(sync::Background(), crypto, notFound.URL(), "unit-1");
    EXPECT_EQ(err.Text(), "404 Not Found: no such unit");

    // A client certificate the server does not trust is refused by it.
    auto pki = nt::Pki::Make();
    nt::DiscoveryServer strict(broker->PKI().Server(), pki.CAPEM(), [](const std::string&) {
        return std::pair {200, std::string("{}")};
    });
    EXPECT_TRUE(handler->Connect(sync::Background(), crypto, strict.URL(), "unit-1"));
    EXPECT_EQ(strict.Requests(), 0);

    // A cancelled attempt ends at once.
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    cancel();
    EXPECT_THAT(handler->Connect(ctx, crypto, server->URL(), "unit-1").Message(), HasSubstr("context canceled"));
}

} // namespace

namespace {

TEST_F(BrokerLink, MessagesQueuedWhileDownGoOutInOrderAndARefusingQueueDropsAfterThreeTries)
{
    exchange = "amq.fanout";
    // The bound queue refuses every publish: each is negatively confirmed.
    ASSERT_FALSE(broker->DeleteQueue(name + ".out"));
    ASSERT_FALSE(broker->DeclareQueue(name + ".out", {{"x-overflow", "reject-publish"}}, 0));
    ASSERT_FALSE(bindOut(*broker, name));

    nt::LogCapture logs;
    ASSERT_FALSE(handler->SendAlerts(alert("refused")));
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));
    ASSERT_TRUE(nt::Eventually(
        [&] { return logs.Text().find("Can't send message: sending message max try reached") != std::string::npos; },
        20s));
    EXPECT_FALSE(handler->Disconnect());

    // Now a queue that takes everything; 32 wait while the link is down.
    ASSERT_FALSE(broker->DeleteQueue(name + ".out"));
    ASSERT_FALSE(broker->DeclareQueue(name + ".out"));
    ASSERT_FALSE(bindOut(*broker, name));
    for (int i = 0; i < 32; ++i) {
        ASSERT_FALSE(handler->SendAlerts(alert("m" + std::to_string(i))));
    }
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));
    for (int i = 0; i < 32; ++i) {
        auto got = broker->Get(name + ".out", 10s);
        ASSERT_TRUE(got.has_value()) << i << ": " << got.error().Message();
        EXPECT_THAT(got->body, HasSubstr(R"("tag":"m)" + std::to_string(i) + "\"")) << i;
    }
    EXPECT_FALSE(handler->Disconnect());
}

} // namespace

namespace {

TEST_F(BrokerLink, NothingQueuedIsLostWhenTheBrokerRestartsMidStream)
{
    exchange = "amq.fanout";
    ASSERT_FALSE(bindOut(*broker, name));
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));
    // Room for all of them in the queue (32) and the pending slot, whatever went out before the stop.
    constexpr int cCount = 33;
    for (int i = 0; i < 16; ++i) {
        ASSERT_FALSE(handler->SendAlerts(alert("m" + std::to_string(i))));
    }
    ASSERT_FALSE(broker->Stop());
    auto msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
    ASSERT_TRUE(msg.has_value());
    EXPECT_TRUE(std::holds_alternative<nuverrors::Error>(*msg));
    EXPECT_FALSE(handler->Disconnect());
    // Queued while the broker is away.
    for (int i = 16; i < cCount; ++i) {
        ASSERT_FALSE(handler->SendAlerts(alert("m" + std::to_string(i))));
    }
    ASSERT_FALSE(broker->Start());
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));

    // Every message arrives; one unconfirmed when the broker went may come twice.
    std::set<std::string> tags;
    while (tags.size() < static_cast<size_t>(cCount)) {
        auto got = broker->Get(name + ".out", 10s);
        ASSERT_TRUE(got.has_value()) << tags.size() << " of " << cCount << ": " << got.error().Message();
        auto pos = got->body.find(R"("tag":")");
        ASSERT_NE(pos, std::string::npos);
        tags.insert(got->body.substr(pos + 7, got->body.find('"', pos + 7) - pos - 7));
    }
    EXPECT_FALSE(handler->Disconnect());
}

// Stalls in real time: the broker's heartbeat runs on it.
TEST_F(BrokerLink, ASlowDispatcherLosesNothing)
{
    auto h = AmqpHandler::New({.transport = amqphandler::detail::NewNetTransport({.heartbeat = 1s})});
    ASSERT_TRUE(h.has_value());
    handler = std::move(*h);
    ASSERT_FALSE(handler->SubscribeForConnectionEvents(consumer));

    // Far more than the sockets between the broker and the link hold.
    constexpr size_t cCount = 20000;
    const std::string pad(1000, 'x');
    std::vector<std::string> bodies;
    for (size_t i = 0; i < cCount; ++i) {
        bodies.push_back(
            fmt::format(R"({{"header":{{"version":4,"systemId":"unit-1","messageType":"stateAcceptance"}},)"
                        R"("data":{{"serviceId":"{}","reason":"{}"}}}})",
                i, pad));
    }
    ASSERT_FALSE(broker->Publish(name + ".in", bodies));
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));

    // The core reads nothing until the channel is full and the broker has heard more than three heartbeat
    // intervals of the paused link: its packet count, per connection, grows only by heartbeats then.
    ASSERT_TRUE(nt::Eventually([&] { return handler->MessageChannel()->Size() == 16; }));
    auto packets = [&] {
        std::map<std::string, unsigned long> counts;
        auto rows = broker->Ctl({"list_connections", "--quiet", "--no-table-headers", "name", "recv_cnt"});
        for (size_t at = 0; rows && at < rows->size();) {
            auto end = std::min(rows->find('\n', at), rows->size());
            auto row = rows->substr(at, end - at);
            if (auto tab = row.rfind('\t'); tab != std::string::npos && tab + 1 < row.size()) {
                counts[row.substr(0, tab)] = std::stoul(row.substr(tab + 1));
            }
            at = end + 1;
        }
        return counts;
    };
    // Statistics come in steps: count from the first step seen after the pause.
    const auto first = packets();
    std::map<std::string, unsigned long> paused;
    ASSERT_TRUE(nt::Eventually([&] { return (paused = packets()) != first; }, 120s));
    ASSERT_TRUE(nt::Eventually(
        [&] {
            const auto now = packets();
            return std::ranges::all_of(paused, [&](const auto& c) {
                auto it = now.find(c.first);
                return it != now.end() && it->second >= c.second + 8;
            });
        },
        120s));
    auto queues = broker->Ctl({"list_queues", "--quiet", "--no-table-headers", "name", "messages_ready"});
    ASSERT_TRUE(queues.has_value()) << queues.error().Message();
    auto line = queues->find(name + ".in\t");
    ASSERT_NE(line, std::string::npos) << *queues;
    EXPECT_GT(std::stoul(queues->substr(line + name.size() + 4)), 0u) << *queues;

    for (size_t i = 0; i < cCount; ++i) {
        auto msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
        ASSERT_TRUE(msg.has_value());
        const auto* err = std::get_if<nuverrors::Error>(&*msg);
        ASSERT_EQ(err, nullptr) << i << ": " << err->Message();
        ASSERT_TRUE(std::holds_alternative<cloudprotocol::StateAcceptance>(*msg)) << i;
        ASSERT_EQ(std::get<cloudprotocol::StateAcceptance>(*msg).ident.serviceId, std::to_string(i));
    }
    // On the one connection it started with.
    EXPECT_EQ(events, std::vector<std::string> {"c connected"});
    EXPECT_EQ(handler->MessageChannel()->Size(), 0u);
    EXPECT_FALSE(handler->Disconnect());
}

TEST_F(BrokerLink, ALargeDeliveryLeavesNoBufferOfItsSizeBehind)
{
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));
    auto acceptance = [](const std::string& id, const std::string& reason) {
        return fmt::format(R"({{"header":{{"version":4,"systemId":"unit-1","messageType":"stateAcceptance"}},)"
                           R"("data":{{"serviceId":"{}","reason":"{}"}}}})",
            id, reason);
    };
    auto receive = [&](const std::string& id) {
        auto msg = NUV_BOUNDED(handler->MessageChannel()->Recv(sync::Background()));
        ASSERT_TRUE(msg.has_value());
        ASSERT_TRUE(std::holds_alternative<cloudprotocol::StateAcceptance>(*msg));
        EXPECT_EQ(std::get<cloudprotocol::StateAcceptance>(*msg).ident.serviceId, id);
    };
    // The link's own buffers are there before counting.
    ASSERT_FALSE(broker->Publish(name + ".in", acceptance("small", "")));
    ASSERT_NO_FATAL_FAILURE(receive("small"));
    const size_t before = nt::LiveHeapBytes();

    constexpr size_t cSize = 32u << 20;
    ASSERT_FALSE(broker->Publish(name + ".in", acceptance("large", std::string(cSize, 'x'))));
    ASSERT_NO_FATAL_FAILURE(receive("large"));
    // The message is gone: the link waits for the next one holding far less than its size.
    size_t now = 0;
    EXPECT_TRUE(nt::Eventually([&] { return (now = nt::LiveHeapBytes()) < before + cSize / 8; }, 30s))
        << "held " << now - std::min(now, before) << " bytes more than before a body of " << cSize;
    ASSERT_FALSE(broker->Publish(name + ".in", acceptance("after", "")));
    ASSERT_NO_FATAL_FAILURE(receive("after"));
    EXPECT_FALSE(handler->Disconnect());
}

TEST_F(BrokerLink, DisconnectEndsAPublishThatWaitsForRoom)
{
    exchange = "amq.fanout";
    ASSERT_FALSE(bindOut(*broker, name));
    ASSERT_FALSE(handler->Connect(sync::Background(), crypto, server->URL(), "unit-1"));

    // A memory alarm: the broker stops reading from a connection once it publishes.
    ASSERT_TRUE(broker->Ctl({"set_vm_memory_high_watermark", "0"}).has_value());
    std::shared_ptr<void> restore(nullptr, [&](void*) { (void)broker->Ctl({"set_vm_memory_high_watermark", "0.4"}); });
    // Far more than the sockets hold: the publish waits for room that never comes.
    ASSERT_FALSE(handler->SendAlerts(alert(std::string(64 << 20, 'x'))));
    ASSERT_TRUE(nt::Eventually(
        [&] {
            auto states = broker->Ctl({"list_connections", "--quiet", "--no-table-headers", "state"});
            return states && states->find("blocked") != std::string::npos;
        },
        60s));
    {
        nt::Deadline d("disconnect while a publish waits for room");
        EXPECT_FALSE(handler->Disconnect());
    }
}

TEST(AmqpDial, ACancelledDialToAHostThatNeverAnswersEndsAtOnce)
{
    struct Case {
        const char* name;
        bool handshake; // the host takes the connection, then says nothing
    };
    for (auto c : {Case {"TCP connect", false}, Case {"TLS handshake", true}}) {
        SCOPED_TRACE(c.name);
        // Without room in its accept queue further connects get no answer.
        const auto listening = nt::ListenOnLoopback(c.handshake ? 8 : 0, SOCK_NONBLOCK);
        ASSERT_GE(listening.fd, 0) << "can't listen on 127.0.0.1";
        const int listener = listening.fd;
        auto addr = nt::LoopbackAddress(listening.port);
        std::vector<int> peers;
        for (int i = 0; !c.handshake && i < 3; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            peers.push_back(fd);
        }

        auto transport = amqphandler::detail::NewNetTransport();
        auto [ctx, cancel] = sync::WithCancel(sync::Background());
        nuverrors::Error err;
        nt::Thread dial([&, ctx = ctx] {
            auto link = transport->OpenSend(ctx, cryptutils::TLSConfig {},
                {.host = "127.0.0.1", .port = ntohs(addr.sin_port), .user = "u", .password = {}});
            err = link ? nuverrors::Error() : link.error();
        });
        if (c.handshake) {
            // The dial's client hello has come: it waits for the answer.
            ASSERT_TRUE(nt::Eventually(
                [&] {
                    if (int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); fd >= 0) {
                        peers.push_back(fd);
                    }
                    char byte = 0;
                    return std::ranges::any_of(peers, [&](int fd) { return recv(fd, &byte, 1, MSG_PEEK) > 0; });
                },
                10s));
        }
        {
            nt::Deadline d("a cancelled dial", 5s);
            cancel();
            dial.Join();
        }
        EXPECT_THAT(err.Message(), HasSubstr("context canceled"));
        for (int fd : peers) {
            ::close(fd);
        }
        ::close(listener);
    }
}

cryptutils::TLSConfig tlsConfig(cryptutils::TLSConfig::Side side, const nt::Pki& pki, const nt::Identity* own)
{
    cryptutils::TLSConfig tls;
    tls.side = side;
    tls.roots = std::make_shared<cryptutils::CertPool>(cryptutils::Certificates {pki.Root().Self().cert});
    if (own != nullptr) {
        EVP_PKEY_up_ref(own->key.get());
        auto key = cryptutils::SoftwareKey::New(cryptutils::PKey(own->key.get()));
        EXPECT_TRUE(key.has_value());
        tls.certificate = cryptutils::TLSCertificate {.chain = own->Chain(), .key = std::move(*key)};
    }
    return tls;
}

// The library dials the broker's address: the name still goes into the
// handshake and is verified there.
TEST(AmqpDial, TheHandshakeNamesAndVerifiesTheBroker)
{
    auto pki = nt::Pki::Make();
    const auto client = tlsConfig(cryptutils::TLSConfig::Side::Client, pki, nullptr);
    struct Case {
        std::string host;
        std::vector<std::string> certNames;
        std::string sent;  // the server name the peer heard
        std::string error; // "": the handshake succeeds
    };
    const Case cases[] = {
        {"localhost", {"localhost"}, "localhost", ""},
        {"127.0.0.1", {"localhost"}, "", ""},
        {"localhost", {"elsewhere"}, "localhost", "SSL handshake failed: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " against " + c.certNames[0]);
        const auto identity = pki.Server(c.certNames, {"127.0.0.1"});
        auto server = tlsConfig(cryptutils::TLSConfig::Side::Server, pki, &identity).NewSSLContext();
        ASSERT_TRUE(server.has_value()) << server.error().Message();
        std::vector<std::string> heard;
        SSL_CTX_set_tlsext_servername_arg(server->get(), &heard);
        SSL_CTX_set_tlsext_servername_callback(
            server->get(), +[](SSL* ssl, int*, void* arg) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                static_cast<std::vector<std::string>*>(arg)->push_back(name != nullptr ? name : "");
                return SSL_TLSEXT_ERR_OK;
            });
        std::vector<std::string> results;
        {
            nt::TLSServer peer(server->get());
            // No broker behind the handshake: the dial fails later, at the login.
            auto link = amqphandler::detail::NewNetTransport()->OpenSend(
                sync::Background(), client, {.host = c.host, .port = peer.Port(), .user = "u", .password = {}});
            ASSERT_FALSE(link.has_value());
            if (c.error.empty()) {
                EXPECT_THAT(link.error().Message(), HasSubstr("login")) << link.error().Message();
            } else {
                EXPECT_THAT(link.error().Message(), HasSubstr(c.error)) << link.error().Message();
            }
        } // joins the peer: what it heard is complete
        EXPECT_EQ(heard, std::vector<std::string> {c.sent});
    }
}

} // namespace
