// The algorithm names of session keys and signatures as the cloud writes them.
// Not part of fcrypt's contract: its own header for its files, its tests and
// its fuzz target.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/nuverrors/nuverrors.hpp"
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

// The three parts of a signature algorithm such as "RSA/SHA256/PSS".
struct SignAlgNames {
    std::string alg;
    std::string hash;   // "SHA256" when missing
    std::string scheme; // "PKCS1v1_5" when missing
};

// Splits at "/"; parts after the third are ignored.
SignAlgNames decodeSignAlgNames(std::string_view name);

// The digest of a signature's hash part: "SHA256", "SHA384" or "SHA512" (any
// letter case); nullptr for any other.
const EVP_MD* getHashFuncBySignHash(std::string_view hash);

} // namespace nuv::fcrypt
