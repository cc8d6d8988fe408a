// The public keys and signatures of a token read from the bytes it gives:
// attribute values and signing answers. Not part of the store's contract: its
// own header for its files and its fuzz target.
#pragma once

#include <array>

#include "common/nuverrors/nuverrors.hpp"
#include "pkcs11store/pkcs11store.hpp"

namespace nuv::pkcs11store::detail {

// From CKA_MODULUS and CKA_PUBLIC_EXPONENT (big-endian): ErrMalformedRSAKey
// for an exponent of more than 32 bits or below 2.
nuverrors::Result<PublicKey> rsaPublicKey(const Bytes& modulus, const Bytes& exponent);

// From CKA_EC_PARAMS (the DER of a named curve's OID: P-224, P-256, P-384 or
// P-521, else ErrUnsupportedCurve) and CKA_EC_POINT (one DER OCTET STRING
// holding the uncompressed point, which must lie on the curve).
nuverrors::Result<PublicKey> ecPublicKey(const Bytes& params, const Bytes& ecPoint);

// From CKA_PRIME, CKA_SUBPRIME, CKA_BASE and CKA_VALUE (big-endian).
nuverrors::Result<PublicKey> dsaPublicKey(const std::array<Bytes, 4>& values);

// A token's ECDSA or DSA signature, r and s of equal length with r first, as
// DER SEQUENCE {INTEGER r, INTEGER s}.
nuverrors::Result<Bytes> marshalDSASignature(const Bytes& raw);

} // namespace nuv::pkcs11store::detail
