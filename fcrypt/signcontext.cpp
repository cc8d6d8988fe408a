/*
 * Verifies a package signature in two stages: an RSA signature over a digest of the content, then
 * the signer's certificate chain against the CA pool at the signature's trusted time. Certificates
 * and named chains are first collected through AddCertificate and AddCertificateChain. VerifySign
 * hashes a file descriptor and VerifySignDigest takes a digest that is already made; both hand
 * verify a digest source, and verify runs every check in a fixed order. The OpenSSL store built
 * from the CA pool is created at first need, and it and the set of chains already verified are the
 * state guarded by mStoreMutex.
 */
#include "fcrypt/signcontext.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include "common/json/json.hpp"
#include "common/log/log.hpp"
#include "common/utils/contextreader/contextreader.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/tls.hpp"
#include "common/utils/handle/handle.hpp"
#include "fcrypt/internal.hpp"

namespace nuv::fcrypt {

namespace {

// Size of each read while hashing. A file of 3 * 64 KiB + 100 bytes reaches the digest in at least
// four updates, and the last holds at most 100 bytes.
constexpr size_t cReadSize = 64 * 1024;

using MDCtx = handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKeyCtx = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using StoreCtx = handle::Handle<X509_STORE_CTX, X509_STORE_CTX_free>;

// Deleter for the stack of untrusted intermediates built in verifyChain. sk_X509_free releases
// only the stack, not the X509 entries it points to.
void freeStack(STACK_OF(X509) * stack)
{
    sk_X509_free(stack); // the certificates belong to the context
}
using CertStack = handle::Handle<STACK_OF(X509), freeStack>;

// Digests everything readable from fd, from its current position until Read returns 0, in
// cReadSize chunks through a ContextReader. A cancelled ctx therefore surfaces as the Read error
// and ends the loop. The output is sized from EVP_MD_get_size and then trimmed to the length
// OpenSSL reports. The only caller passes a hash that verify has already resolved to a non-null
// digest.
nuverrors::Result<std::vector<uint8_t>> hashFile(const sync::Context& ctx, int fd, const EVP_MD* md)
{
    MDCtx mdCtx(EVP_MD_CTX_new());
    if (!mdCtx || EVP_DigestInit_ex2(mdCtx.get(), md, nullptr) != 1) {
        return nuverrors::New("can't start hash: " + cryptutils::OpenSSLError());
    }
    contextreader::ContextReader reader(ctx, fd);
    std::vector<uint8_t> buf(cReadSize);
    for (;;) {
        NUV_TRY_ASSIGN(size_t n, reader.Read(buf));
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(mdCtx.get(), buf.data(), n) != 1) {
            return nuverrors::New("can't hash: " + cryptutils::OpenSSLError());
        }
    }
    std::vector<uint8_t> digest(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(mdCtx.get(), digest.data(), &len) != 1) {
        return nuverrors::New("can't finish hash: " + cryptutils::OpenSSLError());
    }
    digest.resize(len);
    return digest;
}

// Checks signature against a digest computed beforehand, not a stream. md tells OpenSSL which hash
// produced the digest, so it can expect the matching PKCS#1 v1.5 DigestInfo or PSS encoding.
// padding is RSA_PKCS1_PADDING or RSA_PKCS1_PSS_PADDING, and for PSS the MGF1 hash is the same md.
nuverrors::Error verifyRSA(
    EVP_PKEY* pub, const EVP_MD* md, int padding, std::span<const uint8_t> digest, std::span<const uint8_t> signature)
{
    PKeyCtx pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr));
    if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(pctx.get(), padding) != 1
        || EVP_PKEY_CTX_set_signature_md(pctx.get(), md) != 1) {
        return nuverrors::New("can't set up RSA verification: " + cryptutils::OpenSSLError());
    }
    // PSS: the salt length is whatever the signature holds.
    if (padding == RSA_PKCS1_PSS_PADDING
        && (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx.get(), md) != 1
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx.get(), RSA_PSS_SALTLEN_AUTO) != 1)) {
        return nuverrors::New("can't set up RSA verification: " + cryptutils::OpenSSLError());
    }
    // Any failure, a plain mismatch included, becomes one fixed text. The OpenSSL error queue is
    // cleared so that the failure does not show up in a later OpenSSLError message on this thread.
    if (EVP_PKEY_verify(pctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
        ERR_clear_error();
        return nuverrors::New("rsa verification error");
    }
    return {};
}

// Builds a path from signer through the given intermediates to a certificate in store, judging
// validity at atSeconds (the trusted time) rather than the current clock. untrusted only borrows
// the certificates, which intermediates keeps alive until the function returns.
nuverrors::Error verifyChain(
    X509_STORE* store, X509* signer, const cryptutils::Certificates& intermediates, int64_t atSeconds)
{
    CertStack untrusted(sk_X509_new_null());
    if (!untrusted) {
        return nuverrors::New("can't make intermediate pool");
    }
    for (const auto& cert : intermediates) {
        if (sk_X509_push(untrusted.get(), cert.get()) <= 0) {
            return nuverrors::New("can't make intermediate pool");
        }
    }
    StoreCtx storeCtx(X509_STORE_CTX_new());
    if (!storeCtx || X509_STORE_CTX_init(storeCtx.get(), store, signer, untrusted.get()) != 1) {
        return nuverrors::New("can't set up chain verification: " + cryptutils::OpenSSLError());
    }
    // No purpose is set, so any extended key usage passes. Every certificate of
    // the pool is a root, also one that is not self-signed.
    auto* param = X509_STORE_CTX_get0_param(storeCtx.get());
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(atSeconds));
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (X509_verify_cert(storeCtx.get()) != 1) {
        // The reason is the text of the verify error code, such as "certificate has expired",
        // placed after a fixed x509 prefix.
        auto reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(storeCtx.get()));
        ERR_clear_error();
        return nuverrors::Errorf("x509: certificate verification failed: {}", reason);
    }
    return {};
}

} // namespace

// One added certificate. AddCertificate upper-cases the fingerprint so that findCertificate can
// compare exactly.
struct SignContext::CertificateInfo {
    std::string fingerprint; // upper case
    cryptutils::X509Ptr certificate;
};

// Owns the X509_STORE that store() builds from the CA pool.
struct SignContext::Store {
    handle::Handle<X509_STORE, X509_STORE_free> store;
};

SignContext::SignContext(std::shared_ptr<const cryptutils::CertPool> caPool) : mCAPool(std::move(caPool)) {}

SignContext::~SignContext() = default;

// Maps a hash name in any letter case to its OpenSSL digest. Only SHA256, SHA384 and SHA512
// resolve, so names such as SHA-256 or MD5 give nullptr.
const EVP_MD* getHashFuncBySignHash(std::string_view hash)
{
    auto name = upperName(hash);
    if (name == "SHA256") {
        return EVP_sha256();
    }
    if (name == "SHA384") {
        return EVP_sha384();
    }
    if (name == "SHA512") {
        return EVP_sha512();
    }
    return nullptr;
}

// Builds the X509_STORE from mCAPool on the first call and keeps it. The pointer is used after the
// lock is released, which holds because mStore is never replaced once set. If NewStore fails,
// mStore stays empty and a later call tries again.
nuverrors::Result<const SignContext::Store*> SignContext::store() const
{
    std::lock_guard lock(mStoreMutex);
    if (!mStore) {
        NUV_TRY_ASSIGN(auto store, mCAPool->NewStore());
        mStore = std::make_unique<Store>(std::move(store));
    }
    return mStore.get();
}

// Splits a name like RSA/SHA384/PSS at slashes. A missing hash or scheme takes SHA256 or
// PKCS1v1_5, a part that is present but empty stays empty, parts past the third are dropped, and
// letter case is kept.
SignAlgNames decodeSignAlgNames(std::string_view name)
{
    auto [alg, hash, scheme] = splitAlgName(name, "SHA256", "PKCS1v1_5");
    return {std::move(alg), std::move(hash), std::move(scheme)};
}

// Linear search with exact comparison. Stored fingerprints are upper case, so only an upper-case
// argument can match.
const SignContext::CertificateInfo* SignContext::findCertificate(std::string_view fingerprint) const
{
    auto it = std::find_if(mSignCertificates.begin(), mSignCertificates.end(),
        [&](const CertificateInfo& info) { return info.fingerprint == fingerprint; });
    return it == mSignCertificates.end() ? nullptr : &*it;
}

// A fingerprint already present returns success before the DER is parsed. Unparsable bytes under a
// known fingerprint are therefore accepted and ignored.
nuverrors::Error SignContext::AddCertificate(std::string_view fingerprint, std::span<const uint8_t> der)
{
    auto upperFingerprint = upperName(fingerprint);
    if (findCertificate(upperFingerprint) != nullptr) {
        return {};
    }
    // d2i_X509 advances p past the bytes it consumed, which lets the check below compare p with
    // the end of the buffer.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
        return nuverrors::Errorf("error parsing sign certificate: {}", cryptutils::OpenSSLError());
    }
    // Bytes after the certificate are not part of it.
    if (p != der.data() + der.size()) {
        X509_free(cert);
        return nuverrors::New("error parsing sign certificate: trailing data");
    }
    mSignCertificates.push_back({std::move(upperFingerprint), cryptutils::ShareX509(cert)});
    return {};
}

// An empty list is refused because the first fingerprint names the signer. A name already present,
// compared exactly, keeps its first list.
nuverrors::Error SignContext::AddCertificateChain(std::string_view name, const std::vector<std::string>& fingerprints)
{
    if (fingerprints.empty()) {
        return nuverrors::New("can't add certificate chain with empty fingerprint list");
    }
    auto stored = std::find_if(mSignCertificateChains.begin(), mSignCertificateChains.end(),
        [&](const CertificateChainInfo& chain) { return chain.name == name; });
    if (stored != mSignCertificateChains.end()) {
        return {};
    }
    mSignCertificateChains.push_back({std::string(name), fingerprints});
    return {};
}

// Resolves chainName, compared exactly, to its chain and the certificate of its first fingerprint;
// an empty name is always unknown. front() is valid because AddCertificateChain refuses empty
// lists.
nuverrors::Result<std::pair<const SignContext::CertificateChainInfo*, const SignContext::CertificateInfo*>>
SignContext::getSignCertificate(std::string_view chainName) const
{
    auto chain = std::find_if(mSignCertificateChains.begin(), mSignCertificateChains.end(),
        [&](const CertificateChainInfo& c) { return c.name == chainName; });
    if (chainName.empty() || chain == mSignCertificateChains.end()) {
        return nuverrors::New("unknown chain name");
    }
    // Compared as received: a lower-case signer fingerprint finds nothing.
    const auto* signer = findCertificate(chain->fingerprints.front());
    if (signer == nullptr) {
        return nuverrors::New("signing certificate is absent");
    }
    return std::pair {&*chain, signer};
}

// Uses the same name rules as getHashFuncBySignHash, applied to the hash part of signs.alg, so a
// bare "RSA" gives SHA256 and "RSA/MD5" gives none.
std::optional<image::Hash> SignHash(const cloudprotocol::Signs& signs)
{
    auto name = upperName(decodeSignAlgNames(signs.alg).hash);
    if (name == "SHA256") {
        return image::Hash::SHA256;
    }
    if (name == "SHA384") {
        return image::Hash::SHA384;
    }
    if (name == "SHA512") {
        return image::Hash::SHA512;
    }
    return std::nullopt;
}

nuverrors::Error SignContext::VerifySign(const sync::Context& ctx, int fd, const cloudprotocol::Signs& signs) const
{
    // verify calls this source only after getHashFuncBySignHash has resolved the name, so the
    // digest passed to hashFile is never null. Hashing errors, cancellation included, are logged
    // here before they are wrapped.
    return verify(signs, [&](std::string_view hash) -> nuverrors::Result<std::vector<uint8_t>> {
        auto digest = hashFile(ctx, fd, getHashFuncBySignHash(hash));
        if (!digest) {
            log::Errorf("Error hashing file: {}", digest.error());
            return nuverrors::Wrap(digest.error());
        }
        return digest;
    });
}

nuverrors::Error SignContext::VerifySignDigest(const cloudprotocol::Signs& signs, std::span<const uint8_t> digest) const
{
    return verify(signs, [&](std::string_view hash) -> nuverrors::Result<std::vector<uint8_t>> {
        // A digest of another hash would only fail as a bad signature.
        if (digest.size() != static_cast<size_t>(EVP_MD_get_size(getHashFuncBySignHash(hash)))) {
            return nuverrors::Errorf("digest of {} bytes given for {}", digest.size(), hash);
        }
        return std::vector<uint8_t>(digest.begin(), digest.end());
    });
}

// Runs the checks in this order and returns the first failure: certificates and chains present,
// chain and signer found, hash known, digest taken, alg exactly RSA, RSA key, scheme exactly PSS
// or PKCS1v1_5, signature, intermediates found, trusted time parsed, chain verified. The digest is
// taken before the alg is judged, so a cancelled read is reported even for an unsupported alg.
nuverrors::Error SignContext::verify(const cloudprotocol::Signs& signs, const DigestSource& digestOf) const
{
    if (mSignCertificateChains.empty() || mSignCertificates.empty()) {
        return nuverrors::New("sign context not initialized (no certificates)");
    }
    NUV_TRY_ASSIGN(auto found, getSignCertificate(signs.chainName));
    auto [chain, signer] = found;

    auto names = decodeSignAlgNames(signs.alg);
    const EVP_MD* md = getHashFuncBySignHash(names.hash);
    if (md == nullptr) {
        return nuverrors::New("unknown or unsupported hashing algorithm: " + names.hash);
    }
    NUV_TRY_ASSIGN(auto digest, digestOf(upperName(names.hash)));

    if (names.alg != "RSA") {
        return nuverrors::New("unknown or unsupported signature alg: " + names.alg);
    }
    EVP_PKEY* pub = X509_get0_pubkey(signer->certificate.get());
    if (pub == nullptr || EVP_PKEY_is_a(pub, "RSA") != 1) {
        ERR_clear_error();
        return nuverrors::New("incorrect RSA public key data type");
    }
    int padding = 0;
    if (names.scheme == "PSS") {
        padding = RSA_PKCS1_PSS_PADDING;
    } else if (names.scheme == "PKCS1v1_5") {
        padding = RSA_PKCS1_PADDING;
    } else {
        return nuverrors::New("unknown scheme for RSA signature: " + names.scheme);
    }
    // The signature is checked on every call; only the chain result below is cached.
    NUV_TRY(verifyRSA(pub, md, padding, digest, signs.value));

    cryptutils::Certificates intermediates;
    for (size_t i = 1; i < chain->fingerprints.size(); ++i) {
        const auto* info = findCertificate(chain->fingerprints[i]);
        if (info == nullptr) {
            return nuverrors::Errorf("cannot find certificate in chain fingerprint: {}", chain->fingerprints[i]);
        }
        intermediates.push_back(info->certificate);
    }
    // The trusted time in seconds is both the time the chain is judged at and, with the chain
    // name, the cache key. A chain that passed at one time therefore says nothing about another
    // time.
    NUV_TRY_ASSIGN(auto at, json::Timestamp::Parse(signs.trustedTimestamp));
    std::pair<std::string, int64_t> checked {chain->name, at.seconds};
    {
        std::lock_guard lock(mStoreMutex);
        if (mVerifiedChains.contains(checked)) {
            return {};
        }
    }
    // The lock is not held while the chain is verified, so two tasks may verify the same chain at
    // once. Inserting the same key twice leaves the set unchanged.
    NUV_TRY_ASSIGN(const auto* caStore, store());
    if (auto err = verifyChain(caStore->store.get(), signer->certificate.get(), intermediates, at.seconds)) {
        log::Errorf("Error verifying certificate chain: {}", err);
        return nuverrors::Wrap(err);
    }
    // Only a passing chain is recorded; a failing one is checked again on the next call.
    std::lock_guard lock(mStoreMutex);
    mVerifiedChains.insert(std::move(checked));
    return {};
}

} // namespace nuv::fcrypt
