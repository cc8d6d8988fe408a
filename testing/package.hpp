// Update packages made at test time as the cloud makes them: encrypted with a
// fresh session key for the unit's offline certificate, signed by a signer
// whose chain the desired status carries, and the crypto handler that opens them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "downloader/downloader.hpp"
#include "fcrypt/cryptohandler.hpp"

namespace nuv::cryptutils {
class CryptoContext;
} // namespace nuv::cryptutils

namespace nuv::testing {

// The crypto handler over the files a PackageKit wrote into dir (its CA pool
// and offline key), also in another process.
class PackageOpener {
public:
    explicit PackageOpener(const std::string& dir);
    ~PackageOpener();
    PackageOpener(const PackageOpener&) = delete;
    PackageOpener& operator=(const PackageOpener&) = delete;

    fcrypt::CryptoHandler& Handler() { return *mHandler; }

private:
    struct Provider;

    std::unique_ptr<Provider> mProvider;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    std::unique_ptr<fcrypt::CryptoHandler> mHandler;
};

// The crypto handler as the downloader's package crypto, as the daemon joins them.
class HandlerCrypto : public downloader::PackageCrypto {
public:
    explicit HandlerCrypto(fcrypt::CryptoHandler& handler) : mHandler(handler) {}
    nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> CreateSignContext() override
    {
        return mHandler.CreateSignContext();
    }
    nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> ImportSessionKey(
        const sync::Context& ctx, const fcrypt::CryptoSessionKeyInfo& keyInfo) override
    {
        return mHandler.ImportSessionKey(ctx, keyInfo);
    }

private:
    fcrypt::CryptoHandler& mHandler;
};

class PackageKit {
public:
    // Makes the certificates and writes the CA pool, the offline key and the
    // signer's key (signer.key) into dir.
    explicit PackageKit(const std::string& dir);
    ~PackageKit();
    PackageKit(const PackageKit&) = delete;
    PackageKit& operator=(const PackageKit&) = delete;

    // Encrypts the file at plainPath into encPath, streaming, and returns the
    // item as the desired status carries it, without URLs.
    // sessionKey, when given, receives the AES key in clear.
    cloudprotocol::DecryptDataStruct Make(
        const std::string& plainPath, const std::string& encPath, std::vector<uint8_t>* sessionKey = nullptr);
    // The same for content held in memory; the plain file is left in dir as name.
    cloudprotocol::DecryptDataStruct Make(const std::string& name, const std::string& content,
        const std::string& encPath);

    // CMS enveloped data of plain for the unit's offline certificate, as the
    // cloud encrypts the fields of a desired status.
    std::vector<uint8_t> Envelope(std::string_view plain) const;

    const std::vector<cloudprotocol::CertificateChain>& Chains() const { return mChains; }
    const std::vector<cloudprotocol::Certificate>& Certs() const { return mCerts; }
    // Opens the packages this kit makes, as the daemon's crypto handler does.
    fcrypt::CryptoHandler& Handler() { return mOpener->Handler(); }

private:
    struct Keys;

    std::string mDir;
    std::unique_ptr<Keys> mKeys;
    std::unique_ptr<PackageOpener> mOpener;
    std::vector<cloudprotocol::CertificateChain> mChains;
    std::vector<cloudprotocol::Certificate> mCerts;
};

} // namespace nuv::testing
