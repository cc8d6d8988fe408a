// The crypto context: turns certificate and key URLs into certificate chains
// and private keys, holds the CA pool every TLS link trusts, and builds the
// daemon's TLS configurations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/cryptutils/privatekey.hpp"
#include "common/utils/cryptutils/tls.hpp"
#include "common/utils/cryptutils/url.hpp"

namespace nuv::pkcs11store {
class Context;
} // namespace nuv::pkcs11store

namespace nuv::tpmkey {
class Device;
} // namespace nuv::tpmkey

namespace nuv::cryptutils {

// Where a certificate and its key live, as the IAM service names them.
struct CertificateURLs {
    std::string certURL;
    std::string keyURL;

    bool operator==(const CertificateURLs&) const = default;
};

struct LoadedKey {
    std::shared_ptr<PrivateKey> key;
    bool isFileKey = false; // a software key read from a file
};

struct Options {
    // The PKCS#11 module of pkcs11 URLs that name none.
    std::string pkcs11Library {};
    // The TPM device of tpm URLs that name none; the owner closes it after the context.
    std::shared_ptr<tpmkey::Device> tpmDevice {};
    // A module file must be owned by root, or else by this user (tests name
    // their own; the daemon none).
    std::optional<uid_t> moduleOwner {};
};

class CryptoContext;

// What tells one content of a path from another without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

// With an empty path there is no CA pool, and client configurations trust the
// system's roots; otherwise every PEM certificate of the file joins the pool.
nuverrors::Result<std::unique_ptr<CryptoContext>> NewCryptoContext(const std::string& caCertPath, Options opts = {});

class CryptoContext {
public:
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    // The CA pool, or none.
    std::shared_ptr<const CertPool> GetCACertPool() const { return mRootCertPool; }

    // Never empty on success. A pkcs11 URL names a chain or a key on a token:
    // the token is configured on first use of its module and label and kept
    // until Close. The module must be an absolute path to a regular file owned
    // by root and not writable by group or others.
    nuverrors::Result<Certificates> LoadCertificateByURL(std::string_view url) const;
    // A file key is parsed once and kept for as long as its path names the
    // same file (device, inode, size, modification time); a few files are
    // kept, the least used go first.
    nuverrors::Result<LoadedKey> LoadPrivateKeyByURL(std::string_view url) const;

    nuverrors::Result<TLSConfig> GetClientMutualTLSConfig(std::string_view certURL, std::string_view keyURL) const;
    nuverrors::Result<TLSConfig> GetClientTLSConfig() const;
    // Requires and verifies client certificates against the CA pool; fails
    // without one rather than trusting the system's roots for clients.
    nuverrors::Result<TLSConfig> GetServerMutualTLSConfig(std::string_view certURL, std::string_view keyURL) const;
    nuverrors::Result<TLSConfig> GetServerTLSConfig(std::string_view certURL, std::string_view keyURL) const;

    // Closes the token contexts and TPM devices that key URLs opened.
    nuverrors::Error Close();

private:
    friend nuverrors::Result<std::unique_ptr<CryptoContext>> NewCryptoContext(const std::string&, Options);

    CryptoContext(std::shared_ptr<const CertPool> pool, Options opts)
        : mRootCertPool(std::move(pool)), mOpts(std::move(opts))
    {
    }

    nuverrors::Result<TLSCertificate> getTLSCertificate(std::string_view certURL, std::string_view keyURL) const;
    // The token context of a module and token label, configured on first use with pin.
    nuverrors::Result<std::shared_ptr<pkcs11store::Context>> getPKCS11Context(
        const std::string& library, const std::string& token, const std::string& pin) const;
    // The default device for an empty name; otherwise the device at that
    // path, opened on first use and kept until Close.
    nuverrors::Result<std::shared_ptr<tpmkey::Device>> getTPMDevice(const std::string& name) const;
    nuverrors::Result<std::shared_ptr<PrivateKey>> loadFileKey(const std::string& path) const;

    // Guards the token and TPM caches; held while a token is configured or a
    // device opened, so none is opened twice.
    mutable std::mutex mMutex;
    std::shared_ptr<const CertPool> mRootCertPool;
    const Options mOpts;
    // By module path and token label.
    mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<pkcs11store::Context>> mPKCS11Ctx;
    mutable std::map<std::string, std::shared_ptr<tpmkey::Device>> mTPMDevices;

    struct FileKey {
        FileIdentity file;
        std::shared_ptr<PrivateKey> key;
        uint64_t used = 0; // mKeyUses at the last use
    };
    static constexpr size_t cMaxFileKeys = 8;
    mutable std::mutex mKeyMutex;                     // guards the parsed file keys; nests in no other lock
    mutable std::map<std::string, FileKey> mFileKeys; // by path
    mutable uint64_t mKeyUses = 0;
};

// One PEM block: its type, whether it carried headers, and its bytes.
struct PEMBlock {
    std::string type;
    bool hasHeaders = false;
    std::vector<uint8_t> bytes;
};

// Every well-formed block of text, in order; malformed ones are skipped.
std::vector<PEMBlock> DecodePEM(std::string_view text);

// Every "CERTIFICATE" block, in order; a block that does not parse fails, and
// so does text without any ("wrong certificate PEM format").
nuverrors::Result<Certificates> ParseCertificatesPEM(std::string_view text);

// A PEM or DER private key: PKCS#1, SEC 1 or PKCS#8 ("invalid key format").
nuverrors::Result<std::shared_ptr<PrivateKey>> ParsePrivateKey(std::string_view data);
nuverrors::Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromFile(const std::string& path);

// The parts of a pkcs11 URL.
struct PKCS11URL {
    std::string library;
    std::string token;
    std::string label;
    std::string id;
    std::string pin;
};

// Attributes token, object and id from the opaque part (taken byte for byte),
// module-path and pin-value from the query; a missing module path is empty and
// left to the default library of the key store.
PKCS11URL ParsePKCS11Url(const URL& url);

// A TPM persistent handle: decimal, 0x hexadecimal, 0o or leading-zero octal, 0b binary.
nuverrors::Result<uint32_t> ParseTPMHandle(std::string_view text);

// A file's content, and the identity of the file read when asked for;
// paths with NUL bytes are refused.
nuverrors::Result<std::string> ReadFile(const std::string& path, FileIdentity* identity = nullptr);

} // namespace nuv::cryptutils
