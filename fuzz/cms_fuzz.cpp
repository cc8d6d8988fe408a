// CMS metadata: the container reader, the content decryption and the padding
// check. The first byte picks what the rest is fed to:
//   0: UnmarshallCMS; what it reads, written again as DER, reads the same.
//   1: key, IV and a plaintext that is encrypted without padding: DecryptMessage
//      strips what a plain padding check strips, and agrees with OpenSSL's own
//      padded decryption.
//   2: algorithm, parameters, key and content as received: DecryptMessage fails
//      with the first check that the content breaks, or decrypts as OpenSSL does.
//   3: the padding check alone against a plain one, any block size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/cryptutils/consttime.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "fcrypt/cms.hpp"
#include "aescbc.hpp"
#include "fuzzcheck.hpp"
#include "quietlog.hpp"

namespace cms = nuv::fcrypt::cms;
namespace der = nuv::cryptutils::der;
using Bytes = std::vector<uint8_t>;
using fuzzcheck::Check;
using fuzzcheck::Hex;

namespace {

// Content type given to every EncryptedContentInfo built below.
constexpr std::string_view cOIDData = "1.2.840.113549.1.7.1";

// Defaults to a universal primitive element; constructed and class are set for SEQUENCE, SET and
// the context-tagged fields.
Bytes encode(
    uint32_t tag, std::span<const uint8_t> content, bool constructed = false, der::Class cls = der::Class::Universal)
{
    return der::Encode(cls, constructed, tag, content);
}

// The parts are concatenated as the content of one constructed element; tag 0 with Class::Context
// gives the explicit [0] wrapper marshal needs.
Bytes seq(std::initializer_list<Bytes> parts, uint32_t tag = der::cTagSequence, der::Class cls = der::Class::Universal)
{
    Bytes content;
    for (const auto& p : parts) {
        content.insert(content.end(), p.begin(), p.end());
    }
    return encode(tag, content, true, cls);
}

// First two arcs go into one value, 40 times the first plus the second; every arc is then written
// base 128, most significant group first, with 0x80 on all but the last byte: "1.2.840" gives
// 0x2A, then 840 = 6 * 128 + 72 gives 0x86 0x48.
Bytes oid(std::string_view dotted)
{
    std::vector<uint64_t> arcs;
    uint64_t v = 0;
    for (char c : dotted) {
        if (c == '.') {
            arcs.push_back(v);
            v = 0;
        } else {
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    arcs.push_back(v);
    Bytes out;
    auto put = [&](uint64_t x) {
        Bytes groups;
        // A do-while, so an arc of 0 still yields one byte.
        do {
            groups.push_back(static_cast<uint8_t>(x & 0x7f));
            x >>= 7;
        } while (x != 0);
        for (size_t i = groups.size(); i-- > 0;) {
            out.push_back(static_cast<uint8_t>(groups[i] | (i != 0 ? 0x80 : 0)));
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) {
        put(arcs[i]);
    }
    return encode(der::cTagOID, out);
}

// The minimal two's-complement INTEGER of a serial in IntegerHex's form.
Bytes integer(std::string_view hex)
{
    // The sign is read off and the magnitude negated afterwards in two's complement.
    bool negative = hex.starts_with('-');
    hex.remove_prefix(negative ? 1 : 0);
    // An odd count of digits gets a leading "0" so every pair forms one byte.
    std::string digits = (hex.size() % 2 != 0 ? "0" : "") + std::string(hex);
    // The leading zero byte keeps the magnitude's top bit clear, so negation always leaves a set
    // sign bit: "-80" becomes {0x00, 0x80}, then {0xFF, 0x7F} inverted, then {0xFF, 0x80} after
    // adding one.
    Bytes b {0};
    for (size_t i = 0; i < digits.size(); i += 2) {
        b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    if (negative) {
        for (auto& x : b) {
            x = static_cast<uint8_t>(~x);
        }
        // Adds one from the last byte, carrying while a byte wraps to zero.
        for (auto it = b.rbegin(); it != b.rend() && ++*it == 0; ++it) {}
    }
    size_t skip = 0;
    // A leading byte is redundant when it only repeats the sign of the next byte: {0xFF, 0x80}
    // drops to {0x80}, while {0x00, 0x80} for 128 stays.
    auto redundant = [&](size_t i) {
        return (b[i] == 0 && (b[i + 1] & 0x80) == 0) || (b[i] == 0xff && (b[i + 1] & 0x80) != 0);
    };
    // skip + 1 < size keeps at least one byte, so "0" encodes as a single zero byte.
    while (skip + 1 < b.size() && redundant(skip)) {
        ++skip;
    }
    return encode(der::cTagInteger, std::span(b).subspan(skip));
}

// params already hold encoded DER, so they are appended after the OID as they are.
Bytes algorithm(const cms::AlgorithmIdentifier& alg)
{
    auto inner = oid(alg.algorithm);
    if (alg.params) {
        inner.insert(inner.end(), alg.params->begin(), alg.params->end());
    }
    return encode(der::cTagSequence, inner, true);
}

// Rebuilds ContentInfo, [0], EnvelopedData with version 0 everywhere, issuer bytes as read, serial
// re-encoded, and the content as implicit primitive [0]; only the fields compared in container
// must survive this.
Bytes marshal(const cms::EnvelopedData& ed)
{
    Bytes recipients;
    for (const auto& ri : ed.recipientInfos) {
        auto one = seq({encode(der::cTagInteger, Bytes {0}), seq({ri.issuer, integer(ri.serial)}),
            algorithm(ri.keyEncryptionAlgorithm), encode(der::cTagOctetString, ri.encryptedKey)});
        recipients.insert(recipients.end(), one.begin(), one.end());
    }
    const auto& eci = ed.encryptedContentInfo;
    auto content = seq({oid(eci.contentType), algorithm(eci.contentEncryptionAlgorithm),
        encode(0, eci.encryptedContent, false, der::Class::Context)});
    auto enveloped = seq({encode(der::cTagInteger, Bytes {0}), encode(der::cTagSet, recipients, true), content});
    return seq({oid(cms::cOIDEnvelopedData), seq({enveloped}, 0, der::Class::Context)});
}

// params are compared as optionals, so absent and present but empty differ.
bool sameAlg(const cms::AlgorithmIdentifier& a, const cms::AlgorithmIdentifier& b)
{
    return a.algorithm == b.algorithm && a.params == b.params;
}

// Accepts an optional minus, then a non-empty run of upper-case hexadecimal digits with no leading
// zero unless the run is "0" itself.
bool validSerial(std::string_view s)
{
    s.remove_prefix(s.starts_with('-') ? 1 : 0);
    if (s.empty() || (s[0] == '0' && s.size() > 1)) {
        return false;
    }
    return s.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

void container(std::span<const uint8_t> data)
{
    auto ed = cms::UnmarshallCMS(data);
    if (!ed) {
        return;
    }
    for (const auto& ri : ed->recipientInfos) {
        Check(validSerial(ri.serial),
            [&] { return "serial " + ri.serial + " is not upper-case hexadecimal without leading zeros"; });
        // Each issuer must parse as one constructed universal SEQUENCE.
        auto issuer = der::ParseSingle(ri.issuer);
        Check(issuer && issuer->IsUniversal(der::cTagSequence) && issuer->constructed,
            [&] { return "issuer is not one DER SEQUENCE: " + Hex(ri.issuer); });
    }
    // What was read is written back with marshal and read again; every kept field must then
    // compare equal.
    auto again = cms::UnmarshallCMS(marshal(*ed));
    Check(
        again.has_value(), [&] { return "what was read does not read again: " + (again ? "" : again.error().Text()); });
    Check(again->recipientInfos.size() == ed->recipientInfos.size(), "recipients differ when read again");
    for (size_t i = 0; i < ed->recipientInfos.size(); ++i) {
        const auto& a = ed->recipientInfos[i];
        const auto& b = again->recipientInfos[i];
        Check(a.issuer == b.issuer && a.serial == b.serial
                  && sameAlg(a.keyEncryptionAlgorithm, b.keyEncryptionAlgorithm) && a.encryptedKey == b.encryptedKey,
            [&] { return "recipient " + std::to_string(i) + " differs when read again"; });
    }
    const auto& x = ed->encryptedContentInfo;
    const auto& y = again->encryptedContentInfo;
    Check(x.contentType == y.contentType && sameAlg(x.contentEncryptionAlgorithm, y.contentEncryptionAlgorithm)
              && x.encryptedContent == y.encryptedContent,
        "encrypted content info differs when read again");
}

// PKCS#7 as written down, byte after byte.
std::optional<Bytes> plainUnpad(Bytes data, size_t blockSize)
{
    if (data.empty()) {
        return std::nullopt;
    }
    size_t p = data.back();
    if (p == 0 || p > blockSize || p > data.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < p; ++i) {
        if (data[data.size() - 1 - i] != p) {
            return std::nullopt;
        }
    }
    data.resize(data.size() - p);
    return data;
}

// Bytes below 0xF0 pick 16, 24 or 32 by b % 3; from 0xF0 up the low six bits give 48 to 63, so
// about one byte in sixteen tests a refused key length.
size_t keyLength(uint8_t b)
{
    static constexpr size_t cLengths[] = {16, 24, 32};
    return b < 0xf0 ? cLengths[b % 3] : b & 0x3f;
}

// Always names AES-256-CBC with the IV as an OCTET STRING parameter, whatever the key length.
cms::EncryptedContentInfo contentInfo(std::span<const uint8_t> iv, Bytes content)
{
    return {
        std::string(cOIDData), {std::string(cms::cOIDAES256CBC), encode(der::cTagOctetString, iv)}, std::move(content)};
}

void decryptPlaintext(fuzzcheck::Input& in)
{
    auto key = in.Bytes(keyLength(in.Byte()));
    auto iv = in.Bytes(16);
    auto rest = in.Rest();
    // Cut to whole 16-byte blocks, since encryption without padding takes only those.
    Bytes plain(rest.begin(), rest.begin() + static_cast<long>(rest.size() / 16 * 16));

    // A refused key length must give its own text, tested on one zero block.
    if (fuzzcheck::AESCBC(key.size()) == nullptr) {
        auto got = cms::DecryptMessage(contentInfo(iv, Bytes(16)), key);
        Check(!got && got.error().Text() == "invalid AES key size " + std::to_string(key.size()),
            [&] { return "a key of " + std::to_string(key.size()) + " bytes was taken"; });
        return;
    }
    // Empty plaintext is not handed to OpenSSL and stays empty content.
    auto encrypted = plain.empty() ? Bytes {} : *fuzzcheck::OpenSSLCBC(true, false, key, iv, plain);
    auto got = cms::DecryptMessage(contentInfo(iv, encrypted), key);
    auto want = plainUnpad(plain, 16);
    // The empty case has no OpenSSL result, matching plainUnpad's refusal of empty data.
    auto openssl = plain.empty() ? std::nullopt : fuzzcheck::OpenSSLCBC(false, true, key, iv, encrypted);
    // The two references must agree before DecryptMessage is judged against them.
    Check(want.has_value() == openssl.has_value() && (!want || *want == *openssl),
        [&] { return "OpenSSL's padding check disagrees with the plain one on " + Hex(plain); });
    Check(got.has_value() == want.has_value(),
        [&] { return "padding of " + Hex(plain) + (got ? " taken" : " refused"); });
    if (got) {
        Check(*got == *want, [&] { return "plaintext differs for " + Hex(plain); });
    } else {
        // Every padding failure has the same text, "padding error".
        Check(got.error().Text() == "padding error", [&] { return "padding fails with " + got.error().Text(); });
    }
}

void decryptReceived(fuzzcheck::Input& in)
{
    // Bit 0 of shape swaps in an OID other than cOIDAES256CBC; bit 1 adds parameters of 0 to 39
    // raw bytes, and without it there is no IV.
    uint8_t shape = in.Byte();
    cms::EncryptedContentInfo info;
    info.contentType = std::string(cOIDData);
    info.contentEncryptionAlgorithm.algorithm = (shape & 1) != 0 ? "2.16.840.1.101.3.4.1.2" : cms::cOIDAES256CBC;
    if ((shape & 2) != 0) {
        info.contentEncryptionAlgorithm.params = in.Bytes(in.Byte() % 40);
    }
    auto key = in.Bytes(keyLength(in.Byte()));
    auto rest = in.Rest();
    info.encryptedContent.assign(rest.begin(), rest.end());

    // The checks in their order.
    std::string want;
    std::optional<der::Element> iv;
    // The IV counts only when the parameters parse as one primitive universal OCTET STRING.
    if (info.contentEncryptionAlgorithm.params) {
        auto el = der::ParseSingle(*info.contentEncryptionAlgorithm.params);
        if (el && el->IsUniversal(der::cTagOctetString) && !el->constructed) {
            iv = *el;
        }
    }
    const auto& content = info.encryptedContent;
    std::optional<Bytes> plain;
    // The expected error follows the first failing check in this order: algorithm, IV presence, IV
    // length, key size, content length, then OpenSSL's decryption.
    if (info.contentEncryptionAlgorithm.algorithm != cms::cOIDAES256CBC) {
        want = "unknown symmetric algorithm OID";
    } else if (!iv) {
        want = "can't find IV in extended params";
    } else if (iv->content.size() != 16) {
        want = "invalid IV length";
    } else if (fuzzcheck::AESCBC(key.size()) == nullptr) {
        want = "invalid AES key size " + std::to_string(key.size());
    } else if (content.empty() || content.size() % 16 != 0) {
        want = "padding error";
    } else {
        plain = fuzzcheck::OpenSSLCBC(false, true, key, iv->content, content);
        // With key and IV valid, an OpenSSL failure here is counted as a padding error.
        want = plain ? "" : "padding error";
    }

    auto got = cms::DecryptMessage(info, key);
    // An empty want means success is expected.
    Check(got.has_value() == want.empty(), [&] {
        return "DecryptMessage " + std::string(got ? "succeeded" : got.error().Text()) + ", expected "
             + (want.empty() ? "success" : want);
    });
    if (got) {
        Check(*got == *plain, "plaintext differs from OpenSSL's");
    } else {
        Check(got.error().Text() == want,
            [&] { return "DecryptMessage failed with " + got.error().Text() + ", expected " + want; });
    }
}

void padding(fuzzcheck::Input& in)
{
    // Block sizes 1 to 255.
    size_t blockSize = 1 + in.Byte() % 255;
    auto rest = in.Rest();
    Bytes data(rest.begin(), rest.end());
    auto want = plainUnpad(data, blockSize);
    // The length is 0 when the padding is refused; valid padding has at least one byte, so 0
    // cannot be mistaken for a valid length.
    size_t got = nuv::cryptutils::ct::Pkcs7PaddingLength(data, blockSize);
    Check(got == (want ? data.size() - want->size() : 0), [&] {
        return "padding length " + std::to_string(got) + " of " + Hex(data) + " in blocks of "
             + std::to_string(blockSize);
    });
    // RemovePkcs7Padding must refuse and keep exactly what the plain check does.
    auto removed = cms::RemovePkcs7Padding(data, blockSize);
    Check(removed.has_value() == want.has_value() && (!removed || *removed == *want), "RemovePkcs7Padding differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    // Remainders 0 to 2 pick one mode each; every remaining first byte with remainder 3 tests the
    // padding check.
    switch (in.Byte() % 4) {
    case 0:
        container(in.Rest());
        break;
    case 1:
        decryptPlaintext(in);
        break;
    case 2:
        decryptReceived(in);
        break;
    default:
        padding(in);
        break;
    }
    return 0;
}
