// What the service managers and the update managers send, as the controllers
// convert it. The first byte picks the message, the rest is its protobuf form.
// Service managers: every cloud record made writes a stable JSON form (bytes
// that are not UTF-8 included) unless it is an alert dropped because its tag
// names another payload, a valid UTF-8 state arrives unchanged, and an
// instance ident or filter converted to the cloud and back is the one sent.
// Update managers: the status read agrees with a plain reading of the message,
// merging the components one by one gives what merging them at once gives,
// every report leaves an entry of its own, an installed report leaves one
// installed version of its component, and the clean-up keeps exactly the
// installed and failed entries in their order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "fuzzcheck.hpp"
#include "roundtrip.hpp"
#include "umstatus.hpp"
#include "smcontroller/convert.hpp"
#include "umcontroller/componentstatus.hpp"
#include "umcontroller/umserver.hpp"

namespace cp = nuv::cloudprotocol;
namespace json = nuv::json;
namespace sm = nuv::smcontroller;
namespace um = nuv::umcontroller;
namespace smpb = ::servicemanager::v2;
namespace umpb = ::updatemanager::v1;
using fuzzcheck::Check;
using fuzzcheck::CheckRoundTrip;

namespace {

template <class T>
void checkList(const std::vector<T>& items)
{
    CheckRoundTrip(json::List<T>(items));
}

void checkIdent(const smpb::InstanceIdent& ident)
{
    auto back = sm::ToSM(sm::ToCloud(ident));
    Check(back.service_id() == ident.service_id() && back.subject_id() == ident.subject_id()
              && back.instance() == ident.instance(),
        "an instance ident does not come back from the cloud form");
    auto filter = sm::FilterToSM(sm::FilterToCloud(ident));
    Check(filter.service_id() == ident.service_id() && filter.subject_id() == ident.subject_id()
              && filter.instance() == ident.instance(),
        "an instance filter does not come back from the cloud form");
}

bool validUTF8(const std::string& s)
{
    std::string out;
    json::AppendValidUTF8(out, s);
    return out == s;
}

void serviceManager(std::span<const uint8_t> bytes)
{
    smpb::SMNotifications msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return;
    }
    switch (msg.SMNotification_case()) {
    case smpb::SMNotifications::kMonitoring:
        CheckRoundTrip(sm::ToCloud(msg.monitoring()));
        break;
    case smpb::SMNotifications::kAlert: {
        bool known = false;
        auto item = sm::ToCloud(msg.alert(), &known);
        Check(known == (msg.alert().Payload_case() != smpb::Alert::PAYLOAD_NOT_SET),
            "an alert's payload is known where the message has none, or not");
        if (sm::PayloadFitsTag(msg.alert())) {
            CheckRoundTrip(item);
        } else {
            // Dropped, not sent: only where the cloud would read another record.
            auto back = json::Unmarshal<cp::AlertItem>(json::Marshal(item));
            Check(!back || !(back->payload == item.payload), "an alert that reads back as sent is dropped");
        }
        break;
    }
    case smpb::SMNotifications::kInstanceStateRequest:
        checkIdent(msg.instance_state_request().instance());
        CheckRoundTrip(sm::ToCloud(msg.instance_state_request()));
        break;
    case smpb::SMNotifications::kNewInstanceState: {
        const auto& state = msg.new_instance_state().state();
        auto record = sm::ToCloud(state);
        if (validUTF8(state.state())) {
            Check(record.state == state.state(), "a valid UTF-8 state was changed");
        }
        checkIdent(state.instance());
        CheckRoundTrip(record);
        break;
    }
    case smpb::SMNotifications::kLog:
        CheckRoundTrip(sm::ToCloud(msg.log()));
        break;
    case smpb::SMNotifications::kRunInstancesStatus: {
        auto status = sm::ToCloud(msg.run_instances_status());
        for (const auto& instance : msg.run_instances_status().instances()) {
            checkIdent(instance.instance());
        }
        Check(status.Instances.size() == static_cast<size_t>(msg.run_instances_status().instances_size()),
            "instances were lost");
        checkList(status.Instances);
        checkList(status.ErrorServices);
        checkList(status.UnitSubjects);
        break;
    }
    case smpb::SMNotifications::kUpdateInstancesStatus:
        checkList(sm::ToCloud(msg.update_instances_status()));
        break;
    case smpb::SMNotifications::SMNOTIFICATION_NOT_SET:
        break;
    }
}

void updateManager(std::span<const uint8_t> bytes)
{
    umpb::UpdateStatus msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return;
    }
    auto status = um::getUmStatusFromUmMessage(msg);
    Check(status == fuzzcheck::PlainUmStatus(msg), "the update manager's status reads otherwise");
    const auto& reported = status.componsStatus;

    um::ComponentStatuses atOnce;
    um::updateCurrentComponetsStatus(atOnce, reported);
    um::ComponentStatuses oneByOne;
    for (const auto& r : reported) {
        um::updateCurrentComponetsStatus(oneByOne, {r});
        auto same = [&](const cp::ComponentStatus& c) {
            return c.id == r.id && c.vendorVersion == r.vendorVersion && c.status == r.status;
        };
        Check(std::ranges::any_of(oneByOne, same), [&] { return "a report left no entry: " + r.String(); });
        if (r.status == um::cStatusInstalled) {
            auto installed = std::ranges::count_if(oneByOne,
                [&](const cp::ComponentStatus& c) { return c.id == r.id && c.status == um::cStatusInstalled; });
            Check(installed == 1,
                [&] { return "an installed report left " + std::to_string(installed) + " installed versions"; });
        }
        auto before = oneByOne;
        um::updateCurrentComponetsStatus(oneByOne, {r});
        Check(oneByOne == before, [&] { return "the same report again changed the statuses: " + r.String(); });
    }
    Check(oneByOne == atOnce, "merging one by one and at once differ");

    std::vector<cp::ComponentStatus> kept;
    std::ranges::copy_if(atOnce, std::back_inserter(kept),
        [](const cp::ComponentStatus& c) { return c.status == um::cStatusInstalled || c.status == um::cStatusError; });
    um::cleanupCurrentComponentStatus(atOnce);
    Check(atOnce == kept, "the clean-up kept other entries");
    checkList(atOnce);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::span<const uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        serviceManager(rest);
    } else {
        updateManager(rest);
    }
    return 0;
}
