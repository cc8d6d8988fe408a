/*
 * Sets up a SoftHSM token store in a temporary directory and fills its tokens by running
 * softhsm2-util and pkcs11-tool as child processes. New finds the module and the tool, writes a
 * config that points the token directory into the temporary directory, exports it through
 * SOFTHSM2_CONF and initialises the first token; each later tool run gets the same config
 * explicitly. Keys and certificates from OpenSSL are encoded into DER files in the directory and
 * written into a token with pkcs11-tool. Every operation returns an empty string on success, else
 * the tool's output.
 */
#include "testing/softhsm.hpp"

#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nuv::testing {

namespace {

// Tried in order by ModulePath; the first that exists is used.
constexpr const char* cModules[] = {
    "/usr/lib/softhsm/libsofthsm2.so",
    "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so",
    "/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so",
};

// Uses the i2d convention: with *out null, encode allocates the buffer and returns its length,
// which is copied and then freed here; a length of zero or less gives no bytes.
template <class T, class F>
std::vector<uint8_t> der(T* obj, F encode)
{
    unsigned char* out = nullptr;
    int len = encode(obj, &out);
    if (len <= 0) {
        return {};
    }
    std::vector<uint8_t> bytes(out, out + len);
    OPENSSL_free(out);
    return bytes;
}

} // namespace

std::string SoftHSM::ModulePath()
{
    for (const char* path : cModules) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return {};
}

std::unique_ptr<SoftHSM> SoftHSM::New(std::string& why, const std::string& label)
{
    if (ModulePath().empty()) {
        why = "no libsofthsm2.so (package softhsm2)";
        return nullptr;
    }
    if (!std::filesystem::exists("/usr/bin/pkcs11-tool")) {
        why = "no pkcs11-tool (package opensc)";
        return nullptr;
    }
    std::unique_ptr<SoftHSM> hsm(new SoftHSM(label));
    // WriteFile creates missing parents, so this makes the tokens directory the config points at.
    WriteFile(hsm->mDir / "tokens/.keep", "");
    WriteFile(hsm->mDir / "softhsm2.conf",
        "directories.tokendir = " + hsm->mDir / "tokens" + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    ::setenv("SOFTHSM2_CONF", (hsm->mDir / "softhsm2.conf").c_str(), 1);
    if (auto err = hsm->InitToken(label); !err.empty()) {
        why = err;
        return nullptr;
    }
    return hsm;
}

SoftHSM::~SoftHSM() { ::unsetenv("SOFTHSM2_CONF"); }

std::string SoftHSM::InitToken(const std::string& label)
{
    // --free puts the token into the first free slot.
    auto res = Run("/usr/bin/softhsm2-util",
        {"--init-token", "--free", "--label", label, "--pin", mPin, "--so-pin", "5678"},
        {{"SOFTHSM2_CONF", mDir / "softhsm2.conf"}});
    return res.code == 0 ? "" : "softhsm2-util: " + res.out + res.err;
}

std::string SoftHSM::tool(const std::vector<std::string>& args)
{
    // Every run loads the module ModulePath finds and logs in with the store's PIN before the
    // caller's arguments.
    std::vector<std::string> all {"--module", ModulePath(), "--login", "--pin", mPin};
    all.insert(all.end(), args.begin(), args.end());
    auto res = Run("/usr/bin/pkcs11-tool", all, {{"SOFTHSM2_CONF", mDir / "softhsm2.conf"}});
    return res.code == 0 ? "" : "pkcs11-tool: " + res.out + res.err;
}

std::string SoftHSM::Write(const std::string& type, const std::vector<uint8_t>& bytes,
    const std::optional<std::string>& idHex, const std::optional<std::string>& label, const std::string& token)
{
    // Numbers the object files so each write gets one of its own, e.g. object1.der then
    // object2.der.
    static int counter = 0;
    auto file = mDir / ("object" + std::to_string(++counter) + ".der");
    WriteFile(file, std::string(bytes.begin(), bytes.end()));
    // An empty token selects the store's own label.
    std::vector<std::string> args {
        "--token-label", token.empty() ? mLabel : token, "--write-object", file, "--type", type};
    if (idHex) {
        args.insert(args.end(), {"--id", *idHex});
    }
    if (label) {
        args.insert(args.end(), {"--label", *label});
    }
    return tool(args);
}

std::string SoftHSM::ImportKey(EVP_PKEY* key, const std::optional<std::string>& idHex,
    const std::optional<std::string>& label, bool withPublic, const std::string& token)
{
    auto priv = der(key, [](EVP_PKEY* k, unsigned char** out) {
        // The private key goes in as PKCS#8 DER and the public one as SubjectPublicKeyInfo DER,
        // both under the same id and label.
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
        int len = i2d_PKCS8_PRIV_KEY_INFO(p8, out);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return len;
    });
    // Stops after the private key when it failed or no public object is wanted.
    if (auto err = Write("privkey", priv, idHex, label, token); !err.empty() || !withPublic) {
        return err;
    }
    return Write(
        "pubkey", der(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }), idHex, label, token);
}

std::string SoftHSM::Generate(const std::string& keyType, const std::optional<std::string>& idHex,
    const std::optional<std::string>& label, const std::string& token)
{
    std::vector<std::string> args {
        "--token-label", token.empty() ? mLabel : token, "--keypairgen", "--key-type", keyType};
    if (idHex) {
        args.insert(args.end(), {"--id", *idHex});
    }
    if (label) {
        args.insert(args.end(), {"--label", *label});
    }
    return tool(args);
}

std::string SoftHSM::ImportCertificate(X509* cert, const std::optional<std::string>& idHex,
    const std::optional<std::string>& label, const std::string& token)
{
    return Write("cert", der(cert, [](X509* c, unsigned char** out) { return i2d_X509(c, out); }), idHex, label, token);
}

} // namespace nuv::testing
