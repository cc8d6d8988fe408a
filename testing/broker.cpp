/*
 * Runs a private RabbitMQ node for tests and works with it. Broker::Shared starts at most one node
 * per process, with its own certificates, loopback ports, configuration and directory, and deletes
 * it at exit. Each of DeclareQueue, DeleteQueue, BindQueue, Publish, Get and Drain opens a
 * short-lived Admin connection on the plain listener, works on channel 1 and closes it on return.
 * Ctl runs rabbitmqctl against the same node with the same environment, and a machine-wide file
 * lock keeps node start-ups from overlapping. DiscoveryServer is a separate HTTPS server on a
 * loopback port that answers POSTs at the root path with a caller's handler.
 */
#include "testing/broker.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "testing/loopback.hpp"

namespace nuv::testing {

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// One admin connection over the plain listener.
class Admin {
public:
    // Leaves the outcome in mErr; callers check it before using mConn, and the destructor closes
    // and destroys the connection in every case.
    explicit Admin(uint16_t port, const std::string& user, const std::string& password)
    {
        mConn = amqp_new_connection();
        auto* sock = amqp_tcp_socket_new(mConn);
        if (sock == nullptr || amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
            mErr = nuverrors::New("admin: can't connect");
            return;
        }
        // Logs in to vhost "/" as the broker's default user with PLAIN, with heartbeats off (the
        // heartbeat argument is 0).
        auto r = amqp_login(
            mConn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            mErr = nuverrors::New("admin: can't log in");
            return;
        }
        amqp_channel_open(mConn, 1);
        // The result of opening the channel is read from the last RPC reply by check.
        mErr = check("channel");
    }
    ~Admin()
    {
        (void)amqp_connection_close(mConn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(mConn);
    }

    // Turns the last RPC reply into an Error: empty on success, the broker's reply text when it
    // closed the channel, otherwise a generic failure naming the step.
    nuverrors::Error check(std::string_view what)
    {
        auto r = amqp_get_rpc_reply(mConn);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
            return {};
        }
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
            return nuverrors::Errorf(
                "admin {}: {}", what, std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len));
        }
        return nuverrors::Errorf("admin {}: failed", what);
    }

    amqp_connection_state_t mConn;
    nuverrors::Error mErr;
};

// A node starts in about 10 s on an idle machine; several times that on two
// busy cores, and far longer while other nodes start beside it. ctest runs a
// few broker tests at once; StartLock keeps their nodes, and those of every
// other run on the machine, from booting at the same time.
constexpr auto cStartLimit = std::chrono::minutes(3);
// How long Stop waits after SIGTERM before it kills the node by its pid.
constexpr auto cStopLimit = std::chrono::minutes(2);

// Held while a node starts. The wait for it is bounded by the holder's own
// start limit: the lock goes with the holder's process at the latest. Where
// the file can't be opened, nodes start without it.
class StartLock {
public:
    // Every StartLock on the machine opens this one path, so flock makes node starts take turns
    // across processes.
    StartLock() : mFd(::open("/tmp/nuv-testbroker-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        // Retries only when a signal interrupts the wait; any other failure goes on without the
        // lock.
        while (mFd >= 0 && ::flock(mFd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    // Closing the descriptor releases the flock.
    ~StartLock()
    {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    int mFd;
};

// Shared tries to start a node only once per process; after a failure, every call returns null and
// gStartError keeps the reason.
std::once_flag gOnce;
Broker* gBroker = nullptr;
std::string gStartError;

} // namespace

Broker* Broker::Shared()
{
    std::call_once(gOnce, [] {
        // Start runs the node and epmd under setpriv, so both must be executable before anything
        // is attempted.
        if (access("/usr/lib/rabbitmq/bin/rabbitmq-server", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
            gStartError = "rabbitmq-server is not installed";
            return;
        }
        // On failure, deleting the broker runs ~Broker, which stops a node that began but did not
        // finish booting.
        auto* broker = new Broker();
        if (auto err = broker->Start(); err) {
            gStartError = err.Message();
            delete broker;
            return;
        }
        gBroker = broker;
        // Stopped by its pid at exit, not left behind.
        std::atexit([] { delete gBroker; });
    });
    // Null when no node could be started; StartError then gives the reason.
    return gBroker;
}

std::string Broker::StartError() { return gStartError; }

// The node name carries the pid, so test processes running at once get separate nodes.
Broker::Broker()
    : mPki(Pki::Make())
    // Named localhost only: a dial of 127.0.0.1 meets a wrong host name.
    , mServer(mPki.Server({"localhost"}, {}))
    , mClient(mPki.Client("unit"))
    , mNode("nuvtest" + std::to_string(getpid()) + "@localhost")
{
    // The TLS and plain listeners, Erlang distribution and epmd each get their own port from
    // FreePort.
    mTLSPort = FreePort();
    mPlainPort = FreePort();
    mDistPort = FreePort();
    mEpmdPort = FreePort();
    writeFile(mDir / "ca.pem", mPki.CAPEM());
    writeFile(mDir / "server.pem", mServer.ChainPEM());
    writeFile(mDir / "server.key", mServer.KeyPEM());
    writeFile(mDir / "enabled_plugins", "[].\n");
    // The TLS listener demands a client certificate signed by the test CA. The plain listener
    // serves Admin with the default user, and loopback_users = none sets no loopback-only
    // restriction on users.
    writeFile(mDir / "rabbitmq.conf",
        fmt::format("listeners.tcp.1 = 127.0.0.1:{}\n"
                    "listeners.ssl.1 = 127.0.0.1:{}\n"
                    "ssl_options.cacertfile = {}\n"
                    "ssl_options.certfile = {}\n"
                    "ssl_options.keyfile = {}\n"
                    "ssl_options.verify = verify_peer\n"
                    "ssl_options.fail_if_no_peer_cert = true\n"
                    "loopback_users = none\n"
                    "default_user = {}\n"
                    "default_pass = {}\n"
                    "log.console = false\n"
                    "log.file.level = warning\n"
                    "heartbeat = 10\n"
                    // A loaded machine can take longer than the 5 s default to finish a handshake.
                    "ssl_handshake_timeout = 60000\n"
                    "handshake_timeout = 60000\n",
            mPlainPort, mTLSPort, mDir / "ca.pem", mDir / "server.pem", mDir / "server.key", mUser, mPassword));
}

// A destructor cannot return Stop's error, so it is dropped.
Broker::~Broker() { (void)Stop(); }

// HOME and every path the node writes point into mDir, and Ctl passes the same map, so rabbitmqctl
// reaches this node on the same ports.
std::map<std::string, std::string> Broker::env() const
{
    return {
        {"HOME", mDir.Path()},
        {"RABBITMQ_NODENAME", mNode},
        {"RABBITMQ_CONFIG_FILE", mDir / "rabbitmq.conf"},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", mDir / "enabled_plugins"},
        {"RABBITMQ_MNESIA_BASE", mDir / "mnesia"},
        {"RABBITMQ_LOG_BASE", mDir / "log"},
        {"RABBITMQ_PID_FILE", mDir / "pid"},
        {"RABBITMQ_DIST_PORT", std::to_string(mDistPort)},
        {"ERL_EPMD_PORT", std::to_string(mEpmdPort)},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        // The distribution listeners of the node and of rabbitmqctl, on the loopback too.
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}"},
        {"RABBITMQ_CTL_ERL_ARGS", "-start_epmd false -kernel inet_dist_use_interface {127,0,0,1}"},
    };
}

nuverrors::Error Broker::Start()
{
    // Both end with the test program even when it is cut short (a test that
    // overran its deadline): the node's script stops the node on SIGTERM.
    if (!mEpmd) {
        // epmd is started only once and is killed outright when this process dies; a later Start
        // reuses it.
        mEpmd = std::make_unique<Process>(
            "/usr/bin/setpriv", std::vector<std::string> {"--pdeathsig", "KILL", "/usr/bin/epmd", "-port",
                                    std::to_string(mEpmdPort), "-address", "127.0.0.1"});
    }
    // The lock is held until Start returns, that is, through the whole wait for the boot line.
    StartLock one;
    mServerProc = std::make_unique<Process>("/usr/bin/setpriv",
        std::vector<std::string> {"--pdeathsig", "TERM", "/usr/lib/rabbitmq/bin/rabbitmq-server"}, env());
    // "completed with" in the node's output marks the end of booting; on timeout, the error
    // carries the first 2000 characters of stdout plus stderr.
    if (!mServerProc->WaitForOutput("completed with", cStartLimit)) {
        auto out = mServerProc->Stdout() + mServerProc->Stderr();
        return nuverrors::Errorf("node did not start within {} s: {}",
            std::chrono::duration_cast<std::chrono::seconds>(cStartLimit).count(), out.substr(0, 2000));
    }
    return {};
}

nuverrors::Error Broker::Stop()
{
    if (mServerProc) {
        mServerProc->Signal(SIGTERM);
        // Waits up to cStopLimit; the node's own pid is only needed when the script does not exit
        // in time.
        if (!mServerProc->Wait(cStopLimit)) {
            // The script is killed with the process; the node itself by its pid.
            auto pid = std::atoi(ReadFile(mDir / "pid").c_str());
            if (pid > 0) {
                ::kill(pid, SIGKILL);
            }
            mServerProc.reset();
            return nuverrors::New("node did not stop");
        }
        // Later calls find no process and return an empty error, so stopping twice does nothing
        // more.
        mServerProc.reset();
    }
    return {};
}

nuverrors::Result<std::string> Broker::Ctl(const std::vector<std::string>& args)
{
    // -n aims rabbitmqctl at this broker's node rather than a default one.
    std::vector<std::string> all = {"-n", mNode};
    all.insert(all.end(), args.begin(), args.end());
    auto res = Run("/usr/lib/rabbitmq/bin/rabbitmqctl", all, env(), std::chrono::minutes(2));
    // A non-zero exit becomes an error holding the arguments, stdout and stderr; the run itself is
    // limited to two minutes.
    if (res.code != 0) {
        return nuverrors::Errorf("rabbitmqctl {}: {}{}", fmt::join(args, " "), res.out, res.err);
    }
    return res.out;
}

nuverrors::Error Broker::DeclareQueue(
    const std::string& name, const std::map<std::string, std::string>& args, std::optional<int> maxLength)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    // Each args entry becomes a UTF-8 string argument. The table borrows the strings' buffers, so
    // they must stay alive until the declare call.
    std::vector<amqp_table_entry_t> entries;
    for (const auto& [k, v] : args) {
        amqp_table_entry_t e {};
        e.key = amqp_cstring_bytes(k.c_str());
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = amqp_cstring_bytes(v.c_str());
        entries.push_back(e);
    }
    // x-max-length goes in as a 32-bit integer; for example maxLength 5 yields {x-max-length: 5}.
    if (maxLength) {
        amqp_table_entry_t e {};
        e.key = amqp_cstring_bytes("x-max-length");
        e.value.kind = AMQP_FIELD_KIND_I32;
        e.value.value.i32 = *maxLength;
        entries.push_back(e);
    }
    // The table only points into entries, which must not change size before the declare call.
    amqp_table_t table {.num_entries = static_cast<int>(entries.size()), .entries = entries.data()};
    // Durable: a queue outlives a restart of the node.
    amqp_queue_declare(admin.mConn, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, table);
    return admin.check("declare");
}

nuverrors::Error Broker::DeleteQueue(const std::string& name)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    // Both if_unused and if_empty are 0, so the queue is deleted even with consumers or messages.
    amqp_queue_delete(admin.mConn, 1, amqp_cstring_bytes(name.c_str()), 0, 0);
    return admin.check("delete");
}

nuverrors::Error Broker::BindQueue(const std::string& queue, const std::string& exchange)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    // Bound with an empty routing key and no arguments.
    amqp_queue_bind(admin.mConn, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
        amqp_empty_bytes, amqp_empty_table);
    return admin.check("bind");
}

// A single body goes through the vector overload, on one connection.
nuverrors::Error Broker::Publish(const std::string& queue, const std::string& body)
{
    return Publish(queue, std::vector<std::string> {body});
}

nuverrors::Error Broker::Publish(const std::string& queue, const std::vector<std::string>& bodies)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    for (const auto& body : bodies) {
        amqp_bytes_t bytes {.len = body.size(), .bytes = const_cast<char*>(body.data())};
        // The default exchange with the queue name as routing key delivers to that queue.
        // Mandatory is off, so a message for a queue that does not exist is dropped without an
        // error here.
        if (amqp_basic_publish(
                admin.mConn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr, bytes)
            != AMQP_STATUS_OK) {
            // Stops at the first failed send; bodies before it have already gone out.
            return nuverrors::New("admin publish failed");
        }
    }
    return {};
}

nuverrors::Result<BrokerMessage> Broker::Get(const std::string& queue, std::chrono::milliseconds timeout)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    // One message at a time, acknowledged: what is not taken stays in the queue, in order.
    amqp_basic_qos(admin.mConn, 1, 0, 1, 0);
    // no_ack is 0, so the delivery stays unacknowledged until the ack below.
    amqp_basic_consume(admin.mConn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    if (auto err = admin.check("consume"); err) {
        return err;
    }
    // Splits the timeout into seconds and microseconds; for example 1500 ms gives tv_sec 1 and
    // tv_usec 500000.
    timeval tv {.tv_sec = static_cast<time_t>(timeout.count() / 1000),
        .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    amqp_envelope_t env {};
    // Any reply other than a normal one, a timeout included, becomes "no message".
    auto r = amqp_consume_message(admin.mConn, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        return nuverrors::New("no message");
    }
    auto text = [](amqp_bytes_t b) { return std::string(static_cast<char*>(b.bytes), b.len); };
    BrokerMessage msg;
    msg.body = text(env.message.body);
    const auto& p = env.message.properties;
    // Each property is copied only when its flag bit is set; the others keep BrokerMessage's
    // defaults.
    if ((p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) != 0) {
        msg.contentType = text(p.content_type);
    }
    if ((p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) != 0) {
        msg.deliveryMode = p.delivery_mode;
    }
    if ((p._flags & AMQP_BASIC_USER_ID_FLAG) != 0) {
        msg.userID = text(p.user_id);
    }
    (void)amqp_basic_ack(admin.mConn, 1, env.delivery_tag, 0);
    // The body and properties belong to the envelope, so it is destroyed only after they are
    // copied out.
    amqp_destroy_envelope(&env);
    return msg;
}

// Returns how many messages arrived, up to n; a count below n means a wait ended without a
// message.
nuverrors::Result<size_t> Broker::Drain(const std::string& queue, size_t n, std::chrono::milliseconds timeout)
{
    Admin admin(mPlainPort, mUser, mPassword);
    if (admin.mErr) {
        return admin.mErr;
    }
    // no_ack is 1 here, so each message leaves the queue as it is delivered.
    amqp_basic_consume(admin.mConn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (auto err = admin.check("consume"); err) {
        return err;
    }
    timeval tv {.tv_sec = static_cast<time_t>(timeout.count() / 1000),
        .tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    size_t got = 0;
    while (got < n) {
        // Lets the library free memory from earlier frames between messages.
        amqp_maybe_release_buffers(admin.mConn);
        amqp_envelope_t env {};
        // Each wait gets the full timeout, so the whole call can take up to n times it.
        if (amqp_consume_message(admin.mConn, &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
            break;
        }
        amqp_destroy_envelope(&env);
        ++got;
    }
    return got;
}

// The identity and client CA go to files because httplib's SSLServer takes paths; with a CA given,
// it checks client certificates against it.
DiscoveryServer::DiscoveryServer(const Identity& server, const std::string& clientCAPEM, Handler handler)
{
    writeFile(mDir / "server.pem", server.ChainPEM());
    writeFile(mDir / "server.key", server.KeyPEM());
    writeFile(mDir / "ca.pem", clientCAPEM);
    mServer = std::make_unique<httplib::SSLServer>(
        (mDir / "server.pem").c_str(), (mDir / "server.key").c_str(), (mDir / "ca.pem").c_str());
    // Counts each POST, then sends the handler's status and body as JSON; the handler runs on the
    // server's threads.
    mServer->Post("/", [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        ++mRequests;
        auto [status, body] = handler(req.body);
        res.status = status;
        res.set_content(body, "application/json");
    });
    // The OS picks the port, and mPort keeps it for clients.
    mPort = static_cast<uint16_t>(mServer->bind_to_any_port("127.0.0.1"));
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Spins until the server is listening, so requests made right after construction are served.
    while (!mServer->is_running()) {
        std::this_thread::yield();
    }
}

DiscoveryServer::~DiscoveryServer()
{
    // stop ends listen_after_bind, which lets the join return.
    mServer->stop();
    mThread.join();
}

} // namespace nuv::testing
