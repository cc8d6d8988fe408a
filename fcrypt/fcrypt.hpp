// Package decryption: the symmetric context that decrypts one downloaded
// package with its session key, and the parts of the session-key import that
// need neither the crypto context nor the IAM client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"
#include "common/utils/handle/handle.hpp"
#include "common/utils/cryptutils/decrypter.hpp"

namespace nuv::fcrypt {

// The three "/"-separated parts of an algorithm name, missing ones taken from
// the defaults; parts after the third are ignored.
std::array<std::string, 3> splitAlgName(std::string_view name, std::string_view second, std::string_view third);

// ASCII upper case, for names compared without regard to case.
std::string upperName(std::string_view name);

// The three parts of a symmetric algorithm name such as "AES256/CBC/PKCS7PADDING".
struct AlgNames {
    std::string alg;
    std::string mode;    // "CBC" when the name has no second part
    std::string padding; // "PKCS7PADDING" when it has no third part
};

// Splits at "/"; parts after the third are ignored.
AlgNames decodeAlgNames(std::string_view name);

// Key and IV lengths of "AES128", "AES192" and "AES256" (any letter case);
// others fail with "unsupported symmetric algorithm".
struct SymmetricAlg {
    size_t keyLen = 0;
    size_t ivLen = 0;
};
nuverrors::Result<SymmetricAlg> findSymmetricAlg(std::string_view alg);

// The RSA decryption of a session key encrypted as asymAlgName ("RSA/OAEP",
// "RSA/OAEP-256", "RSA/OAEP-512", "RSA/PKCS1V1_5", any letter case). For
// PKCS#1 v1.5, sessionKeyLen goes into the options: the symmetric key length
// for a key read from a file, 0 for token and TPM keys.
nuverrors::Result<cryptutils::DecryptOptions> sessionKeyOptions(std::string_view asymAlgName, size_t sessionKeyLen);

// What the downloader decrypts a package with.
class SymmetricContextInterface {
public:
    virtual ~SymmetricContextInterface() = default;
    // Decrypts the whole encrypted file into the clear file; ctx stops it
    // between chunks.
    virtual nuverrors::Error DecryptFile(const sync::Context& ctx, int encryptedFd, int clearFd) = 0;
};

// Decrypts one package file with AES-CBC and PKCS#7 padding. The CBC state runs
// through the whole file, so a context decrypts one file, once: after that (or
// before set succeeded) DecryptFile fails with "symmetric key is not ready".
class SymmetricCipherContext final : public SymmetricContextInterface {
public:
    SymmetricCipherContext() = default;
    ~SymmetricCipherContext() override;
    SymmetricCipherContext(const SymmetricCipherContext&) = delete;
    SymmetricCipherContext& operator=(const SymmetricCipherContext&) = delete;

    // Loads key and IV for the algorithm name (see decodeAlgNames).
    nuverrors::Error set(std::string_view symmetricAlgName, std::vector<uint8_t> key, std::vector<uint8_t> iv);

    // Decrypts the whole encrypted file (read from its start, 64 KiB at a time,
    // through ctx) into the clear file at its current position. A regular clear
    // file then ends where the plaintext ends; on a failure after some plaintext
    // was written it is cut back to where it started, so no partial plaintext
    // stays behind. Neither file is closed. A failure before the first read
    // (no key, a size that is not a multiple of 16) leaves the context usable.
    nuverrors::Error DecryptFile(const sync::Context& ctx, int encryptedFd, int clearFd) override;

    static constexpr size_t cChunkSize = 64 * 1024;

private:
    nuverrors::Error loadKey();
    nuverrors::Error decrypt(const sync::Context& ctx, int encryptedFd, int clearFd, uint64_t size, uint64_t& written);
    nuverrors::Result<size_t> removePadding(const uint8_t* data, size_t len) const;

    std::vector<uint8_t> mKey;
    std::vector<uint8_t> mIV;
    std::string mAlgName;
    std::string mModeName;
    std::string mPaddingName;
    // Set once the key is loaded; empty once spent.
    handle::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> mDecrypter;
};

} // namespace nuv::fcrypt
