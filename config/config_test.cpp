/*
 * Tests New on configuration texts, each written to its own file in a temp dir that the fixture
 * creates per test. The tests cover the defaults from an empty object, paths derived from
 * workingDir, merging of sections key by key, the accepted duration forms, the monitor section and
 * its embedded rule keys, keys in any letter case, error texts for bad files, the NUL check on
 * every path key, the file size limit, and a full file compared field by field. Error cases check
 * both the exact text and that a location is attached.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/jsonlists.hpp"

namespace nuv::config {
namespace {

using namespace std::chrono_literals;
using nuvtypes::AlertRule;

// Writes configuration texts into a temp dir that is removed afterwards.
class ConfigTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX of tmpl in place, so it needs the writable buffer of
    // tmpl.data(). The ASSERT in SetUp stops the test before any file is written.
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        mDir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(mDir); }

    std::string write(const std::string& text)
    {
        // mCount gives each write a new name (cm0.cfg, cm1.cfg, …), so several loads within one
        // test never share a file.
        auto path = mDir + "/cm" + std::to_string(mCount++) + ".cfg";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before New reads it.
        std::ofstream(path) << text;
        return path;
    }

    nuverrors::Result<Config> load(const std::string& text) { return New(write(text)); }

    std::string mDir;
    int mCount = 0;
};

// What an empty object gives.
Config expectedDefaults()
{
    // With no workingDir, the derived paths are just the bare relative names that JoinPath gives
    // for an empty base.
    Config cfg;
    cfg.certStorage = "/var/nuv/crypt/cm/";
    // Aggregate order: downloadDir, decryptDir, maxConcurrentDownloads, retryDelay, maxRetryDelay,
    // downloadPartLimit.
    cfg.downloader = {"download", "decrypt", 4, Duration(60s), Duration(1800s), 100};
    cfg.boardConfigFile = "nuv_board.cfg";
    cfg.unitStatusSendTimeout = 30s;
    cfg.monitoring.maxOfflineMessages = 25;
    cfg.alerts.sendPeriod = 10s;
    cfg.alerts.maxMessageSize = 65536;
    cfg.alerts.maxOfflineMessages = 25;
    cfg.migration = {"/usr/share/nuv/communicationmanager/migration", "migration"};
    cfg.smController.updateTtl = 2592000s;
    cfg.umController.updateTtl = 2592000s;
    return cfg;
}

// The third text sets non-duration keys and whole optional sections to null, and adds an unknown
// key, which is ignored.
TEST_F(ConfigTest, EmptyObjectGivesDefaults)
{
    // null for a key that is not a duration keeps its default too.
    for (const char* text : {"{}", " { } \n",
             R"({"alerts":{"maxMessageSize":null,"journalAlerts":null},)"
             R"("certStorage":null,"monitoring":{"monitorConfig":null},"unknown":[1]})"}) {
        SCOPED_TRACE(text);
        auto cfg = load(text);
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        EXPECT_EQ(*cfg, expectedDefaults());
        // A null or absent optional section stays disengaged; it is not created with zero fields.
        EXPECT_FALSE(cfg->monitoring.monitorConfig.has_value());
        EXPECT_FALSE(cfg->alerts.journalAlerts.has_value());
    }
}

TEST_F(ConfigTest, DerivedPathsFollowWorkingDir)
{
    // The trailing slash is kept in workingDir itself, but the derived paths carry no double
    // slash.
    auto cfg = load(R"({"workingDir":"/data/cm/"})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->workingDir, "/data/cm/");
    EXPECT_EQ(cfg->downloader.downloadDir, "/data/cm/download");
    EXPECT_EQ(cfg->downloader.decryptDir, "/data/cm/decrypt");
    EXPECT_EQ(cfg->boardConfigFile, "/data/cm/nuv_board.cfg");
    EXPECT_EQ(cfg->migration.mergedMigrationPath, "/data/cm/migration");
    EXPECT_EQ(cfg->migration.migrationPath, "/usr/share/nuv/communicationmanager/migration");
    EXPECT_EQ(cfg->certStorage, "/var/nuv/crypt/cm/");

    // Paths the file gives are taken as they stand.
    cfg = load(R"({"workingDir":"/w/../data//cm","downloader":{"downloadDir":"/dl/"},"boardConfigFile":"b.cfg",)"
               R"("certStorage":"cm","migration":{"migrationPath":"/m/"}})");
    // workingDir "/w/../data//cm" is stored as given, while the derived decryptDir comes out
    // cleaned as "/data/cm/decrypt". Relative values the file gives, such as "b.cfg" and "cm", are
    // not made absolute.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->downloader.downloadDir, "/dl/");
    EXPECT_EQ(cfg->downloader.decryptDir, "/data/cm/decrypt");
    EXPECT_EQ(cfg->boardConfigFile, "b.cfg");
    EXPECT_EQ(cfg->certStorage, "cm");
    EXPECT_EQ(cfg->migration.migrationPath, "/m/");
    EXPECT_EQ(cfg->migration.mergedMigrationPath, "/data/cm/migration");
}

TEST_F(ConfigTest, SectionsMergeKeyByKey)
{
    auto cfg = load(R"({"alerts":{"maxMessageSize":1024}})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->alerts.maxMessageSize, 1024);
    EXPECT_EQ(cfg->alerts.sendPeriod, Duration(10s));
    EXPECT_EQ(cfg->alerts.maxOfflineMessages, 25);

    // The whole record is compared, so each section touched must keep every default except the one
    // key the file set.
    cfg = load(R"({"downloader":{"retryDelay":"5s"},"umController":{"serverUrl":":8091"}})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto expected = expectedDefaults();
    expected.downloader.retryDelay = 5s;
    expected.umController.serverUrl = ":8091";
    EXPECT_EQ(*cfg, expected);
}

TEST_F(ConfigTest, DurationFormsAgree)
{
    // Each form must equal 60 s: an ISO 8601 duration, a unit string, integer nanoseconds, an
    // ISO-like date-time form, and 6e10 nanoseconds written as a float. A duration accepts 6e10,
    // while an int64 key refuses 1e3 (see RefusesBadFiles).
    for (const char* value : {R"("PT1M")", R"("1m")", "60000000000", R"("P0000-00-00T00:01:00")", "6e10"}) {
        SCOPED_TRACE(value);
        auto cfg = load(std::string(R"({"unitStatusSendTimeout":)") + value + "}");
        ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
        EXPECT_EQ(cfg->unitStatusSendTimeout, Duration(60s));
    }
}

TEST_F(ConfigTest, MonitorConfig)
{
    // Created from the file with zero fields; the rule keys sit in it directly.
    auto cfg = load(R"({"workingDir":"/var/cm","monitoring":{"monitorConfig":{"sendPeriod":"1m",)"
                    R"("ram":{"minTimeout":"10s","minThreshold":10,"maxThreshold":90},"cpu":null}}})");
    // Defaults sets nothing inside MonitorConfig, so pollPeriod and storageDir stay zero and
    // empty. The null cpu rule and the absent usedDisk rule both stay unset.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(cfg->monitoring.monitorConfig.has_value());
    const auto& mon = *cfg->monitoring.monitorConfig;
    EXPECT_EQ(mon.workingDir, "/var/cm");
    EXPECT_EQ(mon.sendPeriod, Duration(60s));
    EXPECT_EQ(mon.pollPeriod, Duration(0));
    EXPECT_EQ(mon.storageDir, "");
    ASSERT_TRUE(mon.alertRules.ram.has_value());
    EXPECT_EQ(*mon.alertRules.ram, (AlertRule {Duration(10s), 10, 90}));
    EXPECT_FALSE(mon.alertRules.cpu.has_value());
    EXPECT_FALSE(mon.alertRules.usedDisk.has_value());

    // The monitor's own workingDir wins over the top-level one.
    cfg = load(R"({"workingDir":"/var/cm","monitoring":{"monitorConfig":{"workingDir":"/data"}}})");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->monitoring.monitorConfig->workingDir, "/data");

    // An empty monitor object still runs a monitor; without workingDir anywhere it stays empty.
    cfg = load(R"({"monitoring":{"monitorConfig":{}}})");
    // An empty object still creates the section, and with no workingDir in the file its fallback
    // is empty.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(cfg->monitoring.monitorConfig.has_value());
    EXPECT_EQ(cfg->monitoring.monitorConfig->workingDir, "");
}

TEST_F(ConfigTest, KeysInAnyLetterCase)
{
    auto cfg = load(R"({"WORKINGDIR":"/w","Alerts":{"MaxMessageSize":5,"JOURNALALERTS":{"Filter":["a"]}},)"
                    R"("monitoring":{"MonitorConfig":{"UsedDisk":{"maxthreshold":3}}},)"
                    R"("SMCONTROLLER":{"smlist":[{"SMID":"sm1","isLOCAL":true}]}})");
    // Keys match in any letter case at every level: top-level keys, nested sections, embedded rule
    // keys, fields of an embedded rule, and fields of list elements. The derived downloadDir uses
    // the value read under "WORKINGDIR".
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->workingDir, "/w");
    EXPECT_EQ(cfg->downloader.downloadDir, "/w/download");
    EXPECT_EQ(cfg->alerts.maxMessageSize, 5);
    ASSERT_TRUE(cfg->alerts.journalAlerts.has_value());
    EXPECT_EQ(cfg->alerts.journalAlerts->filter, json::List<std::string> {"a"});
    ASSERT_TRUE(cfg->monitoring.monitorConfig.has_value());
    ASSERT_TRUE(cfg->monitoring.monitorConfig->alertRules.usedDisk.has_value());
    EXPECT_EQ(cfg->monitoring.monitorConfig->alertRules.usedDisk->maxThreshold, 3u);
    ASSERT_EQ(cfg->smController.smList.size(), 1u);
    // The element's serverUrl, which the file does not give, stays empty.
    EXPECT_EQ(cfg->smController.smList[0], (SMConfig {"sm1", "", true}));
}

TEST(ConfigLists, KeepNullApartFromEmpty)
{
    testing::ExpectListsKeepNullApartFromEmpty<JournalAlerts>("JournalAlerts", {{"filter"}});
    testing::ExpectListsKeepNullApartFromEmpty<SMController>("SMController", {{"smList"}});
    testing::ExpectListsKeepNullApartFromEmpty<UMController>("UMController", {{"umClients"}});
}

TEST_F(ConfigTest, RefusesBadFiles)
{
    // Field errors end with the dotted key, including list indexes such as umClients[1]. Errors
    // about the whole document give an offset. Unlike a non-duration key, a duration key given
    // null is refused. 4294967296 is 2^32, one past the uint32 range; -1 is below it.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"umController":{"updateTtl":true}})", R"(invalid duration value: true at "umController.updateTtl")"},
        {R"({"alerts":{"sendPeriod":null}})", R"(invalid duration value: <nil> at "alerts.sendPeriod")"},
        {R"({"downloader":{"retryDelay":"5x"}})",
            R"(time: unknown unit "x" in duration "5x" at "downloader.retryDelay")"},
        {R"({"smController":{"updateTtl":"P1.5D"}})", R"(could not parse duration string at "smController.updateTtl")"},
        {"null", "json: cannot unmarshal null into value of type object"},
        {" null ", "json: cannot unmarshal null into value of type object"},
        {"nul", "json: unexpected end of JSON input"},
        {"null {}", "json: invalid character '{' at offset 5"},
        {"[]", "json: cannot unmarshal array into value of type object"},
        {"", "json: unexpected end of JSON input"},
        {"{", "json: unexpected end of JSON input"},
        {R"({"workingDir":"/a"} x)", "json: invalid character 'x' at offset 20"},
        {R"({"alerts":{"maxMessageSize":1.5}})",
            R"(json: cannot unmarshal number 1.5 into "alerts.maxMessageSize" of type int64)"},
        {R"({"alerts":{"maxMessageSize":1e3}})",
            R"(json: cannot unmarshal number 1e3 into "alerts.maxMessageSize" of type int64)"},
        {R"({"umController":{"umClients":[{"umId":"um1"},{"priority":4294967296}]}})",
            R"(json: cannot unmarshal number 4294967296 into "umController.umClients[1].priority" of type uint32)"},
        {R"({"umController":{"umClients":[{"priority":-1}]}})",
            R"(json: cannot unmarshal number -1 into "umController.umClients[0].priority" of type uint32)"},
        {R"({"workingDir":5})", R"(json: cannot unmarshal number into "workingDir" of type string)"},
        {R"({"smController":{"smList":{}}})",
            R"(json: cannot unmarshal object into "smController.smList" of type array)"},
        {R"({"monitoring":{"monitorConfig":[]}})",
            R"(json: cannot unmarshal array into "monitoring.monitorConfig" of type object)"},
        {R"({"smController":{"smList":[{"isLocal":"yes"}]}})",
            R"(json: cannot unmarshal string into "smController.smList[0].isLocal" of type bool)"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto cfg = load(text);
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().Text(), error);
        // Every refusal must carry a location, whatever its kind.
        EXPECT_TRUE(cfg.error().HasLocation()) << cfg.error().Message();
    }

    // A missing file is reported by the open step, with the path in the text.
    auto missing = New(mDir + "/absent.cfg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "open " + mDir + "/absent.cfg: No such file or directory");
    EXPECT_TRUE(missing.error().HasLocation());

    // A directory opens without error, but the read fails.
    auto directory = New(mDir);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().Text(), "read " + mDir + ": Is a directory");
}

TEST_F(ConfigTest, RefusesPathsWithNul)
{
    // Each path key, as the file would nest it.
    const std::pair<const char*, const char*> keys[] = {
        {"fcrypt.caCert", R"({"fcrypt":{"caCert":@}})"},
        {"fcrypt.tpmDevice", R"({"fcrypt":{"tpmDevice":@}})"},
        {"fcrypt.pkcs11Library", R"({"fcrypt":{"pkcs11Library":@}})"},
        {"downloader.downloadDir", R"({"downloader":{"downloadDir":@}})"},
        {"downloader.decryptDir", R"({"downloader":{"decryptDir":@}})"},
        {"workingDir", R"({"workingDir":@})"},
        {"boardConfigFile", R"({"boardConfigFile":@})"},
        {"migration.migrationPath", R"({"migration":{"migrationPath":@}})"},
        {"migration.mergedMigrationPath", R"({"migration":{"mergedMigrationPath":@}})"},
        {"monitoring.monitorConfig.workingDir", R"({"monitoring":{"monitorConfig":{"workingDir":@}}})"},
        {"monitoring.monitorConfig.storageDir", R"({"monitoring":{"monitorConfig":{"storageDir":@}}})"},
    };
    for (const auto& [key, form] : keys) {
        // The JSON value and how the error shows it.
        const std::pair<std::string, std::string> values[] = {
            {R"("/srv/x\u0000/wd")", R"(/srv/x\0/wd)"},
            {R"("\u0000")", R"(\0)"},
        };
        for (const auto& [value, shown] : values) {
            std::string text = form;
            text.replace(text.find('@'), 1, value);
            SCOPED_TRACE(text);
            auto cfg = load(text);
            ASSERT_FALSE(cfg.has_value());
            EXPECT_EQ(cfg.error().Text(), "path \"" + shown + "\" contains a NUL byte at \"" + key + "\"");
            EXPECT_TRUE(cfg.error().HasLocation());
        }
    }

    // The same paths without the NUL are taken.
    auto cfg = load(R"({"workingDir":"/srv/x/wd","monitoring":{"monitorConfig":{"storageDir":"/s"}}})");
    // The same keys are accepted once the NUL is gone, and the derived path is built from the
    // clean workingDir.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->downloader.downloadDir, "/srv/x/wd/download");
}

TEST_F(ConfigTest, ReadsAtMostAMebibyte)
{
    // Blanks after the object fill the file up to the limit exactly.
    const std::string object = R"({"workingDir":"/w"})";
    // padded(size) gives a text of exactly size bytes: the object followed by blanks.
    auto padded = [&](size_t size) { return object + std::string(size - object.size(), ' '); };

    // A file of exactly 1048576 bytes is still read.
    auto cfg = load(padded(cMaxFileSize));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->workingDir, "/w");

    const std::string tooLarge = ": file is too large (more than 1048576 bytes)";
    // One byte over the limit, twice the limit, and /dev/zero, which never ends, all give the same
    // "read … file is too large" text.
    auto over = write(padded(cMaxFileSize + 1));
    for (const auto& path : {over, write(padded(2 * cMaxFileSize)), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        auto refused = New(path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().Text(), "read " + path + tooLarge);
    }
}

TEST_F(ConfigTest, FullFile)
{
    // Sets every key and mixes the duration forms. um0's priority 4294967295 is the largest value
    // a uint32 holds, so it is accepted.
    const std::string text = R"({
        "fcrypt": {"caCert": "/etc/ca.pem", "tpmDevice": "/dev/tpmrm0", "pkcs11Library": "/usr/lib/p11.so"},
        "certStorage": "cm",
        "serviceDiscoveryUrl": "https://sd:9000",
        "iamServerUrl": "localhost:8089",
        "iamPublicServerUrl": "localhost:8090",
        "fileServerUrl": "localhost:8092",
        "cmServerUrl": "localhost:8094",
        "downloader": {"downloadDir": "/dl", "decryptDir": "/dec", "maxConcurrentDownloads": 2,
                       "retryDelay": "PT10S", "maxRetryDelay": "1h", "downloadPartLimit": 50},
        "workingDir": "/var/cm",
        "boardConfigFile": "/etc/board.cfg",
        "unitStatusSendTimeout": 5000000000,
        "monitoring": {"maxOfflineMessages": 10, "monitorConfig": {
            "ram": {"minTimeout": "1m", "minThreshold": 10, "maxThreshold": 20},
            "cpu": {"minTimeout": "P0000-00-00T00:00:05", "minThreshold": 30, "maxThreshold": 40},
            "usedDisk": {"minTimeout": 0, "minThreshold": 50, "maxThreshold": 60},
            "inTraffic": {"minThreshold": 70, "maxThreshold": 80},
            "outTraffic": {"minTimeout": "250ms", "maxThreshold": 90},
            "sendPeriod": "1m", "pollPeriod": "10s", "workingDir": "/", "storageDir": "/storage"}},
        "alerts": {"sendPeriod": "20s", "maxMessageSize": 1000, "maxOfflineMessages": 5,
                   "journalAlerts": {"filter": ["a.*", "^b$"], "serviceAlertPriority": 4, "systemAlertPriority": 3}},
        "migration": {"migrationPath": "/usr/mig", "mergedMigrationPath": "/var/mig"},
        "smController": {"smList": [{"smId": "sm0", "serverUrl": "localhost:8093", "isLocal": true},
                                    {"smId": "sm1", "serverUrl": "remote:8093"}], "updateTtl": "P7D"},
        "umController": {"serverUrl": ":8091", "umClients": [{"umId": "um0", "priority": 4294967295, "isLocal": true},
                                                             {"umId": "um1", "priority": 1}], "updateTtl": "48h"}
    })";

    Config expected;
    expected.fcrypt = {"/etc/ca.pem", "/dev/tpmrm0", "/usr/lib/p11.so"};
    expected.certStorage = "cm";
    expected.serviceDiscoveryUrl = "https://sd:9000";
    expected.iamServerUrl = "localhost:8089";
    expected.iamPublicServerUrl = "localhost:8090";
    expected.fileServerUrl = "localhost:8092";
    expected.cmServerUrl = "localhost:8094";
    expected.downloader = {"/dl", "/dec", 2, Duration(10s), Duration(1h), 50};
    expected.workingDir = "/var/cm";
    expected.boardConfigFile = "/etc/board.cfg";
    expected.unitStatusSendTimeout = 5s;
    MonitorConfig mon;
    mon.alertRules.ram = AlertRule {Duration(1min), 10, 20};
    mon.alertRules.cpu = AlertRule {Duration(5s), 30, 40};
    mon.alertRules.usedDisk = AlertRule {Duration(0), 50, 60};
    // A rule without minTimeout gets Duration(0), and one without minThreshold gets 0; the rule's
    // other fields are still read.
    mon.alertRules.inTraffic = AlertRule {Duration(0), 70, 80};
    mon.alertRules.outTraffic = AlertRule {Duration(250ms), 0, 90};
    mon.sendPeriod = 1min;
    mon.pollPeriod = 10s;
    mon.workingDir = "/";
    mon.storageDir = "/storage";
    expected.monitoring = {mon, 10};
    // Aggregate order: journalAlerts, sendPeriod, maxMessageSize, maxOfflineMessages.
    expected.alerts = {JournalAlerts {{"a.*", "^b$"}, 4, 3}, Duration(20s), 1000, 5};
    expected.migration = {"/usr/mig", "/var/mig"};
    // "P7D" is 7 × 24 = 168 hours; sm1 gives no isLocal, so it keeps false.
    expected.smController = {{{"sm0", "localhost:8093", true}, {"sm1", "remote:8093", false}}, Duration(168h)};
    expected.umController = {":8091", {{"um0", 4294967295u, true}, {"um1", 1, false}}, Duration(48h)};

    auto cfg = load(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // Section by section first, so that a failure says where.
    EXPECT_EQ(cfg->fcrypt, expected.fcrypt);
    EXPECT_EQ(cfg->downloader, expected.downloader);
    EXPECT_EQ(cfg->monitoring, expected.monitoring);
    EXPECT_EQ(cfg->alerts, expected.alerts);
    EXPECT_EQ(cfg->migration, expected.migration);
    EXPECT_EQ(cfg->smController, expected.smController);
    EXPECT_EQ(cfg->umController, expected.umController);
    // The whole record last, which also covers the top-level URLs and paths that no section
    // comparison checks.
    EXPECT_EQ(*cfg, expected);
}

} // namespace
} // namespace nuv::config
