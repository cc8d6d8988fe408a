/*
 * Checks the cloud protocol records against their wire form. ExpectGolden requires each record to
 * marshal to a fixed text and read back equal. The one-pass reader UnmarshalReceivedMessage is
 * compared case by case with a two-step reference (parseAs): the envelope is read with its body as
 * raw text, and that text is then parsed. Further tests pin the message catalogue and its log
 * rule, null versus empty lists, absent versus empty optionals, secret redaction in every printed
 * form, and the exact error texts for bad input.
 */
#include "common/api/cloudprotocol/cloudprotocol.hpp"

#include <functional>
#include <sstream>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/json/codec.hpp"
#include "testing/jsonlists.hpp"

namespace nuv::cloudprotocol {
namespace {

// Every literal passed here is valid RFC 3339 text, so the parsed value is taken without a check.
json::Timestamp Time(const char* text) { return json::Timestamp::Parse(text).value(); }

// Gives the byte of each character, so Bytes("svc") is the three bytes that base64 writes as
// "c3Zj".
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Marshal gives the golden text, Unmarshal of it gives the record back, and
// writing that again gives the same text. The checks are not a template, so
// that each record type costs the test only its two calls.
void checkGolden(const std::string& written, const nuverrors::Error& readErr, bool readBackEqual,
    const std::string& rewritten, const std::string& golden)
{
    // First rule: the record marshals to the golden text exactly, key order and nulls included.
    EXPECT_EQ(written, golden);
    // Stops at a read error, because the last two checks would otherwise compare against a blank
    // rewrite.
    ASSERT_FALSE(readErr) << readErr.Message();
    // The golden text is printed when the read-back record differs, so the field that was lost can
    // be found.
    EXPECT_TRUE(readBackEqual) << golden;
    // Writing the read-back record again must give the golden text, which shows reading keeps
    // every field writing needs.
    EXPECT_EQ(rewritten, golden);
}

// Each record type instantiates only this thin wrapper; all checks run in the non-template
// checkGolden.
template <class T>
void ExpectGolden(const T& record, const std::string& golden)
{
    // Reading the golden text, rather than the marshalled one, keeps the read check valid even
    // when the write check fails.
    auto back = json::Unmarshal<T>(golden);
    // On a failed read, readBackEqual is false and the rewrite is blank, but the ASSERT on readErr
    // reports the read error first.
    checkGolden(json::Marshal(record), nuverrors::ErrOf(back), back && *back == record,
        back ? json::Marshal(*back) : std::string(), golden);
}

// A sent envelope's exact text, and the two ways of reading a received one: as a Message with raw
// data, or parsed by its type.
TEST(CloudProtocol, Envelope)
{
    // Only unitSubjects is filled; the other lists stay never filled, so the golden shows them as
    // null.
    UnitStatus status;
    status.unitSubjects = {"subj"};
    // NewMessage supplies version 4 and takes "unitStatus" from the catalogue row whose body is
    // UnitStatus.
    auto msg = NewMessage("sys1", status);

    // The layers key is missing from this golden because UnitStatus leaves empty layers out.
    const std::string golden = R"({"header":{"version":4,"systemId":"sys1","messageType":"unitStatus"},)"
                               R"("data":{"boardConfig":null,"services":null,"components":null,)"
                               R"("instances":null,"unitSubjects":["subj"]}})";
    // Header keys come out lower case whatever case they were read in.
    EXPECT_EQ(json::Marshal(msg), golden);

    // A received envelope keeps its body as the exact text, to be decoded by its type.
    const std::string received = R"({"Header":{"version":4,"systemId":"s","messageType":"updateState"},)"
                                 R"("data": {"serviceId" : "svc", "state":"e30="} })";
    // The key "Header" still matches: keys are read in any case.
    auto back = json::Unmarshal<Message>(received);
    // On failure the error's message is shown.
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // The header parses into its typed fields even though the body stays raw.
    EXPECT_EQ(back->header, (MessageHeader {4, "s", "updateState"}));
    // The raw text keeps the blanks inside the body but not those around it.
    EXPECT_EQ(std::get<json::RawJSON>(back->data).text, R"({"serviceId" : "svc", "state":"e30="})");
    // Writing the Message back emits the kept raw text verbatim, inner blanks included.
    EXPECT_EQ(json::Marshal(*back), R"({"header":{"version":4,"systemId":"s","messageType":"updateState"},)"
                                    R"("data":{"serviceId" : "svc", "state":"e30="}})");

    // The same text, now parsed by its messageType "updateState" into an UpdateState.
    auto body = UnmarshalReceivedMessage(received);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    // body is the optional of a Result: present because the type is received, then holding a value
    // because the body parsed.
    ASSERT_TRUE(body->body && *body->body);
    UpdateState want;
    want.ident.serviceId = "svc";
    want.state = "e30=";
    // serviceId in the flat JSON fills the nested ident.
    EXPECT_EQ(std::get<UpdateState>(**body->body), want);

    // Null data is a body with every part empty; no data at all is no body.
    auto header = UnmarshalReceivedMessage(R"({"header":{"version":3,"messageType":"desiredStatus"}})");
    // Reading accepts version 3; refusing other versions is not this reader's job.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->header.version, 3u);
    // "desiredStatus" is a received type, so a body result exists even without "data".
    ASSERT_TRUE(header->body.has_value());
    // That result is an error: with no text to parse, the body read ends early.
    EXPECT_FALSE(*header->body);
    // Null data, by contrast, parses into a default DesiredStatus.
    auto nullBody = UnmarshalReceivedMessage(R"({"header":{"messageType":"desiredStatus"},"data":null})");
    ASSERT_TRUE(nullBody.has_value() && nullBody->body && *nullBody->body);
    // Every part of the parsed record is empty.
    EXPECT_EQ(std::get<DesiredStatus>(**nullBody->body), DesiredStatus {});

    // Other bodies as the unit writes them.
    EXPECT_EQ(json::Marshal(NewMessage("", ServiceDiscoveryRequest {})),
        R"({"header":{"version":4,"systemId":"","messageType":"serviceDiscovery"},"data":{}})");
    // The alert's zero timestamp is written as year 1 in UTC.
    Alerts alerts;
    alerts.push_back({json::Timestamp {}, "systemAlert", SystemAlert {"m"}});
    // The body of "alerts" is the list itself, not an object around it.
    EXPECT_EQ(json::Marshal(NewMessage("x", alerts)),
        R"({"header":{"version":4,"systemId":"x","messageType":"alerts"},)"
        R"("data":[{"timestamp":"0001-01-01T00:00:00Z","tag":"systemAlert","payload":{"message":"m"}}]})");
    // A batch follows the list rule like any list: filled with nothing, [].
    Alerts none;
    // clear() marks the list as filled with nothing, so it is written [] where a default list
    // gives null.
    none.clear();
    // A cleared list gives [].
    EXPECT_EQ(json::Marshal(NewMessage("x", none)),
        R"({"header":{"version":4,"systemId":"x","messageType":"alerts"},"data":[]})");
    // A default list gives null.
    EXPECT_EQ(json::Marshal(NewMessage("x", Alerts {})),
        R"({"header":{"version":4,"systemId":"x","messageType":"alerts"},"data":null})");
}

// The two-step reading, as reference: the envelope with its body kept as text,
// then that text parsed into the record of the header's kind.
std::optional<nuverrors::Result<ReceivedBody>> parseAs(std::string_view type, std::string_view text)
{
    // Stays nullopt when no kind from the cloud has this type, which matches got->body being
    // absent for unknown types.
    std::optional<nuverrors::Result<ReceivedBody>> out;
    // An immediately invoked template lambda recovers the kinds from the tuple type through a null
    // pointer, so no kind object is built.
    [&]<class... K>(std::tuple<K...>*) {
        // Runs once per kind from the cloud; only the kind whose cType equals type parses the
        // text.
        auto parse = [&]<class Kind>(Kind*) {
            if (Kind::cType == type) {
                // A plain Unmarshal of the body text, so its errors carry the body's own key
                // paths.
                auto rec = json::Unmarshal<typename Kind::Body>(text);
                // Wraps either the record or the error in a Result over the received-body variant,
                // for comparison with the one-pass result.
                out = rec ? nuverrors::Result<ReceivedBody>(std::move(*rec)) : rec.error();
            }
        };
        (parse(static_cast<K*>(nullptr)), ...);
    }(static_cast<KindsOf<Direction::FromCloud>*>(nullptr));
    // At most one kind matched, because the catalogue forbids two kinds with one type.
    return out;
}

// Reading a received envelope in one pass gives what reading it with the body
// kept as text and parsing that body afterwards gives, whatever the order of
// the keys, and reports a bad body as its own parse does.
TEST(CloudProtocol, ReceivedEnvelopeInOnePass)
{
    // A desiredStatus header shared by most cases below.
    const std::string header = R"("header":{"version":4,"systemId":"s","messageType":"desiredStatus"})";
    // Base64 "c3Zj" reads as the bytes of "svc" and "AQI=" as {1, 2}; the checks after the loop
    // confirm both.
    const std::string body = R"({"services":"c3Zj","certificates":[{"fingerprint":"f","certificate":"AQI="}]})";
    // One input text, and what the one-pass reader should report for its body.
    struct Case {
        // Shown by SCOPED_TRACE when a check fails.
        const char* name;
        // The whole received text.
        std::string text;
        const char* bodyError; // the body's own error text, when it has one
        bool known = true;     // the unit receives messages of the type
    };
    // "bad syntax", "bad header" and "not an object" fail as envelopes. "wrong type" and "bad
    // base64" fail only in the body. "no body" fails with an end-of-input error because there is
    // no "data" text to parse.
    const Case cases[] = {
        {"header first", "{" + header + R"(,"data":)" + body + "}", nullptr},
        {"body first", R"({"data":)" + body + "," + header + "}", nullptr},
        {"keys in any case, blanks around the body",
            R"({"HEADER":{"messageType":"updateState"}, "Data" :  )"
            R"({"serviceId":"svc","state":"e30="} })",
            nullptr},
        {"a later header decides",
            R"({"header":{"messageType":"updateState"},"data":{"serviceId":"a","checksum":"c"},)"
            R"("header":{"messageType":"stateAcceptance"}})",
            nullptr},
        {"a later header of an unknown type",
            R"({"header":{"messageType":"updateState"},"data":{},)"
            R"("header":{"messageType":"unknown"}})",
            nullptr, false},
        {"null body", "{" + header + R"(,"data":null})", nullptr},
        {"no body", "{" + header + "}", "json: unexpected end of JSON input"},
        {"unknown type", R"({"header":{"messageType":"unknown"},"data":{"a":[1,{}]}})", nullptr, false},
        {"a type the unit sends", R"({"header":{"messageType":"unitStatus"},"data":{}})", nullptr, false},
        {"wrong type in the body", "{" + header + R"(,"data":{"layers":"AA==","services":5}})",
            R"(json: cannot unmarshal number into "services" of type []byte)"},
        {"bad base64 in the body", "{" + header + R"(,"data":{"services":"c3Z*"}})",
            R"(illegal base64 data at input byte 3 at "services")"},
        {"bad syntax in the body", "{" + header + R"(,"data":{"services":"c3Zj",}})", nullptr},
        {"bad header", R"({"header":{"version":"4"},"data":{}})", nullptr},
        {"not an object", "[]", nullptr},
    };
    // Each case is checked against both json::Unmarshal<Message> and the reference parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one-pass reader under test.
        auto got = UnmarshalReceivedMessage(c.text);
        // The envelope read with raw data; it decides whether the text is an envelope at all.
        auto msg = json::Unmarshal<Message>(c.text);
        // Prints the error of whichever reader failed when only one did.
        ASSERT_EQ(got.has_value(), msg.has_value()) << (got ? msg.error().Text() : got.error().Text());
        // A text that is no Message must fail the one-pass reader too, including a body with bad
        // syntax, since raw data must still be valid JSON.
        if (!msg) {
            // The failure text must be identical, so callers cannot tell the two readers apart on
            // bad envelopes.
            EXPECT_EQ(got.error().Text(), msg.error().Text());
            // A failed envelope has no header or body left to check.
            continue;
        }
        // With two headers, both readers keep the last one.
        EXPECT_EQ(got->header, msg->header);
        // Reading a Message always leaves raw JSON in data.
        const auto& text = std::get<json::RawJSON>(msg->data).text;
        // The one-pass reader keeps the same body text as the raw read.
        EXPECT_EQ(got->data, text);
        // Proves the view points into the input: both its ends lie inside c.text.
        if (!got->data.empty()) { // a view into the input, not a copy
            EXPECT_GE(got->data.data(), c.text.data());
            EXPECT_LE(got->data.data() + got->data.size(), c.text.data() + c.text.size());
        }
        // The reference result, parsed by the header the envelope ended with.
        auto want = parseAs(msg->header.messageType, text);
        // The body is absent exactly for unknown types and for types the unit only sends.
        ASSERT_EQ(got->body.has_value(), c.known);
        // The reference agrees on which types are received.
        ASSERT_EQ(want.has_value(), c.known);
        if (!c.known) {
            continue;
        }
        // Both parse the body, or both fail.
        ASSERT_EQ(got->body->has_value(), want->has_value());
        if (*want) {
            // Compares the received-body variants, alternative and contents.
            EXPECT_TRUE(**got->body == **want);
            // A case that parses must not list a body error.
            EXPECT_EQ(c.bodyError, nullptr);
        } else {
            // The one-pass reader must report a bad body with the same text as a standalone parse,
            // paths included.
            EXPECT_EQ(got->body->error().Text(), want->error().Text());
            // When a case lists no error but one occurs, the comparison with "(none)" fails and
            // shows the unexpected text.
            EXPECT_EQ(got->body->error().Text(), c.bodyError ? c.bodyError : "(none)");
        }
    }

    // What the cases above parse to, taken from one of them.
    auto first = UnmarshalReceivedMessage(cases[0].text);
    // Case 0 puts the header first, the path that parses the body while the envelope is read.
    ASSERT_TRUE(first.has_value() && first->body && *first->body);
    // The alternative matches the header's type.
    const auto& desired = std::get<DesiredStatus>(**first->body);
    // Confirms the base64 decoding of the shared body.
    EXPECT_EQ(desired.services, Bytes("svc"));
    // The fingerprint and decoded bytes of the single certificate.
    EXPECT_EQ(desired.certificates, (std::vector<Certificate> {{"f", {1, 2}}}));
    // data is the body text exactly as it appears in the input.
    EXPECT_EQ(first->data, body);
    // Case 3: the body was parsed in passing as updateState, but the later header says
    // stateAcceptance.
    auto later = UnmarshalReceivedMessage(cases[3].text);
    ASSERT_TRUE(later.has_value() && later->body && *later->body);
    // The body was parsed again by the final type, so its "checksum" now fills StateAcceptance.
    EXPECT_EQ(std::get<StateAcceptance>(**later->body).checksum, "c");
}

// The catalogue as the protocol defines it: each type from the cloud is read
// into its own record, each sent body goes out under its own type, and the
// types logged whole are exactly these eleven.
TEST(CloudProtocol, MessageCatalogue)
{
    // One row per received type, with a predicate naming the record that type must produce.
    struct Received {
        std::string_view type;
        // Holds the check for its alternative.
        std::function<bool(const ReceivedBody&)> holdsItsRecord;
    };
// Each use builds a non-capturing predicate for one record type.
#define NUV_HOLDS(T) [](const ReceivedBody& b) { return std::holds_alternative<T>(b); }
    // The protocol's received types, written out independently of the catalogue.
    const Received received[] = {
        {"desiredStatus", NUV_HOLDS(DesiredStatus)},
        {"requestSystemLog", NUV_HOLDS(RequestSystemLog)},
        {"requestServiceLog", NUV_HOLDS(RequestServiceLog)},
        {"requestServiceCrashLog", NUV_HOLDS(RequestServiceCrashLog)},
        {"stateAcceptance", NUV_HOLDS(StateAcceptance)},
        {"updateState", NUV_HOLDS(UpdateState)},
        {"overrideEnvVars", NUV_HOLDS(OverrideEnvVars)},
        {"renewCertificatesNotification", NUV_HOLDS(RenewCertsNotification)},
        {"issuedUnitCertificates", NUV_HOLDS(IssuedUnitCerts)},
    };
#undef NUV_HOLDS
    // Every received type must parse an empty object into its own alternative.
    for (const auto& c : received) {
        // Names the failing type.
        SCOPED_TRACE(c.type);
        // Doubled braces in the format string are literal braces; only the type is substituted.
        auto got = UnmarshalReceivedMessage(fmt::format(R"({{"header":{{"messageType":"{}"}},"data":{{}}}})", c.type));
        // Every part of the result must be present.
        ASSERT_TRUE(got.has_value() && got->body && *got->body);
        // The type must select exactly its own record.
        EXPECT_TRUE(c.holdsItsRecord(**got->body));
    }
    // A new FromCloud row fails to compile here until this table lists it too.
    static_assert(std::tuple_size_v<KindsOf<Direction::FromCloud>> == std::size(received));

    // Each body the unit sends, marshalled with its envelope, paired with the type it must go out
    // under.
    const std::pair<std::string, std::string> sent[] = {
        {json::Marshal(NewMessage("", UnitStatus {})), "unitStatus"},
        {json::Marshal(NewMessage("", MonitoringData {})), "monitoringData"},
        {json::Marshal(NewMessage("", NewState {})), "newState"},
        {json::Marshal(NewMessage("", StateRequest {})), "stateRequest"},
        {json::Marshal(NewMessage("", PushLog {})), "pushLog"},
        {json::Marshal(NewMessage("", Alerts {})), "alerts"},
        {json::Marshal(NewMessage("", IssueUnitCerts {})), "issueUnitCertificates"},
        {json::Marshal(NewMessage("", InstallUnitCertsConfirmation {})), "installUnitCertificatesConfirmation"},
        {json::Marshal(NewMessage("", OverrideEnvVarsStatus {})), "overrideEnvVarsStatus"},
        {json::Marshal(NewMessage("", ServiceDiscoveryRequest {})), "serviceDiscovery"},
    };
    for (const auto& [text, type] : sent) {
        // The type is looked up in the written header, not taken from the catalogue.
        EXPECT_NE(text.find(R"("messageType":")" + type + "\""), std::string::npos) << text;
    }
    // The same compile-time guard for the kinds the unit sends.
    static_assert(std::tuple_size_v<SentKinds> == std::size(sent));

    // The eleven types logged whole; every other catalogue type is cut.
    const std::string_view full[] = {"desiredStatus", "stateAcceptance", "renewCertificatesNotification",
        "issuedUnitCertificates", "overrideEnvVars", "newState", "stateRequest", "unitStatus", "issueUnitCertificates",
        "installUnitCertificatesConfirmation", "overrideEnvVarsStatus"};
    // Each catalogue kind is an empty struct, so a default MessageKinds costs nothing and only its
    // types are used.
    std::apply(
        [&](auto... kind) {
            // Checks each catalogue type both ways: logged whole exactly when it is in the list.
            for (auto type : {decltype(kind)::cType...}) {
                EXPECT_EQ(LoggedInFull(type), std::ranges::find(full, type) != std::end(full)) << type;
            }
        },
        MessageKinds {});
    // Also catches a misspelt name in the list, which the loop above would never reach.
    for (auto type : full) {
        EXPECT_TRUE(LoggedInFull(type)) << type;
    }
    // A type not in the catalogue is never logged whole.
    EXPECT_FALSE(LoggedInFull("unknown"));
}

// DesiredStatus and the records nested in it.
TEST(CloudProtocol, DesiredStatus)
{
    // Each byte field travels as base64; unset ones are written null.
    DesiredStatus desired;
    desired.boardConfig = Bytes("bc");
    desired.services = Bytes("svc");
    desired.components = Bytes("cmp");
    // A chain pairs a name with the fingerprints it covers.
    desired.certificateChains = {{"chain", {"f1", "f2"}}};
    // The bytes {0x30, 0x82} are written as "MII=".
    desired.certificates = {{"f1", {0x30, 0x82}}};
    // The golden shows layers, instances and both schedules as null because they were left unset.
    ExpectGolden(desired,
        R"({"boardConfig":"YmM=","services":"c3Zj","layers":null,"instances":null,"components":"Y21w",)"
        R"("fotaSchedule":null,"sotaSchedule":null,"certificateChains":[{"name":"chain","fingerprints":["f1","f2"]}],)"
        R"("certificates":[{"fingerprint":"f1","certificate":"MII="}]})");

    // An empty field gives an empty value, nothing to decrypt.
    auto empty = json::Unmarshal<DesiredStatus>(R"({"layers":"","services":null})");
    // An empty string and null both read as no bytes.
    ASSERT_TRUE(empty.has_value()) << empty.error().Message();
    // The empty string gives no bytes.
    EXPECT_TRUE(empty->layers.empty());
    // Null gives no bytes.
    EXPECT_TRUE(empty->services.empty());

    // A service without decryption info and signs, with no URLs.
    ServiceInfo bare;
    // The fields are, in order, nuvVersion, vendorVersion and description, as the golden shows.
    bare.versionInfo = {3, "1.0", ""};
    // The id is written before providerId.
    bare.id = "s1";
    bare.providerId = "p1";
    // With no decryption info and no signs, neither key is written at all.
    ExpectGolden(bare, R"({"nuvVersion":3,"vendorVersion":"1.0","description":"","id":"s1","providerId":"p1",)"
                       R"("urls":null,"sha256":null,"sha512":null,"size":0})");

    // Starts from bare and adds every optional part.
    ServiceInfo full = bare;
    // The URL scheme is not checked; any text goes.
    full.decryptDataStruct.urls = {"https://a/1", "file:///b"};
    full.decryptDataStruct.sha256 = {1, 2, 3};
    full.decryptDataStruct.sha512 = {4};
    // The largest uint64 must survive the round trip digit for digit.
    full.decryptDataStruct.size = 18446744073709551615u;
    // The receiver's issuer bytes {0x30} are written "MA==".
    full.decryptDataStruct.decryptionInfo = DecryptionInfo {
        "AES256/CBC/pkcs7", {9}, {8, 7}, "RSA/PKCS1v1_5", ReceiverInfo {"0A1B", {0x30}}};
    // An empty trustedTimestamp is still written, as "".
    full.decryptDataStruct.signs = Signs {"chain", "RSA/SHA256", {5}, "", {"ocsp1"}};
    // Wrapped in a list, the record must round-trip inside a List too.
    ExpectGolden(json::List<ServiceInfo> {full},
        R"([{"nuvVersion":3,"vendorVersion":"1.0","description":"","id":"s1","providerId":"p1",)"
        R"("urls":["https://a/1","file:///b"],"sha256":"AQID","sha512":"BA==","size":18446744073709551615,)"
        R"("decryptionInfo":{"blockAlg":"AES256/CBC/pkcs7","blockIv":"CQ==","blockKey":"CAc=",)"
        R"("asymAlg":"RSA/PKCS1v1_5","receiverInfo":{"serial":"0A1B","issuer":"MA=="}},)"
        R"("signs":{"chainName":"chain","alg":"RSA/SHA256","value":"BQ==","trustedTimestamp":"",)"
        R"("ocspValues":["ocsp1"]}}])");

    // A layer adds digest after id.
    LayerInfo layer;
    layer.versionInfo = {1, "v1", "base"};
    layer.id = "l1";
    layer.digest = "sha256:abc";
    // Empty IV and key bytes are written null, and the absent receiver as "receiverInfo":null; the
    // key is not left out.
    layer.decryptDataStruct.decryptionInfo = DecryptionInfo {"alg", {}, {}, "asym", std::nullopt};
    ExpectGolden(layer, R"({"nuvVersion":1,"vendorVersion":"v1","description":"base","id":"l1",)"
                        R"("digest":"sha256:abc","urls":null,"sha256":null,"sha512":null,"size":0,)"
                        R"("decryptionInfo":{"blockAlg":"alg","blockIv":null,"blockKey":null,"asymAlg":"asym",)"
                        R"("receiverInfo":null}})");

    // Annotations travel as their exact text; none leaves the key out.
    ComponentInfo component;
    // Components carry annotations, free JSON kept as text.
    component.versionInfo = {2, "2.0", "fw"};
    component.id = "c1";
    // The text must be valid JSON, because it is written verbatim.
    component.annotations.text = R"({"a":1})";
    ExpectGolden(component, R"({"nuvVersion":2,"vendorVersion":"2.0","description":"fw","id":"c1",)"
                            R"("annotations":{"a":1},"urls":null,"sha256":null,"sha512":null,"size":0})");
    // Blanks inside the annotations survive the read.
    auto spaced = json::Unmarshal<ComponentInfo>(R"({"annotations": { "b" : [1, 2.50] } })");
    // The read must succeed.
    ASSERT_TRUE(spaced.has_value());
    // Outer blanks are dropped and inner ones kept, as with RawJSON bodies.
    EXPECT_EQ(spaced->annotations.text, R"({ "b" : [1, 2.50] })");
    // Reset to empty text.
    component.annotations = {};
    // Empty annotations leave the key out entirely.
    EXPECT_EQ(json::Marshal(component).find("annotations"), std::string::npos);

    // The third value is written as numInstances.
    ExpectGolden(
        json::List<InstanceInfo> {{"svc", "subj", 2}}, R"([{"serviceId":"svc","subjectId":"subj","numInstances":2}])");

    // A schedule rule: ttl, type and a per-day timetable.
    ScheduleRule rule;
    // ttl is written as a plain number.
    rule.ttl = 3600;
    rule.type = std::string(cTimetableSchedule);
    // Day 1 has one slot; each time {h, m, s} is written zero-padded, such as 08:30:00. Day 7 has
    // no slots, so its timeSlots list is never filled and written null.
    rule.timetable = {{1, {{{8, 30, 0}, {17, 0, 5}}}}, {7, {}}};
    ExpectGolden(rule, R"({"ttl":3600,"type":"timetable","timetable":[{"dayOfWeek":1,)"
                       R"("timeSlots":[{"start":"08:30:00","finish":"17:00:05"}]},{"dayOfWeek":7,"timeSlots":null}]})");

    // The decrypted form: boardConfig becomes raw JSON and the lists become typed.
    DecodedDesiredStatus decoded;
    decoded.boardConfig.text = R"({"formatVersion":1})";
    decoded.components = {component};
    // The unset sotaSchedule is still written as an object with an empty type; only fotaSchedule
    // is set.
    decoded.fotaSchedule.type = std::string(cForceSchedule);
    ExpectGolden(decoded, R"({"boardConfig":{"formatVersion":1},"components":[{"nuvVersion":2,)"
                          R"("vendorVersion":"2.0","description":"fw","id":"c1","urls":null,"sha256":null,)"
                          R"("sha512":null,"size":0}],"layers":null,"services":null,"instances":null,)"
                          R"("fotaSchedule":{"ttl":0,"type":"force","timetable":null},)"
                          R"("sotaSchedule":{"ttl":0,"type":"","timetable":null}})");
}

// The fmt texts used when items are logged.
TEST(CloudProtocol, ItemLogTexts)
{
    ServiceInfo service;
    service.id = "s1";
    service.versionInfo = {3, "1.0", ""};
    // The log text gives the id first, then vendorVersion, nuvVersion and description; an empty
    // description leaves nothing after its colon.
    EXPECT_EQ(fmt::format("{}", service), "{id: s1, vendorVersion: 1.0 nuvVersion: 3, description: }");

    LayerInfo layer;
    layer.id = "l1";
    layer.digest = "sha256:0f";
    // The largest nuvVersion is printed in full.
    layer.versionInfo = {18446744073709551615u, "2.1", "base layer"};
    // Layers add their digest after the id.
    EXPECT_EQ(fmt::format("{}", layer),
        "{id: l1, digest: sha256:0f, vendorVersion: 2.1 nuvVersion: 18446744073709551615, description: base layer}");

    ComponentInfo component;
    component.id = "c1";
    component.annotations.text = R"({"a":1})";
    component.versionInfo = {0, "", "fw"};
    // The empty vendorVersion leaves two blanks before nuvVersion.
    EXPECT_EQ(fmt::format("{}", component),
        R"({id: c1, annotations: {"a":1}, vendorVersion:  nuvVersion: 0, description: fw})");
}

// Null versus [] for every UnitStatus list, and the keys each entry omits.
TEST(CloudProtocol, UnitStatus)
{
    // Never filled: every list null, and no layers at all.
    ExpectGolden(UnitStatus {},
        R"({"boardConfig":null,"services":null,"components":null,"instances":null,"unitSubjects":null})");

    // Filled with nothing (no services or components, a run status without
    // instances or subjects): [] for each; empty layers still leave the key out.
    UnitStatus none;
    // Each clear() marks its list as filled with nothing.
    none.services.clear();
    none.components.clear();
    none.instances.clear();
    none.unitSubjects.clear();
    // Cleared lists give [], but layers, though cleared, is still left out.
    ExpectGolden(none, R"({"boardConfig":null,"services":[],"components":[],"instances":[],"unitSubjects":[]})");

    // No layers: the key is left out; never-filled lists are null.
    UnitStatus status;
    // An entry with no error info omits errorInfo.
    status.boardConfig = {{"1.0", std::string(cInstalledStatus), std::nullopt}};
    // An error entry is written with errorInfo and its three fields.
    status.services = {{"s1", 2, std::string(cErrorStatus), ErrorInfo {1, 0, "failed"}}};
    // A component entry includes vendorVersion.
    status.components = {{"c1", 1, "1.1", std::string(cInstallingStatus), std::nullopt}};
    // Layers still missing; instances and subjects are null.
    ExpectGolden(status, R"({"boardConfig":[{"vendorVersion":"1.0","status":"installed"}],)"
                         R"("services":[{"id":"s1","nuvVersion":2,"status":"error",)"
                         R"("errorInfo":{"nuvCode":1,"exitCode":0,"message":"failed"}}],)"
                         R"("components":[{"id":"c1","nuvVersion":1,"vendorVersion":"1.1","status":"installing"}],)"
                         R"("instances":null,"unitSubjects":null})");

    // Setting layers adds the key. An ErrorInfo with an empty message drops "message" and keeps
    // the negative code.
    status.layers = {{"l1", 1, "sha256:1", std::string(cRemovedStatus), ErrorInfo {-5, 137, ""}}};
    // The first instance's empty stateChecksum and absent error are both omitted; the second has
    // both.
    status.instances = {
        {{"s1", "subj", 0}, 2, "", "active", std::nullopt},
        {{"s1", "subj", 1}, 2, "abc", "failed", ErrorInfo {0, 1, "exit"}},
    };
    // Now filled with one subject.
    status.unitSubjects = {"subj"};
    ExpectGolden(status, R"({"boardConfig":[{"vendorVersion":"1.0","status":"installed"}],)"
                         R"("services":[{"id":"s1","nuvVersion":2,"status":"error",)"
                         R"("errorInfo":{"nuvCode":1,"exitCode":0,"message":"failed"}}],)"
                         R"("layers":[{"id":"l1","nuvVersion":1,"digest":"sha256:1","status":"removed",)"
                         R"("errorInfo":{"nuvCode":-5,"exitCode":137}}],)"
                         R"("components":[{"id":"c1","nuvVersion":1,"vendorVersion":"1.1","status":"installing"}],)"
                         R"("instances":[{"serviceId":"s1","subjectId":"subj","instance":0,"nuvVersion":2,)"
                         R"("runState":"active"},{"serviceId":"s1","subjectId":"subj","instance":1,"nuvVersion":2,)"
                         R"("stateChecksum":"abc","runState":"failed","errorInfo":{"nuvCode":0,"exitCode":1,)"
                         R"("message":"exit"}}],"unitSubjects":["subj"]})");
}

// Every list of every record: never filled is null, filled with nothing is []
// (or both are left out where the record says so).
TEST(CloudProtocol, ListsKeepNullApartFromEmpty)
{
    using ::nuv::testing::ExpectListsKeepNullApartFromEmpty;
    // Each call names the record and its list keys. A key flagged true is one the record leaves
    // out, like the layers of UnitStatus.
    ExpectListsKeepNullApartFromEmpty<Signs>("Signs", {{"ocspValues"}});
    ExpectListsKeepNullApartFromEmpty<DecryptDataStruct>("DecryptDataStruct", {{"urls"}});
    ExpectListsKeepNullApartFromEmpty<ServiceInfo>("ServiceInfo", {{"urls"}});
    ExpectListsKeepNullApartFromEmpty<LayerInfo>("LayerInfo", {{"urls"}});
    ExpectListsKeepNullApartFromEmpty<ComponentInfo>("ComponentInfo", {{"urls"}});
    ExpectListsKeepNullApartFromEmpty<TimetableEntry>("TimetableEntry", {{"timeSlots"}});
    ExpectListsKeepNullApartFromEmpty<ScheduleRule>("ScheduleRule", {{"timetable"}});
    ExpectListsKeepNullApartFromEmpty<CertificateChain>("CertificateChain", {{"fingerprints"}});
    // Both certificate lists of DesiredStatus are flagged as left out.
    ExpectListsKeepNullApartFromEmpty<DesiredStatus>(
        "DesiredStatus", {{"certificateChains", true}, {"certificates", true}});
    ExpectListsKeepNullApartFromEmpty<DecodedDesiredStatus>("DecodedDesiredStatus",
        {{"components"}, {"layers"}, {"services"}, {"instances"}, {"certificateChains", true}, {"certificates", true}});
    // Only layers is flagged here, matching the golden texts of the UnitStatus test.
    ExpectListsKeepNullApartFromEmpty<UnitStatus>("UnitStatus",
        {{"boardConfig"}, {"services"}, {"layers", true}, {"components"}, {"instances"}, {"unitSubjects"}});
    // Lists nested in alerts keep the rule too.
    ExpectListsKeepNullApartFromEmpty<ResourceValidateError>("ResourceValidateError", {{"error"}});
    ExpectListsKeepNullApartFromEmpty<ResourceValidateAlert>("ResourceValidateAlert", {{"resourcesErrors"}});
    ExpectListsKeepNullApartFromEmpty<MonitoringData>("MonitoringData", {{"serviceInstances"}});
    ExpectListsKeepNullApartFromEmpty<EnvVarsInstanceInfo>("EnvVarsInstanceInfo", {{"envVars"}});
    ExpectListsKeepNullApartFromEmpty<DecodedOverrideEnvVars>("DecodedOverrideEnvVars", {{"overrideEnvVars"}});
    ExpectListsKeepNullApartFromEmpty<EnvVarsInstanceStatus>("EnvVarsInstanceStatus", {{"statuses"}});
    ExpectListsKeepNullApartFromEmpty<OverrideEnvVarsStatus>("OverrideEnvVarsStatus", {{"overrideEnvVarsStatus"}});
    // Certificate records from certificates.cpp.
    ExpectListsKeepNullApartFromEmpty<RenewCertsNotification>("RenewCertsNotification", {{"certificates"}});
    ExpectListsKeepNullApartFromEmpty<RenewCertsNotificationWithPwd>(
        "RenewCertsNotificationWithPwd", {{"certificates"}});
    ExpectListsKeepNullApartFromEmpty<IssueUnitCerts>("IssueUnitCerts", {{"requests"}});
    ExpectListsKeepNullApartFromEmpty<IssuedUnitCerts>("IssuedUnitCerts", {{"certificates"}});
    // Every list in every record named here keeps null and [] apart.
    ExpectListsKeepNullApartFromEmpty<InstallUnitCertsConfirmation>("InstallUnitCertsConfirmation", {{"certificates"}});

    // The body of "alerts" is a list of its own.
    EXPECT_EQ(json::Marshal(Alerts {}), "null");
    // A read [] stays [].
    EXPECT_EQ(json::Marshal(json::Unmarshal<Alerts>("[]").value()), "[]");

    // Lists inside lists and inside an alert's payload keep it too.
    ExpectGolden(ScheduleRule {0, std::string(cTriggerSchedule), {}}, R"({"ttl":0,"type":"trigger","timetable":null})");
    // A read empty timetable must not collapse to null.
    auto trigger = json::Unmarshal<ScheduleRule>(R"({"type":"trigger","timetable":[]})");
    ASSERT_TRUE(trigger.has_value()) << trigger.error().Message();
    // [] survives the round trip.
    EXPECT_EQ(json::Marshal(*trigger), R"({"ttl":0,"type":"trigger","timetable":[]})");
    // Inner lists keep the difference per entry: the first stays [] and the second stays null.
    auto nested = json::Unmarshal<DecodedOverrideEnvVars>(
        R"({"overrideEnvVars":[{"serviceId":"a","envVars":[]},{"serviceId":"b","envVars":null}]})");
    // The read must succeed.
    ASSERT_TRUE(nested.has_value()) << nested.error().Message();
    EXPECT_EQ(json::Marshal(*nested),
        R"({"overrideEnvVars":[{"serviceId":"a","envVars":[]},{"serviceId":"b","envVars":null}]})");
    // Inside an alert payload, a missing "error" key reads as never filled.
    auto payload = json::Unmarshal<AlertItem>(
        R"({"tag":"smAlert","payload":{"resourcesErrors":[{"name":"r","error":[]},{"name":"s"}]}})");
    // The read must succeed.
    ASSERT_TRUE(payload.has_value()) << payload.error().Message();
    // So that entry is written with "error":null, while the explicit [] stays [].
    EXPECT_NE(
        json::Marshal(*payload).find(R"([{"name":"r","error":[]},{"name":"s","error":null}])"), std::string::npos);
}

// InstanceFilter's optional subject and instance.
TEST(CloudProtocol, InstanceFilterKeepsAbsentApartFromEmpty)
{
    // A filter and its exact text.
    struct Case {
        InstanceFilter filter;
        std::string golden;
    };
    // Absent subjectId or instance leaves the key out, while "" and 0 are written: absent is not
    // empty.
    const Case cases[] = {
        {{"svc", std::nullopt, std::nullopt}, R"({"serviceId":"svc"})"},
        {{"svc", "", 0}, R"({"serviceId":"svc","subjectId":"","instance":0})"},
        {{"svc", "subj", std::nullopt}, R"({"serviceId":"svc","subjectId":"subj"})"},
        {{"", std::nullopt, 18446744073709551615u}, R"({"serviceId":"","instance":18446744073709551615})"},
    };
    // Each filter must round-trip.
    for (const auto& c : cases) {
        ExpectGolden(c.filter, c.golden);
    }
    // An explicit null reads as absent.
    auto nulls = json::Unmarshal<InstanceFilter>(R"({"serviceId":"svc","subjectId":null,"instance":null})");
    // The read must succeed.
    ASSERT_TRUE(nulls.has_value());
    // So null and a missing key give the same filter.
    EXPECT_EQ(*nulls, (InstanceFilter {"svc", std::nullopt, std::nullopt}));
}

// Every alert payload kind, keyed by tag.
TEST(CloudProtocol, AlertsOfEveryKind)
{
    // Shared by the instance-level alerts, whose payloads flatten it.
    const InstanceIdent ident {"svc", "subj", 1};
    // The timestamps keep their offsets and fraction digits as given. An unknown tag carries
    // std::monostate and is written with a null payload.
    Alerts alerts = {
        {Time("2024-05-01T10:20:30.123456789+02:00"), "systemAlert", SystemAlert {"disk"}},
        {Time("2024-05-01T10:20:31Z"), "coreAlert", CoreAlert {"nuv-sm", "boom"}},
        {Time("2024-05-01T10:20:32.5-03:30"), "serviceInstanceAlert", ServiceInstanceAlert {ident, 4, "oops"}},
        {Time("2024-05-01T10:20:33Z"), "systemQuotaAlert", SystemQuotaAlert {"cpu", 95}},
        {Time("2024-05-01T10:20:34Z"), "instanceQuotaAlert", InstanceQuotaAlert {ident, "ram", 1024}},
        {Time("2024-05-01T10:20:35Z"), "deviceAllocateAlert", DeviceAllocateAlert {ident, "camera", "busy"}},
        {Time("2024-05-01T10:20:36Z"), "resourceValidateAlert",
            ResourceValidateAlert {{{"r1", {"e1", "e2"}}, {"r2", {"e3"}}}}},
        {Time("2024-05-01T10:20:37Z"), "downloadProgressAlert",
            DownloadAlert {
                "service", "s1", 3, "1.0", "Download started", "12.50%", "https://x/y", "1.00 KB", "8.00 KB"}},
        {Time("2024-05-01T10:20:38Z"), "futureAlert", std::monostate {}},
    };
    // Field names differ per payload, such as parameter and value for the quota alerts.
    ExpectGolden(alerts,
        R"([{"timestamp":"2024-05-01T10:20:30.123456789+02:00","tag":"systemAlert","payload":{"message":"disk"}},)"
        R"({"timestamp":"2024-05-01T10:20:31Z","tag":"coreAlert",)"
        R"("payload":{"coreComponent":"nuv-sm","message":"boom"}},)"
        R"({"timestamp":"2024-05-01T10:20:32.5-03:30","tag":"serviceInstanceAlert","payload":{"serviceId":"svc",)"
        R"("subjectId":"subj","instance":1,"nuvVersion":4,"message":"oops"}},)"
        R"({"timestamp":"2024-05-01T10:20:33Z","tag":"systemQuotaAlert","payload":{"parameter":"cpu","value":95}},)"
        R"({"timestamp":"2024-05-01T10:20:34Z","tag":"instanceQuotaAlert","payload":{"serviceId":"svc",)"
        R"("subjectId":"subj","instance":1,"parameter":"ram","value":1024}},)"
        R"({"timestamp":"2024-05-01T10:20:35Z","tag":"deviceAllocateAlert","payload":{"serviceId":"svc",)"
        R"("subjectId":"subj","instance":1,"device":"camera","message":"busy"}},)"
        R"({"timestamp":"2024-05-01T10:20:36Z","tag":"resourceValidateAlert","payload":{"resourcesErrors":)"
        R"([{"name":"r1","error":["e1","e2"]},{"name":"r2","error":["e3"]}]}},)"
        R"({"timestamp":"2024-05-01T10:20:37Z","tag":"downloadProgressAlert","payload":{"targetType":"service",)"
        R"("targetId":"s1","targetNuvVersion":3,"targetVendorVersion":"1.0","message":"Download started",)"
        R"("progress":"12.50%","url":"https://x/y","downloadedBytes":"1.00 KB","totalBytes":"8.00 KB"}},)"
        R"({"timestamp":"2024-05-01T10:20:38Z","tag":"futureAlert","payload":null}])");

    // The tag may come after the payload, keys in any case; a known tag decides the record.
    auto late = json::Unmarshal<AlertItem>(R"({"Payload":{"parameter":"ram","value":7},"TAG":"systemQuotaAlert"})");
    // The tag after the payload still selects SystemQuotaAlert.
    ASSERT_TRUE(late.has_value()) << late.error().Message();
    // The payload read into the tagged record.
    EXPECT_EQ(late->payload, AlertPayload(SystemQuotaAlert {"ram", 7}));
    // A missing timestamp reads as the zero time.
    EXPECT_TRUE(late->timestamp.IsZero());
}

// Monitoring data: global usage, then per-instance usage.
TEST(CloudProtocol, MonitoringData)
{
    // Starts with no instances.
    MonitoringData data;
    // One nanosecond survives as nine fraction digits.
    data.timestamp = Time("2024-05-01T10:00:00.000000001Z");
    // The fields are ram, cpu, usedDisk, inTraffic and outTraffic.
    data.global = {1, 2, 3, 4, 5};
    // The unset instance list is null.
    ExpectGolden(data, R"({"timestamp":"2024-05-01T10:00:00.000000001Z","global":{"ram":1,"cpu":2,"usedDisk":3,)"
                       R"("inTraffic":4,"outTraffic":5},"serviceInstances":null})");

    // The instance ident is flattened ahead of its usage values.
    data.serviceInstances = {{{"svc", "subj", 0}, 6, 7, 8, 9, 10}};
    // The instance list is written with its single entry.
    ExpectGolden(data, R"({"timestamp":"2024-05-01T10:00:00.000000001Z","global":{"ram":1,"cpu":2,"usedDisk":3,)"
                       R"("inTraffic":4,"outTraffic":5},"serviceInstances":[{"serviceId":"svc","subjectId":"subj",)"
                       R"("instance":0,"ram":6,"cpu":7,"usedDisk":8,"inTraffic":9,"outTraffic":10}]})");
}

// Log requests, log replies and instance state messages.
TEST(CloudProtocol, LogsAndStates)
{
    // An absent till is written as null, not left out as in InstanceFilter.
    ExpectGolden(RequestSystemLog {"log1", Time("2024-01-02T03:04:05.5-07:30"), std::nullopt},
        R"({"logId":"log1","from":"2024-01-02T03:04:05.5-07:30","till":null})");

    // Neither subject nor instance nor lower bound.
    auto req = json::Unmarshal<RequestServiceLog>(R"({"serviceId":"svc","logId":"l","till":"2024-01-01T00:00:00Z"})");
    // The read must succeed.
    ASSERT_TRUE(req.has_value());
    // The missing subject, instance and from all read as nullopt.
    EXPECT_EQ(*req,
        (RequestServiceLog {{"svc", std::nullopt, std::nullopt}, "l", std::nullopt, Time("2024-01-01T00:00:00Z")}));
    // A crash log request carries a full ident.
    ExpectGolden(RequestServiceCrashLog {{"svc", "subj", 2}, "l2", Time("2024-01-01T00:00:00Z"), std::nullopt},
        R"({"serviceId":"svc","subjectId":"subj","instance":2,"logId":"l2",)"
        R"("from":"2024-01-01T00:00:00Z","till":null})");

    // With zero part counts and no data, only the id and the error are written.
    ExpectGolden(PushLog {"log1", 0, 0, {}, "no such service"}, R"({"logId":"log1","error":"no such service"})");
    // The bytes of "line\n" are written as base64 "bGluZQo=", and the empty error is omitted.
    ExpectGolden(
        PushLog {"log1", 3, 1, Bytes("line\n"), ""}, R"({"logId":"log1","partCount":3,"part":1,"data":"bGluZQo="})");

    // UpdateState writes its checksum under "stateChecksum".
    ExpectGolden(UpdateState {{"svc", "subj", 0}, "sum", "state"},
        R"({"serviceId":"svc","subjectId":"subj","instance":0,"stateChecksum":"sum","state":"state"})");
    // Empty checksum and state are still written here.
    ExpectGolden(NewState {{"svc", "subj", 1}, "", ""},
        R"({"serviceId":"svc","subjectId":"subj","instance":1,"stateChecksum":"","state":""})");
    // The flag is written under the key "default".
    ExpectGolden(StateRequest {{"svc", "subj", 1}, true},
        R"({"serviceId":"svc","subjectId":"subj","instance":1,"default":true})");
    // StateAcceptance uses "checksum", not "stateChecksum".
    ExpectGolden(StateAcceptance {{"svc", "subj", 1}, "sum", "rejected", "too big"},
        R"({"serviceId":"svc","subjectId":"subj","instance":1,"checksum":"sum","result":"rejected",)"
        R"("reason":"too big"})");
}

// Environment variable overrides: the encrypted form, the decoded form and the status reply.
TEST(CloudProtocol, EnvironmentVariables)
{
    // The encrypted form is opaque bytes in base64.
    ExpectGolden(OverrideEnvVars {Bytes("cms")}, R"({"overrideEnvVars":"Y21z"})");

    // The decoded form lists variables per instance filter.
    DecodedOverrideEnvVars vars;
    // The second entry's {} gives envVars null; an absent ttl is written null.
    vars.overrideEnvVars = {
        {{"svc", std::nullopt, std::nullopt},
            {{"id1", "A=1", Time("2030-01-01T00:00:00.25+01:00")}, {"id2", "B=2", std::nullopt}}},
        {{"svc2", "subj", 0}, {}},
    };
    ExpectGolden(vars, R"({"overrideEnvVars":[{"serviceId":"svc","envVars":[{"id":"id1","variable":"A=1",)"
                       R"("ttl":"2030-01-01T00:00:00.25+01:00"},{"id":"id2","variable":"B=2","ttl":null}]},)"
                       R"({"serviceId":"svc2","subjectId":"subj","instance":0,"envVars":null}]})");
    // A missing ttl key reads as nullopt.
    auto noTTL = json::Unmarshal<EnvVarInfo>(R"({"id":"x","variable":"V=1"})");
    // The read must succeed.
    ASSERT_TRUE(noTTL.has_value());
    // No ttl was given.
    EXPECT_FALSE(noTTL->ttl.has_value());

    // The status reply, one entry per filter.
    OverrideEnvVarsStatus status;
    // An empty error text is left out and a non-empty one written.
    status.overrideEnvVarsStatus = {{{"svc", "subj", std::nullopt}, {{"id1", ""}, {"id2", "bad variable"}}}};
    // The filter's absent instance is left out of the reply.
    ExpectGolden(status, R"({"overrideEnvVarsStatus":[{"serviceId":"svc","subjectId":"subj","statuses":)"
                         R"([{"id":"id1"},{"id":"id2","error":"bad variable"}]}]})");
}

// The certificate records, in golden form.
TEST(CloudProtocol, Certificates)
{
    // A renewal notice with encrypted unit data.
    RenewCertsNotification renew;
    // Nine fraction digits are kept on validTill.
    renew.certificates = {{"online", "0A", Time("2025-06-30T23:59:59.999999999Z")}};
    renew.unitSecureData = Bytes("cms");
    // The encrypted unit data travels as base64.
    ExpectGolden(renew, R"({"certificates":[{"type":"online","serial":"0A",)"
                        R"("validTill":"2025-06-30T23:59:59.999999999Z"}],"unitSecureData":"Y21z"})");

    // The wire form keeps the password text; only the printed forms redact it.
    ExpectGolden(UnitSecret {2, {json::Secret {"owner pw"}}}, R"({"version":2,"data":{"ownerPassword":"owner pw"}})");
    // The decoded notice sends the password under "password".
    ExpectGolden(RenewCertsNotificationWithPwd {renew.certificates, json::Secret {"pw"}},
        R"({"certificates":[{"type":"online","serial":"0A","validTill":"2025-06-30T23:59:59.999999999Z"}],)"
        R"("password":"pw"})");

    // A CSR is sent as plain text.
    ExpectGolden(IssueUnitCerts {{{"online", "-----BEGIN CSR-----"}}},
        R"({"requests":[{"type":"online","csr":"-----BEGIN CSR-----"}]})");
    // The issued chain is plain text too.
    ExpectGolden(IssuedUnitCerts {{{"offline", "chain"}}},
        R"({"certificates":[{"type":"offline","certificateChain":"chain"}]})");
    // The first entry's empty description is omitted (OmitEmpty); the second's is kept.
    ExpectGolden(InstallUnitCertsConfirmation {{{"online", "0A", "installed", ""}, {"offline", "0B", "error", "why"}}},
        R"({"certificates":[{"type":"online","serial":"0A","status":"installed"},)"
        R"({"type":"offline","serial":"0B","status":"error","description":"why"}]})");
}

// The discovery request and response, and secret redaction.
TEST(CloudProtocol, ServiceDiscoveryAndSecrets)
{
    // An empty request is written as {}.
    ExpectGolden(ServiceDiscoveryRequest {}, "{}");

    // The response with its connection parameters.
    ServiceDiscoveryResponse resp;
    // The version travels as a number.
    resp.version = 7;
    // Positional: host, user, password, two flags, then the exchange settings.
    resp.connection.sendParams = {
        "amqp:5671", "snd", json::Secret {"s3cr3t"}, true, false, {"ex", true, false, true, false}};
    // Positional again, with consumer and queue settings.
    resp.connection.receiveParams = {
        "amqp:5672", "rcv", json::Secret {"t0p"}, "cons", true, false, true, false, {"q", true, true, false, true}};
    // The wire form keeps both passwords.
    ExpectGolden(resp, R"({"version":7,"connection":{"sendParams":{"host":"amqp:5671","user":"snd",)"
                       R"("password":"s3cr3t","mandatory":true,"immediate":false,"exchange":{"name":"ex",)"
                       R"("durable":true,"autoDetect":false,"internal":true,"noWait":false}},)"
                       R"("receiveParams":{"host":"amqp:5672","user":"rcv","password":"t0p","consumer":"cons",)"
                       R"("autoAck":true,"exclusive":false,"noLocal":true,"noWait":false,"queue":{"name":"q",)"
                       R"("durable":true,"deleteWhenUnused":true,"exclusive":false,"noWait":true}}}})");

    // The wire keeps the text; every form for people hides it, the test printers
    // among them (a record's bytes would show a short password's text).
    EXPECT_EQ(resp.connection.sendParams.password.value, "s3cr3t");
    // The same record with its password written "***".
    const std::string sendRedacted
        = R"({"host":"amqp:5671","user":"snd","password":"***","mandatory":true,"immediate":false,)"
          R"("exchange":{"name":"ex","durable":true,"autoDetect":false,"internal":true,"noWait":false}})";
    // The redacted marshal.
    EXPECT_EQ(json::MarshalRedacted(resp.connection.sendParams), sendRedacted);
    // The gtest printer, through PrintTo.
    EXPECT_EQ(::testing::PrintToString(resp.connection.sendParams), sendRedacted);
    // The fmt form through json::Redacted.
    EXPECT_EQ(fmt::format("{}", json::Redacted(resp.connection.sendParams)), sendRedacted);

    // Secrets in the certificate records.
    const UnitSecret unitSecret {2, {json::Secret {"letmein"}}};
    // The decoded notice carrying the password.
    const RenewCertsNotificationWithPwd renew {{}, json::Secret {"letmein"}};
    // Nested records, the ReceivedMessage variant and an optional each reach a printer that must
    // redact.
    const std::string printedRecords[] = {
        json::MarshalRedacted(resp),
        ::testing::PrintToString(resp),
        ::testing::PrintToString(resp.connection),
        ::testing::PrintToString(resp.connection.receiveParams),
        ::testing::PrintToString(unitSecret),
        ::testing::PrintToString(unitSecret.data),
        ::testing::PrintToString(ReceivedMessage(renew)),
        ::testing::PrintToString(std::optional<UnitSecret>(unitSecret)),
        fmt::format("{}", json::Redacted(unitSecret)),
    };
    // Each form must redact and leak nothing.
    for (const auto& text : printedRecords) {
        // Each form shows the redaction mark.
        EXPECT_NE(text.find(R"("***")"), std::string::npos) << text;
        // gtest's fallback printer writes "N-byte object <...>", so its absence shows each form
        // went through the redacted JSON printer.
        for (auto secret : {"s3cr3t", "t0p", "letmein", "-byte object"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

// Each bad input must fail with a known part of the error text.
TEST(CloudProtocol, DecodeErrors)
{
    using Decode = std::function<nuverrors::Error(std::string_view)>;
    // A received body, read with its envelope.
    auto body = [](std::string_view type) -> Decode {
        // Wraps the body in an envelope of the given type.
        return [type](std::string_view s) {
            auto got = UnmarshalReceivedMessage(
                fmt::format(R"({{"header":{{"messageType":"{}"}},"data":{}}})", type, s));
            // Returns the envelope's error, "no body" for an unreceived type, or else the body's
            // own error.
            return got ? (got->body ? nuverrors::ErrOf(*got->body) : nuverrors::New("no body")) : got.error();
        };
    };
    // A decoder, its input and a part of the expected error.
    struct Case {
        Decode decode;
        const char* input;
        // Matched as a substring of the error.
        const char* want; // part of the error text
    };
// Unmarshals as T and keeps only the error.
#define NUV_DECODE(T) [](std::string_view s) { return nuverrors::ErrOf(json::Unmarshal<T>(s)); }
    // Integers must be exact: 1.5, 1e0 and 2.0 fail, as do one past the uint64 and int64 maxima,
    // such as 18446744073709551616. Unpadded base64 fails on length. Payload errors name the inner
    // key, then "at" the payload's path. The last case, read through an envelope, reports "logId"
    // rather than a path under "data".
    const Case cases[] = {
        {NUV_DECODE(Message), R"({"header":{"version":"4"}})",
            R"(cannot unmarshal string into "header.version" of type uint64)"},
        {NUV_DECODE(Message), R"({"header":[]})", R"(cannot unmarshal array into "header" of type object)"},
        {NUV_DECODE(Message), R"({"header":{},"data":{"a":})", "invalid character '}'"},
        {NUV_DECODE(Message), R"({"header":{})", "unexpected end of JSON input"},
        {NUV_DECODE(DesiredStatus), "", "unexpected end of JSON input"},
        {NUV_DECODE(DesiredStatus), R"({"services":5})", R"(cannot unmarshal number into "services" of type []byte)"},
        {NUV_DECODE(DesiredStatus), R"({"layers":"@@@@"})", R"(illegal base64 data at input byte 0 at "layers")"},
        {NUV_DECODE(DesiredStatus), R"({"certificates":[{"certificate":"MII"}]})",
            R"(illegal base64 data: bad length at "certificates[0].certificate")"},
        {NUV_DECODE(DesiredStatus), R"({"certificateChains":{"name":"x"}})",
            R"(cannot unmarshal object into "certificateChains" of type array)"},
        {NUV_DECODE(json::List<ServiceInfo>), R"([{"size":1.5}])",
            R"(cannot unmarshal number 1.5 into "[0].size" of type uint64)"},
        {NUV_DECODE(json::List<ServiceInfo>), R"([{"size":18446744073709551616}])", "of type uint64"},
        {NUV_DECODE(json::List<ServiceInfo>), R"([{"decryptionInfo":{"receiverInfo":{"issuer":"!!!!"}}}])",
            R"(illegal base64 data at input byte 0 at "[0].decryptionInfo.receiverInfo.issuer")"},
        {NUV_DECODE(json::List<LayerInfo>), R"([{"urls":["a",null,1]}])",
            R"(cannot unmarshal number into "[0].urls[2]" of type string)"},
        {NUV_DECODE(json::List<ComponentInfo>), R"([{"annotations":{"a":}}])", "invalid character '}'"},
        {NUV_DECODE(ScheduleRule), R"({"timetable":[{"timeSlots":[{"start":"25"}]}]})",
            R"(invalid time value: 25 at "timetable[0].timeSlots[0].start")"},
        {NUV_DECODE(ScheduleRule), R"({"timetable":[{"timeSlots":[{"finish":null}]}]})", "invalid time value"},
        {NUV_DECODE(ScheduleRule), R"({"timetable":[{"dayOfWeek":-1}]})",
            R"(cannot unmarshal number -1 into "timetable[0].dayOfWeek" of type uint64)"},
        {NUV_DECODE(RequestSystemLog), R"({"from":"2024-01-01"})", R"(as RFC 3339: bad format at "from")"},
        {NUV_DECODE(RequestSystemLog), R"({"till":5})", R"(cannot unmarshal number into "till" of type time)"},
        {NUV_DECODE(RequestServiceLog), R"({"instance":1e0})",
            R"(cannot unmarshal number 1e0 into "instance" of type uint64)"},
        {NUV_DECODE(RequestServiceCrashLog), R"({"subjectId":false})",
            R"(cannot unmarshal bool into "subjectId" of type string)"},
        {NUV_DECODE(StateAcceptance), R"([])", "cannot unmarshal array into value of type object"},
        {NUV_DECODE(UpdateState), R"({"instance":"0"})", R"(cannot unmarshal string into "instance" of type uint64)"},
        {NUV_DECODE(OverrideEnvVars), R"({"overrideEnvVars":[1]})",
            R"(cannot unmarshal array into "overrideEnvVars" of type []byte)"},
        {NUV_DECODE(DecodedOverrideEnvVars), R"({"overrideEnvVars":[{"envVars":[{"ttl":"2024-02-30T00:00:00Z"}]}]})",
            R"(value out of range at "overrideEnvVars[0].envVars[0].ttl")"},
        {NUV_DECODE(RenewCertsNotification), R"({"certificates":[{"validTill":null}],"unitSecureData":"****"})",
            R"(illegal base64 data at input byte 0 at "unitSecureData")"},
        {NUV_DECODE(UnitSecret), R"({"version":2.0})", R"(cannot unmarshal number 2.0 into "version" of type int64)"},
        {NUV_DECODE(UnitSecret), R"({"data":{"ownerPassword":1}})",
            R"(cannot unmarshal number into "data.ownerPassword" of type string)"},
        {NUV_DECODE(IssuedUnitCerts), R"({"certificates":[{"type":"a"},]})", "invalid character ']'"},
        {NUV_DECODE(ServiceDiscoveryResponse), R"({"connection":{"sendParams":{"mandatory":"yes"}}})",
            R"(cannot unmarshal string into "connection.sendParams.mandatory" of type bool)"},
        {NUV_DECODE(ServiceDiscoveryResponse), R"({"version":-4})",
            R"(cannot unmarshal number -4 into "version" of type uint64)"},
        {NUV_DECODE(Alerts), R"([{"tag":"systemQuotaAlert","payload":{"value":"x"}}])",
            R"(cannot unmarshal string into "value" of type uint64 at "[0].payload")"},
        {NUV_DECODE(Alerts), R"([{"tag":"coreAlert","payload":"x"}])",
            R"(cannot unmarshal string into value of type object at "[0].payload")"},
        {NUV_DECODE(Alerts), R"([{"tag":"smAlert","payload":[1]}])",
            R"(cannot unmarshal array into value of type object at "[0].payload")"},
        {NUV_DECODE(Alerts), R"([{"tag":"smAlert","payload":{"device":"d","instance":-1}}])",
            R"(cannot unmarshal number -1 into "instance" of type uint64 at "[0].payload")"},
        {NUV_DECODE(Alerts), R"([{"timestamp":"now"}])", R"(as RFC 3339: bad format at "[0].timestamp")"},
        {NUV_DECODE(Alerts), R"([{"tag":7}])", R"(cannot unmarshal number into "[0].tag" of type string)"},
        {NUV_DECODE(Alerts), R"([{"payload":{"message":"x"})", "unexpected end of JSON input"},
        {NUV_DECODE(MonitoringData), R"({"global":{"cpu":12.5}})",
            R"(cannot unmarshal number 12.5 into "global.cpu" of type uint64)"},
        {NUV_DECODE(UnitStatus), R"({"instances":[{"errorInfo":{"exitCode":9223372036854775808}}]})",
            R"(into "instances[0].errorInfo.exitCode" of type int64)"},
        {NUV_DECODE(PushLog), R"({"data":"bGluZQo"})", R"(illegal base64 data: bad length at "data")"},
        {body("requestSystemLog"), R"({"logId":1})", R"(cannot unmarshal number into "logId" of type string)"},
    };
#undef NUV_DECODE
    // Each case must fail.
    for (const auto& c : cases) {
        // Runs the decoder on the input.
        auto err = c.decode(c.input);
        // An input that parses is a failure, shown by its text.
        ASSERT_TRUE(err) << c.input;
        // Only part of the message is matched, so the wording around it may change.
        EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.input << " -> " << err.Message();
    }
}

} // namespace
} // namespace nuv::cloudprotocol
