/*
 * Checks the attribute layer. It covers how NewAttribute turns each kind of value into the bytes
 * handed to the token, and how AttributeUint reads an integer back. It checks that Set replaces
 * while AddIfNotPresent keeps, that copies stay independent of their source, and the text form and
 * type names. Last come the id and label checks of the set builders.
 */
#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/attributes.hpp"

namespace nuv::pkcs11store {
namespace {

TEST(Attributes, ValuesInTheTokensForm)
{
    struct Case {
        const char* name;
        AttributeValue value;
        Bytes want;
    };
    // The integer rows expect eight bytes, least significant first, so they hold where CK_ULONG is
    // eight bytes in little-endian order; -1 becomes eight 0xFF bytes.
    const Case cases[] = {
        {"none", std::monostate {}, {}},
        {"true", true, {0x01}},
        {"false", false, {0x00}},
        {"unsigned 1", uint64_t {1}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"signed -1", int64_t {-1}, Bytes(8, 0xFF)},
        {"bytes", Bytes {0xDE, 0xAD}, {0xDE, 0xAD}},
        {"text", std::string("tls"), {'t', 'l', 's'}},
        {"date", Date {{'2', '0', '2', '6'}, {'1', '2'}, {'0', '1'}}, {'2', '0', '2', '6', '1', '2', '0', '1'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NewAttribute(CKA_VALUE, c.value).value, c.want);
    }
    // Only the first eight bytes count, so the trailing 0xFF is ignored; a single byte 0x40 still
    // reads as 0x40.
    EXPECT_EQ(AttributeUint({0x03, 0, 0, 0, 0, 0, 0, 0, 0xFF}), 3u);
    EXPECT_EQ(AttributeUint({0x40}), 0x40u);
    EXPECT_EQ(AttributeUint({}), 0u);
}

TEST(Attributes, SetReplacesAndAddIfNotPresentKeeps)
{
    AttributeSet set;
    set.Set(CKA_ID, Bytes {1});
    set.Set(CKA_ID, Bytes {2});
    // The CKA_ID 3 is dropped because CKA_ID already holds 2; CKA_TOKEN is new and its true is
    // stored as the one byte 0x01.
    set.AddIfNotPresent({NewAttribute(CKA_ID, Bytes {3}), NewAttribute(CKA_TOKEN, true)});
    ASSERT_EQ(set.Size(), 2u);
    EXPECT_EQ(set.Get(CKA_ID)->value, Bytes {2});
    EXPECT_EQ(set.Get(CKA_TOKEN)->value, Bytes {1});

    auto copy = set.Copy();
    copy.Set(CKA_ID, Bytes {9});
    copy.Unset(CKA_TOKEN);
    EXPECT_EQ(set.Get(CKA_ID)->value, Bytes {2});
    EXPECT_TRUE(set.Has(CKA_TOKEN));

    AttributeSet other;
    other.Set(CKA_LABEL, std::string("x"));
    // cloneFrom replaces the whole map rather than merging, so the label that other held before is
    // gone.
    other.cloneFrom(copy);
    EXPECT_FALSE(other.Has(CKA_LABEL));
    EXPECT_EQ(other.ToSlice(), copy.ToSlice());
}

TEST(Attributes, TextForm)
{
    AttributeSet set;
    set.Set(CKA_ID, Bytes {0x01, 0x02});
    EXPECT_EQ(set.String(), "CkaId: 0102\n");

    const std::pair<AttributeType, std::string_view> names[] = {
        {CKA_CLASS, "CkaClass"},
        {CKA_EC_POINT, "CkaEcPoint"},
        {CKA_JAVA_MIDP_SECURITY_DOMAIN, "CkaJavaMIDPSecurityDomain"},
        {CKA_ALLOWED_MECHANISMS, "CkaAllowedMechanisms"},
        {0x40000000, "ckfArrayAttribute"},
        {0x80000001, "Unknown"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(attributeTypeString(type), name) << type;
    }
}

TEST(Attributes, IDAndLabelSets)
{
    auto noID = NewAttributeSetWithID(std::nullopt);
    ASSERT_FALSE(noID);
    EXPECT_EQ(noID.error().Text(), "id cannot be nil");

    // With neither given, the id is the one reported, because it is checked first.
    auto neither = NewAttributeSetWithIDAndLabel(std::nullopt, std::nullopt);
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().Text(), "id cannot be nil");
    auto noLabel = NewAttributeSetWithIDAndLabel(Bytes {1}, std::nullopt);
    ASSERT_FALSE(noLabel);
    EXPECT_EQ(noLabel.error().Text(), "label cannot be nil");

    // Present but empty is a value of its own.
    auto emptyLabel = NewAttributeSetWithIDAndLabel(Bytes {1}, Bytes {});
    ASSERT_TRUE(emptyLabel) << emptyLabel.error().Message();
    ASSERT_TRUE(emptyLabel->Has(CKA_LABEL));
    EXPECT_TRUE(emptyLabel->Get(CKA_LABEL)->value.empty());
}

} // namespace
} // namespace nuv::pkcs11store
