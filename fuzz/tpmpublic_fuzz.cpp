// A TPM key's public area and its ECDSA signatures, against a plain reading of
// the TPM's marshalling and OpenSSL's readings of the same key. The first
// byte picks what the rest is:
//   0: the fields of an RSA or an EC public area, written here as TPM2B_PUBLIC:
//      the key read is made exactly when OpenSSL reads the RSAPublicKey (an
//      exponent of 0 read as 65537) or the SubjectPublicKeyInfo of the same
//      values, and is that key; a curve other than the four NIST ones, a
//      coordinate longer than the field, an empty modulus or another type is
//      refused.
//   1: a TPM2B_PUBLIC as received: a key read from it is the one the plain
//      reading of its RSA or EC fields gives.
//   2: r and s of a signature: DER that OpenSSL reads back to the same values.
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

#include "common/tpmkey/publicarea.hpp"
#include "derkeys.hpp"
#include "fuzzcheck.hpp"

namespace cu = nuv::cryptutils;
using Bytes = std::vector<uint8_t>;
using fuzzcheck::Check;
using fuzzcheck::Hex;

namespace {

constexpr uint16_t cAlgRSA = 0x0001;
constexpr uint16_t cAlgECC = 0x0023;
constexpr uint16_t cAlgAES = 0x0006;
constexpr uint16_t cAlgCFB = 0x0043;
constexpr uint16_t cAlgNull = 0x0010;
constexpr uint16_t cAlgSHA256 = 0x000B;

// The fields of an RSA or EC public area that make its key.
struct Area {
    uint16_t type = 0;
    uint32_t exponent = 0;
    uint16_t curve = 0;
    Bytes n; // or x
    Bytes y;
};

void put16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

void put2B(Bytes& out, const Bytes& b)
{
    put16(out, static_cast<uint16_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// TPM2B_PUBLIC with a SHA-256 name, a symmetric key and a scheme picked by shape.
Bytes marshal(const Area& a, uint8_t shape)
{
    Bytes t;
    put16(t, a.type);
    put16(t, cAlgSHA256);
    put32(t, 0x00030072);
    put2B(t, Bytes((shape & 1) != 0 ? 32 : 0, 0x5a));
    if ((shape & 2) != 0) {
        put16(t, cAlgAES), put16(t, 128), put16(t, cAlgCFB);
    } else {
        put16(t, cAlgNull);
    }
    put16(t, cAlgNull); // scheme
    if (a.type == cAlgRSA) {
        put16(t, static_cast<uint16_t>(a.n.size() * 8));
        put32(t, a.exponent);
        put2B(t, a.n);
    } else {
        put16(t, a.curve);
        put16(t, cAlgNull); // kdf
        put2B(t, a.n);
        put2B(t, a.y);
    }
    Bytes out;
    put2B(out, t);
    return out;
}

// The plain reading of the same layout; nothing for what it does not know.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : mB(b) {}
    bool ok() const { return mOK; }
    bool done() const { return mOK && mB.empty(); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    Bytes b2(size_t max)
    {
        size_t n = u16();
        if (!mOK || n > max || n > mB.size()) {
            mOK = false;
            return {};
        }
        Bytes out(mB.begin(), mB.begin() + static_cast<long>(n));
        mB = mB.subspan(n);
        return out;
    }

private:
    uint64_t take(size_t n)
    {
        if (!mOK || mB.size() < n) {
            mOK = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            v = v << 8 | mB[i];
        }
        mB = mB.subspan(n);
        return v;
    }

    std::span<const uint8_t> mB;
    bool mOK = true;
};

// The schemes with a hash as their detail.
bool hashed(uint16_t scheme)
{
    // RSASSA, RSAES (none), RSAPSS, OAEP, ECDSA, ECDH, ECDAA, SM2, ECSCHNORR, MGF1, KDF1s, KDF2
    switch (scheme) {
    case 0x0014:
    case 0x0016:
    case 0x0017:
    case 0x0018:
    case 0x0019:
    case 0x001A:
    case 0x001B:
    case 0x001C:
    case 0x0007:
    case 0x0020:
    case 0x0021:
    case 0x0022:
        return true;
    default:
        return false;
    }
}

std::optional<Area> plainRead(std::span<const uint8_t> blob)
{
    Reader r(blob);
    size_t size = r.u16();
    if (!r.ok() || size != blob.size() - 2) {
        return std::nullopt;
    }
    Area a;
    a.type = r.u16();
    r.u16();
    r.u32();
    r.b2(64);
    if (a.type != cAlgRSA && a.type != cAlgECC) {
        return std::nullopt;
    }
    uint16_t sym = r.u16();
    if (sym != cAlgNull) {
        r.u16(), r.u16(); // key bits and mode (or XOR's hash and KDF)
    }
    uint16_t scheme = r.u16();
    if (scheme != cAlgNull && hashed(scheme)) {
        r.u16();
    } else if (scheme == 0x001A) {
        r.u16(), r.u16(); // ECDAA: hash and count
    }
    if (a.type == cAlgRSA) {
        r.u16();
        a.exponent = r.u32();
        a.n = r.b2(512);
    } else {
        a.curve = r.u16();
        uint16_t kdf = r.u16();
        if (kdf != cAlgNull) {
            r.u16();
        }
        a.n = r.b2(128);
        a.y = r.b2(128);
    }
    return r.done() ? std::optional(a) : std::nullopt;
}

using PKey = cu::PKey;

size_t fieldBytes(uint16_t curve)
{
    switch (curve) {
    case 0x0002:
        return 28;
    case 0x0003:
        return 32;
    case 0x0004:
        return 48;
    case 0x0005:
        return 66;
    default:
        return 0;
    }
}

Bytes curveOID(uint16_t curve)
{
    switch (curve) {
    case 0x0002:
        return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
    case 0x0003:
        return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    case 0x0004:
        return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    default:
        return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    }
}

// OpenSSL's key of the same values; nothing where the area is to be refused.
PKey reference(const Area& a)
{
    if (a.type == cAlgRSA) {
        if (a.n.empty()) {
            return nullptr;
        }
        Bytes e;
        for (uint32_t v = a.exponent == 0 ? 65537 : a.exponent; v != 0; v >>= 8) {
            e.insert(e.begin(), static_cast<uint8_t>(v));
        }
        return fuzzcheck::OpenSSLRSAKey(a.n, e);
    }
    size_t field = fieldBytes(a.curve);
    if (field == 0 || a.n.size() > field || a.y.size() > field) {
        return nullptr;
    }
    Bytes point {0x04};
    point.insert(point.end(), field - a.n.size(), 0);
    point.insert(point.end(), a.n.begin(), a.n.end());
    point.insert(point.end(), field - a.y.size(), 0);
    point.insert(point.end(), a.y.begin(), a.y.end());
    return fuzzcheck::OpenSSLECKey(curveOID(a.curve), point);
}

void fields(fuzzcheck::Input& in)
{
    uint8_t shape = in.Byte();
    Area a;
    a.type = (shape & 0x0c) == 0 ? cAlgRSA : (shape & 0x0c) == 4 ? cAlgECC : static_cast<uint16_t>(0x0008);
    if (a.type == 0x0008) {
        // Another type, laid out as an RSA area: unmarshalled, then refused.
        a.type = (shape & 0x10) != 0 ? static_cast<uint16_t>(0x0025) : static_cast<uint16_t>(0x0008);
        auto blob = marshal({.type = cAlgRSA, .exponent = 0, .curve = 0, .n = {1}, .y = {}}, shape);
        blob[2] = static_cast<uint8_t>(a.type >> 8), blob[3] = static_cast<uint8_t>(a.type);
        auto got = nuv::tpmkey::PublicKeyOfBlob(blob);
        Check(!got, "a public area of another type gives a key");
        return;
    }
    if (a.type == cAlgRSA) {
        auto e = in.Bytes(4);
        a.exponent = (shape & 0x20) != 0 ? 0 : uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
        auto rest = in.Rest();
        a.n.assign(rest.begin(), rest.begin() + static_cast<long>(std::min<size_t>(rest.size(), 512)));
    } else {
        static constexpr uint16_t cCurves[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0020};
        a.curve = cCurves[in.Byte() % 6];
        a.n = in.Bytes(in.Byte() % 80);
        auto rest = in.Rest();
        a.y.assign(rest.begin(), rest.begin() + static_cast<long>(std::min<size_t>(rest.size(), 80)));
    }
    auto blob = marshal(a, shape);
    auto read = plainRead(blob);
    Check(read && read->n == a.n && read->y == a.y, [&] { return "the plain reading misreads " + Hex(blob); });

    auto got = nuv::tpmkey::PublicKeyOfBlob(blob);
    auto want = reference(a);
    Check(got.has_value() == (want != nullptr), [&] {
        return std::string("a public area ") + (got ? "gives a key" : "is refused (" + got.error().Text() + ")")
             + " that OpenSSL reads otherwise: " + Hex(blob);
    });
    if (got) {
        Check(EVP_PKEY_eq(got->get(), want.get()) == 1, [&] { return "another key than OpenSSL's: " + Hex(blob); });
    }
}

void received(std::span<const uint8_t> blob)
{
    auto got = nuv::tpmkey::PublicKeyOfBlob(blob);
    if (!got) {
        return;
    }
    auto read = plainRead(blob);
    Check(read.has_value(), [&] { return "a key from a public area the plain reading refuses: " + Hex(blob); });
    auto want = reference(*read);
    Check(want != nullptr && EVP_PKEY_eq(got->get(), want.get()) == 1,
        [&] { return "another key than the plain reading's: " + Hex(blob); });
}

void signature(fuzzcheck::Input& in)
{
    auto r = in.Bytes(in.Byte() % 80);
    auto rest = in.Rest();
    Bytes s(rest.begin(), rest.end());
    auto der = nuv::tpmkey::ECDSASignatureDER(r, s);
    Check(der.has_value(), "a signature is not written");
    const unsigned char* p = der->data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
    ERR_clear_error();
    Check(sig != nullptr && p == der->data() + der->size(), "OpenSSL does not read the signature whole");
    const BIGNUM* gotR = nullptr;
    const BIGNUM* gotS = nullptr;
    ECDSA_SIG_get0(sig, &gotR, &gotS);
    BIGNUM* wantR = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* wantS = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    bool same = BN_cmp(gotR, wantR) == 0 && BN_cmp(gotS, wantS) == 0;
    BN_free(wantR);
    BN_free(wantS);
    ECDSA_SIG_free(sig);
    Check(same, [&] { return "the signature reads back otherwise: " + Hex(*der); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    switch (in.Byte() % 3) {
    case 0:
        fields(in);
        break;
    case 1:
        received(in.Rest());
        break;
    default:
        signature(in);
        break;
    }
    return 0;
}
