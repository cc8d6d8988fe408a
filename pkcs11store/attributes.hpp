// PKCS#11 attributes: what every search of the key store and every object it
// creates is described by.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::pkcs11store {

using Bytes = std::vector<uint8_t>;
// Ids, labels and the like: an absent value is left out of a search, a present
// empty one is searched for as an empty attribute.
using OptionalBytes = std::optional<Bytes>;

// CK_ATTRIBUTE_TYPE.
using AttributeType = unsigned long;

// CK_DATE: "YYYY", "MM", "DD" as characters.
struct Date {
    char year[4] {};
    char month[2] {};
    char day[2] {};
};

// An empty value (asks the token for the attribute), a boolean, an integer in
// the platform's CK_ULONG form, bytes, text or a date.
using AttributeValue = std::variant<std::monostate, bool, uint64_t, int64_t, Bytes, std::string, Date>;

struct Attribute {
    AttributeType type = 0;
    Bytes value;

    bool operator==(const Attribute&) const = default;
};

Attribute NewAttribute(AttributeType type, const AttributeValue& value);

// The value of an integer attribute read back (CKA_KEY_TYPE): the first
// CK_ULONG's worth of bytes in the platform's order; empty reads as 0.
uint64_t AttributeUint(const Bytes& value);

// "CkaId", "ckfArrayAttribute", or "Unknown".
std::string_view attributeTypeString(AttributeType type);

// At most one attribute per type. No result depends on the iteration order.
class AttributeSet {
public:
    AttributeSet() = default;

    // Replaces any attribute of that type.
    void Set(AttributeType type, const AttributeValue& value);
    // Adds, in order, those whose type is not in the set yet.
    void AddIfNotPresent(const std::vector<Attribute>& attributes);
    AttributeSet Copy() const { return *this; }
    void cloneFrom(const AttributeSet& other) { mAttributes = other.mAttributes; }
    void Unset(AttributeType type) { mAttributes.erase(type); }

    bool Has(AttributeType type) const { return mAttributes.contains(type); }
    const Attribute* Get(AttributeType type) const;
    size_t Size() const { return mAttributes.size(); }

    // The template handed to the token.
    std::vector<Attribute> ToSlice() const;
    // "<name>: <hex>\n" per attribute.
    std::string String() const;

private:
    std::map<AttributeType, Attribute> mAttributes;
};

// "id cannot be nil" without an id.
nuverrors::Result<AttributeSet> NewAttributeSetWithID(const OptionalBytes& id);
// The id is checked before the label.
nuverrors::Result<AttributeSet> NewAttributeSetWithIDAndLabel(const OptionalBytes& id, const OptionalBytes& label);

} // namespace nuv::pkcs11store
