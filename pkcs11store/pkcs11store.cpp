/*
 * Loads a PKCS#11 module at run time, selects one token and logs a long-term session into it,
 * yielding the Context that owns the token's sessions. Module::New and Module::Close share a
 * process-wide reference count keyed by the module's real path, so C_Initialize runs with the
 * first open Module of a library and C_Finalize with the last close. Configure checks the Config,
 * fills its defaults, lists slots, picks the token, builds a session pool one place smaller than
 * the session count, then opens and logs in the long-term session; any failure after loading
 * unwinds through one lambda. State::withSession lends a pooled session to one step. Token return
 * values become errors whose cause is a named node from the code table.
 */
#include "pkcs11store/pkcs11store.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dlfcn.h>

#include <openssl/crypto.h>

#include "pkcs11store/internal.hpp"

namespace nuv::pkcs11store {

// Named errors, returned wrapped (as by findToken and checkOpen) so callers can match the cause
// rather than the text.
NUV_NAMED_ERROR(ErrClosedContext, "cannot used closed Context");
NUV_NAMED_ERROR(ErrTokenNotFound, "could not find PKCS#11 token");
NUV_NAMED_ERROR(ErrNoKeyID, "private key has no CKA_ID");
NUV_NAMED_ERROR(ErrNoPublicKey, "could not find public key to match private key");
NUV_NAMED_ERROR(ErrMalformedRSAKey, "malformed RSA public key");
NUV_NAMED_ERROR(ErrUnsupportedCurve, "unsupported elliptic curve");
NUV_NAMED_ERROR(ErrUnsupportedRSAOption, "unsupported RSA option value");
NUV_NAMED_ERROR(ErrNoCertificateWithKeyID, "no certificate with required subject key ID found");

namespace {

// Pairs a return value with the node that TokenError attaches as cause and IsTokenError looks for.
struct RVName {
    CK_RV rv;
    nuverrors::detail::Node node;
};

using N = nuverrors::detail::Node;

// The standard's names; each is also the named cause of the token errors with its code.
constinit const RVName cRVNames[] = {
    {0x0, N("CKR_OK")},
    {0x1, N("CKR_CANCEL")},
    {0x2, N("CKR_HOST_MEMORY")},
    {0x3, N("CKR_SLOT_ID_INVALID")},
    {0x5, N("CKR_GENERAL_ERROR")},
    {0x6, N("CKR_FUNCTION_FAILED")},
    {0x7, N("CKR_ARGUMENTS_BAD")},
    {0x8, N("CKR_NO_EVENT")},
    {0x9, N("CKR_NEED_TO_CREATE_THREADS")},
    {0xA, N("CKR_CANT_LOCK")},
    {0x10, N("CKR_ATTRIBUTE_READ_ONLY")},
    {0x11, N("CKR_ATTRIBUTE_SENSITIVE")},
    {0x12, N("CKR_ATTRIBUTE_TYPE_INVALID")},
    {0x13, N("CKR_ATTRIBUTE_VALUE_INVALID")},
    {0x1B, N("CKR_ACTION_PROHIBITED")},
    {0x20, N("CKR_DATA_INVALID")},
    {0x21, N("CKR_DATA_LEN_RANGE")},
    {0x30, N("CKR_DEVICE_ERROR")},
    {0x31, N("CKR_DEVICE_MEMORY")},
    {0x32, N("CKR_DEVICE_REMOVED")},
    {0x40, N("CKR_ENCRYPTED_DATA_INVALID")},
    {0x41, N("CKR_ENCRYPTED_DATA_LEN_RANGE")},
    {0x50, N("CKR_FUNCTION_CANCELED")},
    {0x51, N("CKR_FUNCTION_NOT_PARALLEL")},
    {0x54, N("CKR_FUNCTION_NOT_SUPPORTED")},
    {0x60, N("CKR_KEY_HANDLE_INVALID")},
    {0x62, N("CKR_KEY_SIZE_RANGE")},
    {0x63, N("CKR_KEY_TYPE_INCONSISTENT")},
    {0x64, N("CKR_KEY_NOT_NEEDED")},
    {0x65, N("CKR_KEY_CHANGED")},
    {0x66, N("CKR_KEY_NEEDED")},
    {0x67, N("CKR_KEY_INDIGESTIBLE")},
    {0x68, N("CKR_KEY_FUNCTION_NOT_PERMITTED")},
    {0x69, N("CKR_KEY_NOT_WRAPPABLE")},
    {0x6A, N("CKR_KEY_UNEXTRACTABLE")},
    {0x70, N("CKR_MECHANISM_INVALID")},
    {0x71, N("CKR_MECHANISM_PARAM_INVALID")},
    {0x82, N("CKR_OBJECT_HANDLE_INVALID")},
    {0x90, N("CKR_OPERATION_ACTIVE")},
    {0x91, N("CKR_OPERATION_NOT_INITIALIZED")},
    {0xA0, N("CKR_PIN_INCORRECT")},
    {0xA1, N("CKR_PIN_INVALID")},
    {0xA2, N("CKR_PIN_LEN_RANGE")},
    {0xA3, N("CKR_PIN_EXPIRED")},
    {0xA4, N("CKR_PIN_LOCKED")},
    {0xB0, N("CKR_SESSION_CLOSED")},
    {0xB1, N("CKR_SESSION_COUNT")},
    {0xB3, N("CKR_SESSION_HANDLE_INVALID")},
    {0xB4, N("CKR_SESSION_PARALLEL_NOT_SUPPORTED")},
    {0xB5, N("CKR_SESSION_READ_ONLY")},
    {0xB6, N("CKR_SESSION_EXISTS")},
    {0xB7, N("CKR_SESSION_READ_ONLY_EXISTS")},
    {0xB8, N("CKR_SESSION_READ_WRITE_SO_EXISTS")},
    {0xC0, N("CKR_SIGNATURE_INVALID")},
    {0xC1, N("CKR_SIGNATURE_LEN_RANGE")},
    {0xD0, N("CKR_TEMPLATE_INCOMPLETE")},
    {0xD1, N("CKR_TEMPLATE_INCONSISTENT")},
    {0xE0, N("CKR_TOKEN_NOT_PRESENT")},
    {0xE1, N("CKR_TOKEN_NOT_RECOGNIZED")},
    {0xE2, N("CKR_TOKEN_WRITE_PROTECTED")},
    {0xF0, N("CKR_UNWRAPPING_KEY_HANDLE_INVALID")},
    {0xF1, N("CKR_UNWRAPPING_KEY_SIZE_RANGE")},
    {0xF2, N("CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT")},
    {0x100, N("CKR_USER_ALREADY_LOGGED_IN")},
    {0x101, N("CKR_USER_NOT_LOGGED_IN")},
    {0x102, N("CKR_USER_PIN_NOT_INITIALIZED")},
    {0x103, N("CKR_USER_TYPE_INVALID")},
    {0x104, N("CKR_USER_ANOTHER_ALREADY_LOGGED_IN")},
    {0x105, N("CKR_USER_TOO_MANY_TYPES")},
    {0x110, N("CKR_WRAPPED_KEY_INVALID")},
    {0x112, N("CKR_WRAPPED_KEY_LEN_RANGE")},
    {0x113, N("CKR_WRAPPING_KEY_HANDLE_INVALID")},
    {0x114, N("CKR_WRAPPING_KEY_SIZE_RANGE")},
    {0x115, N("CKR_WRAPPING_KEY_TYPE_INCONSISTENT")},
    {0x120, N("CKR_RANDOM_SEED_NOT_SUPPORTED")},
    {0x121, N("CKR_RANDOM_NO_RNG")},
    {0x130, N("CKR_DOMAIN_PARAMS_INVALID")},
    {0x140, N("CKR_CURVE_NOT_SUPPORTED")},
    {0x150, N("CKR_BUFFER_TOO_SMALL")},
    {0x160, N("CKR_SAVED_STATE_INVALID")},
    {0x170, N("CKR_INFORMATION_SENSITIVE")},
    {0x180, N("CKR_STATE_UNSAVEABLE")},
    {0x190, N("CKR_CRYPTOKI_NOT_INITIALIZED")},
    {0x191, N("CKR_CRYPTOKI_ALREADY_INITIALIZED")},
    {0x1A0, N("CKR_MUTEX_BAD")},
    {0x1A1, N("CKR_MUTEX_NOT_LOCKED")},
    {0x1B0, N("CKR_NEW_PIN_MODE")},
    {0x1B1, N("CKR_NEXT_OTP")},
    {0x1B5, N("CKR_EXCEEDED_MAX_ITERATIONS")},
    {0x1B6, N("CKR_FIPS_SELF_TEST_FAILED")},
    {0x1B7, N("CKR_LIBRARY_LOAD_FAILED")},
    {0x1B8, N("CKR_PIN_TOO_WEAK")},
    {0x1B9, N("CKR_PUBLIC_KEY_INVALID")},
    {0x200, N("CKR_FUNCTION_REJECTED")},
    {0x80000000, N("CKR_VENDOR_DEFINED")},
};

// Linear search; codes absent from the table, including vendor codes other than exactly
// 0x80000000, give nullptr.
const RVName* findRV(CK_RV rv)
{
    for (const auto& entry : cRVNames) {
        if (entry.rv == rv) {
            return &entry;
        }
    }
    return nullptr;
}

// The process-wide module table: open module contexts per real path. Its lock
// is held across loading, C_Initialize and C_Finalize, so that no two
// contexts of one module initialise or finalise it at the same time.
struct ModuleTable {
    std::mutex mutex;
    // Live Modules per real path. operator[] creates an entry at 0 for a new path; entries are
    // never erased.
    std::map<std::string, int> refCounts;
};

// A function-local static, so the table is built on first use and its initialisation is
// thread-safe.
ModuleTable& modules()
{
    static ModuleTable table;
    return table;
}

// Every session, pooled or long-term, is opened serial and read-write, which is why the read-write
// session limit is the one that counts.
constexpr CK_FLAGS cSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// Passed to C_Login whenever UserType is anything but 1.
constexpr CK_USER_TYPE cVendorUserType = 0x80000001;
constexpr int64_t cDefaultMaxSessions = 1024;
constexpr int64_t cDefaultGCMIVLength = 16;

// Token info text fields are fixed-length, blank-padded and not NUL-terminated. For an all-blank
// field find_last_not_of gives npos, npos + 1 wraps to 0 and the whole string is erased.
std::string trimmed(const unsigned char* text, size_t len)
{
    std::string out(reinterpret_cast<const char*>(text), len);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

TokenInfo tokenInfo(const CK_TOKEN_INFO& info)
{
    TokenInfo out;
    out.label = trimmed(info.label, sizeof(info.label));
    out.manufacturerID = trimmed(info.manufacturerID, sizeof(info.manufacturerID));
    out.model = trimmed(info.model, sizeof(info.model));
    out.serialNumber = trimmed(info.serialNumber, sizeof(info.serialNumber));
    out.flags = info.flags;
    out.maxSessionCount = info.ulMaxSessionCount;
    out.maxRwSessionCount = info.ulMaxRwSessionCount;
    out.utcTime = trimmed(info.utcTime, sizeof(info.utcTime));
    return out;
}

// Returns an empty error when exactly one selector is set. A present SlotNumber counts even if it
// is zero or negative. With label and serial both set the text ends "token label, token serial
// number given".
nuverrors::Error selectionError(const Config& cfg)
{
    std::vector<std::string_view> ways;
    if (cfg.SlotNumber) {
        ways.emplace_back("slot number");
    }
    if (!cfg.TokenLabel.empty()) {
        ways.emplace_back("token label");
    }
    if (!cfg.TokenSerial.empty()) {
        ways.emplace_back("token serial number");
    }
    if (ways.empty()) {
        return nuverrors::New("config must specify exactly one way to select a token: none given");
    }
    if (ways.size() > 1) {
        std::string names;
        for (auto w : ways) {
            names += names.empty() ? "" : ", ";
            names += w;
        }
        return nuverrors::Errorf("config must specify exactly one way to select a token: {} given", names);
    }
    return {};
}

struct FoundToken {
    CK_SLOT_ID slot = 0;
    TokenInfo info;
};

// Returns the first slot, in list order, matching any criterion. The non-empty checks stop an
// unset label or serial from matching a token whose field is blank. A negative slot number never
// matches. A failing C_GetTokenInfo on any slot ends the whole search.
nuverrors::Result<FoundToken> findToken(CK_FUNCTION_LIST* f, const std::vector<CK_SLOT_ID>& slots,
    const std::string& serial, const std::string& label, const std::optional<int64_t>& slotNumber)
{
    for (auto slot : slots) {
        CK_TOKEN_INFO raw {};
        if (auto rv = f->C_GetTokenInfo(slot, &raw); rv != CKR_OK) {
            return TokenError(rv);
        }
        auto info = tokenInfo(raw);
        if ((slotNumber && static_cast<CK_SLOT_ID>(*slotNumber) == slot && *slotNumber >= 0)
            || (!info.serialNumber.empty() && info.serialNumber == serial)
            || (!info.label.empty() && info.label == label)) {
            return FoundToken {slot, std::move(info)};
        }
    }
    return nuverrors::Wrap(ErrTokenNotFound);
}

nuverrors::Result<std::vector<CK_SLOT_ID>> slotList(CK_FUNCTION_LIST* f)
{
    // The list may grow between the two calls.
    for (;;) {
        CK_ULONG count = 0;
        // Size query: CK_TRUE limits the list to slots with a token present.
        if (auto rv = f->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
            return TokenError(rv);
        }
        std::vector<CK_SLOT_ID> slots(count);
        auto rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        // A token was inserted between the two calls; start over with a fresh count.
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;
        }
        if (rv != CKR_OK) {
            return TokenError(rv);
        }
        // The second call may report fewer slots than the first.
        slots.resize(count);
        return slots;
    }
}

// The session count of the token: MaxSessions, or the token's read-write
// limit where that is known and smaller.
int64_t sessionCount(int64_t maxSessions, CK_ULONG tokenLimit)
{
    // These sentinels mean the token gives no usable limit, so MaxSessions stands alone.
    if (tokenLimit == CK_EFFECTIVELY_INFINITE || tokenLimit == CK_UNAVAILABLE_INFORMATION) {
        return maxSessions;
    }
    // Clamps before the signed comparison. MaxSessions 1024 with a token limit of 10 gives 10, and
    // the pool then has 9 places.
    auto limit = tokenLimit > static_cast<CK_ULONG>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(tokenLimit);
    return std::min(maxSessions, limit);
}

void clearPin(std::string& pin)
{
    // Overwrites the bytes before clear and shrink_to_fit, so the released buffer does not keep
    // the PIN.
    OPENSSL_cleanse(pin.data(), pin.size());
    pin.clear();
    pin.shrink_to_fit();
}

} // namespace

// 0xA0 gives "pkcs11: 0xA0: CKR_PIN_INCORRECT" with that node as cause. Codes not in the table get
// only a plain word and no node, so IsTokenError cannot match them.
nuverrors::Error TokenError(unsigned long rv, std::source_location loc)
{
    if (const auto* entry = findRV(rv)) {
        return nuverrors::Errorf(loc, "pkcs11: 0x{:X}: {}", rv, nuverrors::Error(entry->node));
    }
    return nuverrors::Errorf(
        loc, "pkcs11: 0x{:X}: {}", rv, rv >= CKR_VENDOR_DEFINED ? "CKR_VENDOR_DEFINED" : "unknown");
}

bool IsTokenError(const nuverrors::Error& err, unsigned long rv)
{
    const auto* entry = findRV(rv);
    // False for any code missing from the table; otherwise true when err's chain holds that code's
    // node.
    return entry != nullptr && entry->rv == rv && nuverrors::Is(err, nuverrors::Error(entry->node));
}

namespace detail {

// The table lock is held for the whole call, so loading and C_Initialize of one library never race
// another Module.
nuverrors::Result<std::unique_ptr<Module>> Module::New(const std::string& path)
{
    auto& table = modules();
    std::lock_guard lock(table.mutex);

    // Two spellings of one library share one initialisation.
    char* real = path.find('\0') == std::string::npos ? ::realpath(path.c_str(), nullptr) : nullptr;
    // realpath fails on a missing file, and is skipped for a path holding a NUL, which c_str would
    // cut short. All three open failures give the same text.
    if (real == nullptr) {
        return nuverrors::New("could not open PKCS#11");
    }
    std::string key(real);
    std::free(real);

    // RTLD_LOCAL keeps the module's symbols out of the global namespace. Each dlopen of one path
    // is matched by exactly one dlclose, on failure here or in Close.
    void* lib = ::dlopen(key.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) {
        return nuverrors::New("could not open PKCS#11");
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr) {
        ::dlclose(lib);
        return nuverrors::New("could not open PKCS#11");
    }

    auto& count = table.refCounts[key];
    // Only the first reference initialises. On failure the count stays 0, so the next New retries
    // C_Initialize. CKF_OS_LOCKING_OK lets the library use the OS's own locks across threads.
    if (count == 0) {
        CK_C_INITIALIZE_ARGS args {};
        args.flags = CKF_OS_LOCKING_OK;
        if (auto rv = functions->C_Initialize(&args); rv != CKR_OK) {
            ::dlclose(lib);
            return nuverrors::Errorf("failed to initialize PKCS#11 library: {}", TokenError(rv));
        }
    }
    ++count;
    // The Module keeps both the path as given and the real-path key its count is filed under.
    return std::unique_ptr<Module>(new Module(path, std::move(key), lib, functions));
}

nuverrors::Error Module::Close()
{
    // Already closed: a second call, as from the destructor after an explicit Close, does nothing.
    if (mLib == nullptr) {
        return {};
    }
    auto& table = modules();
    std::lock_guard lock(table.mutex);
    auto& count = table.refCounts[mKey];
    // The last reference finalises. If C_Finalize fails, Close returns before the decrement and
    // dlclose, leaving mLib set, so a later Close tries again.
    if (count == 1) {
        if (auto rv = mFunctions->C_Finalize(nullptr); rv != CKR_OK) {
            return TokenError(rv);
        }
    }
    // Keeps the count from going below zero.
    if (count > 0) {
        --count;
    }
    ::dlclose(mLib);
    mLib = nullptr;
    mFunctions = nullptr;
    return {};
}

// Errors are dropped here; call Close to see them.
Module::~Module() { (void)Close(); }

nuverrors::Error State::withSession(const std::function<nuverrors::Error(Session&)>& step)
{
    // Fails when no session can be had from the pool.
    NUV_TRY_ASSIGN(auto lease, pool->Get());
    Session s {module->F(), lease.Session()};
    auto err = step(s);
    // A step that leaves an operation open sets unfinished, and the lease then discards the
    // session instead of lending it again.
    if (s.unfinished) {
        lease.Discard();
    }
    return err;
}

} // namespace detail

nuverrors::Result<std::unique_ptr<Context>> Configure(sync::Clock& clock, Config cfg)
{
    // A PIN of a failed configuration goes as well.
    struct PinGuard {
        std::string& pin;
        // Clears state->cfg.Pin on every return once the guard exists, success included, so Cfg()
        // afterwards shows an empty PIN. Returns before it clear cfg.Pin by hand.
        ~PinGuard() { clearPin(pin); }
    };

    if (auto err = selectionError(cfg)) {
        clearPin(cfg.Pin);
        return err;
    }
    if (cfg.MaxSessions == 0) {
        cfg.MaxSessions = cDefaultMaxSessions;
    }
    // One session would be taken by the long-term session, leaving the pool empty. Negative values
    // pass here but are refused at the session count check: -5 gives a count of -5.
    if (cfg.MaxSessions == 1) {
        clearPin(cfg.Pin);
        return nuverrors::New("MaxSessions must be larger than 1");
    }
    if (cfg.UserType == 0) {
        cfg.UserType = 1;
    }
    if (cfg.GCMIVLength == 0) {
        cfg.GCMIVLength = cDefaultGCMIVLength;
    }

    // Shared, so objects found through the Context keep the state alive.
    auto state = std::make_shared<detail::State>();
    state->cfg = std::move(cfg);
    PinGuard pinGuard {state->cfg.Pin};
    auto module = detail::Module::New(state->cfg.Path);
    if (!module) {
        return module.error();
    }
    state->module = std::move(*module);
    auto* f = state->module->F();
    // Every failure from here on releases the module reference.
    auto fail = [&](nuverrors::Error err) -> nuverrors::Error {
        if (state->pool) {
            state->pool->Close();
        }
        if (state->persistentSession != CK_INVALID_HANDLE) {
            (void)f->C_CloseSession(state->persistentSession);
        }
        (void)state->module->Close();
        return err;
    };

    auto slots = slotList(f);
    if (!slots) {
        return fail(nuverrors::Errorf("failed to list PKCS#11 slots: {}", slots.error()));
    }
    auto found = findToken(f, *slots, state->cfg.TokenSerial, state->cfg.TokenLabel, state->cfg.SlotNumber);
    if (!found) {
        return fail(found.error());
    }
    state->slot = found->slot;
    state->token = std::move(found->info);

    // MaxSessions 0 has become 1024 by now.
    auto count = sessionCount(state->cfg.MaxSessions, state->token.maxRwSessionCount);
    if (count < 2) {
        return fail(nuverrors::Errorf("the token allows {} sessions, the pool needs at least 2", count));
    }
    const auto slot = state->slot;
    // One place fewer than the count, because the long-term session uses one. The opener and
    // closer lambdas capture f and the slot by value, and f is valid as long as the module
    // reference is held.
    state->pool.emplace(
        static_cast<size_t>(count - 1), state->cfg.PoolWaitTimeout, clock,
        [f, slot]() -> nuverrors::Result<unsigned long> {
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            if (auto rv = f->C_OpenSession(slot, cSessionFlags, nullptr, nullptr, &h); rv != CKR_OK) {
                return TokenError(rv);
            }
            return h;
        },
        [f](unsigned long h) { (void)f->C_CloseSession(h); });

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // The long-term session stays outside the pool for the Context's lifetime and carries the
    // login.
    if (auto rv = f->C_OpenSession(slot, cSessionFlags, nullptr, nullptr, &session); rv != CKR_OK) {
        return fail(nuverrors::Errorf("failed to create long term session: {}", TokenError(rv)));
    }
    state->persistentSession = session;

    if (!state->cfg.LoginNotSupported) {
        CK_USER_TYPE user = state->cfg.UserType == 1 ? CKU_USER : cVendorUserType;
        auto& pin = state->cfg.Pin;
        // Login belongs to the application's connection to the token, not to this one session, so
        // pooled sessions opened later act as the logged-in user too.
        auto rv = f->C_Login(
            session, user, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), static_cast<CK_ULONG>(pin.size()));
        // Another context of this module has logged in on the token already.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            return fail(nuverrors::Errorf("failed to log into long term session: {}", TokenError(rv)));
        }
    }
    return std::unique_ptr<Context>(new Context(std::move(state)));
}

nuverrors::Error Context::checkOpen() const
{
    if (mClosed.load() != 0) {
        return nuverrors::Wrap(ErrClosedContext);
    }
    return {};
}

nuverrors::Error Context::Close()
{
    // exchange lets exactly one caller, even among concurrent ones, do the teardown. Later calls
    // return an empty error.
    if (mClosed.exchange(1) != 0) {
        return {};
    }
    // The pool closes first and the long-term session after it; the module's release, and with it
    // any C_Finalize, comes last.
    mState->pool->Close();
    (void)mState->module->F()->C_CloseSession(mState->persistentSession);
    clearPin(mState->cfg.Pin);
    return mState->module->Close();
}

const Config& Context::Cfg() const { return mState->cfg; }
const TokenInfo& Context::Token() const { return mState->token; }
unsigned long Context::Slot() const { return mState->slot; }
size_t Context::PoolCapacity() const { return mState->pool->Capacity(); }

} // namespace nuv::pkcs11store
