/*
 * Checks each listed field against its message descriptor's number, type and repetition;
 * SCOPED_TRACE puts the message and field name on any failure.
 */
#include "testing/protofields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace nuv::testing {

void ExpectProtoFields(std::span<const ProtoField> fields)
{
    for (const auto& c : fields) {
        SCOPED_TRACE(std::string(c.msg->full_name()) + "." + c.field);
        const auto* field = c.msg->FindFieldByName(c.field);
        // A missing field makes ASSERT return, so the fields listed after it go unchecked.
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), c.number);
        EXPECT_EQ(field->type(), c.type);
        EXPECT_EQ(field->is_repeated(), c.repeated);
    }
}

} // namespace nuv::testing
