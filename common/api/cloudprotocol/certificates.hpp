// Renewal, issuing and installation of the unit's certificates.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/secret.hpp"
#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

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
    std::vector<RenewCertData> certificates;
    std::vector<uint8_t> unitSecureData; // CMS enveloped UnitSecret; may be empty

    bool operator==(const RenewCertsNotification&) const = default;
};

struct UnitSecretData {
    Secret ownerPassword;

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
    std::vector<RenewCertData> certificates;
    Secret password; // empty without unit secure data

    bool operator==(const RenewCertsNotificationWithPwd&) const = default;
};

struct IssueCertData {
    std::string type;
    std::string csr;

    bool operator==(const IssueCertData&) const = default;
};

// Body of "issueUnitCertificates".
struct IssueUnitCerts {
    std::vector<IssueCertData> requests;

    bool operator==(const IssueUnitCerts&) const = default;
};

struct IssuedCertData {
    std::string type;
    std::string certificateChain;

    bool operator==(const IssuedCertData&) const = default;
};

// Body of "issuedUnitCertificates".
struct IssuedUnitCerts {
    std::vector<IssuedCertData> certificates;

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
    std::vector<InstallCertData> certificates;

    bool operator==(const InstallUnitCertsConfirmation&) const = default;
};

// A test printer would otherwise dump these records' bytes, a short password's
// text among them; they print as their JSON with the password masked.
void PrintTo(const UnitSecretData& v, std::ostream* os);
void PrintTo(const UnitSecret& v, std::ostream* os);
void PrintTo(const RenewCertsNotificationWithPwd& v, std::ostream* os);

} // namespace nuv::cloudprotocol

namespace nuv::json {

template <>
struct Fields<cloudprotocol::RenewCertData> {
    using T = cloudprotocol::RenewCertData;
    static constexpr auto value
        = std::make_tuple(Field("type", &T::type), Field("serial", &T::serial), Field("validTill", &T::validTill));
};

template <>
struct Fields<cloudprotocol::RenewCertsNotification> {
    using T = cloudprotocol::RenewCertsNotification;
    static constexpr auto value
        = std::make_tuple(Field("certificates", &T::certificates), Field("unitSecureData", &T::unitSecureData));
};

template <>
struct Fields<cloudprotocol::UnitSecretData> {
    static constexpr auto value
        = std::make_tuple(Field("ownerPassword", &cloudprotocol::UnitSecretData::ownerPassword));
};

template <>
struct Fields<cloudprotocol::UnitSecret> {
    using T = cloudprotocol::UnitSecret;
    static constexpr auto value = std::make_tuple(Field("version", &T::version), Field("data", &T::data));
};

template <>
struct Fields<cloudprotocol::RenewCertsNotificationWithPwd> {
    using T = cloudprotocol::RenewCertsNotificationWithPwd;
    static constexpr auto value
        = std::make_tuple(Field("certificates", &T::certificates), Field("password", &T::password));
};

template <>
struct Fields<cloudprotocol::IssueCertData> {
    using T = cloudprotocol::IssueCertData;
    static constexpr auto value = std::make_tuple(Field("type", &T::type), Field("csr", &T::csr));
};

template <>
struct Fields<cloudprotocol::IssueUnitCerts> {
    static constexpr auto value = std::make_tuple(Field("requests", &cloudprotocol::IssueUnitCerts::requests));
};

template <>
struct Fields<cloudprotocol::IssuedCertData> {
    using T = cloudprotocol::IssuedCertData;
    static constexpr auto value
        = std::make_tuple(Field("type", &T::type), Field("certificateChain", &T::certificateChain));
};

template <>
struct Fields<cloudprotocol::IssuedUnitCerts> {
    static constexpr auto value
        = std::make_tuple(Field("certificates", &cloudprotocol::IssuedUnitCerts::certificates));
};

template <>
struct Fields<cloudprotocol::InstallCertData> {
    using T = cloudprotocol::InstallCertData;
    static constexpr auto value = std::make_tuple(Field("type", &T::type), Field("serial", &T::serial),
        Field("status", &T::status), Field("description", &T::description, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::InstallUnitCertsConfirmation> {
    static constexpr auto value
        = std::make_tuple(Field("certificates", &cloudprotocol::InstallUnitCertsConfirmation::certificates));
};

} // namespace nuv::json
