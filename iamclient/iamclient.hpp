// The daemon's link to the local identity and access management service: the
// system ID, certificate and key URLs, and the cloud's certificate renewal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/certificates.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"

namespace nuv::iamclient {

// What the client sends to the cloud (implemented by the cloud link).
class Sender {
public:
    virtual ~Sender() = default;
    virtual nuverrors::Error SendIssueUnitCerts(const std::vector<cloudprotocol::IssueCertData>& requests) = 0;
    virtual nuverrors::Error SendInstallCertsConfirmation(
        const std::vector<cloudprotocol::InstallCertData>& certificates)
        = 0;
};

// Reads the serial of an installed certificate (implemented by the crypto handler).
class CertSerialReader {
public:
    virtual ~CertSerialReader() = default;
    virtual nuverrors::Result<std::string> GetCertSerial(const std::string& certURL) = 0;
};

struct Options {
    // Addresses of the public service (TLS) and of the protected one (mutual TLS).
    std::string iamPublicServerUrl;
    std::string iamServerUrl;
    // Certificate type this daemon presents to the protected service.
    std::string certStorage;
    std::chrono::milliseconds dialTimeout {std::chrono::seconds(30)};
    std::chrono::milliseconds callTimeout {std::chrono::seconds(30)};
};

// The most certificates one renewal or installation may name. A unit holds
// one certificate of each of a few types (online, offline, the IAM
// service's, each local manager's link); each entry costs a call to IAM, a
// renewal a new key pair, so a longer list is refused before any call.
inline constexpr size_t cMaxCertificates = 32;

inline constexpr std::string_view cStatusInstalled = "installed";
inline constexpr std::string_view cStatusNotInstalled = "not installed";

// Every call runs under its own deadline (callTimeout) and ends at once when
// the caller's ctx ends, with an error that Is ctx's: the stop never waits
// for a slow IAM service, and a loop of calls ends at the first cut.
class Client {
public:
    // Dials the public service over TLS and the protected one over mutual TLS
    // with the certStorage certificate, each blocking up to the dial timeout,
    // then reads the system ID. Only at start-up, which a stop ends at once.
    static nuverrors::Result<std::unique_ptr<Client>> New(
        Sender* sender, const cryptutils::CryptoContext& crypto, const Options& opts);

    ~Client() { (void)Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& GetSystemID() const { return mSystemID; }

    // Certificate and key URLs of a type; issuer (DER) and serial (upper-case
    // hexadecimal) name one certificate, or are empty when any will do.
    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context& ctx, const std::string& certType,
        std::span<const uint8_t> issuer, const std::string& serial);

    // Has a key and signing request made for each type, then sends them all to
    // the cloud; stops at the first failure and sends nothing then.
    nuverrors::Error RenewCertificatesNotification(const sync::Context& ctx, const json::Secret& ownerPassword,
        const std::vector<cloudprotocol::RenewCertData>& certificates);

    // Applies each issued chain and confirms every outcome to the cloud in one
    // message. When ctx ends, no further chain is applied and nothing is sent.
    nuverrors::Error InstallCertificates(const sync::Context& ctx,
        const std::vector<cloudprotocol::IssuedCertData>& certificates, CertSerialReader& provider);

    // Drops both connections; idempotent, always succeeds.
    nuverrors::Error Close();

private:
    struct Connections;

    Client(Sender& sender, Options opts);
    std::shared_ptr<Connections> connections();
    // One call of rpc made by fn on the context it is given.
    template <class Fn>
    nuverrors::Error call(const sync::Context& ctx, std::string_view rpc, Fn fn,
        std::source_location loc = std::source_location::current()) const;

    Sender& mSender;
    Options mOpts;
    std::string mSystemID;

    std::mutex mMutex; // only Close changes the connections
    std::shared_ptr<Connections> mConn;
};

} // namespace nuv::iamclient
