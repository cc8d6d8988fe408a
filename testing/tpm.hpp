// A software TPM for tests: swtpm in socket mode on a Unix socket, its state
// in a temp dir, keys provisioned with tpm2-tools; and a TCTI that records the
// commands that pass through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/tpmkey/tcti.hpp"
#include "testing/process.hpp"

namespace nuv::testing {

class SoftwareTPM {
public:
    // Starts swtpm and waits until it serves; the error says why it could not.
    static nuverrors::Result<std::unique_ptr<SoftwareTPM>> Start();
    // Stops swtpm by its pid.
    ~SoftwareTPM();
    SoftwareTPM(const SoftwareTPM&) = delete;
    SoftwareTPM& operator=(const SoftwareTPM&) = delete;

    // The TPM device path: the data socket (the control socket is beside it).
    const std::string& Path() const { return mSocket; }
    const TempDir& Dir() const { return mDir; }

    // Runs tpm2_<tool> against it; its standard output. swtpm serves one
    // connection at a time: no device may be open on it meanwhile.
    nuverrors::Result<std::string> Tool(const std::string& tool, const std::vector<std::string>& args);

    // A storage primary key (RSA, owner hierarchy) stored at handle, with the
    // authorisation value password.
    nuverrors::Error CreatePrimary(uint32_t handle, const std::string& password = "");
    // A new key of tpm2_create's algorithm (rsa2048, ecc256, hmac, ...) under
    // the stored parent: its marshalled TPM2B_PUBLIC and TPM2B_PRIVATE.
    struct Blobs {
        std::vector<uint8_t> publicBlob;
        std::vector<uint8_t> privateBlob;
    };
    nuverrors::Result<Blobs> CreateKey(
        uint32_t parent, const std::string& algorithm, const std::string& parentPassword = "");
    // A new key of that algorithm, stored at handle (replacing what was there).
    nuverrors::Error CreatePersistentKey(uint32_t parent, const std::string& algorithm, uint32_t handle);
    // The public key stored at handle, as PEM.
    nuverrors::Result<std::string> PublicPEM(uint32_t handle);
    // The handles of stored (persistent) or loaded (transient) objects.
    nuverrors::Result<std::vector<uint32_t>> Handles(bool persistent);

private:
    SoftwareTPM() = default;
    nuverrors::Error flushTransient();

    TempDir mDir;
    std::string mSocket;
    std::unique_ptr<Process> mProcess;
    int mFiles = 0;
};

// The commands seen by a recording TCTI, in order.
class CommandLog {
public:
    void Add(std::vector<uint8_t> command);
    std::vector<std::vector<uint8_t>> Commands() const;
    // The command code of each (TPM2_CC_...).
    std::vector<uint32_t> Codes() const;
    void Clear();
    // The next command with this code still reaches the TPM, but its caller
    // gets the response code rc in place of the TPM's answer.
    void FailNext(uint32_t code, uint32_t rc);
    // The failure due for a command of this code, taken; 0 for none.
    uint32_t TakeFailure(uint32_t code);

private:
    mutable std::mutex mMutex;
    std::vector<std::vector<uint8_t>> mCommands;          // guarded by mMutex
    std::vector<std::pair<uint32_t, uint32_t>> mFailures; // code, rc; guarded by mMutex
};

// Passes everything through to tcti and adds each command sent to log.
tpmkey::Tcti RecordingTcti(tpmkey::Tcti tcti, std::shared_ptr<CommandLog> log);

bool InCI();

// Fails under CI=true, skips elsewhere, when swtpm can't run.
#define NUV_NEED_SWTPM(tpm, startError)                                                                                \
    if (!(tpm)) {                                                                                                      \
        if (::nuv::testing::InCI()) {                                                                                  \
            FAIL() << "swtpm: " << (startError);                                                                       \
        }                                                                                                              \
        GTEST_SKIP() << "swtpm: " << (startError);                                                                     \
    }

} // namespace nuv::testing
