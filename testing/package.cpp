/*
 * Makes signed, encrypted update packages for tests and opens them again. PackageKit creates a
 * test PKI and writes the CA, the offline and signer identities and offline.id into its directory;
 * only then does it build a PackageOpener over the same directory. Make encrypts a file with a
 * fresh AES-256-CBC key, signs the plaintext with the signer key, wraps the key for the offline
 * certificate and returns the description a receiver needs. Envelope wraps bytes in CMS for the
 * same certificate.
 */
#include "testing/package.hpp"

#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/image/image.hpp"
#include "common/json/json.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "testing/crypto.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"

namespace nuv::testing {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Read size per step; enc has 32 extra bytes because a CBC update can write up to one block more
// than it reads.
constexpr size_t cChunk = 1 << 20;

std::string upperHex(const std::vector<uint8_t>& bytes)
{
    static constexpr char cHex[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += cHex[b >> 4];
        out += cHex[b & 0xf];
    }
    return out;
}

// SHA-256 of the DER certificate as 64 uppercase hex characters, the form used in both the
// certificate list and the chain's fingerprints.
std::string fingerprint(const cryptutils::X509Ptr& cert)
{
    auto der = cryptutils::CertificateDER(cert.get());
    std::vector<uint8_t> md(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md.data(), &len, EVP_sha256(), nullptr);
    md.resize(len);
    return upperHex(md);
}

} // namespace

// Finds the offline certificate by issuer and serial, as the IAM service does.
struct PackageOpener::Provider : fcrypt::CertificateProvider {
    Bytes issuer;
    std::string serial;
    cryptutils::CertificateURLs urls;

    nuverrors::Result<cryptutils::CertificateURLs> GetCertificate(const sync::Context&, const std::string& certType,
        std::span<const uint8_t> iss, const std::string& ser) override
    {
        // Answers only the offline certificate type, and only for the exact issuer bytes and
        // serial read from offline.id.
        if (certType == fcrypt::cOfflineCert && Bytes(iss.begin(), iss.end()) == issuer && ser == serial) {
            return urls;
        }
        return nuverrors::New("certificate not found");
    }
};

PackageOpener::PackageOpener(const std::string& dir) : mProvider(std::make_unique<Provider>())
{
    auto crypto = cryptutils::NewCryptoContext(dir + "/ca.pem");
    if (!crypto) {
        // On failure the opener is left without a crypto context or handler.
        ADD_FAILURE() << "crypto context: " << crypto.error().Message();
        return;
    }
    mCryptoContext = std::move(*crypto);
    // offline.id holds the serial in hex, a newline, then the raw issuer DER; hex has no newline,
    // so the first one is the separator even if the DER contains 0x0A.
    auto info = ReadFile(dir + "/offline.id");
    auto newline = info.find('\n');
    mProvider->serial = info.substr(0, newline);
    auto issuer = info.substr(newline + 1);
    mProvider->issuer = Bytes(issuer.begin(), issuer.end());
    mProvider->urls = {"file://" + dir + "/offline.pem", "file://" + dir + "/offline.key"};
    mHandler = std::make_unique<fcrypt::CryptoHandler>(*mProvider, *mCryptoContext, "");
}

PackageOpener::~PackageOpener() = default;

struct PackageKit::Keys {
    // Members initialize in declaration order, so pki exists before the two leaves it issues.
    Pki pki = Pki::Make();
    Identity offline = pki.Leaf({.commonName = "offline", .key = KeyKind::RSA});
    Identity signer = pki.Leaf({.commonName = "signer", .key = KeyKind::RSA});
};

PackageKit::PackageKit(const std::string& dir) : mDir(dir), mKeys(std::make_unique<Keys>())
{
    WriteFile(dir + "/ca.pem", mKeys->pki.CAPEM());
    (void)mKeys->offline.Write(dir, "offline");
    (void)mKeys->signer.Write(dir, "signer");
    auto issuer = mKeys->offline.IssuerDER();
    WriteFile(dir + "/offline.id", mKeys->offline.SerialHex() + "\n" + std::string(issuer.begin(), issuer.end()));
    mOpener = std::make_unique<PackageOpener>(dir);

    const auto& issuing = mKeys->pki.Issuing().Self().cert;
    // The signer comes first, then the issuing CA, matching the leaf-to-issuer order of the
    // fingerprints in the "main" chain.
    for (const auto& cert : {mKeys->signer.cert, issuing}) {
        mCerts.push_back(cloudprotocol::Certificate {
            .fingerprint = fingerprint(cert), .certificate = cryptutils::CertificateDER(cert.get())});
    }
    mChains.push_back({.name = "main", .fingerprints = {fingerprint(mKeys->signer.cert), fingerprint(issuing)}});
}

PackageKit::~PackageKit() = default;

cloudprotocol::DecryptDataStruct PackageKit::Make(
    const std::string& plainPath, const std::string& encPath, std::vector<uint8_t>* sessionKey)
{
    cloudprotocol::DecryptDataStruct info;
    // 32 bytes for AES-256 and a 16-byte IV, one CBC block.
    auto key = RandomBytes(32);
    if (sessionKey != nullptr) {
        *sessionKey = key;
    }
    auto iv = RandomBytes(16);

    File in(std::fopen(plainPath.c_str(), "rb"), std::fclose);
    File out(std::fopen(encPath.c_str(), "wb"), std::fclose);
    handle::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher(EVP_CIPHER_CTX_new());
    handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free> sign(EVP_MD_CTX_new());
    // Every step is chained into ok, so the first failure stops the rest and is reported once with
    // OpenSSL's error.
    bool ok = in && out && cipher && sign
           && EVP_EncryptInit_ex2(cipher.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) == 1
           && EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, mKeys->signer.key.get()) == 1;
    std::vector<uint8_t> buf(cChunk);
    std::vector<uint8_t> enc(cChunk + 32);
    while (ok) {
        auto n = std::fread(buf.data(), 1, buf.size(), in.get());
        int len = 0;
        if (n > 0) {
            // The signature covers the plaintext, fed in the same chunks that are encrypted.
            ok = EVP_DigestSignUpdate(sign.get(), buf.data(), n) == 1
              && EVP_EncryptUpdate(cipher.get(), enc.data(), &len, buf.data(), static_cast<int>(n)) == 1
              && std::fwrite(enc.data(), 1, static_cast<size_t>(len), out.get()) == static_cast<size_t>(len);
        }
        // A short read marks the end of the input. A 2.5 MiB file is read as 1, 1 and 0.5 MiB and
        // finalized after the third read; a file of exactly 1 MiB takes a second read of 0 bytes,
        // after which the final step writes a 16-byte padding block.
        if (n < buf.size()) {
            ok = ok && EVP_EncryptFinal_ex(cipher.get(), enc.data(), &len) == 1
              && std::fwrite(enc.data(), 1, static_cast<size_t>(len), out.get()) == static_cast<size_t>(len);
            break;
        }
    }
    // The first call asks only for the signature's size and the second signs; sigLen may come back
    // smaller, hence the later resize.
    size_t sigLen = 0;
    ok = ok && EVP_DigestSignFinal(sign.get(), nullptr, &sigLen) == 1;
    Bytes signature(sigLen);
    ok = ok && EVP_DigestSignFinal(sign.get(), signature.data(), &sigLen) == 1;
    ok = ok && std::fflush(out.get()) == 0;
    if (!ok) {
        ADD_FAILURE() << "can't make the package " << encPath << ": " << cryptutils::OpenSSLError();
        return info;
    }
    signature.resize(sigLen);
    // Closing flushes and releases the file before its hashes and size are taken.
    out.reset();

    // Hashes and size describe the encrypted file, not the plaintext.
    auto fileInfo = image::CreateFileInfo({}, encPath);
    if (!fileInfo) {
        ADD_FAILURE() << "file info: " << fileInfo.error().Message();
        return info;
    }
    info.sha256 = fileInfo->sha256;
    info.sha512 = fileInfo->sha512;
    info.size = fileInfo->size;
    // Only the offline key can unwrap the session key, and receiverInfo names it by serial and
    // issuer for the opener's provider.
    info.decryptionInfo = cloudprotocol::DecryptionInfo {.blockAlg = "AES256/CBC/PKCS7PADDING",
        .blockIv = iv,
        .blockKey = RSAEncrypt(mKeys->offline.key.get(), key, RSAPadding::PKCS1v15),
        .asymAlg = "RSA/PKCS1V1_5",
        .receiverInfo = cloudprotocol::ReceiverInfo {mKeys->offline.SerialHex(), mKeys->offline.IssuerDER()}};
    info.signs = cloudprotocol::Signs {.chainName = "main",
        .alg = "RSA/SHA256/PKCS1v1_5",
        .value = std::move(signature),
        .trustedTimestamp = json::Timestamp::FromSysTime(std::chrono::system_clock::now()).String(),
        .ocspValues = {}};
    return info;
}

std::vector<uint8_t> PackageKit::Envelope(std::string_view plain) const
{
    handle::Handle<BIO, BIO_free_all> in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    // CMS_PARTIAL defers finishing so the recipient can be added before CMS_final; CMS_BINARY
    // keeps the bytes free of text-mode changes.
    handle::Handle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL));
    unsigned char* der = nullptr;
    int len = 0;
    if (!in || !cms || CMS_add1_recipient_cert(cms.get(), mKeys->offline.cert.get(), 0) == nullptr
        || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1
        || (len = i2d_CMS_ContentInfo(cms.get(), &der)) <= 0) {
        ADD_FAILURE() << "can't make the CMS envelope: " << cryptutils::OpenSSLError();
        return {};
    }
    std::vector<uint8_t> out(der, der + len);
    // The DER buffer was allocated by OpenSSL, so it is freed with OPENSSL_free once copied.
    OPENSSL_free(der);
    return out;
}

cloudprotocol::DecryptDataStruct PackageKit::Make(
    const std::string& name, const std::string& content, const std::string& encPath)
{
    // The plain copy stays in mDir next to the keys.
    auto plain = mDir + "/" + name;
    WriteFile(plain, content);
    return Make(plain, encPath);
}

} // namespace nuv::testing
