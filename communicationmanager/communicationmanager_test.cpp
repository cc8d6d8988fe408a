#include "communicationmanager/communicationmanager.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"

namespace nuv::communicationmanager {
namespace {

using nuverrors::Error;

config::Config makeConfig(const testing::TempDir& dir)
{
    config::Config cfg;
    cfg.workingDir = dir / "work";
    cfg.migration.migrationPath = dir / "migration";
    cfg.migration.mergedMigrationPath = dir / "work/migration";
    std::filesystem::create_directories(cfg.migration.migrationPath);
    return cfg;
}

struct Recorder {
    std::vector<std::string> events;

    Hooks hooks()
    {
        Hooks h;
        h.closed = [this](std::string_view name) { events.push_back("close " + std::string(name)); };
        h.reset = [this](const config::Config&) {
            events.push_back("reset");
            return Error();
        };
        return h;
    }
};

TEST(CommunicationManager, StoreGetsOneResetAndOneMoreTry)
{
    testing::TempDir dir;
    auto cfg = makeConfig(dir);

    struct Case {
        const char* name;
        int failures; // how many times the store fails to open
        bool built;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"opens at once", 0, true, {"open", "close database"}},
        {"opens after reset", 1, true, {"open", "reset", "open", "close database"}},
        {"fails twice", 2, false, {"open", "reset", "open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        int calls = 0;
        Factories f;
        f.database = [&](const config::Config& conf) -> nuverrors::Result<std::unique_ptr<database::Database>> {
            rec.events.push_back("open");
            if (calls++ < c.failures) {
                return nuverrors::Fail(nuverrors::New("disk on fire"));
            }
            return database::Database::New(conf);
        };
        auto cm = newCommunicationManager(cfg, f, rec.hooks());
        ASSERT_EQ(cm.has_value(), c.built);
        if (cm) {
            EXPECT_NE((*cm)->Database(), nullptr);
            (*cm)->close();
            (*cm)->close(); // idempotent
        } else {
            EXPECT_TRUE(cm.error().Message().starts_with("disk on fire [")) << cm.error().Message();
        }
        EXPECT_EQ(rec.events, c.events);
    }
}

TEST(CommunicationManager, ResetRemovesOnlyTheWorkingDirectory)
{
    testing::TempDir dir;
    auto work = dir / "work";
    std::filesystem::create_directories(work + "/sub");
    testing::WriteFile(work + "/sub/file", "x");

    config::Config cfg;
    cfg.workingDir = work;
    EXPECT_FALSE(reset(cfg));
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(dir.Path()));

    // Missing and empty working directories are no error.
    EXPECT_FALSE(reset(cfg));
    cfg.workingDir = "";
    EXPECT_FALSE(reset(cfg));

    // Also through a link to the root, where cleaning the text alone would name another directory.
    std::filesystem::create_directory_symlink("/", dir / "root");
    for (const std::string& refused : std::vector<std::string> {"/", "//", ".", "./", "..", "../..", "/..", "/tmp/..", dir / "root", dir / "root/", dir / "root/tmp/..",
            dir / "root/.."}) {
        cfg.workingDir = refused;
        auto err = reset(cfg);
        ASSERT_TRUE(err) << refused;
        EXPECT_NE(err.Message().find("refusing to remove working directory"), std::string::npos) << err.Message();
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "root/tmp")) << "nothing was removed";
}

// What reset could reach besides the working directory: the directory a NUL
// would cut the path to, what links inside point to, and a mount inside.
TEST(CommunicationManager, ResetReachesNothingElse)
{
    testing::TempDir dir;
    testing::WriteFile(dir / "srv/x/keep", "x");
    testing::WriteFile(dir / "srv/x/wd/file", "w");
    testing::WriteFile(dir / "outside/keep", "o");
    auto work = dir / "work";
    testing::WriteFile(work + "/file", "w");
    std::filesystem::create_directory_symlink(dir / "outside", work + "/linkdir");
    std::filesystem::create_symlink(dir / "outside/keep", work + "/linkfile");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "linkedwork");

    config::Config cfg;
    cfg.workingDir = dir / "srv/x" + std::string("\0/wd", 4);
    auto err = reset(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "path \"" + (dir / "srv/x") + "\\0/wd\" contains a NUL byte");
    EXPECT_EQ(testing::ReadFile(dir / "srv/x/keep"), "x");
    EXPECT_EQ(testing::ReadFile(dir / "srv/x/wd/file"), "w");

    for (const auto& given : {work, dir / "linkedwork"}) {
        cfg.workingDir = given;
        err = reset(cfg);
        EXPECT_FALSE(err) << err.Message();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(given))) << given;
        EXPECT_EQ(testing::ReadFile(dir / "outside/keep"), "o");
    }
}

TEST(CommunicationManager, ResetStaysOnItsMount)
{
    NUV_ENTER_PRIVATE_MOUNTS();
    testing::TempDir dir;
    testing::Mounts mounts;
    testing::WriteFile(dir / "outside/keep", "o");
    auto work = dir / "work";
    testing::WriteFile(work + "/sub/file", "w");
    ASSERT_EQ(mounts.Bind(dir / "outside", work + "/sub/bound"), "");

    config::Config cfg;
    cfg.workingDir = work;
    auto err = reset(cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "can't remove " + work + ": " + work + "/sub/bound is a mount point");
    EXPECT_EQ(testing::ReadFile(work + "/sub/bound/keep"), "o");
    EXPECT_FALSE(std::filesystem::exists(work + "/sub/file"));

    // Its own partition: emptied, kept, and a success.
    auto part = dir / "part";
    ASSERT_EQ(mounts.Tmpfs(part), "");
    testing::WriteFile(part + "/communicationmanager.db", "db");
    cfg.workingDir = part + "/";
    err = reset(cfg);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(std::filesystem::is_empty(part));
}

TEST(CommunicationManager, BuildsRealStore)
{
    testing::TempDir dir;
    auto cfg = makeConfig(dir);
    auto cm = newCommunicationManager(cfg);
    ASSERT_TRUE(cm.has_value()) << cm.error().Message();
    EXPECT_TRUE(std::filesystem::exists(dir / "work/communicationmanager.db"));
    auto cursor = (*cm)->Database()->GetJournalCursor();
    ASSERT_TRUE(cursor.has_value()) << cursor.error().Message();
    EXPECT_EQ(*cursor, "");
}

} // namespace
} // namespace nuv::communicationmanager
