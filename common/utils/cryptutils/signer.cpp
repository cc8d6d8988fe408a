// The provider is a key manager and a signature implementation for RSA and EC
// keys whose private half lives with a Signer. The engine beside it exists for
// gRPC only, whose "engine:" key form is the one way to hand it a key that is
// not PEM; it does nothing but look keys up.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/utils/cryptutils/signer.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/utils/cryptutils/openssl.hpp"

namespace nuv::cryptutils {

namespace {

// The name the provider is registered and loaded under; IsSignerKey also recognises keys by it.
constexpr const char* cProviderName = "nuvkey";
// The property query that steers key creation in NewSignerKey to this provider's key managers.
constexpr const char* cProperties = "provider=nuvkey";
// The engine id, which also forms the middle part of the reference GRPCKeyReference returns.
constexpr const char* cEngineID = "nuvkey";
// The import parameter that carries the signer into a new key: the address
// of a std::shared_ptr<Signer>, valid for the length of the import. Only
// NewSignerKey passes it; imports from anywhere else lack it and fail.
constexpr const char* cSignerParam = "nuv-signer";

// The names OpenSSL's default provider gives the same key types: the TLS code
// recognises keys by them.
constexpr const char* cRSANames = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
constexpr const char* cECNames = "EC:id-ecPublicKey:1.2.840.10045.2.1";

// Chooses which OpenSSL key type a key manager handles; it is fixed into the templated callbacks.
enum class Kind { RSA, EC };

// The provider-side key. kind is set at creation, while signer and pub are set together by
// keyImport and stay null until then.
struct KeyData {
    Kind kind;
    std::shared_ptr<Signer> signer;
    PKey pub;
};

// Pushes the text onto OpenSSL's error queue, where OpenSSLError picks it up for the caller.
void raise(const std::string& text) { ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", text.c_str()); }

// Key management.

template <Kind K>
void* keyNew(void*)
{
    // Allocation uses nothrow, so a failure reaches OpenSSL as a null key rather than as an
    // exception through a C callback.
    return new (std::nothrow) KeyData {K, nullptr, nullptr};
}

void keyFree(void* data) { delete static_cast<KeyData*>(data); }

// A selection of 0 always counts as present; any other selection needs an imported key.
int keyHas(const void* data, int selection)
{
    const auto* key = static_cast<const KeyData*>(data);
    if (key == nullptr) {
        return 0;
    }
    // The private half is with the signer, so a key with one has it all.
    return selection == 0 || (key->signer && key->pub) ? 1 : 0;
}

// The only way a key gets content. The octet-string parameter holds the address of the caller's
// shared_ptr, which is copied, so the key co-owns the signer once the import returns.
int keyImport(void* data, int, const OSSL_PARAM params[])
{
    auto* key = static_cast<KeyData*>(data);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, cSignerParam);
    // The parameter must be exactly pointer-sized; any import without it is refused.
    if (key == nullptr || p == nullptr || p->data_type != OSSL_PARAM_OCTET_STRING
        || p->data_size != sizeof(std::shared_ptr<Signer>*)) {
        return 0;
    }
    std::shared_ptr<Signer>* holder = nullptr;
    // memcpy reads the pointer value itself out of the parameter bytes, the same bytes
    // NewSignerKey put there from &holder.
    std::memcpy(&holder, p->data, sizeof(holder));
    if (holder == nullptr || !*holder) {
        return 0;
    }
    PKey pub = (*holder)->Public();
    // The signer's public key must match this key manager's type, so an EC signer cannot become an
    // RSA key.
    if (!pub || EVP_PKEY_is_a(pub.get(), key->kind == Kind::RSA ? "RSA" : "EC") != 1) {
        raise("signer key: the public key is not of the key's type");
        return 0;
    }
    key->signer = *holder;
    key->pub = std::move(pub);
    return 1;
}

const OSSL_PARAM* keyImportTypes(int)
{
    static const OSSL_PARAM types[] = {
        OSSL_PARAM_octet_string(cSignerParam, nullptr, 0),
        OSSL_PARAM_END,
    };
    return types;
}

// Public parts only: a request for the private half fails, so OpenSSL never
// makes a copy of the key elsewhere that it would then try to sign with.
int keyExport(void* data, int selection, OSSL_CALLBACK* cb, void* cbarg)
{
    auto* key = static_cast<KeyData*>(data);
    if (key == nullptr || !key->pub || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        return 0;
    }
    OSSL_PARAM* params = nullptr;
    // EVP_PKEY_todata lays out the public key's parameters for the callback; they are freed once
    // the callback returns.
    if (EVP_PKEY_todata(key->pub.get(), EVP_PKEY_PUBLIC_KEY, &params) != 1) {
        return 0;
    }
    int ok = cb(params, cbarg);
    OSSL_PARAM_free(params);
    return ok;
}

// Lists the RSA modulus and exponent, or the EC group and point; none when private parts are asked
// for, matching keyExport's refusal.
template <Kind K>
const OSSL_PARAM* keyExportTypes(int selection)
{
    static const OSSL_PARAM rsa[] = {
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    static const OSSL_PARAM ec[] = {
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        return nullptr;
    }
    return K == Kind::RSA ? rsa : ec;
}

// Size, security bits, curve and the like are the public key's.
int keyGetParams(void* data, OSSL_PARAM params[])
{
    auto* key = static_cast<KeyData*>(data);
    if (key == nullptr || !key->pub) {
        return 0;
    }
    // Forwards the whole request to the public key.
    return EVP_PKEY_get_params(key->pub.get(), params);
}

// Both key kinds share this one list of the RSA and EC parameters that keyGetParams can forward.
const OSSL_PARAM* keyGettableParams(void*)
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

// Two keys match when their public keys are equal; the selection is ignored, and a key without a
// public part never matches.
int keyMatch(const void* a, const void* b, int)
{
    const auto* ka = static_cast<const KeyData*>(a);
    const auto* kb = static_cast<const KeyData*>(b);
    return ka != nullptr && kb != nullptr && ka->pub && kb->pub && EVP_PKEY_eq(ka->pub.get(), kb->pub.get()) == 1;
}

// Sends signature operations on an RSA key to the "RSA" signature entry and on an EC key to
// "ECDSA", both served by cSignature.
template <Kind K>
const char* keyOperationName(int operation)
{
    if (operation != OSSL_OP_SIGNATURE) {
        return nullptr;
    }
    return K == Kind::RSA ? "RSA" : "ECDSA";
}

using Fn = void (*)();

// There is one table per kind; only the constructor, export types and operation name differ
// between RSA and EC.
template <Kind K>
const OSSL_DISPATCH cKeyManagement[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<Fn>(keyNew<K>)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<Fn>(keyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<Fn>(keyHas)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<Fn>(keyImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<Fn>(keyImportTypes)},
    {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<Fn>(keyExport)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<Fn>(keyExportTypes<K>)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<Fn>(keyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<Fn>(keyGettableParams)},
    {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<Fn>(keyMatch)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<Fn>(keyOperationName<K>)},
    {0, nullptr},
};

// Signatures.

using MD = handle::Handle<EVP_MD, EVP_MD_free>;
using MDCtx = handle::Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

// The state of one signing operation: the key, the chosen digest, RSA padding and salt, and a
// running digest for digest-and-sign.
struct SigCtx {
    KeyData* key = nullptr; // the EVP_PKEY_CTX holds the key while the operation lives
    // The fetched digest; its size fixes the digest length that signDigest accepts.
    MD md;
    // The same digest in the Signer's terms, kept in step with md by setDigest.
    Hash hash = Hash::SHA256;
    // RSA only: PSS rather than PKCS#1 v1.5 padding.
    bool pss = false;
    // PSS salt: RSA_PSS_SALTLEN_DIGEST or a length in bytes.
    int saltLength = RSA_PSS_SALTLEN_DIGEST;
    MDCtx mdctx; // digest-and-sign only
};

// The hashes the TPM and the tokens both sign with.
bool hashOf(const EVP_MD* md, Hash& out)
{
    // Maps OpenSSL digest names to the Hash values a Signer takes; any other digest is refused.
    static const std::pair<const char*, Hash> table[] = {
        {"SHA1", Hash::SHA1},
        {"SHA2-256", Hash::SHA256},
        {"SHA2-384", Hash::SHA384},
        {"SHA2-512", Hash::SHA512},
    };
    for (const auto& [name, hash] : table) {
        if (EVP_MD_is_a(md, name) == 1) {
            out = hash;
            return true;
        }
    }
    return false;
}

// Keeps the fetched digest only when it maps to a Hash, so md and hash change together or not at
// all.
int setDigest(SigCtx& ctx, const char* name)
{
    MD md(EVP_MD_fetch(nullptr, name, nullptr));
    Hash hash {};
    if (!md || !hashOf(md.get(), hash)) {
        raise(std::string("signer key: unsupported digest ") + name);
        return 0;
    }
    ctx.md = std::move(md);
    ctx.hash = hash;
    return 1;
}

// A new context has SHA-256 as its hash but no fetched md, so signDigest refuses until a digest is
// set.
void* sigNew(void*, const char*) { return new (std::nothrow) SigCtx(); }

void sigFree(void* ctx) { delete static_cast<SigCtx*>(ctx); }

// Copies the settings, shares the digest by taking a reference and clones the running digest, so
// both contexts can finish on their own; the KeyData pointer is shared, not copied.
void* sigDup(void* src)
{
    const auto* from = static_cast<const SigCtx*>(src);
    auto* to = new (std::nothrow) SigCtx();
    if (to == nullptr) {
        return nullptr;
    }
    to->key = from->key;
    to->hash = from->hash;
    to->pss = from->pss;
    to->saltLength = from->saltLength;
    if (from->md) {
        // The reference is taken first because both contexts' handles will free md.
        EVP_MD_up_ref(from->md.get());
        to->md.reset(from->md.get());
    }
    if (from->mdctx) {
        to->mdctx.reset(EVP_MD_CTX_new());
        if (!to->mdctx || EVP_MD_CTX_copy_ex(to->mdctx.get(), from->mdctx.get()) != 1) {
            delete to;
            return nullptr;
        }
    }
    return to;
}

int sigSetParams(void* vctx, const OSSL_PARAM params[])
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    // Null params is a no-op, which startOn relies on for digest-sign init.
    if (params == nullptr) {
        return 1;
    }
    // Settings apply in the order digest, padding, salt, MGF1; a failure part-way leaves the
    // earlier ones applied.
    if (const auto* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST); p != nullptr) {
        const char* name = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || setDigest(ctx, name) != 1) {
            return 0;
        }
    }
    if (const auto* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE); p != nullptr) {
        int mode = 0;
        const char* name = nullptr;
        // Padding comes either as a mode name or as an integer RSA constant; an unknown name maps
        // to 0 and is then refused.
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &name) == 1) {
            mode = std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0     ? RSA_PKCS1_PSS_PADDING
                 : std::strcmp(name, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0 ? RSA_PKCS1_PADDING
                                                                          : 0;
        } else if (OSSL_PARAM_get_int(p, &mode) != 1) {
            return 0;
        }
        // Padding applies only to RSA keys and only as PKCS#1 v1.5 or PSS; it needs startOn to
        // have set ctx.key, and an EC key refuses any pad mode.
        if (ctx.key == nullptr || ctx.key->kind != Kind::RSA
            || (mode != RSA_PKCS1_PADDING && mode != RSA_PKCS1_PSS_PADDING)) {
            raise("signer key: unsupported padding");
            return 0;
        }
        ctx.pss = mode == RSA_PKCS1_PSS_PADDING;
    }
    if (const auto* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN); p != nullptr) {
        int salt = 0;
        const char* name = nullptr;
        // Salt as text is either the digest keyword or a decimal byte count from 0 to 1024: "32"
        // gives 32, while "32x" and "-1" are refused.
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &name) == 1) {
            if (std::strcmp(name, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) == 0) {
                salt = RSA_PSS_SALTLEN_DIGEST;
            } else {
                char* end = nullptr;
                long n = std::strtol(name, &end, 10);
                if (end == name || *end != '\0' || n < 0 || n > 1024) {
                    raise(std::string("signer key: unsupported PSS salt length ") + name);
                    return 0;
                }
                salt = static_cast<int>(n);
            }
        } else if (OSSL_PARAM_get_int(p, &salt) != 1 || (salt < 0 && salt != RSA_PSS_SALTLEN_DIGEST)) {
            raise("signer key: unsupported PSS salt length");
            return 0;
        }
        ctx.saltLength = salt;
    }
    if (const auto* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST); p != nullptr) {
        // MGF1 with the signature's own hash is all a signer does.
        const char* name = nullptr;
        MD md;
        // The MGF1 digest must name the same algorithm as the signature digest, so that digest has
        // to be set earlier or in the same call; it is checked, not stored.
        if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || !(md = MD(EVP_MD_fetch(nullptr, name, nullptr))) || !ctx.md
            || EVP_MD_is_a(ctx.md.get(), EVP_MD_get0_name(md.get())) != 1) {
            raise("signer key: unsupported MGF1 digest");
            return 0;
        }
    }
    return 1;
}

// All four are advertised as strings, though sigSetParams also takes integers for padding and
// salt.
const OSSL_PARAM* sigSettableParams(void*, void*)
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

// Reports the digest name and the padding, the latter as text or as an integer to match the
// requested parameter's type; asking for the digest before one is set fails.
int sigGetParams(void* vctx, OSSL_PARAM params[])
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    if (auto* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST); p != nullptr) {
        if (!ctx.md || OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(ctx.md.get())) != 1) {
            return 0;
        }
    }
    if (auto* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE); p != nullptr) {
        int mode = ctx.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
        int ok = p->data_type == OSSL_PARAM_UTF8_STRING ? OSSL_PARAM_set_utf8_string(
                     p, ctx.pss ? OSSL_PKEY_RSA_PAD_MODE_PSS : OSSL_PKEY_RSA_PAD_MODE_PKCSV15)
                                                        : OSSL_PARAM_set_int(p, mode);
        if (ok != 1) {
            return 0;
        }
    }
    return 1;
}

const OSSL_PARAM* sigGettableParams(void*, void*)
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

// Binds the key and resets padding to PKCS#1 v1.5 and salt to the digest length before applying
// params, so these settings do not carry over on a reused context; the digest is kept. A key that
// was never imported has no signer and is refused.
int startOn(SigCtx& ctx, void* key, const OSSL_PARAM params[])
{
    ctx.key = static_cast<KeyData*>(key);
    if (ctx.key == nullptr || !ctx.key->signer) {
        return 0;
    }
    ctx.pss = false;
    ctx.saltLength = RSA_PSS_SALTLEN_DIGEST;
    return sigSetParams(&ctx, params);
}

int sigSignInit(void* vctx, void* key, const OSSL_PARAM params[])
{
    return startOn(*static_cast<SigCtx*>(vctx), key, params);
}

// The signature of a finished digest, or its greatest length when sig is null.
int signDigest(SigCtx& ctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* digest, size_t len)
{
    // The upper bound from the public key's size, returned for a size query and checked against
    // the signer's output.
    auto maxSize = static_cast<size_t>(EVP_PKEY_get_size(ctx.key->pub.get()));
    if (sig == nullptr) {
        *siglen = maxSize;
        return 1;
    }
    if (!ctx.md) {
        raise("signer key: no digest set");
        return 0;
    }
    // Only a finished digest of the set hash is signed: exactly 32 bytes with SHA-256.
    if (len != static_cast<size_t>(EVP_MD_get_size(ctx.md.get()))) {
        raise("signer key: wrong digest length");
        return 0;
    }
    SignOptions opts {.hash = ctx.hash};
    if (ctx.pss) {
        // The only PSS salt passed to the Signer is the hash length, so any other requested length
        // is refused: with SHA-384, a salt of 48 or the digest sentinel passes and 32 fails.
        if (ctx.saltLength != RSA_PSS_SALTLEN_DIGEST && ctx.saltLength != EVP_MD_get_size(ctx.md.get())) {
            raise("signer key: PSS salt must be as long as the digest");
            return 0;
        }
        opts.padding = SignOptions::Padding::PSS;
        opts.saltLength = SignOptions::cSaltLengthEqualsHash;
    }
    // The signing itself is handed to the Signer with the hash and padding chosen above.
    auto res = ctx.key->signer->Sign(std::span(digest, len), opts);
    if (!res) {
        raise("signer key: " + res.error().Message());
        return 0;
    }
    // The result must fit both the caller's buffer and the advertised maximum.
    if (res->size() > sigsize || res->size() > maxSize) {
        raise("signer key: signature too long");
        return 0;
    }
    std::copy(res->begin(), res->end(), sig);
    *siglen = res->size();
    return 1;
}

// The input is already a digest and goes straight to signDigest.
int sigSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen)
{
    return signDigest(*static_cast<SigCtx*>(vctx), sig, siglen, sigsize, tbs, tbslen);
}

// Key and digest are set up first, with SHA2-256 when no name is given, and params are applied
// only after the running digest has started.
int sigDigestSignInit(void* vctx, const char* mdname, void* key, const OSSL_PARAM params[])
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    if (startOn(ctx, key, nullptr) != 1 || setDigest(ctx, mdname != nullptr ? mdname : "SHA2-256") != 1) {
        return 0;
    }
    ctx.mdctx.reset(EVP_MD_CTX_new());
    if (!ctx.mdctx || EVP_DigestInit_ex2(ctx.mdctx.get(), ctx.md.get(), nullptr) != 1) {
        return 0;
    }
    return sigSetParams(&ctx, params);
}

// Feeds data into the running digest; it fails when no digest-and-sign has started.
int sigDigestSignUpdate(void* vctx, const unsigned char* data, size_t len)
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    return ctx.mdctx && EVP_DigestUpdate(ctx.mdctx.get(), data, len) == 1 ? 1 : 0;
}

int sigDigestSignFinal(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize)
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    if (!ctx.mdctx) {
        return 0;
    }
    // A size query does not finish the digest, so the running digest stays usable for the real
    // call.
    if (sig == nullptr) {
        return signDigest(ctx, nullptr, siglen, sigsize, nullptr, 0);
    }
    // EVP_MAX_MD_SIZE bounds the output of any digest.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.mdctx.get(), digest, &len) != 1) {
        return 0;
    }
    return signDigest(ctx, sig, siglen, sigsize, digest, len);
}

// Hashes all of tbs with ctx.md in one call, then signs; it needs no running digest.
int sigDigestSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t len)
{
    auto& ctx = *static_cast<SigCtx*>(vctx);
    if (sig == nullptr) {
        return signDigest(ctx, nullptr, siglen, sigsize, nullptr, 0);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!ctx.md || EVP_Digest(tbs, len, digest, &dlen, ctx.md.get(), nullptr) != 1) {
        return 0;
    }
    return signDigest(ctx, sig, siglen, sigsize, digest, dlen);
}

// The table has signing and digest-signing entries but none for verification.
const OSSL_DISPATCH cSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<Fn>(sigNew)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<Fn>(sigFree)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<Fn>(sigDup)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, reinterpret_cast<Fn>(sigSignInit)},
    {OSSL_FUNC_SIGNATURE_SIGN, reinterpret_cast<Fn>(sigSign)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<Fn>(sigDigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, reinterpret_cast<Fn>(sigDigestSignUpdate)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, reinterpret_cast<Fn>(sigDigestSignFinal)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<Fn>(sigDigestSign)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, reinterpret_cast<Fn>(sigSetParams)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(sigSettableParams)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, reinterpret_cast<Fn>(sigGetParams)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(sigGettableParams)},
    {0, nullptr},
};

// The provider.

const OSSL_ALGORITHM cKeyManagers[] = {
    {cRSANames, cProperties, cKeyManagement<Kind::RSA>, "RSA keys held by a signer"},
    {cECNames, cProperties, cKeyManagement<Kind::EC>, "EC keys held by a signer"},
    {nullptr, nullptr, nullptr, nullptr},
};

// RSA signatures are listed under the RSA names and EC ones under ECDSA, matching
// keyOperationName.
const OSSL_ALGORITHM cSignatures[] = {
    {cRSANames, cProperties, cSignature, "RSA signatures by a signer"},
    {"ECDSA", cProperties, cSignature, "ECDSA signatures by a signer"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noCache)
{
    *noCache = 0;
    switch (operation) {
    case OSSL_OP_KEYMGMT:
        return cKeyManagers;
    case OSSL_OP_SIGNATURE:
        return cSignatures;
    default:
        return nullptr;
    }
}

const OSSL_DISPATCH cProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(providerQuery)},
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx)
{
    *out = cProviderFunctions;
    *provctx = nullptr;
    return 1;
}

// Keys handed to gRPC, by the hexadecimal SHA-256 of their public key.
// Never destroyed: OpenSSL may ask for them until the process ends.
struct Registry {
    std::mutex mutex;
    std::map<std::string, PKey> keys; // guarded by mutex
};

Registry& registry()
{
    // Allocated and never deleted, so it is still there when OpenSSL calls in during exit.
    static auto* r = new Registry();
    return *r;
}

// Looks up the id part of a reference made by GRPCKeyReference and returns a new reference to the
// key, which the caller owns.
EVP_PKEY* engineLoadKey(ENGINE*, const char* id, UI_METHOD*, void*)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = id != nullptr ? r.keys.find(id) : r.keys.end();
    // Takes the extra reference because the registry keeps its own.
    if (it == r.keys.end() || EVP_PKEY_up_ref(it->second.get()) != 1) {
        raise("signer key: no key registered under this reference");
        return nullptr;
    }
    return it->second.get();
}

// The provider and the engine, once per process; OpenSSL's default provider
// is loaded first, since a provider loaded by hand stops OpenSSL loading it.
nuverrors::Error load()
{
    static OSSL_PROVIDER* sDefault = nullptr;
    static OSSL_PROVIDER* sOurs = nullptr;
    static ENGINE* sEngine = nullptr;
    // The static initialiser runs the lambda once, even under concurrent first calls, and
    // remembers a failure, so later calls fail too without retrying.
    static const bool ok = [] {
        if ((sDefault = OSSL_PROVIDER_load(nullptr, "default")) == nullptr
            || OSSL_PROVIDER_add_builtin(nullptr, cProviderName, providerInit) != 1
            || (sOurs = OSSL_PROVIDER_load(nullptr, cProviderName)) == nullptr) {
            return false;
        }
        // Before OpenSSL's own clean-up at exit, which runs after handlers registered later.
        std::atexit([] {
            OSSL_PROVIDER_unload(sOurs);
            OSSL_PROVIDER_unload(sDefault);
        });
        // Our reference is kept for the life of the process: gRPC takes
        // references to the engine that it never gives back.
        sEngine = ENGINE_new();
        return sEngine != nullptr && ENGINE_set_id(sEngine, cEngineID) == 1
            && ENGINE_set_name(sEngine, "keys of the signer provider") == 1
            && ENGINE_set_load_privkey_function(sEngine, engineLoadKey) == 1 && ENGINE_add(sEngine) == 1;
    }();
    if (!ok) {
        return nuverrors::Errorf("can't load the signer key provider: {}", OpenSSLError());
    }
    return {};
}

} // namespace

// Builds an EVP_PKEY of the signer's type through this provider. The key manager's import gets the
// address of the signer argument and copies the shared_ptr, so the parameter only has to live
// through EVP_PKEY_fromdata.
nuverrors::Result<PKey> NewSignerKey(std::shared_ptr<Signer> signer)
{
    if (!signer) {
        return nuverrors::New("no signer");
    }
    NUV_TRY(load());
    PKey pub = signer->Public();
    if (!pub) {
        return nuverrors::New("signer has no public key");
    }
    // Only RSA and EC public keys are supported, matching the two key managers.
    const char* type = EVP_PKEY_is_a(pub.get(), "RSA") == 1 ? "RSA"
                     : EVP_PKEY_is_a(pub.get(), "EC") == 1  ? "EC"
                                                            : nullptr;
    if (type == nullptr) {
        return nuverrors::New("unsupported key type");
    }
    // cProperties makes OpenSSL choose this provider's key manager for the type.
    handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, cProperties));
    std::shared_ptr<Signer>* holder = &signer;
    // The parameter's bytes are the pointer holder itself, which keyImport copies back out with
    // memcpy.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(cSignerParam, static_cast<void*>(&holder), sizeof(holder)),
        OSSL_PARAM_END,
    };
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
        return nuverrors::Errorf("can't make signer key: {}", OpenSSLError());
    }
    return PKey(key);
}

bool IsSignerKey(const EVP_PKEY* key)
{
    // A key belongs to this provider when its provider's name matches; a null key does not.
    const OSSL_PROVIDER* prov = key != nullptr ? EVP_PKEY_get0_provider(key) : nullptr;
    return prov != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(prov), cProviderName) == 0;
}

// Names the key by the lowercase hex SHA-256 of its DER public key, keeps a reference under that
// name for engineLoadKey, and returns the "engine:" string gRPC takes. The same public key always
// gives the same name, and registering it again replaces the stored entry.
nuverrors::Result<std::string> GRPCKeyReference(EVP_PKEY* key)
{
    if (!IsSignerKey(key)) {
        return nuverrors::New("not a signer key");
    }
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) {
        return nuverrors::Errorf("can't encode the public key: {}", OpenSSLError());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    int ok = EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // The reference taken here is the one the registry will hold.
    if (ok != 1 || EVP_PKEY_up_ref(key) != 1) {
        return nuverrors::Errorf("can't name the key: {}", OpenSSLError());
    }
    static constexpr char cHex[] = "0123456789abcdef";
    std::string id;
    // Each digest byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5", so a
    // SHA-256 name is 64 characters long.
    for (unsigned i = 0; i < dlen; ++i) {
        id += cHex[digest[i] >> 4];
        id += cHex[digest[i] & 0xf];
    }
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.keys[id] = PKey(key);
    }
    return std::string("engine:") + cEngineID + ":" + id;
}

} // namespace nuv::cryptutils
