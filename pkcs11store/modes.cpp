// What the store builds on secret keys: CBC block modes, authenticated
// encryption, HMAC, and random bytes from the token.
#include <cstring>

#include "pkcs11store/internal.hpp"

namespace nuv::pkcs11store {

namespace {

// 128-bit tags, so every GCM seal adds 16 bytes to the plaintext's length.
constexpr size_t cGCMTagBits = 128;
constexpr size_t cGCMOverhead = cGCMTagBits / 8;

// Returned when an Update or Final call yields a length other than the one expected.
nuverrors::Error nontrivial() { return nuverrors::New("nontrivial result from *Final operation"); }

// Gives a kept session back, or closes it when its operation could not be ended.
void endLease(Lease& lease, const detail::Session& s)
{
    if (s.unfinished) {
        lease.Discard();
    } else {
        lease.Release();
    }
}

// A CBC operation that keeps its session lent until Close, or until it goes.
class CBCMode final : public BlockModeCloser {
public:
    CBCMode(std::shared_ptr<detail::State> state, Lease lease, size_t blockSize, bool encrypt)
        : mState(std::move(state)), mLease(std::move(lease)), mBlockSize(blockSize), mEncrypt(encrypt)
    {
    }
    // Errors from Close are dropped here. Close returns at once while the lease is empty.
    ~CBCMode() override { (void)Close(); }

    size_t BlockSize() const override { return mBlockSize; }

    nuverrors::Error CryptBlocks(std::span<uint8_t> out, std::span<const uint8_t> in) override
    {
        // Checked before any token call: out must hold in, in must be whole blocks, and the lease
        // must still be held.
        if (out.size() < in.size()) {
            return nuverrors::New("destination buffer too small");
        }
        if (in.size() % mBlockSize != 0) {
            return nuverrors::New("input is not a whole number of blocks");
        }
        if (!mLease) {
            return nuverrors::Wrap(ErrContextClosed);
        }
        auto* f = mState->module->F();
        // len starts as out's capacity, and the token overwrites it with the length it wrote.
        // PKCS#11 takes non-const input pointers, hence the const_cast.
        auto len = static_cast<CK_ULONG>(out.size());
        auto* data = const_cast<CK_BYTE*>(in.data());
        auto rv = mEncrypt
                    ? f->C_EncryptUpdate(mLease.Session(), data, static_cast<CK_ULONG>(in.size()), out.data(), &len)
                    : f->C_DecryptUpdate(mLease.Session(), data, static_cast<CK_ULONG>(in.size()), out.data(), &len);
        if (rv != CKR_OK) {
            return TokenError(rv);
        }
        // Without padding, each whole block in yields one block out. With 32 bytes in and 16-byte
        // blocks, anything other than 32 bytes out is refused.
        if (len != in.size()) {
            return nontrivial();
        }
        return {};
    }

    nuverrors::Error Close() override
    {
        if (!mLease) {
            return {};
        }
        auto* f = mState->module->F();
        detail::Session s {f, mLease.Session()};
        // One block of room. The check below treats rest as emptied when Final writes nothing,
        // which is expected since every update was whole blocks.
        Bytes rest(mBlockSize);
        auto rv = detail::withOutput(s, rest, [&](CK_BYTE* buf, CK_ULONG* len) {
            return mEncrypt ? f->C_EncryptFinal(s.handle, buf, len) : f->C_DecryptFinal(s.handle, buf, len);
        });
        // The session goes back whatever the token said, unless the operation is still on it.
        endLease(mLease, s);
        if (rv != CKR_OK) {
            return TokenError(rv);
        }
        if (!rest.empty()) {
            return nontrivial();
        }
        return {};
    }

private:
    const std::shared_ptr<detail::State> mState;
    Lease mLease;
    const size_t mBlockSize;
    const bool mEncrypt;
};

nuverrors::Result<std::unique_ptr<BlockModeCloser>> newBlockMode(
    const std::shared_ptr<detail::State>& state, const SecretKey& key, std::span<const uint8_t> iv, bool encrypt)
{
    // The session stays leased until CBCMode's Close, so no other operation can run on it
    // meanwhile.
    NUV_TRY_ASSIGN(auto lease, state->getSession());
    auto* f = state->module->F();
    // Copied because CK_MECHANISM needs a non-const pointer to the IV.
    Bytes ivCopy(iv.begin(), iv.end());
    CK_MECHANISM mech {key.Cipher().CBCMech, ivCopy.data(), static_cast<CK_ULONG>(ivCopy.size())};
    auto rv = encrypt ? f->C_EncryptInit(lease.Session(), &mech, key.Handle())
                      : f->C_DecryptInit(lease.Session(), &mech, key.Handle());
    if (rv != CKR_OK) {
        return TokenError(rv);
    }
    // On success the lease moves into the mode, which ends the operation in Close.
    return std::unique_ptr<BlockModeCloser>(new CBCMode(state, std::move(lease), key.BlockSize(), encrypt));
}

// GCM or CBC over one secret key; every operation borrows a session of its own.
class GenericAEAD final : public AEAD {
public:
    enum class Form { GCM, CBC };

    GenericAEAD(std::shared_ptr<detail::State> state, CK_OBJECT_HANDLE key, size_t blockSize, Form form,
        CK_MECHANISM_TYPE mechanism, size_t overhead, size_t nonceSize)
        : mState(std::move(state))
        , mKey(key)
        , mBlockSize(blockSize)
        , mForm(form)
        , mMechanism(mechanism)
        , mOverhead(overhead)
        , mNonceSize(nonceSize)
    {
    }

    size_t NonceSize() const override { return mNonceSize; }
    size_t Overhead() const override { return mOverhead; }

    nuverrors::Result<Bytes> Seal(
        std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const override
    {
        return run(true, nonce, plaintext, ad);
    }

    nuverrors::Result<Bytes> Open(
        std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) const override
    {
        return run(false, nonce, ciphertext, ad);
    }

private:
    nuverrors::Result<Bytes> run(
        bool seal, std::span<const uint8_t> nonce, std::span<const uint8_t> input, std::span<const uint8_t> ad) const
    {
        // The parameters live until the operation has ended.
        Bytes iv(nonce.begin(), nonce.end());
        Bytes aad(ad.begin(), ad.end());
        // gcm must outlive the withSession call below, because mech points at it.
        CK_GCM_PARAMS gcm {};
        CK_MECHANISM mech {mMechanism, nullptr, 0};
        bool tokenIV = false;
        if (mForm == Form::GCM) {
            const auto& cfg = mState->cfg;
            const bool supply = seal ? cfg.GCMIVFromHSMControl.SupplyIvForHSMGCMEncrypt
                                     : cfg.GCMIVFromHSMControl.SupplyIvForHSMGCMDecrypt;
            tokenIV = cfg.UseGCMIVFromHSM;
            // With UseGCMIVFromHSM and no supply flag for this direction, pIv stays null and
            // ulIvLen 0, leaving the IV to the token.
            if (!cfg.UseGCMIVFromHSM || supply) {
                gcm.pIv = iv.empty() ? nullptr : iv.data();
                gcm.ulIvLen = iv.size();
                gcm.ulIvBits = iv.size() * 8;
            }
            gcm.pAAD = aad.empty() ? nullptr : aad.data();
            gcm.ulAADLen = aad.size();
            gcm.ulTagBits = cGCMTagBits;
            mech.pParameter = &gcm;
            mech.ulParameterLen = sizeof(gcm);
        } else {
            // CBC has no associated data, so any is refused before a session is taken.
            if (!ad.empty()) {
                return nuverrors::New("additional data not supported for CBC mode");
            }
            mech.pParameter = iv.empty() ? nullptr : iv.data();
            mech.ulParameterLen = iv.size();
        }

        Bytes out;
        NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
            auto init = seal ? s.f->C_EncryptInit(s.handle, &mech, mKey) : s.f->C_DecryptInit(s.handle, &mech, mKey);
            if (init != CKR_OK) {
                return nuverrors::Errorf("{}: {}", seal ? "C_EncryptInit" : "C_DecryptInit", TokenError(init));
            }
            // Room for the input plus the tag plus one block. For 100 bytes under GCM with 16-byte
            // blocks that is 100 + 16 + 16 = 132, which covers the block PKCS padding can add in
            // CBC form.
            out.resize(input.size() + mOverhead + mBlockSize);
            auto* data = const_cast<CK_BYTE*>(input.data());
            const auto inLen = static_cast<CK_ULONG>(input.size());
            // A single-part C_Encrypt or C_Decrypt. The whole input goes in one call, so the
            // session is free again when withSession returns.
            auto rv = detail::withOutput(s, out, [&](CK_BYTE* buf, CK_ULONG* len) {
                return seal ? s.f->C_Encrypt(s.handle, data, inLen, buf, len)
                            : s.f->C_Decrypt(s.handle, data, inLen, buf, len);
            });
            if (rv != CKR_OK) {
                return nuverrors::Errorf("{}: {}", seal ? "C_Encrypt" : "C_Decrypt", TokenError(rv));
            }
            return {};
        }));
        // A token that makes the IV although given one may hand back another length.
        if (seal && tokenIV && gcm.pIv != nullptr && gcm.ulIvLen != nonce.size()) {
            return nuverrors::New("nonce slice too small to hold IV");
        }
        return out;
    }

    const std::shared_ptr<detail::State> mState;
    const CK_OBJECT_HANDLE mKey;
    const size_t mBlockSize;
    const Form mForm;
    const CK_MECHANISM_TYPE mMechanism;
    const size_t mOverhead;
    const size_t mNonceSize;
};

// Each entry gives a mechanism's MAC size and hash block size. General variants take the requested
// MAC length as a parameter.
struct HMACInfo {
    CK_MECHANISM_TYPE mechanism;
    size_t size;
    size_t blockSize;
    bool general;
};

constexpr HMACInfo cHMACs[] = {
    {CKM_MD5_HMAC, 16, 64, false},
    {CKM_MD5_HMAC_GENERAL, 16, 64, true},
    {CKM_SHA_1_HMAC, 20, 64, false},
    {CKM_SHA_1_HMAC_GENERAL, 20, 64, true},
    {CKM_RIPEMD160_HMAC, 20, 64, false},
    {CKM_RIPEMD160_HMAC_GENERAL, 20, 64, true},
    {CKM_SHA224_HMAC, 28, 64, false},
    {CKM_SHA224_HMAC_GENERAL, 28, 64, true},
    {CKM_SHA256_HMAC, 32, 64, false},
    {CKM_SHA256_HMAC_GENERAL, 32, 64, true},
    {CKM_SHA384_HMAC, 48, 128, false},
    {CKM_SHA384_HMAC_GENERAL, 48, 128, true},
    {CKM_SHA512_HMAC, 64, 128, false},
    {CKM_SHA512_HMAC_GENERAL, 64, 128, true},
    {0x49, 28, 128, false}, // CKM_SHA512_224_HMAC
    {0x4A, 28, 128, true},
    {0x4D, 32, 128, false}, // CKM_SHA512_256_HMAC
    {0x4E, 32, 128, true},
};

// An HMAC on one session, held from its start until Sum.
class TokenHMAC final : public HMACHash {
public:
    TokenHMAC(std::shared_ptr<detail::State> state, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, size_t size,
        size_t blockSize, std::optional<CK_ULONG> param)
        : mState(std::move(state)), mKey(key), mMechanism(mechanism), mSize(size), mBlockSize(blockSize), mParam(param)
    {
    }
    // A session goes back with no operation running on it.
    ~TokenHMAC() override
    {
        // Sum ends any running operation so the session goes back clean. Its result and error are
        // ignored.
        if (mLease) {
            (void)Sum();
        }
    }

    nuverrors::Error start()
    {
        NUV_TRY_ASSIGN(auto lease, mState->getSession());
        // General mechanisms get a pointer to the length. Others get no parameter.
        CK_ULONG param = mParam.value_or(0);
        CK_MECHANISM mech {mMechanism, mParam ? &param : nullptr, mParam ? sizeof(param) : 0};
        if (auto rv = mState->module->F()->C_SignInit(lease.Session(), &mech, mKey); rv != CKR_OK) {
            return TokenError(rv);
        }
        // The lease is kept only after C_SignInit succeeds. On failure it is dropped here, and
        // running() then refuses Write and Sum.
        mLease = std::move(lease);
        return {};
    }

    nuverrors::Result<size_t> Write(std::span<const uint8_t> data) override
    {
        // After Sum, an empty write succeeds with 0 bytes. Any other write is an error, since the
        // operation has ended.
        if (mResult) {
            if (data.empty()) {
                return size_t {0};
            }
            return nuverrors::New("already called Sum()");
        }
        NUV_TRY(update(data));
        return data.size();
    }

    nuverrors::Result<Bytes> Sum() override
    {
        // Repeated calls return the cached MAC without touching the token.
        if (mResult) {
            return *mResult;
        }
        // A message with no Write still gets one empty C_SignUpdate before C_SignFinal.
        if (mUpdates == 0) {
            NUV_TRY(update({}));
        }
        NUV_TRY(running());
        auto* f = mState->module->F();
        detail::Session s {f, mLease.Session()};
        // A MAC longer than the size asked for comes whole: the token has ended its operation then.
        Bytes mac(mSize);
        auto rv = detail::withOutput(
            s, mac, [&](CK_BYTE* buf, CK_ULONG* len) { return f->C_SignFinal(s.handle, buf, len); });
        endLease(mLease, s);
        if (rv != CKR_OK) {
            return TokenError(rv);
        }
        // Cached so a second Sum returns the same MAC.
        mResult = mac;
        return mac;
    }

    nuverrors::Error Reset() override
    {
        // Ends the old operation first, so start can lease a fresh session.
        if (mLease) {
            (void)Sum();
        }
        // Until the new start succeeds there is no message: Write and Sum fail.
        mResult.reset();
        mUpdates = 0;
        return start();
    }

    size_t Size() const override { return mSize; }
    size_t BlockSize() const override { return mBlockSize; }

private:
    // After a Reset that could not start again, or a failed Sum, there is no session to use.
    nuverrors::Error running() const
    {
        if (!mLease) {
            return nuverrors::New("HMAC has no running operation");
        }
        return {};
    }

    nuverrors::Error update(std::span<const uint8_t> data)
    {
        NUV_TRY(running());
        // Some tokens refuse a null pointer even for no data.
        CK_BYTE none = 0;
        // data.empty() covers both an empty span and one with a null pointer. The length passed
        // stays 0.
        auto* bytes = data.empty() ? &none : const_cast<CK_BYTE*>(data.data());
        auto rv = mState->module->F()->C_SignUpdate(mLease.Session(), bytes, static_cast<CK_ULONG>(data.size()));
        if (rv != CKR_OK) {
            return TokenError(rv);
        }
        // Counts successful updates, so Sum knows whether any data was ever sent.
        ++mUpdates;
        return {};
    }

    const std::shared_ptr<detail::State> mState;
    const CK_OBJECT_HANDLE mKey;
    const CK_MECHANISM_TYPE mMechanism;
    const size_t mSize;
    const size_t mBlockSize;
    const std::optional<CK_ULONG> mParam;
    Lease mLease;
    size_t mUpdates = 0;
    std::optional<Bytes> mResult;
};

} // namespace

nuverrors::Result<std::unique_ptr<BlockMode>> SecretKey::NewCBCEncrypter(std::span<const uint8_t> iv) const
{
    NUV_TRY_ASSIGN(auto mode, newBlockMode(mState, *this, iv, true));
    return std::unique_ptr<BlockMode>(std::move(mode));
}

nuverrors::Result<std::unique_ptr<BlockMode>> SecretKey::NewCBCDecrypter(std::span<const uint8_t> iv) const
{
    NUV_TRY_ASSIGN(auto mode, newBlockMode(mState, *this, iv, false));
    return std::unique_ptr<BlockMode>(std::move(mode));
}

nuverrors::Result<std::unique_ptr<BlockModeCloser>> SecretKey::NewCBCEncrypterCloser(std::span<const uint8_t> iv) const
{
    return newBlockMode(mState, *this, iv, true);
}

nuverrors::Result<std::unique_ptr<BlockModeCloser>> SecretKey::NewCBCDecrypterCloser(std::span<const uint8_t> iv) const
{
    return newBlockMode(mState, *this, iv, false);
}

nuverrors::Result<std::unique_ptr<AEAD>> SecretKey::NewGCM() const
{
    // A zero GCMMech means the key's cipher has no GCM mechanism. The error names the key type of
    // the cipher's first generation parameter.
    if (Cipher().GCMMech == 0) {
        return nuverrors::Errorf("GCM not implemented for key type {:#x}", Cipher().GenParams.front().KeyType);
    }
    // The nonce size comes from the configuration's GCMIVLength, not from the cipher.
    return std::unique_ptr<AEAD>(new GenericAEAD(mState, Handle(), BlockSize(), GenericAEAD::Form::GCM,
        Cipher().GCMMech, cGCMOverhead, static_cast<size_t>(mState->cfg.GCMIVLength)));
}

nuverrors::Result<std::unique_ptr<AEAD>> SecretKey::NewCBC(PaddingMode padding) const
{
    CK_MECHANISM_TYPE mech = 0;
    switch (padding) {
    case PaddingMode::None:
        mech = Cipher().CBCMech;
        break;
    case PaddingMode::PKCS:
        mech = Cipher().CBCPKCSMech;
        break;
    default:
        return nuverrors::New("unrecognized padding mode");
    }
    // CBC has no tag, so the overhead is 0, and the nonce is the IV of one block.
    return std::unique_ptr<AEAD>(
        new GenericAEAD(mState, Handle(), BlockSize(), GenericAEAD::Form::CBC, mech, 0, BlockSize()));
}

nuverrors::Result<std::unique_ptr<HMACHash>> SecretKey::NewHMAC(unsigned long mechanism, size_t length) const
{
    size_t size = length;
    size_t blockSize = 0;
    std::optional<CK_ULONG> param;
    // The loop runs over every entry without stopping. Each mechanism appears once, so the only
    // match decides. CKM_SHA256_HMAC_GENERAL with length 16 gives size 16, param 16 and block 64.
    // CKM_SHA256_HMAC with length 16 gives size 32, and the length is ignored.
    for (const auto& h : cHMACs) {
        if (h.mechanism == mechanism) {
            blockSize = h.blockSize;
            size = h.general ? length : h.size;
            if (h.general) {
                param = static_cast<CK_ULONG>(length);
            }
        }
    }
    // An unknown mechanism keeps size = length, block size 0 and no parameter, so the token
    // decides at C_SignInit.
    auto hmac = std::make_unique<TokenHMAC>(mState, Handle(), mechanism, size, blockSize, param);
    // The operation is started at once, so a failing key or mechanism is reported here, not at the
    // first Write.
    NUV_TRY(hmac->start());
    return std::unique_ptr<HMACHash>(std::move(hmac));
}

nuverrors::Result<std::unique_ptr<RandomReader>> Context::NewRandomReader() const
{
    // A closed context is refused before a reader is made. The reader keeps the shared state.
    NUV_TRY(checkOpen());
    return std::make_unique<RandomReader>(mState);
}

nuverrors::Result<size_t> RandomReader::Read(std::span<uint8_t> buffer) const
{
    // The whole buffer is filled in one C_GenerateRandom call on a borrowed session. On success
    // the full size is reported, and an empty buffer still makes the call.
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        if (auto rv = s.f->C_GenerateRandom(s.handle, buffer.data(), static_cast<CK_ULONG>(buffer.size()));
            rv != CKR_OK) {
            return TokenError(rv);
        }
        return {};
    }));
    return buffer.size();
}

} // namespace nuv::pkcs11store
