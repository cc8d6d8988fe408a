// The unit status handler's collaborators for its tests: fakes of the
// interfaces it declares, and the real store.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "database/database.hpp"
#include "testing/connectionevents.hpp"
#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/firmwaremanager.hpp"
#include "unitstatushandler/softwaremanager.hpp"
#include "unitstatushandler/syncexecutor.hpp"
#include "unitstatushandler/unitstatushandler.hpp"

namespace nuv::unitstatushandler::test {

// A desired service whose download URL is its ID.
inline cloudprotocol::ServiceInfo serviceInfo(const std::string& id, uint64_t version)
{
    cloudprotocol::ServiceInfo s;
    s.id = id;
    s.versionInfo.nuvVersion = version;
    s.decryptDataStruct.urls = {id};
    return s;
}

// A service as a service manager reports it installed.
inline ServiceStatus installedService(const std::string& id, uint64_t version)
{
    ServiceStatus s;
    s.id = id;
    s.nuvVersion = version;
    s.status = "installed";
    return s;
}

// Reads the next value of a channel within the test deadline.
template <class T>
T next(sync::Chan<T>& ch)
{
    auto v = NUV_BOUNDED(ch.Recv(sync::Background()));
    if (!v) {
        ADD_FAILURE() << "channel: " << v.error().Message();
        return T {};
    }
    return std::move(*v);
}

// The real store, in a directory of the test's own.
class Store : public Storage {
public:
    explicit Store(const std::string& dir)
    {
        database::Options opts;
        opts.workingDir = dir + "/work";
        opts.migrationPath = dir + "/migration";
        opts.mergedMigrationPath = dir + "/work/migration";
        std::filesystem::create_directories(opts.migrationPath);
        auto db = database::Database::New(opts);
        if (!db) {
            ADD_FAILURE() << db.error().Message();
            return;
        }
        mDB = std::move(*db);
    }

    nuverrors::Result<std::string> GetFirmwareUpdateState() override { return mDB->GetFirmwareUpdateState(); }
    nuverrors::Result<std::string> GetSoftwareUpdateState() override { return mDB->GetSoftwareUpdateState(); }
    nuverrors::Error SetFirmwareUpdateState(const std::string& state) override
    {
        return mDB->SetFirmwareUpdateState(state);
    }
    nuverrors::Error SetSoftwareUpdateState(const std::string& state) override
    {
        return mDB->SetSoftwareUpdateState(state);
    }

    std::string software()
    {
        auto state = mDB->GetSoftwareUpdateState();
        return state ? *state : "error: " + state.error().Message();
    }

private:
    std::unique_ptr<database::Database> mDB;
};

// Every unit status sent, in order; refuses with sendErr when set.
class FakeSender : public testing::SubscribingFake<StatusSender> {
public:
    explicit FakeSender(sync::Clock& clock) : mClock(clock) {}

    nuverrors::Error SendUnitStatus(const cloudprotocol::UnitStatus& status) override
    {
        EXPECT_FALSE(times.TrySend(mClock.Now()));
        EXPECT_FALSE(sent.TrySend(status));
        std::lock_guard lock(mMutex);
        return sendErr;
    }

    void connect() { Consumer()->CloudConnected(); }
    void disconnect() { Consumer()->CloudDisconnected(); }

    std::vector<cloudprotocol::UnitStatus> rest()
    {
        std::vector<cloudprotocol::UnitStatus> all;
        while (auto s = sent.TryRecv()) {
            all.push_back(std::move(*s));
        }
        return all;
    }

    sync::Chan<cloudprotocol::UnitStatus> sent {256};
    sync::Chan<sync::TimePoint> times {256}; // of each send, on the clock given
    nuverrors::Error sendErr;                // set before the handler sends

private:
    sync::Clock& mClock;
    std::mutex mMutex;
};

// The service managers. Every install, remove, restore and run call is
// recorded and answered by onCall (set before the manager is built; none:
// success); the fake checks as it goes that no two calls of different
// operations overlap (steps never do) and that no two calls for one key do.
class FakeSoftwareUpdater : public SoftwareUpdater {
public:
    struct Call {
        std::string op; // "RemoveService", "InstallLayer", ...
        std::string key; // service ID or layer digest; "" for RunInstances
    };
    using OnCall = std::function<nuverrors::Error(const Call& call)>;

    nuverrors::Result<std::vector<LayerStatus>> GetLayersStatus() override
    {
        std::function<void()> hook;
        std::vector<LayerStatus> copy;
        {
            std::lock_guard lock(mMutex);
            hook = onLayersQuery;
            copy = layers;
        }
        if (hook) {
            hook();
        }
        return copy;
    }
    nuverrors::Result<std::vector<ServiceStatus>> GetServicesStatus() override
    {
        std::lock_guard lock(mMutex);
        if (servicesErr) {
            return servicesErr;
        }
        return services;
    }
    nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo& layer) override
    {
        {
            std::lock_guard lock(mMutex);
            installedLayers.push_back(layer);
        }
        return call({"InstallLayer", layer.digest});
    }
    nuverrors::Error InstallService(const cloudprotocol::ServiceInfo& service) override
    {
        {
            std::lock_guard lock(mMutex);
            installedServices.push_back(service);
        }
        return call({"InstallService", service.id});
    }
    nuverrors::Error RemoveLayer(const std::string& digest) override { return call({"RemoveLayer", digest}); }
    nuverrors::Error RemoveService(const std::string& id) override { return call({"RemoveService", id}); }
    nuverrors::Error RestoreLayer(const std::string& digest) override { return call({"RestoreLayer", digest}); }
    nuverrors::Error RestoreService(const std::string& id) override { return call({"RestoreService", id}); }
    nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>& instances) override
    {
        {
            std::lock_guard lock(mMutex);
            ranInstances.push_back(instances);
        }
        return call({"RunInstances", ""});
    }

    void set(std::vector<ServiceStatus> s, std::vector<LayerStatus> l = {})
    {
        std::lock_guard lock(mMutex);
        services = std::move(s);
        layers = std::move(l);
    }

    std::vector<Call> callsMade()
    {
        std::lock_guard lock(mMutex);
        return calls;
    }
    size_t peakConcurrency()
    {
        std::lock_guard lock(mMutex);
        return mPeak;
    }

    std::mutex mMutex;
    std::vector<ServiceStatus> services;
    std::vector<LayerStatus> layers;
    nuverrors::Error servicesErr;
    OnCall onCall;
    std::function<void()> onLayersQuery; // at every GetLayersStatus, before it answers
    std::vector<Call> calls; // in the order they started
    std::vector<cloudprotocol::LayerInfo> installedLayers;
    std::vector<cloudprotocol::ServiceInfo> installedServices;
    std::vector<std::vector<cloudprotocol::InstanceInfo>> ranInstances;

private:
    nuverrors::Error call(const Call& c)
    {
        {
            std::lock_guard lock(mMutex);
            calls.push_back(c);
            for (const auto& running : mRunning) {
                EXPECT_EQ(running.op, c.op) << c.op << " " << c.key << " overlaps " << running.op << " " << running.key;
                EXPECT_NE(running.key, c.key) << c.op << " " << c.key << " runs twice at once";
            }
            mRunning.push_back(c);
            mPeak = std::max(mPeak, mRunning.size());
        }
        auto err = onCall ? onCall(c) : nuverrors::Error();
        std::lock_guard lock(mMutex);
        auto it = std::find_if(mRunning.begin(), mRunning.end(),
            [&](const Call& r) { return r.op == c.op && r.key == c.key; });
        mRunning.erase(it);
        return err;
    }

    std::vector<Call> mRunning;
    size_t mPeak = 0;
};

// The update manager controller: reports components (set before the manager
// is built) and answers UpdateComponents through onUpdate (none: every
// component installed as asked).
class FakeFirmwareUpdater : public FirmwareUpdater {
public:
    using OnUpdate = std::function<ComponentsUpdate(const std::vector<cloudprotocol::ComponentInfo>&)>;

    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> GetStatus() override
    {
        std::lock_guard lock(mMutex);
        return components;
    }
    ComponentsUpdate UpdateComponents(const std::vector<cloudprotocol::ComponentInfo>& asked) override
    {
        OnUpdate answer;
        {
            std::lock_guard lock(mMutex);
            updates.push_back(asked);
            answer = onUpdate;
        }
        if (answer) {
            return answer(asked);
        }
        ComponentsUpdate result;
        for (const auto& c : asked) {
            result.statuses.push_back({.id = c.id, .nuvVersion = c.versionInfo.nuvVersion,
                .vendorVersion = c.versionInfo.vendorVersion, .status = "installed", .errorInfo = {}});
        }
        return result;
    }

    std::vector<std::vector<cloudprotocol::ComponentInfo>> updatesMade()
    {
        std::lock_guard lock(mMutex);
        return updates;
    }

    std::mutex mMutex;
    std::vector<cloudprotocol::ComponentStatus> components;
    OnUpdate onUpdate;
    std::vector<std::vector<cloudprotocol::ComponentInfo>> updates;
};

// The board configuration: its vendor version is the configuration's own
// "vendorVersion" member; the check and the update answer as set.
class FakeBoardConfig : public BoardConfigUpdater {
public:
    BoardConfigVersion CheckBoardConfig(const json::RawJSON& config) override
    {
        std::lock_guard lock(mMutex);
        checked.push_back(config.text);
        return {vendorVersion(config), checkErr};
    }
    // With versionErr, as a decoder that failed after the version: the version comes too.
    BoardConfigVersion GetBoardConfigVersion(const json::RawJSON& config) override
    {
        std::lock_guard lock(mMutex);
        return {vendorVersion(config), versionErr};
    }
    nuverrors::Result<cloudprotocol::BoardConfigStatus> GetStatus() override
    {
        std::lock_guard lock(mMutex);
        return status;
    }
    nuverrors::Error UpdateBoardConfig(const json::RawJSON& config) override
    {
        std::lock_guard lock(mMutex);
        updated.push_back(config.text);
        return updateErr;
    }

    std::mutex mMutex;
    cloudprotocol::BoardConfigStatus status {.vendorVersion = "1", .status = "installed", .errorInfo = {}};
    nuverrors::Error checkErr, versionErr, updateErr;
    std::vector<std::string> checked, updated;

private:
    static std::string vendorVersion(const json::RawJSON& config)
    {
        auto pos = config.text.find("\"vendorVersion\"");
        if (pos == std::string::npos) {
            return "unknown";
        }
        auto start = config.text.find('"', config.text.find(':', pos)) + 1;
        return config.text.substr(start, config.text.find('"', start) - start);
    }
};

// Fetches an item by its first URL as a plan says: at once with its content,
// refused, failed after the transfer, or held until released or cancelled
// (its end told by the releasing or the cancelling task).
// A held item that is cancelled fails with the cancellation, as the
// downloader reports a request that ended, or with its planned failure.
class FakeDownloader : public Downloader {
public:
    struct Plan {
        std::string content;
        nuverrors::Error refuse; // DownloadAndDecrypt refuses with it
        nuverrors::Error fail;   // Wait fails with it
        bool hold = false;       // the end waits for release(url) or the context
    };

    explicit FakeDownloader(std::string dir) : mDir(std::move(dir)) {}

    void plan(const std::string& url, Plan p)
    {
        std::lock_guard lock(mMutex);
        mPlans[url] = std::move(p);
        mRelease[url] = std::make_shared<Gate>();
    }
    void release(const std::string& url)
    {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mMutex);
            gate = mRelease.at(url);
        }
        EXPECT_FALSE(gate->released.TrySend({}));
        std::function<void()> hook;
        {
            std::lock_guard lock(gate->mutex);
            hook = std::exchange(gate->onRelease, nullptr);
        }
        if (hook) {
            hook();
        }
    }

    nuverrors::Result<std::unique_ptr<DownloadHandle>> DownloadAndDecrypt(const sync::Context& ctx,
        const cloudprotocol::DecryptDataStruct& item, const json::List<cloudprotocol::CertificateChain>&,
        const json::List<cloudprotocol::Certificate>&) override
    {
        if (item.urls.empty()) {
            return nuverrors::New("no URLs");
        }
        const auto& url = item.urls.front();
        EXPECT_FALSE(asked.TrySend(url));
        std::lock_guard lock(mMutex);
        auto it = mPlans.find(url);
        if (it == mPlans.end()) {
            return nuverrors::New("unknown URL " + url);
        }
        if (it->second.refuse) {
            return it->second.refuse;
        }
        return std::unique_ptr<DownloadHandle>(
            new Handle(*this, ctx, mDir + "/" + url + ".dec", it->second, mRelease.at(url), url));
    }

    // The URLs asked for, and those held now, in order.
    sync::Chan<std::string> asked {64};
    sync::Chan<std::string> holding {64};

private:
    // A held item's release, and the hook of the handle that waits for it.
    struct Gate {
        sync::Chan<std::monostate> released {1};
        std::mutex mutex; // guards onRelease
        std::function<void()> onRelease;
    };

    class Handle : public DownloadHandle {
    public:
        Handle(FakeDownloader& owner, sync::Context ctx, std::string path, Plan plan, std::shared_ptr<Gate> release,
            std::string url)
            : mOwner(owner)
            , mCtx(std::move(ctx))
            , mPath(std::move(path))
            , mPlan(std::move(plan))
            , mRelease(std::move(release))
            , mURL(std::move(url))
        {
        }
        std::string GetFileName() override { return mPath; }
        void OnDone(std::function<void()> done) override
        {
            if (!mPlan.hold) {
                done();
                return;
            }
            EXPECT_FALSE(mOwner.holding.TrySend(mURL));
            // Told once: by the release or by the end of the request, whichever comes first.
            auto once = std::make_shared<std::once_flag>();
            std::function<void()> tell = [once, done = std::move(done)] { std::call_once(*once, done); };
            bool released = false;
            {
                std::lock_guard lock(mRelease->mutex);
                released = mRelease->released.Size() > 0;
                if (!released) {
                    mRelease->onRelease = tell;
                }
            }
            if (released) {
                tell();
            }
            mStop.emplace(mCtx.StopToken(), std::move(tell));
        }
        nuverrors::Result<image::FileInfo> Wait() override
        {
            if (mPlan.hold) {
                if (!mRelease->released.Recv(mCtx)) {
                    // One that kept failing reports its last failure once its request ends.
                    return mPlan.fail ? mPlan.fail
                                      : nuverrors::Errorf("can't download file from any source: {}", mCtx.Err());
                }
            }
            if (mPlan.fail) {
                return mPlan.fail;
            }
            testing::WriteFile(mPath, mPlan.content);
            // As the downloader measures what it decrypts.
            return image::CreateFileInfo(mCtx, mPath);
        }

    private:
        FakeDownloader& mOwner;
        sync::Context mCtx;
        std::string mPath;
        Plan mPlan;
        std::shared_ptr<Gate> mRelease;
        std::string mURL;
        std::optional<std::stop_callback<std::function<void()>>> mStop;
    };

    const std::string mDir;
    std::mutex mMutex;
    std::map<std::string, Plan> mPlans;
    std::map<std::string, std::shared_ptr<Gate>> mRelease;
};

// Both managers' view of the unit status handler: every item report kept in
// order, and the real item download over the fake downloader.
class RecordingStatusHandler : public FirmwareStatusHandler, public SoftwareStatusHandler {
public:
    // One report: the item's key (component, service or layer ID; "board" for
    // the board configuration), its status and its error message.
    struct Report {
        std::string key;
        std::string status;
        std::string error;

        bool operator==(const Report&) const = default;
    };

    explicit RecordingStatusHandler(Downloader& downloader) : mDownloader(downloader) {}

    std::map<std::string, DownloadResult> download(const sync::Context& ctx, const DownloadRequest& request,
        bool continueOnError, const StatusNotifier& notifier, const json::List<cloudprotocol::CertificateChain>& chains,
        const json::List<cloudprotocol::Certificate>& certs) override
    {
        return downloadItems(ctx, mDownloader, request, continueOnError, notifier, chains, certs);
    }
    void updateBoardConfigStatus(const cloudprotocol::BoardConfigStatus& s) override
    {
        add("board", s.status, s.errorInfo);
        std::lock_guard lock(mMutex);
        mBoardVersions.push_back(s.vendorVersion);
    }
    // The vendor version of each board configuration report, in order.
    std::vector<std::string> boardVersions()
    {
        std::lock_guard lock(mMutex);
        return mBoardVersions;
    }
    void updateComponentStatus(const cloudprotocol::ComponentStatus& s) override { add(s.id, s.status, s.errorInfo); }
    void updateLayerStatus(const cloudprotocol::LayerStatus& s) override { add(s.id, s.status, s.errorInfo); }
    void updateServiceStatus(const cloudprotocol::ServiceStatus& s) override { add(s.id, s.status, s.errorInfo); }

    // The statuses reported for one item, in order.
    std::vector<std::string> statuses(const std::string& key)
    {
        std::lock_guard lock(mMutex);
        std::vector<std::string> all;
        for (const auto& r : mReports) {
            if (r.key == key) {
                all.push_back(r.status);
            }
        }
        return all;
    }
    // The last report of an item.
    Report last(const std::string& key)
    {
        std::lock_guard lock(mMutex);
        for (auto it = mReports.rbegin(); it != mReports.rend(); ++it) {
            if (it->key == key) {
                return *it;
            }
        }
        return {};
    }

private:
    void add(const std::string& key, const std::string& status, const std::optional<cloudprotocol::ErrorInfo>& info)
    {
        std::lock_guard lock(mMutex);
        mReports.push_back({key, status, info ? info->message : ""});
    }

    Downloader& mDownloader;
    std::mutex mMutex;
    std::vector<Report> mReports;
    std::vector<std::string> mBoardVersions;
};

inline constexpr sync::Duration cSendPeriod = std::chrono::seconds(1);
// 2024-05-06T07:08:09Z: where the tests' clocks start.
inline const sync::SystemTime cStart {std::chrono::seconds(1714979289)};

// A handler on fakes and the real store, its send period one second.
struct HandlerFixture {
    testing::TempDir dir;
    Store store {dir.Path()};
    sync::ManualClock clock {cStart};
    FakeSender sender {clock};
    FakeSoftwareUpdater software;
    FakeFirmwareUpdater firmware;
    FakeBoardConfig board;
    FakeDownloader downloader {dir / "decrypt"};
    Options opts;
    std::unique_ptr<Instance> handler;

    HandlerFixture()
    {
        opts.unitStatusSendTimeout = cSendPeriod;
        opts.decryptDir = dir / "decrypt";
        opts.workingDir = dir / "work";
        std::filesystem::create_directories(opts.decryptDir);
    }

    void build()
    {
        auto h = Instance::New(board, firmware, software, downloader, store, sender, clock, opts);
        ASSERT_TRUE(h.has_value()) << h.error().Message();
        handler = std::move(*h);
    }

    // Closing joins the send timer's tasks: what was sent is all there is.
    std::vector<cloudprotocol::UnitStatus> closeAndCollect()
    {
        EXPECT_FALSE(NUV_BOUNDED(handler->Close()));
        return sender.rest();
    }
};

// One manager at a time, built on fakes, the recording status handler and the
// real store; the tests read its status queue as it goes.
struct ManagerFixture {
    testing::TempDir dir;
    Store store {dir.Path()};
    sync::ManualClock clock {cStart};
    FakeDownloader downloader {dir / "decrypt"};
    RecordingStatusHandler reports {downloader};
    FakeSoftwareUpdater software;
    FakeFirmwareUpdater firmware;
    FakeBoardConfig board;
    Options opts;
    SyncExecutor executor; // goes after the managers
    std::unique_ptr<SoftwareManager> sm;
    std::unique_ptr<FirmwareManager> fm;

    ManagerFixture()
    {
        opts.decryptDir = dir / "decrypt";
        std::filesystem::create_directories(opts.decryptDir);
    }
    ~ManagerFixture() { close(); }

    void buildSoftware()
    {
        auto m = SoftwareManager::newSoftwareManager(reports, software, store, executor, clock, opts);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        sm = std::move(*m);
    }
    void buildFirmware()
    {
        auto m = FirmwareManager::newFirmwareManager(reports, firmware, board, store, executor, clock, opts);
        ASSERT_TRUE(m.has_value()) << m.error().Message();
        fm = std::move(*m);
    }

    // Closing joins every task: what was stored and reported is all there is.
    void close()
    {
        if (sm) {
            EXPECT_FALSE(NUV_BOUNDED(sm->close()));
        }
        if (fm) {
            EXPECT_FALSE(NUV_BOUNDED(fm->close()));
        }
    }

    // A file in the decrypt directory and its download result.
    DownloadResult downloaded(const std::string& name, const std::string& content = "content")
    {
        DownloadResult result;
        result.FileName = opts.decryptDir + "/" + name;
        testing::WriteFile(result.FileName, content);
        result.FileInfo = image::CreateFileInfo(sync::Background(), result.FileName).value();
        return result;
    }
};

} // namespace nuv::unitstatushandler::test
