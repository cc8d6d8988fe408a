// Wire form of the update scheduler API: what every client must agree on.
#include <string>

#include <gtest/gtest.h>

#include "testing/protofields.hpp"

#include "communicationmanager/v1/updatescheduler.grpc.pb.h"

namespace {

namespace pb = communicationmanager::v1;
using google::protobuf::FieldDescriptor;
using nuv::testing::ProtoField;

// Checks the name, field number, wire type and list flag of every field in the scheduler messages.
// A renumbered or retyped field changes the bytes on the wire, so a client built from the old
// definition would misread it.
TEST(UpdateSchedulerAPI, FieldNumbersAndTypes)
{
    const ProtoField cases[] = {
        {pb::SchedulerNotifications::descriptor(), "sota_status", 1, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::SchedulerNotifications::descriptor(), "fota_status", 2, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::UpdateFOTAStatus::descriptor(), "state", 1, FieldDescriptor::TYPE_ENUM, false},
        {pb::UpdateFOTAStatus::descriptor(), "components", 2, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::UpdateFOTAStatus::descriptor(), "board_config", 3, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::UpdateFOTAStatus::descriptor(), "error", 4, FieldDescriptor::TYPE_STRING, false},
        {pb::UpdateSOTAStatus::descriptor(), "state", 1, FieldDescriptor::TYPE_ENUM, false},
        {pb::UpdateSOTAStatus::descriptor(), "install_services", 2, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::UpdateSOTAStatus::descriptor(), "remove_services", 3, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::UpdateSOTAStatus::descriptor(), "install_layers", 4, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::UpdateSOTAStatus::descriptor(), "remove_layers", 5, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::UpdateSOTAStatus::descriptor(), "error", 6, FieldDescriptor::TYPE_STRING, false},
        {pb::ComponentInfo::descriptor(), "id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::ComponentInfo::descriptor(), "nuv_version", 2, FieldDescriptor::TYPE_UINT64, false},
        {pb::ComponentInfo::descriptor(), "vendor_version", 3, FieldDescriptor::TYPE_STRING, false},
        {pb::BoardConfigInfo::descriptor(), "vendor_version", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::ServiceInfo::descriptor(), "id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::ServiceInfo::descriptor(), "nuv_version", 2, FieldDescriptor::TYPE_UINT64, false},
        {pb::LayerInfo::descriptor(), "id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::LayerInfo::descriptor(), "nuv_version", 2, FieldDescriptor::TYPE_UINT64, false},
        {pb::LayerInfo::descriptor(), "digest", 3, FieldDescriptor::TYPE_STRING, false},
    };
    nuv::testing::ExpectProtoFields(cases);
    // Only fota_status is checked here. The next test shows that sota_status shares the same
    // oneof, because setting one clears the other.
    EXPECT_EQ(pb::SchedulerNotifications::descriptor()->FindFieldByName("fota_status")->containing_oneof()->name(),
        "SchedulerNotification");
}

TEST(UpdateSchedulerAPI, StatesAndService)
{
    // NO_UPDATE must stay 0: proto3 reads an absent enum as zero, so an unset state arrives as
    // NO_UPDATE. DefaultsAreNotWritten relies on this.
    EXPECT_EQ(pb::NO_UPDATE, 0);
    EXPECT_EQ(pb::DOWNLOADING, 1);
    EXPECT_EQ(pb::READY_TO_UPDATE, 2);
    EXPECT_EQ(pb::UPDATING, 3);

    EXPECT_STREQ(pb::UpdateSchedulerService::service_full_name(), "communicationmanager.v1.UpdateSchedulerService");
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        "communicationmanager.v1.UpdateSchedulerService");
    ASSERT_NE(service, nullptr);
    // The expected shape of each method. The input type is not listed because it is Empty for all
    // three.
    const struct {
        const char* name;
        const char* output;
        bool streams;
    } methods[] = {
        {"StartFOTAUpdate", "google.protobuf.Empty", false},
        {"StartSOTAUpdate", "google.protobuf.Empty", false},
        {"SubscribeNotifications", "communicationmanager.v1.SchedulerNotifications", true},
    };
    // The loop below looks methods up by name, so this count is what catches an extra method being
    // added.
    ASSERT_EQ(service->method_count(), 3);
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        const auto* method = service->FindMethodByName(m.name);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->input_type()->full_name(), "google.protobuf.Empty");
        EXPECT_EQ(method->output_type()->full_name(), m.output);
        EXPECT_FALSE(method->client_streaming());
        // Only SubscribeNotifications streams from the server; the two start calls return a single
        // Empty.
        EXPECT_EQ(method->server_streaming(), m.streams);
    }
}

TEST(UpdateSchedulerAPI, OneMemberAtATime)
{
    pb::SchedulerNotifications msg;
    msg.mutable_sota_status()->set_state(pb::DOWNLOADING);
    EXPECT_TRUE(msg.has_sota_status());
    EXPECT_FALSE(msg.has_fota_status());
    // Reading an absent member returns its default instance without setting it, so has_fota_status
    // stays false.
    EXPECT_EQ(msg.fota_status().state(), pb::NO_UPDATE); // the zero value of the absent member

    // Writing to the other member switches the oneof case and discards the sota status that held
    // DOWNLOADING.
    msg.mutable_fota_status()->set_error("failed");
    EXPECT_FALSE(msg.has_sota_status());
    EXPECT_EQ(msg.SchedulerNotification_case(), pb::SchedulerNotifications::kFotaStatus);
}

TEST(UpdateSchedulerAPI, DefaultsAreNotWritten)
{
    pb::UpdateFOTAStatus status;
    status.set_state(pb::NO_UPDATE);
    // In proto3 a scalar at its zero value is not written, so a status holding only NO_UPDATE
    // serializes to zero bytes.
    EXPECT_EQ(status.SerializeAsString(), "");

    // Once it is a oneof member, the same empty status is still sent, as a zero-length field 2, so
    // the receiver can tell fota_status was chosen.
    pb::SchedulerNotifications msg;
    *msg.mutable_fota_status() = status;
    // Field 2, length 0: the member is present, its content empty.
    EXPECT_EQ(msg.SerializeAsString(), std::string("\x12\x00", 2));
}

} // namespace
