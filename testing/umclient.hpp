// A scripted update manager for tests: it connects to the controller's server
// over mutual TLS, sends its first status, answers each command as scripted
// and records every command it receives. Several share one Journal to see the
// order in which the controller commanded them.
//
//   testing::TestUM um({.url = ..., .umID = "um1", .tls = tls}, &journal);
//   um.Script(TestUM::Command::Prepare, TestUM::Reply::Fail("no space"));
//   ASSERT_FALSE(um.Connect({.state = umpb::IDLE, .components = {{"c1", "1.0"}}}));
//   auto got = um.WaitCommands(1);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/nuverrors/nuverrors.hpp"
#include "updatemanager/v1/updatemanager.grpc.pb.h"

namespace nuv::testing {

namespace umpb = ::updatemanager::v1;

// "um1:prepare", "um2:update", ... in the order the commands arrived, across clients.
class Journal {
public:
    void Add(const std::string& entry);
    std::vector<std::string> Entries();
    void Clear();

private:
    std::mutex mMutex;
    std::vector<std::string> mEntries;
};

class TestUM {
public:
    enum class Command { Prepare, Update, Apply, Revert };

    struct Component {
        Component(std::string i, std::string version, umpb::ComponentStatus s = umpb::INSTALLED, std::string err = {},
            uint64_t nuv = 0)
            : id(std::move(i)), vendorVersion(std::move(version)), status(s), error(std::move(err)), nuvVersion(nuv)
        {
        }

        std::string id;
        std::string vendorVersion;
        umpb::ComponentStatus status = umpb::INSTALLED;
        std::string error;
        uint64_t nuvVersion = 0;
    };

    struct Status {
        umpb::UmState state = umpb::IDLE;
        std::vector<Component> components;
        std::string error;
    };

    // What the manager does on a command. Without a script: prepare answers
    // PREPARED, update UPDATED, apply and revert IDLE, each with the components
    // of the last status sent.
    struct Reply {
        // Install: sends IDLE with the components of the last prepare
        // installed in place of those of the same ID, as a manager that applied them.
        enum class Kind { Send, Silent, Disconnect, Install };
        Kind kind = Kind::Send;
        Status status;
        bool keepComponents = true; // send the last status's components, not status.components

        static Reply State(umpb::UmState state) { return {Kind::Send, {state, {}, {}}, true}; }
        static Reply With(Status status) { return {Kind::Send, std::move(status), false}; }
        static Reply Fail(std::string error) { return {Kind::Send, {umpb::FAILED, {}, std::move(error)}, true}; }
        static Reply Silent() { return {Kind::Silent, {}, true}; }
        static Reply Disconnect() { return {Kind::Disconnect, {}, true}; }
        static Reply Install() { return {Kind::Install, {umpb::IDLE, {}, {}}, true}; }
    };

    struct Received {
        Command command;
        std::vector<umpb::PrepareComponentInfo> components; // of a prepare
    };

    // The client's TLS: the CA that verifies the server, and its own chain and key.
    struct TLS {
        std::string caPEM;
        std::string certChainPEM;
        std::string keyPEM;
    };

    struct Options {
        std::string url; // "localhost:<port>"
        std::string umID;
        TLS tls;
    };

    explicit TestUM(Options opts, Journal* journal = nullptr);
    TestUM(const TestUM&) = delete;
    TestUM& operator=(const TestUM&) = delete;
    ~TestUM() { Disconnect(); }

    // Replaces the answer to every later command of that kind; Once answers
    // the next one only, then the previous script holds again.
    void Script(Command command, Reply reply);
    void Once(Command command, Reply reply);

    // Opens the stream and sends first; fails when the stream cannot be opened.
    nuverrors::Error Connect(const Status& first);
    // Opens the stream and sends nothing, as a silent peer.
    nuverrors::Error Open();
    // Ends the stream from this side and waits for the reader. Idempotent.
    void Disconnect();
    // Sends a status of its own accord.
    nuverrors::Error Send(const Status& status);

    // The last status sent (what a manager that restarts reports again).
    Status LastSent();

    // Waits (bounded, in real time) until n commands have arrived since the
    // first connection; fails naming what did arrive.
    nuverrors::Result<std::vector<Received>> WaitCommands(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<Received> Commands();
    // Waits (bounded) until the server has ended the stream, or the client
    // dropped it on a scripted Disconnect; its final status text.
    nuverrors::Result<std::string> WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(30));

    static const char* Name(Command command);

private:
    nuverrors::Error open();
    void read(grpc::ClientReaderWriter<umpb::UpdateStatus, umpb::CMMessages>* stream);
    void answer(Command command);
    void installPrepared(const std::lock_guard<std::mutex>& lock, std::vector<Component>& components);
    nuverrors::Error write(const Status& status);

    const Options mOpts;
    Journal* mJournal;
    std::shared_ptr<grpc::Channel> mChannel;
    std::unique_ptr<umpb::UMService::Stub> mStub;

    std::mutex mMutex; // guards everything below but the stream's own use
    std::condition_variable mChanged;
    std::map<Command, Reply> mScript;
    std::map<Command, Reply> mOnce;
    std::vector<Received> mReceived;
    std::vector<Component> mLastComponents;
    umpb::UmState mLastState = umpb::IDLE;
    std::string mLastError;
    bool mEnded = false;
    std::string mEndStatus;

    std::mutex mWriteMutex; // one writer at a time on the stream
    std::unique_ptr<grpc::ClientContext> mContext;
    std::unique_ptr<grpc::ClientReaderWriter<umpb::UpdateStatus, umpb::CMMessages>> mStream;
    std::thread mReader;
};

} // namespace nuv::testing
