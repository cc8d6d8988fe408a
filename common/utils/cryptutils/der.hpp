// A small DER reader: the few ASN.1 forms the certificate and CMS code reads
// where OpenSSL's high-level API hides the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::cryptutils::der {

enum class Class : uint8_t { Universal = 0, Application = 1, Context = 2, Private = 3 };

// Universal tag numbers.
inline constexpr uint32_t cTagInteger = 2;
inline constexpr uint32_t cTagOctetString = 4;
inline constexpr uint32_t cTagNull = 5;
inline constexpr uint32_t cTagOID = 6;
inline constexpr uint32_t cTagSequence = 16;
inline constexpr uint32_t cTagSet = 17;

// One element: its identifier, its content and the whole encoding (header and
// content), both views into the reader's input.
struct Element {
    Class cls = Class::Universal;
    bool constructed = false;
    uint32_t tag = 0;
    std::span<const uint8_t> content;
    std::span<const uint8_t> raw;

    bool Is(Class c, uint32_t t) const { return cls == c && tag == t; }
    bool IsUniversal(uint32_t t) const { return Is(Class::Universal, t); }
};

// Reads the elements of one level in order. Only definite, minimally encoded
// lengths are accepted, as DER requires.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : mData(data) {}

    bool Empty() const { return mPos >= mData.size(); }
    // The bytes not read yet.
    std::span<const uint8_t> Rest() const { return mData.subspan(mPos); }

    // The next element, whatever it is.
    nuverrors::Result<Element> Next();
    // The next element, which must be a universal one of the tag (constructed
    // for SEQUENCE and SET, primitive otherwise).
    nuverrors::Result<Element> Expect(uint32_t universalTag);
    // The next element when it has this class and tag; nothing (and no read) otherwise.
    nuverrors::Result<std::optional<Element>> Optional(Class cls, uint32_t tag);

private:
    std::span<const uint8_t> mData;
    size_t mPos = 0;
};

// Exactly one element in data, nothing after it.
nuverrors::Result<Element> ParseSingle(std::span<const uint8_t> data);

// Content of a primitive INTEGER as upper-case hexadecimal digits without
// prefix or leading zeros ("0" for zero), with a leading minus when negative.
nuverrors::Result<std::string> IntegerHex(const Element& el);

// Content of an OBJECT IDENTIFIER in dotted form ("1.2.840.113549.1.7.3").
nuverrors::Result<std::string> ObjectIdentifier(const Element& el);

// The encoding of one element with this identifier and content.
std::vector<uint8_t> Encode(Class cls, bool constructed, uint32_t tag, std::span<const uint8_t> content);

} // namespace nuv::cryptutils::der
