/*
 * Tests SoftwareDecrypter against ciphertexts made with the test helpers: round trips for each
 * padding and hash, OAEP parameter mismatches, hand-built PKCS#1 v1.5 blocks with one field
 * spoiled, refused lengths and values, and the key it hands out. Every test draws its keys from
 * sharedKey and wraps them with decrypterFor, so all tests decrypt with the same one or two RSA
 * keys. Failures are checked by error text, which must be the single "rsa decryption error"
 * whatever went wrong.
 */
#include "common/utils/cryptutils/decrypter.hpp"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "testing/crypto.hpp"

namespace nuv::cryptutils {
namespace {

using testing::Bytes;
using testing::RSAPadding;

// Keys are slow to make under the sanitizers: one per size for the whole program.
EVP_PKEY* sharedKey(int bits)
{
    // Function-local statics are built once, on first call; any size other than 1024 gets the
    // 2048-bit key.
    if (bits == 1024) {
        static testing::PKeyPtr k1024 = testing::MakeRSAKey(1024);
        return k1024.get();
    }
    static testing::PKeyPtr k2048 = testing::MakeRSAKey(2048);
    return k2048.get();
}

std::unique_ptr<SoftwareDecrypter> decrypterFor(EVP_PKEY* key)
{
    // New takes ownership of the handle, which frees the key when dropped; the extra reference
    // keeps the shared static key alive for later tests.
    EVP_PKEY_up_ref(key);
    auto dec = SoftwareDecrypter::New(PKey(key));
    EXPECT_TRUE(dec.has_value()) << dec.error().Message();
    // On failure the EXPECT has already marked the test failed; callers ASSERT on the null result.
    return dec ? std::move(*dec) : nullptr;
}

TEST(SoftwareDecrypter, DecryptsWhatOpenSSLEncrypted)
{
    const Bytes label = {'c', 'm'};
    struct Case {
        const char* name;
        int bits;
        RSAPadding padding;
        Bytes label;
        DecryptOptions opts;
    };
    // The session-key cases ask for 32 bytes, the length of what RSAEncrypt wraps, so the real
    // plaintext must come back rather than random bytes. The label cases pass the same label to
    // both sides.
    const Case cases[] = {
        {"PKCS#1 v1.5 without options", 2048, RSAPadding::PKCS1v15, {}, std::monostate {}},
        {"PKCS#1 v1.5 without length", 2048, RSAPadding::PKCS1v15, {}, PKCS1v15DecryptOptions {0}},
        {"PKCS#1 v1.5 session key", 2048, RSAPadding::PKCS1v15, {}, PKCS1v15DecryptOptions {32}},
        {"PKCS#1 v1.5 session key, 1024 bits", 1024, RSAPadding::PKCS1v15, {}, PKCS1v15DecryptOptions {32}},
        {"OAEP SHA-1", 2048, RSAPadding::OAEPSHA1, {}, OAEPOptions {Hash::SHA1, {}}},
        {"OAEP SHA-256", 2048, RSAPadding::OAEPSHA256, {}, OAEPOptions {Hash::SHA256, {}}},
        {"OAEP SHA-384", 2048, RSAPadding::OAEPSHA384, {}, OAEPOptions {Hash::SHA384, {}}},
        {"OAEP SHA-512", 2048, RSAPadding::OAEPSHA512, {}, OAEPOptions {Hash::SHA512, {}}},
        {"OAEP SHA-256, 1024 bits", 1024, RSAPadding::OAEPSHA256, {}, OAEPOptions {Hash::SHA256, {}}},
        {"OAEP SHA-256 with label", 2048, RSAPadding::OAEPSHA256, label, OAEPOptions {Hash::SHA256, label}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dec = decrypterFor(sharedKey(c.bits));
        ASSERT_TRUE(dec);
        auto sessionKey = testing::RandomBytes(32);
        auto ciphertext = testing::RSAEncrypt(sharedKey(c.bits), sessionKey, c.padding, c.label);
        auto plain = dec->Decrypt(ciphertext, c.opts);
        ASSERT_TRUE(plain.has_value()) << plain.error().Message();
        EXPECT_EQ(*plain, sessionKey);
    }
}

TEST(SoftwareDecrypter, OAEPRefusesOtherHashesAndLabels)
{
    auto dec = decrypterFor(sharedKey(2048));
    auto secret = testing::RandomBytes(32);
    const Bytes label = {'a'};
    struct Case {
        const char* name;
        Bytes ciphertext;
        DecryptOptions opts;
    };
    // Each ciphertext is valid under its own parameters; only the options differ. The last case
    // feeds a 00 02 block to the OAEP decoder.
    const Case cases[] = {
        {"other hash", testing::RSAEncrypt(sharedKey(2048), secret, RSAPadding::OAEPSHA256),
            OAEPOptions {Hash::SHA1, {}}},
        {"label missing", testing::RSAEncrypt(sharedKey(2048), secret, RSAPadding::OAEPSHA256, label),
            OAEPOptions {Hash::SHA256, {}}},
        {"label unexpected", testing::RSAEncrypt(sharedKey(2048), secret, RSAPadding::OAEPSHA256),
            OAEPOptions {Hash::SHA256, label}},
        {"PKCS#1 v1.5 data", testing::RSAEncrypt(sharedKey(2048), secret, RSAPadding::PKCS1v15),
            OAEPOptions {Hash::SHA1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = dec->Decrypt(c.ciphertext, c.opts);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error().Text(), "rsa decryption error");
    }
}

// An encoded block of the key's size: 00 02, padding, 00, message, altered by the case.
struct Block {
    Bytes em;
    Bytes message;
};

// For k = 256 and messageLen = 32: sep = 223, bytes 2 to 222 are non-zero padding, em[223] is the
// zero separator and the message fills 224 to 255. With messageLen = 245, sep = 10, leaving
// exactly 8 padding bytes; with 0, the separator is the last byte.
Block pkcs1Block(size_t k, size_t messageLen)
{
    Block b;
    b.message = testing::RandomBytes(messageLen);
    b.em.assign(k, 0);
    b.em[1] = 2;
    const size_t sep = k - messageLen - 1;
    for (size_t i = 2; i < sep; ++i) {
        // A zero drawn here would be read as the separator, so the byte is redrawn until it is
        // non-zero.
        do {
            RAND_bytes(&b.em[i], 1);
        } while (b.em[i] == 0);
    }
    std::copy(b.message.begin(), b.message.end(), b.em.begin() + static_cast<long>(sep + 1));
    return b;
}

TEST(SoftwareDecrypter, PKCS1v15PaddingChecks)
{
    EVP_PKEY* key = sharedKey(2048);
    auto dec = decrypterFor(key);
    // The byte size of the 2048-bit key, equal to EVP_PKEY_get_size for it.
    const size_t k = 256;

    struct Case {
        const char* name;
        size_t messageLen;
        std::function<void(Bytes&)> spoil;
        bool valid;
    };
    // "zero inside the minimum padding" puts the first zero at index 9, below the required 10.
    // "padding of 7 bytes" asks for 246 bytes, one over the 245 limit.
    const Case cases[] = {
        {"well formed", 32, [](Bytes&) {}, true},
        {"shortest padding", k - 11, [](Bytes&) {}, true},
        {"empty message", 0, [](Bytes&) {}, true},
        {"first byte not zero", 32, [](Bytes& em) { em[0] = 1; }, false},
        {"block type 1", 32, [](Bytes& em) { em[1] = 1; }, false},
        {"padding of 7 bytes", k - 10, [](Bytes&) {}, false},
        {"zero inside the minimum padding", 32, [](Bytes& em) { em[9] = 0; }, false},
        {"no separator", 32,
            [&](Bytes& em) {
                // Zeros from index 2 on become 0xff, so no separator is ever found.
                for (size_t i = 2; i < k; ++i) {
                    em[i] = em[i] == 0 ? 0xff : em[i];
                }
            },
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "padding of 7 bytes" needs a message one byte longer than fits: made by hand.
        auto block = pkcs1Block(k, std::min(c.messageLen, k - 11));
        if (c.messageLen > k - 11) {
            block.em[9] = 0; // separator right after 7 bytes of padding
            block.message.assign(block.em.begin() + 10, block.em.end());
        }
        c.spoil(block.em);
        // No padding is added, so the decrypter's own check is what judges the block.
        auto ciphertext = testing::RSAEncrypt(key, block.em, RSAPadding::None);

        auto plain = dec->Decrypt(ciphertext, PKCS1v15DecryptOptions {0});
        if (c.valid) {
            ASSERT_TRUE(plain.has_value()) << plain.error().Message();
            EXPECT_EQ(*plain, block.message);
        } else {
            ASSERT_FALSE(plain.has_value());
            EXPECT_EQ(plain.error().Text(), "rsa decryption error");
        }

        // The session-key form never fails: a wrong padding or another length
        // gives fresh random bytes of the asked length.
        const size_t asked[] = {32, 16};
        for (size_t len : asked) {
            SCOPED_TRACE("session key length " + std::to_string(len));
            auto first = dec->Decrypt(ciphertext, PKCS1v15DecryptOptions {len});
            auto second = dec->Decrypt(ciphertext, PKCS1v15DecryptOptions {len});
            ASSERT_TRUE(first.has_value()) << first.error().Message();
            ASSERT_TRUE(second.has_value()) << second.error().Message();
            ASSERT_EQ(first->size(), len);
            // Only "well formed" at length 32 has a valid block of the asked length; every other
            // pairing must give random bytes.
            if (c.valid && block.message.size() == len) {
                EXPECT_EQ(*first, block.message);
                EXPECT_EQ(*second, block.message);
            } else {
                // Two independent draws of at least 16 bytes match with probability 2^-128.
                EXPECT_NE(*first, *second) << "random bytes, not a function of the block";
                EXPECT_EQ(std::search(block.em.begin(), block.em.end(), first->begin(), first->end()), block.em.end())
                    << "nothing of the decrypted block leaks out";
            }
        }
    }
}

TEST(SoftwareDecrypter, RefusesWhatCannotBeDecrypted)
{
    auto dec = decrypterFor(sharedKey(2048));
    auto good = testing::RSAEncrypt(sharedKey(2048), testing::RandomBytes(32), RSAPadding::PKCS1v15);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    // 2^2048 - 1 is at least any 2048-bit modulus, so the raw RSA step fails after the length
    // check has passed.
    const Bytes aboveModulus(256, 0xff);

    struct Case {
        const char* name;
        Bytes ciphertext;
        DecryptOptions opts;
    };
    const Case cases[] = {
        {"ciphertext one byte short", shorter, PKCS1v15DecryptOptions {32}},
        {"ciphertext one byte long", longer, PKCS1v15DecryptOptions {32}},
        {"ciphertext above the modulus", aboveModulus, PKCS1v15DecryptOptions {32}},
        {"empty ciphertext", {}, std::monostate {}},
        {"session key longer than the key holds", good, PKCS1v15DecryptOptions {256 - 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = dec->Decrypt(c.ciphertext, c.opts);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error().Text(), "rsa decryption error");
    }
    // 245 is the largest length accepted; the block holds only 32 bytes, so this succeeds with 245
    // random bytes.
    auto longest = dec->Decrypt(good, PKCS1v15DecryptOptions {256 - 11});
    ASSERT_TRUE(longest.has_value()) << "the longest session key a 2048-bit key can carry";
    EXPECT_EQ(longest->size(), 256U - 11);
}

TEST(SoftwareDecrypter, HandsOutThePublicHalfOnly)
{
    auto ec = testing::MakeECKey();
    // The handle owns the EC key and frees it when New refuses it.
    auto refused = SoftwareDecrypter::New(PKey(ec.release()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "unsupported key type");
    EXPECT_FALSE(SoftwareDecrypter::New(nullptr).has_value());

    auto dec = decrypterFor(sharedKey(2048));
    auto pub = dec->Public();
    ASSERT_TRUE(pub);
    // EVP_PKEY_eq compares public components, so the stripped copy matches the full key.
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), sharedKey(2048)), 1);
    BIGNUM* d = nullptr;
    // The copy was rebuilt from the encoded public key, which carries no private exponent, so the
    // lookup returns 0.
    EXPECT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_D, &d), 0) << "no private exponent";
    BN_free(d);
    EXPECT_EQ(HashName(Hash::SHA512), "SHA-512");
}

} // namespace
} // namespace nuv::cryptutils
