// The PKCS#11 key store: keys and certificates held in a token, reached through
// a PKCS#11 module loaded at run time. A Context is one selected, logged-in
// token; the keys it finds sign and decrypt on the token, their private halves
// never leaving it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/types.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/time.hpp"
#include "pkcs11store/attributes.hpp"

namespace nuv::pkcs11store {

// Texts the store's operations share.
extern constinit const nuverrors::Error ErrClosedContext;        // "cannot used closed Context"
extern constinit const nuverrors::Error ErrTokenNotFound;        // "could not find PKCS#11 token"
extern constinit const nuverrors::Error ErrNoKeyID;              // "private key has no CKA_ID"
extern constinit const nuverrors::Error ErrNoPublicKey;          // "could not find public key to match private key"
extern constinit const nuverrors::Error ErrMalformedRSAKey;      // "malformed RSA public key"
extern constinit const nuverrors::Error ErrUnsupportedCurve;     // "unsupported elliptic curve"
extern constinit const nuverrors::Error ErrUnsupportedRSAOption; // "unsupported RSA option value"
extern constinit const nuverrors::Error
    ErrNoCertificateWithKeyID; // "no certificate with required subject key ID found"

// The text of a token's return value: "pkcs11: 0xA0: CKR_PIN_INCORRECT".
nuverrors::Error TokenError(unsigned long rv, std::source_location loc = std::source_location::current());
// Whether err is, or wraps, the token's return value rv.
bool IsTokenError(const nuverrors::Error& err, unsigned long rv);

struct GCMIVFromHSMConfig {
    bool SupplyIvForHSMGCMEncrypt = false;
    bool SupplyIvForHSMGCMDecrypt = false;
};

// One context's configuration. Exactly one of SlotNumber, TokenLabel and
// TokenSerial selects the token.
struct Config {
    std::string Path; // the module, used as given
    std::string TokenSerial;
    std::string TokenLabel;
    std::optional<int64_t> SlotNumber;
    // Cleared once the long-term session has logged in, and never logged.
    std::string Pin;
    int64_t MaxSessions = 0; // the long-term session included; 0 means 1024, 1 is refused
    int64_t UserType = 0;    // 0 and 1: CKU_USER; others the vendor-defined user 0x80000001
    // Longest wait for a pooled session; zero or negative waits without limit.
    sync::Duration PoolWaitTimeout {};
    bool LoginNotSupported = false;
    bool UseGCMIVFromHSM = false;
    int64_t GCMIVLength = 0; // 0 means 16
    GCMIVFromHSMConfig GCMIVFromHSMControl;
};

// The selected token's information, text fields without trailing blanks.
struct TokenInfo {
    std::string label;
    std::string manufacturerID;
    std::string model;
    std::string serialNumber;
    unsigned long flags = 0;
    unsigned long maxSessionCount = 0;
    unsigned long maxRwSessionCount = 0;
    std::string utcTime;
};

using ObjectHandle = unsigned long;
using PublicKey = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

// The hashes a signing or decryption request can name.
enum class Hash {
    None,
    MD5,
    SHA1,
    SHA224,
    SHA256,
    SHA384,
    SHA512,
    SHA512_224,
    SHA512_256,
    SHA3_256,
    SHA3_384,
    SHA3_512
};

// RSA-PSS: the hash of the digest and the salt length in bytes.
struct PSSOptions {
    static constexpr int cSaltLengthAuto = 0;        // refused: the token cannot choose
    static constexpr int cSaltLengthEqualsHash = -1; // as long as the digest
    Hash hash = Hash::SHA256;
    int saltLength = cSaltLengthEqualsHash;
};

// A hash alone asks for PKCS#1 v1.5 (RSA) or is ignored (ECDSA, DSA).
using SignerOpts = std::variant<Hash, PSSOptions>;

struct PKCS1v15DecryptOptions {
    size_t SessionKeyLen = 0; // only 0: the token cannot hide a bad padding
};
struct OAEPOptions {
    Hash hash = Hash::SHA1;
    Bytes label;
};
// No options: PKCS#1 v1.5.
using DecrypterOpts = std::variant<std::monostate, PKCS1v15DecryptOptions, OAEPOptions>;

namespace detail {
struct State;
}

enum class KeyKind { RSA, ECDSA, DSA };

// An object on the token found or made through a context. Every operation on
// it borrows a session of that context, and fails with "context is closed"
// once the context has been closed. Immutable and safe for concurrent use.
class Object {
public:
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectHandle Handle() const { return mHandle; }

protected:
    Object(std::shared_ptr<detail::State> state, ObjectHandle handle) : mState(std::move(state)), mHandle(handle) {}

    const std::shared_ptr<detail::State> mState;
    const ObjectHandle mHandle;
};

// A private key on the token with its public half.
class Signer : public Object {
public:
    KeyKind Kind() const { return mKind; }
    const PublicKey& Public() const { return mPublic; }
    // The digest as given, signed by the token: PKCS#1 v1.5 or PSS for RSA,
    // DER SEQUENCE {r, s} for ECDSA and DSA.
    nuverrors::Result<Bytes> Sign(std::span<const uint8_t> digest, const SignerOpts& opts) const;
    // Destroys the private key object, then the public key object.
    nuverrors::Error Delete() const;

    // The public key object the key was paired with; 0 when the public half came from a certificate.
    ObjectHandle PubKeyHandle() const { return mPubKeyHandle; }

protected:
    Signer(std::shared_ptr<detail::State> state, KeyKind kind, ObjectHandle handle, ObjectHandle pubKeyHandle,
        PublicKey pub);

private:
    friend struct detail::State;

    const KeyKind mKind;
    const ObjectHandle mPubKeyHandle;
    const PublicKey mPublic;
};

// RSA keys also decrypt.
class SignerDecrypter : public Signer {
public:
    // PKCS#1 v1.5 or OAEP; the padding is checked by the token.
    nuverrors::Result<Bytes> Decrypt(std::span<const uint8_t> ciphertext, const DecrypterOpts& opts) const;

private:
    friend struct detail::State;
    using Signer::Signer;
};

// DSA domain parameters, unsigned big-endian.
struct DSAParameters {
    Bytes P;
    Bytes Q;
    Bytes G;
};

// One way of generating a secret key: the CKA_KEY_TYPE and the mechanism.
struct SymmetricGenParams {
    unsigned long KeyType = 0;
    unsigned long GenMech = 0;
};

// A kind of secret key; mechanisms are 0 where the kind has none.
struct SymmetricCipher {
    std::vector<SymmetricGenParams> GenParams;
    size_t BlockSize = 0;
    bool Encrypt = false;
    bool MAC = false;
    unsigned long ECBMech = 0;
    unsigned long CBCMech = 0;
    unsigned long CBCPKCSMech = 0;
    unsigned long GCMMech = 0;
};

extern const SymmetricCipher CipherAES;
extern const SymmetricCipher CipherDES3;
extern const SymmetricCipher CipherGeneric;
extern const SymmetricCipher CipherHMACSHA1;
extern const SymmetricCipher CipherHMACSHA224;
extern const SymmetricCipher CipherHMACSHA256;
extern const SymmetricCipher CipherHMACSHA384;
extern const SymmetricCipher CipherHMACSHA512;

class BlockMode;
class BlockModeCloser;
class AEAD;
class HMACHash;

// The padding of the CBC form of AEAD.
enum class PaddingMode { None = 0, PKCS = 1 };

// A secret key on the token.
class SecretKey : public Object {
public:
    const SymmetricCipher& Cipher() const { return *mCipher; }
    size_t BlockSize() const { return mCipher->BlockSize; }
    // One block (ECB) from the first BlockSize bytes of in into the first of out.
    nuverrors::Error Encrypt(std::span<uint8_t> out, std::span<const uint8_t> in) const;
    nuverrors::Error Decrypt(std::span<uint8_t> out, std::span<const uint8_t> in) const;
    nuverrors::Error Delete() const;

    // CBC without padding; the mode holds a session until it goes, and its
    // final step's error is lost then.
    nuverrors::Result<std::unique_ptr<BlockMode>> NewCBCEncrypter(std::span<const uint8_t> iv) const;
    nuverrors::Result<std::unique_ptr<BlockMode>> NewCBCDecrypter(std::span<const uint8_t> iv) const;
    // The same, closed by the caller, whose Close returns the final step's
    // error; one released unclosed still gives its session back.
    nuverrors::Result<std::unique_ptr<BlockModeCloser>> NewCBCEncrypterCloser(std::span<const uint8_t> iv) const;
    nuverrors::Result<std::unique_ptr<BlockModeCloser>> NewCBCDecrypterCloser(std::span<const uint8_t> iv) const;
    nuverrors::Result<std::unique_ptr<AEAD>> NewGCM() const;
    nuverrors::Result<std::unique_ptr<AEAD>> NewCBC(PaddingMode padding) const;
    // An HMAC on the token; length is the output size of general mechanisms.
    nuverrors::Result<std::unique_ptr<HMACHash>> NewHMAC(unsigned long mechanism, size_t length) const;

private:
    friend struct detail::State;
    SecretKey(std::shared_ptr<detail::State> state, ObjectHandle handle, const SymmetricCipher& cipher)
        : Object(std::move(state), handle), mCipher(&cipher)
    {
    }

    const SymmetricCipher* mCipher;
};

// A running CBC operation on its own session.
class BlockMode {
public:
    virtual ~BlockMode() = default;
    virtual size_t BlockSize() const = 0;
    // Whole blocks of in into out.
    virtual nuverrors::Error CryptBlocks(std::span<uint8_t> out, std::span<const uint8_t> in) = 0;
};

class BlockModeCloser : public BlockMode {
public:
    // Ends the operation and gives the session back; later calls change nothing.
    virtual nuverrors::Error Close() = 0;
};

// Authenticated encryption on the token: GCM, or CBC in the same form.
class AEAD {
public:
    virtual ~AEAD() = default;
    virtual size_t NonceSize() const = 0;
    virtual size_t Overhead() const = 0;
    // The ciphertext (with the tag at its end for GCM).
    virtual nuverrors::Result<Bytes> Seal(
        std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) const = 0;
    virtual nuverrors::Result<Bytes> Open(
        std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext, std::span<const uint8_t> ad) const = 0;
};

// An HMAC computed by the token; holds a session from its start until Sum.
class HMACHash {
public:
    virtual ~HMACHash() = default;
    virtual nuverrors::Result<size_t> Write(std::span<const uint8_t> data) = 0;
    // The MAC; the first call ends the operation, later ones return the same.
    virtual nuverrors::Result<Bytes> Sum() = 0;
    virtual nuverrors::Error Reset() = 0;
    virtual size_t Size() const = 0;
    virtual size_t BlockSize() const = 0;
};

// Random bytes from the token.
class RandomReader {
public:
    explicit RandomReader(std::shared_ptr<detail::State> state) : mState(std::move(state)) {}
    // The bytes the token gave, or 0 and the error.
    nuverrors::Result<size_t> Read(std::span<uint8_t> buffer) const;

private:
    const std::shared_ptr<detail::State> mState;
};

// A token key with the certificate of its id.
struct PairedCertificate {
    std::vector<Bytes> certificate; // DER, the leaf alone
    Certificate leaf;
    std::shared_ptr<Signer> privateKey;
};

// A certificate's serial number, an integer of any size (negative ones are
// found in the field): its sign and its big-endian magnitude.
struct SerialNumber {
    Bytes magnitude;
    bool negative = false;
    bool operator==(const SerialNumber&) const = default;
};
using OptionalSerial = std::optional<SerialNumber>;

class Context;

// Loads the module, selects the token, logs the long-term session in. The
// clock bounds the waits for pooled sessions.
nuverrors::Result<std::unique_ptr<Context>> Configure(sync::Clock& clock, Config cfg);

class Context {
public:
    ~Context() { (void)Close(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Waits for every lent session, closes the sessions and releases the module
    // (finalised with its last context). Later calls change nothing.
    nuverrors::Error Close();

    // The configuration with its defaults; the PIN cleared.
    const Config& Cfg() const;
    const TokenInfo& Token() const;
    unsigned long Slot() const;
    // Places of the session pool: the session count less the long-term session.
    size_t PoolCapacity() const;

    // Key pairs. Ids and labels are optional; both absent is refused.
    nuverrors::Result<std::shared_ptr<Signer>> FindKeyPair(const OptionalBytes& id, const OptionalBytes& label) const;
    nuverrors::Result<std::vector<std::shared_ptr<Signer>>> FindKeyPairs(
        const OptionalBytes& id, const OptionalBytes& label) const;
    nuverrors::Result<std::shared_ptr<Signer>> FindKeyPairWithAttributes(const AttributeSet& attributes) const;
    nuverrors::Result<std::vector<std::shared_ptr<Signer>>> FindKeyPairsWithAttributes(
        const AttributeSet& attributes) const;
    nuverrors::Result<std::vector<std::shared_ptr<Signer>>> FindAllKeyPairs() const;
    nuverrors::Result<std::vector<PairedCertificate>> FindAllPairedCertificates() const;

    // Certificates.
    nuverrors::Result<Certificate> FindCertificate(
        const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const;
    nuverrors::Result<Certificate> FindCertificateWithAttributes(const AttributeSet& attributes) const;
    // The first match, then its issuers as the token holds them; empty when nothing matches.
    nuverrors::Result<std::vector<Certificate>> FindCertificateChain(
        const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const;
    nuverrors::Error ImportCertificate(const OptionalBytes& id, const Certificate& cert) const;
    nuverrors::Error ImportCertificateWithLabel(
        const OptionalBytes& id, const OptionalBytes& label, const Certificate& cert) const;
    // Adds the certificate's attributes to the caller's set where absent.
    nuverrors::Error ImportCertificateWithAttributes(AttributeSet& attributes, const Certificate& cert) const;
    nuverrors::Error DeleteCertificate(
        const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const;
    nuverrors::Error DeleteCertificateWithAttributes(const AttributeSet& attributes) const;

    // Key pairs made on the token. The id and label variants give both objects the same id and label.
    nuverrors::Result<std::shared_ptr<SignerDecrypter>> GenerateRSAKeyPair(const OptionalBytes& id, int bits) const;
    nuverrors::Result<std::shared_ptr<SignerDecrypter>> GenerateRSAKeyPairWithLabel(
        const OptionalBytes& id, const OptionalBytes& label, int bits) const;
    nuverrors::Result<std::shared_ptr<SignerDecrypter>> GenerateRSAKeyPairWithAttributes(
        AttributeSet& pub, AttributeSet& priv, int bits) const;
    // curve: "P-256" and the like.
    nuverrors::Result<std::shared_ptr<Signer>> GenerateECDSAKeyPair(
        const OptionalBytes& id, std::string_view curve) const;
    nuverrors::Result<std::shared_ptr<Signer>> GenerateECDSAKeyPairWithLabel(
        const OptionalBytes& id, const OptionalBytes& label, std::string_view curve) const;
    nuverrors::Result<std::shared_ptr<Signer>> GenerateECDSAKeyPairWithAttributes(
        AttributeSet& pub, AttributeSet& priv, std::string_view curve) const;
    nuverrors::Result<std::shared_ptr<Signer>> GenerateDSAKeyPair(
        const OptionalBytes& id, const DSAParameters& params) const;
    nuverrors::Result<std::shared_ptr<Signer>> GenerateDSAKeyPairWithLabel(
        const OptionalBytes& id, const OptionalBytes& label, const DSAParameters& params) const;
    nuverrors::Result<std::shared_ptr<Signer>> GenerateDSAKeyPairWithAttributes(
        AttributeSet& pub, AttributeSet& priv, const DSAParameters& params) const;

    // Attributes of a key object, or of the public key object of a key pair.
    // A value the token will not reveal fails the whole call.
    nuverrors::Result<AttributeSet> GetAttributes(const Object& key, const std::vector<AttributeType>& types) const;
    nuverrors::Result<std::optional<Attribute>> GetAttribute(const Object& key, AttributeType type) const;
    nuverrors::Result<AttributeSet> GetPubAttributes(const Object& key, const std::vector<AttributeType>& types) const;
    nuverrors::Result<std::optional<Attribute>> GetPubAttribute(const Object& key, AttributeType type) const;

    // Secret keys. bits 0 leaves the length to the token.
    nuverrors::Result<std::shared_ptr<SecretKey>> GenerateSecretKey(
        const OptionalBytes& id, int bits, const SymmetricCipher& cipher) const;
    nuverrors::Result<std::shared_ptr<SecretKey>> GenerateSecretKeyWithLabel(
        const OptionalBytes& id, const OptionalBytes& label, int bits, const SymmetricCipher& cipher) const;
    nuverrors::Result<std::shared_ptr<SecretKey>> GenerateSecretKeyWithAttributes(
        AttributeSet& attributes, int bits, const SymmetricCipher& cipher) const;
    nuverrors::Result<std::shared_ptr<SecretKey>> FindKey(const OptionalBytes& id, const OptionalBytes& label) const;
    nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> FindKeys(
        const OptionalBytes& id, const OptionalBytes& label) const;
    nuverrors::Result<std::shared_ptr<SecretKey>> FindKeyWithAttributes(const AttributeSet& attributes) const;
    nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> FindKeysWithAttributes(
        const AttributeSet& attributes) const;
    nuverrors::Result<std::vector<std::shared_ptr<SecretKey>>> FindAllKeys() const;

    nuverrors::Result<std::unique_ptr<RandomReader>> NewRandomReader() const;

private:
    friend nuverrors::Result<std::unique_ptr<Context>> Configure(sync::Clock& clock, Config cfg);

    explicit Context(std::shared_ptr<detail::State> state) : mState(std::move(state)) {}

    nuverrors::Error checkOpen() const;

    const std::shared_ptr<detail::State> mState;
    std::atomic<uint32_t> mClosed {0};
};

} // namespace nuv::pkcs11store
