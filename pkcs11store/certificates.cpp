// Object searches, attribute reads and the certificates of the token.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkcs11store/internal.hpp"

namespace nuv::pkcs11store {

namespace {

// Handles asked for per C_FindObjects call.
constexpr CK_ULONG cFindBatch = 20;

// i2d_X509_NAME allocates the buffer; the bytes are copied out and the buffer freed. A failed
// encoding gives empty bytes, which callers cannot tell apart from an empty result.
Bytes nameDER(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    if (len <= 0) {
        return {};
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The raw issuer, empty for a Name without any entry.
Bytes rawIssuer(X509* cert)
{
    const X509_NAME* name = X509_get_issuer_name(cert);
    // An issuer without entries reads as empty so the chain walk treats the certificate as the
    // top. Import uses nameDER directly instead, so such an issuer is still stored as an encoded
    // empty Name.
    return X509_NAME_entry_count(name) == 0 ? Bytes {} : nameDER(name);
}

Bytes rawSubject(X509* cert) { return nameDER(X509_get_subject_name(cert)); }

// A null string, such as the one returned for a missing extension, gives empty bytes.
Bytes octets(const ASN1_OCTET_STRING* s)
{
    if (s == nullptr) {
        return {};
    }
    const auto* data = ASN1_STRING_get0_data(s);
    return Bytes(data, data + ASN1_STRING_length(s));
}

// Both identifiers are empty when the certificate lacks the extension.
Bytes subjectKeyID(X509* cert) { return octets(X509_get0_subject_key_id(cert)); }
Bytes authorityKeyID(X509* cert) { return octets(X509_get0_authority_key_id(cert)); }

// Gives the whole DER INTEGER, tag and length included, e.g. 0x02 0x01 0x05. A null value or a
// failed encoding clears OpenSSL's error queue and returns an error.
nuverrors::Result<Bytes> integerDER(const ASN1_INTEGER* value)
{
    unsigned char* der = nullptr;
    int len = value == nullptr ? -1 : i2d_ASN1_INTEGER(value, &der);
    if (len <= 0) {
        ERR_clear_error();
        return nuverrors::New("can't encode the serial number as an INTEGER");
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Each certificate search gets CKA_CLASS = CKO_CERTIFICATE, so keys sharing an id or label are not
// matched.
std::vector<Attribute> withCertificateClass(std::vector<Attribute> tmpl)
{
    tmpl.push_back(NewAttribute(CKA_CLASS, uint64_t {CKO_CERTIFICATE}));
    return tmpl;
}

// An empty template therefore matches every certificate object on the token.
nuverrors::Result<std::vector<CK_OBJECT_HANDLE>> findCertificatesWithAttributes(
    detail::Session& s, std::vector<Attribute> tmpl)
{
    return detail::findKeysWithAttributes(s, withCertificateClass(std::move(tmpl)));
}

nuverrors::Error allNil() { return nuverrors::New("id, label and serial cannot all be nil"); }

// Fails only where the serial can't be encoded.
nuverrors::Result<std::vector<Attribute>> certificateTemplate(
    const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial)
{
    // Only the arguments given are added; a present but empty id or label is searched for as an
    // empty value.
    std::vector<Attribute> tmpl;
    if (id) {
        tmpl.push_back(NewAttribute(CKA_ID, *id));
    }
    if (label) {
        tmpl.push_back(NewAttribute(CKA_LABEL, *label));
    }
    if (serial) {
        NUV_TRY_ASSIGN(auto der, detail::EncodeSerial(*serial));
        tmpl.push_back(NewAttribute(CKA_SERIAL_NUMBER, std::move(der)));
    }
    return tmpl;
}

// Fetches and parses every certificate on the token and returns the first whose subject key
// identifier equals keyID, so the cost grows with their number. One that fails to parse ends the
// search with that error. An empty keyID matches a certificate that has no subject key identifier.
nuverrors::Result<Certificate> findCertificateByKeyID(detail::Session& s, const Bytes& keyID)
{
    NUV_TRY_ASSIGN(auto handles, findCertificatesWithAttributes(s, {}));
    for (auto h : handles) {
        NUV_TRY_ASSIGN(auto cert, detail::getX509Certificate(s, h));
        if (subjectKeyID(cert.get()) == keyID) {
            return cert;
        }
    }
    return nuverrors::Wrap(ErrNoCertificateWithKeyID);
}

// The issuers above first, as the token holds them: by subject name, else by
// key identifier. No signature or validity is checked; a certificate already
// in the chain ends the walk.
nuverrors::Result<std::vector<Certificate>> findCertificateChain(detail::Session& s, const Certificate& first)
{
    // The starting certificate is put into seen so a loop back to it stops the walk; it is removed
    // again before returning, so only the issuers come back.
    std::vector<Certificate> chain {first};
    std::vector<Bytes> seen {detail::CertificateDER(first.get())};
    for (Certificate c = first;;) {
        auto issuerName = rawIssuer(c.get());
        // The walk stops at a certificate with no issuer, or one whose issuer equals its own
        // subject byte for byte.
        if (issuerName.empty() || issuerName == rawSubject(c.get())) {
            break;
        }
        // The subject must match the issuer's DER exactly; if several certificates share the name,
        // the first handle wins.
        NUV_TRY_ASSIGN(auto handles, findCertificatesWithAttributes(s, {NewAttribute(CKA_SUBJECT, issuerName)}));
        Certificate issuer;
        if (!handles.empty()) {
            NUV_TRY_ASSIGN(issuer, detail::getX509Certificate(s, handles.front()));
        } else {
            // This fallback runs when no subject matches, e.g. when the issuer was stored under a
            // differently encoded subject. If it finds nothing, the whole walk fails instead of
            // just ending.
            NUV_TRY_ASSIGN(issuer, findCertificateByKeyID(s, authorityKeyID(c.get())));
        }
        auto der = detail::CertificateDER(issuer.get());
        // Comparing whole DER encodings catches cycles of any length; without it, two certificates
        // naming each other as issuer would loop forever.
        if (std::find(seen.begin(), seen.end(), der) != seen.end()) {
            break;
        }
        seen.push_back(std::move(der));
        chain.push_back(issuer);
        c = std::move(issuer);
    }
    chain.erase(chain.begin());
    return chain;
}

} // namespace

namespace detail {

// The returned entries point into the buffers of attrs, so attrs must outlive them and must not be
// changed while they are in use. An empty value is passed as a null pointer with length 0.
std::vector<CK_ATTRIBUTE> rawTemplate(std::vector<Attribute>& attrs)
{
    std::vector<CK_ATTRIBUTE> out;
    out.reserve(attrs.size());
    for (auto& a : attrs) {
        out.push_back(
            CK_ATTRIBUTE {a.type, a.value.empty() ? nullptr : a.value.data(), static_cast<CK_ULONG>(a.value.size())});
    }
    return out;
}

nuverrors::Result<std::vector<CK_OBJECT_HANDLE>> findKeysWithAttributes(Session& s, const std::vector<Attribute>& tmpl)
{
    // A copy, because rawTemplate needs writable buffers and tmpl is const.
    auto attrs = tmpl;
    auto raw = rawTemplate(attrs);
    if (auto rv = s.f->C_FindObjectsInit(s.handle, raw.data(), static_cast<CK_ULONG>(raw.size())); rv != CKR_OK) {
        return TokenError(rv);
    }
    std::vector<CK_OBJECT_HANDLE> handles;
    nuverrors::Error err;
    for (;;) {
        CK_OBJECT_HANDLE batch[cFindBatch];
        CK_ULONG n = 0;
        if (auto rv = s.f->C_FindObjects(s.handle, batch, cFindBatch, &n); rv != CKR_OK) {
            err = TokenError(rv);
            break;
        }
        if (n == 0) {
            break;
        }
        // The min guards against a token that reports more handles than the batch holds.
        handles.insert(handles.end(), batch, batch + std::min(n, cFindBatch));
    }
    // Always ends the search, so that the session carries no search to its next borrower.
    if (auto rv = s.f->C_FindObjectsFinal(s.handle); rv != CKR_OK) {
        // The search may still be open: the session is not lent again.
        s.unfinished = true;
        // An error from C_FindObjects takes priority over one from the final call.
        if (!err) {
            err = TokenError(rv);
        }
    }
    if (err) {
        return err;
    }
    return handles;
}

// Reads in two passes. The first call, with null pointers, learns each length; the second fills
// buffers of that size. When not strict, sensitive or unknown attributes do not fail the call, and
// their value ends up unset.
nuverrors::Error getAttributes(Session& s, CK_OBJECT_HANDLE obj, std::vector<ReadAttribute>& attrs, bool strict)
{
    auto tolerable = [strict](CK_RV rv) {
        return rv == CKR_OK || (!strict && (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID));
    };
    std::vector<CK_ATTRIBUTE> raw;
    for (const auto& a : attrs) {
        raw.push_back(CK_ATTRIBUTE {a.type, nullptr, 0});
    }
    if (auto rv = s.f->C_GetAttributeValue(s.handle, obj, raw.data(), static_cast<CK_ULONG>(raw.size()));
        !tolerable(rv)) {
        return TokenError(rv);
    }
    std::vector<Bytes> values(attrs.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // An attribute the token cannot give keeps a null pointer and zero length for the second
        // call.
        if (raw[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
            values[i].resize(raw[i].ulValueLen);
            raw[i].pValue = values[i].data();
        }
    }
    if (auto rv = s.f->C_GetAttributeValue(s.handle, obj, raw.data(), static_cast<CK_ULONG>(raw.size()));
        !tolerable(rv)) {
        return TokenError(rv);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        // An unavailable value, or one reported longer than its buffer, is left unset instead of
        // kept partial.
        if (raw[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || raw[i].ulValueLen > values[i].size()) {
            attrs[i].value.reset();
            continue;
        }
        values[i].resize(raw[i].ulValueLen);
        attrs[i].value = std::move(values[i]);
    }
    return {};
}

// On failure it gives empty bytes, which the chain walk's cycle check compares like any other
// encoding.
Bytes CertificateDER(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) {
        return {};
    }
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The magnitude is big-endian and unsigned, with the sign kept apart. For example {0x07} negative
// becomes -7 and is encoded as 02 01 F9, while {0x00,0x00,0x05} loses its leading zeros and
// becomes 02 01 05. The size check exists because BN_bin2bn takes an int length.
nuverrors::Result<Bytes> EncodeSerial(const SerialNumber& serial)
{
    if (serial.magnitude.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return nuverrors::New("serial number too long");
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(serial.magnitude.data(), static_cast<int>(serial.magnitude.size()), nullptr), BN_free);
    if (!bn) {
        ERR_clear_error();
        return nuverrors::New("can't read the serial number");
    }
    BN_set_negative(bn.get(), serial.negative ? 1 : 0);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> value(
        BN_to_ASN1_INTEGER(bn.get(), nullptr), ASN1_INTEGER_free);
    return integerDER(value.get());
}

nuverrors::Result<Certificate> getX509Certificate(Session& s, CK_OBJECT_HANDLE obj)
{
    std::vector<ReadAttribute> attrs {{CKA_VALUE, {}}};
    NUV_TRY(getAttributes(s, obj, attrs));
    // A missing CKA_VALUE reads as empty and then fails to parse, rather than giving a null
    // certificate.
    const Bytes value = attrs[0].value.value_or(Bytes {});
    const unsigned char* p = value.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(value.size()));
    // Trailing bytes after the certificate are rejected too: p must reach the end of the value.
    if (cert == nullptr || p != value.data() + value.size()) {
        X509_free(cert);
        // The message comes from the first queued OpenSSL error if there is one; the queue is then
        // cleared so later OpenSSL calls don't see it.
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        char reason[256] = "malformed certificate";
        if (code != 0) {
            ERR_error_string_n(code, reason, sizeof(reason));
        }
        return nuverrors::Errorf("x509: can't parse certificate: {}", reason);
    }
    return Certificate(cert, X509_free);
}

// No match gives a null Certificate without error. With several matches the first handle is used.
// A serial that can't be encoded is reported with the prefix "failed to encode serial".
nuverrors::Result<Certificate> findCertificate(
    Session& s, const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial)
{
    if (!id && !label && !serial) {
        return allNil();
    }
    auto tmpl = certificateTemplate(id, label, serial);
    if (!tmpl) {
        return nuverrors::Errorf("failed to encode serial: {}", tmpl.error());
    }
    NUV_TRY_ASSIGN(auto handles, findCertificatesWithAttributes(s, std::move(*tmpl)));
    if (handles.empty()) {
        return Certificate();
    }
    return getX509Certificate(s, handles.front());
}

} // namespace detail

// Each public method calls checkOpen first and then works inside a session lent by withSession.
// The result is written through the lambda's reference capture into out.
nuverrors::Result<Certificate> Context::FindCertificate(
    const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const
{
    NUV_TRY(checkOpen());
    Certificate out;
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(out, detail::findCertificate(s, id, label, serial));
        return {};
    }));
    return out;
}

nuverrors::Result<Certificate> Context::FindCertificateWithAttributes(const AttributeSet& attributes) const
{
    NUV_TRY(checkOpen());
    Certificate out;
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        // The caller's set is used as given, plus the certificate class.
        NUV_TRY_ASSIGN(auto handles, findCertificatesWithAttributes(s, attributes.ToSlice()));
        if (!handles.empty()) {
            NUV_TRY_ASSIGN(out, detail::getX509Certificate(s, handles.front()));
        }
        return {};
    }));
    return out;
}

// Returns the found certificate followed by its issuers; no match gives an empty chain and no
// error.
nuverrors::Result<std::vector<Certificate>> Context::FindCertificateChain(
    const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const
{
    NUV_TRY(checkOpen());
    std::vector<Certificate> chain;
    NUV_TRY(mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto first, detail::findCertificate(s, id, label, serial));
        if (!first) {
            return {};
        }
        NUV_TRY_ASSIGN(auto issuers, findCertificateChain(s, first));
        chain.push_back(std::move(first));
        chain.insert(chain.end(), issuers.begin(), issuers.end());
        return {};
    }));
    return chain;
}

nuverrors::Error Context::ImportCertificate(const OptionalBytes& id, const Certificate& cert) const
{
    NUV_TRY(checkOpen());
    NUV_TRY_ASSIGN(auto set, NewAttributeSetWithID(id));
    return ImportCertificateWithAttributes(set, cert);
}

nuverrors::Error Context::ImportCertificateWithLabel(
    const OptionalBytes& id, const OptionalBytes& label, const Certificate& cert) const
{
    NUV_TRY(checkOpen());
    NUV_TRY_ASSIGN(auto set, NewAttributeSetWithIDAndLabel(id, label));
    return ImportCertificateWithAttributes(set, cert);
}

// The caller's set is modified: the defaults are added to it, so afterwards it holds the full
// template. Values the caller already set win, e.g. CKA_TOKEN false stays false. The null check
// and the serial encoding both come before the set is touched, so either failure leaves it
// unchanged.
nuverrors::Error Context::ImportCertificateWithAttributes(AttributeSet& attributes, const Certificate& cert) const
{
    NUV_TRY(checkOpen());
    if (!cert) {
        return nuverrors::New("certificate cannot be nil");
    }
    // As the certificate has it, a negative one included.
    NUV_TRY_ASSIGN(auto serial, integerDER(X509_get0_serialNumber(cert.get())));
    // There are eight defaults; a set holding CKA_ID and CKA_TOKEN ends up with nine attributes.
    attributes.AddIfNotPresent({
        NewAttribute(CKA_CLASS, uint64_t {CKO_CERTIFICATE}),
        NewAttribute(CKA_CERTIFICATE_TYPE, uint64_t {CKC_X_509}),
        NewAttribute(CKA_TOKEN, true),
        NewAttribute(CKA_PRIVATE, false),
        NewAttribute(CKA_SUBJECT, rawSubject(cert.get())),
        NewAttribute(CKA_ISSUER, nameDER(X509_get_issuer_name(cert.get()))),
        NewAttribute(CKA_SERIAL_NUMBER, std::move(serial)),
        NewAttribute(CKA_VALUE, detail::CertificateDER(cert.get())),
    });
    return mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        // attrs lives for the whole lambda because raw points into its buffers.
        auto attrs = attributes.ToSlice();
        auto raw = detail::rawTemplate(attrs);
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        if (auto rv = s.f->C_CreateObject(s.handle, raw.data(), static_cast<CK_ULONG>(raw.size()), &obj);
            rv != CKR_OK) {
            return TokenError(rv);
        }
        return {};
    });
}

nuverrors::Error Context::DeleteCertificate(
    const OptionalBytes& id, const OptionalBytes& label, const OptionalSerial& serial) const
{
    // The arguments first; DeleteCertificateWithAttributes checks the closed flag.
    if (!id && !label && !serial) {
        return allNil();
    }
    AttributeSet set;
    // A serial that fails to encode is returned without the "failed to encode serial" prefix that
    // findCertificate adds.
    NUV_TRY_ASSIGN(auto tmpl, certificateTemplate(id, label, serial));
    set.AddIfNotPresent(tmpl);
    return DeleteCertificateWithAttributes(set);
}

// Only the first matching certificate is destroyed, and finding none is no error. An empty set
// matches any certificate, so the first one found is deleted.
nuverrors::Error Context::DeleteCertificateWithAttributes(const AttributeSet& attributes) const
{
    NUV_TRY(checkOpen());
    return mState->withSession([&](detail::Session& s) -> nuverrors::Error {
        NUV_TRY_ASSIGN(auto handles, findCertificatesWithAttributes(s, attributes.ToSlice()));
        if (handles.empty()) {
            return {};
        }
        if (auto rv = s.f->C_DestroyObject(s.handle, handles.front()); rv != CKR_OK) {
            return TokenError(rv);
        }
        return {};
    });
}

} // namespace nuv::pkcs11store
