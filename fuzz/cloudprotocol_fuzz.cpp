// Feeds arbitrary bytes to the decoding of cloud envelopes and of every body the
// unit receives or decrypts, and checks that whatever decodes writes a form that
// decodes again to the same text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/api/cloudprotocol/cloudprotocol.hpp"
#include "common/json/codec.hpp"
#include "roundtrip.hpp"

namespace cp = nuv::cloudprotocol;
namespace json = nuv::json;
using fuzzcheck::CheckRoundTrip;
using fuzzcheck::FailTexts;

namespace {

template <class T>
void decode(std::string_view text)
{
    if (auto value = json::Unmarshal<T>(text)) {
        CheckRoundTrip(*value);
    }
}

using Decoder = void (*)(std::string_view);

// The received bodies, the plaintexts of their encrypted fields, and the records
// the unit writes (their decoding serves tests and tools).
constexpr Decoder cDecoders[] = {
    decode<cp::DesiredStatus>,
    decode<cp::RequestSystemLog>,
    decode<cp::RequestServiceLog>,
    decode<cp::RequestServiceCrashLog>,
    decode<cp::StateAcceptance>,
    decode<cp::UpdateState>,
    decode<cp::OverrideEnvVars>,
    decode<cp::RenewCertsNotification>,
    decode<cp::IssuedUnitCerts>,
    decode<json::List<cp::ServiceInfo>>,
    decode<json::List<cp::LayerInfo>>,
    decode<json::List<cp::ComponentInfo>>,
    decode<json::List<cp::InstanceInfo>>,
    decode<cp::ScheduleRule>,
    decode<cp::DecodedOverrideEnvVars>,
    decode<cp::UnitSecret>,
    decode<json::RawJSON>,
    decode<cp::ServiceDiscoveryResponse>,
    decode<cp::Alerts>,
    decode<cp::UnitStatus>,
    decode<cp::MonitoringData>,
    decode<cp::PushLog>,
    decode<cp::NewState>,
    decode<cp::StateRequest>,
    decode<cp::OverrideEnvVarsStatus>,
    decode<cp::IssueUnitCerts>,
    decode<cp::InstallUnitCertsConfirmation>,
    decode<cp::RenewCertsNotificationWithPwd>,
    decode<cp::DecodedDesiredStatus>,
};

// The two-step reading, as reference: the body's text parsed into the record of
// the header's kind; absent for a type the unit does not receive.
std::optional<nuv::nuverrors::Result<cp::ReceivedBody>> parseAs(std::string_view type, std::string_view text)
{
    std::optional<nuv::nuverrors::Result<cp::ReceivedBody>> out;
    [&]<class... K>(std::tuple<K...>*) {
        auto parse = [&]<class Kind>(Kind*) {
            if (Kind::cType == type) {
                auto rec = json::Unmarshal<typename Kind::Body>(text);
                out = rec ? nuv::nuverrors::Result<cp::ReceivedBody>(std::move(*rec)) : rec.error();
            }
        };
        (parse(static_cast<K*>(nullptr)), ...);
    }(static_cast<cp::KindsOf<cp::Direction::FromCloud>*>(nullptr));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The whole input as an envelope, its body decoded by its message type; the
    // one-pass read of a received envelope must agree with reading the envelope
    // and then its body.
    auto msg = json::Unmarshal<cp::Message>(text);
    auto received = cp::UnmarshalReceivedMessage(text);
    if (msg.has_value() != received.has_value()) {
        FailTexts("one-pass envelope read disagrees", msg ? "message" : msg.error().Text(),
            received ? "received" : received.error().Text());
    }
    if (msg) {
        CheckRoundTrip(*msg);
        const auto& body = std::get<json::RawJSON>(msg->data).text;
        if (!(received->header == msg->header) || received->data != body) {
            FailTexts("one-pass envelope read keeps another header or body", body, received->data);
        }
        auto parsed = parseAs(msg->header.messageType, body);
        if (parsed.has_value() != received->body.has_value()) {
            FailTexts("one-pass envelope read knows another type", parsed ? "known" : "unknown",
                received->body ? "known" : "unknown");
        }
        if (parsed) {
            const auto& got = *received->body;
            if (parsed->has_value() != got.has_value()
                || (*parsed ? !(**parsed == *got) : parsed->error().Text() != got.error().Text())) {
                FailTexts("one-pass envelope read parses another body", *parsed ? "parsed" : parsed->error().Text(),
                    got ? "parsed" : got.error().Text());
            }
            if (*parsed) {
                std::visit([](const auto& record) { CheckRoundTrip(record); }, **parsed);
            }
        }
    }

    // The first byte picks a record, the rest is its JSON.
    if (size > 0) {
        constexpr size_t count = sizeof(cDecoders) / sizeof(cDecoders[0]);
        cDecoders[data[0] % count](text.substr(1));
    }
    return 0;
}
