/*
 * Connects the daemon to the IAM service over two gRPC channels and wraps each of its RPCs. New
 * checks its inputs, dials the public service over TLS, fetches the certStorage certificate over
 * it, dials the protected service over mutual TLS with that certificate, and reads the system ID.
 * That order is required because the protected dial needs the certificate. Every RPC goes through
 * call, which gives it its own deadline and cancels it when the caller's context stops. Channels
 * and stubs live in one shared Connections object: each method takes its own reference through
 * connections(), and Close drops only the client's reference.
 */
#include "iamclient/iamclient.hpp"

#include <grpcpp/grpcpp.h>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/utils/grpcstatus/grpcstatus.hpp"
#include "iamanager/v2/iamanagerprotected.grpc.pb.h"
#include "iamanager/v2/iamanagerpublic.grpc.pb.h"

namespace nuv::iamclient {

namespace pb = ::iamanager::v2;

// Held through a shared_ptr so each method can keep the channels and stubs alive while Close
// clears the client's member.
struct Client::Connections {
    std::shared_ptr<grpc::Channel> publicConnection;
    std::shared_ptr<grpc::Channel> protectedConnection;
    std::unique_ptr<pb::IAMPublicService::Stub> pbPublic;
    std::unique_ptr<pb::IAMProtectedService::Stub> pbProtected;
};

namespace {

// Builds credentials from the TLS config, makes the channel and blocks until it connects or the
// timeout passes. A channel that never connects is not returned idle; it fails with "deadline
// exceeded", which the start-up tests look for.
nuverrors::Result<std::shared_ptr<grpc::Channel>> dial(
    const std::string& target, const cryptutils::TLSConfig& tls, std::chrono::milliseconds timeout)
{
    NUV_TRY_ASSIGN(auto creds, tls.ChannelCredentials());
    auto channel = grpc::CreateChannel(target, creds);
    if (!channel) {
        return nuverrors::Errorf("can't make a channel to {}", target);
    }
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) {
        return nuverrors::Errorf("can't connect to {}: deadline exceeded", target);
    }
    return channel;
}

} // namespace

Client::Client(Sender& sender, Options opts) : mSender(sender), mOpts(std::move(opts)) {}

// Checks ctx first, then runs fn on a fresh ClientContext whose deadline is callTimeout from now.
// While fn runs, a stop_callback cancels that context once ctx's stop is requested. A failure
// after ctx ended is reported with ctx's error, so the caller sees the cancel and not gRPC's own
// status. Any other failure goes through StatusError under the rpc name, as in "GetSystemInfo:
// PERMISSION_DENIED: go away".
template <class Fn>
nuverrors::Error Client::call(const sync::Context& ctx, std::string_view rpc, Fn fn, std::source_location loc) const
{
    // A call made after the stop began would only be cut at once.
    if (auto err = ctx.Err(); err) {
        return nuverrors::Errorf(loc, "{}: {}", rpc, err);
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + mOpts.callTimeout);
    grpc::Status status;
    {
        // If the stop was already requested, std::stop_callback runs at once. The callback is
        // unregistered at the end of this scope, before status is read, so it cannot touch the
        // context after fn has returned.
        std::stop_callback stop(ctx.StopToken(), [&context] { context.TryCancel(); });
        status = fn(context);
    }
    if (status.ok()) {
        return {};
    }
    // A call that TryCancel cut fails with a gRPC status, so ctx is asked again to name the real
    // cause.
    if (auto err = ctx.Err(); err) {
        return nuverrors::Errorf(loc, "{}: {}", rpc, err);
    }
    return grpcstatus::StatusError(rpc, status, loc);
}

nuverrors::Result<std::unique_ptr<Client>> Client::New(
    Sender* sender, const cryptutils::CryptoContext& crypto, const Options& opts)
{
    log::Debug("Connecting to IAM...");

    if (sender == nullptr) {
        return nuverrors::New("sender is nil");
    }
    // A channel to an empty target would only wait out the whole dial timeout.
    if (opts.iamPublicServerUrl.empty()) {
        return nuverrors::New("no address of the IAM public service: iamPublicServerUrl is empty");
    }
    if (opts.iamServerUrl.empty()) {
        return nuverrors::New("no address of the IAM protected service: iamServerUrl is empty");
    }

    // Whatever fails below drops what was opened before with the client.
    std::unique_ptr<Client> client(new Client(*sender, opts));
    // Stored before any dial, so the GetCertificate call below finds the public stub through
    // connections().
    auto conn = std::make_shared<Connections>();
    client->mConn = conn;

    // createPublicConnection
    NUV_TRY_ASSIGN(auto publicTLS, crypto.GetClientTLSConfig());
    NUV_TRY_ASSIGN(conn->publicConnection, dial(opts.iamPublicServerUrl, publicTLS, opts.dialTimeout));
    conn->pbPublic = pb::IAMPublicService::NewStub(conn->publicConnection);

    // createProtectedConnection
    NUV_TRY_ASSIGN(auto own, client->GetCertificate(sync::Background(), opts.certStorage, {}, ""));
    NUV_TRY_ASSIGN(auto protectedTLS, crypto.GetClientMutualTLSConfig(own.certURL, own.keyURL));
    NUV_TRY_ASSIGN(conn->protectedConnection, dial(opts.iamServerUrl, protectedTLS, opts.dialTimeout));
    conn->pbProtected = pb::IAMProtectedService::NewStub(conn->protectedConnection);

    log::Debug("Connected to IAM");

    // getSystemID
    google::protobuf::Empty req;
    pb::SystemInfo info;
    // Goes over the public stub. A failure here drops the client and both channels on return.
    NUV_TRY(client->call(sync::Background(), "GetSystemInfo",
        [&](grpc::ClientContext& ctx) { return conn->pbPublic->GetSystemInfo(&ctx, req, &info); }));
    client->mSystemID = info.system_id();
    log::Debug("Get system ID", {{"systemID", client->mSystemID}});

    return client;
}

// Copies the pointer under the lock, so a concurrent Close cannot free the channels that a caller
// is still using.
std::shared_ptr<Client::Connections> Client::connections()
{
    std::lock_guard lock(mMutex);
    return mConn;
}

nuverrors::Result<cryptutils::CertificateURLs> Client::GetCertificate(
    const sync::Context& ctx, const std::string& certType, std::span<const uint8_t> issuer, const std::string& serial)
{
    // The issuer is raw DER bytes, so it is logged as base64 text.
    auto issuerText = json::Base64Encode(std::string_view(reinterpret_cast<const char*>(issuer.data()), issuer.size()));
    log::Debug("Get certificate", {{"type", certType}, {"issuer", issuerText}, {"serial", serial}});

    auto conn = connections();
    // After Close, mConn is null. A Connections without a public stub is treated the same way.
    if (!conn || !conn->pbPublic) {
        return nuverrors::New("IAM client is closed");
    }

    pb::GetCertRequest req;
    req.set_type(certType);
    req.set_issuer(issuer.data(), issuer.size());
    req.set_serial(serial);
    pb::GetCertResponse resp;
    NUV_TRY(call(ctx, "GetCert", [&](grpc::ClientContext& c) { return conn->pbPublic->GetCert(&c, req, &resp); }));

    // Key URLs may carry a PIN.
    log::Debug(
        "Certificate info", {{"certURL", log::MaskURL(resp.cert_url())}, {"keyURL", log::MaskURL(resp.key_url())}});
    return cryptutils::CertificateURLs {resp.cert_url(), resp.key_url()};
}

nuverrors::Error Client::RenewCertificatesNotification(const sync::Context& ctx, const json::Secret& ownerPassword,
    const std::vector<cloudprotocol::RenewCertData>& certificates)
{
    // Refused before any call, so an over-long list makes no key at all.
    if (certificates.size() > cMaxCertificates) {
        return nuverrors::Errorf("{} certificates to renew, at most {}", certificates.size(), cMaxCertificates);
    }
    auto conn = connections();
    std::vector<cloudprotocol::IssueCertData> requests;

    for (const auto& cert : certificates) {
        log::Debug("Renew certificate",
            {{"type", cert.type}, {"serial", cert.serial}, {"validTill", cert.validTill.String()}});
        // Checked inside the loop, so an empty list succeeds even on a closed client.
        if (!conn || !conn->pbProtected) {
            return nuverrors::New("IAM client is closed");
        }

        pb::CreateKeyRequest req;
        req.set_type(cert.type);
        req.set_password(ownerPassword.value);
        pb::CreateKeyResponse resp;
        auto err = call(
            ctx, "CreateKey", [&](grpc::ClientContext& c) { return conn->pbProtected->CreateKey(&c, req, &resp); });
        // The request held the owner password.
        req.mutable_password()->assign(req.password().size(), '\0');
        if (err) {
            return err;
        }
        // The CSRs are collected in request order and sent together in one message.
        requests.push_back({resp.type(), resp.csr()});
    }

    if (requests.empty()) {
        return {};
    }
    NUV_TRY(mSender.SendIssueUnitCerts(requests));
    return {};
}

nuverrors::Error Client::InstallCertificates(const sync::Context& ctx,
    const std::vector<cloudprotocol::IssuedCertData>& certificates, CertSerialReader& provider)
{
    if (certificates.size() > cMaxCertificates) {
        return nuverrors::Errorf("{} certificates to install, at most {}", certificates.size(), cMaxCertificates);
    }
    auto conn = connections();
    std::vector<cloudprotocol::InstallCertData> results;

    for (const auto& cert : certificates) {
        log::Debug("Install certificate", {{"type", cert.type}});

        // Folds both ways a chain can fail, ApplyCert and the serial read, into one result whose
        // error becomes that entry's description.
        auto serial = [&]() -> nuverrors::Result<std::string> {
            if (!conn || !conn->pbProtected) {
                return nuverrors::New("IAM client is closed");
            }
            pb::ApplyCertRequest req;
            req.set_type(cert.type);
            req.set_cert(cert.certificateChain);
            pb::ApplyCertResponse resp;
            NUV_TRY(call(ctx, "ApplyCert",
                [&](grpc::ClientContext& c) { return conn->pbProtected->ApplyCert(&c, req, &resp); }));
            NUV_TRY_ASSIGN(auto s, provider.GetCertSerial(resp.cert_url()));
            return s;
        }();
        // The stop cut the call: the chains left are not applied, and a
        // confirmation would report as failed what was never tried.
        if (auto err = ctx.Err(); err && !serial) {
            return serial.error();
        }

        // Each entry starts as installed with an empty serial. A failure switches the status and
        // sets the description to the error's message.
        cloudprotocol::InstallCertData result {cert.type, "", std::string(cStatusInstalled), ""};
        if (serial) {
            result.serial = std::move(*serial);
        } else {
            log::Error(fmt::format("Can't install certificate: {}", serial.error()), {{"type", cert.type}});
            result.status = cStatusNotInstalled;
            result.description = serial.error().Message();
        }
        results.push_back(std::move(result));
    }

    // An empty list sends no confirmation.
    if (results.empty()) {
        return {};
    }
    NUV_TRY(mSender.SendInstallCertsConfirmation(results));
    return {};
}

nuverrors::Error Client::Close()
{
    std::shared_ptr<Connections> conn;
    {
        std::lock_guard lock(mMutex);
        // Moving the pointer out under the lock leaves mConn null, so a second Close returns early
        // and logs nothing.
        conn = std::move(mConn);
    }
    if (!conn) {
        return {};
    }
    // Channels close when their last user lets go; a call in flight keeps its own.
    conn.reset();
    log::Debug("Disconnected from IAM");
    return {};
}

} // namespace nuv::iamclient
