/*
 * Loads certificates and private keys named by URL (a file, a PKCS#11 token or a TPM handle) and
 * builds TLS configurations from them. DecodePEM finds the PEM blocks; ParseCertificatesPEM and
 * ParsePrivateKey turn them into X509 certificates and keys, with keyShape sorting DER keys by
 * structure before OpenSSL decodes them. CryptoContext keeps, under mMutex, one token context per
 * library and token and one device per TPM name, and under mKeyMutex file keys by path, reused
 * while the file's identity is unchanged. Token modules pass checkModule before a token is
 * configured; Close empties the caches and closes what they held outside the locks.
 */
#include "common/utils/cryptutils/cryptutils.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>

#include "common/log/log.hpp"
#include "common/sync/clock.hpp"
#include "common/tpmkey/tpmkey.hpp"
#include "common/utils/cryptutils/der.hpp"
#include "common/utils/cryptutils/tokenkey.hpp"
#include "pkcs11store/pkcs11store.hpp"

namespace nuv::cryptutils {

namespace {

// Certificate and key files are small; this bounds what a wrong path can cost.
constexpr size_t cMaxFileSize = 16 * 1024 * 1024;

constexpr std::string_view cSchemeFile = "file";
constexpr std::string_view cSchemePKCS11 = "pkcs11";
constexpr std::string_view cSchemeTPM = "tpm";

// A view of the same bytes, no copy; valid only while s is.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Whitespace is stripped; the rest must be a non-empty multiple of 4 characters. EVP_DecodeBlock
// counts the padding as zero bytes, so "QQ==" decodes to 3 bytes, of which pad = 2 are dropped,
// leaving 1. An '=' before the final padding, as in "QQ==QQ==", is refused.
nuverrors::Result<std::vector<uint8_t>> decodeBase64(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            clean += c;
        }
    }
    if (clean.empty() || clean.size() % 4 != 0) {
        return nuverrors::New("bad base64 length");
    }
    // Room for 3 bytes per 4 characters, the most EVP_DecodeBlock writes.
    std::vector<uint8_t> out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(
        out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) {
        ERR_clear_error();
        return nuverrors::New("bad base64");
    }
    size_t pad = clean.ends_with("==") ? 2 : clean.ends_with('=') ? 1 : 0;
    if (clean.substr(0, clean.size() - pad).find('=') != std::string::npos) {
        return nuverrors::New("bad base64 padding");
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

enum class KeyShape { PKCS1, SEC1, PKCS8, Unknown };

// OpenSSL's decoders look through wrappers; the formats are told apart here by
// their second field: PKCS#1 has the modulus (INTEGER), SEC 1 the private key
// (OCTET STRING), PKCS#8 the algorithm (SEQUENCE).
KeyShape keyShape(std::span<const uint8_t> der)
{
    // All three formats are a constructed universal SEQUENCE whose first field is an INTEGER
    // version; anything else is Unknown.
    auto top = der::ParseSingle(der);
    if (!top || !top->IsUniversal(der::cTagSequence) || !top->constructed) {
        return KeyShape::Unknown;
    }
    der::Reader r(top->content);
    if (!r.Expect(der::cTagInteger)) {
        return KeyShape::Unknown;
    }
    auto second = r.Next();
    if (!second || second->cls != der::Class::Universal) {
        return KeyShape::Unknown;
    }
    switch (second->tag) {
    case der::cTagInteger:
        return KeyShape::PKCS1;
    case der::cTagOctetString:
        return KeyShape::SEC1;
    case der::cTagSequence:
        return KeyShape::PKCS8;
    default:
        return KeyShape::Unknown;
    }
}

// The shape must match before OpenSSL is asked, so each parser accepts only its own structure. The
// decoder context writes into pkey; success requires that a decoder exists for this structure and
// key type and that decoding succeeds. The OpenSSL error queue is cleared either way, so these
// failures do not show up in later error reports.
PKey decodeKey(std::span<const uint8_t> der, KeyShape want, const char* structure, const char* keyType)
{
    if (keyShape(der) != want) {
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
        &pkey, "DER", structure, keyType, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr);
    if (dctx == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    const unsigned char* data = der.data();
    size_t len = der.size();
    bool ok = OSSL_DECODER_CTX_get_num_decoders(dctx) > 0 && OSSL_DECODER_from_data(dctx, &data, &len) == 1;
    OSSL_DECODER_CTX_free(dctx);
    ERR_clear_error();
    if (!ok) {
        // The partly set key is freed on failure; EVP_PKEY_free accepts null.
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return PKey(pkey);
}

PKey parsePKCS1(std::span<const uint8_t> der) { return decodeKey(der, KeyShape::PKCS1, "type-specific", "RSA"); }
PKey parseSEC1(std::span<const uint8_t> der) { return decodeKey(der, KeyShape::SEC1, "type-specific", "EC"); }
// No key type: a PKCS#8 key of any algorithm is accepted.
PKey parsePKCS8(std::span<const uint8_t> der) { return decodeKey(der, KeyShape::PKCS8, "PrivateKeyInfo", nullptr); }

// A null key, from any failed parser, becomes "invalid key format"; a key that SoftwareKey::New
// refuses returns that error.
nuverrors::Result<std::shared_ptr<PrivateKey>> keyOf(PKey key)
{
    if (!key) {
        return nuverrors::New("invalid key format");
    }
    NUV_TRY_ASSIGN(auto soft, SoftwareKey::New(std::move(key)));
    return std::shared_ptr<PrivateKey>(std::move(soft));
}

nuverrors::Result<URL> parseKeyURL(std::string_view raw)
{
    auto url = ParseURL(raw);
    if (!url) {
        return nuverrors::Errorf("can't parse URL {}: {}", log::MaskURL(raw), url.error());
    }
    return url;
}

// A module is code run inside the daemon: only a file that root (or the one
// owner the options name) owns and alone can change is loaded, from
// directories that only they can change as well: one that others may write to
// (without the sticky bit, which keeps them from renaming entries not theirs)
// would let them swap the module between the check and the load. The file
// checked is the file loaded: its real path, which holds no link, goes to the
// store.
nuverrors::Result<std::string> checkModule(const std::string& path, const std::optional<uid_t>& owner)
{
    // c_str would end the path at the NUL, so a different file would be checked.
    if (path.find('\0') != std::string::npos) {
        return nuverrors::New("PKCS#11 module path contains a NUL byte");
    }
    if (!path.starts_with('/')) {
        return nuverrors::Errorf("PKCS#11 module path {} is not absolute", path);
    }
    // The resolved path has no links, no "." and no ".." parts; it is what is checked and
    // returned.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return nuverrors::Errorf("PKCS#11 module {}: {}", path, std::strerror(errno));
    }
    std::string resolved(real);
    std::free(real);
    // Owner rule for directories and the file: root, or the uid given in the options.
    auto trusted = [&owner](const struct stat& st) { return st.st_uid == 0 || (owner && st.st_uid == *owner); };

    // From the root down, the directories the loader walks.
    for (size_t end = 0; end != std::string::npos; end = resolved.find('/', end + 1)) {
        const std::string dir = end == 0 ? "/" : resolved.substr(0, end);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) {
            return nuverrors::Errorf("PKCS#11 module {}: {}: {}", path, dir, std::strerror(errno));
        }
        // Group or other write access counts only when the sticky bit is absent.
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!S_ISDIR(st.st_mode) || !trusted(st) || othersWrite) {
            return nuverrors::Errorf("PKCS#11 module {}: directory {} must be owned by root and not writable by group "
                                     "or others without the sticky bit",
                path, dir);
        }
    }

    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) {
        return nuverrors::Errorf("PKCS#11 module {}: {}", path, std::strerror(errno));
    }
    // The file gets no sticky-bit exception: any group or other write bit refuses it.
    if (!S_ISREG(st.st_mode) || !trusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return nuverrors::Errorf(
            "PKCS#11 module {} must be a regular file owned by root and not writable by group or others", path);
    }
    return resolved;
}

pkcs11store::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Wipes the referenced pin when the scope ends, on every return path including the early returns
// of NUV_TRY_ASSIGN; it is declared after the PKCS11URL it refers to, so it runs while that string
// still exists.
struct PinWipe {
    std::string& pin;
    ~PinWipe() { OPENSSL_cleanse(pin.data(), pin.size()); }
};

} // namespace

namespace {

// Device, inode, size and modification time in nanoseconds: 2 s and 5 ns give 2000000005.
FileIdentity identityOf(const struct stat& st)
{
    return {
        st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A file written within the last moments may be written again within the
// same tick of the file system's clock (coarse, up to 2 s on some), with
// the same size: its identity would not tell the two contents apart.
bool settled(const FileIdentity& file)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now); // the file system's time, not a wait
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // More than 3 s since the modification, beyond the 2 s tick named above: a change made 1 s ago
    // is not settled.
    return nowNs - file.modifiedNs > 3'000'000'000;
}

} // namespace

// The identity comes from fstat on the descriptor that is read, so it describes the file opened,
// even if the path is replaced afterwards.
nuverrors::Result<std::string> ReadFile(const std::string& path, FileIdentity* identity)
{
    if (path.find('\0') != std::string::npos) {
        return nuverrors::New("file path contains a NUL byte");
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nuverrors::Errorf("open {}: {}", path, std::strerror(errno));
    }
    if (identity != nullptr) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // errno is saved first, since close can overwrite it.
            int e = errno;
            ::close(fd);
            return nuverrors::Errorf("stat {}: {}", path, std::strerror(e));
        }
        *identity = identityOf(st);
    }
    std::string out;
    char buf[16384];
    while (true) {
        auto n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return nuverrors::Errorf("read {}: {}", path, std::strerror(e));
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so the string never grows past 16 MiB.
        if (out.size() + static_cast<size_t>(n) > cMaxFileSize) {
            ::close(fd);
            return nuverrors::Errorf("read {}: file too large", path);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Finds each BEGIN marker at a line start, takes the type up to the next dashes on that line, and
// looks for the matching END marker at a line start. Header lines are dropped and the rest is
// decoded from base64. A block that fails any of these steps is skipped, and the scan goes on just
// after its BEGIN text, so one malformed block does not hide later ones.
std::vector<PEMBlock> DecodePEM(std::string_view text)
{
    static constexpr std::string_view cBegin = "-----BEGIN ";
    static constexpr std::string_view cDashes = "-----";

    std::vector<PEMBlock> blocks;
    size_t pos = 0;
    while (true) {
        auto begin = text.find(cBegin, pos);
        if (begin == std::string_view::npos) {
            break;
        }
        // Only a marker at the start of a line counts.
        if (begin != 0 && text[begin - 1] != '\n') {
            pos = begin + 1;
            continue;
        }
        auto typeStart = begin + cBegin.size();
        auto typeEnd = text.find(cDashes, typeStart);
        auto lineEnd = text.find('\n', typeStart);
        // Dashes on a later line do not end the type; with no newline at all, lineEnd is npos and
        // any typeEnd found passes this test.
        if (typeEnd == std::string_view::npos || typeEnd > lineEnd) {
            pos = typeStart;
            continue;
        }
        std::string type(text.substr(typeStart, typeEnd - typeStart));
        // With no newline after the BEGIN line, the body starts at the end of the text and no END
        // marker can follow.
        auto bodyStart = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
        auto endMarker = "-----END " + type + cDashes.data();
        auto end = text.find(endMarker, bodyStart);
        // The END marker must start a line or follow the BEGIN line directly, which gives an empty
        // body.
        if (end == std::string_view::npos || (end != bodyStart && text[end - 1] != '\n')) {
            pos = typeStart;
            continue;
        }

        auto body = text.substr(bodyStart, end - bodyStart);
        PEMBlock block;
        block.type = std::move(type);
        // Headers: "Name: value" lines, ended by a blank line.
        if (auto firstLine = body.substr(0, body.find('\n')); firstLine.find(':') != std::string_view::npos) {
            block.hasHeaders = true;
            auto blank = body.find("\n\n");
            auto blankCR = body.find("\n\r\n");
            auto cut = std::min(blank == std::string_view::npos ? body.size() : blank + 2,
                blankCR == std::string_view::npos ? body.size() : blankCR + 3);
            body = body.substr(cut);
        }
        auto bytes = decodeBase64(body);
        if (!bytes) {
            pos = typeStart;
            continue;
        }
        block.bytes = std::move(*bytes);
        blocks.push_back(std::move(block));
        // The scan goes on after the END marker, so text inside this block is never seen as a
        // block of its own.
        pos = end + endMarker.size();
    }
    return blocks;
}

// Blocks of other types are passed over, but a certificate block that does not parse fails the
// whole call, as does text with no certificate.
nuverrors::Result<Certificates> ParseCertificatesPEM(std::string_view text)
{
    Certificates certs;
    for (const auto& block : DecodePEM(text)) {
        if (block.type != "CERTIFICATE") {
            continue;
        }
        const unsigned char* p = block.bytes.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size()));
        // d2i_X509 must consume every byte of the block; trailing bytes are refused. X509_free
        // accepts null.
        if (cert == nullptr || p != block.bytes.data() + block.bytes.size()) {
            X509_free(cert);
            return nuverrors::Errorf("can't parse certificate: {}", OpenSSLError());
        }
        certs.push_back(ShareX509(cert));
    }
    if (certs.empty()) {
        return nuverrors::New("wrong certificate PEM format");
    }
    return certs;
}

// Only the first PEM block is used. An RSA or EC typed block is parsed as PKCS#1 or SEC 1 only;
// any other first block, or text with no block at all taken as raw DER, is tried against all three
// shapes.
nuverrors::Result<std::shared_ptr<PrivateKey>> ParsePrivateKey(std::string_view data)
{
    auto blocks = DecodePEM(data);
    if (!blocks.empty()) {
        // The first block decides.
        const auto& block = blocks.front();
        if (block.type == "RSA PRIVATE KEY") {
            return keyOf(parsePKCS1(block.bytes));
        }
        if (block.type == "EC PRIVATE KEY") {
            return keyOf(parseSEC1(block.bytes));
        }
        // data now views the block's bytes; blocks lives until the function returns.
        data = std::string_view(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
    }

    auto der = bytesOf(data);
    // keyShape gives each input one shape, so at most one of the three parsers can accept it.
    for (auto parse : {parsePKCS1, parseSEC1, parsePKCS8}) {
        if (auto key = parse(der)) {
            return keyOf(std::move(key));
        }
    }
    return nuverrors::New("invalid key format");
}

namespace {

nuverrors::Result<std::shared_ptr<PrivateKey>> loadKeyFile(const std::string& path, FileIdentity* identity)
{
    NUV_TRY_ASSIGN(auto data, ReadFile(path, identity));
    auto key = ParsePrivateKey(data);
    // The key file's text is wiped whether parsing succeeded or not.
    OPENSSL_cleanse(data.data(), data.size());
    if (!key) {
        return nuverrors::Wrap(key.error());
    }
    return key;
}

} // namespace

nuverrors::Result<std::shared_ptr<PrivateKey>> LoadPrivateKeyFromFile(const std::string& path)
{
    return loadKeyFile(path, nullptr);
}

// The opaque part is split at ';' into name=value attributes; token, object and id are kept and
// other names are ignored, a later duplicate replacing an earlier one. "token=t;object=k;id=01"
// gives token t, label k, id 01. The module path and pin come from the query; a missing one
// becomes an empty string.
PKCS11URL ParsePKCS11Url(const URL& url)
{
    PKCS11URL out;
    std::string_view opaque = url.opaque;
    while (true) {
        auto semi = opaque.find(';');
        auto attr = opaque.substr(0, semi);
        if (auto eq = attr.find('='); eq != std::string_view::npos) {
            auto name = attr.substr(0, eq);
            auto value = attr.substr(eq + 1);
            // A second '=' ends the value: "id=01=x" gives "01".
            value = value.substr(0, value.find('='));
            if (name == "token") {
                out.token = value;
            } else if (name == "object") {
                out.label = value;
            } else if (name == "id") {
                out.id = value;
            }
        }
        if (semi == std::string_view::npos) {
            break;
        }
        opaque.remove_prefix(semi + 1);
    }
    out.library = url.QueryValue("module-path").value_or("");
    out.pin = url.QueryValue("pin-value").value_or("");
    return out;
}

// A prefix picks the base: 0x hexadecimal, 0o octal, 0b binary, otherwise a leading 0 octal; "0"
// alone is decimal 0. "0x81000001" gives 2164260865. "0x" leaves no digits and fails, and any
// character outside the base, such as '8' in octal, fails.
nuverrors::Result<uint32_t> ParseTPMHandle(std::string_view text)
{
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 1 && digits[0] == '0') {
        char p = digits[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            digits.remove_prefix(2);
        } else if (p == 'o' || p == 'O') {
            base = 8;
            digits.remove_prefix(2);
        } else if (p == 'b' || p == 'B') {
            base = 2;
            digits.remove_prefix(2);
        } else {
            base = 8;
            digits.remove_prefix(1);
        }
    }
    if (digits.empty()) {
        return nuverrors::Errorf("invalid TPM handle {:?}", std::string(text));
    }
    uint64_t value = 0;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
        if (d >= base) {
            return nuverrors::Errorf("invalid TPM handle {:?}", std::string(text));
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checked after each digit, so value stays within 32 bits before the next multiplication
        // and the 64-bit arithmetic cannot overflow: "4294967296" fails at its last digit.
        if (value > UINT32_MAX) {
            return nuverrors::Errorf("TPM handle {:?} out of range", std::string(text));
        }
    }
    return static_cast<uint32_t>(value);
}

nuverrors::Result<std::unique_ptr<CryptoContext>> NewCryptoContext(const std::string& caCertPath, Options opts)
{
    std::shared_ptr<const CertPool> pool;
    if (!caCertPath.empty()) {
        // A CA path that cannot be read fails context creation.
        NUV_TRY_ASSIGN(auto text, ReadFile(caCertPath));
        // Like a trust store: blocks that are not certificates, or do not parse, are passed over.
        Certificates certs;
        for (const auto& block : DecodePEM(text)) {
            // Blocks with headers are passed over, like other types, and a certificate that does
            // not parse is skipped; only a file with no usable certificate fails.
            if (block.type != "CERTIFICATE" || block.hasHeaders) {
                continue;
            }
            const unsigned char* p = block.bytes.data();
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.bytes.size())); cert != nullptr) {
                certs.push_back(ShareX509(cert));
            }
            ERR_clear_error();
        }
        if (certs.empty()) {
            return nuverrors::New("failed to add CA's certificate");
        }
        pool = std::make_shared<CertPool>(std::move(certs));
    }
    return std::unique_ptr<CryptoContext>(new CryptoContext(std::move(pool), std::move(opts)));
}

// Close's error is discarded here; a caller that needs it calls Close first.
CryptoContext::~CryptoContext() { (void)Close(); }

// The whole lookup and creation run under mMutex, so each library and token pair gets one context.
// The pin only counts on the first call for a pair; later calls get the cached context whatever
// pin they pass.
nuverrors::Result<std::shared_ptr<pkcs11store::Context>> CryptoContext::getPKCS11Context(
    const std::string& library, const std::string& token, const std::string& pin) const
{
    std::lock_guard lock(mMutex);
    if (library.empty()) {
        return nuverrors::New("PKCS11 library is not defined");
    }
    if (auto it = mPKCS11Ctx.find({library, token}); it != mPKCS11Ctx.end()) {
        return it->second;
    }
    // The cache key is the library string as given, while the store gets the resolved path that
    // checkModule returns.
    NUV_TRY_ASSIGN(auto module, checkModule(library, mOpts.moduleOwner));
    pkcs11store::Config cfg;
    cfg.Path = std::move(module);
    cfg.TokenLabel = token;
    cfg.Pin = pin;
    // Without PoolWaitTimeout the pool never waits on the clock.
    auto ctx = pkcs11store::Configure(sync::DefaultClock(), std::move(cfg));
    if (!ctx) {
        return nuverrors::Errorf("can't configure PKCS#11 token {}: {}", token, ctx.error());
    }
    std::shared_ptr<pkcs11store::Context> shared(std::move(*ctx));
    mPKCS11Ctx.emplace(std::pair {library, token}, shared);
    return shared;
}

// file URLs are read as PEM certificates; pkcs11 URLs fetch a chain by id and label, with the
// options' library when the URL names none.
nuverrors::Result<Certificates> CryptoContext::LoadCertificateByURL(std::string_view raw) const
{
    NUV_TRY_ASSIGN(auto url, parseKeyURL(raw));
    if (url.scheme == cSchemeFile) {
        NUV_TRY_ASSIGN(auto text, ReadFile(url.path));
        NUV_TRY_ASSIGN(auto certs, ParseCertificatesPEM(text));
        return certs;
    }
    if (url.scheme == cSchemePKCS11) {
        auto p = ParsePKCS11Url(url);
        PinWipe wipe {p.pin};
        NUV_TRY_ASSIGN(auto ctx, getPKCS11Context(p.library.empty() ? mOpts.pkcs11Library : p.library, p.token, p.pin));
        NUV_TRY_ASSIGN(auto chain, ctx->FindCertificateChain(bytes(p.id), bytes(p.label), std::nullopt));
        if (chain.empty()) {
            return nuverrors::Errorf("certificate chain label: {}, id: {} not found", p.label, p.id);
        }
        return Certificates(chain.begin(), chain.end());
    }
    return nuverrors::Errorf("unsupported schema {} for certificate", url.scheme);
}

// Only file keys come back with the flag set to true. TPM URLs need a handle in the opaque part
// and take the device from the host, with the options' default device when there is none.
nuverrors::Result<LoadedKey> CryptoContext::LoadPrivateKeyByURL(std::string_view raw) const
{
    NUV_TRY_ASSIGN(auto url, parseKeyURL(raw));
    if (url.scheme == cSchemeFile) {
        NUV_TRY_ASSIGN(auto key, loadFileKey(url.path));
        return LoadedKey {std::move(key), true};
    }
    if (url.scheme == cSchemePKCS11) {
        auto p = ParsePKCS11Url(url);
        PinWipe wipe {p.pin};
        NUV_TRY_ASSIGN(auto ctx, getPKCS11Context(p.library.empty() ? mOpts.pkcs11Library : p.library, p.token, p.pin));
        NUV_TRY_ASSIGN(auto key, ctx->FindKeyPair(bytes(p.id), bytes(p.label)));
        if (!key) {
            return nuverrors::Errorf("private key label: {}, id: {} not found", p.label, p.id);
        }
        return LoadedKey {NewTokenKey(std::move(key)), false};
    }
    if (url.scheme == cSchemeTPM) {
        // The handle first: a URL with a host has no opaque part, so no name
        // from a URL that cannot work opens a device.
        NUV_TRY_ASSIGN(auto handle, ParseTPMHandle(url.opaque));
        NUV_TRY_ASSIGN(auto device, getTPMDevice(url.Hostname()));
        NUV_TRY_ASSIGN(auto key, tpmkey::CreateFromPersistent(std::move(device), handle));
        return LoadedKey {std::move(key), false};
    }
    return nuverrors::Errorf("unsupported schema {} for private key", url.scheme);
}

// The cached key is reused only when stat gives the same identity as at load time, so a changed
// file is loaded again.
nuverrors::Result<std::shared_ptr<PrivateKey>> CryptoContext::loadFileKey(const std::string& path) const
{
    // Decoding a key and setting up its blinding cost far more than a stat:
    // every encrypted field and every package asks for the same key.
    struct stat st {};
    // A path with a NUL, or one stat cannot reach, skips the cache; loadKeyFile then reports the
    // error.
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
        std::lock_guard lock(mKeyMutex);
        if (auto it = mFileKeys.find(path); it != mFileKeys.end() && it->second.file == identityOf(st)) {
            it->second.used = ++mKeyUses;
            return it->second.key;
        }
    }

    FileIdentity file;
    NUV_TRY_ASSIGN(auto key, loadKeyFile(path, &file));
    // A key from a file changed too recently is returned but not cached, so the next call loads it
    // again.
    if (!settled(file)) {
        return key;
    }

    std::lock_guard lock(mKeyMutex);
    // Replaces any stale entry for the path; each hit or insert takes the next value of mKeyUses.
    mFileKeys.insert_or_assign(path, FileKey {file, key, ++mKeyUses});
    if (mFileKeys.size() > cMaxFileKeys) {
        // Evicts the entry with the smallest use counter, the least recently used, so the cache
        // never holds more than cMaxFileKeys entries.
        auto oldest = std::min_element(mFileKeys.begin(), mFileKeys.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        mFileKeys.erase(oldest);
    }
    return key;
}

nuverrors::Result<std::shared_ptr<tpmkey::Device>> CryptoContext::getTPMDevice(const std::string& name) const
{
    // The default device comes from the options and is neither cached nor closed by Close.
    if (name.empty()) {
        if (!mOpts.tpmDevice) {
            return nuverrors::New("default TPM device is not defined");
        }
        return mOpts.tpmDevice;
    }
    // Looked up, opened and kept in one step: a device is opened once.
    std::lock_guard lock(mMutex);
    if (auto it = mTPMDevices.find(name); it != mTPMDevices.end()) {
        return it->second;
    }
    // A failed open is not cached, so the next call tries again.
    NUV_TRY_ASSIGN(auto device, tpmkey::Device::Open(name));
    mTPMDevices.emplace(name, device);
    return device;
}

nuverrors::Result<TLSCertificate> CryptoContext::getTLSCertificate(
    std::string_view certURL, std::string_view keyURL) const
{
    // The certificate is loaded first; an error from either load is returned unchanged.
    NUV_TRY_ASSIGN(auto chain, LoadCertificateByURL(certURL));
    NUV_TRY_ASSIGN(auto key, LoadPrivateKeyByURL(keyURL));
    return TLSCertificate {std::move(chain), std::move(key.key)};
}

nuverrors::Result<TLSConfig> CryptoContext::GetClientMutualTLSConfig(
    std::string_view certURL, std::string_view keyURL) const
{
    NUV_TRY_ASSIGN(auto cert, getTLSCertificate(certURL, keyURL));
    TLSConfig cfg;
    cfg.side = TLSConfig::Side::Client;
    // roots is null when no CA file was given.
    cfg.roots = mRootCertPool;
    cfg.certificate = std::move(cert);
    return cfg;
}

nuverrors::Result<TLSConfig> CryptoContext::GetClientTLSConfig() const
{
    TLSConfig cfg;
    cfg.side = TLSConfig::Side::Client;
    cfg.roots = mRootCertPool;
    return cfg;
}

nuverrors::Result<TLSConfig> CryptoContext::GetServerMutualTLSConfig(
    std::string_view certURL, std::string_view keyURL) const
{
    if (!mRootCertPool) {
        return nuverrors::New("client certificates can't be verified without a CA certificate");
    }
    NUV_TRY_ASSIGN(auto cert, getTLSCertificate(certURL, keyURL));
    TLSConfig cfg;
    cfg.side = TLSConfig::Side::Server;
    cfg.roots = mRootCertPool;
    cfg.certificate = std::move(cert);
    cfg.requireClientCert = true;
    return cfg;
}

nuverrors::Result<TLSConfig> CryptoContext::GetServerTLSConfig(std::string_view certURL, std::string_view keyURL) const
{
    NUV_TRY_ASSIGN(auto cert, getTLSCertificate(certURL, keyURL));
    TLSConfig cfg;
    cfg.side = TLSConfig::Side::Server;
    cfg.certificate = std::move(cert);
    return cfg;
}

// Both maps are swapped out under their locks, so the caches are empty at once and later loads
// open fresh devices and contexts. Every device and context is closed even after a failure; only
// the first error is returned.
nuverrors::Error CryptoContext::Close()
{
    std::map<std::string, std::shared_ptr<tpmkey::Device>> devices;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<pkcs11store::Context>> contexts;
    {
        std::lock_guard lock(mMutex);
        devices.swap(mTPMDevices);
        contexts.swap(mPKCS11Ctx);
    }
    {
        std::lock_guard lock(mKeyMutex);
        mFileKeys.clear();
    }
    // The TPM devices first, then the token contexts; closing a token context
    // waits for its operations under way: not under the lock. The default
    // device is the process core's to close.
    nuverrors::Error first;
    for (auto& [name, device] : devices) {
        if (auto err = device->Close(); err && !first) {
            first = nuverrors::Wrap(err);
        }
    }
    for (auto& [key, ctx] : contexts) {
        if (auto err = ctx->Close(); err && !first) {
            first = nuverrors::Errorf("can't close PKCS#11 token {}: {}", key.second, err);
        }
    }
    return first;
}

} // namespace nuv::cryptutils
