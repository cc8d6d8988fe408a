/*
 * Parses a DER CMS ContentInfo that carries enveloped data, then decrypts it in two steps:
 * DecryptCMSKey unwraps a recipient's content-encryption key with an RSA Decrypter, and
 * DecryptMessage uses that key to decrypt the content with AES-CBC and strip its PKCS#7 padding.
 * UnmarshallCMS first reads the whole structure with parseContentInfo, which keeps recipients as
 * raw DER elements. Only after the outer content type is checked does it turn each element into a
 * KeyTransRecipientInfo with getRecipientInfo, so one recipient of an unsupported form fails the
 * whole parse. Callers pick a recipient, decrypt its key, then hand that key to DecryptMessage.
 */
#include "fcrypt/cms.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/log/log.hpp"
#include "common/utils/cryptutils/consttime.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "common/utils/cryptutils/openssl.hpp"
#include "common/utils/handle/handle.hpp"

namespace nuv::fcrypt::cms {

namespace der = cryptutils::der;

namespace {

// The IV must be exactly this long and the ciphertext a whole number of these blocks; padding is
// also removed per block of this size.
constexpr size_t cAESBlockSize = 16;

// The returned structs own their bytes instead of pointing into the caller's DER buffer.
std::vector<uint8_t> copyOf(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The OID is required and is turned into dotted text. The element that follows is kept whole, tag
// and length included (raw), so DecryptCMSKey can compare a parameter byte for byte. Elements
// after that first parameter are not read.
nuverrors::Result<AlgorithmIdentifier> parseAlgorithm(const der::Element& seq)
{
    der::Reader r(seq.content);
    AlgorithmIdentifier alg;
    NUV_TRY_ASSIGN(auto oid, r.Expect(der::cTagOID));
    NUV_TRY_ASSIGN(alg.algorithm, der::ObjectIdentifier(oid));
    if (!r.Empty()) {
        NUV_TRY_ASSIGN(auto params, r.Next());
        alg.params = copyOf(params.raw);
    }
    return alg;
}

// Holds parseContentInfo's result: the outer content type, the recipient elements still undecoded,
// and the decoded encrypted content.
struct Parsed {
    std::string contentType;
    std::vector<der::Element> recipients;
    EncryptedContentInfo content;
};

// asnContentInfo and asnEnvelopedData.
nuverrors::Result<Parsed> parseContentInfo(std::span<const uint8_t> data)
{
    Parsed out;

    // Only the first element of data is read, so bytes after the outer SEQUENCE are never looked
    // at.
    der::Reader top(data);
    NUV_TRY_ASSIGN(auto contentInfo, top.Expect(der::cTagSequence));
    der::Reader ci(contentInfo.content);
    NUV_TRY_ASSIGN(auto contentType, ci.Expect(der::cTagOID));
    NUV_TRY_ASSIGN(out.contentType, der::ObjectIdentifier(contentType));
    NUV_TRY_ASSIGN(auto explicitContent, ci.Next());
    if (!explicitContent.Is(der::Class::Context, 0) || !explicitContent.constructed) {
        return nuverrors::New("der: content of ContentInfo is not [0] EXPLICIT");
    }

    // The [0] content is parsed as a single element, which must be a constructed universal
    // SEQUENCE.
    NUV_TRY_ASSIGN(auto enveloped, der::ParseSingle(explicitContent.content));
    if (!enveloped.IsUniversal(der::cTagSequence) || !enveloped.constructed) {
        return nuverrors::New("der: enveloped data is not a SEQUENCE");
    }
    der::Reader ed(enveloped.content);
    NUV_TRY(ErrOf(ed.Expect(der::cTagInteger))); // version: any value

    // OriginatorInfo is optional. When it is present it may hold only a [0] and then a [1], and
    // any element left over fails the parse.
    NUV_TRY_ASSIGN(auto originator, ed.Optional(der::Class::Context, 0));
    if (originator) {
        // Certificates [0] and CRLs [1]: read, not used.
        if (!originator->constructed) {
            return nuverrors::New("der: originator info is not constructed");
        }
        der::Reader oi(originator->content);
        NUV_TRY(ErrOf(oi.Optional(der::Class::Context, 0)));
        NUV_TRY(ErrOf(oi.Optional(der::Class::Context, 1)));
        if (!oi.Empty()) {
            return nuverrors::New("der: unexpected element in originator info");
        }
    }

    // Recipients are kept in SET order, and their form is checked later by getRecipientInfo. An
    // empty SET gives no recipients rather than an error.
    NUV_TRY_ASSIGN(auto recipients, ed.Expect(der::cTagSet));
    der::Reader ri(recipients.content);
    while (!ri.Empty()) {
        NUV_TRY_ASSIGN(auto el, ri.Next());
        out.recipients.push_back(el);
    }

    NUV_TRY_ASSIGN(auto eciSeq, ed.Expect(der::cTagSequence));
    der::Reader eci(eciSeq.content);
    NUV_TRY_ASSIGN(auto eciType, eci.Expect(der::cTagOID));
    NUV_TRY_ASSIGN(out.content.contentType, der::ObjectIdentifier(eciType));
    NUV_TRY_ASSIGN(auto algSeq, eci.Expect(der::cTagSequence));
    NUV_TRY_ASSIGN(out.content.contentEncryptionAlgorithm, parseAlgorithm(algSeq));
    // Only the primitive form of the [0] content is taken. When the content is absent,
    // encryptedContent stays empty, and DecryptMessage later fails it with "padding error".
    NUV_TRY_ASSIGN(auto encrypted, eci.Optional(der::Class::Context, 0));
    if (encrypted) {
        if (encrypted->constructed) {
            return nuverrors::New("der: constructed encrypted content is not supported");
        }
        out.content.encryptedContent = copyOf(encrypted->content);
    }

    // Unprotected attributes [1]: read, not used.
    NUV_TRY(ErrOf(ed.Optional(der::Class::Context, 1)));
    return out;
}

// A recipient that is not a universal SEQUENCE fails with "unknown tag". The key agreement
// recipient in the tests is one such case.
nuverrors::Result<KeyTransRecipientInfo> getRecipientInfo(const der::Element& el)
{
    if (!el.IsUniversal(der::cTagSequence) || !el.constructed) {
        return nuverrors::New("getRecipientInfo: unknown tag");
    }
    KeyTransRecipientInfo out;
    der::Reader r(el.content);
    NUV_TRY(ErrOf(r.Expect(der::cTagInteger)));

    // issuerAndSerialNumber; the subject key identifier form is not supported.
    NUV_TRY_ASSIGN(auto rid, r.Expect(der::cTagSequence));
    der::Reader ias(rid.content);
    // The issuer is kept as its full encoding rather than being decoded. The serial INTEGER
    // becomes hex through der::IntegerHex.
    NUV_TRY_ASSIGN(auto issuer, ias.Expect(der::cTagSequence));
    out.issuer = copyOf(issuer.raw);
    NUV_TRY_ASSIGN(auto serial, ias.Expect(der::cTagInteger));
    NUV_TRY_ASSIGN(out.serial, der::IntegerHex(serial));

    NUV_TRY_ASSIGN(auto algSeq, r.Expect(der::cTagSequence));
    NUV_TRY_ASSIGN(out.keyEncryptionAlgorithm, parseAlgorithm(algSeq));
    NUV_TRY_ASSIGN(auto key, r.Expect(der::cTagOctetString));
    out.encryptedKey = copyOf(key.content);
    return out;
}

} // namespace

// Only a failure of the structure parse is logged here. A wrong content type or a bad recipient is
// returned without a log. The first recipient that fails to decode fails the whole call.
nuverrors::Result<EnvelopedData> UnmarshallCMS(std::span<const uint8_t> data)
{
    auto parsed = parseContentInfo(data);
    if (!parsed) {
        log::Errorf("Error parsing CMS container: {}", parsed.error());
        return nuverrors::Wrap(parsed.error());
    }
    // The type is compared as dotted text against the enveloped-data OID.
    if (parsed->contentType != cOIDEnvelopedData) {
        return nuverrors::New("unknown object identifier in ContentInfo");
    }

    EnvelopedData out;
    out.encryptedContentInfo = std::move(parsed->content);
    for (const auto& el : parsed->recipients) {
        NUV_TRY_ASSIGN(auto ri, getRecipientInfo(el));
        out.recipientInfos.push_back(std::move(ri));
    }
    return out;
}

nuverrors::Result<std::vector<uint8_t>> DecryptCMSKey(
    const KeyTransRecipientInfo& recipient, cryptutils::Decrypter& key)
{
    const auto& alg = recipient.keyEncryptionAlgorithm;
    // Only rsaEncryption passes this check; a recipient using OAEP carries a different OID and
    // stops here.
    if (alg.algorithm != cOIDRSAEncryption) {
        return nuverrors::New("unknown public encryption OID");
    }
    // params holds the whole element. An absent parameter and any parameter other than these two
    // bytes therefore both fail with the same message.
    static const std::vector<uint8_t> cNull {0x05, 0x00};
    if (!alg.params || *alg.params != cNull) {
        return nuverrors::New("extra parameters for RSA algorithm found");
    }
    // No options: PKCS#1 v1.5, as token and TPM keys do it too.
    NUV_TRY_ASSIGN(auto cek, key.Decrypt(recipient.encryptedKey, {}));
    return cek;
}

nuverrors::Result<std::vector<uint8_t>> DecryptMessage(const EncryptedContentInfo& info, std::span<const uint8_t> key)
{
    const auto& alg = info.contentEncryptionAlgorithm;
    if (alg.algorithm != cOIDAES256CBC) {
        return nuverrors::New("unknown symmetric algorithm OID");
    }
    // The IV comes from the algorithm's parameter, which must parse as a primitive universal OCTET
    // STRING. A parse error, another type or an absent parameter all end as "can't find IV".
    std::optional<der::Element> iv;
    if (alg.params) {
        auto el = der::ParseSingle(*alg.params);
        if (el && el->IsUniversal(der::cTagOctetString) && !el->constructed) {
            iv = *el;
        }
    }
    if (!iv) {
        return nuverrors::New("can't find IV in extended params");
    }
    if (iv->content.size() != cAESBlockSize) {
        return nuverrors::New("invalid IV length");
    }

    // The key's length picks the cipher, not the OID. A 16-byte key gives AES-128-CBC, 24 gives
    // AES-192 and 32 gives AES-256. An 8-byte key is logged and refused.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
    if (cipher == nullptr) {
        nuverrors::Error err = nuverrors::Errorf("invalid AES key size {}", key.size());
        log::Errorf("Can't create cipher: {}", err);
        return err;
    }

    const auto& content = info.encryptedContent;
    // CBC ciphertext is whole blocks, so empty content or 17 bytes fail before any decryption,
    // with the same message a bad pad gives.
    if (content.empty() || content.size() % cAESBlockSize != 0) {
        return nuverrors::New("padding error");
    }

    handle::Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // The buffer is one block larger than the input to leave EVP room for output. With padding
    // off, len + tail equals content.size() here.
    std::vector<uint8_t> plain(content.size() + cAESBlockSize);
    int len = 0;
    int tail = 0;
    // EVP padding is turned off, so the last block comes back whole and RemovePkcs7Padding checks
    // and strips the pad itself.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv->content.data()) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, content.data(), static_cast<int>(content.size())) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
        // Any failure wipes the buffer, which may hold part of the plaintext, before returning.
        OPENSSL_cleanse(plain.data(), plain.size());
        return nuverrors::Errorf("can't decrypt content: {}", cryptutils::OpenSSLError());
    }
    plain.resize(static_cast<size_t>(len) + static_cast<size_t>(tail));
    return RemovePkcs7Padding(std::move(plain), cAESBlockSize);
}

nuverrors::Result<std::vector<uint8_t>> RemovePkcs7Padding(std::vector<uint8_t> data, size_t blockSize)
{
    // A result of 0 means the tail is not valid PKCS#7 for blockSize. For example, a 16-byte block
    // ending 03 03 03 keeps 13 bytes, and a block of sixteen 0x10 bytes keeps none. A rejected
    // buffer holds decrypted bytes, so it is wiped.
    const size_t pad = cryptutils::ct::Pkcs7PaddingLength(data, blockSize);
    if (pad == 0) {
        OPENSSL_cleanse(data.data(), data.size());
        return nuverrors::New("padding error");
    }
    data.resize(data.size() - pad);
    return data;
}

} // namespace nuv::fcrypt::cms
