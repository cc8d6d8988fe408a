// TPM keys against a real software TPM (swtpm), every command that reaches it
// recorded; and the same keys in real TLS handshakes with the HTTPS and gRPC
// test peers.
#include "common/tpmkey/tpmkey.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <tss2/tss2_tpm2_types.h>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/tls.hpp"
#include "testing/crypto.hpp"
#include "testing/deadline.hpp"
#include "testing/iampeer.hpp"
#include "testing/pki.hpp"
#include "testing/tlspeer.hpp"
#include "testing/tpm.hpp"

namespace nuv::tpmkey {
namespace {

// Initialised only for the call's side effect of bounding each test in this binary to three
// minutes; the value itself is never read, hence maybe_unused.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest(std::chrono::minutes(3));

using cryptutils::Hash;
using cryptutils::PKey;
using cryptutils::SignOptions;
using nuv::testing::Verifies;

// Handles that provision() creates once per suite: two primaries and three keys under cPrimary;
// cPasswordPrimary alone is created with cParentPassword as its authorisation.
constexpr uint32_t cPrimary = 0x81000100;
constexpr uint32_t cPasswordPrimary = 0x81000101;
constexpr uint32_t cRSA = 0x81000001;
constexpr uint32_t cECC = 0x81000002;
// Provisioned only so that CreateFromPersistent can be shown refusing a key kind it does not
// support.
constexpr uint32_t cHMAC = 0x81000003;
constexpr const char* cParentPassword = "parent secret";

using Codes = std::vector<uint32_t>;

// Reads four bytes at offset at as a big-endian number, the byte order of TPM command buffers; for
// example bytes 81 00 00 01 give 0x81000001. b.at throws std::out_of_range on a short buffer, so a
// malformed recorded command fails the test instead of reading past the end.
uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t {b.at(at)} << 24) | (uint32_t {b.at(at + 1)} << 16) | (uint32_t {b.at(at + 2)} << 8)
         | b.at(at + 3);
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is promoted to int before the shift, so the high byte is not lost before the
    // narrowing cast back to 16 bits.
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

// The key handle of a command with one handle, and the offset of its first
// parameter (past the authorisation area).
std::pair<uint32_t, size_t> handleAndParams(const std::vector<uint8_t>& cmd)
{
    // A TPM command starts with a 10-byte header (tag, size, command code), so the one handle sits
    // at offset 10; the 4-byte authorisation size follows at 14 and the parameters begin at 18
    // plus that size. An authorisation area of 9 bytes gives parameters at 27. This assumes a
    // command that carries sessions.
    return {be32(cmd, 10), 18 + be32(cmd, 14)};
}

// TPM2_Sign: key handle, then the digest (TPM2B) and the scheme {scheme, hash}.
struct SignCommand {
    // The handle the Sign or Decrypt command named, compared by the tests with the handle of the
    // key they used.
    uint32_t handle;
    uint16_t scheme;
    uint16_t hash;
};
SignCommand parseSign(const std::vector<uint8_t>& cmd)
{
    auto [handle, at] = handleAndParams(cmd);
    // Skips the digest, a TPM2B: a 2-byte size and then that many bytes. A 32-byte digest starting
    // at 27 leaves at = 27 + 2 + 32 = 61, where the scheme is read, with its hash at 63.
    at += 2 + be16(cmd, at);
    return {handle, be16(cmd, at), be16(cmd, at + 2)};
}

// TPM2_RSA_Decrypt: key handle, the ciphertext (TPM2B), the scheme and, for OAEP, its hash.
SignCommand parseDecrypt(const std::vector<uint8_t>& cmd)
{
    auto [handle, at] = handleAndParams(cmd);
    at += 2 + be16(cmd, at);
    auto scheme = be16(cmd, at);
    // Only OAEP carries a hash after the scheme; for any other scheme the hash is reported as 0,
    // which is what the decrypt cases expect for RSAES.
    return {handle, scheme, scheme == TPM2_ALG_OAEP ? be16(cmd, at + 2) : uint16_t {0}};
}

PKey parsePublicPEM(const std::string& pem)
{
    // The memory BIO reads straight from pem's bytes, so pem must outlive the BIO, which it does
    // within this call; a PEM that fails to parse yields an empty PKey.
    handle::Handle<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

using PKeyCtx = handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Encrypts with OpenSSL alone, independent of the TPM, so that a successful TPM decryption shows
// both sides agree on padding, hash and label. Failures are EXPECTs, not ASSERTs, so a bad setup
// surfaces as a failed check and a likely wrong ciphertext rather than an early return.
std::vector<uint8_t> encrypt(const PKey& pub, std::span<const uint8_t> plain, const cryptutils::DecryptOptions& opts)
{
    PKeyCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    if (const auto* oaep = std::get_if<cryptutils::OAEPOptions>(&opts)) {
        // OAEP uses the same hash for the label digest and for MGF1, matching what the TPM's OAEP
        // uses for a single scheme hash.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), cryptutils::HashMD(oaep->hash)), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), cryptutils::HashMD(oaep->hash)), 1);
        if (!oaep->label.empty()) {
            // set0 hands the buffer to the context, which frees it, so the label is duplicated
            // rather than passing oaep->label's storage.
            void* label = OPENSSL_memdup(oaep->label.data(), oaep->label.size());
            EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(oaep->label.size())), 1);
        }
    } else {
        // Both std::monostate and PKCS1v15DecryptOptions end here, so "no options" encrypts with
        // PKCS#1 v1.5 as the TPM's RSAES expects.
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    }
    size_t len = 0;
    // First pass with a null output only reports the maximum length; the second writes and may
    // shorten len, hence the resize.
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()), 1);
    std::vector<uint8_t> out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()), 1);
    out.resize(len);
    return out;
}

// A deterministic, non-random digest of len bytes: byte i is seed + 7i, wrapped to 8 bits. Seed 3
// and len 4 give 3, 10, 17, 24; different seeds give different digests across loop iterations.
std::vector<uint8_t> digestOf(size_t len, uint8_t seed)
{
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; ++i) {
        d[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return d;
}

// One swtpm serves every test of the suite; each test gets its own Device over a recording
// transport so it can check exactly which TPM commands its key operations sent.
class TPMKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto tpm = testing::SoftwareTPM::Start();
        if (!tpm) {
            // A start failure is kept as text rather than failing here, so that every test's SetUp
            // reports the same reason through NUV_NEED_SWTPM.
            sStartError = new std::string(tpm.error().Message());
            return;
        }
        // The suite owns the TPM through a raw static pointer, deleted in TearDownTestSuite or
        // right below if provisioning fails.
        sTPM = tpm->release();
        auto err = provision();
        if (err) {
            sStartError = new std::string("provisioning: " + err.Message());
            delete sTPM;
            sTPM = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        // Also nulls both pointers so a derived suite that runs SetUpTestSuite again starts from a
        // clean state.
        delete sTPM;
        delete sStartError;
        sTPM = nullptr;
        sStartError = nullptr;
    }

    static nuverrors::Error provision()
    {
        // Order matters: the primaries must exist before keys are created under cPrimary.
        NUV_TRY(sTPM->CreatePrimary(cPrimary));
        NUV_TRY(sTPM->CreatePrimary(cPasswordPrimary, cParentPassword));
        NUV_TRY(sTPM->CreatePersistentKey(cPrimary, "rsa2048", cRSA));
        NUV_TRY(sTPM->CreatePersistentKey(cPrimary, "ecc256", cECC));
        NUV_TRY(sTPM->CreatePersistentKey(cPrimary, "hmac", cHMAC));
        return {};
    }

    void SetUp() override
    {
        NUV_NEED_SWTPM(sTPM, sStartError != nullptr ? *sStartError : "not started");
        // Runs only when the TPM started; a device that fails to open stops the test before any
        // key is made.
        ASSERT_TRUE(openDevice());
    }
    void TearDown() override
    {
        // mDevice is null after a test's closeDevice() without reopening, in which case there is
        // nothing left to close.
        if (mDevice) {
            EXPECT_FALSE(mDevice->Close());
        }
    }

    // The device over a recording TCTI; swtpm takes one connection at a time,
    // so the tools run only while it is closed.
    bool openDevice()
    {
        // openDevice returns bool and uses EXPECT instead of ASSERT because gtest's ASSERT macros
        // can only return from void functions; callers check the result.
        auto tcti = OpenTcti(sTPM->Path());
        EXPECT_TRUE(tcti.has_value()) << tcti.error().Message();
        if (!tcti) {
            return false;
        }
        // The recording wrapper writes into the same mLog on every reopen, so the log persists
        // across closeDevice and openDevice.
        auto device = Device::New(testing::RecordingTcti(std::move(*tcti), mLog));
        EXPECT_TRUE(device.has_value()) << device.error().Message();
        if (!device) {
            return false;
        }
        mDevice = std::move(*device);
        return true;
    }
    void closeDevice()
    {
        // Requires an open device; after this the swtpm connection is free for the command-line
        // tools the helpers call on sTPM.
        EXPECT_FALSE(mDevice->Close());
        mDevice.reset();
    }

    std::shared_ptr<TPMKey> persistent(uint32_t handle)
    {
        auto key = CreateFromPersistent(mDevice, handle);
        EXPECT_TRUE(key.has_value()) << key.error().Message();
        // Clearing after creation drops the TPM2_ReadPublic of CreateFromPersistent, so tests see
        // only the commands of the operation they run.
        mLog->Clear();
        return key ? *key : nullptr;
    }

    std::shared_ptr<TPMKey> transient(
        uint32_t parent, const std::string& alg, const std::string& parentPassword, const std::string& password)
    {
        // The key blobs come from an external tool, which needs the single swtpm connection, so
        // the device is closed for its duration and reopened afterwards, even if the tool failed.
        closeDevice();
        auto blobs = sTPM->CreateKey(parent, alg, parentPassword);
        EXPECT_TRUE(blobs.has_value()) << blobs.error().Message();
        EXPECT_TRUE(openDevice());
        if (!blobs) {
            return nullptr;
        }
        // password is what authorises loading the blobs under parent; a wrong value shows up at
        // the first TPM2_Load, not here.
        auto key = CreateFromBlobs(mDevice, parent, blobs->publicBlob, blobs->privateBlob, password);
        EXPECT_TRUE(key.has_value()) << key.error().Message();
        mLog->Clear();
        return key ? *key : nullptr;
    }

    // Shared by every test of the suite; null when the TPM failed to start or to provision, in
    // which case sStartError holds the reason.
    static testing::SoftwareTPM* sTPM;
    static std::string* sStartError;
    // Shared with each RecordingTcti, so it outlives any one device.
    std::shared_ptr<testing::CommandLog> mLog = std::make_shared<testing::CommandLog>();
    // Keys created from it hold their own reference, so resetting it does not destroy a Device
    // that a key still uses.
    std::shared_ptr<Device> mDevice;
};

testing::SoftwareTPM* TPMKeyTest::sTPM = nullptr;
std::string* TPMKeyTest::sStartError = nullptr;

TEST_F(TPMKeyTest, CreateFromPersistentReadsTheKeyAndItsKind)
{
    struct Case {
        uint32_t handle;
        const char* type;
        bool decrypts;
    };
    // Keeps each key's public part so it can be compared with the tool's view after the device is
    // closed.
    std::map<uint32_t, PKey> mPublic;
    for (const auto& c : {Case {cRSA, "RSA", true}, Case {cECC, "EC", false}}) {
        SCOPED_TRACE(c.type);
        mLog->Clear();
        auto key = CreateFromPersistent(mDevice, c.handle);
        ASSERT_TRUE(key.has_value()) << key.error().Message();
        // Creating a key from a persistent handle costs exactly one TPM command, reading its
        // public area by that handle.
        EXPECT_EQ(mLog->Codes(), Codes {TPM2_CC_ReadPublic});
        EXPECT_EQ(be32(mLog->Commands().at(0), 10), c.handle);
        // Only RSA keys offer a decrypter; EC keys return null.
        EXPECT_EQ((*key)->AsDecrypter() != nullptr, c.decrypts);
        EXPECT_EQ((*key)->Password(), "");
        auto pub = (*key)->Public();
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_is_a(pub.get(), c.type), 1);
        mPublic[c.handle] = std::move(pub);
    }
    EXPECT_EQ(EVP_PKEY_get_bits(mPublic[cRSA].get()), 2048);

    // A persistent handle nothing was provisioned at: the error comes from the TPM, prefixed with
    // the command name.
    auto missing = CreateFromPersistent(mDevice, 0x81000099);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Text().starts_with("TPM2_ReadPublic: ")) << missing.error().Text();
    auto hmac = CreateFromPersistent(mDevice, cHMAC);
    ASSERT_FALSE(hmac.has_value());
    EXPECT_EQ(hmac.error().Text(), "unsupported key type");

    // The public keys are what the TPM itself reports.
    closeDevice();
    for (auto handle : {cRSA, cECC}) {
        auto pem = sTPM->PublicPEM(handle);
        ASSERT_TRUE(pem.has_value()) << pem.error().Message();
        auto theirs = parsePublicPEM(*pem);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(EVP_PKEY_eq(theirs.get(), mPublic[handle].get()), 1);
    }
}

TEST_F(TPMKeyTest, SignsWithThePersistentKeyAloneAndOpenSSLVerifies)
{
    using P = SignOptions::Padding;
    struct Case {
        const char* name;
        uint32_t handle;
        SignOptions opts;
        uint16_t scheme;
        uint16_t hash;
    };
    const Case cases[] = {
        {"RSA PKCS#1 v1.5 SHA-256", cRSA, {.hash = Hash::SHA256}, TPM2_ALG_RSASSA, TPM2_ALG_SHA256},
        {"RSA PKCS#1 v1.5 SHA-1", cRSA, {.hash = Hash::SHA1}, TPM2_ALG_RSASSA, TPM2_ALG_SHA1},
        {"RSA PKCS#1 v1.5 SHA-384", cRSA, {.hash = Hash::SHA384}, TPM2_ALG_RSASSA, TPM2_ALG_SHA384},
        {"RSA PKCS#1 v1.5 SHA-512", cRSA, {.hash = Hash::SHA512}, TPM2_ALG_RSASSA, TPM2_ALG_SHA512},
        {"RSA PSS salt chosen by the TPM", cRSA,
            {.hash = Hash::SHA256, .padding = P::PSS, .saltLength = SignOptions::cSaltLengthAuto}, TPM2_ALG_RSAPSS,
            TPM2_ALG_SHA256},
        {"ECDSA SHA-256", cECC, {.hash = Hash::SHA256}, TPM2_ALG_ECDSA, TPM2_ALG_SHA256},
        {"ECDSA SHA-384", cECC, {.hash = Hash::SHA384}, TPM2_ALG_ECDSA, TPM2_ALG_SHA384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = persistent(c.handle);
        ASSERT_TRUE(key);
        // The digest length follows the hash, for example 48 bytes for SHA-384, so every case
        // passes the length Sign requires.
        auto digest = digestOf(static_cast<size_t>(EVP_MD_get_size(cryptutils::HashMD(c.opts.hash))), 3);
        auto sig = key->Sign(digest, c.opts);
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        EXPECT_TRUE(Verifies(key->Public().get(), digest, *sig, c.opts));

        // The persistent handle is used as it is: no TPM2_Load, no TPM2_FlushContext.
        ASSERT_EQ(mLog->Codes(), Codes {TPM2_CC_Sign});
        // The Sign command is parsed to check that the options reached the TPM as the expected
        // scheme and hash, not just that verification succeeded.
        auto cmd = parseSign(mLog->Commands().at(0));
        EXPECT_EQ(cmd.handle, c.handle);
        EXPECT_EQ(cmd.scheme, c.scheme);
        EXPECT_EQ(cmd.hash, c.hash);
    }
}

TEST_F(TPMKeyTest, ECDSASignaturesAreMinimalDER)
{
    auto key = persistent(cECC);
    ASSERT_TRUE(key);
    // Half of all R and S need a leading zero byte, some are shorter than the field.
    for (uint8_t i = 0; i < 24; ++i) {
        auto digest = digestOf(32, i);
        auto sig = key->Sign(digest, {.hash = Hash::SHA256});
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        const unsigned char* p = sig->data();
        handle::Handle<ECDSA_SIG, ECDSA_SIG_free> parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size())));
        ASSERT_TRUE(parsed);
        // The parser must consume every byte: trailing data after the DER sequence would leave p
        // short of the end.
        EXPECT_EQ(p, sig->data() + sig->size());
        // Encoded again, minimal DER gives the very same bytes.
        unsigned char* again = nullptr;
        int len = i2d_ECDSA_SIG(parsed.get(), &again);
        // i2d always writes the minimal encoding, so byte-for-byte equality shows the TPM's raw R
        // and S were trimmed and padded correctly.
        EXPECT_EQ(std::vector<uint8_t>(again, again + len), *sig);
        OPENSSL_free(again);
        EXPECT_TRUE(Verifies(key->Public().get(), digest, *sig, {.hash = Hash::SHA256}));
    }
}

TEST_F(TPMKeyTest, RefusesBeforeAnyTPMCommand)
{
    // persistent() clears the log after each key, so the log is empty when the refusal checks
    // begin.
    auto rsa = persistent(cRSA);
    auto ecc = persistent(cECC);
    ASSERT_TRUE(rsa && ecc);
    struct Case {
        const char* name;
        std::shared_ptr<TPMKey> key;
        size_t digestLen;
        SignOptions opts;
        std::string want;
    };
    const Case cases[] = {
        {"SHA-224", rsa, 28, {.hash = Hash::SHA224}, "unsupported hash algorithm: SHA-224"},
        {"SHA3-256", ecc, 32, {.hash = Hash::SHA3_256}, "unsupported hash algorithm: SHA3-256"},
        {"short digest", rsa, 20, {.hash = Hash::SHA256}, "wrong digest length: got 20, want 32"},
        {"long digest", ecc, 64, {.hash = Hash::SHA384}, "wrong digest length: got 64, want 48"},
        {"PSS salt as long as the digest", rsa, 32,
            {.hash = Hash::SHA256,
                .padding = SignOptions::Padding::PSS,
                .saltLength = SignOptions::cSaltLengthEqualsHash},
            "TPM keys sign PSS with the salt length the TPM chooses: salt length must be 0, got -1"},
        {"PSS salt of 20 bytes", rsa, 32,
            {.hash = Hash::SHA256, .padding = SignOptions::Padding::PSS, .saltLength = 20},
            "TPM keys sign PSS with the salt length the TPM chooses: salt length must be 0, got 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = c.key->Sign(digestOf(c.digestLen, 1), c.opts);
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error().Text(), c.want);
    }
    cryptutils::OAEPOptions oaep {.hash = Hash::SHA224, .label = {}};
    auto plain = rsa->AsDecrypter()->Decrypt(std::vector<uint8_t>(256, 1), oaep);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().Text(), "unsupported hash algorithm: SHA-224");
    for (const auto& key : {rsa, ecc}) {
        // Both keys already come from persistent handles, so moving them again is refused before
        // any EvictControl.
        auto err = key->MakePersistent(0x81000020);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "key already in persistent storage");
    }
    // An empty log proves each refusal above was decided locally, without a round trip to the TPM.
    EXPECT_EQ(mLog->Codes(), Codes {});
}

TEST_F(TPMKeyTest, DecryptsOAEPAndPKCS1)
{
    auto key = persistent(cRSA);
    ASSERT_TRUE(key);
    struct Case {
        const char* name;
        cryptutils::DecryptOptions opts;
        uint16_t scheme;
        uint16_t hash;
    };
    const Case cases[] = {
        {"no options", std::monostate {}, TPM2_ALG_RSAES, 0},
        {"PKCS#1 v1.5", cryptutils::PKCS1v15DecryptOptions {.sessionKeyLen = 32}, TPM2_ALG_RSAES, 0},
        {"OAEP SHA-256", cryptutils::OAEPOptions {.hash = Hash::SHA256, .label = {}}, TPM2_ALG_OAEP, TPM2_ALG_SHA256},
        {"OAEP SHA-1", cryptutils::OAEPOptions {.hash = Hash::SHA1, .label = {}}, TPM2_ALG_OAEP, TPM2_ALG_SHA1},
        // A TPM takes a label that ends in a zero byte, that byte being part of the label.
        {"OAEP with a label", cryptutils::OAEPOptions {.hash = Hash::SHA256, .label = {'c', 'm', 's', 0}},
            TPM2_ALG_OAEP, TPM2_ALG_SHA256},
    };
    // 32 bytes fit under every case's padding overhead for a 2048-bit key.
    auto secret = digestOf(32, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared at the top of each case because the damaged decryption of the previous case left
        // its own command in the log.
        mLog->Clear();
        auto ciphertext = encrypt(key->Public(), secret, c.opts);
        auto plain = key->AsDecrypter()->Decrypt(ciphertext, c.opts);
        ASSERT_TRUE(plain.has_value()) << plain.error().Message();
        EXPECT_EQ(*plain, secret);
        ASSERT_EQ(mLog->Codes(), Codes {TPM2_CC_RSA_Decrypt});
        auto cmd = parseDecrypt(mLog->Commands().at(0));
        EXPECT_EQ(cmd.handle, cRSA);
        EXPECT_EQ(cmd.scheme, c.scheme);
        EXPECT_EQ(cmd.hash, c.hash);

        // Flipping one byte of the 256-byte ciphertext breaks its padding, so the TPM itself must
        // refuse it.
        ciphertext[10] ^= 0x5a;
        auto damaged = key->AsDecrypter()->Decrypt(ciphertext, c.opts);
        ASSERT_FALSE(damaged.has_value());
        EXPECT_TRUE(damaged.error().Text().starts_with("TPM2_RSA_Decrypt: ")) << damaged.error().Text();
    }
}

TEST_F(TPMKeyTest, TransientKeysAreLoadedForEachOperationAndFlushed)
{
    // The same password serves as the parent's authorisation at creation and as the key's
    // password, which authorises TPM2_Load under cPasswordPrimary.
    auto key = transient(cPasswordPrimary, "rsa2048", cParentPassword, cParentPassword);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Password(), cParentPassword);
    auto digest = digestOf(32, 5);
    auto sig = key->Sign(digest, {});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_TRUE(Verifies(key->Public().get(), digest, *sig, {}));
    auto plain = key->AsDecrypter()->Decrypt(encrypt(key->Public(), digest, {}), {});
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, digest);
    // A transient key is loaded before and flushed after each operation, so two operations cost
    // six commands and leave nothing loaded in between.
    EXPECT_EQ(mLog->Codes(), (Codes {TPM2_CC_Load, TPM2_CC_Sign, TPM2_CC_FlushContext, TPM2_CC_Load,
                                 TPM2_CC_RSA_Decrypt, TPM2_CC_FlushContext}));
    // The Load's handle is the parent, not the key, since the key has no handle until loaded.
    EXPECT_EQ(be32(mLog->Commands().at(0), 10), cPasswordPrimary);

    // A failing operation flushes too; a failing load leaves nothing to flush.
    mLog->Clear();
    // 256 bytes of 0xff exceed the RSA modulus, so the TPM rejects the ciphertext after the key
    // loaded.
    auto garbage = key->AsDecrypter()->Decrypt(std::vector<uint8_t>(256, 0xff), {});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().Text().starts_with("TPM2_RSA_Decrypt: ")) << garbage.error().Text();
    EXPECT_EQ(mLog->Codes(), (Codes {TPM2_CC_Load, TPM2_CC_RSA_Decrypt, TPM2_CC_FlushContext}));

    // Creation succeeds with the wrong password because nothing is loaded until the first
    // operation.
    auto wrong = transient(cPasswordPrimary, "ecc256", cParentPassword, "not the password");
    ASSERT_TRUE(wrong);
    auto refused = wrong->Sign(digest, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Text().starts_with("TPM2_Load: ")) << refused.error().Text();
    // A failed Load yields no handle, so no FlushContext follows it.
    EXPECT_EQ(mLog->Codes(), Codes {TPM2_CC_Load});

    closeDevice();
    // No transient objects remain in the TPM, so every loaded key was flushed, including after the
    // failures.
    auto loaded = sTPM->Handles(false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(*loaded, std::vector<uint32_t> {});
}

TEST_F(TPMKeyTest, AFailingFlushIsReportedOnlyWhenTheOperationSucceeded)
{
    auto key = transient(cPrimary, "rsa2048", "", "");
    ASSERT_TRUE(key);
    // TPM_RC_FAILURE in the response; the TPM itself has flushed the key.
    constexpr uint32_t cFailure = 0x101;
    auto digest = digestOf(32, 3);
    // The recording transport answers the next FlushContext with this code, so only the flush
    // appears to fail while load and sign succeed.
    mLog->FailNext(TPM2_CC_FlushContext, cFailure);
    auto sig = key->Sign(digest, {});
    // A signature that succeeded is still withheld when its flush fails.
    ASSERT_FALSE(sig.has_value()) << "a failed flush went unreported";
    EXPECT_TRUE(sig.error().Text().starts_with("TPM2_FlushContext: ")) << sig.error().Text();
    EXPECT_EQ(mLog->Codes(), (Codes {TPM2_CC_Load, TPM2_CC_Sign, TPM2_CC_FlushContext}));

    // The operation's own failure comes first.
    mLog->Clear();
    mLog->FailNext(TPM2_CC_FlushContext, cFailure);
    auto garbage = key->AsDecrypter()->Decrypt(std::vector<uint8_t>(256, 0xff), {});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().Text().starts_with("TPM2_RSA_Decrypt: ")) << garbage.error().Text();
    EXPECT_EQ(mLog->Codes(), (Codes {TPM2_CC_Load, TPM2_CC_RSA_Decrypt, TPM2_CC_FlushContext}));

    // Without the failure the key works as before.
    sig = key->Sign(digest, {});
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_TRUE(Verifies(key->Public().get(), digest, *sig, {}));
    closeDevice();
    auto loaded = sTPM->Handles(false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(*loaded, std::vector<uint32_t> {});
}

TEST_F(TPMKeyTest, MakePersistentStoresTheKeyReplacingWhatWasThere)
{
    constexpr uint32_t cTarget = 0x81000010;
    PKey stored;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "free handle" : "taken handle");
        // Round 1 stores an ECC key where round 0 left the RSA key, so the second round exercises
        // replacing an occupied handle.
        auto key = transient(cPrimary, round == 0 ? "rsa2048" : "ecc256", "", "");
        ASSERT_TRUE(key);
        ASSERT_FALSE(key->MakePersistent(cTarget));
        auto commands = mLog->Commands();
        ASSERT_EQ(
            mLog->Codes(), (Codes {TPM2_CC_Load, TPM2_CC_EvictControl, TPM2_CC_EvictControl, TPM2_CC_FlushContext}));
        // The target itself first (removing what is there), then the loaded key to the target.
        auto transientHandle = be32(commands.at(3), 10);
        // EvictControl carries two handles: the authorising hierarchy at 10 and the object at 14,
        // here the target itself, which removes whatever it holds.
        EXPECT_EQ(be32(commands.at(1), 10), TPM2_RH_OWNER);
        EXPECT_EQ(be32(commands.at(1), 14), cTarget);
        // The second EvictControl names the loaded object, which the TPM copies to the target.
        EXPECT_EQ(be32(commands.at(2), 14), transientHandle);

        auto err = key->MakePersistent(cTarget);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "key already in persistent storage");

        // Persistent now: signing uses the handle alone.
        mLog->Clear();
        auto digest = digestOf(32, 2);
        auto sig = key->Sign(digest, {});
        ASSERT_TRUE(sig.has_value()) << sig.error().Message();
        EXPECT_TRUE(Verifies(key->Public().get(), digest, *sig, {}));
        ASSERT_EQ(mLog->Codes(), Codes {TPM2_CC_Sign});
        // Once persistent, the key signs by the target handle directly, without Load or
        // FlushContext.
        EXPECT_EQ(parseSign(mLog->Commands().at(0)).handle, cTarget);
        // After the loop this is round 1's ECC key, which must be what the TPM now holds at
        // cTarget.
        stored = key->Public();
    }

    closeDevice();
    auto handles = sTPM->Handles(true);
    ASSERT_TRUE(handles.has_value()) << handles.error().Message();
    // cTarget remains in persistent storage after the loop.
    EXPECT_NE(std::find(handles->begin(), handles->end(), cTarget), handles->end());
    auto loaded = sTPM->Handles(false);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::vector<uint32_t> {});
    auto pem = sTPM->PublicPEM(cTarget);
    ASSERT_TRUE(pem.has_value()) << pem.error().Message();
    // The key at cTarget equals the last one stored, showing round 1 replaced round 0's key.
    EXPECT_EQ(EVP_PKEY_eq(parsePublicPEM(*pem).get(), stored.get()), 1);
}

TEST_F(TPMKeyTest, ConcurrentOperationsShareTheDeviceOneCommandAtATime)
{
    auto rsa = persistent(cRSA);
    auto ecc = persistent(cECC);
    ASSERT_TRUE(rsa && ecc);
    // Counted atomically because all four threads add to it.
    std::atomic<int> good {0};
    {
        std::vector<std::unique_ptr<testing::Thread>> threads;
        for (int t = 0; t < 4; ++t) {
            // The threads are gone when the vector leaves the inner block, before the counts below
            // are read.
            threads.push_back(std::make_unique<testing::Thread>([&, t] {
                for (uint8_t i = 0; i < 8; ++i) {
                    // Keys alternate by thread and iteration, so RSA and ECC signatures interleave
                    // on the one device.
                    auto& key = (t + i) % 2 == 0 ? rsa : ecc;
                    auto digest = digestOf(32, static_cast<uint8_t>(t * 16 + i));
                    auto sig = key->Sign(digest, {});
                    if (sig && Verifies(key->Public().get(), digest, *sig, {})) {
                        ++good;
                    }
                }
            }));
        }
    }
    // Four threads of eight signatures each give 32, every one verified.
    EXPECT_EQ(good.load(), 32);
    // Persistent keys need only TPM2_Sign, so 32 commands means none was repeated or lost under
    // contention.
    EXPECT_EQ(mLog->Codes().size(), 32U);
}

TEST_F(TPMKeyTest, AClosedDeviceRefuses)
{
    auto key = persistent(cRSA);
    ASSERT_TRUE(key);
    // The key still holds the Device, now closed, so the refusal comes from the closed device
    // rather than from a missing one.
    closeDevice();
    auto sig = key->Sign(digestOf(32, 0), {});
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Text(), "TPM device is closed");
}

TEST(TPMDevice, OpenRefusesPathsItCannotUse)
{
    testing::TempDir dir;
    // A socket whose name would end its path early in the loader's configuration.
    auto comma = dir / "a,b.sock";
    // A real socket is bound at the path containing a comma so the path exists and is a socket,
    // letting the comma check rather than a missing-file error decide the outcome.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, comma.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"", "empty TPM device path"},
        {std::string("/dev/tpm\0rm0", 12), "TPM device path contains a NUL byte"},
        {dir / "none", "TPM device " + (dir / "none") + ": No such file or directory"},
        {comma, "TPM socket path " + comma + " contains a ','"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto device = Device::Open(c.path);
        ASSERT_FALSE(device.has_value());
        EXPECT_EQ(device.error().Text(), c.want);
    }
    ::close(fd);
}

// TPM keys as the client key of mutual TLS, through the signer provider.
class TPMKeyTLSTest : public TPMKeyTest {
protected:
    // Runs the base setup first, so this suite starts its own swtpm and provisions it before
    // making the PKI.
    static void SetUpTestSuite()
    {
        TPMKeyTest::SetUpTestSuite();
        sPki = new testing::Pki(testing::Pki::Make());
    }
    static void TearDownTestSuite()
    {
        // Deleted before the base teardown, the reverse of the order of creation.
        delete sPki;
        TPMKeyTest::TearDownTestSuite();
    }

    static std::shared_ptr<const cryptutils::CertPool> roots()
    {
        // Trusts only the test PKI's root, used by client and server alike.
        return std::make_shared<cryptutils::CertPool>(cryptutils::Certificates {sPki->Root().Self().cert});
    }

    // The client configuration with a certificate for the TPM key.
    cryptutils::TLSConfig clientConfig(const std::shared_ptr<TPMKey>& key)
    {
        // The leaf certifies the TPM key's public part, and the CN "tpm client" is what the gRPC
        // peer later reports.
        auto id = sPki->Leaf({.commonName = "tpm client", .publicKey = std::shared_ptr<EVP_PKEY>(key->Public())});
        cryptutils::TLSConfig cfg;
        cfg.roots = roots();
        // The TPM key is the certificate's private key, so any handshake signature must go through
        // TPM2_Sign.
        cfg.certificate = cryptutils::TLSCertificate {id.Chain(), key};
        return cfg;
    }

    void grpcHandshakes(const std::string& version);

    size_t signs()
    {
        auto codes = mLog->Codes();
        // Counts only signing commands, ignoring anything else the handshake may have sent.
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), TPM2_CC_Sign));
    }

    static testing::Pki* sPki;
};

testing::Pki* TPMKeyTLSTest::sPki = nullptr;

TEST_F(TPMKeyTLSTest, HandshakesWithTheHTTPSPeer)
{
    struct Case {
        const char* name;
        uint32_t handle;
        int version;
        const char* clientSigalgs; // what the server accepts from clients; null: OpenSSL's list
        const char* wantVersion;
        uint16_t scheme;
    };
    // Each case picks the signature scheme the TPM must produce: TLS 1.3 allows only PSS for RSA,
    // while in TLS 1.2 the server's accepted client algorithms choose between PKCS#1 v1.5 and PSS.
    const Case cases[] = {
        {"RSA, TLS 1.3 (PSS)", cRSA, TLS1_3_VERSION, nullptr, "TLSv1.3", TPM2_ALG_RSAPSS},
        {"RSA, TLS 1.2, PKCS#1 v1.5", cRSA, TLS1_2_VERSION, "RSA+SHA256", "TLSv1.2", TPM2_ALG_RSASSA},
        {"RSA, TLS 1.2, PSS", cRSA, TLS1_2_VERSION, "rsa_pss_rsae_sha256", "TLSv1.2", TPM2_ALG_RSAPSS},
        {"EC, TLS 1.3", cECC, TLS1_3_VERSION, nullptr, "TLSv1.3", TPM2_ALG_ECDSA},
        {"EC, TLS 1.2", cECC, TLS1_2_VERSION, "ECDSA+SHA384", "TLSv1.2", TPM2_ALG_ECDSA},
    };
    auto serverID = sPki->Server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = persistent(c.handle);
        ASSERT_TRUE(key);
        auto client = clientConfig(key).NewSSLContext();
        ASSERT_TRUE(client.has_value()) << client.error().Message();

        cryptutils::TLSConfig serverCfg;
        serverCfg.side = cryptutils::TLSConfig::Side::Server;
        serverCfg.roots = roots();
        serverCfg.requireClientCert = true;
        serverCfg.certificate = cryptutils::TLSCertificate {
            serverID.Chain(), std::shared_ptr<cryptutils::PrivateKey>(
                                  *cryptutils::SoftwareKey::New(cryptutils::PKey(EVP_PKEY_dup(serverID.key.get()))))};
        auto server = serverCfg.NewSSLContext();
        ASSERT_TRUE(server.has_value()) << server.error().Message();
        // Capping only the server's version makes the handshake settle at TLS 1.2 while the client
        // still offers 1.3.
        SSL_CTX_set_max_proto_version(server->get(), c.version);
        if (c.clientSigalgs != nullptr) {
            ASSERT_EQ(SSL_CTX_set1_client_sigalgs_list(server->get(), c.clientSigalgs), 1);
        }

        testing::TLSServer peer(server->get());
        mLog->Clear();
        auto res = testing::TLSConnect(client->get(), peer.Port(), "localhost");
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        EXPECT_EQ(*res, c.wantVersion);
        EXPECT_EQ(peer.Results(1), std::vector<std::string> {"ok"});
        // A mutual handshake has the client sign exactly once, its CertificateVerify.
        ASSERT_EQ(mLog->Codes(), Codes {TPM2_CC_Sign});
        EXPECT_EQ(parseSign(mLog->Commands().at(0)).scheme, c.scheme);
    }
}

// gRPC has no say over TLS versions: for TLS 1.2, every SSL_CTX the process
// makes while this lives (gRPC's and ours) leaves TLS 1.3 out, by OpenSSL's
// system-wide configuration.
class OnlyTLS12 {
public:
    explicit OnlyTLS12(const std::string& dir)
    {
        auto file = dir + "/tls12.cnf";
        testing::WriteFile(file, "openssl_conf = main\n[main]\nssl_conf = ssl\n[ssl]\nsystem_default = tls12\n"
                                 "[tls12]\nProtocol = ALL, -TLSv1.3\n");
        // Must succeed before any SSL_CTX of the case is made, since only contexts created
        // afterwards take the system default.
        mLoaded = CONF_modules_load_file(file.c_str(), nullptr, 0) == 1;
    }
    // Unloads all configured modules, ending the restriction for contexts made later.
    ~OnlyTLS12() { CONF_modules_unload(1); }
    bool Loaded() const { return mLoaded; }

private:
    bool mLoaded = false;
};

TEST_F(TPMKeyTLSTest, HandshakesWithTheGRPCPeer)
{
    for (bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        // Declared inside the loop so the TLS 1.2 restriction ends with its iteration; the TLS 1.3
        // round runs first, before any restriction.
        std::optional<OnlyTLS12> only;
        if (tls12) {
            // The TPM's directory is reused as a place to write the configuration file.
            only.emplace(sTPM->Dir().Path());
            ASSERT_TRUE(only->Loaded()) << cryptutils::OpenSSLError();
        }
        grpcHandshakes(tls12 ? "TLSv1.2" : "TLSv1.3");
    }
}

void TPMKeyTLSTest::grpcHandshakes(const std::string& version)
{
    auto serverID = sPki->Server();
    // What the same window gives a handshake of our own.
    {
        // A plain handshake between two contexts of ours confirms the process-wide configuration
        // gives the expected version before gRPC is judged under it.
        auto server = cryptutils::TLSConfig {.side = cryptutils::TLSConfig::Side::Server,
            .roots = nullptr,
            .certificate = cryptutils::TLSCertificate {serverID.Chain(),
                *cryptutils::SoftwareKey::New(cryptutils::PKey(EVP_PKEY_dup(serverID.key.get())))},
            .requireClientCert = false}
                          .NewSSLContext();
        auto client = cryptutils::TLSConfig {.side = cryptutils::TLSConfig::Side::Client,
            .roots = roots(),
            .certificate = std::nullopt,
            .requireClientCert = false}
                          .NewSSLContext();
        ASSERT_TRUE(server.has_value() && client.has_value());
        testing::TLSServer plain(server->get());
        auto res = testing::TLSConnect(client->get(), plain.Port(), "localhost");
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        EXPECT_EQ(*res, version);
    }
    // The peer serves the same server identity and trusts the same CA, so the TPM client
    // certificate is accepted.
    auto peer = testing::IAMPeer::Start({serverID.ChainPEM(), serverID.KeyPEM(), sPki->CAPEM()});
    ASSERT_TRUE(peer.has_value()) << peer.error().Message();
    for (auto handle : {cRSA, cECC}) {
        SCOPED_TRACE(handle == cRSA ? "RSA" : "EC");
        auto key = persistent(handle);
        ASSERT_TRUE(key);
        auto creds = clientConfig(key).ChannelCredentials();
        ASSERT_TRUE(creds.has_value()) << creds.error().Message();
        auto stub = ::iamanager::v2::IAMProtectedService::NewStub(grpc::CreateChannel((*peer)->ProtectedURL(), *creds));
        grpc::ClientContext ctx;
        // A deadline keeps a stalled connection from hanging until the suite's time bound.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        ::iamanager::v2::CreateKeyRequest req;
        ::iamanager::v2::CreateKeyResponse resp;
        auto status = stub->CreateKey(&ctx, req, &resp);
        // Only a failed connection is ruled out; the empty request may still be refused by the
        // service.
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        auto calls = (*peer)->Calls();
        // The peer records each call with the CN it saw in the client certificate.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().clientCN, "tpm client");
        // persistent() cleared the log, so one Sign means the channel's handshake used the TPM key
        // exactly once.
        EXPECT_EQ(signs(), 1U);
    }
}

} // namespace
} // namespace nuv::tpmkey
