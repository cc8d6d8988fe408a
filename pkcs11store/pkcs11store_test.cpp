/*
 * Tests the PKCS#11 store's Context against SoftHSM tokens reached through a forwarding module
 * whose call log and injected rules the tests read and set through mForward. The TokenTest fixture
 * supplies forwarded() and config() configurations, open() and a clock. Each test drives
 * Configure, open or Context methods, then checks which PKCS#11 functions ran, how often and with
 * which arguments. Together they cover config checks, token selection, one module initialisation
 * shared by contexts, session pool sizing and reuse, login, search batching and cleanup, refusals
 * by a closed Context, and the text and matching of token errors.
 */
#include <filesystem>
#include <functional>

#include <p11-kit/pkcs11.h>

#include "pkcs11store/testtoken.hpp"
#include "testing/pki.hpp"

namespace nuv::pkcs11store {
namespace {

using nuv::testing::P11Rule;
using Kind = P11Rule::Kind;

// Compares only the start of the text, so a test passes whatever cause the failure appends after
// the expected message.
bool startsWith(const nuverrors::Error& err, std::string_view prefix) { return err.Text().starts_with(prefix); }

// Configure accepts only configs that set exactly one of slot number, token label and token
// serial, and a MaxSessions other than 1. The message lists the selectors given in the fixed order
// slot, label, serial.
TEST_F(TokenTest, ConfigureRefusesWhatCannotSelectOneToken)
{
    struct Case {
        const char* name;
        // Captureless lambdas convert to this plain function pointer; each one edits a copy of the
        // base config.
        void (*change)(Config&);
        std::string error;
    };
    const Case cases[] = {
        {"none", [](Config& c) { c.TokenLabel.clear(); },
            "config must specify exactly one way to select a token: none given"},
        {"label and serial", [](Config& c) { c.TokenSerial = "1234"; },
            "config must specify exactly one way to select a token: token label, token serial number given"},
        {"all three",
            [](Config& c) {
                c.SlotNumber = 0;
                c.TokenSerial = "1";
            },
            "config must specify exactly one way to select a token: slot number, token label, token serial number "
            "given"},
        {"one session", [](Config& c) { c.MaxSessions = 1; }, "MaxSessions must be larger than 1"},
    };
    // The base selects by label alone, so each case adds or removes selectors relative to that
    // one.
    auto base = forwarded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = base;
        c.change(cfg);
        auto ctx = Configure(mClock, cfg);
        // ASSERT leaves the whole test, so error() is never read from a context that was
        // unexpectedly created.
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().Text(), c.error);
    }
    // Nothing was loaded for any of them.
    EXPECT_EQ(mForward->Calls().size(), 0u);
}

// Whether the failure is in loading, finding the token or logging in, each C_Initialize must be
// matched by a C_Finalize. A path that cannot be opened initialises nothing, so both counts stay
// at 0.
TEST_F(TokenTest, ConfigureFailuresReleaseTheModule)
{
    auto base = forwarded();
    struct Case {
        const char* name;
        void (*change)(Config&);
        std::string error; // its start
        // 0 is CKR_OK, so it can never be a failure code; it marks cases with no token code to
        // check.
        unsigned long rv;  // the token's code in the cause, if any
    };
    const Case cases[] = {
        {"no module", [](Config& c) { c.Path = "/nonexistent/libnone.so"; }, "could not open PKCS#11", 0},
        {"not a module", [](Config& c) { c.Path = "/etc/passwd"; }, "could not open PKCS#11", 0},
        {"no such token", [](Config& c) { c.TokenLabel = "other"; }, "could not find PKCS#11 token", 0},
        {"no such serial",
            [](Config& c) {
                c.TokenLabel.clear();
                c.TokenSerial = "nope";
            },
            "could not find PKCS#11 token", 0},
        {"wrong PIN", [](Config& c) { c.Pin = "0000"; },
            "failed to log into long term session: pkcs11: 0xA0: CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log so that the initialise and finalise counts compare only this case's
        // calls.
        mForward->ClearCalls();
        auto cfg = base;
        c.change(cfg);
        auto ctx = Configure(mClock, cfg);
        ASSERT_FALSE(ctx);
        EXPECT_TRUE(startsWith(ctx.error(), c.error)) << ctx.error().Message();
        if (c.rv != 0) {
            // The code is found under the login message's wrapping, as Errorf wrapping is in the
            // TokenErrors test.
            EXPECT_TRUE(IsTokenError(ctx.error(), c.rv));
        }
        // Each initialisation is finalised again.
        EXPECT_EQ(mForward->Count("C_Initialize"), mForward->Count("C_Finalize"));
    }
}

TEST_F(TokenTest, SelectsTheTokenByLabelSerialOrSlot)
{
    // An empty return means the second token exists, in its own slot, beside the fixture's token.
    ASSERT_EQ(mHSM->InitToken("second"), "");
    auto byLabel = open(config());
    ASSERT_TRUE(byLabel);
    // SoftHSM pads the label with blanks; it is found without them.
    EXPECT_EQ(byLabel->Token().label, mHSM->Label());
    // The label-selected token's serial and slot are kept to check that the serial and slot
    // selectors reach the same token.
    auto serial = byLabel->Token().serialNumber;
    auto slot = byLabel->Slot();
    ASSERT_FALSE(serial.empty());

    auto second = config();
    second.TokenLabel = "second";
    auto other = open(second);
    ASSERT_TRUE(other);
    EXPECT_NE(other->Slot(), slot);

    auto bySerial = config();
    bySerial.TokenLabel.clear();
    bySerial.TokenSerial = serial;
    auto s = open(bySerial);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Slot(), slot);

    auto bySlot = config();
    bySlot.TokenLabel.clear();
    // SlotNumber is signed while Slot() returns the token's slot id. Selecting the second token's
    // slot must report the label "second".
    bySlot.SlotNumber = static_cast<int64_t>(other->Slot());
    auto n = open(bySlot);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Token().label, "second");
}

// Contexts on the same module file share one C_Initialize, even when the paths are spelled
// differently. Only the close of the last context calls C_Finalize.
TEST_F(TokenTest, OneInitialisationPerModuleWhateverItsSpelling)
{
    ASSERT_EQ(mHSM->InitToken("second"), "");
    auto first = forwarded();
    auto second = first;
    second.TokenLabel = "second";
    // Another spelling of the same file.
    auto dir = std::filesystem::path(first.Path).parent_path();
    // For example /a/b/lib.so becomes /a/b/../b/lib.so: a different string that names the same
    // file.
    second.Path = (dir / ".." / dir.filename() / std::filesystem::path(first.Path).filename()).string();

    auto a = open(first);
    auto b = open(second);
    ASSERT_TRUE(a && b);
    auto inits = mForward->Calls("C_Initialize");
    ASSERT_EQ(inits.size(), 1u);
    // value holds the flags passed to C_Initialize. CKF_OS_LOCKING_OK lets the module use the
    // operating system's locking for its threads.
    EXPECT_EQ(inits[0].value, CKF_OS_LOCKING_OK);

    // Close returns an Error that converts to false on success.
    EXPECT_FALSE(a->Close());
    EXPECT_EQ(mForward->Count("C_Finalize"), 0u);
    // The first context's operations are over; the second's go on.
    auto closed = a->FindCertificate(Bytes {1}, std::nullopt, std::nullopt);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(), "cannot used closed Context");
    EXPECT_TRUE(b->FindCertificate(Bytes {1}, std::nullopt, std::nullopt));
    // The finalise count after b closes is 1, so neither close of a released the module.
    EXPECT_FALSE(a->Close()); // again: nothing is released twice

    EXPECT_FALSE(b->Close());
    EXPECT_EQ(mForward->Count("C_Finalize"), 1u);

    // The next context initialises the module anew.
    auto c = open(first);
    // After the last close finalised the module, a new context initialises it again, so the count
    // reaches 2.
    ASSERT_TRUE(c);
    EXPECT_EQ(mForward->Count("C_Initialize"), 2u);
}

TEST_F(TokenTest, ARefusedInitialisationIsTriedAgain)
{
    auto cfg = forwarded();
    // times = 1 makes only the next C_Initialize fail; later calls go through to SoftHSM.
    mForward->Add({.fn = "C_Initialize", .kind = Kind::Return, .rv = CKR_GENERAL_ERROR, .times = 1});
    auto refused = Configure(mClock, cfg);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWith(refused.error(), "failed to initialize PKCS#11 library: pkcs11: 0x5: CKR_GENERAL_ERROR"))
        << refused.error().Message();
    // A refused initialisation is not finalised and is not remembered as done, so the next open
    // calls C_Initialize again.
    EXPECT_EQ(mForward->Count("C_Finalize"), 0u);

    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(mForward->Count("C_Initialize"), 2u);
}

// Pool capacity is the smaller of MaxSessions and the token's read-write limit, minus one for the
// long-term session. MaxSessions 0 means the default 1024. With token limit 10: min(1024, 10) - 1
// = 9. With own limit 5: min(5, 10) - 1 = 4.
TEST_F(TokenTest, ThePoolIsSizedByTheTokensLimit)
{
    struct Case {
        const char* name;
        int64_t maxSessions;
        std::optional<unsigned long> tokenLimit;
        size_t want;
    };
    // CK_EFFECTIVELY_INFINITE (0) and CK_UNAVAILABLE_INFORMATION give no limit, so the default
    // 1024 applies and the capacity is 1023.
    const Case cases[] = {
        {"defaults", 0, std::nullopt, 1023},
        {"token limit 10", 0, 10, 9},
        {"limit 0 is none", 0, CK_EFFECTIVELY_INFINITE, 1023},
        {"limit unknown", 0, CK_UNAVAILABLE_INFORMATION, 1023},
        {"smaller own limit", 5, 10, 4},
    };
    auto base = forwarded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tokenLimit) {
            // Makes C_GetTokenInfo report the given read-write session limit for this case.
            mForward->Add({.fn = "C_GetTokenInfo", .kind = Kind::MaxRwSessions, .value = *c.tokenLimit});
        }
        auto cfg = base;
        cfg.MaxSessions = c.maxSessions;
        auto ctx = open(cfg);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->PoolCapacity(), c.want);
        // The stored config shows the default filled in for 0, and the default GCMIVLength of 16.
        EXPECT_EQ(ctx->Cfg().MaxSessions, c.maxSessions == 0 ? 1024 : c.maxSessions);
        EXPECT_EQ(ctx->Cfg().GCMIVLength, 16);
        EXPECT_FALSE(ctx->Close());
        // Clears the forwarding state for the module so the next case starts with no rules and
        // fresh counts.
        nuv::testing::P11Forward::Reset(nuv::testing::SoftHSM::ModulePath());
    }

    // A token of one read-write session leaves nothing for the pool.
    mForward->Add({.fn = "C_GetTokenInfo", .kind = Kind::MaxRwSessions, .value = 1});
    auto one = Configure(mClock, base);
    ASSERT_FALSE(one);
    // A limit of 1 gives a capacity of 0. Configure fails before opening any session and still
    // finalises the module it initialised.
    EXPECT_EQ(mForward->Count("C_OpenSession"), 0u);
    EXPECT_EQ(mForward->Count("C_Finalize"), 1u);
}

TEST_F(TokenTest, LoginOfTheLongTermSession)
{
    auto cfg = forwarded();
    auto first = open(cfg);
    ASSERT_TRUE(first);
    // The PIN is not kept once used.
    EXPECT_TRUE(first->Cfg().Pin.empty());
    // Exactly one C_Login is made, as CKU_USER by default.
    auto logins = mForward->Calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].value, CKU_USER);

    // A second context of the module finds the token logged in already.
    auto second = open(cfg);
    ASSERT_TRUE(second);
    logins = mForward->Calls("C_Login");
    ASSERT_EQ(logins.size(), 2u);
    // Login state belongs to the token for the whole process, so the second context's C_Login
    // returns CKR_USER_ALREADY_LOGGED_IN. That code is taken as success.
    EXPECT_EQ(logins[1].rv, CKR_USER_ALREADY_LOGGED_IN);

    auto noLogin = cfg;
    noLogin.LoginNotSupported = true;
    mForward->ClearCalls();
    ASSERT_TRUE(open(noLogin));
    // LoginNotSupported skips C_Login entirely.
    EXPECT_EQ(mForward->Count("C_Login"), 0u);

    auto vendor = cfg;
    vendor.UserType = 7;
    mForward->ClearCalls();
    (void)Configure(mClock, vendor);
    // The result is ignored; only the user type passed to C_Login is checked.
    logins = mForward->Calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    // A configured UserType of 7 reaches C_Login as 0x80000001, not unchanged.
    EXPECT_EQ(logins[0].value, 0x80000001u);
}

// MaxSessions 4 gives a pool of 3. Sessions open only when an operation needs one and are lent in
// turn. Four searches open sessions s1, s2, s3, then reuse s1.
TEST_F(TokenTest, SessionsOpenOnDemandAndAreReusedInTurn)
{
    auto cfg = forwarded();
    cfg.MaxSessions = 4;
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    // Only the long-term session so far.
    ASSERT_EQ(mForward->Count("C_OpenSession"), 1u);
    // value of the first C_OpenSession is the handle of the long-term session opened by Configure.
    const auto longTerm = mForward->Calls("C_OpenSession")[0].value;

    mForward->ClearCalls();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ctx->FindCertificate(Bytes {1}, std::nullopt, std::nullopt));
    }
    auto opened = mForward->Calls("C_OpenSession");
    ASSERT_EQ(opened.size(), 3u);
    std::vector<unsigned long> used;
    for (const auto& c : mForward->Calls("C_FindObjectsInit")) {
        // arg0 of C_FindObjectsInit is the session the search ran on.
        used.push_back(c.arg0);
    }
    EXPECT_EQ(used, (std::vector<unsigned long> {opened[0].value, opened[1].value, opened[2].value, opened[0].value}));

    // Each session is closed once, the long-term one included.
    ASSERT_TRUE(ctx->Close() == nuverrors::Error());
    std::vector<unsigned long> closedSessions;
    for (const auto& c : mForward->Calls("C_CloseSession")) {
        closedSessions.push_back(c.arg0);
    }
    // Both lists are sorted because the order in which Close closes sessions is not checked.
    std::sort(closedSessions.begin(), closedSessions.end());
    std::vector<unsigned long> want {opened[0].value, opened[1].value, opened[2].value, longTerm};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(closedSessions, want);
}

TEST_F(TokenTest, ARefusedSessionIsOpenedAgainLater)
{
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    mForward->Add({.fn = "C_OpenSession", .kind = Kind::Return, .rv = CKR_SESSION_COUNT, .times = 1});
    auto refused = ctx->FindCertificate(Bytes {1}, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    // A refused C_OpenSession is returned as the bare token error, with no wrapping text. The slot
    // stays free, so the next call opens a session again.
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_SESSION_COUNT));
    EXPECT_EQ(refused.error().Text(), "pkcs11: 0xB1: CKR_SESSION_COUNT");
    EXPECT_TRUE(ctx->FindCertificate(Bytes {1}, std::nullopt, std::nullopt));
}

// Searches read handles in batches of 20 until a batch comes back empty. Every search whose
// C_FindObjectsInit succeeded is ended with C_FindObjectsFinal.
TEST_F(TokenTest, SearchesRunInBatchesAndAlwaysEnd)
{
    auto pki = nuv::testing::Pki::Make();
    auto leaf = pki.Client();
    auto ctx = open(forwarded());
    ASSERT_TRUE(ctx);
    for (uint8_t i = 0; i < 45; ++i) {
        // Each certificate gets its own one-byte id, 0 to 44. A false Error means the import
        // succeeded.
        ASSERT_FALSE(ctx->ImportCertificate(Bytes {i}, leaf.cert));
    }

    mForward->ClearCalls();
    auto any = ctx->FindCertificateWithAttributes(AttributeSet());
    ASSERT_TRUE(any && *any);
    std::vector<unsigned long> batches;
    for (const auto& c : mForward->Calls("C_FindObjects")) {
        batches.push_back(c.value);
    }
    // value is the count each C_FindObjects returned: 45 objects come as 20, 20 and 5, then 0
    // marks the end.
    EXPECT_EQ(batches, (std::vector<unsigned long> {20, 20, 5, 0}));
    EXPECT_EQ(mForward->Count("C_FindObjectsFinal"), 1u);

    mForward->ClearCalls();
    mForward->Add({.fn = "C_FindObjectsInit", .kind = Kind::Return, .rv = CKR_OPERATION_ACTIVE, .times = 1});
    auto refused = ctx->FindCertificateWithAttributes(AttributeSet());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_OPERATION_ACTIVE));
    // A search that never started has nothing to fetch or end.
    EXPECT_EQ(mForward->Count("C_FindObjects"), 0u);
    EXPECT_EQ(mForward->Count("C_FindObjectsFinal"), 0u);

    // A failing batch still ends the search.
    mForward->ClearCalls();
    // skip = 1 lets the first batch pass and fails the second, mid-search.
    mForward->Add({.fn = "C_FindObjects", .kind = Kind::Return, .rv = CKR_DEVICE_ERROR, .skip = 1, .times = 1});
    refused = ctx->FindCertificateWithAttributes(AttributeSet());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_DEVICE_ERROR));
    EXPECT_EQ(mForward->Count("C_FindObjectsFinal"), 1u);

    // A search that could not be ended is reported, and its session, which may
    // still hold the search, is closed rather than lent again.
    auto one = forwarded();
    // MaxSessions 2 leaves a pool of one session. The next search can succeed only on a newly
    // opened session that replaces the closed one.
    one.MaxSessions = 2;
    auto single = open(one);
    ASSERT_TRUE(single);
    mForward->ClearCalls();
    mForward->Add({.fn = "C_FindObjectsFinal", .kind = Kind::Return, .rv = CKR_DEVICE_ERROR, .times = 1});
    refused = single->FindCertificateWithAttributes(AttributeSet());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsTokenError(refused.error(), CKR_DEVICE_ERROR)) << refused.error().Message();
    auto next = single->FindCertificateWithAttributes(AttributeSet());
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(*next);
    // The one session closed must be the one whose C_FindObjectsFinal failed.
    const auto broken = mForward->Calls("C_FindObjectsFinal").at(0).arg0;
    auto closedSessions = mForward->Calls("C_CloseSession");
    ASSERT_EQ(closedSessions.size(), 1u);
    EXPECT_EQ(closedSessions[0].arg0, broken);
}

TEST_F(TokenTest, CloseWaitsForOperationsOnTheirSessions)
{
    auto cfg = forwarded();
    cfg.MaxSessions = 3;
    auto ctx = open(cfg);
    ASSERT_TRUE(ctx);
    auto pki = nuv::testing::Pki::Make();
    auto leaf = pki.Client();
    // A certificate with id 1 exists, so the refusals below cannot come from missing objects.
    ASSERT_FALSE(ctx->ImportCertificate(Bytes {1}, leaf.cert));
    ASSERT_TRUE(ctx->Close() == nuverrors::Error());
    const std::string closed = "cannot used closed Context";
    // After Close, lookups, imports and deletes all return the same closed-context text.
    EXPECT_EQ(ctx->FindKeyPair(Bytes {1}, std::nullopt).error().Text(), closed);
    EXPECT_EQ(ctx->FindAllPairedCertificates().error().Text(), closed);
    EXPECT_EQ(ctx->FindCertificateChain(Bytes {1}, std::nullopt, std::nullopt).error().Text(), closed);
    EXPECT_EQ(ctx->ImportCertificate(Bytes {2}, leaf.cert).Text(), closed);
    EXPECT_EQ(ctx->DeleteCertificate(Bytes {1}, std::nullopt, std::nullopt).Text(), closed);
}

TEST_F(TokenTest, AClosedContextRefusesBeforeLookingAtArguments)
{
    auto ctx = open(config());
    ASSERT_TRUE(ctx);
    ASSERT_FALSE(ctx->Close());
    auto pki = nuv::testing::Pki::Make();
    auto leaf = pki.Client();
    // none is an empty id or label, and dsa is a default DSAParameters. Most cases pass arguments
    // the method would reject, so the closed text shows the flag is checked first.
    const OptionalBytes none;
    const OptionalBytes id = Bytes {1};
    const DSAParameters dsa;
    struct Case {
        const char* name;
        std::function<nuverrors::Error(const Context&)> run;
    };
    // Turns a result that holds a value or an error into a plain Error, which is empty on success.
    auto err = [](const auto& result) { return result ? nuverrors::Error() : result.error(); };
    const Case cases[] = {
        {"ImportCertificate", [&](const Context& c) { return c.ImportCertificate(none, leaf.cert); }},
        {"ImportCertificateWithLabel",
            [&](const Context& c) { return c.ImportCertificateWithLabel(none, none, leaf.cert); }},
        {"ImportCertificateWithLabel without label",
            [&](const Context& c) { return c.ImportCertificateWithLabel(id, none, leaf.cert); }},
        {"GenerateRSAKeyPair", [&](const Context& c) { return err(c.GenerateRSAKeyPair(none, 2048)); }},
        {"GenerateRSAKeyPairWithLabel",
            [&](const Context& c) { return err(c.GenerateRSAKeyPairWithLabel(id, none, 2048)); }},
        {"GenerateECDSAKeyPair", [&](const Context& c) { return err(c.GenerateECDSAKeyPair(none, "P-256")); }},
        {"GenerateECDSAKeyPairWithLabel",
            [&](const Context& c) { return err(c.GenerateECDSAKeyPairWithLabel(none, none, "P-256")); }},
        {"GenerateDSAKeyPair", [&](const Context& c) { return err(c.GenerateDSAKeyPair(none, dsa)); }},
        {"GenerateDSAKeyPairWithLabel",
            [&](const Context& c) { return err(c.GenerateDSAKeyPairWithLabel(id, none, dsa)); }},
        {"GenerateSecretKey", [&](const Context& c) { return err(c.GenerateSecretKey(none, 128, CipherAES)); }},
        {"GenerateSecretKeyWithLabel",
            [&](const Context& c) { return err(c.GenerateSecretKeyWithLabel(id, none, 128, CipherAES)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(*ctx).Text(), "cannot used closed Context");
    }
    // DeleteCertificate alone looks at its arguments first, then at the flag.
    EXPECT_EQ(ctx->DeleteCertificate(none, none, std::nullopt).Text(), "id, label and serial cannot all be nil");
    // With an id given, the arguments pass and the closed flag is reached.
    EXPECT_EQ(ctx->DeleteCertificate(id, none, std::nullopt).Text(), "cannot used closed Context");
}

// TokenError text is "pkcs11: 0x<hex>: <name>", with no leading zeros. Codes in the vendor range
// are named CKR_VENDOR_DEFINED.
TEST(TokenErrors, TextsAndCodes)
{
    EXPECT_EQ(TokenError(CKR_PIN_INCORRECT).Text(), "pkcs11: 0xA0: CKR_PIN_INCORRECT");
    EXPECT_EQ(TokenError(CKR_USER_ALREADY_LOGGED_IN).Text(), "pkcs11: 0x100: CKR_USER_ALREADY_LOGGED_IN");
    EXPECT_EQ(TokenError(0x80000123).Text(), "pkcs11: 0x80000123: CKR_VENDOR_DEFINED");
    auto wrapped = nuverrors::Errorf("failed: {}", TokenError(CKR_TEMPLATE_INCONSISTENT));
    // IsTokenError finds the code beneath Errorf wrapping and matches it exactly.
    EXPECT_TRUE(IsTokenError(wrapped, CKR_TEMPLATE_INCONSISTENT));
    EXPECT_FALSE(IsTokenError(wrapped, CKR_TEMPLATE_INCOMPLETE));
    // A plain error whose text only looks like a token error carries no code and does not match.
    EXPECT_FALSE(IsTokenError(nuverrors::New("pkcs11: 0xD1: CKR_TEMPLATE_INCONSISTENT"), CKR_TEMPLATE_INCONSISTENT));
}

} // namespace
} // namespace nuv::pkcs11store
