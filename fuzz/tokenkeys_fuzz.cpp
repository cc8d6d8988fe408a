// The public keys and signatures a PKCS#11 token gives, from the bytes of its
// attributes and answers, against OpenSSL's readings of the same values. The
// first byte picks what the rest is:
//   0: an RSA modulus and exponent: a key is made exactly when the exponent
//      is of 2 to 32 bits and OpenSSL reads the RSAPublicKey of the two, and
//      it is that key.
//   1: a curve and CKA_EC_POINT: a key is made exactly when the curve is one
//      the store supports, the point is one DER OCTET STRING (as OpenSSL reads
//      it, to its last byte) holding an uncompressed point, and OpenSSL reads
//      the key's SubjectPublicKeyInfo; and it is that key.
//   2: a signature of r and s: written as DER that OpenSSL reads back to the
//      same r and s, each INTEGER in its minimal form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/utils/cryptutils/der.hpp"
#include "derkeys.hpp"
#include "fuzzcheck.hpp"
#include "pkcs11store/tokenvalues.hpp"

namespace der = nuv::cryptutils::der;
namespace p11 = nuv::pkcs11store;
using Bytes = std::vector<uint8_t>;
using fuzzcheck::Check;
using fuzzcheck::Hex;

namespace {

void rsa(fuzzcheck::Input& in)
{
    auto e = in.Bytes(in.Byte() % 9);
    auto rest = in.Rest();
    Bytes n(rest.begin(), rest.end());
    auto ours = p11::detail::rsaPublicKey(n, e);

    BIGNUM* bn = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    bool exponentOK = BN_num_bits(bn) <= 32 && !BN_is_zero(bn) && !BN_is_one(bn);
    BN_free(bn);
    if (!exponentOK) {
        Check(!ours && nuv::nuverrors::Is(ours.error(), p11::ErrMalformedRSAKey),
            [&] { return "RSA exponent " + Hex(e) + " is not refused as malformed"; });
        return;
    }
    auto theirs = fuzzcheck::OpenSSLRSAKey(n, e);
    Check(ours.has_value() == (theirs != nullptr), [&] {
        return std::string("an RSA key ") + (ours ? "made" : "refused") + " that OpenSSL reads otherwise: " + Hex(n);
    });
    if (ours) {
        Check(EVP_PKEY_eq(ours->get(), theirs.get()) == 1, "another RSA key than OpenSSL's");
    }
}

struct Curve {
    Bytes oid; // the DER of the namedCurve OID
    size_t fieldBytes;
    bool supported;
};

const std::vector<Curve>& curves()
{
    static const std::vector<Curve> all = {
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01}, 24, false},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21}, 28, true},
        {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32, true},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 48, true},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66, true},
        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x01}, 21, false},
    };
    return all;
}

// The content of one OCTET STRING as OpenSSL reads it, to the last byte.
std::optional<Bytes> opensslOctets(const Bytes& der)
{
    const unsigned char* p = der.data();
    ASN1_OCTET_STRING* s = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    if (s == nullptr) {
        return std::nullopt;
    }
    bool whole = p == der.data() + der.size();
    Bytes out(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    ASN1_OCTET_STRING_free(s);
    return whole ? std::optional(out) : std::nullopt;
}

void ec(fuzzcheck::Input& in)
{
    uint8_t pick = in.Byte();
    Bytes params;
    const Curve* curve = nullptr;
    if (pick < 0xf0) {
        curve = &curves()[pick % curves().size()];
        params = curve->oid;
    } else {
        params = in.Bytes(pick & 0x0f);
        for (const auto& c : curves()) {
            curve = c.oid == params ? &c : curve;
        }
    }
    auto rest = in.Rest();
    Bytes point(rest.begin(), rest.end());
    auto ours = p11::detail::ecPublicKey(params, point);

    if (curve == nullptr || !curve->supported) {
        Check(!ours && nuv::nuverrors::Is(ours.error(), p11::ErrUnsupportedCurve),
            [&] { return "curve " + Hex(params) + " is not refused as unsupported"; });
        return;
    }
    // DER alone: the first byte is that of a primitive OCTET STRING.
    auto octets = !point.empty() && point[0] == 0x04 ? opensslOctets(point) : std::nullopt;
    nuv::cryptutils::PKey theirs;
    if (octets && octets->size() == 1 + 2 * curve->fieldBytes && (*octets)[0] == 0x04) {
        theirs = fuzzcheck::OpenSSLECKey(curve->oid, *octets);
    }
    Check(ours.has_value() == (theirs != nullptr), [&] {
        return std::string("an EC point ") + (ours ? "taken" : "refused (" + ours.error().Text() + ")")
             + " that OpenSSL reads otherwise: " + Hex(point);
    });
    if (ours) {
        Check(EVP_PKEY_eq(ours->get(), theirs.get()) == 1, "another EC key than OpenSSL's");
    }
}

// IntegerHex's form of a non-negative big-endian number.
std::string hexOf(std::span<const uint8_t> be)
{
    std::string hex;
    for (auto b : be) {
        hex += fmt::format("{:02X}", b);
    }
    auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

void signature(std::span<const uint8_t> raw)
{
    Bytes bytes(raw.begin(), raw.end());
    auto ours = p11::detail::marshalDSASignature(bytes);
    if (bytes.empty() || bytes.size() % 2 != 0) {
        Check(!ours && ours.error().Text() == "DSA signature length is invalid from token",
            [&] { return "a signature of " + std::to_string(bytes.size()) + " bytes is not refused"; });
        return;
    }
    Check(ours.has_value(), [&] { return "a signature is not written: " + Hex(bytes); });
    auto half = raw.size() / 2;
    auto seq = der::ParseSingle(*ours);
    Check(seq && seq->IsUniversal(der::cTagSequence) && seq->constructed, "a signature is not one SEQUENCE");
    der::Reader r(seq->content);
    for (auto part : {raw.first(half), raw.subspan(half)}) {
        auto el = r.Next();
        std::optional<std::string> hex;
        if (el && el->IsUniversal(der::cTagInteger)) {
            if (auto h = der::IntegerHex(*el)) {
                hex = *h;
            }
        }
        Check(hex && *hex == hexOf(part),
            [&] { return "a signature's INTEGER is not " + hexOf(part) + ": " + Hex(*ours); });
    }
    Check(r.Empty(), "a signature has more than r and s");

    const unsigned char* p = ours->data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(ours->size()));
    ERR_clear_error();
    Check(sig != nullptr && p == ours->data() + ours->size(), "OpenSSL does not read the signature whole");
    unsigned char* again = nullptr;
    int len = i2d_ECDSA_SIG(sig, &again);
    ECDSA_SIG_free(sig);
    Check(len > 0 && Bytes(again, again + len) == *ours, "OpenSSL writes the signature it read otherwise");
    OPENSSL_free(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    switch (in.Byte() % 3) {
    case 0:
        rsa(in);
        break;
    case 1:
        ec(in);
        break;
    default:
        signature(in.Rest());
        break;
    }
    return 0;
}
