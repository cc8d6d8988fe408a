/*
 * Implements a scripted update-manager client. Connect or Open opens a bidirectional gRPC stream
 * over mutual TLS and starts a reader thread. That thread records each command from the
 * controller, adds it to an optional shared Journal and sends the scripted reply. mMutex guards
 * the script, the records and the last status, and mChanged wakes WaitCommands and WaitEnded;
 * mWriteMutex keeps Send on the test thread and replies from the reader from writing at once. open
 * and the destructor both call Disconnect, which cancels the call and joins the reader before the
 * stream and context go.
 */
#include "testing/umclient.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nuv::testing {

void Journal::Add(const std::string& entry)
{
    std::lock_guard lock(mMutex);
    mEntries.push_back(entry);
}

void Journal::Clear()
{
    std::lock_guard lock(mMutex);
    mEntries.clear();
}

// Returns a copy, so callers use it without holding the lock.
std::vector<std::string> Journal::Entries()
{
    std::lock_guard lock(mMutex);
    return mEntries;
}

const char* TestUM::Name(Command command)
{
    switch (command) {
    case Command::Prepare:
        return "prepare";
    case Command::Update:
        return "update";
    case Command::Apply:
        return "apply";
    case Command::Revert:
        return "revert";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

TestUM::TestUM(Options opts, Journal* journal) : mOpts(std::move(opts)), mJournal(journal)
{
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = mOpts.tls.caPEM;
    tls.pem_cert_chain = mOpts.tls.certChainPEM;
    tls.pem_private_key = mOpts.tls.keyPEM;
    // A manager that redials a restarted server is not held back by the
    // channel's own backoff, which would grow to two minutes while it was away.
    // The minimum is left alone: the channel takes it as its connect timeout,
    // and a TLS handshake on a busy machine takes more than 100 ms.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    mChannel = grpc::CreateCustomChannel(mOpts.url, grpc::SslCredentials(tls), args);
    mStub = umpb::UMService::NewStub(mChannel);

    // Every command has a reply from the start, and Script never erases one, so answer's
    // mScript[command] always finds an entry.
    mScript[Command::Prepare] = Reply::State(umpb::PREPARED);
    mScript[Command::Update] = Reply::State(umpb::UPDATED);
    mScript[Command::Apply] = Reply::State(umpb::IDLE);
    mScript[Command::Revert] = Reply::State(umpb::IDLE);
}

void TestUM::Script(Command command, Reply reply)
{
    std::lock_guard lock(mMutex);
    mScript[command] = std::move(reply);
}

void TestUM::Once(Command command, Reply reply)
{
    std::lock_guard lock(mMutex);
    mOnce[command] = std::move(reply);
}

nuverrors::Error TestUM::open()
{
    // Joins any earlier reader before its stream and context are replaced. mReceived is kept, so
    // commands count from the first connection.
    Disconnect();
    {
        std::lock_guard lock(mMutex);
        // Reset so WaitEnded waits for this stream's end, not an earlier one's.
        mEnded = false;
        mEndStatus.clear();
    }
    // A ClientContext serves a single call, so each stream gets a new one.
    mContext = std::make_unique<grpc::ClientContext>();
    mStream = mStub->RegisterUM(mContext.get());
    if (!mStream) {
        return nuverrors::New("can't open the UM stream");
    }
    return {};
}

nuverrors::Error TestUM::Open()
{
    if (auto err = open(); err) {
        return err;
    }
    // The reader starts at once because nothing is written first.
    mReader = std::thread([this, stream = mStream.get()] { read(stream); });
    return {};
}

nuverrors::Error TestUM::Connect(const Status& first)
{
    if (auto err = open(); err) {
        return err;
    }
    if (auto err = write(first); err) {
        // No reader yet: the call's own status says why the stream is gone.
        auto status = mStream->Finish();
        Disconnect();
        // The error reads as the write failure, then the call's status message and numeric code.
        return nuverrors::Errorf(
            "{}: {} ({})", err.Text(), status.error_message(), static_cast<int>(status.error_code()));
    }
    // Only now: the reader finishes the call once it ends, which must not cross a write.
    mReader = std::thread([this, stream = mStream.get()] { read(stream); });
    return {};
}

void TestUM::Disconnect()
{
    if (mContext) {
        // Cancelling makes the reader's Read return false, so it finishes the call and exits
        // before the join.
        mContext->TryCancel();
    }
    if (mReader.joinable()) {
        mReader.join();
    }
    // The stream is dropped before the context it was created with.
    mStream.reset();
    mContext.reset();
}

nuverrors::Error TestUM::Send(const Status& status)
{
    if (!mStream) {
        return nuverrors::New("not connected");
    }
    return write(status);
}

nuverrors::Error TestUM::write(const Status& status)
{
    umpb::UpdateStatus msg;
    msg.set_um_id(mOpts.umID);
    msg.set_um_state(status.state);
    msg.set_error(status.error);
    for (const auto& c : status.components) {
        auto* out = msg.add_components();
        out->set_id(c.id);
        out->set_vendor_version(c.vendorVersion);
        out->set_nuv_version(c.nuvVersion);
        out->set_status(c.status);
        out->set_error(c.error);
    }
    {
        std::lock_guard lock(mMutex);
        // Stored before the write, so LastSent reports this status even when writing fails.
        mLastComponents = status.components;
        mLastState = status.state;
        mLastError = status.error;
    }
    // A separate lock, so mMutex is not held while Write blocks.
    std::lock_guard lock(mWriteMutex);
    if (!mStream->Write(msg)) {
        return nuverrors::New("can't write to the UM stream");
    }
    return {};
}

void TestUM::read(grpc::ClientReaderWriter<umpb::UpdateStatus, umpb::CMMessages>* stream)
{
    umpb::CMMessages msg;
    while (stream->Read(&msg)) {
        Received got {};
        switch (msg.CMMessage_case()) {
        case umpb::CMMessages::kPrepareUpdate:
            got.command = Command::Prepare;
            got.components.assign(msg.prepare_update().components().begin(), msg.prepare_update().components().end());
            break;
        case umpb::CMMessages::kStartUpdate:
            got.command = Command::Update;
            break;
        case umpb::CMMessages::kApplyUpdate:
            got.command = Command::Apply;
            break;
        case umpb::CMMessages::kRevertUpdate:
            got.command = Command::Revert;
            break;
        default:
            // Messages of any other kind are neither recorded nor answered.
            continue;
        }
        if (mJournal != nullptr) {
            mJournal->Add(fmt::format("{}:{}", mOpts.umID, Name(got.command)));
        }
        const auto command = got.command;
        {
            std::lock_guard lock(mMutex);
            // The command is recorded and waiters are woken before the reply goes out, so a test
            // may see it before the controller sees the answer.
            mReceived.push_back(std::move(got));
        }
        mChanged.notify_all();
        answer(command);
    }
    // Read returned false because the server ended the call or it was cancelled; the end status
    // becomes "OK" or the error message.
    auto status = stream->Finish();
    {
        std::lock_guard lock(mMutex);
        mEnded = true;
        mEndStatus = status.ok() ? "OK" : status.error_message();
    }
    mChanged.notify_all();
}

void TestUM::answer(Command command)
{
    Reply reply;
    {
        std::lock_guard lock(mMutex);
        // A Once reply is used a single time and erased, leaving the script in force.
        if (auto it = mOnce.find(command); it != mOnce.end()) {
            reply = std::move(it->second);
            mOnce.erase(it);
        } else {
            reply = mScript[command];
        }
        // With keepComponents, the components of the last status sent replace those in the reply.
        if (reply.keepComponents) {
            reply.status.components = mLastComponents;
        }
        if (reply.kind == Reply::Kind::Install) {
            // Called while mMutex is held, because installPrepared reads mReceived.
            installPrepared(lock, reply.status.components);
        }
    }
    // The write comes after the lock is released, because write takes mMutex itself.
    switch (reply.kind) {
    case Reply::Kind::Send:
    case Reply::Kind::Install:
        (void)write(reply.status);
        break;
    case Reply::Kind::Silent:
        break;
    case Reply::Kind::Disconnect:
        // The reader then sees the stream end and finishes it.
        mContext->TryCancel();
        break;
    }
}

nuverrors::Result<std::vector<TestUM::Received>> TestUM::WaitCommands(size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mMutex);
    // On timeout the error names what did arrive, such as "um1 received 1 of 2 commands:
    // [prepare]".
    if (!mChanged.wait_for(lock, limit, [&] { return mReceived.size() >= n; })) {
        std::string got;
        for (const auto& r : mReceived) {
            got += std::string(got.empty() ? "" : ", ") + Name(r.command);
        }
        return nuverrors::Errorf("{} received {} of {} commands: [{}]", mOpts.umID, mReceived.size(), n, got);
    }
    return mReceived;
}

void TestUM::installPrepared(const std::lock_guard<std::mutex>&, std::vector<Component>& components)
{
    // Uses the latest prepare; without one the components stay as they are.
    auto prepare = std::find_if(mReceived.rbegin(), mReceived.rend(),
        [](const Received& r) { return r.command == Command::Prepare; });
    if (prepare == mReceived.rend()) {
        return;
    }
    for (const auto& info : prepare->components) {
        // Each prepared component becomes INSTALLED with its vendor and nuv versions. Last
        // components {c1 1.0, c2 1.0} with a prepare of c1 2.0 become {c1 2.0 INSTALLED, c2 1.0}.
        Component done {info.id(), info.vendor_version(), umpb::INSTALLED, {}, info.nuv_version()};
        auto same = std::find_if(
            components.begin(), components.end(), [&](const Component& c) { return c.id == info.id(); });
        if (same != components.end()) {
            *same = std::move(done);
        } else {
            components.push_back(std::move(done));
        }
    }
}

TestUM::Status TestUM::LastSent()
{
    std::lock_guard lock(mMutex);
    return {mLastState, mLastComponents, mLastError};
}

std::vector<TestUM::Received> TestUM::Commands()
{
    std::lock_guard lock(mMutex);
    return mReceived;
}

nuverrors::Result<std::string> TestUM::WaitEnded(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mMutex);
    if (!mChanged.wait_for(lock, limit, [&] { return mEnded; })) {
        return nuverrors::Errorf("{}: the stream is still open", mOpts.umID);
    }
    return mEndStatus;
}

} // namespace nuv::testing
