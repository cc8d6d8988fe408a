// Update packages made at test time as the cloud makes them: encrypted with a
// fresh session key for the unit's offline certificate, signed by a signer
// whose chain the desired status carries, and the crypto handler that opens them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "fcrypt/cryptohandler.hpp"

namespace nuv::cryptutils {
class CryptoContext;
} // namespace nuv::cryptutils

namespace nuv::testing {

class PackageKit {
public:
    // Makes the certificates and writes the CA pool and the offline key into dir.
    explicit PackageKit(const std::string& dir);
    ~PackageKit();
    PackageKit(const PackageKit&) = delete;
    PackageKit& operator=(const PackageKit&) = delete;

    // Encrypts the file at plainPath into encPath, streaming, and returns the
    // item as the desired status carries it, without URLs.
    cloudprotocol::DecryptDataStruct Make(const std::string& plainPath, const std::string& encPath);
    // The same for content held in memory; the plain file is left in dir as name.
    cloudprotocol::DecryptDataStruct Make(const std::string& name, const std::string& content,
        const std::string& encPath);

    const std::vector<cloudprotocol::CertificateChain>& Chains() const { return mChains; }
    const std::vector<cloudprotocol::Certificate>& Certs() const { return mCerts; }
    // Opens the packages this kit makes, as the daemon's crypto handler does.
    fcrypt::CryptoHandler& Handler() { return *mHandler; }

private:
    struct Keys;

    std::string mDir;
    std::unique_ptr<Keys> mKeys;
    std::unique_ptr<cryptutils::CryptoContext> mCryptoContext;
    std::unique_ptr<fcrypt::CryptoHandler> mHandler;
    std::vector<cloudprotocol::CertificateChain> mChains;
    std::vector<cloudprotocol::Certificate> mCerts;
};

} // namespace nuv::testing
