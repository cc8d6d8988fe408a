// The byte stream under a TPM device: a TCTI of the TPM 2.0 command library.
// Its own header because tests put a TCTI of their own between the device and
// the TPM (testing/tpm.hpp records what passes).
#pragma once

#include <memory>
#include <string>

#include "common/nuverrors/nuverrors.hpp"

// The command library's opaque TCTI context (tss2_tcti.h).
struct TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

namespace nuv::tpmkey {

using TctiContext = TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

// An open TCTI and the function that finalises and frees it.
using Tcti = std::unique_ptr<TctiContext, void (*)(TctiContext*)>;

// Opens the TCTI for a device path: a Unix socket reaches a software TPM
// (swtpm, with its control socket at path + ".ctrl"), anything else is the
// kernel's device (/dev/tpmrm0). Refuses paths that are empty, hold a NUL
// byte, do not exist, or (for a socket) hold a ',', which would end the path
// in the loader's configuration text.
nuverrors::Result<Tcti> OpenTcti(const std::string& path);

} // namespace nuv::tpmkey
