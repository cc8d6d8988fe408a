/*
 * Runs a scriptable IAM peer for tests as two TLS gRPC servers on loopback ports. The public
 * server asks for no client certificate; the protected one requires a certificate that verifies
 * against the given client CA. Every RPC of both services goes through Handle, which records the
 * call, may hold it for a set delay, and then runs the handler stored under the method name;
 * methods without one answer UNIMPLEMENTED. GetSystemInfo and GetCert have default handlers that
 * answer from state given to SetSystemInfo and SetCert, and the On methods replace them.
 * IAMService builds a PKI, starts the peer with it, and produces the config that points at it.
 */
#include "testing/iampeer.hpp"

#include <chrono>

#include "testing/process.hpp"

namespace nuv::testing {

template <class Req, class Resp>
grpc::Status IAMPeer::Handle(const char* method, grpc::ServerContext* ctx, const Req& req, Resp& resp)
{
    AnyHandler handler;
    {
        std::unique_lock lock(mMutex);
        // Recorded before any hold or handler, so Calls shows the call even when it is held or
        // unscripted.
        mCalls.push_back({method, req.SerializeAsString(), ClientCommonName(ctx)});
        // Only request types with a type() field can be held; for other types the check is
        // compiled out.
        if constexpr (requires { req.type(); }) {
            if (auto it = mHolds.find(method); it != mHolds.end()) {
                auto hold = it->second;
                // An empty type in the hold matches every request of the method.
                if (hold.type.empty() || hold.type == req.type()) {
                    // wait_for releases mMutex while waiting, so other calls and setters go on;
                    // the hold ends after delay or at Stop.
                    mHoldEnd.wait_for(lock, hold.delay, [&] { return mStopping; });
                }
            }
        }
        // Looked up after the hold, so a handler set during the wait is the one used.
        if (auto it = mHandlers.find(method); it != mHandlers.end()) {
            handler = it->second;
        }
    }
    // The handler was copied out and runs without the lock, so the default handlers can take
    // mMutex themselves.
    if (!handler) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("not scripted: ") + method);
    }
    return handler(req, resp);
}

// Both services hand every call to the peer; unscripted calls are UNIMPLEMENTED.
class IAMPeer::PublicService final : public iampb::IAMPublicService::Service {
public:
    explicit PublicService(IAMPeer& peer) : mPeer(peer) {}

    grpc::Status GetSystemInfo(
        grpc::ServerContext* ctx, const google::protobuf::Empty* req, iampb::SystemInfo* resp) override
    {
        return mPeer.Handle("GetSystemInfo", ctx, *req, *resp);
    }
    grpc::Status GetCertTypes(
        grpc::ServerContext* ctx, const google::protobuf::Empty* req, iampb::CertTypes* resp) override
    {
        return mPeer.Handle("GetCertTypes", ctx, *req, *resp);
    }
    grpc::Status GetCert(
        grpc::ServerContext* ctx, const iampb::GetCertRequest* req, iampb::GetCertResponse* resp) override
    {
        return mPeer.Handle("GetCert", ctx, *req, *resp);
    }
    grpc::Status GetPermissions(
        grpc::ServerContext* ctx, const iampb::PermissionsRequest* req, iampb::PermissionsResponse* resp) override
    {
        return mPeer.Handle("GetPermissions", ctx, *req, *resp);
    }
    grpc::Status GetAPIVersion(
        grpc::ServerContext* ctx, const google::protobuf::Empty* req, iampb::APIVersion* resp) override
    {
        return mPeer.Handle("GetAPIVersion", ctx, *req, *resp);
    }
    grpc::Status GetSubjects(
        grpc::ServerContext* ctx, const google::protobuf::Empty* req, iampb::Subjects* resp) override
    {
        return mPeer.Handle("GetSubjects", ctx, *req, *resp);
    }
    grpc::Status SubscribeSubjectsChanged(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
        grpc::ServerWriter<iampb::Subjects>* writer) override
    {
        iampb::Subjects subjects;
        // The stream carries at most one Subjects message, written only when the handler succeeds,
        // and ends when the method returns.
        auto status = mPeer.Handle("SubscribeSubjectsChanged", ctx, *req, subjects);
        if (status.ok()) {
            writer->Write(subjects);
        }
        return status;
    }

private:
    IAMPeer& mPeer;
};

class IAMPeer::ProtectedService final : public iampb::IAMProtectedService::Service {
public:
    explicit ProtectedService(IAMPeer& peer) : mPeer(peer) {}

    grpc::Status SetOwner(
        grpc::ServerContext* ctx, const iampb::SetOwnerRequest* req, google::protobuf::Empty* resp) override
    {
        return mPeer.Handle("SetOwner", ctx, *req, *resp);
    }
    grpc::Status Clear(grpc::ServerContext* ctx, const iampb::ClearRequest* req, google::protobuf::Empty* resp) override
    {
        return mPeer.Handle("Clear", ctx, *req, *resp);
    }
    grpc::Status CreateKey(
        grpc::ServerContext* ctx, const iampb::CreateKeyRequest* req, iampb::CreateKeyResponse* resp) override
    {
        return mPeer.Handle("CreateKey", ctx, *req, *resp);
    }
    grpc::Status ApplyCert(
        grpc::ServerContext* ctx, const iampb::ApplyCertRequest* req, iampb::ApplyCertResponse* resp) override
    {
        return mPeer.Handle("ApplyCert", ctx, *req, *resp);
    }
    grpc::Status EncryptDisk(
        grpc::ServerContext* ctx, const iampb::EncryptDiskRequest* req, google::protobuf::Empty* resp) override
    {
        return mPeer.Handle("EncryptDisk", ctx, *req, *resp);
    }
    grpc::Status FinishProvisioning(
        grpc::ServerContext* ctx, const google::protobuf::Empty* req, google::protobuf::Empty* resp) override
    {
        return mPeer.Handle("FinishProvisioning", ctx, *req, *resp);
    }
    grpc::Status RegisterInstance(grpc::ServerContext* ctx, const iampb::RegisterInstanceRequest* req,
        iampb::RegisterInstanceResponse* resp) override
    {
        return mPeer.Handle("RegisterInstance", ctx, *req, *resp);
    }
    grpc::Status UnregisterInstance(
        grpc::ServerContext* ctx, const iampb::UnregisterInstanceRequest* req, google::protobuf::Empty* resp) override
    {
        return mPeer.Handle("UnregisterInstance", ctx, *req, *resp);
    }

private:
    IAMPeer& mPeer;
};

nuverrors::Result<std::unique_ptr<IAMPeer>> IAMPeer::Start(const Options& opts)
{
    // The services keep a reference to the peer, so they are made after it and owned by it.
    std::unique_ptr<IAMPeer> peer(new IAMPeer());
    peer->mPublic = std::make_unique<PublicService>(*peer);
    peer->mProtected = std::make_unique<ProtectedService>(*peer);

    // Stored without the lock because no server runs yet; each default handler keeps a raw pointer
    // to the peer that owns it.
    peer->mHandlers["GetSystemInfo"] = [p = peer.get()](const auto&, google::protobuf::Message& resp) {
        std::lock_guard lock(p->mMutex);
        static_cast<iampb::SystemInfo&>(resp) = p->mSystemInfo;
        return grpc::Status::OK;
    };
    peer->mHandlers["GetCert"] = [p = peer.get()](
                                     const google::protobuf::Message& req, google::protobuf::Message& resp) {
        const auto& r = static_cast<const iampb::GetCertRequest&>(req);
        std::lock_guard lock(p->mMutex);
        // A type never given to SetCert gets NOT_FOUND, for example GetCert of "um" before
        // SetCert("um", ...).
        auto it = p->mCerts.find(r.type());
        if (it == p->mCerts.end()) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "no certificate of type " + r.type());
        }
        auto& out = static_cast<iampb::GetCertResponse&>(resp);
        out.set_type(r.type());
        out.set_cert_url(it->second.certURL);
        out.set_key_url(it->second.keyURL);
        return grpc::Status::OK;
    };

    grpc::SslServerCredentialsOptions publicOpts(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    publicOpts.pem_key_cert_pairs.push_back({opts.keyPEM, opts.certChainPEM});
    grpc::SslServerCredentialsOptions protectedOpts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    protectedOpts.pem_root_certs = opts.clientCAPEM;
    protectedOpts.pem_key_cert_pairs.push_back({opts.keyPEM, opts.certChainPEM});

    grpc::ServerBuilder publicBuilder;
    // Port 0 lets the OS pick one; BuildAndStart writes the bound port into mPublicPort, which
    // stays 0 when binding failed.
    publicBuilder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(publicOpts), &peer->mPublicPort);
    publicBuilder.RegisterService(peer->mPublic.get());
    peer->mPublicServer = publicBuilder.BuildAndStart();

    grpc::ServerBuilder protectedBuilder;
    protectedBuilder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(protectedOpts), &peer->mProtectedPort);
    protectedBuilder.RegisterService(peer->mProtected.get());
    peer->mProtectedServer = protectedBuilder.BuildAndStart();

    // On this return the peer is destroyed, and its destructor's Stop copes with a server that is
    // null.
    if (!peer->mPublicServer || !peer->mProtectedServer || peer->mPublicPort == 0 || peer->mProtectedPort == 0) {
        return nuverrors::New("IAM test peer can't start");
    }
    return peer;
}

IAMPeer::~IAMPeer() { Stop(); }

void IAMPeer::Stop()
{
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    // Held calls are woken before shutdown, so they return at once instead of keeping the servers
    // busy for the rest of their delay.
    mHoldEnd.notify_all();
    auto now = std::chrono::system_clock::now();
    for (auto* server : {mPublicServer.get(), mProtectedServer.get()}) {
        if (server != nullptr) {
            // A deadline of now cancels calls still pending at once; Wait then blocks until the
            // server is done.
            server->Shutdown(now);
            server->Wait();
        }
    }
    // With both pointers reset, a later Stop, such as the destructor's, skips the servers.
    mPublicServer.reset();
    mProtectedServer.reset();
}

void IAMPeer::SetSystemInfo(const std::string& systemID, const std::string& boardModel)
{
    std::lock_guard lock(mMutex);
    mSystemInfo.set_system_id(systemID);
    mSystemInfo.set_board_model(boardModel);
}

void IAMPeer::SetCert(const std::string& type, const cryptutils::CertificateURLs& urls)
{
    std::lock_guard lock(mMutex);
    mCerts[type] = urls;
}

namespace {

template <class Req, class Resp>
std::function<grpc::Status(const google::protobuf::Message&, google::protobuf::Message&)> erase(
    IAMPeer::Handler<Req, Resp> handler)
{
    // The static_casts hold because each On method stores under the method name whose service
    // passes exactly Req and Resp.
    return [handler = std::move(handler)](const google::protobuf::Message& req, google::protobuf::Message& resp) {
        return handler(static_cast<const Req&>(req), static_cast<Resp&>(resp));
    };
}

} // namespace

void IAMPeer::OnGetSystemInfo(Handler<google::protobuf::Empty, iampb::SystemInfo> handler)
{
    std::lock_guard lock(mMutex);
    // Replaces the default handler that answers from SetSystemInfo.
    mHandlers["GetSystemInfo"] = erase(std::move(handler));
}

void IAMPeer::OnGetCert(Handler<iampb::GetCertRequest, iampb::GetCertResponse> handler)
{
    std::lock_guard lock(mMutex);
    mHandlers["GetCert"] = erase(std::move(handler));
}

void IAMPeer::OnCreateKey(Handler<iampb::CreateKeyRequest, iampb::CreateKeyResponse> handler)
{
    std::lock_guard lock(mMutex);
    mHandlers["CreateKey"] = erase(std::move(handler));
}

void IAMPeer::OnApplyCert(Handler<iampb::ApplyCertRequest, iampb::ApplyCertResponse> handler)
{
    std::lock_guard lock(mMutex);
    mHandlers["ApplyCert"] = erase(std::move(handler));
}

void IAMPeer::Hold(const std::string& method, const std::string& type, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mMutex);
    // One hold per method: a later Hold replaces it, and nothing clears it.
    mHolds[method] = {type, delay};
}

std::vector<IAMPeer::Call> IAMPeer::Calls()
{
    std::lock_guard lock(mMutex);
    return mCalls;
}

nuverrors::Result<std::unique_ptr<IAMService>> IAMService::Start(
    const std::string& dir, const std::string& certStorage, const std::string& systemID)
{
    std::unique_ptr<IAMService> svc(new IAMService(Pki::Make()));
    auto server = svc->mPki.Server();
    // The peer's TLS key and chain come from a server leaf of the PKI, and the same CA checks
    // client certificates on the protected server.
    NUV_TRY_ASSIGN(svc->mPeer, IAMPeer::Start({server.ChainPEM(), server.KeyPEM(), svc->mPki.CAPEM()}));
    svc->mCAFile = dir + "/ca.pem";
    WriteFile(svc->mCAFile, svc->mPki.CAPEM());
    svc->mCertStorage = certStorage;
    svc->mPeer->SetSystemInfo(systemID);
    // Also the certificate of the daemon's own servers: it names them as their clients dial them.
    CertOptions own {.commonName = "communicationmanager", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}};
    // Under the type named by certStorage, GetCert answers with the URLs of a leaf written into
    // dir.
    svc->mPeer->SetCert(certStorage, svc->mPki.Leaf(own).Write(dir, "iamclient"));
    return svc;
}

std::string IAMService::ConfigJSON() const
{
    // Returns JSON members without outer braces, for splicing into a larger object: "fcrypt":
    // {"caCert": "<dir>/ca.pem"}, "certStorage": ..., then the protected and public server URLs.
    return R"("fcrypt": {"caCert": ")" + mCAFile + R"("}, "certStorage": ")" + mCertStorage + R"(", "iamServerUrl": ")"
         + mPeer->ProtectedURL() + R"(", "iamPublicServerUrl": ")" + mPeer->PublicURL() + "\"";
}

} // namespace nuv::testing
