// Wire form of the service manager API: what every service manager must agree on.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servicemanager/v2/servicemanager.grpc.pb.h"

namespace {

namespace pb = servicemanager::v2;
using google::protobuf::FieldDescriptor;

// Every message and service lookup in these tests goes through the descriptor of the file that
// declares SMNotifications.
const google::protobuf::FileDescriptor* file() { return pb::SMNotifications::descriptor()->file(); }

TEST(SMAPI, EmptyRunStatusTravelsEmpty)
{
    // A run status with no entries serializes to zero bytes, and parsing an empty string must
    // succeed with all three lists empty, so an empty payload is a valid message.
    pb::RunInstancesStatus status;
    EXPECT_EQ(status.SerializeAsString(), "");

    pb::RunInstancesStatus back;
    ASSERT_TRUE(back.ParseFromString(""));
    EXPECT_EQ(back.unit_subjects_size(), 0);
    EXPECT_EQ(back.instances_size(), 0);
    EXPECT_EQ(back.error_services_size(), 0);
}

TEST(SMAPI, InstanceZeroIsLeftOutAndMinusOneIsTenBytes)
{
    pb::InstanceIdent ident;
    ident.set_service_id("s");
    // Instance 0 is the proto3 default and is not written, so only field 1 ("s") remains, which is
    // 3 bytes.
    ident.set_instance(0);
    EXPECT_EQ(ident.SerializeAsString(), std::string("\x0a\x01s", 3));

    // A negative int64 is encoded as its 64-bit two's complement varint, which always takes ten
    // bytes.
    ident.set_instance(-1);
    auto wire = ident.SerializeAsString();
    // Tag 0x18 (field 3, varint), then ten bytes: 0xff x9, 0x01.
    ASSERT_EQ(wire.size(), 3U + 1U + 10U);
    EXPECT_EQ(wire.substr(3), std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));

    pb::InstanceIdent back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.instance(), -1);
    // Parsing bytes with no field 3 gives 0, so instance 0 and an absent instance look the same to
    // the receiver.
    ASSERT_TRUE(back.ParseFromString(std::string("\x0a\x01s", 3)));
    EXPECT_EQ(back.instance(), 0);
}

// An alert with only a tag must round-trip with no timestamp set; reading the timestamp gives zero
// seconds and zero nanos, and no payload member is chosen.
TEST(SMAPI, AlertWithoutTimestampOrPayload)
{
    pb::Alert alert;
    alert.set_tag("t");
    pb::Alert back;
    ASSERT_TRUE(back.ParseFromString(alert.SerializeAsString()));
    EXPECT_FALSE(back.has_timestamp());
    EXPECT_EQ(back.timestamp().seconds(), 0);
    EXPECT_EQ(back.timestamp().nanos(), 0);
    EXPECT_EQ(back.Payload_case(), pb::Alert::PAYLOAD_NOT_SET);
}

// "Message: number name type, ..." with types as protoc spells them; a repeated
// field is "repeated <type>", a message field names its message.
const char* const cMessages[] = {
    "BoardConfig: 1 board_config string",
    "BoardConfigStatus: 1 vendor_version string",
    "ServicesStatus: 1 services repeated ServiceStatus",
    "ServiceStatus: 1 service_id string, 2 nuv_version uint64, 3 vendor_version string, 4 cached bool",
    "InstallServiceRequest: 1 url string, 2 service_id string, 3 provider_id string, 4 nuv_version uint64, "
    "5 vendor_version string, 6 description string, 7 sha256 bytes, 8 sha512 bytes, 9 size uint64",
    "RestoreServiceRequest: 1 service_id string",
    "RemoveServiceRequest: 1 service_id string",
    "RunInstanceRequest: 1 service_id string, 2 subject_id string, 3 num_instances uint64",
    "RunInstancesRequest: 1 instances repeated RunInstanceRequest",
    "InstanceIdent: 1 service_id string, 2 subject_id string, 3 instance int64",
    "InstanceStateRequest: 1 instance InstanceIdent, 2 default bool",
    "StateAcceptance: 1 instance InstanceIdent, 2 state_checksum string, 3 result string, 4 reason string",
    "InstanceState: 1 instance InstanceIdent, 2 state_checksum string, 3 state bytes",
    "NewInstanceState: 1 state InstanceState",
    "OverrideEnvVarsRequest: 1 env_vars repeated OverrideInstanceEnvVar",
    "OverrideInstanceEnvVar: 1 instance InstanceIdent, 2 vars repeated EnvVarInfo",
    "EnvVarInfo: 1 var_id string, 2 variable string, 3 ttl Timestamp",
    "OverrideEnvVarStatus: 1 env_vars_status repeated EnvVarInstanceStatus",
    "EnvVarInstanceStatus: 1 instance InstanceIdent, 2 vars_status repeated EnvVarStatus",
    "EnvVarStatus: 1 var_id string, 2 error string",
    "LayersStatus: 1 layers repeated LayerStatus",
    "LayerStatus: 1 layer_id string, 2 nuv_version uint64, 3 vendor_version string, 4 digest string, 5 cached bool",
    "InstallLayerRequest: 1 url string, 2 layer_id string, 3 nuv_version uint64, 4 vendor_version string, "
    "5 digest string, 6 description string, 7 sha256 bytes, 8 sha512 bytes, 9 size uint64",
    "RemoveLayerRequest: 1 digest string",
    "RestoreLayerRequest: 1 digest string",
    "SMNotifications: 1 monitoring Monitoring, 2 alert Alert, 3 instance_state_request InstanceStateRequest, "
    "4 new_instance_state NewInstanceState, 5 log LogData, 6 run_instances_status RunInstancesStatus, "
    "7 update_instances_status UpdateInstancesStatus",
    "Monitoring: 1 timestamp Timestamp, 2 system_monitoring SystemMonitoring, "
    "3 instance_monitoring repeated InstanceMonitoring",
    "SystemMonitoring: 1 ram uint64, 2 cpu uint64, 3 used_disk uint64, 4 in_traffic uint64, 5 out_traffic uint64",
    "InstanceMonitoring: 1 instance InstanceIdent, 2 ram uint64, 3 cpu uint64, 4 used_disk uint64, "
    "5 in_traffic uint64, 6 out_traffic uint64",
    "Alert: 1 timestamp Timestamp, 2 tag string, 3 system_quota_alert SystemQuotaAlert, "
    "4 instance_quota_alert InstanceQuotaAlert, 5 resource_validate_alert ResourceValidateAlert, "
    "6 device_allocate_alert DeviceAllocateAlert, 7 system_alert SystemAlert, 8 core_alert CoreAlert, "
    "9 instance_alert InstanceAlert",
    "SystemQuotaAlert: 1 parameter string, 2 value uint64",
    "InstanceQuotaAlert: 1 instance InstanceIdent, 2 parameter string, 3 value uint64",
    "DeviceAllocateAlert: 1 instance InstanceIdent, 2 device string, 3 message string",
    "ResourceValidateAlert: 1 errors repeated ResourceValidateErrors",
    "ResourceValidateErrors: 1 name string, 2 errorMsg repeated string",
    "SystemAlert: 1 message string",
    "CoreAlert: 1 core_component string, 2 message string",
    "InstanceAlert: 1 instance InstanceIdent, 2 nuv_version uint64, 3 message string",
    "ErrorInfo: 1 NuvCode int32, 2 ExitCode int32, 3 message string",
    "ServiceError: 1 service_id string, 2 nuv_version uint64, 3 error_info ErrorInfo",
    "InstanceStatus: 1 instance InstanceIdent, 2 nuv_version uint64, 3 state_checksum string, 4 run_state string, "
    "5 error_info ErrorInfo",
    "UpdateInstancesStatus: 1 instances repeated InstanceStatus",
    "RunInstancesStatus: 1 unit_subjects repeated string, 2 instances repeated InstanceStatus, "
    "3 error_services repeated ServiceError",
    "SystemLogRequest: 1 log_id string, 2 from Timestamp, 3 till Timestamp",
    "InstanceLogRequest: 1 log_id string, 2 instance InstanceIdent, 3 from Timestamp, 4 till Timestamp",
    "LogData: 1 log_id string, 2 part_count uint64, 3 part uint64, 4 data bytes, 5 error string",
};

// Builds the same "Message: number name type, ..." text as cMessages from the live descriptor,
// with fields in declaration order. For example, RemoveLayerRequest gives "RemoveLayerRequest: 1
// digest string".
std::string describe(const google::protobuf::Descriptor* msg)
{
    std::ostringstream out;
    out << msg->name() << ":";
    for (int i = 0; i < msg->field_count(); ++i) {
        const auto* f = msg->field(i);
        // A space comes before the first field and ", " before every later one, so a message with
        // no fields prints as just "Name:".
        out << (i == 0 ? " " : ", ") << f->number() << " " << f->name() << " ";
        if (f->is_repeated()) {
            out << "repeated ";
        }
        // Message fields print the message's short name, so Timestamp is not qualified here; the
        // Methods test checks its full name separately.
        out << (f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name() : f->type_name());
    }
    return out.str();
}

TEST(SMAPI, MessagesAndFields)
{
    EXPECT_EQ(file()->package(), "servicemanager.v2");
    EXPECT_EQ(file()->name(), "servicemanager/v2/servicemanager.proto");
    // This count check means no top-level message can exist in the file without a matching row in
    // cMessages.
    ASSERT_EQ(file()->message_type_count(), static_cast<int>(std::size(cMessages)));
    for (const char* want : cMessages) {
        // The message name is the text before the first ':' in the expected row.
        std::string name(want, std::string_view(want).find(':'));
        const auto* msg = file()->FindMessageTypeByName(name);
        ASSERT_NE(msg, nullptr) << name;
        EXPECT_EQ(describe(msg), want);
    }

    // The two choice groups.
    const auto* notification = pb::SMNotifications::descriptor()->FindOneofByName("SMNotification");
    ASSERT_NE(notification, nullptr);
    EXPECT_EQ(notification->field_count(), 7);
    const auto* payload = pb::Alert::descriptor()->FindOneofByName("Payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->field_count(), 7);
    // The tag sits outside the Payload oneof, so setting a payload never clears the tag.
    EXPECT_EQ(pb::Alert::descriptor()->FindFieldByName("tag")->containing_oneof(), nullptr);
}

// Methods are matched by position, so the order of cases must follow the order of the methods in
// the proto file.
TEST(SMAPI, Methods)
{
    struct Case {
        const char* name;
        const char* request;
        const char* answer;
    };
    const Case cases[] = {
        {"GetBoardConfigStatus", "Empty", "BoardConfigStatus"},
        {"CheckBoardConfig", "BoardConfig", "Empty"},
        {"SetBoardConfig", "BoardConfig", "Empty"},
        {"GetServicesStatus", "Empty", "ServicesStatus"},
        {"InstallService", "InstallServiceRequest", "Empty"},
        {"RestoreService", "RestoreServiceRequest", "Empty"},
        {"RemoveService", "RemoveServiceRequest", "Empty"},
        {"RunInstances", "RunInstancesRequest", "Empty"},
        {"InstanceStateAcceptance", "StateAcceptance", "Empty"},
        {"SetInstanceState", "InstanceState", "Empty"},
        {"OverrideEnvVars", "OverrideEnvVarsRequest", "OverrideEnvVarStatus"},
        {"GetLayersStatus", "Empty", "LayersStatus"},
        {"InstallLayer", "InstallLayerRequest", "Empty"},
        {"RemoveLayer", "RemoveLayerRequest", "Empty"},
        {"RestoreLayer", "RestoreLayerRequest", "Empty"},
        {"SubscribeSMNotifications", "Empty", "SMNotifications"},
        {"GetSystemLog", "SystemLogRequest", "Empty"},
        {"GetInstanceLog", "InstanceLogRequest", "Empty"},
        {"GetInstanceCrashLog", "InstanceLogRequest", "Empty"},
    };
    const auto* service = file()->FindServiceByName("SMService");
    ASSERT_NE(service, nullptr);
    // This count check comes before indexing, so cases[i] never reads past the table.
    ASSERT_EQ(service->method_count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < service->method_count(); ++i) {
        const auto* m = service->method(i);
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m->name(), c.name);
        EXPECT_EQ(m->input_type()->name(), c.request);
        EXPECT_EQ(m->output_type()->name(), c.answer);
        // SubscribeSMNotifications is the only server-streaming method; all the others return a
        // single answer.
        EXPECT_EQ(m->server_streaming(), m->name() == "SubscribeSMNotifications");
        EXPECT_FALSE(m->client_streaming());
    }
    EXPECT_EQ(pb::SMService::service_full_name(), std::string("servicemanager.v2.SMService"));
    // describe and the table above use short names only, so the full names of Timestamp and
    // InstanceLogRequest are pinned here to rule out same-named types from other packages.
    const auto* ts = pb::EnvVarInfo::descriptor()->FindFieldByName("ttl")->message_type();
    EXPECT_EQ(ts->full_name(), "google.protobuf.Timestamp");
    EXPECT_EQ(service->FindMethodByName("GetInstanceLog")->input_type()->full_name(),
        "servicemanager.v2.InstanceLogRequest");
}

} // namespace
