// Owning handles for OpenSSL objects and the text of OpenSSL's error queue.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace nuv::cryptutils {

struct OpenSSLFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
};

template <class T>
using OSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// Certificates are shared between chains, pools and TLS configurations.
using X509Ptr = std::shared_ptr<X509>;
using Certificates = std::vector<X509Ptr>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes over one reference.
inline X509Ptr ShareX509(X509* cert)
{
    return X509Ptr(cert, X509_free);
}
inline PKeyPtr SharePKey(EVP_PKEY* key)
{
    return PKeyPtr(key, EVP_PKEY_free);
}

// Empties the thread's OpenSSL error queue into one text ("unknown OpenSSL
// error" when it holds nothing).
std::string OpenSSLError();

// DER of a certificate, and PEM of a list of them.
std::vector<uint8_t> CertificateDER(X509* cert);
std::string CertificatesPEM(const Certificates& certs);

} // namespace nuv::cryptutils
