// Keys held in a TPM 2.0 device: made from a persistent handle (or from the
// blobs TPM2_Create gave), they offer the public key, sign digests and, for
// RSA, decrypt through the TPM, and can be made persistent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"
#include "common/tpmkey/tcti.hpp"
#include "common/utils/cryptutils/privatekey.hpp"

// The command library's opaque command context (tss2_sys.h).
struct _TSS2_SYS_OPAQUE_CONTEXT_BLOB;

namespace nuv::tpmkey {

// An open TPM: one byte stream that every key on it shares. Commands go out
// one at a time, each written and its whole response read before the next,
// whatever the number of threads (TLS handshakes) using keys of the device.
class Device {
public:
    // OpenTcti of path.
    static nuverrors::Result<std::shared_ptr<Device>> Open(const std::string& path);
    static nuverrors::Result<std::shared_ptr<Device>> New(Tcti tcti);

    ~Device() { (void)Close(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Ends the byte stream; keys of the device then fail with "TPM device is
    // closed". Idempotent.
    nuverrors::Error Close();

private:
    friend class KeyBase;
    using SysContext = _TSS2_SYS_OPAQUE_CONTEXT_BLOB;

    Device(Tcti tcti, std::unique_ptr<uint8_t[]> sys) : mTcti(std::move(tcti)), mSys(std::move(sys)) {}

    // Guards the TCTI and the command context: held for the length of one
    // Run, that is while the TPM works on its commands.
    std::mutex mMutex;
    Tcti mTcti;
    std::unique_ptr<uint8_t[]> mSys; // empty once closed

    // Runs fn with the command context, alone on the device: a sequence of
    // commands (load, use, flush) goes out without another's between them.
    nuverrors::Error Run(const std::function<nuverrors::Error(SysContext*)>& fn);
};

// A key of the TPM: the signer (and, for RSA, decrypter) roles of a private
// key, plus what only a TPM key does.
class TPMKey : public cryptutils::PrivateKey {
public:
    // Stores a transient key at the persistent handle, replacing whatever is
    // stored there; "key already in persistent storage" for a persistent key.
    // Not run at the same time as other operations on the same key.
    virtual nuverrors::Error MakePersistent(uint32_t handle) = 0;
    // The parent's (and the owner hierarchy's) authorisation value. Secret.
    virtual const std::string& Password() const = 0;
};

// The key stored at a persistent handle: an RSA or an EC key ("unsupported key
// type" for any other). The only kind of key the daemon makes.
nuverrors::Result<std::shared_ptr<TPMKey>> CreateFromPersistent(std::shared_ptr<Device> device, uint32_t handle);

// A transient key from the marshalled TPM2B_PUBLIC and TPM2B_PRIVATE that
// TPM2_Create gave, loaded under the parent key (authorised by password) for
// each operation and flushed after it. For provisioning and tools.
nuverrors::Result<std::shared_ptr<TPMKey>> CreateFromBlobs(std::shared_ptr<Device> device, uint32_t parentHandle,
    std::span<const uint8_t> publicBlob, std::span<const uint8_t> privateBlob, std::string password);

} // namespace nuv::tpmkey
