// PEM, private keys and certificates. The first byte picks what the rest is:
//   0: PEM text: every block read, written again as PEM, reads the same.
//   1: a key as PEM or DER: a key that parses is the key OpenSSL reads from the
//      same DER, of the kind its PEM type names, and DER and its "PRIVATE KEY"
//      PEM parse alike.
//   2: PEM certificates: every CERTIFICATE block is one certificate, in order,
//      each the certificate OpenSSL reads from the block.
//   3: one DER certificate: its PEM parses exactly when OpenSSL reads all of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "fuzzcheck.hpp"
#include "quietlog.hpp"

namespace cu = nuv::cryptutils;
using fuzzcheck::Check;
using fuzzcheck::Text;

namespace {

std::string base64(std::span<const uint8_t> b)
{
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string pem(const std::string& type, std::span<const uint8_t> bytes)
{
    std::string out = "-----BEGIN " + type + "-----\n";
    auto body = base64(bytes);
    for (size_t i = 0; i < body.size(); i += 64) {
        out += body.substr(i, 64) + "\n";
    }
    return out + "-----END " + type + "-----\n";
}

void pemText(std::string_view text)
{
    auto blocks = cu::DecodePEM(text);
    std::string again;
    for (const auto& b : blocks) {
        Check(!b.bytes.empty(), "a PEM block without bytes");
        again += pem(b.type, b.bytes);
    }
    auto reread = cu::DecodePEM(again);
    Check(reread.size() == blocks.size(), [&] {
        return "PEM written again has " + std::to_string(reread.size()) + " blocks, not "
             + std::to_string(blocks.size());
    });
    for (size_t i = 0; i < blocks.size(); ++i) {
        Check(reread[i].type == blocks[i].type && reread[i].bytes == blocks[i].bytes && !reread[i].hasHeaders,
            [&] { return "PEM block " + std::to_string(i) + " differs when written again"; });
    }
}

void key(std::span<const uint8_t> data)
{
    auto text = Text(data);
    auto ours = cu::ParsePrivateKey(text);
    auto blocks = cu::DecodePEM(text);

    std::vector<uint8_t> der(data.begin(), data.end());
    if (!blocks.empty()) {
        der = blocks.front().bytes;
    }
    if (blocks.empty()) {
        // DER and the same bytes as a "PRIVATE KEY" block parse alike.
        auto viaPEM = cu::ParsePrivateKey(pem("PRIVATE KEY", der));
        Check(viaPEM.has_value() == ours.has_value(), "DER and its PEM parse differently");
    }
    if (!ours) {
        Check(ours.error().Text() == "invalid key format" || !blocks.empty(),
            [&] { return "a key fails with " + ours.error().Text(); });
        return;
    }

    auto pkey = (*ours)->TLSKey();
    Check(pkey.has_value(), "a parsed key has no OpenSSL key");
    const unsigned char* p = der.data();
    EVP_PKEY* theirs = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    Check(theirs != nullptr, [&] { return "OpenSSL reads no key from DER that parsed: " + fuzzcheck::Hex(der); });
    Check(EVP_PKEY_eq(pkey->get(), theirs) == 1, "OpenSSL reads another key");
    Check(((*ours)->AsDecrypter() != nullptr) == (EVP_PKEY_get_base_id(theirs) == EVP_PKEY_RSA),
        "a key decrypts exactly when it is RSA");
    if (!blocks.empty() && blocks.front().type == "RSA PRIVATE KEY") {
        Check(EVP_PKEY_get_base_id(theirs) == EVP_PKEY_RSA, "an RSA PRIVATE KEY block gave another kind of key");
    }
    if (!blocks.empty() && blocks.front().type == "EC PRIVATE KEY") {
        Check(EVP_PKEY_get_base_id(theirs) == EVP_PKEY_EC, "an EC PRIVATE KEY block gave another kind of key");
    }
    EVP_PKEY_free(theirs);
}

// The certificate OpenSSL reads from all of der, or none.
X509* readAll(std::span<const uint8_t> der)
{
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    if (cert != nullptr && p != der.data() + der.size()) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

void certificates(std::string_view text)
{
    auto certs = cu::ParseCertificatesPEM(text);
    std::vector<std::vector<uint8_t>> wanted;
    for (const auto& b : cu::DecodePEM(text)) {
        if (b.type == "CERTIFICATE") {
            wanted.push_back(b.bytes);
        }
    }
    if (!certs) {
        return;
    }
    Check(certs->size() == wanted.size(), [&] {
        return "certificates parsed: " + std::to_string(certs->size()) + ", blocks: " + std::to_string(wanted.size());
    });
    for (size_t i = 0; i < wanted.size(); ++i) {
        X509* theirs = readAll(wanted[i]);
        Check(theirs != nullptr, "a certificate parsed that OpenSSL does not read whole");
        Check(X509_cmp((*certs)[i].get(), theirs) == 0,
            [&] { return "certificate " + std::to_string(i) + " differs from OpenSSL's"; });
        X509_free(theirs);
    }
}

void certificateDER(std::span<const uint8_t> der)
{
    X509* theirs = readAll(der);
    auto ours = cu::ParseCertificatesPEM(pem("CERTIFICATE", der));
    Check(ours.has_value() == (theirs != nullptr), [&] {
        return fmt::format("a DER certificate {} where OpenSSL {}", ours ? "parsed" : "failed",
            theirs != nullptr ? "reads it" : "does not");
    });
    if (ours) {
        Check(ours->size() == 1 && X509_cmp(ours->front().get(), theirs) == 0, "another certificate than OpenSSL's");
    }
    X509_free(theirs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    uint8_t mode = in.Byte();
    auto rest = in.Rest();
    switch (mode % 4) {
    case 0:
        pemText(Text(rest));
        break;
    case 1:
        key(rest);
        break;
    case 2:
        certificates(Text(rest));
        break;
    default:
        certificateDER(rest);
        break;
    }
    return 0;
}
