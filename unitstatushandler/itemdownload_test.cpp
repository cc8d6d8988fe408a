#include "unitstatushandler/itemdownload.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/process.hpp"
#include "unitstatushandler/fakes_test.hpp"

namespace nuv::unitstatushandler {
namespace {

using test::FakeDownloader;

cloudprotocol::DecryptDataStruct item(const std::string& url)
{
    cloudprotocol::DecryptDataStruct d;
    if (!url.empty()) {
        d.urls = {url};
    }
    return d;
}

// What the notifier was told, one line per call: "key status err".
class Reports {
public:
    StatusNotifier notifier()
    {
        return [this](const std::string& key, const std::string& status, const std::string& err) {
            EXPECT_FALSE(mChan.TrySend(key + " " + status + (err.empty() ? "" : " " + err)));
        };
    }
    std::string next()
    {
        auto line = test::next(mChan);
        keep(line);
        return line;
    }
    // The last report of each key, those read by next included.
    std::map<std::string, std::string> last()
    {
        while (auto line = mChan.TryRecv()) {
            keep(*line);
        }
        return mLast;
    }

private:
    void keep(const std::string& line) { mLast[line.substr(0, line.find(' '))] = line; }

    sync::Chan<std::string> mChan {256};
    std::map<std::string, std::string> mLast;
};

bool isCancelText(const std::string& text) { return text.starts_with("context canceled ["); }

struct DownloadFixture {
    testing::TempDir dir;
    FakeDownloader downloader {dir.Path()};
    Reports reports;

    std::map<std::string, DownloadResult> run(const sync::Context& ctx, const DownloadRequest& request, bool goOn)
    {
        return downloadItems(ctx, downloader, request, goOn, reports.notifier(), {}, {});
    }
};

TEST(ItemDownload, EmptyRequestReportsNothing)
{
    DownloadFixture f;
    EXPECT_TRUE(f.run(sync::Background(), {}, false).empty());
    EXPECT_TRUE(f.reports.last().empty());
}

// Three items, one failing its check after a finished transfer of another:
// with continue-on-error the others are downloaded and measured; without it
// they are cancelled and end with the cancellation text, the one already
// downloaded included, and the failed one keeps its own text.
TEST(ItemDownload, OneFailureWithAndWithoutContinueOnError)
{
    for (bool goOn : {true, false}) {
        SCOPED_TRACE(goOn ? "continue on error" : "stop on error");
        DownloadFixture f;
        f.downloader.plan("a", {.content = "alpha", .refuse = {}, .fail = {}, .hold = false});
        f.downloader.plan(
            "b", {.content = {}, .refuse = {}, .fail = nuverrors::New("checksum sha256 mismatch"), .hold = true});
        f.downloader.plan("c", {.content = "gamma", .refuse = {}, .fail = {}, .hold = true});
        std::map<std::string, DownloadResult> results;
        testing::Thread run([&] {
            results = f.run(sync::Background(), {{"a", item("a")}, {"b", item("b")}, {"c", item("c")}}, goOn);
        });
        // "a" is downloaded before "b" fails; "c" is still under way then.
        std::set<std::string> firstReports;
        for (int i = 0; i < 4; ++i) {
            firstReports.insert(f.reports.next());
        }
        EXPECT_EQ(
            firstReports, (std::set<std::string> {"a downloading", "b downloading", "c downloading", "a downloaded"}));
        std::set<std::string> held {test::next(f.downloader.holding), test::next(f.downloader.holding)};
        EXPECT_EQ(held, (std::set<std::string> {"b", "c"}));
        f.downloader.release("b");
        if (goOn) {
            f.downloader.release("c");
        }
        run.Join();

        ASSERT_EQ(results.size(), 3U);
        EXPECT_NE(results["b"].Error.find("checksum sha256 mismatch"), std::string::npos) << results["b"].Error;
        EXPECT_FALSE(isCancelText(results["b"].Error));
        auto last = f.reports.last();
        EXPECT_EQ(last["b"], "b error " + results["b"].Error);
        for (const auto* key : {"a", "c"}) {
            SCOPED_TRACE(key);
            const auto& r = results[key];
            EXPECT_EQ(r.FileName, f.dir / (std::string(key) + ".dec"));
            if (goOn) {
                EXPECT_EQ(r.Error, "");
                auto want = image::CreateFileInfo(sync::Background(), r.FileName);
                ASSERT_TRUE(want.has_value());
                EXPECT_EQ(r.FileInfo, *want);
                EXPECT_EQ(last[key], std::string(key) + " downloaded");
            } else {
                EXPECT_TRUE(isCancelText(r.Error)) << r.Error;
                EXPECT_EQ(last[key], std::string(key) + " error " + r.Error);
            }
        }
    }
}

// A refusal at once is an item failure like a failed transfer; without
// continue-on-error nothing further is handed out, and what was not handed
// out ends with the cancellation text.
TEST(ItemDownload, RefusalStopsHandingOutWithoutContinueOnError)
{
    for (bool goOn : {true, false}) {
        SCOPED_TRACE(goOn ? "continue on error" : "stop on error");
        DownloadFixture f;
        f.downloader.plan("b", {.content = "beta", .refuse = {}, .fail = {}, .hold = false});
        auto results = f.run(sync::Background(), {{"a", item("")}, {"b", item("b")}}, goOn);
        EXPECT_NE(results["a"].Error.find("no URLs"), std::string::npos) << results["a"].Error;
        if (goOn) {
            EXPECT_EQ(results["b"].Error, "");
            EXPECT_EQ(test::next(f.downloader.asked), "b");
        } else {
            EXPECT_TRUE(isCancelText(results["b"].Error)) << results["b"].Error;
            EXPECT_EQ(results["b"].FileName, "");
            EXPECT_FALSE(f.downloader.asked.TryRecv().has_value()) << "b was handed out";
        }
    }
}

// Cancelled from outside: the downloads that report the cancellation end with
// the cancellation text; one that had failed on its own, tried until the
// cancellation ended it, keeps its own text.
TEST(ItemDownload, CancellationKeepsAFailureOfTheItemsOwn)
{
    DownloadFixture f;
    f.downloader.plan("a", {.content = "alpha", .refuse = {}, .fail = {}, .hold = true});
    f.downloader.plan("b", {.content = "beta", .refuse = {}, .fail = {}, .hold = true});
    f.downloader.plan("c", {.content = {}, .refuse = {},
                               .fail = nuverrors::New("can't download file from any source: checksum sha256 mismatch"),
                               .hold = true});
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::map<std::string, DownloadResult> results;
    testing::Thread run(
        [&, ctx = ctx] { results = f.run(ctx, {{"a", item("a")}, {"b", item("b")}, {"c", item("c")}}, false); });
    for (int i = 0; i < 3; ++i) {
        test::next(f.downloader.holding);
    }
    cancel();
    run.Join();
    for (const auto* key : {"a", "b"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(isCancelText(results[key].Error)) << results[key].Error;
        EXPECT_FALSE(results[key].FileInfo.has_value());
    }
    EXPECT_NE(results["c"].Error.find("checksum sha256 mismatch"), std::string::npos) << results["c"].Error;
    auto last = f.reports.last();
    for (const auto* key : {"a", "b", "c"}) {
        EXPECT_EQ(last[key], std::string(key) + " error " + results[key].Error);
    }
}

// The task that runs the batch hears of every end and tells every report,
// whichever task ended the download; cancelling the batch ends every wait,
// also of an item whose end had been told already.
TEST(ItemDownload, OneTaskWaitsForTheWholeBatchAndItsCancelEndsEveryWait)
{
    DownloadFixture f;
    const std::vector<std::string> keys {"a", "b", "c", "d"};
    DownloadRequest request;
    for (const auto& key : keys) {
        f.downloader.plan(key, {.content = key + " content", .refuse = {}, .fail = {}, .hold = true});
        request.emplace(key, item(key));
    }
    auto [ctx, cancel] = sync::WithCancel(sync::Background());
    std::mutex mutex;
    std::set<int> reportingThreads;
    int batchThread = 0;
    auto notifier = [&, inner = f.reports.notifier()](
                        const std::string& key, const std::string& status, const std::string& err) {
        {
            std::lock_guard lock(mutex);
            reportingThreads.insert(testing::ThreadID());
        }
        inner(key, status, err);
    };
    std::map<std::string, DownloadResult> results;
    testing::Thread run([&, ctx = ctx] {
        {
            std::lock_guard lock(mutex);
            batchThread = testing::ThreadID();
        }
        results = downloadItems(ctx, f.downloader, request, true, notifier, {}, {});
    });
    for (size_t i = 0; i < keys.size(); ++i) {
        test::next(f.downloader.holding);
    }
    f.downloader.release("a");
    std::set<std::string> reports;
    while (reports.size() < keys.size() + 1) {
        reports.insert(f.reports.next());
    }
    EXPECT_TRUE(reports.contains("a downloaded"));
    cancel();
    run.Join();

    ASSERT_EQ(results.size(), keys.size());
    auto last = f.reports.last();
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(isCancelText(results[key].Error)) << results[key].Error;
        EXPECT_EQ(last[key], key + " error " + results[key].Error);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(reportingThreads, std::set<int> {batchThread});
}

} // namespace
} // namespace nuv::unitstatushandler
