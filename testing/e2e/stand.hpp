// One unit's world for runs of the whole daemon, all on 127.0.0.1: the
// private broker with the unit's queues, the service-discovery server, the
// IAM service, the HTTP server of the update packages (encrypted and signed
// as the cloud makes them), and the test update managers. It writes the
// daemon's configuration, publishes desired statuses as the cloud sends them
// (CMS-encrypted fields) and reads what the unit sends to the cloud.
//
//   auto stand = e2e::Stand::Start(dir.Path(), {});
//   auto c1 = (*stand)->Component("c1", "2.0", 2, "firmware of c1");
//   e2e::Daemon daemon(**stand);
//   (*stand)->Publish({.components = {c1}});
//   auto status = (*stand)->WaitUnitStatus(e2e::AllInstalled({c1}), 2min);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/api/cloudprotocol/desiredstatus.hpp"
#include "common/api/cloudprotocol/unitstatus.hpp"
#include "common/nuverrors/nuverrors.hpp"
#include "testing/broker.hpp"
#include "testing/httpserver.hpp"
#include "testing/iampeer.hpp"
#include "testing/package.hpp"
#include "testing/process.hpp"
#include "testing/smpeer.hpp"
#include "testing/umclient.hpp"

namespace nuv::testing::e2e {

// A service manager that does what it is told, on an SMPeer: it installs,
// removes and restores services and layers, keeps the board configuration
// it is given, runs the instances it is given and reports them as running in
// its run status.
class TestSM {
public:
    TestSM(std::string id, std::unique_ptr<SMPeer> peer, std::vector<std::string> subjects);
    TestSM(const TestSM&) = delete;
    TestSM& operator=(const TestSM&) = delete;

    const std::string& ID() const { return mID; }
    SMPeer& Peer() { return *mPeer; }
    // Queues its run status for the open or the next subscription: what a
    // service manager sends once the daemon subscribes.
    void ReportRunStatus();
    std::vector<smpb::InstallServiceRequest> ServiceInstalls();
    std::vector<smpb::InstallLayerRequest> LayerInstalls();

private:
    smpb::RunInstancesStatus runStatus(const std::lock_guard<std::mutex>& lock) const;

    const std::string mID;
    std::unique_ptr<SMPeer> mPeer;
    const std::vector<std::string> mSubjects;

    std::mutex mMutex; // guards everything below
    std::map<std::string, smpb::ServiceStatus> mServices; // by ID
    std::map<std::string, smpb::LayerStatus> mLayers;     // by digest
    std::vector<smpb::RunInstanceRequest> mRunning;
    std::string mBoardConfigVersion;
    std::vector<smpb::InstallServiceRequest> mServiceInstalls;
    std::vector<smpb::InstallLayerRequest> mLayerInstalls;
};

class Stand {
public:
    struct UMSpec {
        std::string id;
        // What the manager reports as installed when it first connects.
        std::vector<TestUM::Component> installed;
        uint32_t priority = 0;
    };

    struct Options {
        std::string systemID = "test-system";
        std::vector<UMSpec> ums {{"um1", {{"c1", "1.0"}, {"c2", "1.0"}}, 0}, {"um2", {{"c3", "1.0"}}, 1}};
        std::vector<std::string> sms {"sm1", "sm2"};
        // The subjects the service managers report that the unit serves.
        std::vector<std::string> subjects {"subject1"};
        // The daemon's timings, shortened.
        std::string unitStatusSendTimeout = "100ms";
        std::string downloadRetryDelay = "200ms";
        std::string downloadMaxRetryDelay = "1s";
        std::string alertsSendPeriod = "200ms";
        // The migration files the daemon installs from; empty: none (the store makes its own table).
        std::string migrationPath;
        // The daemon runs its file server on 127.0.0.1 (FileServerAddress).
        bool fileServer = false;
        // The daemon runs its update scheduler server (CMServerAddress).
        bool cmServer = false;
    };

    // The daemon's own timings, for measurements, but for the one-shot unit
    // status timer (1 s), which only delays the end of an update.
    static Options DaemonTimings();

    static nuverrors::Result<std::unique_ptr<Stand>> Start(const std::string& dir, Options opts);
    ~Stand();
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;

    const std::string& ConfigPath() const { return mConfigPath; }
    const std::string& WorkingDir() const { return mWorkingDir; }
    const std::string& SystemID() const { return mOpts.systemID; }
    Broker& Cloud() { return *mBroker; }
    HTTPServer& Packages() { return mPackages; }
    IAMService& IAM() { return *mIAM; }
    const std::string& DiscoveryURL() const { return mDiscoveryURL; }
    // host:port of the daemon's file server; empty without one.
    const std::string& FileServerAddress() const { return mFileServerAddress; }
    // localhost:port of the daemon's update manager server.
    const std::string& UMServerAddress() const { return mUMServerAddress; }
    // localhost:port of the daemon's update scheduler server; empty without one.
    const std::string& CMServerAddress() const { return mCMServerAddress; }

    // An update package of content, served at /<name> (with faults) and
    // described as the desired status carries it.
    cloudprotocol::DecryptDataStruct Package(
        const std::string& name, const std::string& content, HTTPFaults faults = {});
    cloudprotocol::ComponentInfo Component(const std::string& id, const std::string& vendorVersion,
        uint64_t nuvVersion, const std::string& content, HTTPFaults faults = {});
    cloudprotocol::ServiceInfo Service(
        const std::string& id, uint64_t nuvVersion, const std::string& content, HTTPFaults faults = {});
    cloudprotocol::LayerInfo Layer(
        const std::string& id, uint64_t nuvVersion, const std::string& content, HTTPFaults faults = {});
    // A component made of the file at plainPath, read as it streams: for packages too large to hold.
    // sessionKey, when given, receives the package's AES key in clear.
    cloudprotocol::ComponentInfo ComponentOfFile(const std::string& id, const std::string& vendorVersion,
        uint64_t nuvVersion, const std::string& plainPath, std::vector<uint8_t>* sessionKey = nullptr);
    // The encrypted file of an item made here, and the directory of the kit's
    // keys (offline.key, signer.key).
    std::string PackageFile(const cloudprotocol::DecryptDataStruct& item) const;
    std::string KitDir() const { return mDir + "/packages"; }
    // Serves other bytes of the same size in place of the package: its digests no longer match.
    void Corrupt(const cloudprotocol::DecryptDataStruct& item);
    // The path a package is served under.
    static std::string PackagePath(const cloudprotocol::DecryptDataStruct& item);

    // The "desiredStatus" envelope of desired: every list and schedule
    // CMS-encrypted for the unit, the package certificates in clear.
    std::string DesiredStatusMessage(const cloudprotocol::DecodedDesiredStatus& desired);
    nuverrors::Error Publish(const cloudprotocol::DecodedDesiredStatus& desired);
    // A whole envelope made earlier (by DesiredStatusMessage, say), as it is.
    nuverrors::Error PublishMessage(const std::string& message);
    // Any other message from the cloud: its type and the JSON of its data, in clear.
    nuverrors::Error Send(const std::string& messageType, const std::string& data);

    // What the unit sent to the cloud so far (read from its queue while
    // waiting), in order: message type and the body's JSON text.
    struct Sent {
        std::string type;
        std::string data;
    };
    std::vector<Sent> SentMessages();
    // Reads the unit's queue until a unit status satisfies pred or limit passes; the last one read.
    // Only what was sent from the from-th message of SentMessages on counts.
    nuverrors::Result<cloudprotocol::UnitStatus> WaitUnitStatus(
        const std::function<bool(const cloudprotocol::UnitStatus&)>& pred, std::chrono::milliseconds limit,
        size_t from = 0);
    // Reads what is in the unit's queue now.
    void ReadSent(std::chrono::milliseconds wait = std::chrono::milliseconds(200));

    // The service managers.
    TestSM& SM(const std::string& id);
    // Every service manager queues its run status (after each start of the daemon).
    void ReportRunStatus();

    // The update managers.
    TestUM& UM(const std::string& id);
    Journal& UMJournal() { return mJournal; }
    // Connects every manager that is not connected (or whose stream ended), with what it last
    // reported (its first status the first time), until the daemon's server
    // takes them or limit passes.
    nuverrors::Error ConnectUMs(std::chrono::milliseconds limit);
    // Waits until every manager's stream has ended (the daemon went away).
    nuverrors::Error WaitUMsDropped(std::chrono::milliseconds limit);
    // From now on until the stand goes, a manager that is not connected, or
    // whose stream ended (the daemon stopped or restarted), dials again by
    // itself: at once, then after waits that double from 100 ms to 2 s
    // while the daemon is not there. Idempotent.
    void KeepUMsConnected();
    // Waits for a unit status, sent from the from-th message on, that carries
    // every component the update managers reported when they first connected.
    nuverrors::Error WaitUMComponents(std::chrono::milliseconds limit, size_t from = 0);
    // Brings every link of a started daemon up: connects the update managers,
    // then (once umsTaken, when given, says the daemon holds them) has the
    // service managers report their run status, and waits for the unit status
    // that carries every component the update managers hold.
    nuverrors::Error BringUp(std::chrono::milliseconds limit, const std::function<bool()>& umsTaken = {});

    // n subscriptions to the daemon's update scheduler server from each of
    // clients threads at once (one connection), each cancelled once its first
    // notification came.
    nuverrors::Error SubscribeAndCancel(int n, int clients = 1);

    // The update states the daemon stored: "noUpdate", "downloading", ...
    std::string FirmwareState();
    std::string SoftwareState();

private:
    explicit Stand(Options opts);
    nuverrors::Error start(const std::string& dir);
    cloudprotocol::ComponentInfo component(const std::string& id, const std::string& vendorVersion,
        uint64_t nuvVersion, cloudprotocol::DecryptDataStruct item);
    // Serves the package at enc under /<name>.
    void serve(cloudprotocol::DecryptDataStruct& item, const std::string& name, const std::string& enc,
        HTTPFaults faults);
    std::string storedState(const std::string& column);
    // The cloud envelope of a message.
    std::string envelope(const std::string& messageType, const std::string& data) const;
    // One dial of a manager that is not connected; under mUMMutex.
    nuverrors::Error dialUM(const std::lock_guard<std::mutex>& lock, const UMSpec& spec);
    void redial();

    Options mOpts;
    Broker* mBroker = nullptr;
    std::string mDir;
    std::string mInQueue;
    std::string mOutQueue;
    std::string mConfigPath;
    std::string mWorkingDir;
    std::unique_ptr<DiscoveryServer> mDiscovery;
    std::string mDiscoveryURL;
    std::unique_ptr<IAMService> mIAM;
    std::unique_ptr<PackageKit> mKit;
    HTTPServer mPackages;
    Journal mJournal;
    std::map<std::string, std::unique_ptr<TestSM>> mSMs;
    std::string mFileServerAddress;
    std::string mCMServerAddress;
    std::string mUMServerAddress;
    std::map<std::string, std::unique_ptr<TestUM>> mUMs;

    std::mutex mUMMutex; // guards mUMConnected and every dial
    std::map<std::string, bool> mUMConnected;
    // The redialer of KeepUMsConnected.
    std::mutex mRedialMutex; // guards mRedialEnd
    std::condition_variable mRedialWake;
    bool mRedialEnd = false;
    std::thread mRedialer;

    std::mutex mMutex; // guards mSent
    std::vector<Sent> mSent;
};

// True when the unit status reports every item of desired installed (the
// components at their vendor versions, the services and layers at their
// platform versions) and every instance of it running.
std::function<bool(const cloudprotocol::UnitStatus&)> Reports(const cloudprotocol::DecodedDesiredStatus& desired);
// A desired status of firmware components alone.
cloudprotocol::DecodedDesiredStatus Firmware(
    std::vector<cloudprotocol::ComponentInfo> components, cloudprotocol::ScheduleRule schedule = {});
// True when every component of want is reported installed at its vendor version.
std::function<bool(const cloudprotocol::UnitStatus&)> AllInstalled(
    const std::vector<cloudprotocol::ComponentInfo>& want);
// The status of one component in a unit status; nullptr when absent.
const cloudprotocol::ComponentStatus* FindComponent(const cloudprotocol::UnitStatus& status, const std::string& id);

// The daemon as a real process on the stand's configuration; its output goes
// to a file beside the configuration so that nothing blocks on a full pipe.
class Daemon {
public:
    struct Options {
        std::string logName = "daemon.log";
        std::string logLevel = "debug";
        // Added to the daemon's environment (NOTIFY_SOCKET, say).
        std::map<std::string, std::string> env;
    };

    // binary: the built communicationmanager.
    Daemon(const std::string& binary, const Stand& stand, Options opts);
    Daemon(const std::string& binary, const Stand& stand) : Daemon(binary, stand, Options {}) {}
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // kill -9, then reaped.
    void Kill();
    // SIGTERM; the exit code, or nothing when it did not end within limit.
    std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string Log() const;
    const std::string& LogPath() const { return mLogPath; }
    int Pid() const { return mProcess->Pid(); }
    // Waits until the log holds text at least count times.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit, size_t count = 1) const;

private:
    std::string mLogPath;
    std::unique_ptr<Process> mProcess;
    bool mEnded = false;
};

size_t Count(const std::string& text, const std::string& part);

} // namespace nuv::testing::e2e
