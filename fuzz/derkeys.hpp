// OpenSSL's readings of public keys given by their values, which the targets
// over key stores compare with: the values are written as the DER that
// OpenSSL's own decoders read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "common/utils/cryptutils/decrypter.hpp"
#include "common/utils/cryptutils/der.hpp"

namespace fuzzcheck {

inline std::vector<uint8_t> DER(uint32_t tag, std::span<const uint8_t> content, bool constructed = false)
{
    return nuv::cryptutils::der::Encode(nuv::cryptutils::der::Class::Universal, constructed, tag, content);
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// From the RSAPublicKey of a modulus and an exponent (big-endian, leading zeros
// kept: OpenSSL decides what it takes); none when OpenSSL refuses.
inline nuv::cryptutils::PKey OpenSSLRSAKey(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e)
{
    namespace der = nuv::cryptutils::der;
    auto positive = [](const std::vector<uint8_t>& be) { return DER(der::cTagInteger, Cat({{0}, be})); };
    auto bytes = DER(der::cTagSequence, Cat({positive(n), positive(e)}), true);
    const unsigned char* p = bytes.data();
    nuv::cryptutils::PKey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes.size())));
    ERR_clear_error();
    return key;
}

// From the SubjectPublicKeyInfo of an uncompressed point (04, X, Y) on the
// curve of a namedCurve OID (its DER); none when OpenSSL refuses.
inline nuv::cryptutils::PKey OpenSSLECKey(const std::vector<uint8_t>& curveOID, const std::vector<uint8_t>& point)
{
    namespace der = nuv::cryptutils::der;
    const std::vector<uint8_t> ecPublicKey {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    auto spki = DER(der::cTagSequence,
        Cat({DER(der::cTagSequence, Cat({ecPublicKey, curveOID}), true), DER(3, Cat({{0}, point}))}), true);
    const unsigned char* p = spki.data();
    nuv::cryptutils::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ERR_clear_error();
    return key;
}

} // namespace fuzzcheck
