// The unit status handler's collaborators for its tests: fakes of the
// interfaces it declares, and the real store.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/chan.hpp"
#include "common/sync/clock.hpp"
#include "database/database.hpp"
#include "testing/connectionevents.hpp"
#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/unitstatushandler.hpp"

namespace nuv::unitstatushandler::test {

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

class FakeSoftwareUpdater : public SoftwareUpdater {
public:
    nuverrors::Result<std::vector<LayerStatus>> GetLayersStatus() override
    {
        std::lock_guard lock(mMutex);
        return layers;
    }
    nuverrors::Result<std::vector<ServiceStatus>> GetServicesStatus() override
    {
        std::lock_guard lock(mMutex);
        if (servicesErr) {
            return servicesErr;
        }
        return services;
    }
    nuverrors::Error InstallLayer(const cloudprotocol::LayerInfo&) override { return {}; }
    nuverrors::Error InstallService(const cloudprotocol::ServiceInfo&) override { return {}; }
    nuverrors::Error RemoveLayer(const std::string&) override { return {}; }
    nuverrors::Error RemoveService(const std::string&) override { return {}; }
    nuverrors::Error RestoreLayer(const std::string&) override { return {}; }
    nuverrors::Error RestoreService(const std::string&) override { return {}; }
    nuverrors::Error RunInstances(const std::vector<cloudprotocol::InstanceInfo>&) override { return {}; }

    void set(std::vector<ServiceStatus> s, std::vector<LayerStatus> l = {})
    {
        std::lock_guard lock(mMutex);
        services = std::move(s);
        layers = std::move(l);
    }

    std::mutex mMutex;
    std::vector<ServiceStatus> services;
    std::vector<LayerStatus> layers;
    nuverrors::Error servicesErr;
};

class FakeFirmwareUpdater : public FirmwareUpdater {
public:
    nuverrors::Result<std::vector<cloudprotocol::ComponentStatus>> GetStatus() override { return components; }
    ComponentsUpdate UpdateComponents(const std::vector<cloudprotocol::ComponentInfo>&) override { return {}; }

    std::vector<cloudprotocol::ComponentStatus> components; // set before the handler is built
};

class FakeBoardConfig : public BoardConfigUpdater {
public:
    nuverrors::Result<std::string> CheckBoardConfig(const json::RawJSON&) override { return std::string(); }
    nuverrors::Result<std::string> GetBoardConfigVersion(const json::RawJSON&) override { return std::string("1"); }
    nuverrors::Result<cloudprotocol::BoardConfigStatus> GetStatus() override { return status; }
    nuverrors::Error UpdateBoardConfig(const json::RawJSON&) override { return {}; }

    cloudprotocol::BoardConfigStatus status {.vendorVersion = "1", .status = "installed", .errorInfo = {}};
};

// Fetches an item by its first URL as a plan says: at once with its content,
// refused, failed after the transfer, or held until released or cancelled.
// A held item that is cancelled fails with a text of its own that says
// nothing of cancellation, as a transfer library would.
class FakeDownloader : public Downloader {
public:
    struct Plan {
        std::string content;
        nuverrors::Error refuse; // DownloadAndDecrypt refuses with it
        nuverrors::Error fail;   // Wait fails with it
        bool hold = false;       // Wait waits for release(url) or the context
    };

    explicit FakeDownloader(std::string dir) : mDir(std::move(dir)) {}

    void plan(const std::string& url, Plan p)
    {
        std::lock_guard lock(mMutex);
        mPlans[url] = std::move(p);
        mRelease[url] = std::make_shared<sync::Chan<std::monostate>>(1);
    }
    void release(const std::string& url)
    {
        std::shared_ptr<sync::Chan<std::monostate>> ch;
        {
            std::lock_guard lock(mMutex);
            ch = mRelease.at(url);
        }
        EXPECT_FALSE(ch->TrySend({}));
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

    // The URLs asked for, and those whose Wait holds now, in order.
    sync::Chan<std::string> asked {64};
    sync::Chan<std::string> holding {64};

private:
    class Handle : public DownloadHandle {
    public:
        Handle(FakeDownloader& owner, sync::Context ctx, std::string path, Plan plan,
            std::shared_ptr<sync::Chan<std::monostate>> release, std::string url)
            : mOwner(owner)
            , mCtx(std::move(ctx))
            , mPath(std::move(path))
            , mPlan(std::move(plan))
            , mRelease(std::move(release))
            , mURL(std::move(url))
        {
        }
        std::string GetFileName() override { return mPath; }
        nuverrors::Error Wait() override
        {
            if (mPlan.hold) {
                EXPECT_FALSE(mOwner.holding.TrySend(mURL));
                if (!mRelease->Recv(mCtx)) {
                    return nuverrors::New("transfer aborted");
                }
            }
            if (mPlan.fail) {
                return mPlan.fail;
            }
            testing::WriteFile(mPath, mPlan.content);
            return {};
        }

    private:
        FakeDownloader& mOwner;
        sync::Context mCtx;
        std::string mPath;
        Plan mPlan;
        std::shared_ptr<sync::Chan<std::monostate>> mRelease;
        std::string mURL;
    };

    const std::string mDir;
    std::mutex mMutex;
    std::map<std::string, Plan> mPlans;
    std::map<std::string, std::shared_ptr<sync::Chan<std::monostate>>> mRelease;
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

} // namespace nuv::unitstatushandler::test
