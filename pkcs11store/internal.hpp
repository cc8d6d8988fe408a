// What the files of the store share: the module, the context's state and the
// searches on a borrowed session. Nothing outside pkcs11store includes it.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/pkcs11store.hpp"
#include "pkcs11store/pool.hpp"

namespace nuv::pkcs11store::detail {

// One loaded module (PKCS11Context). Modules are initialised when the first
// context of their real path opens and finalised when the last one closes.
class Module {
public:
    static nuverrors::Result<std::unique_ptr<Module>> New(const std::string& path);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module();

    // Finalises the module with the last reference of its path; on a refused
    // C_Finalize the reference is kept. Releases the reference once.
    nuverrors::Error Close();

    CK_FUNCTION_LIST* F() const { return mFunctions; }
    const std::string& libraryPath() const { return mLibraryPath; }

private:
    Module(std::string path, std::string key, void* lib, CK_FUNCTION_LIST* functions)
        : mLibraryPath(std::move(path)), mKey(std::move(key)), mLib(lib), mFunctions(functions)
    {
    }

    const std::string mLibraryPath; // as given
    const std::string mKey;         // the real path: the module table's key
    void* mLib = nullptr;
    CK_FUNCTION_LIST* mFunctions = nullptr;
};

// An attribute to read: absent when the token has none (or will not tell), present and possibly empty otherwise.
struct ReadAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    std::optional<Bytes> value;
};

// A borrowed session of a context.
struct Session {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE handle = 0;
    // Set by a step that could not end the operation it started: the session
    // is then closed instead of going back to the pool, where the next
    // borrower would meet CKR_OPERATION_ACTIVE.
    bool unfinished = false;
};

// A call that writes into out, asked again with the length the token reports
// when out is too small; out then holds what the token wrote. A token that
// still finds it too small keeps its operation running: the session is
// marked unfinished.
template <class Call>
CK_RV withOutput(Session& s, Bytes& out, Call call)
{
    // An empty buffer would be a length query, which leaves the operation running.
    out.resize(std::max(out.size(), size_t {1}));
    auto len = static_cast<CK_ULONG>(out.size());
    auto rv = call(out.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        out.resize(std::max(static_cast<size_t>(len), size_t {1}));
        len = static_cast<CK_ULONG>(out.size());
        rv = call(out.data(), &len);
    }
    if (rv == CKR_BUFFER_TOO_SMALL) {
        s.unfinished = true;
    } else if (rv == CKR_OK) {
        out.resize(len);
    }
    return rv;
}

struct State {
    std::unique_ptr<Module> module;
    Config cfg;
    TokenInfo token;
    CK_SLOT_ID slot = 0;
    std::optional<SessionPool> pool;
    CK_SESSION_HANDLE persistentSession = CK_INVALID_HANDLE;

    // Borrows a session, runs step on it, gives it back whatever step returns.
    nuverrors::Error withSession(const std::function<nuverrors::Error(Session&)>& step);

    // Key objects keep the state alive; they are made here.
    static std::shared_ptr<Signer> makeSigner(
        const std::shared_ptr<State>& self, KeyKind kind, ObjectHandle handle, ObjectHandle pub, PublicKey key);
    static std::shared_ptr<SecretKey> makeSecretKey(
        const std::shared_ptr<State>& self, ObjectHandle handle, const SymmetricCipher& cipher);
    // Borrows a session for as long as the lease is held.
    nuverrors::Result<Lease> getSession() { return pool->Get(); }
};

// The handles of every object matching the template, in the token's order.
nuverrors::Result<std::vector<CK_OBJECT_HANDLE>> findKeysWithAttributes(Session& s, const std::vector<Attribute>& tmpl);

// Reads the attributes in one call. Unavailable ones come back absent, unless
// strict: then the token's refusal fails the read.
nuverrors::Error getAttributes(
    Session& s, CK_OBJECT_HANDLE obj, std::vector<ReadAttribute>& attrs, bool strict = false);

// The search set of FindKeyPairs and FindKeys: an ID, a label or both.
nuverrors::Result<AttributeSet> idOrLabelSet(const OptionalBytes& id, const OptionalBytes& label);
// A caller's search set with the object class of the search added; one that
// names a class already is refused, what naming the set in the refusal.
nuverrors::Result<AttributeSet> withObjectClass(
    const AttributeSet& attributes, CK_OBJECT_CLASS cls, std::string_view what);

// The public key of a public key object.
nuverrors::Result<PublicKey> exportPublicKey(Session& s, KeyKind kind, CK_OBJECT_HANDLE obj);
// The DER object identifier of a curve of the table by its name ("P-256").
std::optional<Bytes> curveOID(std::string_view name);

// An Init call, then the single-part call, on one session with nothing in
// between.
template <class Init, class Final>
nuverrors::Result<Bytes> singlePart(Session& s, CK_MECHANISM* mech, CK_OBJECT_HANDLE key,
    std::span<const uint8_t> input, size_t outputSize, Init init, Final final)
{
    if (auto rv = (s.f->*init)(s.handle, mech, key); rv != CKR_OK) {
        return TokenError(rv);
    }
    Bytes out(outputSize);
    auto* data = const_cast<CK_BYTE*>(input.data());
    auto rv = withOutput(s, out, [&](CK_BYTE* buf, CK_ULONG* len) {
        return (s.f->*final)(s.handle, data, static_cast<CK_ULONG>(input.size()), buf, len);
    });
    if (rv != CKR_OK) {
        return TokenError(rv);
    }
    return out;
}

// A parsed certificate read from the token.
nuverrors::Result<Certificate> getX509Certificate(Session& s, CK_OBJECT_HANDLE obj);
// The first certificate matching the given values, or none.
nuverrors::Result<Certificate> findCertificate(
    Session& s, const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial);

// The DER encoding of a certificate.
Bytes CertificateDER(X509* cert);
// The serial number as a DER INTEGER, tag and length included.
nuverrors::Result<Bytes> EncodeSerial(const SerialNumber& serial);

// The template as the token takes it; points into attrs.
std::vector<CK_ATTRIBUTE> rawTemplate(std::vector<Attribute>& attrs);

} // namespace nuv::pkcs11store::detail
