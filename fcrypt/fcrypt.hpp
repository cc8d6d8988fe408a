// Package decryption: the symmetric context that decrypts one downloaded
// package with its session key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::fcrypt {

// Sees each piece of plaintext once it is in the clear file, in order, so
// that the plaintext can be measured without reading the file again; an error
// fails the decryption.
using ClearObserver = std::function<nuverrors::Error(std::span<const uint8_t>)>;

// What the downloader decrypts a package with.
class PackageDecrypter {
public:
    virtual ~PackageDecrypter() = default;
    // Decrypts the whole encrypted file into the clear file; ctx stops it
    // between chunks. onClear, when given, sees the plaintext as it is written.
    virtual nuverrors::Error DecryptFile(
        const sync::Context& ctx, int encryptedFd, int clearFd, const ClearObserver& onClear = nullptr)
        = 0;
};

// Decrypts one package file with AES-CBC and PKCS#7 padding. The CBC state runs
// through the whole file, so a context decrypts one file, once: after that (or
// before set succeeded) DecryptFile fails with "symmetric key is not ready".
class SymmetricCipherContext final : public PackageDecrypter {
public:
    SymmetricCipherContext();
    ~SymmetricCipherContext() override;
    SymmetricCipherContext(const SymmetricCipherContext&) = delete;
    SymmetricCipherContext& operator=(const SymmetricCipherContext&) = delete;

    // Loads key and IV for the algorithm name, "AES256/CBC/PKCS7PADDING" or
    // the like: mode and padding may be left out.
    nuverrors::Error set(std::string_view symmetricAlgName, std::vector<uint8_t> key, std::vector<uint8_t> iv);

    // Decrypts the whole encrypted file (read from its start, 64 KiB at a time,
    // through ctx) into the clear file at its current position. A regular clear
    // file then ends where the plaintext ends; on a failure after some plaintext
    // was written it is cut back to where it started, so no partial plaintext
    // stays behind. Neither file is closed. A failure before the first read
    // (no key, a size that is not a multiple of 16) leaves the context usable.
    nuverrors::Error DecryptFile(
        const sync::Context& ctx, int encryptedFd, int clearFd, const ClearObserver& onClear = nullptr) override;

    static constexpr size_t cChunkSize = 64 * 1024;

private:
    // The cipher with its chaining state.
    struct Cipher;

    nuverrors::Error loadKey();
    nuverrors::Error decrypt(const sync::Context& ctx, int encryptedFd, int clearFd, uint64_t size, uint64_t& written,
        const ClearObserver& onClear);
    nuverrors::Result<size_t> removePadding(const uint8_t* data, size_t len) const;

    std::vector<uint8_t> mKey;
    std::vector<uint8_t> mIV;
    std::string mAlgName;
    std::string mModeName;
    std::string mPaddingName;
    // Set once the key is loaded; empty once spent.
    std::unique_ptr<Cipher> mDecrypter;
};

} // namespace nuv::fcrypt
