// The forwarding PKCS#11 module of p11forward.hpp.
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>

#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#include "testing/p11forward.hpp"

namespace {

using nuv::testing::P11Call;
using nuv::testing::P11Recorder;
using nuv::testing::P11Rule;
using Kind = P11Rule::Kind;

// Shared with the test through nuv_p11forward_recorder; the wrappers append calls and consume
// rules here under its mutex.
P11Recorder gRecorder;
// The table handed to the caller: a copy of the real module's table with the wrapped entries
// replaced by Wrapper::call.
CK_FUNCTION_LIST gList {};
// The real module's table, loaded on the first C_GetFunctionList; it is null until then or after a
// failed load.
CK_FUNCTION_LIST* gTarget = nullptr;

// The first rule of kind for fn that is due, counted as used.
std::optional<P11Rule> take(const std::string& fn, Kind kind, const std::function<bool(const P11Rule&)>& when = {})
{
    // The when predicate filters before skip is counted, so skip only counts calls the rule
    // matches. A rule with skip 1 and times 2 lets the first match through, serves the second and
    // third (times falls to 0), and is spent from the fourth on; times -1 is never decremented. A
    // copy is returned so the caller can use it after the lock is released.
    std::lock_guard lock(gRecorder.mutex);
    for (auto& r : gRecorder.rules) {
        if (r.fn != fn || r.kind != kind || r.times == 0 || (when && !when(r))) {
            continue;
        }
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.times > 0) {
            --r.times;
        }
        return r;
    }
    return std::nullopt;
}

void record(P11Call call)
{
    std::lock_guard lock(gRecorder.mutex);
    gRecorder.calls.push_back(std::move(call));
}

std::vector<std::pair<unsigned long, std::vector<uint8_t>>> templateOf(CK_ATTRIBUTE* attrs, CK_ULONG n)
{
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> out;
    // A null attrs yields an empty template whatever n is; an attribute with a null pValue is
    // recorded with no bytes and its ulValueLen is ignored.
    for (CK_ULONG i = 0; attrs != nullptr && i < n; ++i) {
        const auto* p = static_cast<const uint8_t*>(attrs[i].pValue);
        out.emplace_back(
            attrs[i].type, p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + attrs[i].ulValueLen));
    }
    return out;
}

// What each call adds to its record before and after the real module has answered.
template <auto M>
struct Hooks {
    // Default hooks for calls that record nothing beyond fn, arg0 and rv; the specializations
    // below add inputs before the call and outputs after it.
    template <class... A>
    static void before(P11Call&, A...)
    {
    }
    template <class... A>
    static void after(P11Call&, A...)
    {
    }
};

// An answer of the recorder's own instead of the real module's, or none.
template <auto M, class... A>
std::optional<CK_RV> replaced(P11Call& c, A... args)
{
    // Only Hooks specializations with a replace member, here C_GetAttributeValue's, can answer in
    // place of the real module.
    if constexpr (requires { Hooks<M>::replace(c, args...); }) {
        return Hooks<M>::replace(c, args...);
    } else {
        return std::nullopt;
    }
}

// *Init calls: the mechanism and its parameter.
template <class... A>
void mechanismOf(P11Call& c, CK_SESSION_HANDLE, CK_MECHANISM* mech, A...)
{
    // The trailing pack lets the same helper take the key handle of C_SignInit and the like.
    if (mech != nullptr) {
        c.mechanism = mech->mechanism;
        const auto* p = static_cast<const uint8_t*>(mech->pParameter);
        if (p != nullptr) {
            c.param.assign(p, p + mech->ulParameterLen);
        }
    }
}

// Single-part calls: the input, and an output replaced by rule.
struct SinglePart {
    static void before(P11Call& c, CK_SESSION_HANDLE, CK_BYTE* in, CK_ULONG inLen, CK_BYTE*, CK_ULONG*)
    {
        if (in != nullptr) {
            c.data.assign(in, in + inLen);
        }
    }
    static void after(P11Call& c, CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE* out, CK_ULONG* outLen)
    {
        // Output rules apply only after the real module succeeded, so a failing call keeps the
        // real result.
        if (c.rv != CKR_OK) {
            return;
        }
        if (auto r = take(c.fn, Kind::Output)) {
            // Bytes are copied only into a buffer that is given and large enough; *outLen is set
            // to the rule's length either way, and a length query with a null out uses up one
            // serving of the rule as well.
            if (out != nullptr && !r->bytes.empty() && *outLen >= r->bytes.size()) {
                std::memcpy(out, r->bytes.data(), r->bytes.size());
            }
            *outLen = r->bytes.size();
        }
    }
};

// The four *Init calls share the signature (session, mechanism, key) and record the mechanism and
// its parameter.
#define NUV_MECHANISM_HOOK(member)                                                                                     \
    template <>                                                                                                        \
    struct Hooks<&CK_FUNCTION_LIST::member> {                                                                          \
        static void before(P11Call& c, CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k)                       \
        {                                                                                                              \
            mechanismOf(c, s, m, k);                                                                                   \
        }                                                                                                              \
        static void after(P11Call&, CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {}                             \
    };
NUV_MECHANISM_HOOK(C_SignInit)
NUV_MECHANISM_HOOK(C_DecryptInit)
NUV_MECHANISM_HOOK(C_EncryptInit)
NUV_MECHANISM_HOOK(C_VerifyInit)
#undef NUV_MECHANISM_HOOK

template <>
struct Hooks<&CK_FUNCTION_LIST::C_Sign> : SinglePart {
};
template <>
struct Hooks<&CK_FUNCTION_LIST::C_Decrypt> : SinglePart {
};
template <>
struct Hooks<&CK_FUNCTION_LIST::C_Encrypt> : SinglePart {
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_Initialize> {
    // Records the flags of CK_C_INITIALIZE_ARGS; with null args, value stays 0.
    static void before(P11Call& c, void* args)
    {
        if (args != nullptr) {
            c.value = static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags;
        }
    }
    static void after(P11Call&, void*) {}
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_GetTokenInfo> {
    static void before(P11Call&, CK_SLOT_ID, CK_TOKEN_INFO*) {}
    // The real module fills the token info first; a MaxRwSessions rule then overwrites only the
    // reported maximum of read-write sessions.
    static void after(P11Call& c, CK_SLOT_ID, CK_TOKEN_INFO* info)
    {
        if (c.rv != CKR_OK) {
            return;
        }
        if (auto r = take(c.fn, Kind::MaxRwSessions)) {
            info->ulMaxRwSessionCount = r->value;
        }
    }
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_OpenSession> {
    static void before(P11Call&, CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE*) {}
    // The new session handle is read only on success, when the real module has written it.
    static void after(P11Call& c, CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session)
    {
        if (c.rv == CKR_OK) {
            c.value = *session;
        }
    }
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_Login> {
    // The user type is recorded before the call, so a refused login is recorded with it too.
    static void before(P11Call& c, CK_SESSION_HANDLE, CK_USER_TYPE user, CK_UTF8CHAR*, CK_ULONG) { c.value = user; }
    static void after(P11Call&, CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {}
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_FindObjectsInit> {
    static void before(P11Call& c, CK_SESSION_HANDLE, CK_ATTRIBUTE* attrs, CK_ULONG n)
    {
        c.tmpl = templateOf(attrs, n);
    }
    static void after(P11Call&, CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {}
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_CreateObject> {
    static void before(P11Call& c, CK_SESSION_HANDLE, CK_ATTRIBUTE* attrs, CK_ULONG n, CK_OBJECT_HANDLE*)
    {
        c.tmpl = templateOf(attrs, n);
    }
    static void after(P11Call& c, CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE* obj)
    {
        if (c.rv == CKR_OK) {
            c.value = *obj;
        }
    }
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_GenerateKey> {
    static void before(
        P11Call& c, CK_SESSION_HANDLE, CK_MECHANISM* m, CK_ATTRIBUTE* attrs, CK_ULONG n, CK_OBJECT_HANDLE*)
    {
        // Only the mechanism type is recorded, not its parameter.
        c.mechanism = m != nullptr ? m->mechanism : 0;
        c.tmpl = templateOf(attrs, n);
    }
    static void after(P11Call&, CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {}
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_GenerateKeyPair> {
    static void before(P11Call& c, CK_SESSION_HANDLE, CK_MECHANISM* m, CK_ATTRIBUTE* pub, CK_ULONG nPub,
        CK_ATTRIBUTE* priv, CK_ULONG nPriv, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)
    {
        c.mechanism = m != nullptr ? m->mechanism : 0;
        c.tmpl = templateOf(pub, nPub);
        c.tmpl2 = templateOf(priv, nPriv);
    }
    static void after(P11Call&, CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*, CK_ULONG,
        CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*)
    {
    }
};

template <>
struct Hooks<&CK_FUNCTION_LIST::C_FindObjects> {
    static void before(P11Call&, CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*) {}
    // value is the number of handles returned by this call, not across the whole search.
    static void after(P11Call& c, CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG* count)
    {
        if (c.rv == CKR_OK) {
            c.value = *count;
        }
    }
};

// Replaced attributes are answered here, the others by the real module.
template <>
struct Hooks<&CK_FUNCTION_LIST::C_GetAttributeValue> {
    static void before(P11Call&, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {}
    static void after(P11Call&, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {}

    // Each requested attribute is checked against Attribute rules by type and object; matched ones
    // are answered from the rules and the rest go to the real module in one call. For a template
    // of CKA_LABEL and CKA_ID with a rule for CKA_ID, the real module is asked for CKA_LABEL alone
    // and its rv is returned, while CKA_ID gets the rule's bytes.
    static std::optional<CK_RV> replace(
        P11Call& c, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* attrs, CK_ULONG n)
    {
        std::vector<std::optional<P11Rule>> rules(n);
        std::vector<CK_ATTRIBUTE> rest;
        for (CK_ULONG i = 0; i < n; ++i) {
            rules[i] = take(c.fn, Kind::Attribute,
                [&](const P11Rule& r) { return r.value == attrs[i].type && (r.object == 0 || r.object == obj); });
            if (!rules[i]) {
                rest.push_back(attrs[i]);
            }
        }
        // No rule matched, so nullopt lets Wrapper::call forward the untouched template.
        if (rest.size() == n) {
            return std::nullopt;
        }
        // When every attribute is replaced, the real module is not called and the result is
        // CKR_OK.
        CK_RV rv = rest.empty() ? CKR_OK : gTarget->C_GetAttributeValue(s, obj, rest.data(), rest.size());
        for (CK_ULONG i = 0, j = 0; i < n; ++i) {
            if (!rules[i]) {
                // rest holds copies, so the real module's answers are copied back in request
                // order; j advances only over the unmatched entries.
                attrs[i] = rest[j++];
                continue;
            }
            const auto& bytes = rules[i]->bytes;
            // As with Output rules, bytes go only into a given, large enough buffer, while the
            // length is always the rule's.
            if (attrs[i].pValue != nullptr && !bytes.empty() && attrs[i].ulValueLen >= bytes.size()) {
                std::memcpy(attrs[i].pValue, bytes.data(), bytes.size());
            }
            attrs[i].ulValueLen = bytes.size();
        }
        return rv;
    }
};

// The unused session parameter lets it take C_FindObjectsInit's arguments exactly as they are.
bool hasEmptyLabel(CK_SESSION_HANDLE, CK_ATTRIBUTE* attrs, CK_ULONG n)
{
    for (CK_ULONG i = 0; i < n; ++i) {
        if (attrs[i].type == CKA_LABEL && attrs[i].ulValueLen == 0) {
            return true;
        }
    }
    return false;
}

template <auto M>
struct Wrapper;

// The partial specialization deduces the argument types A from the member pointer's type, so call
// has the exact signature of the entry it replaces.
template <class... A, CK_RV (*CK_FUNCTION_LIST::*M)(A...)>
struct Wrapper<M> {
    // Set by install; each wrapped entry has its own instantiation and so its own name.
    static inline const char* name = nullptr;

    static CK_RV call(A... args)
    {
        P11Call c;
        c.fn = name;
        if constexpr (sizeof...(A) > 0) {
            using First = std::tuple_element_t<0, std::tuple<A...>>;
            // Slot and session handles are integral; C_Initialize's void* leaves arg0 at 0.
            if constexpr (std::is_integral_v<First>) {
                c.arg0 = static_cast<unsigned long>(std::get<0>(std::tie(args...)));
            }
        }
        // before runs ahead of any rule, so even a call answered by a Return rule records its
        // inputs.
        Hooks<M>::before(c, args...);
        std::optional<P11Rule> forced = take(c.fn, Kind::Return);
        // The constexpr check keeps hasEmptyLabel(args...) from being compiled for other
        // signatures, and the runtime comparison picks C_FindObjectsInit out of any entry that
        // shares its type.
        if constexpr (std::is_same_v<decltype(M), decltype(&CK_FUNCTION_LIST::C_FindObjectsInit)>) {
            if (!forced && M == &CK_FUNCTION_LIST::C_FindObjectsInit) {
                forced = take(c.fn, Kind::EmptyLabelTemplate, [&](const P11Rule&) { return hasEmptyLabel(args...); });
            }
        }
        // A forced answer skips both the real module and the after hook.
        if (forced) {
            c.rv = forced->rv;
            record(std::move(c));
            return forced->rv;
        }
        if (auto own = replaced<M>(c, args...)) {
            c.rv = *own;
        } else {
            c.rv = (gTarget->*M)(args...);
        }
        Hooks<M>::after(c, args...);
        auto rv = c.rv;
        record(std::move(c));
        return rv;
    }

    // Must run after gList is copied from the real table, or the copy would overwrite the
    // wrappers.
    static void install(const char* fnName)
    {
        name = fnName;
        gList.*M = &call;
    }
};

#define NUV_WRAP(member) Wrapper<&CK_FUNCTION_LIST::member>::install(#member)

// Entries not listed keep the real module's pointers from the copy and are neither recorded nor
// subject to rules.
void installAll()
{
    NUV_WRAP(C_Initialize);
    NUV_WRAP(C_Finalize);
    NUV_WRAP(C_GetSlotList);
    NUV_WRAP(C_GetTokenInfo);
    NUV_WRAP(C_GetMechanismList);
    NUV_WRAP(C_OpenSession);
    NUV_WRAP(C_CloseSession);
    NUV_WRAP(C_Login);
    NUV_WRAP(C_Logout);
    NUV_WRAP(C_CreateObject);
    NUV_WRAP(C_DestroyObject);
    NUV_WRAP(C_GetAttributeValue);
    NUV_WRAP(C_SetAttributeValue);
    NUV_WRAP(C_FindObjectsInit);
    NUV_WRAP(C_FindObjects);
    NUV_WRAP(C_FindObjectsFinal);
    NUV_WRAP(C_EncryptInit);
    NUV_WRAP(C_Encrypt);
    NUV_WRAP(C_EncryptUpdate);
    NUV_WRAP(C_EncryptFinal);
    NUV_WRAP(C_DecryptInit);
    NUV_WRAP(C_Decrypt);
    NUV_WRAP(C_DecryptUpdate);
    NUV_WRAP(C_DecryptFinal);
    NUV_WRAP(C_SignInit);
    NUV_WRAP(C_Sign);
    NUV_WRAP(C_SignUpdate);
    NUV_WRAP(C_SignFinal);
    NUV_WRAP(C_VerifyInit);
    NUV_WRAP(C_Verify);
    NUV_WRAP(C_GenerateKey);
    NUV_WRAP(C_GenerateKeyPair);
    NUV_WRAP(C_GenerateRandom);
}

#undef NUV_WRAP

} // namespace

extern "C" {

__attribute__((visibility("default"))) P11Recorder* nuv_p11forward_recorder() { return &gRecorder; }

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The target is read from the recorder only on the first successful load, so Reset must set it
    // before the code under test first asks for the function list; a target set afterwards is not
    // used.
    if (gTarget == nullptr) {
        std::string target;
        {
            std::lock_guard lock(gRecorder.mutex);
            target = gRecorder.target;
        }
        // Kept loaded for the life of the process, like the recorder.
        void* lib = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = lib == nullptr ? nullptr : reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
        if (get == nullptr || get(&gTarget) != CKR_OK || gTarget == nullptr) {
            // Cleared so that a later call tries to load again.
            gTarget = nullptr;
            return CKR_GENERAL_ERROR;
        }
        gList = *gTarget;
        installAll();
    }
    *list = &gList;
    return CKR_OK;
}

} // extern "C"
