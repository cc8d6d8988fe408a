// A service manager for tests: the gRPC service on 127.0.0.1 over mutual TLS,
// answering each method from a scenario table, recording every request,
// failing or holding calls on command, and feeding its notification stream
// from a queue.
//
//   auto sm = SMPeer::Start({pki.Server().ChainPEM(), ..., pki.CAPEM()});
//   smpb::ServicesStatus services;            // the answer of one method
//   services.add_services()->set_service_id("s1");
//   (*sm)->SetAnswer("GetServicesStatus", services);
//   (*sm)->Fail("RemoveService", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
//   (*sm)->Notify(notification);              // to the open or the next subscription
//   (*sm)->WaitForCalls("RemoveService", 1);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/nuverrors/nuverrors.hpp"
#include "servicemanager/v2/servicemanager.grpc.pb.h"
#include "testing/peercall.hpp"

namespace nuv::testing {

namespace smpb = ::servicemanager::v2;

class SMPeer {
public:
    struct Options {
        // The chain and key the service presents.
        std::string certChainPEM;
        std::string keyPEM;
        // The CAs that client certificates are verified against; one is required.
        std::string clientCAPEM;
        // 0: the OS picks one. A peer started again on the port of a stopped
        // one stands for a service manager that comes back.
        int port = 0;
    };

    using Call = PeerCall;

    static nuverrors::Result<std::unique_ptr<SMPeer>> Start(const Options& opts);
    ~SMPeer();
    SMPeer(const SMPeer&) = delete;
    SMPeer& operator=(const SMPeer&) = delete;

    int Port() const { return mPort; }
    // "localhost:<port>": the names of a testing::Pki server certificate.
    std::string URL() const { return "localhost:" + std::to_string(mPort); }

    // The scenario table. Every method answers an empty message with OK until
    // told otherwise; what is set holds for every later call of the method.
    void SetAnswer(const std::string& method, const google::protobuf::Message& answer);
    // Answers the method's calls with handler (called without the peer's
    // lock, after Hold and Fail have had their say) in place of the table:
    // for a peer that acts on what it is told.
    using Handler = std::function<grpc::Status(const google::protobuf::Message& req, google::protobuf::Message& resp)>;
    void OnCall(const std::string& method, Handler handler);
    // Fails the method's calls with status (an OK status ends the failing).
    // For SubscribeSMNotifications the stream fails at once.
    void Fail(const std::string& method, const grpc::Status& status);
    // The method's calls wait until Release, the caller gives up or the peer stops.
    void Hold(const std::string& method);
    void Release(const std::string& method);

    // Every call so far, in order of arrival (recorded before it is answered).
    std::vector<Call> Calls();
    // The requests of one method, parsed.
    template <class Req>
    std::vector<Req> Requests(const std::string& method)
    {
        return ParseRequests<Req>(Calls(), method);
    }
    // The deadline each call of method came with, in order of arrival: what
    // was left of it then, or nullopt for a call without one.
    std::vector<std::optional<std::chrono::nanoseconds>> Deadlines(const std::string& method);
    // Waits, up to limit of real time, until n calls of method have arrived.
    bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Queues a notification for the open subscription, or the next one.
    void Notify(const smpb::SMNotifications& notification);
    // Ends the open subscription in an orderly way once the queue is sent (or
    // the next one, if none is open).
    void EndStream();
    // Waits until n subscriptions have been opened in all and the last one has
    // sent everything queued.
    bool WaitForSubscriptions(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Subscriptions open now.
    size_t OpenStreams();

    // Stops at once: open calls and streams are cancelled. Idempotent.
    void Stop();

    // Called by the service.
    grpc::Status Handle(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message& req,
        google::protobuf::Message& resp);
    grpc::Status Stream(grpc::ServerContext* ctx, grpc::ServerWriter<smpb::SMNotifications>* writer);

private:
    struct Scenario {
        std::string answer; // serialised; empty: the empty message
        grpc::Status status;
    };
    class Service;

    SMPeer() = default;
    size_t callsOf(const std::string& method) const; // with mMutex held

    mutable std::mutex mMutex; // everything below but the server
    std::condition_variable mChanged;
    std::vector<Call> mCalls;
    std::vector<std::optional<std::chrono::nanoseconds>> mDeadlines; // one per entry of mCalls
    std::map<std::string, Scenario> mScenarios;
    std::map<std::string, Handler> mHandlers;
    std::set<std::string> mHeld;
    std::deque<smpb::SMNotifications> mQueue;
    size_t mWriting = 0; // notifications taken off mQueue whose write goes on
    bool mEndStream = false;
    size_t mOpenStreams = 0;
    bool mStopping = false;

    std::unique_ptr<Service> mService;
    std::unique_ptr<grpc::Server> mServer;
    int mPort = 0;
};

} // namespace nuv::testing
