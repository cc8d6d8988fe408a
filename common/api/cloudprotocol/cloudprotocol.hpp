// Every record that travels between the unit and the cloud: the envelope, the
// message catalogue and the bodies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// ---- the message kinds ----

enum class Direction {
    FromCloud,   // received on the cloud link
    ToCloud,     // sent on the cloud link
    ToDiscovery, // the body of the HTTPS request to the service-discovery server
};

// What the cloud link does with a message to send while it is down.
enum class Offline {
    Queued,  // waits in the send queue for the next connection
    Refused, // "not connected": its content is stale by the next connection
};

// How the cloud link logs a message's JSON at debug level.
enum class Logged {
    Full, // whatever its size
    Cut,  // after its first 340 bytes
};

// A message type's text as a template argument.
template <size_t N>
struct TypeText {
    char text[N] {};
    constexpr TypeText(const char (&s)[N]) { std::copy_n(s, N, text); } // NOLINT: implicit from a literal
    constexpr std::string_view View() const { return {text, N - 1}; }
};

// The link hands the body to the core as it was parsed.
struct AsParsed {};

// The link decrypts the body's encrypted fields into Record first; a failure
// is logged as "Can't decode <What>: <error>" and drops the message.
template <class RecordT, TypeText What>
struct Decrypted {
    using Record = RecordT;
    static constexpr std::string_view cWhat = What.View();
};

namespace detail {

template <class Body, class Step>
struct DeliveredOf {
    using type = typename Step::Record;
};
template <class Body>
struct DeliveredOf<Body, AsParsed> {
    using type = Body;
};

} // namespace detail

// A message from the cloud: its "data" is parsed into Body, then Step makes
// what the link puts into its message channel (Delivered).
template <TypeText Type, class BodyT, Logged Log, class Step = AsParsed>
struct FromCloud {
    static constexpr std::string_view cType = Type.View();
    static constexpr Direction cDirection = Direction::FromCloud;
    static constexpr Logged cLog = Log;
    using Body = BodyT;
    using DecodeStep = Step;
    using Delivered = typename detail::DeliveredOf<BodyT, Step>::type;
    static constexpr bool cDecrypted = !std::is_same_v<Step, AsParsed>;
};

// A message the unit sends to the cloud with Body as its "data".
template <TypeText Type, class BodyT, Offline Off, Logged Log>
struct ToCloud {
    static constexpr std::string_view cType = Type.View();
    static constexpr Direction cDirection = Direction::ToCloud;
    static constexpr Offline cOffline = Off;
    static constexpr Logged cLog = Log;
    using Body = BodyT;
};

// A message the unit sends to the service-discovery server.
template <TypeText Type, class BodyT>
struct ToDiscovery {
    static constexpr std::string_view cType = Type.View();
    static constexpr Direction cDirection = Direction::ToDiscovery;
    static constexpr Logged cLog = Logged::Cut;
    using Body = BodyT;
};

// The message catalogue: one row per kind, and the only place that names one.
// Everything else follows from it: the envelope's body variant, the received
// body and the link's message variant, the send operations' offline rule, the
// debug log rule, the decoding of received bodies and the decryption step. A
// new kind is a row here plus its handler: a send operation (ToCloud), or a
// handler in the core's dispatch (FromCloud) and, when Decrypted, the link's
// decryption step for its body.
using MessageKinds = std::tuple<
    FromCloud<"desiredStatus", DesiredStatus, Logged::Full, Decrypted<DecodedDesiredStatus, "desired status">>,
    FromCloud<"requestSystemLog", RequestSystemLog, Logged::Cut>,
    FromCloud<"requestServiceLog", RequestServiceLog, Logged::Cut>,
    FromCloud<"requestServiceCrashLog", RequestServiceCrashLog, Logged::Cut>,
    FromCloud<"stateAcceptance", StateAcceptance, Logged::Full>, FromCloud<"updateState", UpdateState, Logged::Cut>,
    FromCloud<"overrideEnvVars", OverrideEnvVars, Logged::Full, Decrypted<DecodedOverrideEnvVars, "env vars">>,
    FromCloud<"renewCertificatesNotification", RenewCertsNotification, Logged::Full,
        Decrypted<RenewCertsNotificationWithPwd, "renew certificate notification">>,
    FromCloud<"issuedUnitCertificates", IssuedUnitCerts, Logged::Full>,

    ToCloud<"unitStatus", UnitStatus, Offline::Refused, Logged::Full>,
    ToCloud<"monitoringData", MonitoringData, Offline::Refused, Logged::Cut>,
    ToCloud<"newState", NewState, Offline::Refused, Logged::Full>,
    ToCloud<"stateRequest", StateRequest, Offline::Queued, Logged::Full>,
    ToCloud<"pushLog", PushLog, Offline::Queued, Logged::Cut>, ToCloud<"alerts", Alerts, Offline::Queued, Logged::Cut>,
    ToCloud<"issueUnitCertificates", IssueUnitCerts, Offline::Queued, Logged::Full>,
    ToCloud<"installUnitCertificatesConfirmation", InstallUnitCertsConfirmation, Offline::Queued, Logged::Full>,
    ToCloud<"overrideEnvVarsStatus", OverrideEnvVarsStatus, Offline::Queued, Logged::Full>,

    ToDiscovery<"serviceDiscovery", ServiceDiscoveryRequest>>;

namespace detail {

template <Direction D, class Kinds>
struct KindsOf;
template <Direction D, class... K>
struct KindsOf<D, std::tuple<K...>> {
    using type = decltype(std::tuple_cat(
        std::declval<std::conditional_t<K::cDirection == D, std::tuple<K>, std::tuple<>>>()...));
};

template <class X, class... T>
inline constexpr size_t cCount = (size_t(std::is_same_v<X, T>) + ... + 0);

template <class... T>
inline constexpr bool cDistinct = ((cCount<T, T...> == 1) && ...);

template <class Body, class Kinds>
struct KindOfBody;
template <class Body, class... K>
struct KindOfBody<Body, std::tuple<K...>> {
    static_assert(cCount<Body, typename K::Body...> == 1, "no message kind has this body");
    static constexpr bool cMatch[] = {std::is_same_v<Body, typename K::Body>...};
    using type = std::tuple_element_t<std::ranges::find(cMatch, true) - std::begin(cMatch), std::tuple<K...>>;
};

// The bodies of some kinds, after the alternatives in Front.
template <class Kinds, class... Front>
struct Bodies;
template <class... K, class... Front>
struct Bodies<std::tuple<K...>, Front...> {
    static_assert(cDistinct<typename K::Body...>, "two kinds share a body");
    using type = std::variant<Front..., typename K::Body...>;
};

// What some kinds from the cloud deliver, before the alternatives in Back.
template <class Kinds, class... Back>
struct Delivered;
template <class... K, class... Back>
struct Delivered<std::tuple<K...>, Back...> {
    static_assert(cDistinct<typename K::Delivered...>, "two kinds deliver the same record");
    using type = std::variant<typename K::Delivered..., Back...>;
};

template <class... K>
constexpr bool distinctTypes(std::tuple<K...>*)
{
    constexpr std::string_view types[] = {K::cType...};
    for (size_t i = 0; i < std::size(types); ++i) {
        for (size_t j = i + 1; j < std::size(types); ++j) {
            if (types[i] == types[j]) {
                return false;
            }
        }
    }
    return true;
}

template <class... K>
constexpr bool loggedInFull(std::tuple<K...>*, std::string_view type)
{
    return ((K::cType == type && K::cLog == Logged::Full) || ...);
}

} // namespace detail

static_assert(detail::distinctTypes(static_cast<MessageKinds*>(nullptr)), "two kinds share a message type");

// The kinds of one direction, in catalogue order.
template <Direction D>
using KindsOf = typename detail::KindsOf<D, MessageKinds>::type;

// The kind whose body is Body.
template <class Body>
using KindOf = typename detail::KindOfBody<Body, MessageKinds>::type;

// The message type of the kind whose body is Body.
template <class Body>
inline constexpr std::string_view MessageType = KindOf<Body>::cType;

// True for the message types whose JSON the cloud link always logs whole.
constexpr bool LoggedInFull(std::string_view messageType)
{
    return detail::loggedInFull(static_cast<MessageKinds*>(nullptr), messageType);
}

// The kinds the unit sends, to the cloud and to the discovery server.
using SentKinds = decltype(std::tuple_cat(KindsOf<Direction::ToCloud> {}, KindsOf<Direction::ToDiscovery> {}));

// ---- the envelope ----

struct MessageHeader {
    uint64_t version = 0;
    std::string systemId;
    std::string messageType;

    bool operator==(const MessageHeader&) const = default;
};

// The body of an envelope: a record the unit sends, or the exact JSON text of
// a body read with the envelope.
using MessageData = detail::Bodies<SentKinds, json::RawJSON>::type;

// The envelope of every cloud message.
struct Message {
    MessageHeader header;
    MessageData data;

    bool operator==(const Message&) const = default;
};

// An envelope of the current protocol version around a body the unit sends;
// its message type is the body's kind's.
template <class Body>
Message NewMessage(std::string systemId, Body body)
{
    static_assert(KindOf<Body>::cDirection != Direction::FromCloud, "the unit does not send this kind");
    return Message {{cProtocolVersion, std::move(systemId), std::string(MessageType<Body>)},
        MessageData(std::in_place_type<Body>, std::move(body))};
}

// ---- received messages ----

// A received body, parsed by its message type but not yet decrypted; one
// alternative per kind from the cloud, in catalogue order.
using ReceivedBody = detail::Bodies<KindsOf<Direction::FromCloud>>::type;

// A received envelope: its header, the exact text of its "data" and the body
// parsed by the header's message type.
struct ReceivedEnvelope {
    MessageHeader header;
    std::string_view data; // a view into the text read; empty when there is no "data"
    // Absent when the unit receives no message of the header's type; else the
    // parsed body or why it did not parse.
    std::optional<nuverrors::Result<ReceivedBody>> body;
};

// Reads what the cloud sent. Fails as json::Unmarshal<Message> does when the
// text is no envelope. When the header comes before the body (as every sender
// writes it) the body is parsed while the envelope is read: one pass, and the
// body's text is neither copied nor read again. A bad body is reported as its
// own parse reports it (its key paths, not the envelope's).
nuverrors::Result<ReceivedEnvelope> UnmarshalReceivedMessage(std::string_view text);

// What the cloud link's message channel carries: one decoded record per kind
// from the cloud, or the error that ends the dispatch.
using ReceivedMessage = detail::Delivered<KindsOf<Direction::FromCloud>, nuverrors::Error>::type;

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
