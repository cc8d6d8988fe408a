// A SoftHSM token store in a directory of the test's own, and the objects a
// test puts into its tokens with pkcs11-tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "testing/mounts.hpp"
#include "testing/process.hpp"

namespace nuv::testing {

class SoftHSM {
public:
    // A fresh store with one initialised token (PIN "1234"); SOFTHSM2_CONF
    // names it while the object lives. Nothing, with the reason in why, when
    // SoftHSM or pkcs11-tool is missing.
    static std::unique_ptr<SoftHSM> New(std::string& why, const std::string& label = "nuv");
    ~SoftHSM();
    SoftHSM(const SoftHSM&) = delete;
    SoftHSM& operator=(const SoftHSM&) = delete;

    // The real module.
    static std::string ModulePath();
    const std::string& Label() const { return mLabel; }
    const std::string& Pin() const { return mPin; }
    const std::string& Dir() const { return mDir.Path(); }

    // Each returns "" on success, else what failed. Ids are hexadecimal ("01"); no id writes none.
    std::string InitToken(const std::string& label);
    std::string Write(const std::string& type, const std::vector<uint8_t>& der, const std::optional<std::string>& idHex,
        const std::optional<std::string>& label, const std::string& token = {});
    // The private key and, unless withPublic is false, its public key object.
    std::string ImportKey(EVP_PKEY* key, const std::optional<std::string>& idHex,
        const std::optional<std::string>& label, bool withPublic = true, const std::string& token = {});
    // A key pair made by the token: keyType as pkcs11-tool names it ("EC:prime192v1", "EC:edwards25519").
    std::string Generate(const std::string& keyType, const std::optional<std::string>& idHex,
        const std::optional<std::string>& label, const std::string& token = {});
    std::string ImportCertificate(X509* cert, const std::optional<std::string>& idHex,
        const std::optional<std::string>& label, const std::string& token = {});

private:
    explicit SoftHSM(std::string label) : mLabel(std::move(label)) {}
    std::string tool(const std::vector<std::string>& args);

    TempDir mDir;
    std::string mLabel;
    std::string mPin = "1234";
};

} // namespace nuv::testing

// Fails under CI=true, skips elsewhere, when SoftHSM can't be set up.
#define NUV_NEED_SOFTHSM(var, ...)                                                                                     \
    std::string var##Why;                                                                                              \
    auto var = ::nuv::testing::SoftHSM::New(var##Why __VA_OPT__(, ) __VA_ARGS__);                                      \
    if (!var) {                                                                                                        \
        if (::nuv::testing::InCI()) {                                                                                  \
            FAIL() << "SoftHSM: " << var##Why;                                                                         \
        }                                                                                                              \
        GTEST_SKIP() << "SoftHSM: " << var##Why;                                                                       \
    }
