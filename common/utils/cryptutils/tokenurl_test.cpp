// pkcs11 URLs against a SoftHSM token.
#include <filesystem>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "testing/crypto.hpp"
#include "testing/pki.hpp"
#include "testing/softhsm.hpp"
#include "testing/tlspeer.hpp"

namespace nuv::cryptutils {
namespace {

namespace fs = std::filesystem;
using nuv::testing::Digest;
using nuv::testing::Verifies;

// Every test gets a new SoftHSM token, PKI and context in SetUp, so state such as a configured
// token or a closed context does not carry over from one test to the next.
class TokenURLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NUV_NEED_SOFTHSM(hsm);
        mHSM = std::move(hsm);
        mPki = std::make_unique<testing::Pki>(testing::Pki::Make());
        mRSA = mPki->Leaf({.commonName = "online", .key = testing::KeyKind::RSA});
        mEC = mPki->Leaf({.commonName = "ec"});
        // URL ids are taken byte for byte: "01" is 30 31.
        ASSERT_EQ(mHSM->ImportKey(mRSA.key.get(), "3031", "online"), "");
        ASSERT_EQ(mHSM->ImportCertificate(mRSA.cert.get(), "3031", "online"), "");
        ASSERT_EQ(mHSM->ImportKey(mEC.key.get(), "3032", "ec"), "");
        ASSERT_EQ(mHSM->ImportCertificate(mEC.cert.get(), "3032", "ec"), "");
        // The issuing and root certificates are on the token too, under their own ids, so chain
        // loading can find them there; ChainsAndKeysFromTheToken expects three certificates.
        ASSERT_EQ(mHSM->ImportCertificate(mPki->Issuing().Self().cert.get(), "11", "issuing"), "");
        ASSERT_EQ(mHSM->ImportCertificate(mPki->Root().Self().cert.get(), "12", "root"), "");
        // mCtx has no CA pool and no default module, so each URL must name its module-path.
        mCtx = context({});
    }

    // Modules of this test's own user pass as root's do: the test may run as anyone.
    std::unique_ptr<CryptoContext> context(Options opts)
    {
        // Setting moduleOwner to the current user lets a module owned by the test's user pass the
        // ownership checks that otherwise require root.
        opts.moduleOwner = ::getuid();
        auto ctx = NewCryptoContext("", std::move(opts));
        EXPECT_TRUE(ctx) << ctx.error().Message();
        return ctx ? std::move(*ctx) : nullptr;
    }

    // Leaving module as nullopt drops module-path from the URL, so the context's default
    // pkcs11Library has to serve it.
    std::string url(const std::string& object, const std::string& id, const std::string& pin = "1234",
        const std::optional<std::string>& module = testing::SoftHSM::ModulePath()) const
    {
        std::string out = "pkcs11:token=" + mHSM->Label() + ";object=" + object + ";id=" + id + "?pin-value=" + pin;
        if (module) {
            out += "&module-path=" + *module;
        }
        return out;
    }

    std::unique_ptr<testing::SoftHSM> mHSM;
    std::unique_ptr<testing::Pki> mPki;
    testing::Identity mRSA;
    testing::Identity mEC;
    std::unique_ptr<CryptoContext> mCtx;
};

TEST_F(TokenURLTest, ChainsAndKeysFromTheToken)
{
    auto chain = mCtx->LoadCertificateByURL(url("online", "01"));
    ASSERT_TRUE(chain) << chain.error().Message();
    // The chain is expected leaf first, then the issuing CA, then the root.
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ(X509_cmp(chain->at(0).get(), mRSA.cert.get()), 0);
    EXPECT_EQ(X509_cmp(chain->at(1).get(), mPki->Issuing().Self().cert.get()), 0);
    EXPECT_EQ(X509_cmp(chain->at(2).get(), mPki->Root().Self().cert.get()), 0);

    auto rsa = mCtx->LoadPrivateKeyByURL(url("online", "01"));
    ASSERT_TRUE(rsa) << rsa.error().Message();
    EXPECT_FALSE(rsa->isFileKey);
    auto pub = rsa->key->Public();
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), mRSA.key.get()), 1);
    auto digest = Digest(EVP_sha256(), "handshake");
    // Both paddings are tried with the default hash, and each signature is verified against the
    // public key read from the token.
    for (bool pss : {false, true}) {
        SignOptions opts;
        opts.padding = pss ? SignOptions::Padding::PSS : SignOptions::Padding::PKCS1v15;
        auto sig = rsa->key->Sign(digest, opts);
        ASSERT_TRUE(sig) << sig.error().Message();
        EXPECT_TRUE(Verifies(pub.get(), digest, *sig, opts));
    }
    auto* decrypter = rsa->key->AsDecrypter();
    ASSERT_NE(decrypter, nullptr);
    auto secret = testing::RandomBytes(32);
    // The decryption options must match the encryption's padding, OAEP with SHA-1 and an empty
    // label, or the token cannot recover the secret.
    auto plain = decrypter->Decrypt(
        testing::RSAEncrypt(pub.get(), secret, testing::RSAPadding::OAEPSHA1), OAEPOptions {Hash::SHA1, {}});
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, secret);
    // TLS takes token keys through the key provider.
    auto tls = rsa->key->TLSKey();
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_TRUE(IsSignerKey(tls->get()));

    auto ec = mCtx->LoadPrivateKeyByURL(url("ec", "02"));
    ASSERT_TRUE(ec) << ec.error().Message();
    EXPECT_EQ(ec->key->AsDecrypter(), nullptr);
    // Signing with default options is verified as SHA-256, the digest the signature was made over.
    auto sig = ec->key->Sign(digest, {});
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(Verifies(ec->key->Public().get(), EVP_sha256(), digest, *sig));
}

// The server identity comes from files and each client identity from the token, covering one RSA
// and one EC key.
TEST_F(TokenURLTest, TokenKeysInMutualTLSHandshakes)
{
    testing::TempDir dir;
    testing::WriteFile(dir / "ca.pem", mPki->CAPEM());
    auto ctx = NewCryptoContext(dir / "ca.pem", {.moduleOwner = ::getuid()});
    ASSERT_TRUE(ctx) << ctx.error().Message();
    auto server = mPki->Server().Write(dir.Path(), "server");
    auto serverCfg = (*ctx)->GetServerMutualTLSConfig(server.certURL, server.keyURL);
    ASSERT_TRUE(serverCfg) << serverCfg.error().Message();
    auto serverCtx = serverCfg->NewSSLContext();
    ASSERT_TRUE(serverCtx) << serverCtx.error().Message();
    testing::TLSServer peer(serverCtx->get());

    // Chain and key both from the token, as the IAM service would name them.
    size_t handshakes = 0;
    for (const auto& [object, id] : {std::pair {"online", "01"}, std::pair {"ec", "02"}}) {
        SCOPED_TRACE(object);
        auto clientCfg = (*ctx)->GetClientMutualTLSConfig(url(object, id), url(object, id));
        ASSERT_TRUE(clientCfg) << clientCfg.error().Message();
        auto clientCtx = clientCfg->NewSSLContext();
        ASSERT_TRUE(clientCtx) << clientCtx.error().Message();
        auto res = testing::TLSConnect(clientCtx->get(), peer.Port(), "localhost");
        ASSERT_TRUE(res) << res.error().Message();
        // Reaching TLSv1.3 shows the provider key signed the client's CertificateVerify through
        // the token.
        EXPECT_EQ(*res, "TLSv1.3");
        ++handshakes;
    }
    // The server must report each of the handshakes as "ok".
    EXPECT_EQ(peer.Results(handshakes), std::vector<std::string>(handshakes, "ok"));
    // Close returns an empty error on success.
    EXPECT_FALSE((*ctx)->Close());
}

TEST_F(TokenURLTest, WhatTheTokenDoesNotHold)
{
    auto chain = mCtx->LoadCertificateByURL(url("nothing", "07"));
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().Text(), "certificate chain label: nothing, id: 07 not found");
    auto key = mCtx->LoadPrivateKeyByURL(url("online", "07"));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Text(), "private key label: online, id: 07 not found");
    // A missing id is an empty one, which matches nothing here.
    auto noID = mCtx->LoadPrivateKeyByURL(
        "pkcs11:token=nuv;object=online?pin-value=1234&module-path=" + testing::SoftHSM::ModulePath());
    ASSERT_FALSE(noID);
    // The double space comes from the empty id in the message template.
    EXPECT_EQ(noID.error().Text(), "private key label: online, id:  not found");
}

TEST_F(TokenURLTest, OneContextPerModuleAndToken)
{
    // A failed configuration is not kept: the next URL tries again.
    auto fresh = context({});
    auto wrong = fresh->LoadPrivateKeyByURL(url("online", "01", "9999"));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Text().starts_with(
        "can't configure PKCS#11 token nuv: failed to log into long term session: pkcs11: 0xA0: CKR_PIN_INCORRECT"))
        << wrong.error().Message();
    // The rejected PIN must not appear anywhere in the error message.
    EXPECT_EQ(wrong.error().Message().find("9999"), std::string::npos);
    ASSERT_TRUE(fresh->LoadPrivateKeyByURL(url("online", "01")));
    // Once configured, the token's context serves every URL of it, whatever their PIN.
    EXPECT_TRUE(fresh->LoadPrivateKeyByURL(url("online", "01", "9999")));

    // The default module serves URLs that name none.
    auto byDefault = context({.pkcs11Library = testing::SoftHSM::ModulePath()});
    EXPECT_TRUE(byDefault->LoadCertificateByURL(url("online", "01", "1234", std::nullopt)));

    // Close ends the token contexts; keys loaded before no longer reach the token.
    auto key = fresh->LoadPrivateKeyByURL(url("ec", "02"));
    ASSERT_TRUE(key);
    EXPECT_FALSE(fresh->Close());
    auto sig = key->key->Sign(Digest(EVP_sha256(), "late"), {});
    ASSERT_FALSE(sig);
    // A key loaded before Close still exists, but its operations fail because its token context
    // has ended.
    EXPECT_EQ(sig.error().Text(), "context is closed");
}

TEST_F(TokenURLTest, OnlyModulesOnlyRootCanChange)
{
    testing::TempDir dir;
    const auto real = testing::SoftHSM::ModulePath();
    // Each copy gets an explicit mode after copy_file, because copy_file keeps the source's
    // permissions.
    auto copy = [&](const std::string& name, mode_t mode) {
        auto path = dir / name;
        fs::copy_file(real, path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    auto groupWritable = copy("group.so", 0775);
    auto otherWritable = copy("other.so", 0757);
    auto link = dir / "link.so";
    fs::create_symlink(groupWritable, link);
    fs::create_directory(dir / "dir.so");

    // Every ownership and permission refusal ends with this same suffix after the module path.
    const std::string refused = " must be a regular file owned by root and not writable by group or others";
    struct Case {
        std::string name;
        std::string module; // as it stands in the URL
        std::string error;
    };
    std::vector<Case> cases = {
        {"relative", "libsofthsm2.so", "PKCS#11 module path libsofthsm2.so is not absolute"},
        {"group-writable", groupWritable, "PKCS#11 module " + groupWritable + refused},
        {"others-writable", otherWritable, "PKCS#11 module " + otherWritable + refused},
        {"link to a writable file", link, "PKCS#11 module " + link + refused},
        {"directory", dir / "dir.so", "PKCS#11 module " + (dir / "dir.so") + refused},
        {"NUL byte", "/usr/lib/a%00b.so", "PKCS#11 module path contains a NUL byte"},
        {"missing", dir / "none.so", "PKCS#11 module " + (dir / "none.so") + ": No such file or directory"},
    };
    // A file of another user: only root can make one here.
    if (::getuid() == 0) {
        auto foreign = copy("foreign.so", 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", foreign, "PKCS#11 module " + foreign + refused});
    } else {
        testing::CannotRun("owned by another user", "making a file of another user needs root");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = mCtx->LoadPrivateKeyByURL(url("online", "01", "1234", c.module));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.error);
    }
    // The same module through its real path loads.
    EXPECT_TRUE(mCtx->LoadPrivateKeyByURL(url("online", "01", "1234", real)));
}

TEST_F(TokenURLTest, OnlyModulesInDirectoriesOnlyRootCanChange)
{
    testing::TempDir dir;
    auto makeDir = [&](const std::string& name, mode_t mode) {
        auto path = dir / name;
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    auto place = [&](const std::string& in) {
        auto path = in + "/libsofthsm2.so";
        fs::copy_file(testing::SoftHSM::ModulePath(), path);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    };
    auto link = [&](const std::string& at, const std::string& to) {
        fs::create_symlink(to, at);
        return at;
    };
    const auto open = makeDir("open", 0777);
    const auto group = makeDir("group", 0775);
    const auto above = makeDir("above", 0757);
    // below itself is 0755, but above it is writable by others, so the refusal names above rather
    // than below.
    makeDir("above/below", 0755);
    // Like /tmp: others may add entries, but not move those of root.
    const auto sticky = makeDir("sticky", 01777);
    const auto inOpen = place(open);
    const auto inSticky = place(sticky);
    auto refused = [](const std::string& module, const std::string& directory) {
        return "PKCS#11 module " + module + ": directory " + directory
             + " must be owned by root and not writable by group or others without the sticky bit";
    };
    struct Case {
        std::string name;
        std::string module; // as it stands in the URL
        std::string error;  // empty: it loads
    };
    std::vector<Case> cases = {
        {"others may write", inOpen, refused(inOpen, open)},
        {"group may write", place(group), refused(group + "/libsofthsm2.so", group)},
        {"a directory further up", place(dir / "above/below"), refused(dir / "above/below/libsofthsm2.so", above)},
        {"sticky", inSticky, ""},
        // The loader is given the link's target: its directories count, not the link's.
        {"link to an open directory", link(dir / "toopen.so", inOpen), refused(dir / "toopen.so", open)},
        {"link in an open directory", link(open + "/tosticky.so", inSticky), ""},
    };
    // A directory of another user: only root can make one.
    if (::getuid() == 0) {
        auto foreign = makeDir("foreign", 0755);
        auto module = place(foreign);
        EXPECT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", module, refused(module, foreign)});
    } else {
        testing::CannotRun("owned by another user", "making a directory of another user needs root");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = mCtx->LoadPrivateKeyByURL(url("online", "01", "1234", c.module));
        // An empty expected error means the module must load; otherwise the load must fail with
        // exactly that text.
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().Message();
        } else if (got) {
            ADD_FAILURE() << "loaded";
        } else {
            EXPECT_EQ(got.error().Text(), c.error);
        }
    }
}

} // namespace
} // namespace nuv::cryptutils
