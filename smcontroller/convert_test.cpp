// The conversions where a slip would go unnoticed on the wire: instance
// numbers, filters, times, alert payloads and empty lists.
#include "smcontroller/convert.hpp"

#include <gtest/gtest.h>

namespace nuv::smcontroller {
namespace {

namespace cp = cloudprotocol;

// The unsigned number that instance -1 becomes when its 64 bits are read without a sign; the first
// test's third case expects it.
constexpr uint64_t cMax = 18446744073709551615ULL;

// Each pair is the service manager's signed instance and the cloud's unsigned one.
// ToSM(ToCloud(x)) must give x back, so no case may lose bits. INT64_MIN has only the top bit set,
// so it reads as 9223372036854775808.
TEST(SMConvert, InstanceNumbersAreCopiedBitForBit)
{
    const std::pair<int64_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {-1, cMax}, {INT64_MIN, 9223372036854775808ULL}};
    for (auto [sm, cloud] : cases) {
        pb::InstanceIdent ident;
        ident.set_service_id("s");
        ident.set_subject_id("u");
        ident.set_instance(sm);
        auto got = ToCloud(ident);
        EXPECT_EQ(got, (cp::InstanceIdent {"s", "u", cloud}));
        EXPECT_EQ(ToSM(got).instance(), sm);
    }
}

TEST(SMConvert, FiltersBothWays)
{
    struct Case {
        cp::InstanceFilter filter;
        std::string subject;
        int64_t instance;
    };
    // The third case keeps instance 0 apart from an absent one: only -1 means "no instance", so 0
    // must come back as a set instance 0 and not as empty.
    const Case cases[] = {
        {{.serviceId = "s", .subjectId = {}, .instance = {}}, "", -1},
        {{.serviceId = "s", .subjectId = "u", .instance = {}}, "u", -1},
        {{.serviceId = "s", .subjectId = {}, .instance = 0}, "", 0},
        {{.serviceId = "s", .subjectId = "u", .instance = 7}, "u", 7},
    };
    for (const auto& c : cases) {
        auto sm = FilterToSM(c.filter);
        EXPECT_EQ(sm.service_id(), "s");
        EXPECT_EQ(sm.subject_id(), c.subject);
        EXPECT_EQ(sm.instance(), c.instance);
        // The round trip compares the whole filter, so an absent subject must come back absent and
        // not as a present empty string.
        EXPECT_EQ(FilterToCloud(sm), c.filter);
    }
}

// A protobuf Timestamp that was never set has zero seconds and nanos, so it must read as the
// epoch, written with no fractional part.
TEST(SMConvert, Times)
{
    google::protobuf::Timestamp unset;
    auto epoch = TimeToCloud(unset);
    EXPECT_EQ(epoch.seconds, 0);
    EXPECT_EQ(epoch.nanos, 0);
    EXPECT_EQ(epoch.String(), "1970-01-01T00:00:00Z");

    // The instant is kept, the zone is UTC.
    google::protobuf::Timestamp sent;
    // The protobuf time has only seconds and nanos, so the 7200 second offset cannot go with it;
    // the seconds already count the instant, and they are sent unchanged.
    SetTime(json::Timestamp {.seconds = 1700000000, .nanos = 123, .offsetSeconds = 7200}, &sent);
    EXPECT_EQ(sent.seconds(), 1700000000);
    EXPECT_EQ(sent.nanos(), 123);
    auto back = TimeToCloud(sent);
    // Read back, the same instant has offset 0, which is UTC.
    EXPECT_EQ(back.offsetSeconds, 0);
    EXPECT_EQ(back.nanos, 123);

    // What a peer sends beyond the years the cloud reads is held at their ends.
    struct Case {
        int64_t seconds;
        int32_t nanos;
        const char* text;
    };
    // Each seconds value lies past one end of the cloud's years, either just past it or at an
    // integer extreme. Each nanos value lies outside 0 to 999999999. Every case must land on the
    // nearest end: the last nanosecond at the top, the first second at the bottom.
    const Case cases[] = {
        {253402300800, 0, "9999-12-31T23:59:59.999999999Z"},
        {INT64_MAX, 5, "9999-12-31T23:59:59.999999999Z"},
        {-62135596801, 0, "0001-01-01T00:00:00Z"},
        {INT64_MIN, 0, "0001-01-01T00:00:00Z"},
        {0, -1, "1970-01-01T00:00:00Z"},
        {0, 2000000000, "1970-01-01T00:00:00.999999999Z"},
    };
    for (const auto& c : cases) {
        google::protobuf::Timestamp odd;
        odd.set_seconds(c.seconds);
        odd.set_nanos(c.nanos);
        auto held = TimeToCloud(odd);
        EXPECT_EQ(held.String(), c.text) << c.seconds << " " << c.nanos;
        // The held text must parse again as a json::Timestamp, so a peer's odd time can never
        // produce text that the cloud side refuses.
        EXPECT_TRUE(json::Timestamp::Parse(held.String())) << held.String();
    }
}

// One case per payload kind that ToCloud knows, plus an alert with no payload. Each must keep the
// tag and give exactly the expected cloud record.
TEST(SMConvert, AlertPayloads)
{
    pb::InstanceIdent ident;
    ident.set_service_id("s");
    ident.set_instance(2);
    // The subject is empty because ident never had a subject set.
    const cp::InstanceIdent cloudIdent {"s", "", 2};

    struct Case {
        const char* name;
        std::function<void(pb::Alert&)> fill;
        cp::AlertPayload want;
    };
    const Case cases[] = {
        {"system quota",
            [](pb::Alert& a) {
                a.mutable_system_quota_alert()->set_parameter("ram");
                a.mutable_system_quota_alert()->set_value(9);
            },
            cp::SystemQuotaAlert {"ram", 9}},
        {"instance quota",
            [&](pb::Alert& a) {
                *a.mutable_instance_quota_alert()->mutable_instance() = ident;
                a.mutable_instance_quota_alert()->set_parameter("cpu");
                a.mutable_instance_quota_alert()->set_value(3);
            },
            cp::InstanceQuotaAlert {cloudIdent, "cpu", 3}},
        {"resource validate",
            [](pb::Alert& a) {
                auto* e = a.mutable_resource_validate_alert()->add_errors();
                e->set_name("res");
                e->add_errormsg("one");
                e->add_errormsg("two");
            },
            cp::ResourceValidateAlert {{{"res", {"one", "two"}}}}},
        {"device allocate",
            [&](pb::Alert& a) {
                *a.mutable_device_allocate_alert()->mutable_instance() = ident;
                a.mutable_device_allocate_alert()->set_device("gpu");
                a.mutable_device_allocate_alert()->set_message("busy");
            },
            cp::DeviceAllocateAlert {cloudIdent, "gpu", "busy"}},
        {"system", [](pb::Alert& a) { a.mutable_system_alert()->set_message("m"); }, cp::SystemAlert {"m"}},
        {"core",
            [](pb::Alert& a) {
                a.mutable_core_alert()->set_core_component("SM");
                a.mutable_core_alert()->set_message("m");
            },
            cp::CoreAlert {"SM", "m"}},
        {"instance",
            [&](pb::Alert& a) {
                *a.mutable_instance_alert()->mutable_instance() = ident;
                a.mutable_instance_alert()->set_nuv_version(5);
                a.mutable_instance_alert()->set_message("m");
            },
            cp::ServiceInstanceAlert {cloudIdent, 5, "m"}},
        {"none", [](pb::Alert&) {}, std::monostate {}},
    };
    // A fresh Alert per case, so a payload set by one case cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pb::Alert alert;
        alert.set_tag("tag");
        c.fill(alert);
        bool known = false;
        auto item = ToCloud(alert, &known);
        EXPECT_EQ(item.tag, "tag");
        EXPECT_EQ(item.payload, c.want);
        // known must be true for every case with a payload and false only for the "none" case,
        // whose payload stays std::monostate.
        EXPECT_EQ(known, !std::holds_alternative<std::monostate>(c.want));
    }
}

// PayloadFitsTag is checked against what actually happens: the converted item is marshalled and
// unmarshalled, as the cloud would read it.
TEST(SMConvert, PayloadFitsTheTagTheCloudReadsItBy)
{
    struct Case {
        const char* tag;
        std::function<void(pb::Alert&)> fill;
        bool fits;
    };
    auto system = [](pb::Alert& a) { a.mutable_system_alert()->set_message("cpu"); };
    auto quota = [](pb::Alert& a) { a.mutable_system_quota_alert()->set_parameter("cpu"); };
    auto core = [](pb::Alert& a) { a.mutable_core_alert()->set_message("m"); };
    auto instance = [](pb::Alert& a) { a.mutable_instance_alert()->set_message("m"); };
    auto device = [](pb::Alert& a) { a.mutable_device_allocate_alert()->set_device("gpu"); };
    auto none = [](pb::Alert&) {};
    // Alerts with no payload fit every tag. Tags that name a record fit only that record. Any
    // other tag, including one that differs from a named tag only in case, fits any payload.
    const Case cases[] = {
        {"systemAlert", system, true},
        {"systemQuotaAlert", quota, true},
        {"coreAlert", core, true},
        {"serviceInstanceAlert", instance, true},
        {"systemQuotaAlert", system, false},
        {"systemAlert", quota, false},
        {"coreAlert", system, false},
        {"serviceInstanceAlert", device, false},
        {"downloadProgressAlert", system, false},
        {"downloadProgressAlert", none, true},
        {"systemQuotaAlert", none, true},
        // Tags of the service manager's own choosing: the payload is read by its keys.
        {"deviceAllocateAlert", device, true},
        {"anything", quota, true},
        {"SystemQuotaAlert", system, true},
    };
    for (const auto& c : cases) {
        pb::Alert alert;
        alert.set_tag(c.tag);
        c.fill(alert);
        // The trace shows the tag and the payload case number, so a failing case can be told from
        // the others that share a tag.
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(alert.Payload_case()));
        EXPECT_EQ(PayloadFitsTag(alert), c.fits);
        // What fits reads back as the record sent; what does not would be misread.
        auto item = ToCloud(alert);
        // The JSON round trip must always parse. The payload read back equals the one sent exactly
        // when the tag fits, which ties the rule to how the cloud decodes.
        auto back = json::Unmarshal<cp::AlertItem>(json::Marshal(item));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->payload == item.payload, c.fits);
    }
}

TEST(SMConvert, ListsAreFilledAndStateIsText)
{
    // An empty status still yields three empty lists; none of them is left unset.
    auto run = ToCloud(pb::RunInstancesStatus {});
    EXPECT_TRUE(run.UnitSubjects.empty());
    EXPECT_TRUE(run.Instances.empty());
    EXPECT_TRUE(run.ErrorServices.empty());

    pb::RunInstancesStatus full;
    auto* err = full.add_error_services();
    err->set_service_id("s");
    err->set_nuv_version(4);
    // The extreme error codes must come through unchanged, and the service must get the "error"
    // status.
    err->mutable_error_info()->set_nuvcode(-1);
    err->mutable_error_info()->set_exitcode(INT32_MIN);
    err->mutable_error_info()->set_message("failed");
    full.add_instances()->set_run_state("failed");
    auto got = ToCloud(full);
    ASSERT_EQ(got.ErrorServices.size(), 1U);
    EXPECT_EQ(got.ErrorServices[0],
        (cp::ServiceStatus {
            "s", 4, "error", cp::ErrorInfo {.nuvCode = -1, .exitCode = INT32_MIN, .message = "failed"}}));
    ASSERT_EQ(got.Instances.size(), 1U);
    // An instance with no error info on the wire must have no errorInfo, not an empty one.
    EXPECT_FALSE(got.Instances[0].errorInfo.has_value());

    // Monitoring without instances still sends an empty list, not null.
    EXPECT_FALSE(ToCloud(pb::Monitoring {}).serviceInstances.IsNull());

    pb::InstanceState state;
    // Four bytes: a lead byte followed by one that cannot continue it.
    state.set_state(std::string("a\xc3\x28z", 4));
    // The bad byte becomes the replacement character; the bytes around it, including the one that
    // broke the sequence, are kept.
    EXPECT_EQ(ToCloud(state).state, "a\xef\xbf\xbd(z");

    pb::ServiceStatus service;
    service.set_service_id("s");
    // vendor_version is set only to show that it is not carried over.
    service.set_vendor_version("dropped");
    service.set_cached(true);
    auto status = ToCloud(service);
    // A ServiceStatus from the service manager always reads as installed; cached is copied and
    // there is no error info.
    EXPECT_EQ(status.status, "installed");
    EXPECT_TRUE(status.Cached);
    EXPECT_FALSE(status.errorInfo.has_value());
}

} // namespace
} // namespace nuv::smcontroller
