// What the store's tests share: a SoftHSM token per test, contexts on it, and
// the recording module in front of it. Test code only.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/sync/clock.hpp"
#include "pkcs11store/pkcs11store.hpp"
#include "testing/p11forward.hpp"
#include "testing/softhsm.hpp"

namespace nuv::pkcs11store {

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NUV_NEED_SOFTHSM(hsm);
        mHSM = std::move(hsm);
    }

    // The token of the fixture, by label, straight on SoftHSM.
    Config config() const
    {
        Config cfg;
        cfg.Path = nuv::testing::SoftHSM::ModulePath();
        cfg.TokenLabel = mHSM->Label();
        cfg.Pin = mHSM->Pin();
        return cfg;
    }

    // The same through the recording module, its calls and rules cleared.
    Config forwarded()
    {
        mForward = &nuv::testing::P11Forward::Reset(nuv::testing::SoftHSM::ModulePath());
        auto cfg = config();
        cfg.Path = nuv::testing::P11Forward::ModulePath();
        return cfg;
    }

    std::unique_ptr<Context> open(Config cfg)
    {
        auto ctx = Configure(mClock, std::move(cfg));
        EXPECT_TRUE(ctx) << ctx.error().Message();
        return ctx ? std::move(*ctx) : nullptr;
    }

    std::unique_ptr<nuv::testing::SoftHSM> mHSM;
    nuv::testing::P11Forward* mForward = nullptr;
    sync::ManualClock mClock;
};

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The value of an attribute in a template the recording module kept, or null.
inline const Bytes* valueOf(const decltype(nuv::testing::P11Call::tmpl)& tmpl, unsigned long type)
{
    for (const auto& [t, v] : tmpl) {
        if (t == type) {
            return &v;
        }
    }
    return nullptr;
}

inline bool samePublicKey(EVP_PKEY* a, EVP_PKEY* b) { return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1; }

} // namespace nuv::pkcs11store
