// The update scheduler server: local clients follow the firmware and software
// update states and start an update that waits in its ready state, over gRPC
// with mutual TLS. It drains the update handler's status queues for the whole
// life of the process, served or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmserver/updatehandler.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/chan.hpp"
#include "common/sync/taskgroup.hpp"

// Named here only; their headers bring OpenSSL's and gRPC's.
namespace nuv::cryptutils {
struct TLSConfig;
} // namespace nuv::cryptutils

namespace nuv::cmserver {

// The server's side of mutual TLS (joined in the core: the IAM client names
// the certificate of the type, the crypto context makes the configuration).
class ServerTLSSource {
public:
    virtual ~ServerTLSSource() = default;
    // TLS 1.2 or newer, client certificates required and verified against the CA pool.
    virtual nuverrors::Result<cryptutils::TLSConfig> GetServerMutualTLSConfig(const std::string& certType) = 0;
};

// A subscriber's queue overflowed: it stopped reading and its call is ended.
extern constinit const nuverrors::Error ErrNotificationsNotRead; // "subscriber does not read its notifications"

struct Options {
    // Listen address; empty: no gRPC server, the status queues are still drained.
    std::string cmServerUrl;
    // Certificate type the server presents.
    std::string certStorage;
    // Notifications queued for one subscriber before it counts as not reading
    // (at least 2: the current statuses).
    size_t subscriberQueueSize = 64;
};

class Subscription;

class CMServer {
public:
    // Reads the current statuses, then with cmServerUrl builds the server and
    // listens (a failure is New's), then starts the drain.
    static nuverrors::Result<std::unique_ptr<CMServer>> New(
        UpdateHandler& handler, ServerTLSSource& tls, const Options& opts);

    CMServer(const CMServer&) = delete;
    CMServer& operator=(const CMServer&) = delete;
    ~CMServer();

    // The port listened on; 0 without a server.
    uint16_t Port() const { return mPort; }

    // The subscriptions held; one whose call has ended leaves soon after.
    size_t Subscribers();

    // Stops the gRPC server (every subscription call ends), then the drain.
    // Idempotent.
    void Close();

private:
    struct Grpc; // the server and the service, whose calls land below

    CMServer(UpdateHandler& handler, const Options& opts);

    // Queues the current firmware status, then the current software status,
    // and adds the subscription; every later change follows in order.
    void SubscribeNotifications(const std::shared_ptr<Subscription>& subscription);
    void handleChannels(const sync::Context& ctx);

    UpdateHandler& mHandler;
    const Options mOptions;
    uint16_t mPort = 0;

    std::unique_ptr<Grpc> mGrpc; // none without cmServerUrl

    // Guards the subscriptions and the two current statuses, and so fixes the
    // order in which every subscriber sees them. Taken before a subscription's own lock.
    std::mutex mMutex;
    std::vector<std::shared_ptr<Subscription>> mClients;
    // A subscription's call has ended: the drain lets go of those that have.
    const std::shared_ptr<sync::Chan<bool>> mEnded = std::make_shared<sync::Chan<bool>>(1);
    UpdateFOTAStatus mCurrentFOTAStatus;
    UpdateSOTAStatus mCurrentSOTAStatus;

    std::once_flag mCloseOnce;
    sync::TaskGroup mTasks; // the drain; last, as it uses everything above
};

} // namespace nuv::cmserver
