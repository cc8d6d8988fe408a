// The signer role, and the OpenSSL 3 provider built into the daemon that lets
// keys held outside the process (in a PKCS#11 token, in a TPM) sign in TLS.
//
// A key of the provider is an EVP_PKEY like any other to OpenSSL: our SSL_CTX
// (rabbitmq-c, libcurl) and gRPC's own take it, and every signature a
// handshake needs is forwarded to the key's Signer. Nothing else about the key
// reaches OpenSSL: it has no private half to export, encode or copy.
//
// What the provider asks of a Signer:
// - Public(): the public half as an in-memory key; asked once, when the key
//   is made. Its parameters answer OpenSSL's questions (type, size, curve) and
//   match the certificate. RSA and EC keys only.
// - Sign(digest, opts): on the thread of the TLS connection, and from several
//   connections at once: the signer keeps its device to one command at a time.
//   opts.hash is SHA-1, SHA-256, SHA-384 or SHA-512 (the provider refuses the
//   others when the handshake picks its algorithms) and digest its output.
//   RSA keys are asked PKCS#1 v1.5 (TLS 1.2), or PSS with saltLength
//   cSaltLengthEqualsHash (TLS 1.3, and TLS 1.2 where the peer offers it)
//   and return the signature as long as the modulus; EC keys return ECDSA
//   signatures as ASN.1 DER SEQUENCE { INTEGER r, INTEGER s }.
//   A failure ends the handshake; its text lands in OpenSSL's error queue.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/utils/cryptutils/decrypter.hpp"

namespace nuv::cryptutils {

// Another reference to key.
PKey RefPKey(EVP_PKEY* key);

struct SignOptions {
    enum class Padding { PKCS1v15, PSS };

    static constexpr int cSaltLengthEqualsHash = -1;
    static constexpr int cSaltLengthAuto = 0;

    Hash hash = Hash::SHA256;            // the hash the digest was made with
    Padding padding = Padding::PKCS1v15; // RSA keys only
    // PSS salt length in bytes, cSaltLengthEqualsHash or cSaltLengthAuto.
    int saltLength = cSaltLengthEqualsHash;
};

// The standard signer role.
class Signer {
public:
    virtual ~Signer() = default;

    // The public half.
    virtual PKey Public() const = 0;

    // Signs a digest made with opts.hash: PKCS#1 v1.5 or PSS for RSA, ASN.1 DER
    // ECDSA signatures for EC keys.
    virtual nuverrors::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest, const SignOptions& opts) = 0;
};

// A key of the provider for signer (which it keeps alive). The provider is
// loaded, beside OpenSSL's default one, on first use.
nuverrors::Result<PKey> NewSignerKey(std::shared_ptr<Signer> signer);

// Whether key is one of NewSignerKey's.
bool IsSignerKey(const EVP_PKEY* key);

// What gRPC takes in place of a PEM private key for a key of NewSignerKey:
// "engine:<id>:<reference>", which gRPC hands to a minimal engine in the
// process that gives back this key. gRPC loads the key anew for each
// connection it makes, so the key stays registered for the life of the
// process: one entry per public key, the latest key replacing the one before.
nuverrors::Result<std::string> GRPCKeyReference(EVP_PKEY* key);

} // namespace nuv::cryptutils
