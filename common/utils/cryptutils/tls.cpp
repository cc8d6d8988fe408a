/*
 * Builds OpenSSL state from a TLSConfig. NewSSLContext makes an SSL_CTX with the client or server
 * method for the config's side and passes it to Apply. Apply runs Check first, then sets the
 * protocol floor, installs the config's own chain and key, and sets trust and peer verification
 * for that side. CertPool::NewStore turns a pool's certificates into a new X509_STORE; Apply uses
 * it for the client's roots and for verifying client certificates. Each OpenSSL failure becomes an
 * error that carries OpenSSL's own error text.
 */
#include "common/utils/cryptutils/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace nuv::cryptutils {

namespace {

// Puts the caller's context before OpenSSL's pending error text, so each failure below reads
// "what: reason".
nuverrors::Error sslFail(std::string_view what) { return nuverrors::Errorf("{}: {}", what, OpenSSLError()); }

} // namespace

// Each call returns a new store filled from mCerts in order. An empty pool gives an empty store,
// which verifies no chain.
nuverrors::Result<handle::Handle<X509_STORE, X509_STORE_free>> CertPool::NewStore() const
{
    handle::Handle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    if (!store) {
        return sslFail("can't make certificate store");
    }
    for (const auto& cert : mCerts) {
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            // The same CA listed twice is no failure.
            auto code = ERR_peek_last_error();
            // Only the duplicate reason is tolerated. ERR_clear_error then drops that entry so it
            // does not show up in the message of a later, unrelated failure.
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                return sslFail("can't add CA certificate");
            }
            ERR_clear_error();
        }
    }
    return store;
}

// The checks run in order, and the first one that matches decides the message. For example, a
// server with requireClientCert and a roots pool holding zero certificates passes the first check
// and fails the second.
nuverrors::Error TLSConfig::Check() const
{
    if (side == Side::Server && !certificate) {
        return nuverrors::New("TLS server configuration without certificate");
    }
    if (side == Side::Server && requireClientCert && (!roots || roots->Certs().empty())) {
        return nuverrors::New("client certificates can't be verified without a CA certificate");
    }
    // This applies to either side: a client's own certificate also needs a chain and a key. Apply
    // relies on this when it calls chain.front() and dereferences key.
    if (certificate && (certificate->chain.empty() || !certificate->key)) {
        return nuverrors::New("TLS certificate without chain or key");
    }
    return {};
}

nuverrors::Error TLSConfig::Apply(SSL_CTX* ctx) const
{
    // Everything below relies on Check's rules: a non-empty chain and a key when certificate is
    // set, and non-empty roots on the mutual server path.
    NUV_TRY(Check());

    if (SSL_CTX_set_min_proto_version(ctx, cMinTLSVersion) != 1) {
        return sslFail("can't set TLS version");
    }

    if (certificate) {
        // The key is obtained before ctx is touched, so a key that cannot be given to TLS fails
        // before the leaf is installed. Token keys arrive here as provider keys.
        NUV_TRY_ASSIGN(auto key, certificate->key->TLSKey());
        // Clearing the chain drops any intermediates ctx already held, so only this config's chain
        // follows the leaf.
        if (SSL_CTX_use_certificate(ctx, certificate->chain.front().get()) != 1
            || SSL_CTX_clear_chain_certs(ctx) != 1) {
            return sslFail("can't use certificate");
        }
        // The loop starts at 1 because index 0 is the leaf installed above. add1 takes its own
        // reference, so chain keeps its certificates.
        for (size_t i = 1; i < certificate->chain.size(); ++i) {
            if (SSL_CTX_add1_chain_cert(ctx, certificate->chain[i].get()) != 1) {
                return sslFail("can't add chain certificate");
            }
        }
        // SSL_CTX_check_private_key refuses a key that does not match the leaf, for example
        // another identity's key.
        if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            return sslFail("can't use private key");
        }
    }

    // SSL_CTX_set1_cert_store takes its own reference, so ctx keeps the store alive after the
    // local handle frees its reference at the end of the block. With no roots, OpenSSL's default
    // system locations are used instead.
    if (side == Side::Client) {
        if (roots) {
            NUV_TRY_ASSIGN(auto store, roots->NewStore());
            SSL_CTX_set1_cert_store(ctx, store.get());
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return sslFail("can't load system CA certificates");
        }
        // Verification covers the chain only; host names are left to the caller, as the header
        // states.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return {};
    }

    // A server that does not require client certificates does not request one.
    if (!requireClientCert) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return {};
    }

    // roots is non-null and non-empty here because Check ran at the top of Apply.
    NUV_TRY_ASSIGN(auto store, roots->NewStore());
    SSL_CTX_set1_cert_store(ctx, store.get());
    // Tell clients which CAs count.
    auto* names = sk_X509_NAME_new_null();
    for (const auto& cert : roots->Certs()) {
        // A subject name that cannot be duplicated is skipped rather than failing Apply.
        // SSL_CTX_set_client_CA_list then takes ownership of the whole stack.
        if (auto* name = X509_NAME_dup(X509_get_subject_name(cert.get())); name != nullptr) {
            sk_X509_NAME_push(names, name);
        }
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    // FAIL_IF_NO_PEER_CERT makes a client that sends no certificate fail the handshake instead of
    // being let through unverified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return {};
}

// If Apply fails, the handle frees the half-configured context and only the error is returned.
nuverrors::Result<handle::Handle<SSL_CTX, SSL_CTX_free>> TLSConfig::NewSSLContext() const
{
    handle::Handle<SSL_CTX, SSL_CTX_free> ctx(
        SSL_CTX_new(side == Side::Client ? TLS_client_method() : TLS_server_method()));
    if (!ctx) {
        return sslFail("can't make SSL context");
    }
    NUV_TRY(Apply(ctx.get()));
    return ctx;
}

} // namespace nuv::cryptutils
