/*
 * Starts swtpm as a child process, with its state and sockets in a temporary directory. It then
 * drives swtpm with tpm2-tools programs found on PATH, each pointed at the data socket through
 * TPM2TOOLS_TCTI. Provisioning methods write context and key files into that directory, numbered
 * by the shared mFiles counter, and flush transient objects afterwards. A recording TCTI wraps
 * another TCTI: each command goes into a CommandLog before reaching the TPM, and a failure queued
 * in the log replaces the next matching response with a bare error header.
 */
#include "testing/tpm.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iterator>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tss2/tss2_tcti.h>

namespace nuv::testing {

namespace {

// Searches each non-empty PATH entry in order, falling back to "/usr/bin:/bin" when PATH is unset;
// for PATH "/a::/b" it tries /a/<name> then /b/<name>. Returns "" when none is executable.
std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

bool connectable(const std::string& path)
{
    sockaddr_un addr {};
    // sun_path needs room for the terminating zero, which the zeroed addr supplies, so a path that
    // fills it exactly is rejected.
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect shows the server is listening; the probe connection is closed at once.
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

// Eight zero-padded hex digits after "0x": handle 1 gives "0x00000001".
std::string hex(uint32_t handle) { return fmt::format("0x{:08x}", handle); }

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

nuverrors::Result<std::unique_ptr<SoftwareTPM>> SoftwareTPM::Start()
{
    auto swtpm = findProgram("swtpm");
    if (swtpm.empty()) {
        return nuverrors::New("swtpm is not installed (scripts/install-deps.sh installs it)");
    }
    std::unique_ptr<SoftwareTPM> tpm(new SoftwareTPM());
    tpm->mSocket = tpm->mDir / "tpm.sock";
    try {
        // Started and cleared by swtpm itself, as firmware would.
        tpm->mProcess = std::make_unique<Process>(
            swtpm, std::vector<std::string> {"socket", "--tpm2", "--tpmstate", "dir=" + tpm->mDir.Path(), "--server",
                       "type=unixio,path=" + tpm->mSocket, "--ctrl", "type=unixio,path=" + tpm->mSocket + ".ctrl",
                       "--flags", "not-need-init,startup-clear"});
    } catch (const std::exception& e) {
        return nuverrors::Errorf("can't start swtpm: {}", e.what());
    }
    // Both the data and the control socket must accept before Start returns. On timeout the error
    // carries swtpm's standard error, and destroying tpm stops the process.
    if (!Eventually([&] { return connectable(tpm->mSocket) && connectable(tpm->mSocket + ".ctrl"); },
            std::chrono::seconds(30))) {
        return nuverrors::Errorf("swtpm did not come up: {}", tpm->mProcess->Stderr());
    }
    return tpm;
}

SoftwareTPM::~SoftwareTPM()
{
    if (mProcess) {
        mProcess->Signal(SIGTERM);
        (void)mProcess->Wait(std::chrono::seconds(30));
    }
}

nuverrors::Result<std::string> SoftwareTPM::Tool(const std::string& tool, const std::vector<std::string>& args)
{
    auto program = findProgram("tpm2_" + tool);
    if (program.empty()) {
        return nuverrors::Errorf("tpm2_{} is not installed (scripts/install-deps.sh installs tpm2-tools)", tool);
    }
    // Each run gets at most 60 seconds; a nonzero exit becomes an error carrying the exit code and
    // standard error.
    auto res = Run(program, args, {{"TPM2TOOLS_TCTI", "swtpm:path=" + mSocket}}, std::chrono::seconds(60));
    if (res.code != 0) {
        return nuverrors::Errorf("tpm2_{} failed ({}): {}", tool, res.code, res.err);
    }
    return res.out;
}

// With -t, tpm2_flushcontext unloads transient objects, so provisioning calls do not leave their
// loaded objects behind.
nuverrors::Error SoftwareTPM::flushTransient() { return ErrOf(Tool("flushcontext", {"-t"})); }

nuverrors::Error SoftwareTPM::CreatePrimary(uint32_t handle, const std::string& password)
{
    // mFiles is shared by all file names: in a fresh instance the first call writes primary0.ctx,
    // and a following CreateKey writes key1.pub and key1.priv.
    auto ctx = mDir / fmt::format("primary{}.ctx", mFiles++);
    std::vector<std::string> args {"-Q", "-C", "o", "-G", "rsa", "-c", ctx};
    if (!password.empty()) {
        // -p gives the new primary its authorisation value; an empty password adds no option.
        args.insert(args.end(), {"-p", password});
    }
    NUV_TRY(Tool("createprimary", args));
    NUV_TRY(Tool("evictcontrol", {"-Q", "-C", "o", "-c", ctx, hex(handle)}));
    return flushTransient();
}

nuverrors::Result<SoftwareTPM::Blobs> SoftwareTPM::CreateKey(
    uint32_t parent, const std::string& algorithm, const std::string& parentPassword)
{
    auto base = mDir / fmt::format("key{}", mFiles++);
    std::vector<std::string> args {"-Q", "-C", hex(parent), "-G", algorithm, "-u", base + ".pub", "-r", base + ".priv"};
    if (!parentPassword.empty()) {
        // -P authorises use of the parent, which a parent created with a password needs.
        args.insert(args.end(), {"-P", parentPassword});
    }
    NUV_TRY(Tool("create", args));
    NUV_TRY(flushTransient());
    return Blobs {bytesOf(ReadFile(base + ".pub")), bytesOf(ReadFile(base + ".priv"))};
}

nuverrors::Error SoftwareTPM::CreatePersistentKey(uint32_t parent, const std::string& algorithm, uint32_t handle)
{
    auto base = mDir / fmt::format("key{}", mFiles++);
    NUV_TRY(Tool("create",
        {"-Q", "-C", hex(parent), "-G", algorithm, "-u", base + ".pub", "-r", base + ".priv", "-c", base + ".ctx"}));
    // Whatever is stored there goes first.
    (void)Tool("evictcontrol", {"-Q", "-C", "o", "-c", hex(handle)});
    // The removal just before it may fail on an empty handle without failing this call; this step
    // then persists the new key's context there.
    NUV_TRY(Tool("evictcontrol", {"-Q", "-C", "o", "-c", base + ".ctx", hex(handle)}));
    return flushTransient();
}

nuverrors::Result<std::string> SoftwareTPM::PublicPEM(uint32_t handle)
{
    auto file = mDir / fmt::format("public{}.pem", mFiles++);
    NUV_TRY(Tool("readpublic", {"-Q", "-c", hex(handle), "-f", "pem", "-o", file}));
    return ReadFile(file);
}

nuverrors::Result<std::vector<uint32_t>> SoftwareTPM::Handles(bool persistent)
{
    NUV_TRY_ASSIGN(auto out, Tool("getcap", {persistent ? "handles-persistent" : "handles-transient"}));
    std::vector<uint32_t> handles;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Takes the hex number starting at each line's first "0x"; stoul stops at the first
        // non-hex character, so "- 0x81000001" gives 0x81000001. Lines without "0x" are skipped.
        if (auto at = line.find("0x"); at != std::string::npos) {
            handles.push_back(static_cast<uint32_t>(std::stoul(line.substr(at), nullptr, 16)));
        }
    }
    return handles;
}

void CommandLog::Add(std::vector<uint8_t> command)
{
    std::lock_guard lock(mMutex);
    mCommands.push_back(std::move(command));
}

std::vector<std::vector<uint8_t>> CommandLog::Commands() const
{
    std::lock_guard lock(mMutex);
    return mCommands;
}

namespace {

// Tag (2), size (4), then the command code (or the response code), big-endian.
uint32_t codeOf(const uint8_t* b, size_t size)
{
    // Anything shorter than a header gives 0. Bytes 00 00 01 44 at offsets 6 to 9 give 0x144.
    return size < 10 ? 0 : (uint32_t {b[6]} << 24) | (uint32_t {b[7]} << 16) | (uint32_t {b[8]} << 8) | b[9];
}

} // namespace

std::vector<uint32_t> CommandLog::Codes() const
{
    std::vector<uint32_t> codes;
    // Commands() copies under the lock, so the decoding runs without holding it.
    for (const auto& c : Commands()) {
        codes.push_back(codeOf(c.data(), c.size()));
    }
    return codes;
}

void CommandLog::Clear()
{
    std::lock_guard lock(mMutex);
    mCommands.clear();
    // Pending failures are dropped too, so one that never matched cannot hit a later step.
    mFailures.clear();
}

void CommandLog::FailNext(uint32_t code, uint32_t rc)
{
    std::lock_guard lock(mMutex);
    // Several failures for one code queue up and are taken in the order they were added.
    mFailures.emplace_back(code, rc);
}

uint32_t CommandLog::TakeFailure(uint32_t code)
{
    std::lock_guard lock(mMutex);
    // Removes and returns the earliest queued failure for code; a queued rc of 0 reads the same as
    // none.
    auto it = std::find_if(mFailures.begin(), mFailures.end(), [code](const auto& f) { return f.first == code; });
    if (it == mFailures.end()) {
        return 0;
    }
    auto rc = it->second;
    mFailures.erase(it);
    return rc;
}

namespace {

// Per-recorder state: the inner TCTI owned here and the log shared with the test. Pairing lastCode
// with the next response assumes transmit and receive alternate, one command in flight.
struct RecorderState {
    tpmkey::Tcti inner;
    std::shared_ptr<CommandLog> log;
    uint32_t lastCode = 0; // of the command whose response comes next
};

// The command library reads the common part at the start of a TCTI context.
struct Recorder {
    // As the first member, the Recorder and the TSS2_TCTI_CONTEXT pointer handed out share one
    // address, so stateOf can cast back.
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    RecorderState* state;
};

RecorderState& stateOf(TSS2_TCTI_CONTEXT* ctx) { return *reinterpret_cast<Recorder*>(ctx)->state; }

TSS2_RC transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const uint8_t* command)
{
    auto& s = stateOf(ctx);
    // Logged before forwarding, so a command appears in the log even when the inner transmit
    // fails.
    s.log->Add(std::vector<uint8_t>(command, command + size));
    s.lastCode = codeOf(command, size);
    return Tss2_Tcti_Transmit(s.inner.get(), size, command);
}

TSS2_RC receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, uint8_t* response, int32_t timeout)
{
    auto& s = stateOf(ctx);
    auto rc = Tss2_Tcti_Receive(s.inner.get(), size, response, timeout);
    // A failed receive, a call without a buffer, or a response shorter than a header passes
    // through unchanged and leaves any queued failure in place.
    if (rc != TSS2_RC_SUCCESS || response == nullptr || *size < 10) {
        return rc;
    }
    // The TPM has done the command; its caller hears of a failure.
    if (auto fail = s.log->TakeFailure(s.lastCode); fail != 0) {
        // A bare header whose size field is 10 and whose code field is fail. The buffer already
        // held at least 10 bytes, so it fits.
        const uint8_t header[10] = {0x80, 0x01, 0, 0, 0, 10, static_cast<uint8_t>(fail >> 24),
            static_cast<uint8_t>(fail >> 16), static_cast<uint8_t>(fail >> 8), static_cast<uint8_t>(fail)};
        std::copy(std::begin(header), std::end(header), response);
        *size = sizeof(header);
    }
    return rc;
}

// Nothing to release here: freeRecorder, the Tcti handle's deleter, frees the state and the inner
// TCTI.
void finalize(TSS2_TCTI_CONTEXT*) {}

TSS2_RC cancel(TSS2_TCTI_CONTEXT* ctx) { return Tss2_Tcti_Cancel(stateOf(ctx).inner.get()); }

TSS2_RC pollHandles(TSS2_TCTI_CONTEXT* ctx, TSS2_TCTI_POLL_HANDLE* handles, size_t* n)
{
    return Tss2_Tcti_GetPollHandles(stateOf(ctx).inner.get(), handles, n);
}

TSS2_RC setLocality(TSS2_TCTI_CONTEXT* ctx, uint8_t locality)
{
    return Tss2_Tcti_SetLocality(stateOf(ctx).inner.get(), locality);
}

TSS2_RC makeSticky(TSS2_TCTI_CONTEXT* ctx, TPM2_HANDLE* handle, uint8_t sticky)
{
    return Tss2_Tcti_MakeSticky(stateOf(ctx).inner.get(), handle, sticky);
}

void freeRecorder(tpmkey::TctiContext* ctx)
{
    auto* r = reinterpret_cast<Recorder*>(ctx);
    // Deleting state destroys the inner Tcti it owns before the Recorder itself is freed.
    delete r->state;
    delete r;
}

} // namespace

tpmkey::Tcti RecordingTcti(tpmkey::Tcti tcti, std::shared_ptr<CommandLog> log)
{
    auto* r = new Recorder {};
    r->common.v1.magic = 0x7265636f7264ULL; // "record"
    // Version 2 tells callers the makeSticky entry is present.
    r->common.v1.version = 2;
    r->common.v1.transmit = transmit;
    r->common.v1.receive = receive;
    r->common.v1.finalize = finalize;
    r->common.v1.cancel = cancel;
    r->common.v1.getPollHandles = pollHandles;
    r->common.v1.setLocality = setLocality;
    r->common.makeSticky = makeSticky;
    r->state = new RecorderState {std::move(tcti), std::move(log)};
    // The returned handle owns the recorder and releases it through freeRecorder.
    return tpmkey::Tcti(reinterpret_cast<tpmkey::TctiContext*>(r), freeRecorder);
}

} // namespace nuv::testing
