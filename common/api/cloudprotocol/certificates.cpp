/*
 * Maps each certificate record to its JSON keys and compiles the codec for each one here, once,
 * for every file that includes the header. A Fields specialisation pairs each key with its member,
 * in the order the writer emits them. The explicit Record instantiations at the end must come
 * after every Fields specialisation they use, since a specialisation has to be visible before the
 * template that reads it is instantiated.
 */
#include "common/api/cloudprotocol/certificates.hpp"

#include "common/json/codec.hpp"

namespace nuv::json {

template <>
struct Fields<cloudprotocol::RenewCertData> {
    using T = cloudprotocol::RenewCertData;
    // Written in this order: the golden text in the tests reads type, serial, validTill.
    static constexpr auto value = std::make_tuple(
        Field("type", &T::type), Field("serial", &T::serial), Field("validTill", &T::validTill));
};

template <>
struct Fields<cloudprotocol::RenewCertsNotification> {
    using T = cloudprotocol::RenewCertsNotification;
    // The byte vector travels as base64, so the bytes of "cms" are written "Y21z"; an empty vector
    // reads back from null or an empty string.
    static constexpr auto value = std::make_tuple(
        Field("certificates", &T::certificates), Field("unitSecureData", &T::unitSecureData));
};

template <>
struct Fields<cloudprotocol::UnitSecretData> {
    // json::Secret keeps the password's text on the wire, while the redacted forms and test
    // printers show "***" in its place.
    static constexpr auto value = std::make_tuple(
        Field("ownerPassword", &cloudprotocol::UnitSecretData::ownerPassword));
};

template <>
struct Fields<cloudprotocol::UnitSecret> {
    using T = cloudprotocol::UnitSecret;
    // Reading takes any integer version and leaves the version check to its caller; a number such
    // as 2.0 fails because it is not an int64.
    static constexpr auto value = std::make_tuple(Field("version", &T::version), Field("data", &T::data));
};

template <>
struct Fields<cloudprotocol::RenewCertsNotificationWithPwd> {
    using T = cloudprotocol::RenewCertsNotificationWithPwd;
    static constexpr auto value = std::make_tuple(
        Field("certificates", &T::certificates), Field("password", &T::password));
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
    static constexpr auto value = std::make_tuple(
        Field("type", &T::type), Field("certificateChain", &T::certificateChain));
};

template <>
struct Fields<cloudprotocol::IssuedUnitCerts> {
    static constexpr auto value = std::make_tuple(Field("certificates", &cloudprotocol::IssuedUnitCerts::certificates));
};

template <>
struct Fields<cloudprotocol::InstallCertData> {
    using T = cloudprotocol::InstallCertData;
    static constexpr auto value = std::make_tuple(Field("type", &T::type), Field("serial", &T::serial),
        Field("status", &T::status), Field("description", &T::description, OmitEmpty));
};

template <>
struct Fields<cloudprotocol::InstallUnitCertsConfirmation> {
    static constexpr auto value = std::make_tuple(
        Field("certificates", &cloudprotocol::InstallUnitCertsConfirmation::certificates));
};

// Each line pairs with an extern template in the header. A new record needs its Fields above, a
// line here and a line there, or every includer compiles its own copy.
template struct Record<cloudprotocol::RenewCertData>;
template struct Record<cloudprotocol::RenewCertsNotification>;
template struct Record<cloudprotocol::UnitSecretData>;
template struct Record<cloudprotocol::UnitSecret>;
template struct Record<cloudprotocol::RenewCertsNotificationWithPwd>;
template struct Record<cloudprotocol::IssueCertData>;
template struct Record<cloudprotocol::IssueUnitCerts>;
template struct Record<cloudprotocol::IssuedCertData>;
template struct Record<cloudprotocol::IssuedUnitCerts>;
template struct Record<cloudprotocol::InstallCertData>;
template struct Record<cloudprotocol::InstallUnitCertsConfirmation>;

} // namespace nuv::json
