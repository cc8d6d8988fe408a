// The DER reader: every element it reads is re-encoded to the very bytes it was
// read from (DER has one encoding per value), OpenSSL reads the same header from
// them, and INTEGER and OBJECT IDENTIFIER contents read as OpenSSL reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "common/utils/cryptutils/der.hpp"
#include "fuzzcheck.hpp"

namespace der = nuv::cryptutils::der;
using fuzzcheck::Check;
using fuzzcheck::Hex;

namespace {

// Caps how far walk descends into nested constructed elements. A deeper element is still read and
// checked, but its content is not walked, so the recursion stays bounded.
constexpr int cMaxDepth = 24;

// OpenSSL's value of a primitive INTEGER, in IntegerHex's form; empty when it refuses.
std::string opensslIntegerHex(std::span<const uint8_t> raw)
{
    const unsigned char* p = raw.data();
    // raw is the whole encoding, identifier and length included, because d2i reads the full
    // element and not just its content.
    ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(raw.size()));
    if (i == nullptr) {
        ERR_clear_error();
        return {};
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(i, nullptr);
    ASN1_INTEGER_free(i);
    char* text = BN_bn2hex(bn);
    BN_free(bn);
    std::string hex = text;
    OPENSSL_free(text);
    // The hex is normalised to IntegerHex's form: the sign is kept and leading zeros are stripped.
    // For example "-0A" gives "-A", and "00" gives "0".
    bool negative = hex.starts_with('-');
    auto digits = hex.substr(negative ? 1 : 0);
    auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    return negative ? "-" + digits : digits;
}

// OpenSSL's dotted form of an OBJECT IDENTIFIER; empty when it refuses.
std::string opensslOID(std::span<const uint8_t> raw)
{
    const unsigned char* p = raw.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(raw.size()));
    if (obj == nullptr) {
        ERR_clear_error();
        return {};
    }
    // With no buffer the call only returns the text length. The buffer then gets one byte more for
    // the terminator and is trimmed back. The last argument 1 asks for numeric dotted form rather
    // than a name.
    int n = OBJ_obj2txt(nullptr, 0, obj, 1);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        OBJ_obj2txt(out.data(), n + 1, obj, 1);
        out.resize(static_cast<size_t>(n));
    }
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    return out;
}

void checkElement(const der::Element& el, std::span<const uint8_t> at)
{
    // at is the reader's rest taken just before Next, so the element must begin exactly there.
    Check(el.raw.data() == at.data(), "an element does not start where the reader stood");
    Check(el.content.data() + el.content.size() == el.raw.data() + el.raw.size(),
        "an element's content does not end its encoding");
    // DER has one encoding per value, so re-encoding the parsed class, form, tag and content must
    // give back raw byte for byte.
    auto again = der::Encode(el.cls, el.constructed, el.tag, el.content);
    Check(std::equal(again.begin(), again.end(), el.raw.begin(), el.raw.end()),
        [&] { return "re-encoding differs: read " + Hex(el.raw) + ", wrote " + Hex(again); });

    // OpenSSL reads the same identifier and length (its tag numbers stop below 2^24).
    if (el.tag < (1U << 24)) {
        const unsigned char* p = el.raw.data();
        long len = 0;
        int tag = 0;
        int cls = 0;
        // In ASN1_get_object's result, 0x80 is an error, 0x20 is constructed and 0x01 is an
        // indefinite length. The class it returns sits in the identifier's top two bits, hence the
        // shift by 6.
        int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(el.raw.size()));
        ERR_clear_error();
        Check(r != 0x80, [&] { return "OpenSSL refuses an element the reader took: " + Hex(el.raw); });
        Check((r & 0x01) == 0 && static_cast<uint32_t>(tag) == el.tag && cls == (static_cast<int>(el.cls) << 6)
                  && ((r & 0x20) != 0) == el.constructed && static_cast<size_t>(len) == el.content.size()
                  && p == el.content.data(),
            [&] { return "OpenSSL reads another header: " + Hex(el.raw); });
    }

    if (el.IsUniversal(der::cTagInteger) && !el.constructed) {
        auto ours = der::IntegerHex(el);
        auto theirs = opensslIntegerHex(el.raw);
        // Both sides must accept or both refuse. When both accept, the hex must match.
        Check(ours.has_value() == !theirs.empty(), [&] { return "INTEGER accepted by one side only: " + Hex(el.raw); });
        Check(!ours || *ours == theirs,
            [&] { return "INTEGER " + Hex(el.raw) + " reads " + (ours ? *ours : "") + ", OpenSSL " + theirs; });
    }
    if (el.IsUniversal(der::cTagOID) && !el.constructed) {
        auto ours = der::ObjectIdentifier(el);
        auto theirs = opensslOID(el.raw);
        if (ours) {
            Check(*ours == theirs, [&] { return "OID " + Hex(el.raw) + " reads " + *ours + ", OpenSSL " + theirs; });
        } else {
            // Only a component beyond 64 bits is ours to refuse alone.
            Check(theirs.empty() || ours.error().Text() == "der: object identifier component too large",
                [&] { return "OID refused (" + ours.error().Text() + ") that OpenSSL reads as " + theirs; });
        }
    }
}

// Reads elements one after another until the data ends or a read fails. Each one is checked, and
// constructed contents are walked one level deeper.
void walk(std::span<const uint8_t> data, int depth)
{
    der::Reader r(data);
    while (!r.Empty()) {
        auto at = r.Rest();
        auto el = r.Next();
        if (!el) {
            // A failed Next must leave the reader where it stood.
            Check(r.Rest().data() == at.data(), "a failed read moved the reader");
            return;
        }
        checkElement(*el, at);
        Check(r.Rest().data() == at.data() + el->raw.size(), "the reader did not move past the element");

        // A look for another class or tag leaves the reader where it was.
        der::Reader peek(at);
        // Optional's outer value means no error and its inner value means found. A differing tag
        // must yield an empty inner value without moving peek.
        auto other = peek.Optional(el->cls, el->tag + 1);
        Check(other.has_value() && !other->has_value() && peek.Rest().data() == at.data(),
            "Optional of another tag took an element");
        // This reuses peek, which works only because the previous call did not advance it.
        auto same = peek.Optional(el->cls, el->tag);
        Check(same.has_value() && same->has_value() && (*same)->raw.data() == el->raw.data(),
            "Optional of the element's own tag did not take it");

        if (el->constructed && depth < cMaxDepth) {
            walk(el->content, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    walk(in, 0);

    der::Reader r(in);
    auto first = r.Next();
    auto single = der::ParseSingle(in);
    // A separate reader takes one element from the whole input. For example, with two elements
    // back to back the first read succeeds but r is not empty, so ParseSingle must fail.
    Check(single.has_value() == (first.has_value() && r.Empty()), "ParseSingle disagrees with one read");
    return 0;
}
