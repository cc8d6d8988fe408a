/*
 * Turns OpenSSL's error queue into text and serialises certificates to DER or PEM.
 */
#include "common/utils/cryptutils/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace nuv::cryptutils {

std::string OpenSSLError()
{
    std::string out;
    // ERR_get_error pops the oldest code, so the loop drains the queue and joins the messages in
    // order with "; ".
    while (auto code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!out.empty()) {
            out += "; ";
        }
        out += buf;
    }
    return out.empty() ? "unknown OpenSSL error" : out;
}

std::vector<uint8_t> CertificateDER(X509* cert)
{
    unsigned char* buf = nullptr;
    // With buf null, i2d_X509 allocates the output, which is copied and then freed; a failed
    // encoding gives an empty vector.
    int len = i2d_X509(cert, &buf);
    if (len <= 0) {
        return {};
    }
    std::vector<uint8_t> out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

std::string CertificatesPEM(const Certificates& certs)
{
    handle::Handle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    for (const auto& cert : certs) {
        PEM_write_bio_X509(bio.get(), cert.get());
    }
    char* data = nullptr;
    // data points into the memory BIO, so it is copied into the string before the BIO is freed.
    auto len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

} // namespace nuv::cryptutils
