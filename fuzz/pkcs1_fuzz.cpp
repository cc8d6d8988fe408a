// The PKCS#1 v1.5 unwrap of session keys and CMS content keys with the key
// held in memory, against a plain reading of the padding (00 02, at least
// eight non-zero bytes, 00, the message) and against OpenSSL's own check. The
// first byte picks the form; with its top bit clear the rest is the encoded
// block, which is encrypted with the raw public key, else it is the
// ciphertext as received.
//   Without a session key length: the message of a good block, "rsa decryption
//   error" for any other.
//   With one: the message when the block is good and the message that long,
//   else as many fresh random bytes; a length the key cannot carry is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/utils/cryptutils/decrypter.hpp"
#include "fuzzcheck.hpp"

namespace cu = nuv::cryptutils;
using Bytes = std::vector<uint8_t>;
using fuzzcheck::Check;
using fuzzcheck::Hex;

namespace {

// The modulus's top bit is set: a block whose first byte is below 0x80 is below it.
constexpr unsigned cBits = 1024;
constexpr size_t cK = cBits / 8;

struct Key {
    cu::PKey pkey;
    std::unique_ptr<cu::SoftwareDecrypter> decrypter;

    Key()
    {
        pkey = cu::PKey(EVP_RSA_gen(cBits));
        Check(static_cast<bool>(pkey), "can't make an RSA key");
        EVP_PKEY_up_ref(pkey.get());
        auto d = cu::SoftwareDecrypter::New(cu::PKey(pkey.get()));
        Check(d.has_value(), "an RSA key is not taken");
        decrypter = std::move(*d);
    }
};

const Key& key()
{
    static const Key k;
    return k;
}

std::optional<Bytes> raw(bool encrypt, std::span<const uint8_t> in)
{
    using Ctx = nuv::handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key().pkey.get(), nullptr));
    Bytes out(cK);
    size_t len = out.size();
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    ok = ok == 1 ? EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) : 0;
    if (ok == 1) {
        ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                     : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    }
    ERR_clear_error();
    if (ok != 1) {
        return std::nullopt;
    }
    // The raw result is as long as the modulus, leading zeros included.
    Check(len == cK, "a raw RSA result is not as long as the modulus");
    return out;
}

std::optional<Bytes> opensslUnwrap(std::span<const uint8_t> ciphertext)
{
    using Ctx = nuv::handle::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key().pkey.get(), nullptr));
    Bytes out(cK);
    size_t len = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1
           && EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) == 1;
    ERR_clear_error();
    if (!ok) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The padding as written down.
std::optional<Bytes> plainUnwrap(const Bytes& em)
{
    if (em.size() < 11 || em[0] != 0 || em[1] != 2) {
        return std::nullopt;
    }
    for (size_t i = 2; i < em.size(); ++i) {
        if (em[i] == 0) {
            if (i < 10) {
                return std::nullopt;
            }
            return Bytes(em.begin() + static_cast<long>(i) + 1, em.end());
        }
    }
    return std::nullopt;
}

void check(std::span<const uint8_t> ciphertext, const std::optional<Bytes>& em, size_t sessionKeyLen)
{
    auto& dec = *key().decrypter;
    auto got = dec.Decrypt(ciphertext, cu::PKCS1v15DecryptOptions {sessionKeyLen});
    auto want = em ? plainUnwrap(*em) : std::nullopt;

    if (sessionKeyLen == 0 || !em || sessionKeyLen > cK - 11) {
        if (sessionKeyLen == 0) {
            auto theirs = opensslUnwrap(ciphertext);
            Check(theirs == want, [&] { return "OpenSSL's unwrap disagrees with the plain one on " + Hex(*em); });
        }
        if (!want || sessionKeyLen != 0) {
            Check(!got && got.error().Text() == "rsa decryption error", [&] {
                return "a refused block was taken, or refused otherwise: " + (em ? Hex(*em) : Hex(ciphertext));
            });
            return;
        }
        Check(got && *got == *want, [&] { return "a good block gives another message: " + Hex(*em); });
        return;
    }

    Check(got && got->size() == sessionKeyLen,
        [&] { return "a session key of " + std::to_string(sessionKeyLen) + " bytes has another length"; });
    if (want && want->size() == sessionKeyLen) {
        Check(*got == *want, [&] { return "a good session key block gives another key: " + Hex(*em); });
        return;
    }
    // Random bytes, fresh each time (the same eight bytes twice: once in 2^64).
    if (sessionKeyLen >= 8) {
        auto again = dec.Decrypt(ciphertext, cu::PKCS1v15DecryptOptions {sessionKeyLen});
        Check(again && *again != *got,
            [&] { return "a refused session key block gives the same bytes twice: " + Hex(*em); });
        Check(*got != Bytes(em->end() - static_cast<long>(sessionKeyLen), em->end()),
            [&] { return "a refused block gives its own last bytes: " + Hex(*em); });
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::Input in(data, size);
    uint8_t form = in.Byte();
    // Up to one past what the key carries.
    size_t sessionKeyLen = in.Byte() % (cK - 11 + 2);

    if ((form & 0x80) != 0) {
        auto rest = in.Rest();
        Bytes ciphertext(rest.begin(), rest.end());
        auto em = ciphertext.size() == cK ? raw(false, ciphertext) : std::nullopt;
        if (!em) {
            auto got = key().decrypter->Decrypt(ciphertext, cu::PKCS1v15DecryptOptions {sessionKeyLen});
            Check(!got && got.error().Text() == "rsa decryption error",
                [&] { return "a ciphertext OpenSSL cannot decrypt was taken: " + Hex(ciphertext); });
            return 0;
        }
        check(ciphertext, em, sessionKeyLen);
        return 0;
    }
    auto em = in.Bytes(cK);
    em[0] &= 0x7f;
    auto ciphertext = raw(true, em);
    Check(ciphertext.has_value(), [&] { return "can't encrypt a block below the modulus: " + Hex(em); });
    check(*ciphertext, em, sessionKeyLen);
    return 0;
}
