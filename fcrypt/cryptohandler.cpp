/*
 * Answers the unit's cryptographic questions toward the cloud by joining a CertificateProvider,
 * which names where the "online" or "offline" certificate and key live, with a CryptoContext,
 * which loads them from those URLs. TLS configuration and service-discovery lookups ask for the
 * "online" pair with no issuer or serial. Metadata and session-key decryption ask for the
 * "offline" pair that matches a CMS recipient or the receiver info. Service discovery reads issuer
 * alternative names first, then the subject organisation, then the configured URL. Decrypted
 * content keys are wiped after use, and session keys are handed on inside a
 * SymmetricCipherContext.
 */
#include "fcrypt/cryptohandler.hpp"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include "common/log/log.hpp"
#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "fcrypt/cms.hpp"
#include "fcrypt/internal.hpp"

namespace nuv::fcrypt {

namespace der = cryptutils::der;

namespace {

// Entries whose tag equals 6 are kept as URLs; DNS names and other GeneralName choices carry other
// tags and are skipped.
constexpr uint32_t cTagURI = 6; // uniformResourceIdentifier of GeneralName
constexpr std::string_view cServiceDiscoveryPort = ":9000";

// Re-encodes the serial number as DER and parses it back with the project's DER reader, so the
// text comes from der::IntegerHex. That text is upper case without leading zeros: serial bytes 00
// 00 0A give "A".
nuverrors::Result<std::string> serialOf(X509* cert)
{
    unsigned char* buf = nullptr;
    int len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &buf);
    if (len <= 0) {
        return nuverrors::New("can't encode certificate serial");
    }
    std::vector<uint8_t> der(buf, buf + len);
    OPENSSL_free(buf);
    NUV_TRY_ASSIGN(auto el, der::ParseSingle(der));
    NUV_TRY_ASSIGN(auto hex, der::IntegerHex(el));
    return hex;
}

// Asks the provider for the "online" URLs with no issuer or serial, then loads the chain. An empty
// chain is an error, so callers may take front() without checking.
nuverrors::Result<cryptutils::Certificates> onlineCert(
    const sync::Context& ctx, CertificateProvider& provider, const cryptutils::CryptoContext& cryptoContext)
{
    NUV_TRY_ASSIGN(auto urls, provider.GetCertificate(ctx, std::string(cOnlineCert), {}, ""));
    NUV_TRY_ASSIGN(auto chain, cryptoContext.LoadCertificateByURL(urls.certURL));
    if (chain.empty()) {
        return nuverrors::New("online certificate chain is empty");
    }
    return chain;
}

} // namespace

// Collects every URI from every issuer alternative name extension, in certificate order. Each
// extension value must be exactly one DER element, the GeneralNames sequence. Trailing bytes or
// any entry that fails to parse fail the whole call instead of skipping that extension. Finding no
// URI at all is also an error, which lets the caller fall back to the organisation name.
nuverrors::Result<std::vector<std::string>> GetServiceDiscoveryFromExtensions(X509* cert)
{
    std::vector<std::string> urls;
    // Passing the last found position makes OpenSSL search after it; -1 ends the loop.
    for (int pos = X509_get_ext_by_NID(cert, NID_issuer_alt_name, -1); pos >= 0;
         pos = X509_get_ext_by_NID(cert, NID_issuer_alt_name, pos)) {
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, pos));
        std::span<const uint8_t> data(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));

        der::Reader outer(data);
        NUV_TRY_ASSIGN(auto names, outer.Next());
        if (!outer.Empty()) {
            return nuverrors::New("x509: trailing data after X.509 authority information");
        }
        // Walks the sequence content one GeneralName at a time; a URI's content bytes become the
        // string unchanged.
        der::Reader inner(names.content);
        while (!inner.Empty()) {
            NUV_TRY_ASSIGN(auto name, inner.Next());
            if (name.tag == cTagURI) {
                urls.emplace_back(name.content.begin(), name.content.end());
            }
        }
    }
    if (urls.empty()) {
        return nuverrors::New("URL is not in the certificate");
    }
    return urls;
}

nuverrors::Result<std::string> GetServiceDiscoveryFromOrgName(X509* cert)
{
    X509_NAME* subject = X509_get_subject_name(cert);
    int pos = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
    if (pos < 0) {
        return nuverrors::New("certificate does not have organizations");
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    // A failed conversion returns a negative length and is treated like an empty name.
    std::string org = len > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(utf8);
    if (org.empty()) {
        return nuverrors::New("URLs are not in the certificate");
    }
    return "https://" + cryptutils::EscapeHost(org) + std::string(cServiceDiscoveryPort);
}

// Certificate and key URLs come from one provider answer, so they stay a matching pair; provider
// and load errors pass through unchanged.
nuverrors::Result<cryptutils::TLSConfig> CryptoHandler::GetTLSConfig(const sync::Context& ctx)
{
    NUV_TRY_ASSIGN(auto urls, mCertProvider.GetCertificate(ctx, std::string(cOnlineCert), {}, ""));
    NUV_TRY_ASSIGN(auto cfg, mCryptoContext.GetClientMutualTLSConfig(urls.certURL, urls.keyURL));
    return cfg;
}

// Any failure along the way (provider, loading, parsing) falls through to the next source without
// logging its cause. The result always has at least one element, even when the configured URL is
// empty.
std::vector<std::string> CryptoHandler::GetServiceDiscoveryURLs(const sync::Context& ctx)
{
    if (auto chain = onlineCert(ctx, mCertProvider, mCryptoContext)) {
        // onlineCert refused an empty chain, so front() exists.
        X509* cert = chain->front().get();
        if (auto urls = GetServiceDiscoveryFromExtensions(cert)) {
            return *urls;
        }
        if (auto url = GetServiceDiscoveryFromOrgName(cert)) {
            return {*url};
        }
    }
    // After the stop began nothing is connected with the list: no warning.
    if (!ctx.Done()) {
        log::Warn("Service discovery URL can't be found in certificate and will be used from config");
    }
    return {mServiceDiscoveryURL};
}

// Reads the certificate straight from the given URL without asking the provider; loading errors
// pass through.
nuverrors::Result<std::string> CryptoHandler::GetCertSerial(const std::string& certURL)
{
    NUV_TRY_ASSIGN(auto chain, mCryptoContext.LoadCertificateByURL(certURL));
    NUV_TRY_ASSIGN(auto serial, serialOf(chain.front().get()));
    return serial;
}

// Fetches the "offline" key that matches the recipient's issuer and serial and unwraps the
// content-encryption key with it. A key without decryption support is an error.
nuverrors::Result<std::vector<uint8_t>> CryptoHandler::getKeyForEnvelope(
    const sync::Context& ctx, const cms::KeyTransRecipientInfo& recipient)
{
    NUV_TRY_ASSIGN(
        auto urls, mCertProvider.GetCertificate(ctx, std::string(cOfflineCert), recipient.issuer, recipient.serial));
    NUV_TRY_ASSIGN(auto loaded, mCryptoContext.LoadPrivateKeyByURL(urls.keyURL));
    auto* decrypter = loaded.key->AsDecrypter();
    if (decrypter == nullptr) {
        return nuverrors::New("private key doesn't have a decryption suite");
    }
    NUV_TRY_ASSIGN(auto cek, cms::DecryptCMSKey(recipient, *decrypter));
    return cek;
}

nuverrors::Result<std::vector<uint8_t>> CryptoHandler::DecryptMetadata(
    const sync::Context& ctx, std::span<const uint8_t> der)
{
    NUV_TRY_ASSIGN(auto envelope, cms::UnmarshallCMS(der));

    // Recipients are tried in envelope order; the first whose key unwraps and whose content
    // decrypts wins.
    for (const auto& recipient : envelope.recipientInfos) {
        auto cek = getKeyForEnvelope(ctx, recipient);
        // The stop cut the question: the next recipient would be cut too.
        if (!cek && ctx.Done()) {
            return cek.error();
        }
        if (!cek) {
            log::Warnf("Can't get key for envelope: {}", cek.error());
            continue;
        }
        auto plain = cms::DecryptMessage(envelope.encryptedContentInfo, *cek);
        // The content key is wiped whether or not decryption succeeded, before the next recipient
        // is tried.
        OPENSSL_cleanse(cek->data(), cek->size());
        if (!plain) {
            log::Warnf("Can't decrypt message: {}", plain.error());
            continue;
        }
        return plain;
    }
    // Reached when the envelope has no recipients or each one failed; the individual causes appear
    // only in the warnings.
    return nuverrors::New("can't decrypt metadata");
}

nuverrors::Result<std::unique_ptr<PackageDecrypter>> CryptoHandler::ImportSessionKey(
    const sync::Context& ctx, const CryptoSessionKeyInfo& keyInfo)
{
    NUV_TRY_ASSIGN(auto urls, mCertProvider.GetCertificate(ctx, std::string(cOfflineCert), keyInfo.receiverInfo.issuer,
                                  keyInfo.receiverInfo.serial));
    auto loaded = mCryptoContext.LoadPrivateKeyByURL(urls.keyURL);
    if (!loaded) {
        log::Errorf("Cant load private key: {}", loaded.error());
        return nuverrors::Wrap(loaded.error());
    }

    // For example, "AES256/CBC/PKCS7PADDING" selects a 32-byte key and a 16-byte IV. The IV is
    // checked before any RSA decryption is attempted.
    NUV_TRY_ASSIGN(auto alg, findSymmetricAlg(decodeAlgNames(keyInfo.symmetricAlgName).alg));
    if (keyInfo.sessionIV.size() != alg.ivLen) {
        return nuverrors::New("invalid IV length");
    }
    // Only a key in our memory can stand in random bytes for a bad padding;
    // token and TPM keys report it.
    NUV_TRY_ASSIGN(auto opts, sessionKeyOptions(keyInfo.asymmetricAlgName, loaded->isFileKey ? alg.keyLen : 0));
    auto* decrypter = loaded->key->AsDecrypter();
    if (decrypter == nullptr) {
        return nuverrors::New("private key doesn't implement decrypter interface");
    }
    NUV_TRY_ASSIGN(auto key, decrypter->Decrypt(keyInfo.sessionKey, opts));

    // set parses the full algorithm name again and rejects a decrypted key whose length does not
    // fit the AES variant, so a wrong key size surfaces here rather than during file decryption.
    auto sym = std::make_unique<SymmetricCipherContext>();
    NUV_TRY(sym->set(keyInfo.symmetricAlgName, std::move(key), keyInfo.sessionIV));
    return std::unique_ptr<PackageDecrypter>(std::move(sym));
}

// Each call makes a fresh SignContext that shares the context's CA pool; a null pool means the
// CryptoContext has none.
nuverrors::Result<std::unique_ptr<PackageVerifier>> CryptoHandler::CreateSignContext()
{
    auto pool = mCryptoContext.GetCACertPool();
    if (!pool) {
        return nuverrors::New("asymmetric context not initialized");
    }
    return std::unique_ptr<PackageVerifier>(std::make_unique<SignContext>(std::move(pool)));
}

} // namespace nuv::fcrypt
