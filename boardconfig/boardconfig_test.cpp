/*
 * Tests Instance with a FakeClient that records every configuration it checks or sets and answers
 * with a preset error. The fixture points Instance at a file in a temporary directory, and Loaded
 * writes that file and loads it the way the core does. The tests cover the status with and without
 * a stored error, a failed apply staying stored until the next good load, a file that does not
 * decode, version checks for decodable and broken input, updates that write the received bytes and
 * set the file mode, unknown vendor versions, a set refused during an update, and a file that
 * cannot be written.
 */
#include "boardconfig/boardconfig.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace nuv::boardconfig {
namespace {

// Its text is searched for in the status message, so the error is shown to travel there unchanged.
NUV_NAMED_ERROR(ErrRefused, "refused by SM");

// The service manager controller: records what reaches it, answers as told.
class FakeClient : public BoardConfigClient {
public:
    // Each checked configuration is kept in order, and the reply is whatever checkErr holds.
    nuverrors::Error CheckBoardConfig(const nuvtypes::BoardConfig& cfg) override
    {
        checked.push_back(cfg);
        return checkErr;
    }
    nuverrors::Error SetBoardConfig(const nuvtypes::BoardConfig& cfg) override
    {
        set.push_back(cfg);
        return setErr;
    }

    std::vector<nuvtypes::BoardConfig> checked;
    std::vector<nuvtypes::BoardConfig> set;
    nuverrors::Error checkErr;
    nuverrors::Error setErr;
};

json::RawJSON Raw(std::string text) { return json::RawJSON {std::move(text)}; }

class BoardConfigTest : public ::testing::Test {
protected:
    // mDir is declared before mInstance, so this path is valid when mInstance is built in its
    // initializer; reordering the members would break that.
    std::string File() const { return mDir / "nuv_board.cfg"; }
    // An instance over the file with this content, loaded as the core does.
    Instance& Loaded(const std::string& content)
    {
        testing::WriteFile(File(), content);
        // The content passed in must read and decode, or the test fails here.
        EXPECT_FALSE(mInstance.load());
        return mInstance;
    }

    testing::TempDir mDir;
    FakeClient mClient;
    Instance mInstance {mClient, Options {File()}};
};

TEST_F(BoardConfigTest, WithoutFileTheStatusIsTheReadError)
{
    auto err = mInstance.load();
    ASSERT_TRUE(err);

    auto status = mInstance.GetStatus();
    // Nothing was ever decoded, so the vendor version is the default empty string and not
    // "unknown".
    EXPECT_EQ(status.vendorVersion, "");
    EXPECT_EQ(status.status, "error");
    ASSERT_TRUE(status.errorInfo.has_value());
    EXPECT_EQ(status.errorInfo->message, err.Message());
    // The read error names the missing file's path.
    EXPECT_NE(status.errorInfo->message.find(File()), std::string::npos) << status.errorInfo->message;
    EXPECT_TRUE(mClient.set.empty()); // nothing to apply while an error is stored
}

TEST_F(BoardConfigTest, StatusAppliesTheInstalledConfiguration)
{
    auto& instance = Loaded(R"({"formatVersion":1,"vendorVersion":"1.0","devices":[{"name":"gpu","sharedCount":2}]})");

    // Every status while no error is stored applies the configuration again, so two statuses make
    // two calls to SetBoardConfig.
    for (int i = 0; i < 2; ++i) {
        auto status = instance.GetStatus();
        EXPECT_EQ(status.vendorVersion, "1.0");
        EXPECT_EQ(status.status, "installed");
        EXPECT_FALSE(status.errorInfo.has_value());
    }
    ASSERT_EQ(mClient.set.size(), 2u);
    EXPECT_EQ(mClient.set[0].formatVersion, 1u);
    ASSERT_EQ(mClient.set[0].devices.size(), 1u);
    EXPECT_EQ(mClient.set[0].devices[0].name, "gpu");
}

TEST_F(BoardConfigTest, AFailedApplicationSticksUntilALoadSucceeds)
{
    auto& instance = Loaded(R"({"vendorVersion":"1.0"})");
    mClient.setErr = ErrRefused;

    auto status = instance.GetStatus();
    EXPECT_EQ(status.vendorVersion, "1.0");
    EXPECT_EQ(status.status, "error");
    ASSERT_TRUE(status.errorInfo.has_value());
    EXPECT_NE(status.errorInfo->message.find("refused by SM"), std::string::npos);

    mClient.setErr = {};
    EXPECT_EQ(instance.GetStatus().status, "error");
    // Once a failure is stored, GetStatus no longer calls the client, even though the client would
    // now accept.
    EXPECT_EQ(mClient.set.size(), 1u); // not applied again

    // A successful load replaces the stored error with none, and the next status applies the
    // configuration again.
    ASSERT_FALSE(instance.load());
    EXPECT_EQ(instance.GetStatus().status, "installed");
    EXPECT_EQ(mClient.set.size(), 2u);
}

TEST_F(BoardConfigTest, AFileThatDoesNotDecodeKeepsTheConfiguration)
{
    auto& instance = Loaded(R"({"formatVersion":1,"vendorVersion":"1.0"})");
    // vendorVersion comes before the bad field, but load decodes into a copy, so the 2.0 it read
    // is thrown away.
    testing::WriteFile(File(), R"({"vendorVersion":"2.0","formatVersion":"one"})");
    EXPECT_TRUE(instance.load());

    auto status = instance.GetStatus();
    EXPECT_EQ(status.vendorVersion, "1.0");
    EXPECT_EQ(status.status, "error");

    // Keys absent from the file leave the current values.
    testing::WriteFile(File(), R"({"vendorVersion":"3.0"})");
    ASSERT_FALSE(instance.load());
    ASSERT_EQ(instance.GetStatus().vendorVersion, "3.0");
    // formatVersion 1 came from the first file and survives a file that does not mention it.
    EXPECT_EQ(mClient.set.back().formatVersion, 1u);
}

TEST_F(BoardConfigTest, ChecksAndVersions)
{
    auto& instance = Loaded(R"({"vendorVersion":"1.0"})");

    // decodes is about GetBoardConfigVersion's error; asksClient is whether CheckBoardConfig
    // reached the client, which happens only for a decodable version that differs from 1.0. The
    // first case differs in formatVersion only and still counts as installed, and a bad field
    // after the version still returns 3.0.
    const struct {
        const char* name;
        const char* raw;
        nuverrors::Error clientErr;
        const char* version;
        nuverrors::Error wantIs; // none: no error wanted
        bool decodes;
        bool asksClient;
    } cases[] = {
        {"installed version", R"({"vendorVersion":"1.0","formatVersion":5})", {}, "1.0",
            nuverrors::ErrAlreadyInstalled, true, false},
        {"accepted", R"({"vendorVersion":"2.0"})", {}, "2.0", {}, true, true},
        {"refused", R"({"vendorVersion":"2.0"})", ErrRefused, "2.0", ErrRefused, true, true},
        {"no vendor version", R"({"formatVersion":2})", {}, "unknown", {}, true, true},
        {"bad field after version", R"({"vendorVersion":"3.0","formatVersion":"x"})", {}, "3.0", {}, false, false},
        {"not JSON", R"({"vendorVersion":)", {}, "unknown", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the reply are reset for each case, so the count below covers this case
        // alone.
        mClient.checked.clear();
        mClient.checkErr = c.clientErr;

        auto version = instance.GetBoardConfigVersion(Raw(c.raw));
        EXPECT_EQ(version.vendorVersion, c.version);
        EXPECT_EQ(!version.err, c.decodes);

        auto checked = instance.CheckBoardConfig(Raw(c.raw));
        EXPECT_EQ(checked.vendorVersion, c.version);
        if (!c.decodes) {
            EXPECT_TRUE(checked.err);
        } else if (c.wantIs) {
            EXPECT_TRUE(nuverrors::Is(checked.err, c.wantIs)) << checked.err.Message();
        } else {
            EXPECT_FALSE(checked.err) << checked.err.Message();
        }
        ASSERT_EQ(mClient.checked.size(), c.asksClient ? 1u : 0u);
        if (c.asksClient) {
            EXPECT_EQ(mClient.checked[0].vendorVersion, c.version);
        }
    }
    // Checks never install, so SetBoardConfig is not called.
    EXPECT_TRUE(mClient.set.empty());
}

TEST_F(BoardConfigTest, UpdateWritesTheReceivedBytesAndReportsTheNewVersion)
{
    // An update does not depend on a stored error: it runs after a failed load too.
    auto err = mInstance.load(); // no file yet: an error is stored
    ASSERT_TRUE(err);
    // Spacing and an extra key are kept, so comparing the file with this text shows it was written
    // byte for byte and not re-encoded.
    const std::string raw = "{ \"vendorVersion\" : \"2.0\",\n  \"formatVersion\":1, \"resources\": [] }";

    ASSERT_FALSE(mInstance.UpdateBoardConfig(Raw(raw)));
    EXPECT_EQ(testing::ReadFile(File()), raw);
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(mClient.set.size(), 1u);
    EXPECT_EQ(mClient.set[0].vendorVersion, "2.0");

    auto status = mInstance.GetStatus();
    EXPECT_EQ(status.vendorVersion, "2.0");
    EXPECT_EQ(status.status, "installed");

    // The same vendor version is refused before the client is called or the file is written.
    auto again = mInstance.UpdateBoardConfig(Raw(R"({"vendorVersion":"2.0"})"));
    EXPECT_TRUE(nuverrors::Is(again, ErrInvalidVendorVersion));
    EXPECT_NE(again.Message().find("invalid vendor version"), std::string::npos);
    EXPECT_EQ(testing::ReadFile(File()), raw);
}

TEST_F(BoardConfigTest, ConfigurationsWithoutVendorVersionAreUnknown)
{
    auto& instance = Loaded(R"({"vendorVersion":"1.0"})");
    // Without a vendor version the update stores "unknown", and a later configuration without one
    // is compared as "unknown" too.
    ASSERT_FALSE(instance.UpdateBoardConfig(Raw(R"({"formatVersion":1})")));
    EXPECT_EQ(instance.GetStatus().vendorVersion, "unknown");

    auto second = instance.CheckBoardConfig(Raw(R"({"formatVersion":2})"));
    EXPECT_EQ(second.vendorVersion, "unknown");
    EXPECT_TRUE(nuverrors::Is(second.err, nuverrors::ErrAlreadyInstalled));
    // "{}" also decodes to "unknown", which is the version installed now.
    EXPECT_TRUE(nuverrors::Is(instance.UpdateBoardConfig(Raw("{}")), ErrInvalidVendorVersion));
}

TEST_F(BoardConfigTest, RefusedUpdateKeepsTheFileButNotTheConfiguration)
{
    const std::string old = R"({"vendorVersion":"1.0"})";
    auto& instance = Loaded(old);
    // The refusal happens in UpdateBoardConfig, after the new configuration has become current but
    // before the file is written.
    mClient.setErr = ErrRefused;

    auto err = instance.UpdateBoardConfig(Raw(R"({"vendorVersion":"2.0"})"));
    EXPECT_TRUE(nuverrors::Is(err, ErrRefused));
    EXPECT_EQ(testing::ReadFile(File()), old);

    // The new configuration is current, no error is stored: the status applies it once more.
    mClient.setErr = {};
    auto status = instance.GetStatus();
    EXPECT_EQ(status.vendorVersion, "2.0");
    EXPECT_EQ(status.status, "installed");
    // One call is the refused update, and the other is this status applying 2.0 again.
    ASSERT_EQ(mClient.set.size(), 2u);
    EXPECT_EQ(mClient.set[1].vendorVersion, "2.0");
}

TEST_F(BoardConfigTest, UpdateThatCannotWriteTheFileFails)
{
    // The directory does not exist, so the atomic write fails after SetBoardConfig has already
    // been called once.
    Instance instance(mClient, Options {mDir / "missing/dir/nuv_board.cfg"});
    auto err = instance.UpdateBoardConfig(Raw(R"({"vendorVersion":"2.0"})"));
    EXPECT_TRUE(err);
    EXPECT_EQ(mClient.set.size(), 1u);
}

} // namespace
} // namespace nuv::boardconfig
