// Every record that travels between the unit and the cloud: the envelope, the
// message catalogue and the bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/api/cloudprotocol/alerts.hpp"
#include "common/api/cloudprotocol/certificates.hpp"
#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/envvars.hpp"
#include "common/api/cloudprotocol/logs.hpp"
#include "common/api/cloudprotocol/servicediscovery.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/json/json.hpp"
#include "common/nuverrors/nuverrors.hpp"

namespace nuv::cloudprotocol {

// Protocol version of every message the unit sends; others are refused on receipt.
inline constexpr uint64_t cProtocolVersion = 4;

// Received from the cloud.
inline constexpr std::string_view cDesiredStatusMessageType = "desiredStatus";
inline constexpr std::string_view cRequestSystemLogMessageType = "requestSystemLog";
inline constexpr std::string_view cRequestServiceLogMessageType = "requestServiceLog";
inline constexpr std::string_view cRequestServiceCrashLogMessageType = "requestServiceCrashLog";
inline constexpr std::string_view cStateAcceptanceMessageType = "stateAcceptance";
inline constexpr std::string_view cUpdateStateMessageType = "updateState";
inline constexpr std::string_view cOverrideEnvVarsMessageType = "overrideEnvVars";
inline constexpr std::string_view cRenewCertsNotificationMessageType = "renewCertificatesNotification";
inline constexpr std::string_view cIssuedUnitCertsMessageType = "issuedUnitCertificates";

// Sent to the cloud.
inline constexpr std::string_view cUnitStatusMessageType = "unitStatus";
inline constexpr std::string_view cMonitoringDataMessageType = "monitoringData";
inline constexpr std::string_view cNewStateMessageType = "newState";
inline constexpr std::string_view cStateRequestMessageType = "stateRequest";
inline constexpr std::string_view cPushLogMessageType = "pushLog";
inline constexpr std::string_view cAlertsMessageType = "alerts";
inline constexpr std::string_view cIssueUnitCertsMessageType = "issueUnitCertificates";
inline constexpr std::string_view cInstallUnitCertsConfirmationMessageType = "installUnitCertificatesConfirmation";
inline constexpr std::string_view cOverrideEnvVarsStatusMessageType = "overrideEnvVarsStatus";

// Sent to the service-discovery server.
inline constexpr std::string_view cServiceDiscoveryMessageType = "serviceDiscovery";

// True for the sent types that the cloud link refuses with "not connected" while
// it is down instead of queueing them: their content is stale by the next connection.
bool RefusedWhenOffline(std::string_view messageType);

// True for the types received from the cloud.
bool IsReceivedMessageType(std::string_view messageType);

struct MessageHeader {
    uint64_t version = 0;
    std::string systemId;
    std::string messageType;

    bool operator==(const MessageHeader&) const = default;
};

// The body of an envelope: a record to send, or the exact JSON text of a
// received body (decoded later by its message type).
using MessageData = std::variant<json::RawJSON, UnitStatus, MonitoringData, NewState, StateRequest, PushLog,
    Alerts, IssueUnitCerts, InstallUnitCertsConfirmation, OverrideEnvVarsStatus, ServiceDiscoveryRequest>;

// The envelope of every cloud message.
struct Message {
    MessageHeader header;
    MessageData data;

    bool operator==(const Message&) const = default;
};

// An envelope of the current protocol version.
Message NewMessage(std::string systemId, std::string_view messageType, MessageData data);

// A received body, parsed by its message type but not yet decrypted.
using ReceivedBody = std::variant<DesiredStatus, RequestSystemLog, RequestServiceLog, RequestServiceCrashLog,
    StateAcceptance, UpdateState, OverrideEnvVars, RenewCertsNotification, IssuedUnitCerts>;

// Parses a received body into a fresh record of its message type; an unknown
// type or an undecodable body is an error and gives no record.
nuverrors::Result<ReceivedBody> UnmarshalReceivedBody(std::string_view messageType, std::string_view data);

// A received envelope: its header, the exact text of its "data" and the body
// parsed by the header's message type.
struct ReceivedEnvelope {
    MessageHeader header;
    std::string_view data; // a view into the text read; empty when there is no "data"
    nuverrors::Result<ReceivedBody> body; // UnmarshalReceivedBody(header.messageType, data)
};

// Reads what the cloud sent. Fails as json::Unmarshal<Message> does when the
// text is no envelope; otherwise the body is what UnmarshalReceivedBody gives
// for its text. When the header comes before the body (as every sender writes
// it) the body is parsed while the envelope is read: one pass, no copy.
nuverrors::Result<ReceivedEnvelope> UnmarshalReceivedMessage(std::string_view text);

// What the cloud link's message channel carries: one decoded record, or the
// error that ends the dispatch.
using ReceivedMessage = std::variant<DecodedDesiredStatus, RequestSystemLog, RequestServiceLog,
    RequestServiceCrashLog, StateAcceptance, UpdateState, DecodedOverrideEnvVars, RenewCertsNotificationWithPwd,
    IssuedUnitCerts, nuverrors::Error>;

} // namespace nuv::cloudprotocol

namespace nuv::json {

// Writes whichever record the envelope holds; reading keeps the exact text.
template <>
void Record<cloudprotocol::MessageData>::Write(Writer& w, const cloudprotocol::MessageData& v);
template <>
Error Record<cloudprotocol::MessageData>::Read(Reader& r, cloudprotocol::MessageData& v);

// Compiled in cloudprotocol.cpp.
extern template struct Record<cloudprotocol::MessageHeader>;
extern template struct Record<cloudprotocol::Message>;

} // namespace nuv::json
