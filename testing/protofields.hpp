// The wire contract of a generated API's messages, checked field by field.
#pragma once

#include <span>

#include <google/protobuf/descriptor.h>

namespace nuv::testing {

// What one field of a message must be: its number, its type and whether it repeats.
struct ProtoField {
    const google::protobuf::Descriptor* msg;
    const char* field;
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated = false;
};

// Expects each field to be there as listed; a mismatch names the message and the field.
void ExpectProtoFields(std::span<const ProtoField> fields);

} // namespace nuv::testing
