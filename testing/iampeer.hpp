// An in-process IAM service for tests: both gRPC services on 127.0.0.1, the
// public one over TLS and the protected one over mutual TLS, with scripted
// answers and every call recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "iamanager/v2/iamanagerprotected.grpc.pb.h"
#include "iamanager/v2/iamanagerpublic.grpc.pb.h"
#include "testing/peercall.hpp"
#include "testing/pki.hpp"

namespace nuv::testing {

namespace iampb = ::iamanager::v2;

class IAMPeer {
public:
    struct Options {
        // The chain and key both services present.
        std::string certChainPEM;
        std::string keyPEM;
        // The CAs that the protected service verifies client certificates against.
        std::string clientCAPEM;
    };

    using Call = PeerCall;

    // A scripted answer: fills the response or returns a failing status.
    template <class Req, class Resp>
    using Handler = std::function<grpc::Status(const Req&, Resp&)>;

    static nuverrors::Result<std::unique_ptr<IAMPeer>> Start(const Options& opts);
    ~IAMPeer();
    IAMPeer(const IAMPeer&) = delete;
    IAMPeer& operator=(const IAMPeer&) = delete;

    // Dial targets: "localhost:<port>" (the certificates name localhost and 127.0.0.1).
    std::string PublicURL() const { return "localhost:" + std::to_string(mPublicPort); }
    std::string ProtectedURL() const { return "localhost:" + std::to_string(mProtectedPort); }

    // GetSystemInfo answers these.
    void SetSystemInfo(const std::string& systemID, const std::string& boardModel = "");
    // GetCert answers the URLs set for its type, whatever issuer and serial it
    // names, unless OnGetCert scripts it; an unknown type is NOT_FOUND.
    void SetCert(const std::string& type, const cryptutils::CertificateURLs& urls);

    void OnGetSystemInfo(Handler<google::protobuf::Empty, iampb::SystemInfo> handler);
    void OnGetCert(Handler<iampb::GetCertRequest, iampb::GetCertResponse> handler);
    void OnCreateKey(Handler<iampb::CreateKeyRequest, iampb::CreateKeyResponse> handler);
    void OnApplyCert(Handler<iampb::ApplyCertRequest, iampb::ApplyCertResponse> handler);

    // From now on, each call of method (GetCert, CreateKey, ApplyCert) whose
    // request names the certificate type (any, when empty) is recorded at once
    // but handled only after delay, or when the peer stops: an IAM service
    // that is slow, or silent for good with the default. A later hold of the
    // same method replaces it.
    void Hold(const std::string& method, const std::string& type = "",
        std::chrono::milliseconds delay = std::chrono::hours(24));

    // Every call so far, in order of arrival.
    std::vector<Call> Calls();
    // The requests of one method, parsed.
    template <class Req>
    std::vector<Req> Requests(const std::string& method)
    {
        return ParseRequests<Req>(Calls(), method);
    }

    // Stops both servers at once: open calls are cancelled. Idempotent.
    void Stop();

    // Called by the services.
    template <class Req, class Resp>
    grpc::Status Handle(const char* method, grpc::ServerContext* ctx, const Req& req, Resp& resp);

private:
    IAMPeer() = default;

    class PublicService;
    class ProtectedService;

    using AnyHandler = std::function<grpc::Status(const google::protobuf::Message&, google::protobuf::Message&)>;

    std::mutex mMutex;
    std::vector<Call> mCalls;
    std::map<std::string, AnyHandler> mHandlers;
    iampb::SystemInfo mSystemInfo;
    std::map<std::string, cryptutils::CertificateURLs> mCerts;
    struct HeldCalls {
        std::string type;
        std::chrono::milliseconds delay;
    };
    std::map<std::string, HeldCalls> mHolds; // by method
    bool mStopping = false;
    std::condition_variable mHoldEnd; // Stop began

    std::unique_ptr<PublicService> mPublic;
    std::unique_ptr<ProtectedService> mProtected;
    std::unique_ptr<grpc::Server> mPublicServer;
    std::unique_ptr<grpc::Server> mProtectedServer;
    int mPublicPort = 0;
    int mProtectedPort = 0;
};

// A ready IAM service for tests of the whole daemon: a fresh PKI, its root in
// dir/ca.pem, and a peer that hands out a client certificate (files in dir)
// for the certificate type certStorage.
class IAMService {
public:
    static nuverrors::Result<std::unique_ptr<IAMService>> Start(
        const std::string& dir, const std::string& certStorage = "cm", const std::string& systemID = "test-system");

    IAMPeer& Peer() { return *mPeer; }
    const Pki& PKI() const { return mPki; }
    const std::string& CAFile() const { return mCAFile; }
    const std::string& CertStorage() const { return mCertStorage; }

    // The configuration keys, as JSON members, that point the daemon here:
    // "fcrypt", "certStorage", "iamServerUrl" and "iamPublicServerUrl".
    std::string ConfigJSON() const;

private:
    IAMService(Pki pki) : mPki(std::move(pki)) {}

    Pki mPki;
    std::unique_ptr<IAMPeer> mPeer;
    std::string mCAFile;
    std::string mCertStorage;
};

} // namespace nuv::testing
