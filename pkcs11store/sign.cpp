// Signing and decryption on the token.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include "pkcs11store/internal.hpp"
#include "pkcs11store/tokenvalues.hpp"

namespace nuv::pkcs11store {

namespace {

// Per-hash parameters for PSS and OAEP: the digest mechanism, its MGF1 and the digest length in
// bytes.
struct RSAHash {
    Hash hash;
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG length;
};

constexpr RSAHash cRSAHashes[] = {
    {Hash::SHA1, CKM_SHA_1, CKG_MGF1_SHA1, 20},
    {Hash::SHA224, CKM_SHA224, CKG_MGF1_SHA224, 28},
    {Hash::SHA256, CKM_SHA256, CKG_MGF1_SHA256, 32},
    {Hash::SHA384, CKM_SHA384, CKG_MGF1_SHA384, 48},
    {Hash::SHA512, CKM_SHA512, CKG_MGF1_SHA512, 64},
};

// Null for a hash outside the table, which every caller turns into ErrUnsupportedRSAOption.
const RSAHash* rsaHash(Hash hash)
{
    for (const auto& h : cRSAHashes) {
        if (h.hash == hash) {
            return &h;
        }
    }
    return nullptr;
}

// The DER prefixes of a DigestInfo (RFC 8017, 9.2 note 1).
struct DigestInfoPrefix {
    Hash hash;
    Bytes prefix;
};

const std::vector<DigestInfoPrefix>& digestInfoPrefixes()
{
    static const std::vector<DigestInfoPrefix> prefixes {
        {Hash::SHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
        {Hash::SHA224, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05,
                           0x00, 0x04, 0x1c}},
        {Hash::SHA256, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
                           0x00, 0x04, 0x20}},
        {Hash::SHA384, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05,
                           0x00, 0x04, 0x30}},
        {Hash::SHA512, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05,
                           0x00, 0x04, 0x40}},
    };
    return prefixes;
}

// Room for an RSA signature of up to 8192 bits; a longer one is asked for again.
constexpr size_t cFirstOutputSize = 1024;

// The token call runs inside one borrowed session; out is filled there and returned after the
// session goes back.
template <class Init, class Final>
nuverrors::Result<Bytes> runOperation(detail::State& state, CK_MECHANISM mech, CK_OBJECT_HANDLE key,
    std::span<const uint8_t> input, size_t outputSize, Init init, Final final)
{
    Bytes out;
    NUV_TRY(state.withSession([&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(out, detail::singlePart(s, &mech, key, input, outputSize, init, final));
        return {};
    }));
    return out;
}

nuverrors::Result<Bytes> sign(
    detail::State& state, CK_MECHANISM mech, CK_OBJECT_HANDLE key, std::span<const uint8_t> data)
{
    // Signatures start with room for 1024 bytes.
    return runOperation(
        state, mech, key, data, cFirstOutputSize, &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign);
}

nuverrors::Result<Bytes> decrypt(
    detail::State& state, CK_MECHANISM mech, CK_OBJECT_HANDLE key, std::span<const uint8_t> data)
{
    // An RSA plaintext is never longer than its ciphertext, so the ciphertext's length is room
    // enough.
    return runOperation(
        state, mech, key, data, data.size(), &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt);
}

nuverrors::Result<Bytes> signPSS(
    detail::State& state, CK_OBJECT_HANDLE key, std::span<const uint8_t> digest, const PSSOptions& opts)
{
    const auto* h = rsaHash(opts.hash);
    // Automatic salt length and values below -1 are refused. The equals-hash value takes the
    // digest length, such as 32 for SHA-256, and any other accepted value is passed as a byte
    // count.
    if (h == nullptr || opts.saltLength == PSSOptions::cSaltLengthAuto || opts.saltLength < -1) {
        return nuverrors::Wrap(ErrUnsupportedRSAOption);
    }
    CK_RSA_PKCS_PSS_PARAMS params {};
    params.hashAlg = h->mechanism;
    params.mgf = h->mgf;
    params.sLen = opts.saltLength == PSSOptions::cSaltLengthEqualsHash ? h->length
                                                                       : static_cast<CK_ULONG>(opts.saltLength);
    // params lives on this frame, which outlasts the sign call that reads it.
    return sign(state, CK_MECHANISM {CKM_RSA_PKCS_PSS, &params, sizeof(params)}, key, digest);
}

nuverrors::Result<Bytes> signPKCS1v15(
    detail::State& state, CK_OBJECT_HANDLE key, std::span<const uint8_t> digest, Hash hash)
{
    Bytes data;
    // The hash's DigestInfo prefix is put before the digest, because CKM_RSA_PKCS pads but does
    // not encode. A hash with no entry adds nothing, so the digest is signed alone.
    for (const auto& p : digestInfoPrefixes()) {
        if (p.hash == hash) {
            data = p.prefix;
        }
    }
    data.insert(data.end(), digest.begin(), digest.end());
    return sign(state, CK_MECHANISM {CKM_RSA_PKCS, nullptr, 0}, key, data);
}

} // namespace

nuverrors::Result<Bytes> detail::marshalDSASignature(const Bytes& raw)
{
    // The token gives r and s at equal length, one after the other, so an odd length such as 65
    // bytes cannot be split.
    if (raw.empty() || raw.size() % 2 != 0) {
        return nuverrors::New("DSA signature length is invalid from token");
    }
    // For example, a 64-byte answer gives a 32-byte r and a 32-byte s.
    const auto half = static_cast<int>(raw.size() / 2);
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so on any failure all three are
    // freed here.
    if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return nuverrors::New("can't encode DSA signature");
    }
    unsigned char* der = nullptr;
    // The same DER sequence of r and s serves for both DSA and ECDSA signatures.
    int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0) {
        return nuverrors::New("can't encode DSA signature");
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

nuverrors::Result<Bytes> Signer::Sign(std::span<const uint8_t> digest, const SignerOpts& opts) const
{
    if (mKind == KeyKind::RSA) {
        // For RSA, PSS options choose PSS; otherwise opts must hold a Hash, used for PKCS #1 v1.5.
        if (const auto* pss = std::get_if<PSSOptions>(&opts)) {
            return signPSS(*mState, mHandle, digest, *pss);
        }
        return signPKCS1v15(*mState, mHandle, digest, std::get<Hash>(opts));
    }
    // The digest as given: the token neither hashes nor truncates it.
    CK_MECHANISM mech {mKind == KeyKind::ECDSA ? CKM_ECDSA : CKM_DSA, nullptr, 0};
    // The token's raw r-then-s answer is turned into DER.
    NUV_TRY_ASSIGN(auto raw, sign(*mState, mech, mHandle, digest));
    return detail::marshalDSASignature(raw);
}

nuverrors::Result<Bytes> SignerDecrypter::Decrypt(std::span<const uint8_t> ciphertext, const DecrypterOpts& opts) const
{
    // OAEP takes the label as its source data; an empty label is passed as a null pointer with
    // length zero.
    if (const auto* oaep = std::get_if<OAEPOptions>(&opts)) {
        const auto* h = rsaHash(oaep->hash);
        if (h == nullptr) {
            return nuverrors::Wrap(ErrUnsupportedRSAOption);
        }
        CK_RSA_PKCS_OAEP_PARAMS params {};
        params.hashAlg = h->mechanism;
        params.mgf = h->mgf;
        params.source = CKZ_DATA_SPECIFIED;
        params.pSourceData = oaep->label.empty() ? nullptr : const_cast<uint8_t*>(oaep->label.data());
        params.ulSourceDataLen = oaep->label.size();
        return decrypt(*mState, CK_MECHANISM {CKM_RSA_PKCS_OAEP, &params, sizeof(params)}, Handle(), ciphertext);
    }
    // A nonzero SessionKeyLen asks for the random-key fallback and is refused. Every other option
    // decrypts with plain PKCS #1 v1.5.
    if (const auto* pkcs1 = std::get_if<PKCS1v15DecryptOptions>(&opts); pkcs1 != nullptr && pkcs1->SessionKeyLen != 0) {
        // The token reports a bad padding; it cannot answer with random bytes instead.
        return nuverrors::Wrap(ErrUnsupportedRSAOption);
    }
    return decrypt(*mState, CK_MECHANISM {CKM_RSA_PKCS, nullptr, 0}, Handle(), ciphertext);
}

} // namespace nuv::pkcs11store
