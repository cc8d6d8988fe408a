/*
 * Decrypts package files with AES in CBC mode and supplies helpers that turn algorithm names into
 * parameters. A name such as "AES256/CBC/PKCS7PADDING" is split into algorithm, mode and padding,
 * with defaults for missing parts, and matched without regard to case. SymmetricCipherContext::set
 * stores key, IV and names, then calls loadKey, which builds an OpenSSL context with padding
 * turned off. DecryptFile streams the file through decrypt in chunks and strips the PKCS#7 padding
 * itself, from the last chunk only. The context is dropped after each DecryptFile, so every file
 * needs its own successful set.
 */
#include "fcrypt/fcrypt.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/log/log.hpp"
#include "common/utils/contextreader/contextreader.hpp"
#include "common/utils/cryptutils/consttime.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/handle/handle.hpp"
#include "fcrypt/internal.hpp"

namespace nuv::fcrypt {

namespace {

// The block and IV sizes are both 16 bytes for every AES variant here; the encrypted file size
// must be a whole number of blocks.
constexpr size_t cBlockSize = 16;
constexpr size_t cIVSize = 16;

struct AESVariant {
    std::string_view name;
    size_t keyLen;
    const EVP_CIPHER* (*cbc)();
};

// Key length in bytes for each name, checked against the decrypted session key.
constexpr AESVariant cAESVariants[] = {
    {"AES128", 16, EVP_aes_128_cbc},
    {"AES192", 24, EVP_aes_192_cbc},
    {"AES256", 32, EVP_aes_256_cbc},
};

// Case-insensitive, so "aes256" finds the same entry as "AES256"; any other name, including an
// empty one, gives null.
const AESVariant* findAES(std::string_view alg)
{
    auto name = upperName(alg);
    for (const auto& v : cAESVariants) {
        if (v.name == name) {
            return &v;
        }
    }
    return nullptr;
}

// Counts into written what reached the file, also when it fails.
nuverrors::Error writeAll(int fd, const uint8_t* data, size_t len, uint64_t& written)
{
    // Loops because write may take fewer bytes than asked; an interrupted call is retried, and
    // other errors stop with errno's text.
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return nuverrors::Errorf("write: {}", std::strerror(errno));
        }
        data += n;
        len -= static_cast<size_t>(n);
        written += static_cast<uint64_t>(n);
    }
    return {};
}

} // namespace

// Each slash-separated segment replaces the next part in turn, starting from ("", second, third),
// and the walk stops at the last segment. So "AES128" gives {"AES128", second, third},
// "AES128/CBC" keeps third, and segments beyond the third are dropped.
std::array<std::string, 3> splitAlgName(std::string_view name, std::string_view second, std::string_view third)
{
    std::array<std::string, 3> parts {"", std::string(second), std::string(third)};
    for (auto& part : parts) {
        auto slash = name.find('/');
        part = std::string(name.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        name.remove_prefix(slash + 1);
    }
    return parts;
}

std::string upperName(std::string_view name)
{
    std::string out(name);
    // Casting through unsigned char keeps toupper defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// The defaults are CBC mode and PKCS7PADDING padding.
AlgNames decodeAlgNames(std::string_view name)
{
    auto [alg, mode, padding] = splitAlgName(name, "CBC", "PKCS7PADDING");
    return {std::move(alg), std::move(mode), std::move(padding)};
}

nuverrors::Result<SymmetricAlg> findSymmetricAlg(std::string_view alg)
{
    const auto* variant = findAES(alg);
    if (variant == nullptr) {
        return nuverrors::New("unsupported symmetric algorithm");
    }
    return SymmetricAlg {variant->keyLen, cIVSize};
}

// Chooses RSA decryption options by name, ignoring case: OAEP with SHA-1, SHA-256 or SHA-512, or
// PKCS#1 v1.5 carrying the expected session key length, which is 0 when the caller passes none.
nuverrors::Result<cryptutils::DecryptOptions> sessionKeyOptions(std::string_view asymAlgName, size_t sessionKeyLen)
{
    auto name = upperName(asymAlgName);
    if (name == "RSA/OAEP") {
        return cryptutils::DecryptOptions(cryptutils::OAEPOptions {cryptutils::Hash::SHA1, {}});
    }
    if (name == "RSA/OAEP-256") {
        return cryptutils::DecryptOptions(cryptutils::OAEPOptions {cryptutils::Hash::SHA256, {}});
    }
    if (name == "RSA/OAEP-512") {
        return cryptutils::DecryptOptions(cryptutils::OAEPOptions {cryptutils::Hash::SHA512, {}});
    }
    if (name == "RSA/PKCS1V1_5") {
        return cryptutils::DecryptOptions(cryptutils::PKCS1v15DecryptOptions {sessionKeyLen});
    }
    return nuverrors::Errorf("unsupported asymmetric alg in import key: {}", asymAlgName);
}

struct SymmetricCipherContext::Cipher {
    handle::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx;
};

SymmetricCipherContext::SymmetricCipherContext() = default;

// The key is wiped on destruction; the OpenSSL context is freed by its handle.
SymmetricCipherContext::~SymmetricCipherContext() { OPENSSL_cleanse(mKey.data(), mKey.size()); }

// On an empty name, the passed key is wiped and the previous state is kept. Otherwise the old
// context is dropped and the old key wiped before the new one replaces it, so a failing loadKey
// leaves no usable context behind.
nuverrors::Error SymmetricCipherContext::set(
    std::string_view symmetricAlgName, std::vector<uint8_t> key, std::vector<uint8_t> iv)
{
    if (symmetricAlgName.empty()) {
        OPENSSL_cleanse(key.data(), key.size());
        return nuverrors::New("construct symmetric alg context: empty conf string");
    }
    mDecrypter.reset();
    OPENSSL_cleanse(mKey.data(), mKey.size());
    mKey = std::move(key);
    mIV = std::move(iv);
    auto names = decodeAlgNames(symmetricAlgName);
    mAlgName = std::move(names.alg);
    mModeName = std::move(names.mode);
    mPaddingName = std::move(names.padding);
    return loadKey();
}

// Initialises decryption in two steps: first cipher and key, then the IV once its size and the
// mode are checked. The context moves into mDecrypter only when every step passed.
nuverrors::Error SymmetricCipherContext::loadKey()
{
    const auto* variant = findAES(mAlgName);
    if (variant == nullptr) {
        return nuverrors::New("unsupported cryptographic algorithm: " + mAlgName);
    }
    // For example, AES256 needs exactly 32 key bytes.
    if (mKey.size() != variant->keyLen) {
        return nuverrors::New("invalid symmetric key size");
    }

    auto cipher = std::make_unique<Cipher>();
    cipher->ctx.reset(EVP_CIPHER_CTX_new());
    if (!cipher->ctx || EVP_DecryptInit_ex2(cipher->ctx.get(), variant->cbc(), mKey.data(), nullptr, nullptr) != 1) {
        auto reason = cryptutils::OpenSSLError();
        log::Errorf("can't create cipher: {}", reason);
        return nuverrors::Errorf("can't create cipher: {}", reason);
    }
    if (mIV.size() != cIVSize) {
        return nuverrors::New("invalid IV size");
    }
    if (mModeName != "CBC") {
        return nuverrors::New("unsupported encryption mode: " + mModeName);
    }
    // Padding is ours to check, at the end of the file.
    if (EVP_DecryptInit_ex2(cipher->ctx.get(), nullptr, nullptr, mIV.data(), nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(cipher->ctx.get(), 0) != 1) {
        auto reason = cryptutils::OpenSSLError();
        log::Errorf("can't create cipher: {}", reason);
        return nuverrors::Errorf("can't create cipher: {}", reason);
    }
    mDecrypter = std::move(cipher);
    return {};
}

// Reads the whole encrypted file from offset 0, whatever its current position, and writes
// plaintext at the clear descriptor's current position.
nuverrors::Error SymmetricCipherContext::DecryptFile(
    const sync::Context& ctx, int encryptedFd, int clearFd, const ClearObserver& onClear)
{
    if (!mDecrypter) {
        return nuverrors::New("symmetric key is not ready");
    }
    struct stat st {};
    if (::fstat(encryptedFd, &st) != 0) {
        return nuverrors::Errorf("stat encrypted file: {}", std::strerror(errno));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // CBC with padding off takes only whole blocks, so a 33-byte file is refused before anything
    // is read.
    if (size % cBlockSize != 0) {
        return nuverrors::New("file size is incorrect");
    }
    if (::lseek(encryptedFd, 0, SEEK_SET) < 0) {
        return nuverrors::Errorf("seek encrypted file: {}", std::strerror(errno));
    }

    // Only a regular clear file can be cut to what was written.
    struct stat clearSt {};
    // -1 marks a clear target that is not a regular file or can't be examined; such a target is
    // never truncated.
    off_t start = -1;
    if (::fstat(clearFd, &clearSt) == 0 && S_ISREG(clearSt.st_mode)) {
        start = ::lseek(clearFd, 0, SEEK_CUR);
    }

    uint64_t written = 0;
    auto err = decrypt(ctx, encryptedFd, clearFd, size, written, onClear);
    // The chaining state now belongs to this file.
    mDecrypter.reset();

    if (start < 0) {
        return err;
    }
    if (err) {
        // Truncates only when bytes went out, and also moves the position back to start.
        if (written > 0 && (::ftruncate(clearFd, start) != 0 || ::lseek(clearFd, start, SEEK_SET) < 0)) {
            return nuverrors::Errorf("{}; can't remove partial plaintext: {}", err, std::strerror(errno));
        }
        return err;
    }
    // A longer file from before must not keep its tail after the plaintext.
    const auto end = static_cast<off_t>(static_cast<uint64_t>(start) + written);
    // Example: with start 0, an old 100-byte file and 60 bytes written, the result is a 60-byte
    // file.
    if (::fstat(clearFd, &clearSt) == 0 && clearSt.st_size > end && ::ftruncate(clearFd, end) != 0) {
        return nuverrors::Errorf("can't cut clear file: {}", std::strerror(errno));
    }
    return {};
}

nuverrors::Error SymmetricCipherContext::decrypt(const sync::Context& ctx, int encryptedFd, int clearFd,
    uint64_t size, uint64_t& written, const ClearObserver& onClear)
{
    // A package smaller than a chunk needs no more than itself.
    const auto bufferSize = static_cast<size_t>(std::min<uint64_t>(cChunkSize, size));
    std::vector<uint8_t> in(bufferSize);
    // One spare block of room beyond the input for each update.
    std::vector<uint8_t> out(bufferSize + cBlockSize);
    // Plaintext, also that of a chunk refused for its padding, is wiped before it is freed.
    struct Wipe {
        std::vector<uint8_t>& buf;
        ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
    } wipe {out};
    contextreader::ContextReader reader(ctx, encryptedFd);

    // An empty encrypted file passes the size check, skips the loop and writes nothing.
    for (uint64_t processed = 0; processed < size;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(cChunkSize, size - processed));
        NUV_TRY_ASSIGN(size_t n, contextreader::ReadFull(reader, {in.data(), want}));
        // A file that shrank after fstat is reported instead of being decrypted short.
        if (n < want) {
            return nuverrors::New("encrypted file ended before its size");
        }
        int outLen = 0;
        if (EVP_DecryptUpdate(mDecrypter->ctx.get(), out.data(), &outLen, in.data(), static_cast<int>(n)) != 1) {
            return nuverrors::Errorf("can't decrypt: {}", cryptutils::OpenSSLError());
        }
        processed += n;
        auto len = static_cast<size_t>(outLen);
        // Only the final chunk holds padding; its padding bytes are subtracted from the count and
        // never written.
        if (processed == size) {
            NUV_TRY_ASSIGN(size_t padding, removePadding(out.data(), len));
            len -= padding;
        }
        NUV_TRY(writeAll(clearFd, out.data(), len, written));
        // The observer sees exactly the bytes just written; its error stops decryption like a
        // write error.
        if (onClear && len > 0) {
            NUV_TRY(onClear({out.data(), len}));
        }
    }
    return {};
}

// The PKCS#7 padding of the last chunk, checked without branching on the
// decrypted bytes.
nuverrors::Result<size_t> SymmetricCipherContext::removePadding(const uint8_t* data, size_t len) const
{
    // Padding names are accepted in any case, as either PKCS7 or PKCS7PADDING.
    if (auto padding = upperName(mPaddingName); padding != "PKCS7" && padding != "PKCS7PADDING") {
        return nuverrors::New("unsupported padding type");
    }
    // len is only the last chunk's output, so it must be a non-empty whole number of blocks.
    if (len == 0 || len % cBlockSize != 0) {
        return nuverrors::New("padding error (invalid total size)");
    }
    // A count of 0 means invalid padding. Any other count is subtracted by decrypt, so 5 on a
    // 32-byte chunk writes 27 bytes.
    const size_t p = cryptutils::ct::Pkcs7PaddingLength({data, len}, cBlockSize);
    if (p == 0) {
        return nuverrors::New("padding error");
    }
    return p;
}

} // namespace nuv::fcrypt
