// Wire form of the update manager API: what the update managers must agree on.
#include <string>

#include <gtest/gtest.h>

#include "testing/protofields.hpp"

#include "updatemanager/v1/updatemanager.grpc.pb.h"

namespace {

namespace pb = updatemanager::v1;
using google::protobuf::FieldDescriptor;
using nuv::testing::ProtoField;

TEST(UMAPI, FieldNumbersAndTypes)
{
    // Each row gives a message descriptor, a field name, the field number and type that peers
    // depend on, and a flag that is true only for the two components lists; a renumbered or
    // retyped field would be read by an older peer as a different or unknown field.
    const ProtoField cases[] = {
        {pb::CMMessages::descriptor(), "prepare_update", 1, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::CMMessages::descriptor(), "start_update", 2, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::CMMessages::descriptor(), "apply_update", 3, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::CMMessages::descriptor(), "revert_update", 4, FieldDescriptor::TYPE_MESSAGE, false},
        {pb::PrepareUpdate::descriptor(), "components", 1, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::PrepareComponentInfo::descriptor(), "id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::PrepareComponentInfo::descriptor(), "vendor_version", 2, FieldDescriptor::TYPE_STRING, false},
        {pb::PrepareComponentInfo::descriptor(), "nuv_version", 3, FieldDescriptor::TYPE_UINT64, false},
        {pb::PrepareComponentInfo::descriptor(), "annotations", 4, FieldDescriptor::TYPE_STRING, false},
        {pb::PrepareComponentInfo::descriptor(), "url", 5, FieldDescriptor::TYPE_STRING, false},
        {pb::PrepareComponentInfo::descriptor(), "sha256", 6, FieldDescriptor::TYPE_BYTES, false},
        {pb::PrepareComponentInfo::descriptor(), "sha512", 7, FieldDescriptor::TYPE_BYTES, false},
        {pb::PrepareComponentInfo::descriptor(), "size", 8, FieldDescriptor::TYPE_UINT64, false},
        {pb::UpdateStatus::descriptor(), "um_id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::UpdateStatus::descriptor(), "um_state", 2, FieldDescriptor::TYPE_ENUM, false},
        {pb::UpdateStatus::descriptor(), "error", 3, FieldDescriptor::TYPE_STRING, false},
        {pb::UpdateStatus::descriptor(), "components", 4, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::SystemComponent::descriptor(), "id", 1, FieldDescriptor::TYPE_STRING, false},
        {pb::SystemComponent::descriptor(), "vendor_version", 2, FieldDescriptor::TYPE_STRING, false},
        {pb::SystemComponent::descriptor(), "nuv_version", 3, FieldDescriptor::TYPE_UINT64, false},
        {pb::SystemComponent::descriptor(), "status", 4, FieldDescriptor::TYPE_ENUM, false},
        {pb::SystemComponent::descriptor(), "error", 5, FieldDescriptor::TYPE_STRING, false},
    };
    nuv::testing::ExpectProtoFields(cases);
    // The four commands are one choice.
    const auto* oneof = pb::CMMessages::descriptor()->FindOneofByName("CMMessage");
    ASSERT_NE(oneof, nullptr);
    // The table alone would not notice a fifth command added to the oneof; this count does, and
    // any peer that switches on the command must know every case.
    EXPECT_EQ(oneof->field_count(), 4);
}

TEST(UMAPI, EnumValues)
{
    // Names are checked for every value but numbers only for FAILED and ERROR, and on the wire it
    // is those numbers, not the names, that travel.
    EXPECT_EQ(pb::UmState_Name(pb::IDLE), "IDLE");
    EXPECT_EQ(pb::UmState_Name(pb::PREPARED), "PREPARED");
    EXPECT_EQ(pb::UmState_Name(pb::UPDATED), "UPDATED");
    EXPECT_EQ(pb::UmState_Name(pb::FAILED), "FAILED");
    EXPECT_EQ(static_cast<int>(pb::FAILED), 3);
    EXPECT_EQ(pb::ComponentStatus_Name(pb::INSTALLED), "INSTALLED");
    EXPECT_EQ(pb::ComponentStatus_Name(pb::INSTALLING), "INSTALLING");
    EXPECT_EQ(pb::ComponentStatus_Name(pb::ERROR), "ERROR");
    EXPECT_EQ(static_cast<int>(pb::ERROR), 2);
}

TEST(UMAPI, EmptyCommandIsItsFieldWithAnEmptyBody)
{
    pb::CMMessages msg;
    msg.mutable_start_update();
    // A protobuf tag is the field number times 8 plus the wire type, which is 2 for a nested
    // message, so start_update (field 2) gives 18, followed by a zero length: an empty command
    // still sets its field.
    EXPECT_EQ(msg.SerializeAsString(), std::string("\x12\x00", 2));

    pb::CMMessages back;
    // The same rule for revert_update, field 4, gives 34; parsing it must select that case of the
    // oneof even with nothing inside.
    ASSERT_TRUE(back.ParseFromString(std::string("\x22\x00", 2)));
    EXPECT_EQ(back.CMMessage_case(), pb::CMMessages::kRevertUpdate);
}

TEST(UMAPI, AbsentStatesReadAsTheirDefaults)
{
    // um_id "um" and one component with only its id: no state, no status on the wire.
    pb::UpdateStatus status;
    ASSERT_TRUE(status.ParseFromString(std::string("\x0a\x02um\x22\x04\x0a\x02" "c1", 10)));
    EXPECT_EQ(status.um_id(), "um");
    // An absent enum field reads as the enum's default, so these checks hold only while IDLE and
    // INSTALLED remain the defaults, and a peer that omits the state is read as IDLE.
    EXPECT_EQ(status.um_state(), pb::IDLE);
    ASSERT_EQ(status.components_size(), 1);
    EXPECT_EQ(status.components(0).id(), "c1");
    EXPECT_EQ(status.components(0).status(), pb::INSTALLED);
}

TEST(UMAPI, ServiceName)
{
    // gRPC routes calls by the full service name, package included, so renaming the package or the
    // service breaks every connected peer.
    EXPECT_STREQ(pb::UMService::service_full_name(), "updatemanager.v1.UMService");
    const auto* service = pb::CMMessages::descriptor()->file()->FindServiceByName("UMService");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->full_name(), "updatemanager.v1.UMService");
    const auto* method = service->FindMethodByName("RegisterUM");
    ASSERT_NE(method, nullptr);
    // RegisterUM streams both ways: the caller sends UpdateStatus messages and receives CMMessages
    // commands on the same call.
    EXPECT_TRUE(method->client_streaming());
    EXPECT_TRUE(method->server_streaming());
    EXPECT_EQ(method->input_type(), pb::UpdateStatus::descriptor());
    EXPECT_EQ(method->output_type(), pb::CMMessages::descriptor());
}

} // namespace
