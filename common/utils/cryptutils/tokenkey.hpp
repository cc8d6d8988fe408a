// Token keys in the private-key role: signing and, for RSA, decryption on the
// token. Not part of the crypto context's contract; only cryptutils includes it.
#pragma once

#include <memory>

#include "common/utils/cryptutils/privatekey.hpp"

namespace nuv::pkcs11store {
class Signer;
}

namespace nuv::cryptutils {

std::shared_ptr<PrivateKey> NewTokenKey(std::shared_ptr<pkcs11store::Signer> key);

} // namespace nuv::cryptutils
