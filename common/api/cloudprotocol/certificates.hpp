// Renewal, issuing and installation of the unit's certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

// Test printers show these records as their redacted JSON.
using json::PrintTo;

// The only unit secret version this daemon accepts.
inline constexpr int64_t cUnitSecretVersion = 2;

struct RenewCertData {
    std::string type;
    std::string serial;
    json::Timestamp validTill;

    bool operator==(const RenewCertData&) const = default;
};

// Body of "renewCertificatesNotification" as received.
struct RenewCertsNotification {
    json::List<RenewCertData> certificates;
    std::vector<uint8_t> unitSecureData; // CMS enveloped UnitSecret; may be empty

    bool operator==(const RenewCertsNotification&) const = default;
};

struct UnitSecretData {
    json::Secret ownerPassword;

    bool operator==(const UnitSecretData&) const = default;
};

// The JSON inside "unitSecureData".
struct UnitSecret {
    int64_t version = 0;
    UnitSecretData data;

    bool operator==(const UnitSecret&) const = default;
};

// The renewal notification with its unit secret decoded, for the IAM client.
struct RenewCertsNotificationWithPwd {
    json::List<RenewCertData> certificates;
    json::Secret password; // empty without unit secure data

    bool operator==(const RenewCertsNotificationWithPwd&) const = default;
};

struct IssueCertData {
    std::string type;
    std::string csr;

    bool operator==(const IssueCertData&) const = default;
};

// Body of "issueUnitCertificates".
struct IssueUnitCerts {
    json::List<IssueCertData> requests;

    bool operator==(const IssueUnitCerts&) const = default;
};

struct IssuedCertData {
    std::string type;
    std::string certificateChain;

    bool operator==(const IssuedCertData&) const = default;
};

// Body of "issuedUnitCertificates".
struct IssuedUnitCerts {
    json::List<IssuedCertData> certificates;

    bool operator==(const IssuedUnitCerts&) const = default;
};

struct InstallCertData {
    std::string type;
    std::string serial;
    std::string status;
    std::string description;

    bool operator==(const InstallCertData&) const = default;
};

// Body of "installUnitCertificatesConfirmation".
struct InstallUnitCertsConfirmation {
    json::List<InstallCertData> certificates;

    bool operator==(const InstallUnitCertsConfirmation&) const = default;
};

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Compiled in certificates.cpp.
extern template struct Record<cloudprotocol::RenewCertData>;
extern template struct Record<cloudprotocol::RenewCertsNotification>;
extern template struct Record<cloudprotocol::UnitSecretData>;
extern template struct Record<cloudprotocol::UnitSecret>;
extern template struct Record<cloudprotocol::RenewCertsNotificationWithPwd>;
extern template struct Record<cloudprotocol::IssueCertData>;
extern template struct Record<cloudprotocol::IssueUnitCerts>;
extern template struct Record<cloudprotocol::IssuedCertData>;
extern template struct Record<cloudprotocol::IssuedUnitCerts>;
extern template struct Record<cloudprotocol::InstallCertData>;
extern template struct Record<cloudprotocol::InstallUnitCertsConfirmation>;

} // namespace nuv::json
