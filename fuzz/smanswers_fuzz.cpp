// The answers of a service manager's unary calls as the controller converts
// them. The first byte picks the answer, the rest is its protobuf form:
//   0: GetServicesStatus, 1: GetLayersStatus, 2: OverrideEnvVars.
// Each item reads as a plain copy of its message (installed, with its cached
// flag; an empty subject and the instance -1 left out of a filter), a filter
// sent back to the manager is the ident it came from, and the cloud records
// made write a stable JSON form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "fuzzcheck.hpp"
#include "roundtrip.hpp"
#include "smcontroller/convert.hpp"

namespace cp = nuv::cloudprotocol;
namespace json = nuv::json;
namespace sm = nuv::smcontroller;
namespace ush = nuv::unitstatushandler;
namespace smpb = ::servicemanager::v2;
using fuzzcheck::Check;
using fuzzcheck::CheckRoundTrip;

namespace {

// Gives the message only when protobuf parses the whole span; inputs that do not parse are
// skipped, not checked.
template <class Message>
std::optional<Message> parse(std::span<const uint8_t> bytes)
{
    Message msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return std::nullopt;
    }
    return msg;
}

// Builds each expected record field by field from its message, compares it with sm::ToCloud, then
// round-trips all converted records together as one JSON list.
void services(const smpb::ServicesStatus& msg)
{
    std::vector<cp::ServiceStatus> records;
    for (const auto& s : msg.services()) {
        ush::ServiceStatus want;
        want.id = s.service_id();
        want.nuvVersion = s.nuv_version();
        // Every converted service is expected to be installed, whatever the message says.
        want.status = std::string(cp::cInstalledStatus);
        want.Cached = s.cached();
        auto got = sm::ToCloud(s);
        Check(got == want, [&] { return "service " + s.service_id() + " reads otherwise"; });
        records.push_back(got);
    }
    CheckRoundTrip(json::List<cp::ServiceStatus>(records));
}

void layers(const smpb::LayersStatus& msg)
{
    std::vector<cp::LayerStatus> records;
    for (const auto& l : msg.layers()) {
        ush::LayerStatus want;
        want.id = l.layer_id();
        want.nuvVersion = l.nuv_version();
        want.digest = l.digest();
        want.status = std::string(cp::cInstalledStatus);
        want.Cached = l.cached();
        auto got = sm::ToCloud(l);
        Check(got == want, [&] { return "layer " + l.layer_id() + " reads otherwise"; });
        records.push_back(got);
    }
    CheckRoundTrip(json::List<cp::LayerStatus>(records));
}

void envVars(const smpb::OverrideEnvVarStatus& msg)
{
    auto got = sm::ToCloud(msg);
    // The counts are compared first, so the indexing into got.overrideEnvVarsStatus below stays in
    // range.
    Check(got.overrideEnvVarsStatus.size() == static_cast<size_t>(msg.env_vars_status_size()),
        "instances were lost or added");
    for (int i = 0; i < msg.env_vars_status_size(); ++i) {
        const auto& instance = msg.env_vars_status(i);
        const auto& ident = instance.instance();
        const auto& item = got.overrideEnvVarsStatus[static_cast<size_t>(i)];
        // The expected filter keeps the service id and leaves subject and instance absent unless
        // set. An empty subject_id stays absent and instance -1 stays absent, while instance 3
        // gives filter.instance 3.
        cp::InstanceFilter filter {.serviceId = ident.service_id(), .subjectId = {}, .instance = {}};
        if (!ident.subject_id().empty()) {
            filter.subjectId = ident.subject_id();
        }
        if (ident.instance() != -1) {
            filter.instance = static_cast<uint64_t>(ident.instance());
        }
        Check(
            item.filter == filter, [&] { return "the filter of instance " + std::to_string(i) + " reads otherwise"; });
        // For the round trip to hold, FilterToSM must turn an absent subject back into an empty
        // string and an absent instance back into -1.
        auto back = sm::FilterToSM(item.filter);
        Check(back.service_id() == ident.service_id() && back.subject_id() == ident.subject_id()
                  && back.instance() == ident.instance(),
            "a filter does not go back to its ident");
        // The variable count is checked before status items are indexed by j.
        Check(item.statuses.size() == static_cast<size_t>(instance.vars_status_size()), "variables were lost or added");
        for (int j = 0; j < instance.vars_status_size(); ++j) {
            const auto& var = instance.vars_status(j);
            const auto& status = item.statuses[static_cast<size_t>(j)];
            Check(status.id == var.var_id() && status.error == var.error(),
                [&] { return "variable " + var.var_id() + " reads otherwise"; });
        }
    }
    // The converted record as a whole, filters and statuses included, must write a stable JSON
    // form.
    CheckRoundTrip(got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte, so nothing is tested.
    if (size == 0) {
        return 0;
    }
    std::span<const uint8_t> rest(data + 1, size - 1);
    // The selector byte picks the message by its remainder mod 3: for example, 4 picks
    // LayersStatus, and 5 picks OverrideEnvVarStatus through the default branch.
    switch (data[0] % 3) {
    case 0:
        if (auto msg = parse<smpb::ServicesStatus>(rest)) {
            services(*msg);
        }
        break;
    case 1:
        if (auto msg = parse<smpb::LayersStatus>(rest)) {
            layers(*msg);
        }
        break;
    default:
        if (auto msg = parse<smpb::OverrideEnvVarStatus>(rest)) {
            envVars(*msg);
        }
        break;
    }
    return 0;
}
