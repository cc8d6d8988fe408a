// A PKCS#11 module for tests that forwards every call to a real module
// (SoftHSM), records the calls and, by rule, answers what the real module
// would not: refused calls, odd token limits, replaced outputs and
// attributes. The module (libnuvp11forward.so) and the test share this
// header; the test reaches the module's recorder through P11Forward.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv::testing {

struct P11Call {
    std::string fn;         // "C_Sign"
    unsigned long rv = 0;   // what the caller got
    unsigned long arg0 = 0; // the first argument when it is a number: the session or the slot
    unsigned long value
        = 0; // C_Login: user type; C_FindObjects: handles returned; C_Initialize: flags; C_OpenSession: new session
    unsigned long mechanism = 0;                                       // *Init calls
    std::vector<uint8_t> param;                                        // *Init calls: the mechanism parameter's bytes
    std::vector<uint8_t> data;                                         // C_Sign, C_Decrypt, C_Encrypt...: the input
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> tmpl;  // C_FindObjectsInit, C_CreateObject, C_Generate*
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> tmpl2; // C_GenerateKeyPair: the private template
};

struct P11Rule {
    enum class Kind {
        Return,             // answer rv without calling the real module
        MaxRwSessions,      // C_GetTokenInfo: report value as ulMaxRwSessionCount
        Output,             // C_Sign, C_Decrypt...: call through, then answer bytes
        Attribute,          // C_GetAttributeValue: answer bytes for attribute value (of object arg, 0 for any)
        EmptyLabelTemplate, // C_FindObjectsInit: answer rv to a template holding an empty CKA_LABEL
    };
    std::string fn {};
    Kind kind = Kind::Return;
    unsigned long rv = 0;
    unsigned long value = 0;
    unsigned long object = 0;
    std::vector<uint8_t> bytes {};
    int skip = 0;   // matching calls let through first
    int times = -1; // how many matching calls it serves; -1: all
};

// Lives in the module; every member is guarded by mutex.
struct P11Recorder {
    std::mutex mutex;
    std::string target; // the real module
    std::vector<P11Call> calls;
    std::vector<P11Rule> rules;
};

// Loads the forwarding module once per process and hands out its recorder.
class P11Forward {
public:
    // Path of the module built with the tests.
    static const std::string& ModulePath();
    // The recorder, forwarding to target, with calls and rules cleared.
    static P11Forward& Reset(const std::string& target);

    void Add(P11Rule rule);
    std::vector<P11Call> Calls(std::string_view fn = {}) const;
    size_t Count(std::string_view fn) const;
    void ClearCalls();

private:
    explicit P11Forward(P11Recorder* rec) : mRec(rec) {}
    P11Recorder* mRec;
};

} // namespace nuv::testing

extern "C" nuv::testing::P11Recorder* nuv_p11forward_recorder();
