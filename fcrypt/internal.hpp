// What the files of fcrypt share and its tests read: the certificate readers,
// and the algorithm names of algnames.hpp. Not part of its contract; nothing
// outside fcrypt includes it.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "common/nuverrors/nuverrors.hpp"
#include "fcrypt/algnames.hpp"

namespace nuv::fcrypt {

// The URLs of the issuer alternative name extensions, in order.
nuverrors::Result<std::vector<std::string>> GetServiceDiscoveryFromExtensions(X509* cert);
// "https://<first organisation>:9000".
nuverrors::Result<std::string> GetServiceDiscoveryFromOrgName(X509* cert);

} // namespace nuv::fcrypt
