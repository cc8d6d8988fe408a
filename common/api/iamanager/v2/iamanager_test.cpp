// Wire form of the IAM API: what another implementation of the service must agree on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/protofields.hpp"

#include "iamanager/v2/iamanagerprotected.grpc.pb.h"
#include "iamanager/v2/iamanagerpublic.grpc.pb.h"

namespace {

namespace pb = iamanager::v2;
using google::protobuf::FieldDescriptor;
using nuv::testing::ProtoField;

// An unset proto3 string or bytes field is left out, so a request that sets only its type is the
// type field and nothing more.
TEST(IAMAPI, EmptyIssuerAndSerialAreNotWritten)
{
    pb::GetCertRequest req;
    req.set_type("online");
    // Field 1, length 6, "online": nothing else.
    EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x06online", 8));

    // The issuer holds a zero byte. The two-argument std::string keeps it, and the bytes field
    // carries both bytes.
    req.set_issuer(std::string("\x30\x00", 2));
    req.set_serial("FF");
    // 16 bytes = 8 for the type, then 4 for the issuer (tag 0x12, length 2, two bytes), then 4 for
    // the serial (tag 0x1a, length 2, "FF"). The literal is split before "FF" because otherwise
    // the hex escape \x02 would swallow the letters F and F as more hex digits.
    EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x06online\x12\x02\x30\x00\x1a\x02"
                                                   "FF",
                                           16));
}

TEST(IAMAPI, FieldNumbersAndTypes)
{
    // Rows without a fifth value are single fields. The rows ending in true are the repeated ones,
    // including the permissions map.
    const ProtoField cases[] = {
        {pb::InstanceIdent::descriptor(), "service_id", 1, FieldDescriptor::TYPE_STRING},
        {pb::InstanceIdent::descriptor(), "subject_id", 2, FieldDescriptor::TYPE_STRING},
        {pb::InstanceIdent::descriptor(), "instance", 3, FieldDescriptor::TYPE_INT64},
        {pb::Subjects::descriptor(), "subjects", 1, FieldDescriptor::TYPE_STRING, true},
        {pb::Permissions::descriptor(), "permissions", 1, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::SystemInfo::descriptor(), "system_id", 1, FieldDescriptor::TYPE_STRING},
        {pb::SystemInfo::descriptor(), "board_model", 2, FieldDescriptor::TYPE_STRING},
        {pb::CertTypes::descriptor(), "types", 1, FieldDescriptor::TYPE_STRING, true},
        {pb::GetCertRequest::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::GetCertRequest::descriptor(), "issuer", 2, FieldDescriptor::TYPE_BYTES},
        {pb::GetCertRequest::descriptor(), "serial", 3, FieldDescriptor::TYPE_STRING},
        {pb::GetCertResponse::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::GetCertResponse::descriptor(), "cert_url", 2, FieldDescriptor::TYPE_STRING},
        {pb::GetCertResponse::descriptor(), "key_url", 3, FieldDescriptor::TYPE_STRING},
        {pb::PermissionsRequest::descriptor(), "secret", 1, FieldDescriptor::TYPE_STRING},
        {pb::PermissionsRequest::descriptor(), "functional_server_id", 2, FieldDescriptor::TYPE_STRING},
        {pb::PermissionsResponse::descriptor(), "instance", 1, FieldDescriptor::TYPE_MESSAGE},
        {pb::PermissionsResponse::descriptor(), "permissions", 2, FieldDescriptor::TYPE_MESSAGE},
        {pb::APIVersion::descriptor(), "version", 1, FieldDescriptor::TYPE_UINT64},
        {pb::ClearRequest::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::SetOwnerRequest::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::SetOwnerRequest::descriptor(), "password", 2, FieldDescriptor::TYPE_STRING},
        {pb::CreateKeyRequest::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::CreateKeyRequest::descriptor(), "password", 2, FieldDescriptor::TYPE_STRING},
        {pb::CreateKeyResponse::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::CreateKeyResponse::descriptor(), "csr", 2, FieldDescriptor::TYPE_STRING},
        {pb::ApplyCertRequest::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::ApplyCertRequest::descriptor(), "cert", 2, FieldDescriptor::TYPE_STRING},
        {pb::ApplyCertResponse::descriptor(), "type", 1, FieldDescriptor::TYPE_STRING},
        {pb::ApplyCertResponse::descriptor(), "cert_url", 2, FieldDescriptor::TYPE_STRING},
        {pb::RegisterInstanceRequest::descriptor(), "instance", 1, FieldDescriptor::TYPE_MESSAGE},
        {pb::RegisterInstanceRequest::descriptor(), "permissions", 2, FieldDescriptor::TYPE_MESSAGE, true},
        {pb::RegisterInstanceResponse::descriptor(), "secret", 1, FieldDescriptor::TYPE_STRING},
        {pb::UnregisterInstanceRequest::descriptor(), "instance", 1, FieldDescriptor::TYPE_MESSAGE},
        {pb::EncryptDiskRequest::descriptor(), "password", 1, FieldDescriptor::TYPE_STRING},
    };
    nuv::testing::ExpectProtoFields(cases);
    // Every listed message must be in the iamanager.v2 package, because the package name is part
    // of the full names that peers use on the wire.
    for (const auto& c : cases) {
        EXPECT_EQ(c.msg->file()->package(), "iamanager.v2") << c.msg->full_name();
    }

    // Maps: entries with key 1 and value 2.
    const auto* entry = pb::RegisterInstanceRequest::descriptor()->FindFieldByName("permissions")->message_type();
    // A proto map is carried as a repeated entry message that protoc creates, so the map's field
    // numbers are checked through that entry type.
    ASSERT_TRUE(entry->options().map_entry());
    EXPECT_EQ(entry->FindFieldByName("key")->number(), 1);
    // The value is checked by its message type, so a map of any other message fails here even if
    // the field number stays the same.
    EXPECT_EQ(entry->FindFieldByName("value")->message_type(), pb::Permissions::descriptor());
}

// Methods are compared by position, so this test fails if methods in the proto file are reordered,
// not only if they are renamed.
TEST(IAMAPI, MethodNames)
{
    struct Case {
        const google::protobuf::ServiceDescriptor* service;
        std::vector<std::string> methods;
    };
    // Each service is found through the file of a message declared with it. If the service is not
    // in that file, FindServiceByName returns null, which the first check in the loop catches.
    const Case cases[] = {
        {pb::SystemInfo::descriptor()->file()->FindServiceByName("IAMPublicService"),
            {"GetSystemInfo", "GetCertTypes", "GetCert", "GetPermissions", "GetAPIVersion", "GetSubjects",
                "SubscribeSubjectsChanged"}},
        {pb::ClearRequest::descriptor()->file()->FindServiceByName("IAMProtectedService"),
            {"SetOwner", "Clear", "CreateKey", "ApplyCert", "EncryptDisk", "FinishProvisioning", "RegisterInstance",
                "UnregisterInstance"}},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.service, nullptr);
        // This count check comes before indexing, so c.methods[i] never reads past the expected
        // list.
        ASSERT_EQ(c.service->method_count(), static_cast<int>(c.methods.size()));
        for (int i = 0; i < c.service->method_count(); ++i) {
            const auto* m = c.service->method(i);
            EXPECT_EQ(m->name(), c.methods[static_cast<size_t>(i)]);
            // Only SubscribeSubjectsChanged streams from the server; every other method returns
            // one reply.
            EXPECT_EQ(m->server_streaming(), m->name() == "SubscribeSubjectsChanged") << m->name();
            EXPECT_FALSE(m->client_streaming());
        }
    }
    EXPECT_EQ(pb::IAMPublicService::service_full_name(), std::string("iamanager.v2.IAMPublicService"));
    EXPECT_EQ(pb::IAMProtectedService::service_full_name(), std::string("iamanager.v2.IAMProtectedService"));
}

} // namespace
