/*
 * Lets the program use TPM 2.0 keys as its private keys: public areas are unmarshalled and rebuilt
 * as OpenSSL public keys, while signing and RSA decryption go to the TPM as TPM2_Sign and
 * TPM2_RSA_Decrypt. A Device pairs a TCTI with a command context and runs each batch of commands
 * under its mutex; keys hold the Device through a shared pointer and reach it only through
 * KeyBase::onDevice and withHandle. A key with a nonzero persistent handle uses that handle
 * directly; otherwise its blobs are loaded under the parent for each operation and flushed after
 * it, and MakePersistent turns the second kind into the first. RSAKey and ECCKey choose the
 * signature scheme, TLSSigner checks RSA-PSS salts before a TLS signature goes out, and
 * CreateFromPersistent and CreateFromBlobs build either kind from the public area's type.
 */
#include "common/tpmkey/tpmkey.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include "common/tpmkey/publicarea.hpp"
#include "common/utils/cryptutils/openssl.hpp"

namespace nuv::tpmkey {

namespace {

using cryptutils::Hash;
using cryptutils::PKey;
using cryptutils::SignOptions;

// Prefixes the command's name to the library's text for the response code, so the error says which
// TPM command failed.
nuverrors::Error tpmError(std::string_view command, TSS2_RC rc)
{
    return nuverrors::Errorf("{}: {}", command, Tss2_RC_Decode(rc));
}

// Appends what OpenSSL reports through cryptutils::OpenSSLError to the caller's description.
nuverrors::Error sslFail(std::string_view what)
{
    return nuverrors::Errorf("{}: {}", what, cryptutils::OpenSSLError());
}

// A nothing-stored-there failure of a handle: what the first TPM2_EvictControl
// of MakePersistent meets at a free persistent handle.
bool isHandleError(TSS2_RC rc)
{
    // Checks that the code comes from the TPM layer in format 1 and that neither the parameter bit
    // nor the session bit is set, so the error is about a handle. It then compares the low six
    // error bits with those of TPM2_RC_HANDLE. A session or parameter error therefore still fails
    // MakePersistent.
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0 && (rc & TPM2_RC_P) == 0
        && (rc & TPM2_RC_S) == 0 && (rc & 0x3F) == (TPM2_RC_HANDLE & 0x3F);
}

// Ties the program's hash name to the TPM's algorithm ID and the digest length in bytes that
// TPM2_Sign expects.
struct HashAlg {
    Hash hash;
    TPM2_ALG_ID alg;
    size_t size;
};

constexpr HashAlg cHashes[] = {
    {Hash::SHA1, TPM2_ALG_SHA1, 20},
    {Hash::SHA256, TPM2_ALG_SHA256, 32},
    {Hash::SHA384, TPM2_ALG_SHA384, 48},
    {Hash::SHA512, TPM2_ALG_SHA512, 64},
};

// Linear search of cHashes; for example, SHA256 yields TPM2_ALG_SHA256 with size 32. Any hash
// missing from the table, such as one that is neither SHA-1 nor SHA-2, is an error.
nuverrors::Result<HashAlg> hashAlg(Hash hash)
{
    for (const auto& h : cHashes) {
        if (h.hash == hash) {
            return h;
        }
    }
    return nuverrors::Errorf("unsupported hash algorithm: {}", cryptutils::HashName(hash));
}

// Authorises a command with the password session and the given password.
TSS2L_SYS_AUTH_COMMAND passwordSession(std::string_view password)
{
    // A single auth entry on the TPM2_RS_PW handle carries the password in clear as its hmac. The
    // caller must keep the password within the hmac buffer, which CreateFromBlobs ensures for
    // stored passwords.
    TSS2L_SYS_AUTH_COMMAND auth {};
    auth.count = 1;
    auth.auths[0].sessionHandle = TPM2_RS_PW;
    auth.auths[0].hmac.size = static_cast<UINT16>(password.size());
    std::copy(password.begin(), password.end(), auth.auths[0].hmac.buffer);
    return auth;
}

// Clears the whole structure, including the copied password, once the command that used it has
// returned.
void wipe(TSS2L_SYS_AUTH_COMMAND& auth) { OPENSSL_cleanse(&auth, sizeof(auth)); }

using BN = handle::Handle<BIGNUM, BN_free>;
using ParamBuild = handle::Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = handle::Handle<OSSL_PARAM, OSSL_PARAM_free>;
using PKeyCtx = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Turns the pushed parameters into an EVP_PKEY of the named type, holding only the public part,
// and asks for the default provider. On success the new key is owned by the returned PKey; any
// failed step becomes one OpenSSL error.
nuverrors::Result<PKey> fromData(const char* type, const ParamBuild& bld)
{
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, "provider=default"));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return sslFail("can't make the public key");
    }
    return PKey(key);
}

// Builds the modulus from the big-endian unique.rsa bytes. An empty modulus is refused before any
// key is built.
nuverrors::Result<PKey> rsaPublic(const TPMT_PUBLIC& pub)
{
    const auto& n = pub.unique.rsa;
    // An exponent of 0 stands for the default one.
    uint32_t exponent = pub.parameters.rsaDetail.exponent == 0 ? 65537 : pub.parameters.rsaDetail.exponent;
    BN bnN(BN_bin2bn(n.buffer, n.size, nullptr));
    BN bnE(BN_new());
    ParamBuild bld(OSSL_PARAM_BLD_new());
    if (n.size == 0 || !bnN || !bnE || !bld || BN_set_word(bnE.get(), exponent) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1) {
        return nuverrors::New("invalid RSA public area");
    }
    return fromData("RSA", bld);
}

// Maps the TPM curve to OpenSSL's group name and the field length in bytes, then assembles the
// point that OpenSSL takes as the public key.
nuverrors::Result<PKey> eccPublic(const TPMT_PUBLIC& pub)
{
    const char* group = nullptr;
    size_t size = 0;
    switch (pub.parameters.eccDetail.curveID) {
    case TPM2_ECC_NIST_P224:
        group = "P-224", size = 28;
        break;
    case TPM2_ECC_NIST_P256:
        group = "P-256", size = 32;
        break;
    case TPM2_ECC_NIST_P384:
        group = "P-384", size = 48;
        break;
    case TPM2_ECC_NIST_P521:
        group = "P-521", size = 66;
        break;
    default:
        return nuverrors::Errorf("unsupported curve 0x{:04x}", pub.parameters.eccDetail.curveID);
    }
    const auto& x = pub.unique.ecc.x;
    const auto& y = pub.unique.ecc.y;
    // A coordinate may be shorter than the field, because leading zero bytes are dropped, but
    // never longer; longer ones would write outside the point.
    if (x.size > size || y.size > size) {
        return nuverrors::New("invalid EC public area");
    }
    // Uncompressed: 04, X and Y, each as long as the field.
    std::vector<uint8_t> point(1 + 2 * size, 0);
    point[0] = 0x04;
    // Right-aligns each coordinate in its half. For P-256 with a 31-byte x, copying starts at 1 +
    // 32 - 31 = 2, so byte 1 stays zero and the point remains 65 bytes.
    std::memcpy(point.data() + 1 + size - x.size, x.buffer, x.size);
    std::memcpy(point.data() + 1 + 2 * size - y.size, y.buffer, y.size);
    ParamBuild bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return nuverrors::New("invalid EC public area");
    }
    return fromData("EC", bld);
}

// Only RSA and ECC public areas give keys; createNewKey makes the same choice, so a key that
// passes here always gets a class.
nuverrors::Result<PKey> publicKeyOf(const TPMT_PUBLIC& pub)
{
    switch (pub.type) {
    case TPM2_ALG_RSA:
        return rsaPublic(pub);
    case TPM2_ALG_ECC:
        return eccPublic(pub);
    default:
        return nuverrors::New("unsupported key type");
    }
}

// Round-trips the key through SubjectPublicKeyInfo DER so the caller gets its own EVP_PKEY,
// independent of the stored one. Returns a null PKey if encoding fails.
PKey copyOf(const PKey& key)
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key.get(), &der);
    if (len <= 0) {
        return nullptr;
    }
    const unsigned char* p = der;
    PKey out(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    return out;
}

// Hands the TPM's big-endian r and s to ECDSASignatureDER, which produces the DER form that
// OpenSSL and TLS verify.
nuverrors::Result<std::vector<uint8_t>> ecdsaDER(const TPMS_SIGNATURE_ECDSA& sig)
{
    return ECDSASignatureDER(
        {sig.signatureR.buffer, sig.signatureR.size}, {sig.signatureS.buffer, sig.signatureS.size});
}

// Runs one of the library's marshalling functions over the whole blob and yields the TPM2B
// structure.
template <class T>
nuverrors::Result<T> unmarshal(
    std::span<const uint8_t> blob, TSS2_RC (*fn)(const uint8_t*, size_t, size_t*, T*), std::string_view what)
{
    T out {};
    size_t offset = 0;
    // The unmarshalling reads a public area by its layout alone: its size field
    // must agree too.
    if (auto rc = fn(blob.data(), blob.size(), &offset, &out);
        rc != TSS2_RC_SUCCESS || offset != blob.size() || size_t {out.size} + sizeof(out.size) != blob.size()) {
        return nuverrors::Errorf("invalid {} blob", what);
    }
    return out;
}

} // namespace

// Used by CreateFromBlobs' checks as well as the fuzz target, so any blob that yields a key here
// also passes the same unmarshalling there.
nuverrors::Result<PKey> PublicKeyOfBlob(std::span<const uint8_t> blob)
{
    NUV_TRY_ASSIGN(auto pub, unmarshal(blob, Tss2_MU_TPM2B_PUBLIC_Unmarshal, "public"));
    return publicKeyOf(pub.publicArea);
}

nuverrors::Result<std::vector<uint8_t>> ECDSASignatureDER(std::span<const uint8_t> r, std::span<const uint8_t> s)
{
    handle::Handle<ECDSA_SIG, ECDSA_SIG_free> out(ECDSA_SIG_new());
    // BN_bin2bn reads an empty span as zero. The int casts assume r and s stay far below INT_MAX,
    // which TPM buffers do.
    BIGNUM* bnR = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BIGNUM* bnS = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    // On success ECDSA_SIG_set0 takes ownership of both numbers. Only on failure are they freed
    // here, and BN_free accepts a null pointer.
    if (!out || bnR == nullptr || bnS == nullptr || ECDSA_SIG_set0(out.get(), bnR, bnS) != 1) {
        BN_free(bnR);
        BN_free(bnS);
        return sslFail("can't encode the ECDSA signature");
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(out.get(), &der);
    if (len <= 0) {
        return sslFail("can't encode the ECDSA signature");
    }
    // Copies the DER out of OpenSSL's buffer into a vector the caller owns, so the buffer can be
    // freed at once.
    std::vector<uint8_t> bytes(der, der + len);
    OPENSSL_free(der);
    return bytes;
}

nuverrors::Result<Tcti> OpenTcti(const std::string& path)
{
    if (path.empty()) {
        return nuverrors::New("empty TPM device path");
    }
    // A std::string may hold a NUL, but stat and the loader's text would only see the part before
    // it.
    if (path.find('\0') != std::string::npos) {
        return nuverrors::New("TPM device path contains a NUL byte");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return nuverrors::Errorf("TPM device {}: {}", path, std::strerror(errno));
    }
    std::string conf;
    // The file's type decides the TCTI module: swtpm for a socket, device for anything else.
    if (S_ISSOCK(st.st_mode)) {
        if (path.find(',') != std::string::npos) {
            return nuverrors::Errorf("TPM socket path {} contains a ','", path);
        }
        conf = "swtpm:path=" + path;
    } else {
        conf = "device:" + path;
    }
    TSS2_TCTI_CONTEXT* ctx = nullptr;
    if (auto rc = Tss2_TctiLdr_Initialize(conf.c_str(), &ctx); rc != TSS2_RC_SUCCESS) {
        return nuverrors::Errorf("can't open TPM device {}: {}", path, Tss2_RC_Decode(rc));
    }
    // The deleter gets the pointer by value and passes its address, because the finaliser takes a
    // pointer to the context pointer.
    return Tcti(ctx, [](TctiContext* c) { Tss2_TctiLdr_Finalize(&c); });
}

nuverrors::Result<std::shared_ptr<Device>> Device::Open(const std::string& path)
{
    NUV_TRY_ASSIGN(auto tcti, OpenTcti(path));
    return New(std::move(tcti));
}

nuverrors::Result<std::shared_ptr<Device>> Device::New(Tcti tcti)
{
    if (!tcti) {
        return nuverrors::New("no TCTI");
    }
    // Asks for the command context's size with the library's default limit for commands and
    // responses, then allocates a raw buffer of that size.
    size_t size = Tss2_Sys_GetContextSize(0);
    std::unique_ptr<uint8_t[]> sys(new (std::nothrow) uint8_t[size]);
    if (!sys) {
        return nuverrors::New("out of memory");
    }
    TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
    auto* ctx = reinterpret_cast<TSS2_SYS_CONTEXT*>(sys.get());
    // The context keeps the raw TCTI pointer. Moving the unique_ptr into the Device afterwards
    // keeps that pointer the same, so the context stays valid.
    if (auto rc = Tss2_Sys_Initialize(ctx, size, tcti.get(), &abi); rc != TSS2_RC_SUCCESS) {
        return tpmError("can't set up TPM commands", rc);
    }
    return std::shared_ptr<Device>(new Device(std::move(tcti), std::move(sys)));
}

nuverrors::Error Device::Close()
{
    // The lock waits for a Run in progress, so Close never tears the context down under a running
    // command.
    std::lock_guard lock(mMutex);
    if (mSys) {
        // The command context is finalised before the TCTI is released, since it refers to the
        // TCTI.
        Tss2_Sys_Finalize(reinterpret_cast<TSS2_SYS_CONTEXT*>(mSys.get()));
        mSys.reset();
    }
    mTcti.reset();
    return {};
}

nuverrors::Error Device::Run(const std::function<nuverrors::Error(SysContext*)>& fn)
{
    // The mutex is not recursive, so fn must not call Run on the same device again, or it
    // deadlocks.
    std::lock_guard lock(mMutex);
    if (!mSys) {
        return nuverrors::New("TPM device is closed");
    }
    return fn(reinterpret_cast<SysContext*>(mSys.get()));
}

// What every TPM key holds and does; RSAKey and ECCKey add their roles.
class KeyBase : public TPMKey, public std::enable_shared_from_this<KeyBase> {
public:
    // A persistent handle of 0 marks a transient key that must be loaded from its blobs;
    // persistent keys come with empty blobs and a primary handle of 0.
    KeyBase(std::shared_ptr<Device> device, uint32_t primaryHandle, uint32_t persistentHandle, PKey publicKey,
        std::vector<uint8_t> privateBlob, std::vector<uint8_t> publicBlob, std::string password)
        : mDevice(std::move(device))
        , mPrimaryHandle(primaryHandle)
        , mPersistentHandle(persistentHandle)
        , mPublicKey(std::move(publicKey))
        , mPrivateBlob(std::move(privateBlob))
        , mPublicBlob(std::move(publicBlob))
        , mPassword(std::move(password))
    {
    }
    // Overwrites the password and the private blob before their memory is released.
    ~KeyBase() override
    {
        OPENSSL_cleanse(mPassword.data(), mPassword.size());
        OPENSSL_cleanse(mPrivateBlob.data(), mPrivateBlob.size());
    }

    PKey Public() const override { return copyOf(mPublicKey); }
    const std::string& Password() const override { return mPassword; }
    nuverrors::Error MakePersistent(uint32_t handle) override { return makePersistent(handle); }
    nuverrors::Result<PKey> TLSKey() const override;

    // TPM2_Sign of digest with the scheme and the hash.
    nuverrors::Result<std::vector<uint8_t>> sign(Hash hash, TPM2_ALG_ID scheme, std::span<const uint8_t> digest);
    nuverrors::Result<std::vector<uint8_t>> decryptRSA(
        std::span<const uint8_t> ciphertext, const cryptutils::DecryptOptions& opts);
    nuverrors::Error makePersistent(uint32_t target);

    // Only TLSSigner asks; it decides whether an RSA-PSS signature can be checked.
    bool isRSA() const { return EVP_PKEY_is_a(mPublicKey.get(), "RSA") == 1; }
    // Lets KeyBase and its callers pass a function that takes the library's context type, casting
    // the Device's opaque context to it.
    static nuverrors::Error onDevice(Device& device, const std::function<nuverrors::Error(TSS2_SYS_CONTEXT*)>& fn)
    {
        return device.Run([&](Device::SysContext* ctx) { return fn(reinterpret_cast<TSS2_SYS_CONTEXT*>(ctx)); });
    }
    const PKey& publicKey() const { return mPublicKey; }

private:
    // Runs fn on the key's handle: the persistent one, or the blobs loaded
    // for this operation alone and flushed after it, whatever its outcome.
    nuverrors::Error withHandle(const std::function<nuverrors::Error(TSS2_SYS_CONTEXT*, TPM2_HANDLE)>& fn);
    // Loads the stored blobs under the parent and returns the transient handle. The caller must
    // flush that handle, which withHandle does.
    nuverrors::Result<TPM2_HANDLE> load(TSS2_SYS_CONTEXT* sys);

    const std::shared_ptr<Device> mDevice;
    const uint32_t mPrimaryHandle;
    // Atomic because withHandle reads it inside Run while makePersistent stores it after its Run
    // has ended.
    std::atomic<uint32_t> mPersistentHandle;
    const PKey mPublicKey;
    std::vector<uint8_t> mPrivateBlob;
    const std::vector<uint8_t> mPublicBlob;
    std::string mPassword;
};

nuverrors::Result<TPM2_HANDLE> KeyBase::load(TSS2_SYS_CONTEXT* sys)
{
    // Persistent keys have no blobs, so reaching here with a persistent handle of 0 and no blobs
    // is an error rather than a TPM call.
    if (mPrivateBlob.empty() || mPublicBlob.empty()) {
        return nuverrors::New("key has no blobs to load");
    }
    NUV_TRY_ASSIGN(auto inPrivate, unmarshal(mPrivateBlob, Tss2_MU_TPM2B_PRIVATE_Unmarshal, "private"));
    NUV_TRY_ASSIGN(auto inPublic, unmarshal(mPublicBlob, Tss2_MU_TPM2B_PUBLIC_Unmarshal, "public"));
    // The parent is authorised by the key's password; the key's own use in sign and decryptRSA
    // uses an empty password.
    auto auth = passwordSession(mPassword);
    TSS2L_SYS_AUTH_RESPONSE rsp {};
    TPM2_HANDLE handle = 0;
    TPM2B_NAME name {};
    auto rc = Tss2_Sys_Load(sys, mPrimaryHandle, &auth, &inPrivate, &inPublic, &handle, &name, &rsp);
    wipe(auth);
    // The unmarshalled private part lives on the stack, so it is cleared before the function
    // returns, whatever TPM2_Load did.
    OPENSSL_cleanse(&inPrivate, sizeof(inPrivate));
    if (rc != TSS2_RC_SUCCESS) {
        return tpmError("TPM2_Load", rc);
    }
    return handle;
}

nuverrors::Error KeyBase::withHandle(const std::function<nuverrors::Error(TSS2_SYS_CONTEXT*, TPM2_HANDLE)>& fn)
{
    // The whole load-use-flush sequence runs in one Run, so no other thread's command falls
    // between the load and the flush.
    return onDevice(*mDevice, [&](TSS2_SYS_CONTEXT* sys) -> nuverrors::Error {
        if (uint32_t persistent = mPersistentHandle.load(); persistent != 0) {
            return fn(sys, persistent);
        }
        NUV_TRY_ASSIGN(auto handle, load(sys));
        auto err = fn(sys, handle);
        // TPM_ST_NO_SESSIONS, TPM_CC_FlushContext, the handle.
        if (auto rc = Tss2_Sys_FlushContext(sys, handle); rc != TSS2_RC_SUCCESS && !err) {
            return tpmError("TPM2_FlushContext", rc);
        }
        return err;
    });
}

nuverrors::Result<std::vector<uint8_t>> KeyBase::sign(Hash hash, TPM2_ALG_ID scheme, std::span<const uint8_t> digest)
{
    // The digest must already be computed and match the hash; for example, SHA-384 needs exactly
    // 48 bytes.
    NUV_TRY_ASSIGN(auto alg, hashAlg(hash));
    if (digest.size() != alg.size) {
        return nuverrors::Errorf("wrong digest length: got {}, want {}", digest.size(), alg.size);
    }
    TPM2B_DIGEST in {};
    in.size = static_cast<UINT16>(digest.size());
    std::copy(digest.begin(), digest.end(), in.buffer);
    TPMT_SIG_SCHEME inScheme {};
    inScheme.scheme = scheme;
    inScheme.details.any.hashAlg = alg.alg;
    // No validation ticket: the TPM did not make the digest.
    TPMT_TK_HASHCHECK validation {};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE sig {};

    NUV_TRY(withHandle([&](TSS2_SYS_CONTEXT* sys, TPM2_HANDLE handle) -> nuverrors::Error {
        auto auth = passwordSession("");
        TSS2L_SYS_AUTH_RESPONSE rsp {};
        if (auto rc = Tss2_Sys_Sign(sys, handle, &auth, &in, &inScheme, &validation, &sig, &rsp);
            rc != TSS2_RC_SUCCESS) {
            return tpmError("TPM2_Sign", rc);
        }
        return {};
    }));

    // RSA signatures are the raw big-endian bytes the TPM returned, while ECDSA ones are
    // re-encoded as DER.
    switch (sig.sigAlg) {
    case TPM2_ALG_RSASSA:
        return std::vector<uint8_t>(
            sig.signature.rsassa.sig.buffer, sig.signature.rsassa.sig.buffer + sig.signature.rsassa.sig.size);
    case TPM2_ALG_RSAPSS:
        return std::vector<uint8_t>(
            sig.signature.rsapss.sig.buffer, sig.signature.rsapss.sig.buffer + sig.signature.rsapss.sig.size);
    case TPM2_ALG_ECDSA:
        return ecdsaDER(sig.signature.ecdsa);
    default:
        return nuverrors::New("unsupported signing algorithm");
    }
}

nuverrors::Result<std::vector<uint8_t>> KeyBase::decryptRSA(
    std::span<const uint8_t> ciphertext, const cryptutils::DecryptOptions& opts)
{
    TPMT_RSA_DECRYPT scheme {};
    TPM2B_DATA label {};
    // No options and PKCS#1 v1.5 options (whose session key length a TPM can't honour) are RSAES.
    if (const auto* oaep = std::get_if<cryptutils::OAEPOptions>(&opts); oaep == nullptr) {
        scheme.scheme = TPM2_ALG_RSAES;
        scheme.details.rsaes = {};
    } else {
        NUV_TRY_ASSIGN(auto alg, hashAlg(oaep->hash));
        scheme.scheme = TPM2_ALG_OAEP;
        scheme.details.oaep.hashAlg = alg.alg;
        // The label goes into a TPM2B_DATA and must fit its buffer; an empty label is sent with
        // size 0.
        if (oaep->label.size() > sizeof(label.buffer)) {
            return nuverrors::New("OAEP label too long");
        }
        label.size = static_cast<UINT16>(oaep->label.size());
        std::copy(oaep->label.begin(), oaep->label.end(), label.buffer);
    }
    TPM2B_PUBLIC_KEY_RSA in {};
    if (ciphertext.size() > sizeof(in.buffer)) {
        return nuverrors::New("ciphertext too long");
    }
    in.size = static_cast<UINT16>(ciphertext.size());
    std::copy(ciphertext.begin(), ciphertext.end(), in.buffer);
    TPM2B_PUBLIC_KEY_RSA out {};

    NUV_TRY(withHandle([&](TSS2_SYS_CONTEXT* sys, TPM2_HANDLE handle) -> nuverrors::Error {
        auto auth = passwordSession("");
        TSS2L_SYS_AUTH_RESPONSE rsp {};
        if (auto rc = Tss2_Sys_RSA_Decrypt(sys, handle, &auth, &in, &scheme, &label, &out, &rsp);
            rc != TSS2_RC_SUCCESS) {
            return tpmError("TPM2_RSA_Decrypt", rc);
        }
        return {};
    }));
    std::vector<uint8_t> plain(out.buffer, out.buffer + out.size);
    // The plaintext has been copied into the result, so the TPM's output buffer on the stack is
    // cleared.
    OPENSSL_cleanse(&out, sizeof(out));
    return plain;
}

nuverrors::Error KeyBase::makePersistent(uint32_t target)
{
    // Checked before the TPM is touched; the persistent handle is only set below, after both
    // EvictControl calls succeeded.
    if (mPersistentHandle.load() != 0) {
        return nuverrors::New("key already in persistent storage");
    }
    NUV_TRY(withHandle([&](TSS2_SYS_CONTEXT* sys, TPM2_HANDLE transient) -> nuverrors::Error {
        // The owner hierarchy is authorised with the same password as the parent, and one auth
        // serves both calls.
        auto auth = passwordSession(mPassword);
        TSS2L_SYS_AUTH_RESPONSE rsp {};
        // Whatever is stored at the target goes first; nothing there is no failure.
        auto rc = Tss2_Sys_EvictControl(sys, TPM2_RH_OWNER, target, &auth, target, &rsp);
        if (rc != TSS2_RC_SUCCESS && !isHandleError(rc)) {
            wipe(auth);
            return tpmError("TPM2_EvictControl", rc);
        }
        // With a transient object, EvictControl copies it to the target; withHandle then flushes
        // the transient copy and leaves the persistent one.
        rc = Tss2_Sys_EvictControl(sys, TPM2_RH_OWNER, transient, &auth, target, &rsp);
        wipe(auth);
        if (rc != TSS2_RC_SUCCESS) {
            return tpmError("TPM2_EvictControl", rc);
        }
        return {};
    }));
    // From now on withHandle uses the target directly, and the blobs are no longer loaded.
    mPersistentHandle.store(target);
    return {};
}

namespace {

// Takes both roles from one TPM key: signing through KeyBase and decrypting as a
// cryptutils::Decrypter.
class RSAKey final : public KeyBase, public cryptutils::Decrypter {
public:
    using KeyBase::KeyBase;

    // Forwards to KeyBase::Public, which gives a fresh copy of the stored public key.
    PKey Public() const override { return KeyBase::Public(); }

    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        // PSS padding maps to TPM RSAPSS and any other padding to RSASSA, that is PKCS#1 v1.5.
        if (opts.padding == SignOptions::Padding::PSS) {
            // The TPM picks the salt; there is no asking it for another.
            if (opts.saltLength != SignOptions::cSaltLengthAuto) {
                return nuverrors::Errorf(
                    "TPM keys sign PSS with the salt length the TPM chooses: salt length must be 0, got {}",
                    opts.saltLength);
            }
            return sign(opts.hash, TPM2_ALG_RSAPSS, digest);
        }
        return sign(opts.hash, TPM2_ALG_RSASSA, digest);
    }

    nuverrors::Result<std::vector<uint8_t>> Decrypt(
        std::span<const uint8_t> ciphertext, const cryptutils::DecryptOptions& opts) override
    {
        return decryptRSA(ciphertext, opts);
    }

    cryptutils::Decrypter* AsDecrypter() override { return this; }
};

class ECCKey final : public KeyBase {
public:
    using KeyBase::KeyBase;

    // The padding option is ignored: an EC key signs only with ECDSA, and its result is DER.
    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        return sign(opts.hash, TPM2_ALG_ECDSA, digest);
    }

    // EC keys offer no decryption here, so callers asking for a decrypter get null.
    cryptutils::Decrypter* AsDecrypter() override { return nullptr; }
};

// The key as TLS asks it: TLS wants PSS salts as long as the digest, which is
// what the TPM's RSAPSS gives; the signature is checked against that before
// it goes out, so a TPM that chose another salt fails here, not at the peer.
class TLSSigner final : public cryptutils::Signer {
public:
    explicit TLSSigner(std::shared_ptr<KeyBase> key) : mKey(std::move(key)) {}

    PKey Public() const override { return mKey->Public(); }

    nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) override
    {
        // Only RSA PSS with a salt the length of the hash takes the checked path; every other
        // request goes to the key's own Sign.
        if (opts.padding != SignOptions::Padding::PSS || opts.saltLength != SignOptions::cSaltLengthEqualsHash
            || !mKey->isRSA()) {
            return mKey->Sign(digest, opts);
        }
        NUV_TRY_ASSIGN(auto sig, mKey->sign(opts.hash, TPM2_ALG_RSAPSS, digest));
        NUV_TRY(checkPSS(digest, opts.hash, sig));
        return sig;
    }

private:
    nuverrors::Error checkPSS(std::span<const uint8_t> digest, Hash hash, std::span<const uint8_t> sig) const
    {
        // Verifies with the stored public key through the default provider, using PSS padding, the
        // requested hash and a salt length equal to the digest.
        PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mKey->publicKey().get(), "provider=default"));
        if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1
            || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1
            || EVP_PKEY_CTX_set_signature_md(ctx.get(), cryptutils::HashMD(hash)) != 1
            || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1) {
            return sslFail("can't check the TPM's PSS signature");
        }
        if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
            // Clears OpenSSL's thread error queue, so this failed check does not show up in a
            // later sslFail message.
            ERR_clear_error();
            return nuverrors::New("TPM PSS signature does not have a salt as long as the digest");
        }
        return {};
    }

    // The shared pointer keeps the key, and through it the Device, alive as long as the TLS key
    // built from this signer.
    std::shared_ptr<KeyBase> mKey;
};

// createNewKey: the key of the public area's kind.
nuverrors::Result<std::shared_ptr<TPMKey>> createNewKey(TPMI_ALG_PUBLIC type, std::shared_ptr<Device> device,
    uint32_t parentHandle, uint32_t persistentHandle, PKey publicKey, std::vector<uint8_t> privateBlob,
    std::vector<uint8_t> publicBlob, std::string password)
{
    // The objects come from make_shared, so shared_from_this in TLSKey finds an owner.
    switch (type) {
    case TPM2_ALG_RSA:
        return std::shared_ptr<TPMKey>(std::make_shared<RSAKey>(std::move(device), parentHandle, persistentHandle,
            std::move(publicKey), std::move(privateBlob), std::move(publicBlob), std::move(password)));
    case TPM2_ALG_ECC:
        return std::shared_ptr<TPMKey>(std::make_shared<ECCKey>(std::move(device), parentHandle, persistentHandle,
            std::move(publicKey), std::move(privateBlob), std::move(publicBlob), std::move(password)));
    default:
        return nuverrors::New("unsupported key type");
    }
}

} // namespace

nuverrors::Result<PKey> KeyBase::TLSKey() const
{
    // shared_from_this in a const method gives a pointer to const; the cast lets TLSSigner call
    // sign, which is not const.
    auto self = std::const_pointer_cast<KeyBase>(shared_from_this());
    return cryptutils::NewSignerKey(std::make_shared<TLSSigner>(std::move(self)));
}

nuverrors::Result<std::shared_ptr<TPMKey>> CreateFromPersistent(std::shared_ptr<Device> device, uint32_t handle)
{
    if (!device) {
        return nuverrors::New("no TPM device");
    }
    TPM2B_PUBLIC pub {};
    NUV_TRY(KeyBase::onDevice(*device, [&](TSS2_SYS_CONTEXT* sys) -> nuverrors::Error {
        TPM2B_NAME name {};
        TPM2B_NAME qualified {};
        // Read without sessions; an empty handle or one holding no key fails here with the TPM's
        // error.
        if (auto rc = Tss2_Sys_ReadPublic(sys, handle, nullptr, &pub, &name, &qualified, nullptr);
            rc != TSS2_RC_SUCCESS) {
            return tpmError("TPM2_ReadPublic", rc);
        }
        return {};
    }));
    NUV_TRY_ASSIGN(auto publicKey, publicKeyOf(pub.publicArea));
    // A persistent key needs no parent and no blobs, and it gets an empty password, so
    // MakePersistent on it stops at its own check.
    return createNewKey(pub.publicArea.type, std::move(device), 0, handle, std::move(publicKey), {}, {}, "");
}

nuverrors::Result<std::shared_ptr<TPMKey>> CreateFromBlobs(std::shared_ptr<Device> device, uint32_t parentHandle,
    std::span<const uint8_t> publicBlob, std::span<const uint8_t> privateBlob, std::string password)
{
    if (!device) {
        return nuverrors::New("no TPM device");
    }
    // passwordSession copies the password into an hmac buffer of sizeof(TPMU_HA) bytes, so longer
    // passwords are refused here, once.
    if (password.size() > sizeof(TPMU_HA)) {
        return nuverrors::New("TPM password too long");
    }
    NUV_TRY_ASSIGN(auto pub, unmarshal(publicBlob, Tss2_MU_TPM2B_PUBLIC_Unmarshal, "public"));
    // The private blob is unmarshalled only to check it, and the value is dropped; the raw bytes
    // are kept and unmarshalled again for each load.
    NUV_TRY(ErrOf(unmarshal(privateBlob, Tss2_MU_TPM2B_PRIVATE_Unmarshal, "private")));
    NUV_TRY_ASSIGN(auto publicKey, publicKeyOf(pub.publicArea));
    return createNewKey(pub.publicArea.type, std::move(device), parentHandle, 0, std::move(publicKey),
        {privateBlob.begin(), privateBlob.end()}, {publicBlob.begin(), publicBlob.end()}, std::move(password));
}

} // namespace nuv::tpmkey
