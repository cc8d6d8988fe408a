// The adapters where they do more than forward a call.
#include <atomic>
#include <cstddef>

#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include "common/sync/clock.hpp"
#include "communicationmanager/wiring.hpp"
#include "testing/process.hpp"

namespace {
// Counts every malloc_trim call in the process, from any thread; the test compares readings before
// and after rather than expecting zero at start.
std::atomic<int> gTrims {0};
} // namespace

// Counts the daemon's calls of the allocator's trim, which does its work too:
// the program's own definition comes before the C library's.
extern "C" int malloc_trim(size_t pad) noexcept
{
    // Counted before forwarding, so a call registers even when the C library's function can't be
    // found.
    gTrims.fetch_add(1);
    using Trim = int (*)(size_t);
    // RTLD_NEXT skips this definition and finds the next one in lookup order, the C library's; the
    // static resolves it only on the first call.
    static const auto real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
    // Without the real function it reports 0, the value malloc_trim gives when nothing was
    // released.
    return real != nullptr ? real(pad) : 0;
}

namespace nuv::communicationmanager::detail {
namespace {

namespace ush = unitstatushandler;
namespace cp = cloudprotocol;

// Collaborators of a unit status handler that has nothing to update.
class IdleBoard : public ush::BoardConfigUpdater {
public:
    // Every method answers with a default value and no error, so the handler finds no board
    // configuration to check or apply.
    ush::BoardConfigVersion CheckBoardConfig(const json::RawJSON&) override { return {}; }
    ush::BoardConfigVersion GetBoardConfigVersion(const json::RawJSON&) override { return {}; }
    nuverrors::Result<cp::BoardConfigStatus> GetStatus() override { return cp::BoardConfigStatus {}; }
    nuverrors::Error UpdateBoardConfig(const json::RawJSON&) override { return {}; }
};

class IdleFirmware : public ush::FirmwareUpdater {
public:
    nuverrors::Result<std::vector<cp::ComponentStatus>> GetStatus() override
    {
        return std::vector<cp::ComponentStatus> {};
    }
    ush::ComponentsUpdate UpdateComponents(const std::vector<cp::ComponentInfo>&) override { return {}; }
};

// One object plays four roles, so the test passes the same instance four times to Instance::New.
class Idle : public ush::SoftwareUpdater, public ush::Downloader, public ush::Storage, public ush::StatusSender {
public:
    nuverrors::Result<std::vector<ush::LayerStatus>> GetLayersStatus() override
    {
        return std::vector<ush::LayerStatus> {};
    }
    nuverrors::Result<std::vector<ush::ServiceStatus>> GetServicesStatus() override
    {
        return std::vector<ush::ServiceStatus> {};
    }
    nuverrors::Error InstallLayer(const cp::LayerInfo&) override { return {}; }
    nuverrors::Error InstallService(const cp::ServiceInfo&) override { return {}; }
    nuverrors::Error RemoveLayer(const std::string&) override { return {}; }
    nuverrors::Error RemoveService(const std::string&) override { return {}; }
    nuverrors::Error RestoreLayer(const std::string&) override { return {}; }
    nuverrors::Error RestoreService(const std::string&) override { return {}; }
    nuverrors::Error RunInstances(const std::vector<cp::InstanceInfo>&) override { return {}; }

    nuverrors::Result<std::unique_ptr<ush::DownloadHandle>> DownloadAndDecrypt(const sync::Context&,
        const cp::DecryptDataStruct&, const json::List<cp::CertificateChain>&,
        const json::List<cp::Certificate>&) override
    {
        // Always fails, so a download attempt yields an error and never a handle.
        return nuverrors::New("nothing to download");
    }

    nuverrors::Result<std::string> GetFirmwareUpdateState() override { return std::string(); }
    nuverrors::Result<std::string> GetSoftwareUpdateState() override { return std::string(); }
    nuverrors::Error SetFirmwareUpdateState(const std::string&) override { return {}; }
    nuverrors::Error SetSoftwareUpdateState(const std::string&) override { return {}; }

    // Sending the unit status fails as if the cloud link were down; the run status below must
    // still report no error without it.
    nuverrors::Error SendUnitStatus(const cp::UnitStatus&) override { return nuverrors::ErrNotConnected; }
    nuverrors::Error SubscribeForConnectionEvents(cp::ConnectionEventsConsumer&) override { return {}; }
    nuverrors::Error UnsubscribeFromConnectionEvents(cp::ConnectionEventsConsumer&) override { return {}; }
};

// The end of a software update frees the most: its run status gives what was
// freed back to the system.
TEST(StatusHandlerLink, ARunStatusGivesFreedMemoryBack)
{
    nuv::testing::TempDir dir;
    IdleBoard board;
    IdleFirmware firmware;
    Idle idle;
    sync::ManualClock clock;
    // The handler's decrypt and working directories sit inside the temporary directory, so nothing
    // is left behind after the test.
    auto handler = ush::Instance::New(board, firmware, idle, idle, idle, idle, clock,
        {.unitStatusSendTimeout = std::chrono::seconds(30), .decryptDir = dir / "decrypt", .workingDir = dir / "work"});
    ASSERT_TRUE(handler) << handler.error().Message();
    StatusHandlerLink link(**handler);

    // A baseline, because building the handler or other code may already have trimmed.
    const int before = gTrims.load();
    // A run status with one unit subject and no instances is enough to end the update and trigger
    // exactly one trim.
    auto err = link.ProcessRunStatus({.UnitSubjects = {"s1"}, .Instances = {}, .ErrorServices = {}});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(gTrims.load(), before + 1);
    // Instance statuses alone are no such end.
    link.ProcessUpdateInstanceStatus({});
    // Unchanged from after the run status: processing instance statuses alone does not trim.
    EXPECT_EQ(gTrims.load(), before + 1);
    (void)(*handler)->Close();
}

} // namespace
} // namespace nuv::communicationmanager::detail
