/*
 * Builds PKCS#11-style attributes: NewAttribute turns a bool, integer, byte, string or Date value
 * into the raw bytes stored with its type, and AttributeUint reads such bytes back as an integer.
 * AttributeSet holds at most one attribute per type; Set replaces, AddIfNotPresent keeps what is
 * already there, Get looks one up, ToSlice copies them out and String prints them by name in hex.
 * The two NewAttributeSetWith functions start a set from an id and a label and refuse one that is
 * absent.
 */
#include "pkcs11store/attributes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace nuv::pkcs11store {

namespace {

// CK_ULONG as the platform holds it.
using ULong = unsigned long;

// Host byte order and the width of unsigned long, which is 8 bytes on LP64 Linux and 4 on Windows.
Bytes ulongBytes(ULong v)
{
    Bytes out(sizeof(ULong));
    std::memcpy(out.data(), &v, sizeof(v));
    return out;
}

struct TypeName {
    AttributeType type;
    std::string_view name;
};

// Scanned front to back by attributeTypeString for String's output, so entry order does not
// matter.
constexpr TypeName cTypeNames[] = {
    {0x000, "CkaClass"},
    {0x001, "CkaToken"},
    {0x002, "CkaPrivate"},
    {0x003, "CkaLabel"},
    {0x010, "CkaApplication"},
    {0x011, "CkaValue"},
    {0x012, "CkaObjectId"},
    {0x080, "CkaCertificateType"},
    {0x081, "CkaIssuer"},
    {0x082, "CkaSerialNumber"},
    {0x083, "CkaAcIssuer"},
    {0x084, "CkaOwner"},
    {0x085, "CkaAttrTypes"},
    {0x086, "CkaTrusted"},
    {0x087, "CkaCertificateCategory"},
    {0x088, "CkaJavaMIDPSecurityDomain"},
    {0x089, "CkaUrl"},
    {0x08A, "CkaHashOfSubjectPublicKey"},
    {0x08B, "CkaHashOfIssuerPublicKey"},
    {0x08C, "CkaNameHashAlgorithm"},
    {0x090, "CkaCheckValue"},
    {0x100, "CkaKeyType"},
    {0x101, "CkaSubject"},
    {0x102, "CkaId"},
    {0x103, "CkaSensitive"},
    {0x104, "CkaEncrypt"},
    {0x105, "CkaDecrypt"},
    {0x106, "CkaWrap"},
    {0x107, "CkaUnwrap"},
    {0x108, "CkaSign"},
    {0x109, "CkaSignRecover"},
    {0x10A, "CkaVerify"},
    {0x10B, "CkaVerifyRecover"},
    {0x10C, "CkaDerive"},
    {0x110, "CkaStartDate"},
    {0x111, "CkaEndDate"},
    {0x120, "CkaModulus"},
    {0x121, "CkaModulusBits"},
    {0x122, "CkaPublicExponent"},
    {0x123, "CkaPrivateExponent"},
    {0x124, "CkaPrime1"},
    {0x125, "CkaPrime2"},
    {0x126, "CkaExponent1"},
    {0x127, "CkaExponent2"},
    {0x128, "CkaCoefficient"},
    {0x129, "CkaPublicKeyInfo"},
    {0x130, "CkaPrime"},
    {0x131, "CkaSubprime"},
    {0x132, "CkaBase"},
    {0x133, "CkaPrimeBits"},
    {0x134, "CkaSubprimeBits"},
    {0x160, "CkaValueBits"},
    {0x161, "CkaValueLen"},
    {0x162, "CkaExtractable"},
    {0x163, "CkaLocal"},
    {0x164, "CkaNeverExtractable"},
    {0x165, "CkaAlwaysSensitive"},
    {0x166, "CkaKeyGenMechanism"},
    {0x170, "CkaModifiable"},
    {0x171, "CkaCopyable"},
    {0x172, "CkaDestroyable"},
    {0x180, "CkaEcParams"},
    {0x181, "CkaEcPoint"},
    {0x200, "CkaSecondaryAuth"},
    {0x201, "CkaAuthPinFlags"},
    {0x202, "CkaAlwaysAuthenticate"},
    {0x210, "CkaWrapWithTrusted"},
    {0x220, "CkaOtpFormat"},
    {0x221, "CkaOtpLength"},
    {0x222, "CkaOtpTimeInterval"},
    {0x223, "CkaOtpUserFriendlyMode"},
    {0x224, "CkaOtpChallengeRequirement"},
    {0x225, "CkaOtpTimeRequirement"},
    {0x226, "CkaOtpCounterRequirement"},
    {0x227, "CkaOtpPinRequirement"},
    {0x22A, "CkaOtpUserIdentifier"},
    {0x22B, "CkaOtpServiceIdentifier"},
    {0x22C, "CkaOtpServiceLogo"},
    {0x22D, "CkaOtpServiceLogoType"},
    {0x22E, "CkaOtpCounter"},
    {0x22F, "CkaOtpTime"},
    {0x250, "CkaGOSTR3410Params"},
    {0x251, "CkaGOSTR3411Params"},
    {0x252, "CkaGOST28147Params"},
    {0x300, "CkaHwFeatureType"},
    {0x301, "CkaResetOnInit"},
    {0x302, "CkaHasReset"},
    {0x400, "CkaPixelX"},
    {0x401, "CkaPixelY"},
    {0x402, "CkaResolution"},
    {0x403, "CkaCharRows"},
    {0x404, "CkaCharColumns"},
    {0x405, "CkaColor"},
    {0x406, "CkaBitsPerPixel"},
    {0x480, "CkaCharSets"},
    {0x481, "CkaEncodingMethods"},
    {0x482, "CkaMimeTypes"},
    {0x500, "CkaMechanismType"},
    {0x501, "CkaRequiredCmsAttributes"},
    {0x502, "CkaDefaultCmsAttributes"},
    {0x503, "CkaSupportedCmsAttributes"},
    {0x40000000, "ckfArrayAttribute"},
    {0x40000211, "CkaWrapTemplate"},
    {0x40000212, "CkaUnwrapTemplate"},
    {0x40000600, "CkaAllowedMechanisms"},
};

// Same codes as the CkaId and CkaLabel entries of the table.
constexpr AttributeType cCkaID = 0x102;
constexpr AttributeType cCkaLabel = 0x003;

// The caller's source location is the default, so the error points at the call site rather than at
// this helper.
nuverrors::Error nilError(std::string_view what, std::source_location loc = std::source_location::current())
{
    return nuverrors::Errorf(loc, "{} cannot be nil", what);
}

} // namespace

Attribute NewAttribute(AttributeType type, const AttributeValue& value)
{
    Attribute attr {type, {}};
    std::visit(
        [&attr](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                // A bool is stored as the single byte 0 or 1.
                attr.value = {static_cast<uint8_t>(v ? 1 : 0)};
            } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
                // Signed and unsigned both go through ULong, so an int64_t of -1 becomes all-ones
                // bytes.
                attr.value = ulongBytes(static_cast<ULong>(v));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                attr.value = v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Raw characters with no terminator.
                attr.value.assign(v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, Date>) {
                // A Date is stored as its raw object bytes.
                attr.value.resize(sizeof(Date));
                std::memcpy(attr.value.data(), &v, sizeof(Date));
            }
        },
        value);
    return attr;
}

uint64_t AttributeUint(const Bytes& value)
{
    ULong v = 0;
    if (!value.empty()) {
        // Copies at most sizeof(ULong) bytes into a zeroed value, so an empty input gives 0 and
        // extra bytes are ignored; on a little-endian host the single byte 05 reads as 5.
        std::memcpy(&v, value.data(), std::min(value.size(), sizeof(v)));
    }
    return v;
}

std::string_view attributeTypeString(AttributeType type)
{
    for (const auto& entry : cTypeNames) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    // Any code missing from the table prints as "Unknown".
    return "Unknown";
}

void AttributeSet::Set(AttributeType type, const AttributeValue& value)
{
    // A later Set for the same type overwrites the earlier value.
    mAttributes.insert_or_assign(type, NewAttribute(type, value));
}

void AttributeSet::AddIfNotPresent(const std::vector<Attribute>& attributes)
{
    for (const auto& attr : attributes) {
        // Existing types are kept; a type repeated within the input keeps its first occurrence.
        mAttributes.try_emplace(attr.type, attr);
    }
}

const Attribute* AttributeSet::Get(AttributeType type) const
{
    auto it = mAttributes.find(type);
    // Null when the set has no attribute of that type.
    return it == mAttributes.end() ? nullptr : &it->second;
}

std::vector<Attribute> AttributeSet::ToSlice() const
{
    std::vector<Attribute> out;
    out.reserve(mAttributes.size());
    for (const auto& [type, attr] : mAttributes) {
        out.push_back(attr);
    }
    return out;
}

std::string AttributeSet::String() const
{
    std::string out;
    for (const auto& [type, attr] : mAttributes) {
        // One line per attribute, its bytes as two hex digits each with no separator; bytes 01 02
        // of CkaId print as "CkaId: 0102".
        fmt::format_to(std::back_inserter(out), "{}: {:02x}\n", attributeTypeString(type), fmt::join(attr.value, ""));
    }
    return out;
}

nuverrors::Result<AttributeSet> NewAttributeSetWithID(const OptionalBytes& id)
{
    // Only an absent id is refused; a present but empty one is stored.
    if (!id) {
        return nilError("id");
    }
    AttributeSet set;
    set.Set(cCkaID, *id);
    return set;
}

nuverrors::Result<AttributeSet> NewAttributeSetWithIDAndLabel(const OptionalBytes& id, const OptionalBytes& label)
{
    // The id is checked first, so with both absent the error names the id.
    NUV_TRY_ASSIGN(auto set, NewAttributeSetWithID(id));
    if (!label) {
        return nilError("label");
    }
    set.Set(cCkaLabel, *label);
    return set;
}

} // namespace nuv::pkcs11store
