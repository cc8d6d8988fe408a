// What the daemon reads of a TPM key's public area and of its signatures, on
// its own for the fuzz target.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/decrypter.hpp"

namespace nuv::tpmkey {

// The public key of a marshalled TPM2B_PUBLIC, every byte of it: RSA (an
// exponent of 0 is 65537) or EC on P-224, P-256, P-384 or P-521, each
// coordinate at most as long as the field; "unsupported key type" for others.
nuverrors::Result<cryptutils::PKey> PublicKeyOfBlob(std::span<const uint8_t> blob);

// An ECDSA signature's r and s (big-endian) as DER SEQUENCE {INTEGER r, INTEGER s}.
nuverrors::Result<std::vector<uint8_t>> ECDSASignatureDER(std::span<const uint8_t> r, std::span<const uint8_t> s);

} // namespace nuv::tpmkey
