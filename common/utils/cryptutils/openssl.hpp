// OpenSSL objects the crypto code shares, and the text of OpenSSL's error queue.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/utils/handle/handle.hpp"

namespace nuv::cryptutils {

using SSLContext = handle::Handle<SSL_CTX, SSL_CTX_free>;
using CertStore = handle::Handle<X509_STORE, X509_STORE_free>;

// Certificates are shared between chains, pools and TLS configurations.
using X509Ptr = std::shared_ptr<X509>;
using Certificates = std::vector<X509Ptr>;

// Takes over one reference.
inline X509Ptr ShareX509(X509* cert) { return X509Ptr(cert, X509_free); }

// Empties the thread's OpenSSL error queue into one text ("unknown OpenSSL
// error" when it holds nothing).
std::string OpenSSLError();

// DER of a certificate, and PEM of a list of them.
std::vector<uint8_t> CertificateDER(X509* cert);
std::string CertificatesPEM(const Certificates& certs);

} // namespace nuv::cryptutils
