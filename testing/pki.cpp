/*
 * Builds test certificates with OpenSSL at run time. Each certificate comes from issue(), which
 * turns a CertOptions into a signed X.509 v3 certificate: self-signed when there is no issuer, and
 * otherwise carrying the issuer's chain with the root left out. Authority wraps an Identity so
 * that roots and intermediates issue their children through issue(). Pki::Make builds a root, an
 * issuing intermediate, an expired intermediate and a foreign root, and Pki's other methods hand
 * out leaves of these. Identity serialises its certificate, chain and key as PEM, DER or files,
 * and any step checked through need() aborts the process when it fails.
 */
#include "testing/pki.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/utils/cryptutils/openssl.hpp"
#include "testing/process.hpp"

namespace nuv::testing {

namespace {

// A fixture that cannot make its certificates has nothing to test with.
void need(bool ok, const char* what)
{
    // Aborting instead of returning lets each caller go on as if the step had worked. The OpenSSL
    // error queue is printed first to say why it failed.
    if (!ok) {
        std::fprintf(stderr, "pki: %s: %s\n", what, cryptutils::OpenSSLError().c_str());
        std::abort();
    }
}

cryptutils::PKey newKey(KeyKind kind)
{
    auto key = kind == KeyKind::RSA ? MakeRSAKey() : MakeECKey();
    need(key != nullptr, "key generation");
    return key;
}

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
    // With no config database, the value is parsed as an extension string such as
    // "critical,CA:TRUE". The ctx supplies the subject and issuer certificates that "hash" and
    // "keyid" need.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    need(ext != nullptr, "extension");
    need(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

// Joins the parts with commas, each with the prefix in front: join({"a","b"}, "DNS:") gives
// "DNS:a,DNS:b". An empty list gives an empty string, which callers use to leave an extension out.
std::string join(const std::vector<std::string>& parts, const std::string& prefix)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) {
            out += ",";
        }
        out += prefix + p;
    }
    return out;
}

Identity issue(const Identity* issuer, CertOptions opts)
{
    Identity id;
    if (opts.publicKey) {
        // opts.key is set to the public key's kind so that the leaf key usage below matches the
        // key actually certified. No private key is made, so id.key stays empty.
        opts.key = EVP_PKEY_is_a(opts.publicKey.get(), "RSA") == 1 ? KeyKind::RSA : KeyKind::EC;
    } else {
        id.key = newKey(opts.key);
    }
    id.cert = cryptutils::ShareX509(X509_new());
    X509* cert = id.cert.get();
    need(X509_set_version(cert, X509_VERSION_3) == 1, "version");

    std::vector<uint8_t> serial = opts.serial;
    // A random serial is 16 bytes. The top bit is cleared so the DER INTEGER stays positive, and
    // the low bit of the first byte is set so that byte is never zero and keeps its full length:
    // 0xF0 becomes 0x70 and then 0x71.
    if (serial.empty()) {
        serial.resize(16);
        need(RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1, "serial");
        serial[0] &= 0x7f;
        serial[0] |= 0x01;
    }
    // Reads the bytes as a big-endian magnitude, so {0x01, 0x00} gives 256.
    handle::Handle<BIGNUM, BN_free> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    need(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "serial");

    X509_NAME* name = X509_get_subject_name(cert);
    // Each organisation becomes its own O entry, in the given order, placed before the common
    // name.
    for (const auto& org : opts.organizations) {
        // A plain type, not a multibyte one: the name table would refuse an empty organisation.
        need(X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                 reinterpret_cast<const unsigned char*>(org.c_str()), static_cast<int>(org.size()), -1, 0)
                 == 1,
            "organisation");
    }
    // A length of -1 makes OpenSSL take the length of the NUL-terminated common name.
    need(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
             reinterpret_cast<const unsigned char*>(opts.commonName.c_str()), -1, -1, 0)
             == 1,
        "common name");
    // A child's issuer name is copied from its issuer's subject so chain building can match the
    // two. A root names itself.
    need(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name) == 1,
        "issuer name");

    std::time_t now = std::time(nullptr);
    // Validity is set as a seconds offset from one shared 'now'. With the defaults, the
    // certificate runs from an hour ago to 24 hours ahead.
    need(X509_time_adj_ex(X509_getm_notBefore(cert), 0, static_cast<long>(opts.notBefore.count()), &now) != nullptr,
        "not before");
    need(X509_time_adj_ex(X509_getm_notAfter(cert), 0, static_cast<long>(opts.notAfter.count()), &now) != nullptr,
        "not after");
    need(X509_set_pubkey(cert, opts.publicKey ? opts.publicKey.get() : id.key.get()) == 1, "public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For a root, ctx names the certificate as its own issuer. The authority key identifier then
    // comes from the subject key identifier added just before it.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    addExt(cert, &ctx, NID_subject_key_identifier, "hash");
    addExt(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    // CAs may sign only certificates and CRLs. Leaves get digitalSignature, plus keyEncipherment
    // only when the key is RSA.
    if (opts.isCA) {
        addExt(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert, &ctx, NID_key_usage,
            opts.key == KeyKind::RSA ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
        // The extended key usage extension is written only when at least one usage is asked for.
        // With both flags false, the leaf has no such extension at all.
        std::vector<std::string> usages;
        if (opts.serverAuth) {
            usages.push_back("serverAuth");
        }
        if (opts.clientAuth) {
            usages.push_back("clientAuth");
        }
        if (!usages.empty()) {
            addExt(cert, &ctx, NID_ext_key_usage, join(usages, ""));
        }
    }
    auto san = join(opts.dnsNames, "DNS:");
    if (auto ips = join(opts.ipAddresses, "IP:"); !ips.empty()) {
        san += (san.empty() ? "" : ",") + ips;
    }
    if (!san.empty()) {
        addExt(cert, &ctx, NID_subject_alt_name, san);
    }
    if (!opts.rawIssuerAltName.empty()) {
        // The raw bytes become the extension value without being parsed, marked non-critical, so
        // malformed DER reaches the certificate unchanged.
        handle::Handle<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
        need(value
                 && ASN1_OCTET_STRING_set(
                        value.get(), opts.rawIssuerAltName.data(), static_cast<int>(opts.rawIssuerAltName.size()))
                        == 1,
            "raw issuer alternative name");
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_issuer_alt_name, 0, value.get());
        need(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "raw issuer alternative name");
        X509_EXTENSION_free(ext);
    } else {
        // URIs come first, then DNS names, in one comma-separated value.
        auto ian = join(opts.issuerAltURIs, "URI:");
        if (auto dns = join(opts.issuerAltDNS, "DNS:"); !dns.empty()) {
            ian += (ian.empty() ? "" : ",") + dns;
        }
        if (!ian.empty()) {
            addExt(cert, &ctx, NID_issuer_alt_name, ian);
        }
    }

    // Signed with SHA-256, using the issuer's key, or the certificate's own key for a root.
    need(X509_sign(cert, issuer != nullptr ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0, "signature");

    if (issuer != nullptr) {
        // The issuer's own chain, its root left out.
        if (!issuer->issuers.empty() || X509_check_issued(issuer->cert.get(), issuer->cert.get()) != X509_V_OK) {
            id.issuers.push_back(issuer->cert);
        }
        id.issuers.insert(id.issuers.end(), issuer->issuers.begin(), issuer->issuers.end());
    }
    return id;
}

std::vector<uint8_t> encodeKey(const cryptutils::PKey& key, KeyFormat format, const char* output)
{
    // Only PKCS8 picks a structure. PKCS1 and SEC1 both map to "type-specific", so the key's type
    // decides: an RSA key gives PKCS#1 and an EC key gives SEC1.
    const char* structure = format == KeyFormat::PKCS8 ? "PrivateKeyInfo" : "type-specific";
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(
        key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, output, structure, nullptr);
    need(ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0, "key encoder");
    unsigned char* data = nullptr;
    size_t len = 0;
    need(OSSL_ENCODER_to_data(ctx, &data, &len) == 1, "key encoding");
    OSSL_ENCODER_CTX_free(ctx);
    // The encoder allocated the buffer, so it is copied out and then released with OPENSSL_free.
    std::vector<uint8_t> out(data, data + len);
    OPENSSL_free(data);
    return out;
}

} // namespace

std::string Identity::CertPEM() const { return cryptutils::CertificatesPEM({cert}); }

cryptutils::Certificates Identity::Chain() const
{
    // Leaf first, then issuers nearest first, ending below the root.
    cryptutils::Certificates chain {cert};
    chain.insert(chain.end(), issuers.begin(), issuers.end());
    return chain;
}

std::string Identity::ChainPEM() const { return cryptutils::CertificatesPEM(Chain()); }

std::string Identity::KeyPEM(KeyFormat format) const
{
    auto bytes = encodeKey(key, format, "PEM");
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> Identity::KeyDER(KeyFormat format) const { return encodeKey(key, format, "DER"); }

std::vector<uint8_t> Identity::IssuerDER() const
{
    unsigned char* der = nullptr;
    // i2d_X509_NAME allocates the buffer when der is null, and the buffer is freed after copying.
    int len = i2d_X509_NAME(X509_get_issuer_name(cert.get()), &der);
    need(len > 0, "issuer name");
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::string Identity::SerialHex() const
{
    handle::Handle<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    char* hex = BN_bn2hex(bn.get());
    std::string out(hex);
    OPENSSL_free(hex);
    // BN_bn2hex gives upper-case hex that may start with zeros, so "0A3F" becomes "A3F" and an
    // all-zero result becomes "0".
    auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

cryptutils::CertificateURLs Identity::Write(const std::string& dir, const std::string& name) const
{
    // WriteFile creates dir when it is missing. The key is written as PKCS#8 PEM.
    auto certPath = dir + "/" + name + ".pem";
    auto keyPath = dir + "/" + name + ".key";
    WriteFile(certPath, ChainPEM());
    WriteFile(keyPath, KeyPEM());
    return {"file://" + certPath, "file://" + keyPath};
}

Authority Authority::Root(const std::string& commonName, CertOptions opts)
{
    // The common name and isCA override whatever opts carried.
    opts.commonName = commonName;
    opts.isCA = true;
    return Authority(issue(nullptr, std::move(opts)));
}

// Whether the result is a leaf or a CA depends only on opts.isCA.
Identity Authority::Issue(CertOptions opts) const { return issue(&mSelf, std::move(opts)); }

Authority Authority::Intermediate(const std::string& commonName, CertOptions opts) const
{
    opts.commonName = commonName;
    opts.isCA = true;
    return Authority(issue(&mSelf, std::move(opts)));
}

Pki Pki::Make()
{
    // The expired intermediate was valid from 72 hours ago until 24 hours ago. The foreign root
    // shares no key or chain with the main root.
    auto root = Authority::Root("Test Root CA");
    auto issuing = root.Intermediate("Test Issuing CA");
    CertOptions expired;
    expired.notBefore = std::chrono::hours(-72);
    expired.notAfter = std::chrono::hours(-24);
    auto expiredIssuing = root.Intermediate("Test Expired CA", expired);
    auto foreign = Authority::Root("Foreign Root CA");
    return Pki(std::move(root), std::move(issuing), std::move(expiredIssuing), std::move(foreign));
}

Identity Pki::Server(std::vector<std::string> dnsNames, std::vector<std::string> ips) const
{
    CertOptions opts;
    // The common name is the first DNS name, or "server" when none are given.
    opts.commonName = dnsNames.empty() ? "server" : dnsNames.front();
    opts.dnsNames = std::move(dnsNames);
    opts.ipAddresses = std::move(ips);
    return mIssuing.Issue(std::move(opts));
}

grpc::SslCredentialsOptions Pki::ClientTLS(const Identity* client) const
{
    grpc::SslCredentialsOptions opts;
    // Only the root is trusted. A client's chain carries the intermediate, so a server that trusts
    // the root can verify it.
    opts.pem_root_certs = CAPEM();
    if (client != nullptr) {
        opts.pem_private_key = client->KeyPEM();
        opts.pem_cert_chain = client->ChainPEM();
    }
    return opts;
}

Identity Pki::Client(const std::string& commonName) const
{
    CertOptions opts;
    opts.commonName = commonName;
    return mIssuing.Issue(std::move(opts));
}

Identity Pki::ForeignServer() const
{
    CertOptions opts;
    opts.commonName = "localhost";
    opts.dnsNames = {"localhost"};
    opts.ipAddresses = {"127.0.0.1"};
    // Foreign leaves are issued directly by a self-signed root, so their issuers list is empty.
    return mForeign.Issue(std::move(opts));
}

Identity Pki::ForeignClient() const
{
    CertOptions opts;
    opts.commonName = "client";
    return mForeign.Issue(std::move(opts));
}

Identity Pki::ExpiredServer() const
{
    CertOptions opts;
    opts.commonName = "localhost";
    opts.dnsNames = {"localhost"};
    opts.ipAddresses = {"127.0.0.1"};
    // Expired from 48 hours ago to 24 hours ago, under the still-valid issuing intermediate.
    opts.notBefore = std::chrono::hours(-48);
    opts.notAfter = std::chrono::hours(-24);
    return mIssuing.Issue(std::move(opts));
}

Identity Pki::ExpiredClient() const
{
    CertOptions opts;
    opts.commonName = "client";
    opts.notBefore = std::chrono::hours(-48);
    opts.notAfter = std::chrono::hours(-24);
    return mIssuing.Issue(std::move(opts));
}

Identity Pki::ServerUnderExpiredCA() const
{
    CertOptions opts;
    opts.commonName = "localhost";
    opts.dnsNames = {"localhost"};
    opts.ipAddresses = {"127.0.0.1"};
    // The leaf's own dates are current, and only its intermediate has expired.
    return mExpiredIssuing.Issue(std::move(opts));
}

std::unique_ptr<cryptutils::CryptoContext> Pki::TrustingContext(const std::string& dir) const
{
    const auto path = dir + "/ca.pem";
    WriteFile(path, CAPEM());
    auto ctx = cryptutils::NewCryptoContext(path);
    // EXPECT_TRUE records the failure without stopping the test, so callers must handle the null
    // return.
    EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
    return ctx ? std::move(*ctx) : nullptr;
}

} // namespace nuv::testing
