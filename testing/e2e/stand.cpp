#include "testing/e2e/stand.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "common/api/cloudprotocol/cloudprotocol.hpp"
#include "common/json/codec.hpp"
#include "common/json/json.hpp"
#include "common/nuvtypes/nuvtypes.hpp"
#include "communicationmanager/v1/updatescheduler.grpc.pb.h"
#include "testing/loopback.hpp"
#include "testing/sqliteconn.hpp"

namespace nuv::testing::e2e {

namespace cp = cloudprotocol;

namespace {

// The text of a JSON string value.
std::string jsonText(const std::string& s) { return json::Marshal(s); }

} // namespace

// Counts non-overlapping occurrences, since each search resumes past the end of the last match:
// "aaaa" holds "aa" twice, not three times.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++n;
    }
    return n;
}

// Each handler runs on the peer's threads, so every read or write of the maps and lists takes
// mMutex.
TestSM::TestSM(std::string id, std::unique_ptr<SMPeer> peer, std::vector<std::string> subjects)
    : mID(std::move(id)), mPeer(std::move(peer)), mSubjects(std::move(subjects))
{
    using Msg = google::protobuf::Message;
    // Every service is returned, removed ones too, each with its cached flag as the remove and
    // restore calls left it.
    mPeer->OnCall("GetServicesStatus", [this](const Msg&, Msg& resp) {
        std::lock_guard lock(mMutex);
        auto& out = static_cast<smpb::ServicesStatus&>(resp);
        for (const auto& [serviceID, service] : mServices) {
            *out.add_services() = service;
        }
        return grpc::Status::OK;
    });
    mPeer->OnCall("GetLayersStatus", [this](const Msg&, Msg& resp) {
        std::lock_guard lock(mMutex);
        auto& out = static_cast<smpb::LayersStatus&>(resp);
        for (const auto& [digest, layer] : mLayers) {
            *out.add_layers() = layer;
        }
        return grpc::Status::OK;
    });
    // The request is recorded first, then the entry is upserted: reinstalling an id overwrites its
    // versions and clears its cached flag.
    mPeer->OnCall("InstallService", [this](const Msg& req, Msg&) {
        const auto& in = static_cast<const smpb::InstallServiceRequest&>(req);
        std::lock_guard lock(mMutex);
        mServiceInstalls.push_back(in);
        auto& service = mServices[in.service_id()];
        service.set_service_id(in.service_id());
        service.set_nuv_version(in.nuv_version());
        service.set_vendor_version(in.vendor_version());
        service.set_cached(false);
        return grpc::Status::OK;
    });
    mPeer->OnCall("InstallLayer", [this](const Msg& req, Msg&) {
        const auto& in = static_cast<const smpb::InstallLayerRequest&>(req);
        std::lock_guard lock(mMutex);
        mLayerInstalls.push_back(in);
        // Layers are keyed by digest, so two layers sharing a layer id but differing in digest are
        // kept side by side.
        auto& layer = mLayers[in.digest()];
        layer.set_layer_id(in.layer_id());
        layer.set_nuv_version(in.nuv_version());
        layer.set_vendor_version(in.vendor_version());
        layer.set_digest(in.digest());
        layer.set_cached(false);
        return grpc::Status::OK;
    });
    // Removed items stay cached until the service manager drops them, as a restore expects.
    auto cache = [this](auto& items, const std::string& key, bool cached) {
        std::lock_guard lock(mMutex);
        if (auto it = items.find(key); it != items.end()) {
            it->second.set_cached(cached);
        }
        return grpc::Status::OK;
    };
    mPeer->OnCall("RemoveService", [this, cache](const Msg& req, Msg&) {
        return cache(mServices, static_cast<const smpb::RemoveServiceRequest&>(req).service_id(), true);
    });
    mPeer->OnCall("RestoreService", [this, cache](const Msg& req, Msg&) {
        return cache(mServices, static_cast<const smpb::RestoreServiceRequest&>(req).service_id(), false);
    });
    mPeer->OnCall("RemoveLayer", [this, cache](const Msg& req, Msg&) {
        return cache(mLayers, static_cast<const smpb::RemoveLayerRequest&>(req).digest(), true);
    });
    mPeer->OnCall("RestoreLayer", [this, cache](const Msg& req, Msg&) {
        return cache(mLayers, static_cast<const smpb::RestoreLayerRequest&>(req).digest(), false);
    });
    // It keeps the board configuration it was given, as its status tells.
    mPeer->OnCall("SetBoardConfig", [this](const Msg& req, Msg&) {
        // A board config that doesn't decode is refused with INVALID_ARGUMENT and leaves the
        // stored version as it was.
        auto config = json::Unmarshal<nuvtypes::BoardConfig>(static_cast<const smpb::BoardConfig&>(req).board_config());
        if (!config) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, config.error().Message());
        }
        std::lock_guard lock(mMutex);
        mBoardConfigVersion = config->vendorVersion;
        return grpc::Status::OK;
    });
    mPeer->OnCall("GetBoardConfigStatus", [this](const Msg&, Msg& resp) {
        std::lock_guard lock(mMutex);
        static_cast<smpb::BoardConfigStatus&>(resp).set_vendor_version(mBoardConfigVersion);
        return grpc::Status::OK;
    });
    mPeer->OnCall("RunInstances", [this](const Msg& req, Msg&) {
        const auto& in = static_cast<const smpb::RunInstancesRequest&>(req);
        // Its run status lists every instance: more than a unit runs is refused, not expanded.
        uint64_t total = 0;
        for (const auto& run : in.instances()) {
            // Comparing against the room left, rather than adding first, keeps total from
            // wrapping; with a limit of 10, runs of 6 then 5 fail on the second since 5 > 4.
            if (run.num_instances() > cloudprotocol::cMaxUnitInstances - total) {
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "more instances than a unit runs");
            }
            total += run.num_instances();
        }
        smpb::SMNotifications n;
        {
            std::lock_guard lock(mMutex);
            // The whole running set is replaced, not merged; the notification is sent only after
            // the lock is released.
            mRunning.assign(in.instances().begin(), in.instances().end());
            *n.mutable_run_instances_status() = runStatus(lock);
        }
        mPeer->Notify(n);
        return grpc::Status::OK;
    });
}

// The lock parameter only proves the caller holds mMutex. Unit subjects come first, then each run
// expands into num_instances entries numbered from 0; a run whose service isn't installed is
// reported failed with version 0.
smpb::RunInstancesStatus TestSM::runStatus(const std::lock_guard<std::mutex>&) const
{
    smpb::RunInstancesStatus status;
    for (const auto& subject : mSubjects) {
        status.add_unit_subjects(subject);
    }
    for (const auto& run : mRunning) {
        auto service = mServices.find(run.service_id());
        for (uint64_t i = 0; i < run.num_instances(); ++i) {
            auto* instance = status.add_instances();
            instance->mutable_instance()->set_service_id(run.service_id());
            instance->mutable_instance()->set_subject_id(run.subject_id());
            instance->mutable_instance()->set_instance(static_cast<int64_t>(i));
            instance->set_nuv_version(service != mServices.end() ? service->second.nuv_version() : 0);
            instance->set_run_state(service != mServices.end() ? "active" : "failed");
        }
    }
    return status;
}

// Pushes the current run status unprompted, as BringUp needs before the daemon reports anything.
void TestSM::ReportRunStatus()
{
    smpb::SMNotifications n;
    {
        std::lock_guard lock(mMutex);
        *n.mutable_run_instances_status() = runStatus(lock);
    }
    mPeer->Notify(n);
}

// Returns a copy taken under the lock, a snapshot the handlers can't change afterwards.
std::vector<smpb::InstallServiceRequest> TestSM::ServiceInstalls()
{
    std::lock_guard lock(mMutex);
    return mServiceInstalls;
}

std::vector<smpb::InstallLayerRequest> TestSM::LayerInstalls()
{
    std::lock_guard lock(mMutex);
    return mLayerInstalls;
}

Stand::Stand(Options opts) : mOpts(std::move(opts)) {}

// The redial thread is stopped first so it can't dial update managers while they are being
// disconnected; mRedialEnd is set under its mutex so the waiting predicate can't miss it.
Stand::~Stand()
{
    {
        std::lock_guard lock(mRedialMutex);
        mRedialEnd = true;
    }
    mRedialWake.notify_all();
    if (mRedialer.joinable()) {
        mRedialer.join();
    }
    for (auto& [id, um] : mUMs) {
        um->Disconnect();
    }
    for (auto& [id, sm] : mSMs) {
        sm->Peer().Stop();
    }
    if (mBroker != nullptr) {
        (void)mBroker->DeleteQueue(mInQueue);
        (void)mBroker->DeleteQueue(mOutQueue);
    }
}

// Any failure in start is returned and the half-built stand is destroyed with its queues.
nuverrors::Result<std::unique_ptr<Stand>> Stand::Start(const std::string& dir, Options opts)
{
    std::unique_ptr<Stand> stand(new Stand(std::move(opts)));
    NUV_TRY(stand->start(dir));
    return stand;
}

nuverrors::Error Stand::start(const std::string& dir)
{
    mDir = dir;
    mBroker = Broker::Shared();
    if (mBroker == nullptr) {
        return nuverrors::Errorf("RabbitMQ: {}", Broker::StartError());
    }
    // Port 0 means the package server got no listening socket.
    if (mPackages.Port() == 0) {
        return nuverrors::New("the package server can't listen");
    }
    // Each stand its own queues: what an earlier run left can't reach this one.
    mInQueue = mOpts.systemID + ".in";
    mOutQueue = mOpts.systemID + ".out";
    (void)mBroker->DeleteQueue(mInQueue);
    (void)mBroker->DeleteQueue(mOutQueue);
    NUV_TRY(mBroker->DeclareQueue(mInQueue));
    NUV_TRY(mBroker->DeclareQueue(mOutQueue));
    // The daemon's send parameters name amq.fanout, so binding the out queue there catches
    // everything it publishes.
    NUV_TRY(mBroker->BindQueue(mOutQueue, "amq.fanout"));

    // The discovery answer sends to the fanout exchange and receives from the in queue; the
    // doubled braces are fmt escapes, and jsonText quotes each value.
    const auto answer = fmt::format(R"({{"version":1,"connection":{{
        "sendParams":{{"host":{0},"user":{1},"password":{2},"exchange":{{"name":"amq.fanout"}}}},
        "receiveParams":{{"host":{0},"user":{1},"password":{2},"queue":{{"name":{3}}}}}}}}})",
        jsonText(mBroker->Host()), jsonText(mBroker->User()), jsonText(mBroker->Password()), jsonText(mInQueue));
    // Every request gets the same 200 answer, whatever it carries.
    mDiscovery = std::make_unique<DiscoveryServer>(mBroker->PKI().Server(), mBroker->PKI().CAPEM(),
        [answer](const std::string&) { return std::pair {200, answer}; });
    mDiscoveryURL = mDiscovery->URL();

    std::filesystem::create_directories(dir + "/iam");
    std::filesystem::create_directories(dir + "/cloud");
    std::filesystem::create_directories(dir + "/packages");
    std::filesystem::create_directories(dir + "/migration");
    NUV_TRY_ASSIGN(mIAM, IAMService::Start(dir + "/iam", "cm", mOpts.systemID));
    mKit = std::make_unique<PackageKit>(dir + "/packages");

    // The unit trusts its IAM service, the cloud, and the signers of its packages.
    WriteFile(mIAM->CAFile(),
        ReadFile(mIAM->CAFile()) + mBroker->PKI().CAPEM() + ReadFile(dir + "/packages/ca.pem"));
    // The online certificate comes from the broker's PKI, carries the system ID as common name and
    // the discovery URL as an issuer alternative URI.
    CertOptions online;
    online.commonName = mOpts.systemID;
    online.issuerAltURIs = {mDiscovery->URL()};
    mIAM->Peer().SetCert("online", mBroker->PKI().Leaf(online).Write(dir + "/cloud", "online"));
    // The offline pair is given as file URLs to what the package kit wrote.
    mIAM->Peer().SetCert(
        "offline", {"file://" + dir + "/packages/offline.pem", "file://" + dir + "/packages/offline.key"});

    // The port is only picked here; the daemon binds it once started.
    mUMServerAddress = "localhost:" + std::to_string(FreePort());
    std::string clients;
    // Each update manager gets a client identity from the IAM PKI, and its entry is appended to a
    // comma-separated JSON list for the config.
    for (const auto& spec : mOpts.ums) {
        auto id = mIAM->PKI().Client(spec.id);
        mUMs[spec.id] = std::make_unique<TestUM>(
            TestUM::Options {mUMServerAddress, spec.id,
                {mIAM->PKI().CAPEM(), id.ChainPEM(), id.KeyPEM()}},
            &mJournal);
        // Every update manager starts as disconnected; ConnectUMs or the redial thread dials it.
        mUMConnected[spec.id] = false;
        clients += fmt::format(R"({}{{"umId": {}, "priority": {}, "isLocal": true}})", clients.empty() ? "" : ", ",
            jsonText(spec.id), spec.priority);
    }

    std::string sms;
    for (const auto& id : mOpts.sms) {
        auto server = mIAM->PKI().Server();
        // Each service manager peer is a gRPC server the daemon dials, so its URL is read before
        // the peer is moved into the TestSM.
        NUV_TRY_ASSIGN(auto peer, SMPeer::Start({server.ChainPEM(), server.KeyPEM(), mIAM->PKI().CAPEM()}));
        sms += fmt::format(R"({}{{"smId": {}, "serverUrl": {}, "isLocal": true}})", sms.empty() ? "" : ", ",
            jsonText(id), jsonText(peer->URL()));
        mSMs[id] = std::make_unique<TestSM>(id, std::move(peer), mOpts.subjects);
    }

    // An empty address leaves the key out of the config.
    if (mOpts.fileServer) {
        mFileServerAddress = "127.0.0.1:" + std::to_string(FreePort());
    }
    if (mOpts.cmServer) {
        // The name the unit's server certificate carries.
        mCMServerAddress = "localhost:" + std::to_string(FreePort());
    }
    mWorkingDir = dir + "/work";
    mConfigPath = dir + "/cm.cfg";
    // Outside the working directory, which a broken store takes with it.
    const auto boardConfig = dir + "/board.cfg";
    // The daemon starts from vendor version "1.0" with no devices or resources.
    WriteFile(boardConfig, R"({"formatVersion": 1, "vendorVersion": "1.0", "devices": [], "resources": []})");
    auto migration = mOpts.migrationPath.empty() ? dir + "/migration" : mOpts.migrationPath;
    // Optional members carry a leading newline and a trailing comma, and the IAM part fills the
    // last slot, so it must be one or more object members with no trailing comma for the file to
    // stay valid JSON.
    WriteFile(mConfigPath,
        fmt::format(R"({{
    "workingDir": {},
    "boardConfigFile": {},
    "migration": {{"migrationPath": {}}},
    "unitStatusSendTimeout": {},
    "downloader": {{"retryDelay": {}, "maxRetryDelay": {}}},
    "alerts": {{"sendPeriod": {}}},
    "umController": {{"serverUrl": {}, "umClients": [{}]}},
    "smController": {{"smList": [{}]}},{}{}
    {}
}}
)",
            jsonText(mWorkingDir), jsonText(boardConfig), jsonText(migration), jsonText(mOpts.unitStatusSendTimeout),
            jsonText(mOpts.downloadRetryDelay), jsonText(mOpts.downloadMaxRetryDelay), jsonText(mOpts.alertsSendPeriod),
            jsonText(mUMServerAddress), clients, sms,
            mFileServerAddress.empty() ? "" : fmt::format("\n    \"fileServerUrl\": {},", jsonText(mFileServerAddress)),
            mCMServerAddress.empty() ? "" : fmt::format("\n    \"cmServerUrl\": {},", jsonText(mCMServerAddress)),
            mIAM->ConfigJSON()));
    return {};
}

// Encrypts the content into packages/name through the kit and serves it at "/name" with the given
// HTTP faults.
cp::DecryptDataStruct Stand::Package(const std::string& name, const std::string& content, HTTPFaults faults)
{
    auto enc = mDir + "/packages/" + name;
    auto item = mKit->Make(name + ".plain", content, enc);
    serve(item, name, enc, faults);
    return item;
}

void Stand::serve(cp::DecryptDataStruct& item, const std::string& name, const std::string& enc, HTTPFaults faults)
{
    mPackages.AddFile("/" + name, enc, faults);
    // Any URLs the kit set are replaced by the single package server URL.
    item.urls = json::List<std::string> {mPackages.URL("/" + name)};
}

cp::ComponentInfo Stand::component(
    const std::string& id, const std::string& vendorVersion, uint64_t nuvVersion, cp::DecryptDataStruct item)
{
    cp::ComponentInfo info;
    info.id = id;
    info.versionInfo = {.nuvVersion = nuvVersion, .vendorVersion = vendorVersion, .description = {}};
    info.decryptDataStruct = std::move(item);
    return info;
}

cp::ComponentInfo Stand::Component(const std::string& id, const std::string& vendorVersion, uint64_t nuvVersion,
    const std::string& content, HTTPFaults faults)
{
    // The file is named after id and vendor version, so making the same pair twice serves the
    // newer file under the same path.
    return component(id, vendorVersion, nuvVersion, Package(id + "-" + vendorVersion + ".enc", content, faults));
}

cp::ComponentInfo Stand::ComponentOfFile(const std::string& id, const std::string& vendorVersion,
    uint64_t nuvVersion, const std::string& plainPath, std::vector<uint8_t>* sessionKey)
{
    // Encrypts an existing plain file instead of given content, served without HTTP faults.
    const auto name = id + "-" + vendorVersion + ".enc";
    const auto enc = mDir + "/packages/" + name;
    auto item = mKit->Make(plainPath, enc, sessionKey);
    serve(item, name, enc, {});
    return component(id, vendorVersion, nuvVersion, std::move(item));
}

// The vendor version follows the nuv version: 3 gives "3.0" and the file "id-3.enc"; the provider
// is always "provider1".
cp::ServiceInfo Stand::Service(const std::string& id, uint64_t nuvVersion, const std::string& content, HTTPFaults faults)
{
    cp::ServiceInfo info;
    info.id = id;
    info.providerId = "provider1";
    info.versionInfo = {.nuvVersion = nuvVersion, .vendorVersion = fmt::format("{}.0", nuvVersion), .description = {}};
    info.decryptDataStruct = Package(fmt::format("{}-{}.enc", id, nuvVersion), content, faults);
    return info;
}

cp::LayerInfo Stand::Layer(const std::string& id, uint64_t nuvVersion, const std::string& content, HTTPFaults faults)
{
    cp::LayerInfo info;
    info.id = id;
    // The digest is synthetic, "sha256:id-2" for id and version 2, not a hash of the content;
    // TestSM keys layers by it.
    info.digest = fmt::format("sha256:{}-{}", id, nuvVersion);
    info.versionInfo = {.nuvVersion = nuvVersion, .vendorVersion = fmt::format("{}.0", nuvVersion), .description = {}};
    info.decryptDataStruct = Package(fmt::format("{}-{}.enc", id, nuvVersion), content, faults);
    return info;
}

// Every byte is inverted into a sibling ".corrupt" file and the same URL path is pointed at it, so
// the original encrypted file stays on disk.
void Stand::Corrupt(const cp::DecryptDataStruct& item)
{
    auto path = PackagePath(item);
    // PackagePath starts with '/', so no separator is added.
    auto enc = mDir + "/packages" + path;
    auto bytes = ReadFile(enc);
    for (auto& b : bytes) {
        b = static_cast<char>(~b);
    }
    WriteFile(enc + ".corrupt", bytes);
    mPackages.AddFile(path, enc + ".corrupt");
}

std::string Stand::PackageFile(const cp::DecryptDataStruct& item) const
{
    return mDir + "/packages" + PackagePath(item);
}

std::string Stand::PackagePath(const cp::DecryptDataStruct& item)
{
    if (item.urls.empty()) {
        return {};
    }
    const auto& url = item.urls.front();
    auto host = url.find("://");
    auto path = url.find('/', host == std::string::npos ? 0 : host + 3);
    return path == std::string::npos ? std::string() : url.substr(path);
}

// Each present section is sealed on its own through the kit; null sections are left out, while
// both schedules are always sent, and certificates and chains come from the kit.
std::string Stand::DesiredStatusMessage(const cp::DecodedDesiredStatus& desired)
{
    cp::DesiredStatus body;
    auto seal = [&](const std::string& plain) { return mKit->Envelope(plain); };
    if (!desired.boardConfig.empty()) {
        body.boardConfig = seal(desired.boardConfig.text);
    }
    if (!desired.components.IsNull()) {
        body.components = seal(json::Marshal(desired.components));
    }
    if (!desired.layers.IsNull()) {
        body.layers = seal(json::Marshal(desired.layers));
    }
    if (!desired.services.IsNull()) {
        body.services = seal(json::Marshal(desired.services));
    }
    if (!desired.instances.IsNull()) {
        body.instances = seal(json::Marshal(desired.instances));
    }
    body.fotaSchedule = seal(json::Marshal(desired.fotaSchedule));
    body.sotaSchedule = seal(json::Marshal(desired.sotaSchedule));
    body.certificateChains = json::List<cp::CertificateChain>(mKit->Chains());
    body.certificates = json::List<cp::Certificate>(mKit->Certs());
    return envelope("desiredStatus", json::Marshal(body));
}

// Data is inserted unquoted, so it must already be JSON.
std::string Stand::envelope(const std::string& messageType, const std::string& data) const
{
    return fmt::format(R"({{"header":{{"version":4,"systemId":{},"messageType":{}}},"data":{}}})",
        jsonText(mOpts.systemID), jsonText(messageType), data);
}

// Only these timings are set; every other option keeps its default.
Stand::Options Stand::DaemonTimings()
{
    Options opts;
    opts.unitStatusSendTimeout = "1s";
    opts.downloadRetryDelay = "1m";
    opts.downloadMaxRetryDelay = "30m";
    opts.alertsSendPeriod = "10s";
    return opts;
}

nuverrors::Error Stand::Publish(const cp::DecodedDesiredStatus& desired)
{
    return PublishMessage(DesiredStatusMessage(desired));
}

// Publishes as given, without an envelope, for messages a test builds by hand.
nuverrors::Error Stand::PublishMessage(const std::string& message)
{
    return mBroker->Publish(mInQueue, message);
}

nuverrors::Error Stand::Send(const std::string& messageType, const std::string& data)
{
    return mBroker->Publish(mInQueue, envelope(messageType, data));
}

// Drains the out queue: the first Get waits up to wait, later ones don't wait, so the loop ends
// once the queue is empty. A body that isn't an envelope is kept whole under a marker type, and
// data stays empty unless it is raw JSON.
void Stand::ReadSent(std::chrono::milliseconds wait)
{
    for (;;) {
        auto msg = mBroker->Get(mOutQueue, wait);
        if (!msg) {
            return;
        }
        Sent sent;
        auto envelope = json::Unmarshal<cp::Message>(msg->body);
        if (envelope) {
            sent.type = envelope->header.messageType;
            if (const auto* raw = std::get_if<json::RawJSON>(&envelope->data)) {
                sent.data = raw->text;
            }
        } else {
            sent.type = "<not an envelope>";
            sent.data = msg->body;
        }
        std::lock_guard lock(mMutex);
        mSent.push_back(std::move(sent));
        wait = std::chrono::milliseconds(0);
    }
}

std::vector<Stand::Sent> Stand::SentMessages()
{
    std::lock_guard lock(mMutex);
    return mSent;
}

// Scanning starts at index from, so a caller passing an earlier SentMessages().size() ignores
// older statuses. A status that doesn't decode fails at once; on timeout the error shows the last
// status seen, and the deadline can be overrun by up to one 500 ms read.
nuverrors::Result<cp::UnitStatus> Stand::WaitUnitStatus(
    const std::function<bool(const cp::UnitStatus&)>& pred, std::chrono::milliseconds limit, size_t from)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t seen = from;
    std::optional<cp::UnitStatus> last;
    for (;;) {
        auto sent = SentMessages();
        for (; seen < sent.size(); ++seen) {
            if (sent[seen].type != "unitStatus") {
                continue;
            }
            auto status = json::Unmarshal<cp::UnitStatus>(sent[seen].data);
            if (!status) {
                return nuverrors::Errorf("a unit status that does not decode: {}", status.error());
            }
            last = std::move(*status);
            if (pred(*last)) {
                return *last;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return nuverrors::Errorf("no such unit status within {} ms; the last: {}", limit.count(),
                last ? json::Marshal(*last) : std::string("none"));
        }
        ReadSent(std::chrono::milliseconds(500));
    }
}

// at throws std::out_of_range for an id the stand wasn't given.
TestUM& Stand::UM(const std::string& id) { return *mUMs.at(id); }
TestSM& Stand::SM(const std::string& id) { return *mSMs.at(id); }

void Stand::ReportRunStatus()
{
    for (auto& [id, sm] : mSMs) {
        sm->ReportRunStatus();
    }
}

// The lock parameter proves mUMMutex is held. A never-used update manager connects idle with its
// configured components; later connections resume from what it last sent, so it keeps its state
// across daemon restarts.
nuverrors::Error Stand::dialUM(const std::lock_guard<std::mutex>&, const UMSpec& spec)
{
    auto& um = *mUMs.at(spec.id);
    um.Disconnect();
    bool first = um.Commands().empty() && um.LastSent().components.empty();
    NUV_TRY(um.Connect(first ? TestUM::Status {umpb::IDLE, spec.installed, {}} : um.LastSent()));
    mUMConnected[spec.id] = true;
    return {};
}

// A manager marked connected whose stream hasn't ended is skipped; the rest are dialed in order,
// and the first one that can't connect within limit stops the loop.
nuverrors::Error Stand::ConnectUMs(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mUMMutex);
    for (const auto& spec : mOpts.ums) {
        if (mUMConnected[spec.id] && !mUMs.at(spec.id)->WaitEnded(std::chrono::milliseconds(0))) {
            continue;
        }
        // The daemon's server may still be starting: the stream opens once it listens.
        nuverrors::Error last;
        // An Error is true when it holds a failure, so this keeps retrying until dialUM succeeds,
        // with last holding the latest failure.
        if (!Eventually([&] { return !(last = dialUM(lock, spec)); }, limit)) {
            return nuverrors::Errorf("{} can't connect: {}", spec.id, last);
        }
    }
    return {};
}

// Starts the redial thread at most once; only the destructor stops it.
void Stand::KeepUMsConnected()
{
    std::lock_guard lock(mRedialMutex);
    if (!mRedialer.joinable()) {
        mRedialer = std::thread([this] { redial(); });
    }
}

// Every 50 ms each disconnected update manager is dialed when due, with backoff doubling from 100
// ms to a 2 s cap: 100, 200, 400, 800, 1600, 2000 ms. mUMMutex is held around each dial, so it
// takes turns with ConnectUMs and WaitUMsDropped.
void Stand::redial()
{
    using namespace std::chrono_literals;
    constexpr auto cFirstWait = 100ms;
    constexpr auto cMaxWait = 2s;
    constexpr auto cTick = 50ms;
    struct Dial {
        std::chrono::milliseconds wait = 0ms; // before the next try; 0 while connected
        std::chrono::steady_clock::time_point next {};
    };
    std::map<std::string, Dial> dials;
    for (;;) {
        {
            std::unique_lock lock(mRedialMutex);
            // wait_for returns true only once mRedialEnd is set, which ends the thread.
            if (mRedialWake.wait_for(lock, cTick, [&] { return mRedialEnd; })) {
                return;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (const auto& spec : mOpts.ums) {
            auto& dial = dials[spec.id];
            std::lock_guard lock(mUMMutex);
            // A live stream resets the backoff, so the next drop is retried after 100 ms.
            if (mUMConnected[spec.id] && !mUMs.at(spec.id)->WaitEnded(0ms)) {
                dial.wait = 0ms;
                continue;
            }
            if (now < dial.next) {
                continue;
            }
            if (dialUM(lock, spec)) {
                mUMConnected[spec.id] = false;
                dial.wait = dial.wait == 0ms ? cFirstWait : std::min(dial.wait * 2, std::chrono::milliseconds(cMaxWait));
                dial.next = now + dial.wait;
            } else {
                dial.wait = 0ms;
            }
        }
    }
}

// Only component ids are checked, not versions or states: a status listing every id each update
// manager was configured with is enough.
nuverrors::Error Stand::WaitUMComponents(std::chrono::milliseconds limit, size_t from)
{
    auto found = WaitUnitStatus(
        [this](const cp::UnitStatus& status) {
            return std::all_of(mOpts.ums.begin(), mOpts.ums.end(), [&](const UMSpec& spec) {
                return std::all_of(spec.installed.begin(), spec.installed.end(),
                    [&](const TestUM::Component& c) { return FindComponent(status, c.id) != nullptr; });
            });
        },
        limit, from);
    return found ? nuverrors::Error {} : found.error();
}

// The order matters: the managers connect, the caller may check the daemon took them, then run
// statuses are pushed to trigger the first unit status that is waited for.
nuverrors::Error Stand::BringUp(std::chrono::milliseconds limit, const std::function<bool()>& umsTaken)
{
    NUV_TRY(ConnectUMs(limit));
    if (umsTaken && !umsTaken()) {
        return nuverrors::New("the daemon did not take the update managers");
    }
    // The first unit status goes out on the service managers' run statuses.
    ReportRunStatus();
    return WaitUMComponents(limit);
}

// Each connected manager gets its own limit, so the whole wait can take their count times limit;
// mUMMutex is held throughout, which stalls the redial thread.
nuverrors::Error Stand::WaitUMsDropped(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mUMMutex);
    for (auto& [id, um] : mUMs) {
        if (!mUMConnected[id]) {
            continue;
        }
        if (auto ended = um->WaitEnded(limit); !ended) {
            return ended.error();
        }
        um->Disconnect();
        mUMConnected[id] = false;
    }
    return {};
}

// Reads one column of the daemon's config table. A missing database or no rows gives an empty
// string; a value holding "currentState":"X" gives X; otherwise NULL or empty gives "noUpdate" and
// anything else is returned as it is.
std::string Stand::storedState(const std::string& column)
{
    auto db = mWorkingDir + "/communicationmanager.db";
    if (!std::filesystem::exists(db)) {
        return {};
    }
    SqliteConn conn(db);
    auto rows = conn.Column("SELECT " + column + " FROM config");
    if (rows.empty()) {
        return {};
    }
    // "currentState" is always written, by the daemon's own codec.
    const std::string key = R"("currentState":")";
    auto pos = rows.front().find(key);
    if (pos == std::string::npos) {
        return rows.front() == "NULL" || rows.front().empty() ? "noUpdate" : rows.front();
    }
    pos += key.size();
    // Without a closing quote, find gives npos and substr takes the rest of the value.
    return rows.front().substr(pos, rows.front().find('"', pos) - pos);
}

// Opens clients threads sharing one stub; each opens n subscriptions in turn, reads the first
// notification and cancels. A thread stops at its first failure, and the first error in thread
// order is returned.
nuverrors::Error Stand::SubscribeAndCancel(int n, int clients)
{
    namespace schedpb = ::communicationmanager::v1;
    if (mCMServerAddress.empty()) {
        return nuverrors::New("the daemon runs no update scheduler server");
    }
    auto client = mIAM->PKI().Client("scheduler");
    auto stub = schedpb::UpdateSchedulerService::NewStub(
        grpc::CreateChannel(mCMServerAddress, grpc::SslCredentials(mIAM->PKI().ClientTLS(&client))));
    std::vector<nuverrors::Error> errs(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (auto& err : errs) {
        threads.emplace_back([&] {
            for (int i = 0; i < n && !err; ++i) {
                grpc::ClientContext ctx;
                // Each subscription gets its own 60 s deadline, so a daemon that never notifies
                // can't block the thread beyond it.
                ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
                auto reader = stub->SubscribeNotifications(&ctx, google::protobuf::Empty());
                schedpb::SchedulerNotifications msg;
                if (!reader->Read(&msg)) {
                    err = nuverrors::Errorf(
                        "subscription {}: no first notification: {}", i, reader->Finish().error_message());
                    break;
                }
                ctx.TryCancel();
                (void)reader->Finish();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& err : errs) {
        if (err) {
            return err;
        }
    }
    return {};
}

std::string Stand::FirmwareState() { return storedState("fotaUpdateState"); }
std::string Stand::SoftwareState() { return storedState("sotaUpdateState"); }

// Every other section stays null, so DesiredStatusMessage leaves it out.
cp::DecodedDesiredStatus Firmware(std::vector<cp::ComponentInfo> components, cp::ScheduleRule schedule)
{
    cp::DecodedDesiredStatus desired;
    desired.components = json::List<cp::ComponentInfo>(std::move(components));
    desired.fotaSchedule = std::move(schedule);
    return desired;
}

// Returns the first match, a pointer into status that is valid only while status lives.
const cp::ComponentStatus* FindComponent(const cp::UnitStatus& status, const std::string& id)
{
    for (const auto& c : status.components) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// The predicate holds only when every desired component (id and vendor version), service (id and
// nuv version) and layer (digest and nuv version) is reported installed, and every instance index
// from 0 to numInstances - 1 is active; an empty desired status always holds. desired is captured
// by copy.
std::function<bool(const cp::UnitStatus&)> Reports(const cp::DecodedDesiredStatus& desired)
{
    return [desired](const cp::UnitStatus& status) {
        auto installed = [](const auto& items, auto&& same) {
            return std::any_of(items.begin(), items.end(),
                [&](const auto& item) { return item.status == cp::cInstalledStatus && same(item); });
        };
        for (const auto& w : desired.components) {
            if (!installed(status.components, [&](const cp::ComponentStatus& c) {
                    return c.id == w.id && c.vendorVersion == w.versionInfo.vendorVersion;
                })) {
                return false;
            }
        }
        for (const auto& w : desired.services) {
            if (!installed(status.services, [&](const cp::ServiceStatus& s) {
                    return s.id == w.id && s.nuvVersion == w.versionInfo.nuvVersion;
                })) {
                return false;
            }
        }
        for (const auto& w : desired.layers) {
            if (!installed(status.layers, [&](const cp::LayerStatus& l) {
                    return l.digest == w.digest && l.nuvVersion == w.versionInfo.nuvVersion;
                })) {
                return false;
            }
        }
        for (const auto& w : desired.instances) {
            for (uint64_t i = 0; i < w.numInstances; ++i) {
                if (std::none_of(status.instances.begin(), status.instances.end(), [&](const cp::InstanceStatus& s) {
                        return s.ident.serviceId == w.serviceId && s.ident.subjectId == w.subjectId
                            && s.ident.instance == i && s.runState == "active";
                    })) {
                    return false;
                }
            }
        }
        return true;
    };
}

std::function<bool(const cp::UnitStatus&)> AllInstalled(const std::vector<cp::ComponentInfo>& want)
{
    return Reports(Firmware(want));
}

// The log lands next to the config file.
Daemon::Daemon(const std::string& binary, const Stand& stand, Options opts)
    : mLogPath(std::filesystem::path(stand.ConfigPath()).parent_path() / opts.logName)
{
    opts.env["CM_E2E_LOG"] = mLogPath;
    // The shell only redirects and then becomes the daemon: signals reach the daemon itself.
    mProcess = std::make_unique<Process>("/bin/sh",
        std::vector<std::string> {"-c", R"(exec "$0" "$@" >>"$CM_E2E_LOG" 2>&1)", binary, "-c", stand.ConfigPath(),
            "-v", opts.logLevel},
        opts.env);
}

// A daemon already stopped or killed isn't signalled again.
Daemon::~Daemon()
{
    if (!mEnded) {
        (void)Stop();
    }
}

// Waits with no limit; SIGKILL can't be caught.
void Daemon::Kill()
{
    mProcess->Signal(SIGKILL);
    (void)mProcess->Wait();
    mEnded = true;
}

// Returns the exit code if the process ended within limit; mEnded is set even when it didn't.
std::optional<int> Daemon::Stop(std::chrono::milliseconds limit)
{
    mProcess->Signal(SIGTERM);
    auto code = mProcess->Wait(limit);
    mEnded = true;
    return code;
}

// Reads the whole file on each call.
std::string Daemon::Log() const { return std::filesystem::exists(mLogPath) ? ReadFile(mLogPath) : std::string(); }

// Counts across the whole log, so count lets a caller wait for the nth occurrence, such as a line
// repeated after a restart.
bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds limit, size_t count) const
{
    return Eventually([&] { return Count(Log(), text) >= count; }, limit);
}

} // namespace nuv::testing::e2e
