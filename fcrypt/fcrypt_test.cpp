/*
 * Tests SymmetricCipherContext and the name tables shared through internal.hpp. Package builds an
 * encrypted file in a temporary directory, either encrypted at test time or given byte for byte.
 * Its Decrypt fills the clear file with chosen leading bytes, seeks it to a chosen position and
 * runs DecryptFile; Clear reads the result back. context() calls set and only records a failure,
 * so a test can go on to see how an unset context behaves. The tests cover the observer, name
 * decoding, what set refuses, key sizes and chunk edges, padding checks, truncation after
 * failures, checks made before reading, and writes to streams.
 */
#include "fcrypt/fcrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/fs/fs.hpp"
#include "fcrypt/internal.hpp"
#include "testing/crypto.hpp"
#include "testing/process.hpp"

namespace nuv::fcrypt {
namespace {

using testing::Bytes;

// Sizes below are written from the real chunk size, so they keep landing on chunk edges if
// cChunkSize changes.
constexpr size_t cChunk = SymmetricCipherContext::cChunkSize;

// The 0600 mode matters only with O_CREAT. On failure the test is marked failed but keeps running
// with an empty UniqueFd rather than stopping here.
fs::UniqueFd openFile(const std::string& path, int flags)
{
    auto fd = fs::Open(path, flags, 0600);
    EXPECT_TRUE(fd.has_value()) << fd.error().Message();
    return fd ? std::move(*fd) : fs::UniqueFd();
}

// Turns bytes into a string so they compare directly with file contents read back as text.
std::string asText(const Bytes& b) { return {b.begin(), b.end()}; }

// A package encrypted at test time, and the files to decrypt it with.
class Package {
public:
    // With pad false the plaintext is encrypted as it is. Callers pass lengths that are multiples
    // of 16 (2 * cChunk + 16, 3 * cChunk + 96), so a test can write its own padding into the last
    // block.
    Package(const Bytes& key, const Bytes& iv, const Bytes& plain, bool pad = true)
        : mEnc(mDir / "pkg.enc"), mDec(mDir / "pkg.dec")
    {
        testing::WriteFile(mEnc, asText(testing::AESCBCEncrypt(key, iv, plain, pad)));
    }
    // An encrypted file of exactly this content.
    explicit Package(const std::string& encrypted) : mEnc(mDir / "pkg.enc"), mDec(mDir / "pkg.dec")
    {
        testing::WriteFile(mEnc, encrypted);
    }

    // Runs DecryptFile with the clear file holding before (its position at the end of it).
    nuverrors::Error Decrypt(SymmetricCipherContext& sym, const sync::Context& ctx = {}, const std::string& before = "",
        off_t position = -1, const ClearObserver& onClear = nullptr)
    {
        // Each call rewrites the clear file from before, so one Package can be decrypted more than
        // once. The UniqueFds close both files on return, because DecryptFile closes neither.
        testing::WriteFile(mDec, before);
        auto enc = openFile(mEnc, O_RDONLY);
        auto dec = openFile(mDec, O_RDWR);
        ::lseek(dec.Get(), position < 0 ? static_cast<off_t>(before.size()) : position, SEEK_SET);
        return sym.DecryptFile(ctx, enc.Get(), dec.Get(), onClear);
    }

    std::string Clear() const { return testing::ReadFile(mDec); }
    const std::string& EncPath() const { return mEnc; }

private:
    // mDir is declared before mEnc and mDec, so it is constructed first and both paths are built
    // from a directory that already exists.
    testing::TempDir mDir;
    std::string mEnc;
    std::string mDec;
};

// The context is returned even when set fails. A later Decrypt then shows the "symmetric key is
// not ready" path instead of ending the test.
std::unique_ptr<SymmetricCipherContext> context(const std::string& alg, const Bytes& key, const Bytes& iv)
{
    auto sym = std::make_unique<SymmetricCipherContext>();
    auto err = sym->set(alg, key, iv);
    EXPECT_FALSE(err) << err.Message();
    return sym;
}

// The observer sees the plaintext that reaches the file, in order, padding
// removed; its failure fails the decryption like a failed write.
TEST(DecryptFile, ShowsThePlaintextAsItIsWritten)
{
    auto key = testing::RandomBytes(32);
    auto iv = testing::RandomBytes(16);
    // The plaintext size, and the chunks that hold some plaintext (the padding
    // alone is never shown).
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {15, 1}, {64 * 1024, 1}, {3 * 64 * 1024 + 100, 4}};
    for (const auto& [size, chunks] : cases) {
        SCOPED_TRACE(size);
        auto plain = testing::RandomBytes(size);
        Package pkg(key, iv, plain);
        std::string seen;
        size_t calls = 0;
        auto sym = context("AES256", key, iv);
        auto err = pkg.Decrypt(*sym, {}, "", -1, [&](std::span<const uint8_t> clear) {
            ++calls;
            // An empty span is never passed, even for a chunk whose plaintext is stripped away in
            // full.
            EXPECT_FALSE(clear.empty());
            seen.append(clear.begin(), clear.end());
            return nuverrors::Error {};
        });
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(seen, asText(plain));
        EXPECT_EQ(pkg.Clear(), asText(plain));
        EXPECT_EQ(calls, chunks);

        // Each context decrypts only once, so the failing run needs a fresh one.
        auto again = context("AES256", key, iv);
        // The observer fails on its second call. Cases with fewer than two calls never reach it
        // and succeed. In the four-chunk case the first chunk is already written when the failure
        // comes, so the clear file must be cut back to empty.
        int left = 2;
        err = pkg.Decrypt(*again, {}, "", -1, [&](std::span<const uint8_t>) {
            return --left == 0 ? nuverrors::New("hash failed") : nuverrors::Error {};
        });
        if (calls >= 2) {
            EXPECT_EQ(err.Text(), "hash failed");
            EXPECT_EQ(pkg.Clear(), "") << "no partial plaintext stays";
        } else {
            EXPECT_FALSE(err);
        }
    }
}

TEST(AlgNames, DecodeWithDefaults)
{
    // Splits on '/', keeping case. Parts that are absent default to CBC and PKCS7PADDING. Parts
    // that are present but empty stay empty ("AES256//"). Anything after the third part is
    // dropped.
    const std::tuple<const char*, AlgNames> cases[] = {
        {"AES256/CBC/PKCS7PADDING", {"AES256", "CBC", "PKCS7PADDING"}},
        {"AES256", {"AES256", "CBC", "PKCS7PADDING"}},
        {"aes128/CBC", {"aes128", "CBC", "PKCS7PADDING"}},
        {"AES192/cbc/pkcs7/extra/parts", {"AES192", "cbc", "pkcs7"}},
        {"AES256//", {"AES256", "", ""}},
    };
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        auto got = decodeAlgNames(name);
        EXPECT_EQ(got.alg, want.alg);
        EXPECT_EQ(got.mode, want.mode);
        EXPECT_EQ(got.padding, want.padding);
    }
}

TEST(AlgNames, SessionKeyImportTables)
{
    // Name matching ignores case here. The key length follows the AES variant, and the IV is 16
    // bytes for each of them.
    const std::tuple<const char*, size_t> symmetric[] = {{"AES128", 16}, {"aes192", 24}, {"Aes256", 32}};
    for (const auto& [name, keyLen] : symmetric) {
        auto alg = findSymmetricAlg(name);
        ASSERT_TRUE(alg.has_value()) << name;
        EXPECT_EQ(alg->keyLen, keyLen);
        EXPECT_EQ(alg->ivLen, 16U);
    }
    for (const char* name : {"AES512", "DES", ""}) {
        auto alg = findSymmetricAlg(name);
        ASSERT_FALSE(alg.has_value()) << name;
        EXPECT_EQ(alg.error().Text(), "unsupported symmetric algorithm");
    }

    struct Case {
        const char* name;
        cryptutils::DecryptOptions want;
    };
    const Case asymmetric[] = {
        {"RSA/OAEP", cryptutils::OAEPOptions {cryptutils::Hash::SHA1, {}}},
        {"rsa/oaep-256", cryptutils::OAEPOptions {cryptutils::Hash::SHA256, {}}},
        {"RSA/OAEP-512", cryptutils::OAEPOptions {cryptutils::Hash::SHA512, {}}},
        {"RSA/PKCS1v1_5", cryptutils::PKCS1v15DecryptOptions {24}},
    };
    for (const auto& c : asymmetric) {
        SCOPED_TRACE(c.name);
        // The second argument becomes sessionKeyLen for PKCS#1 v1.5. For OAEP the suffix picks the
        // hash (none is SHA-1, -256, -512), the label stays empty, and names match regardless of
        // case.
        auto opts = sessionKeyOptions(c.name, 24);
        ASSERT_TRUE(opts.has_value()) << opts.error().Message();
        ASSERT_EQ(opts->index(), c.want.index());
        if (auto* oaep = std::get_if<cryptutils::OAEPOptions>(&*opts)) {
            EXPECT_EQ(oaep->hash, std::get<cryptutils::OAEPOptions>(c.want).hash);
            EXPECT_TRUE(oaep->label.empty());
        } else {
            EXPECT_EQ(std::get<cryptutils::PKCS1v15DecryptOptions>(*opts).sessionKeyLen, 24U);
        }
    }
    // OAEP-384, a bare "RSA" and an extra part are all refused. The error quotes the name exactly
    // as given.
    for (const char* name : {"RSA/OAEP-384", "RSA", "RSA/PKCS1V1_5/x"}) {
        auto opts = sessionKeyOptions(name, 0);
        ASSERT_FALSE(opts.has_value()) << name;
        EXPECT_EQ(opts.error().Text(), std::string("unsupported asymmetric alg in import key: ") + name);
    }
}

TEST(SymmetricCipherContext, SetRefusesWhatItCannotDecrypt)
{
    struct Case {
        const char* alg;
        size_t keyLen;
        size_t ivLen;
        const char* want; // nullptr: accepted
    };
    // The cases show the order of checks: empty name, algorithm, key length, IV length, then mode.
    // Mode is case-sensitive here ("cbc" fails) even though the algorithm name is not.
    const Case cases[] = {
        {"", 32, 16, "construct symmetric alg context: empty conf string"},
        {"DES/CBC", 8, 16, "unsupported cryptographic algorithm: DES"},
        {"AES512", 64, 16, "unsupported cryptographic algorithm: AES512"},
        {"AES128", 32, 16, "invalid symmetric key size"},
        {"AES256", 16, 16, "invalid symmetric key size"},
        {"AES256", 32, 12, "invalid IV size"},
        {"AES256/cbc", 32, 16, "unsupported encryption mode: cbc"},
        {"AES256/GCM/NOPADDING", 32, 16, "unsupported encryption mode: GCM"},
        {"aes256/CBC/pkcs7padding", 32, 16, nullptr},
        {"AES192/CBC/PKCS7", 24, 16, nullptr},
        {"AES128", 16, 16, nullptr},
        // The padding is looked at only at the end of a file.
        {"AES128/CBC/NOPADDING", 16, 16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        SymmetricCipherContext sym;
        auto err = sym.set(c.alg, testing::RandomBytes(c.keyLen), testing::RandomBytes(c.ivLen));
        if (c.want == nullptr) {
            EXPECT_FALSE(err) << err.Message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text(), c.want);
            // The file is 16 bytes, a valid multiple of the block, so the failure can only come
            // from the missing key, not from the size check.
            Package pkg(std::string(16, 'x'));
            EXPECT_EQ(pkg.Decrypt(sym).Text(), "symmetric key is not ready");
        }
    }
}

TEST(SymmetricCipherContext, DecryptsEveryKeySizeAndChunkBoundary)
{
    const std::pair<const char*, size_t> algs[] = {
        {"AES128", 16}, {"AES192/CBC/PKCS7", 24}, {"aes256/CBC/pkcs7padding", 32}};
    // Plaintext sizes around the block and the 64 KiB chunk; 65536 bytes of
    // plaintext make a file of 65536 + 16 bytes, whose padding is all of the
    // 16-byte second chunk.
    const size_t sizes[] = {0, 1, 15, 16, 17, cChunk - 17, cChunk - 16, cChunk - 1, cChunk, cChunk + 1, 3 * cChunk + 5};
    for (const auto& [alg, keyLen] : algs) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(alg) + ", " + std::to_string(size) + " bytes");
            // A new key, IV and context for each file, since a context is spent after one
            // decryption.
            auto key = testing::RandomBytes(keyLen);
            auto iv = testing::RandomBytes(16);
            auto plain = testing::RandomBytes(size);
            Package pkg(key, iv, plain);
            auto sym = context(alg, key, iv);
            auto err = pkg.Decrypt(*sym);
            ASSERT_FALSE(err) << err.Message();
            EXPECT_EQ(pkg.Clear(), asText(plain));
        }
    }
}

TEST(SymmetricCipherContext, EmptyEncryptedFileWritesNothing)
{
    // A zero-byte file passes the multiple-of-16 check and decrypts to nothing. A zero-byte
    // plaintext, by contrast, still gives a 16-byte padding block.
    Package pkg(std::string {});
    auto sym = context("AES256", testing::RandomBytes(32), testing::RandomBytes(16));
    EXPECT_FALSE(pkg.Decrypt(*sym));
    EXPECT_EQ(pkg.Clear(), "");
}

TEST(SymmetricCipherContext, ChecksThePaddingOfTheLastChunk)
{
    auto key = testing::RandomBytes(16);
    auto iv = testing::RandomBytes(16);
    // Fills 16 bytes with 0x42 and puts tail at the end. The filler is above 16, so it can never
    // be read as a padding length.
    auto block = [](std::initializer_list<uint8_t> tail) {
        Bytes b(16, 0x42);
        std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
        return b;
    };
    struct Case {
        const char* name;
        Bytes last;      // the last plaintext block, padding included
        size_t stripped; // 0: "padding error"
    };
    // Rules checked in turn: the last byte must be 1 to 16, and each of the last n bytes must
    // equal n. For example, {2, 3, 3} ends in 3 but the third byte from the end is 2, so it is
    // refused.
    const Case cases[] = {
        {"one byte", block({1}), 1},
        {"three bytes", block({3, 3, 3}), 3},
        {"a whole block", Bytes(16, 16), 16},
        {"zero", block({0}), 0},
        {"above the block size", block({17}), 0},
        {"one byte of the padding differs", block({2, 3, 3}), 0},
        {"the farthest byte differs",
            [] {
                Bytes b(16, 16);
                b[0] = 15;
                return b;
            }(),
            0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two full chunks before the last block: the padding is looked for only at the end.
        auto plain = testing::RandomBytes(2 * cChunk);
        plain.insert(plain.end(), c.last.begin(), c.last.end());
        Package pkg(key, iv, plain, false);
        auto sym = context("AES128", key, iv);
        auto err = pkg.Decrypt(*sym);
        if (c.stripped == 0) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text(), "padding error");
            EXPECT_EQ(pkg.Clear(), "") << "no partial plaintext is left behind";
        } else {
            ASSERT_FALSE(err) << err.Message();
            plain.resize(plain.size() - c.stripped);
            EXPECT_EQ(pkg.Clear(), asText(plain));
        }
    }
}

TEST(SymmetricCipherContext, FailuresLeaveNoPlaintextBehind)
{
    auto key = testing::RandomBytes(32);
    auto iv = testing::RandomBytes(16);
    auto plain = testing::RandomBytes(3 * cChunk + 100);
    const std::string header = "kept header";
    // Cancelled before DecryptFile starts, so it fails at the first check of ctx, before any
    // plaintext is written.
    auto [canceled, cancel] = sync::WithCancel(sync::Background());
    cancel();

    // Unpadded: the last byte is 0, which no padding ends in.
    auto badPadding = plain;
    // Trimmed to 3 * cChunk + 96, a multiple of 16, so the size check passes and the error comes
    // only from the padding at the end.
    badPadding.resize(3 * cChunk + 96);
    badPadding.back() = 0;

    struct Case {
        const char* name;
        const char* alg;
        Bytes plain;
        bool pad;
        sync::Context ctx;
        const char* want;
    };
    // "unsupported padding" passes set, which does not check padding. It fails only after all
    // plaintext is written, so it also exercises the cut.
    const Case cases[] = {
        {"unsupported padding", "AES256/CBC/NOPADDING", plain, true, {}, "unsupported padding type"},
        {"padding error", "AES256", badPadding, false, {}, "padding error"},
        {"canceled", "AES256", plain, true, canceled, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package pkg(key, iv, c.plain, c.pad);
        auto sym = context(c.alg, key, iv);
        // The clear file starts after a header of its own and holds stale bytes beyond.
        auto err = pkg.Decrypt(*sym, c.ctx, header + std::string(5 * cChunk, 's'), static_cast<off_t>(header.size()));
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.want);
        // Only the cancelled case has a done context. It must leave the clear file exactly as
        // given, stale bytes included.
        if (c.ctx.Done()) {
            EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled));
            EXPECT_EQ(pkg.Clear(), header + std::string(5 * cChunk, 's')) << "nothing written, nothing cut";
        } else {
            EXPECT_EQ(pkg.Clear(), header) << "cut back to where the plaintext began";
        }
    }

    // Success cuts off what followed the position.
    Package pkg(key, iv, plain);
    auto sym = context("AES256", key, iv);
    // On success the clear file ends where the plaintext ends, so the stale 's' bytes after the
    // header are removed.
    auto err = pkg.Decrypt(*sym, {}, header + std::string(5 * cChunk, 's'), static_cast<off_t>(header.size()));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(pkg.Clear(), header + asText(plain));
}

TEST(SymmetricCipherContext, RefusesBadFilesBeforeReading)
{
    auto key = testing::RandomBytes(16);
    auto iv = testing::RandomBytes(16);
    auto sym = context("AES128", key, iv);

    // 100 bytes is not a multiple of 16. Seeking the encrypted fd to 7 shows the size is checked
    // without reading, because the offset stays at 7.
    Package odd(std::string(100, 'x'));
    {
        auto enc = openFile(odd.EncPath(), O_RDONLY);
        // O_CREAT makes the 0600 mode in openFile apply to this new file.
        auto dec = openFile(odd.EncPath() + ".dec", O_RDWR | O_CREAT);
        ASSERT_EQ(::lseek(enc.Get(), 7, SEEK_SET), 7);
        auto err = sym->DecryptFile({}, enc.Get(), dec.Get());
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "file size is incorrect");
        EXPECT_EQ(::lseek(enc.Get(), 0, SEEK_CUR), 7) << "nothing was read";
    }

    // The context is still unused and decrypts a good file; after that it is spent.
    auto plain = testing::RandomBytes(40);
    Package good(key, iv, plain);
    EXPECT_FALSE(good.Decrypt(*sym));
    EXPECT_EQ(good.Clear(), asText(plain));
    // The first good decryption spent the context, even though Package rewrote the files.
    EXPECT_EQ(good.Decrypt(*sym).Text(), "symmetric key is not ready");

    SymmetricCipherContext unset;
    EXPECT_EQ(good.Decrypt(unset).Text(), "symmetric key is not ready");
}

TEST(SymmetricCipherContext, WritesToStreamsAndReportsWriteErrors)
{
    auto key = testing::RandomBytes(16);
    auto iv = testing::RandomBytes(16);
    auto plain = testing::RandomBytes(cChunk + 3);
    Package pkg(key, iv, plain);

    {
        // A clear "file" that cannot be cut is written and left alone.
        auto sym = context("AES128", key, iv);
        auto enc = openFile(pkg.EncPath(), O_RDONLY);
        // /dev/null accepts writes but cannot be cut to length, and decryption still succeeds.
        auto devNull = openFile("/dev/null", O_WRONLY);
        EXPECT_FALSE(sym->DecryptFile({}, enc.Get(), devNull.Get()));
    }
    {
        auto sym = context("AES128", key, iv);
        auto enc = openFile(pkg.EncPath(), O_RDONLY);
        // The clear fd is read-only, so the first write fails with EBADF and the error text is
        // taken from the failed write.
        auto readOnly = openFile(pkg.EncPath(), O_RDONLY);
        auto err = sym->DecryptFile({}, enc.Get(), readOnly.Get());
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), "write: Bad file descriptor");
    }
}

} // namespace
} // namespace nuv::fcrypt
