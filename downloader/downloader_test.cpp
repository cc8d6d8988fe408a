/*
 * Tests the downloader end to end against a local HTTP server and a package kit that builds
 * encrypted, signed packages. Each test starts a Downloader on a temporary directory, asks for
 * packages through DownloadAndDecrypt, then checks the decrypted files, the alerts, the server's
 * request log and the captured log text. The fixture owns the directory, the server, a counting
 * crypto wrapper and an alert recorder; the downloader holds them by reference, so TearDown closes
 * it while they still live. ManualDownloaderTest drives a manual clock, so retry delays, status
 * periods and stall windows pass only when a test advances it.
 */
#include "downloader/downloader.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/image/image.hpp"
#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"
#include "downloader/format.hpp"
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "testing/crypto.hpp"
#include "testing/deadline.hpp"
#include "testing/httpserver.hpp"
#include "testing/logcapture.hpp"
#include "testing/loopback.hpp"
#include "testing/mounts.hpp"
#include "testing/package.hpp"
#include "testing/pki.hpp"
#include "testing/process.hpp"
#include "testing/tlspeer.hpp"

namespace nuv::downloader {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Its value is unused; the call runs once, at static initialisation, before any test.
[[maybe_unused]] const bool cBounded = ::nuv::testing::BoundEachTest();

// Keeps every alert and lets a test wait for them.
// The bytes this process has read so far, from files and sockets alike.
uint64_t readChars()
{
    // The kernel's per-process I/O accounting: rchar counts every byte passed through read-like
    // calls, from files and sockets alike, whether or not the disk was touched, which is what the
    // read-once tests need.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Each entry is a key followed by a number, so pairs are read until rchar: turns up or the
    // stream fails.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    // The caller's difference is then meaningless, but the test has already failed here.
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Records every alert with the thread that sent it, under one mutex, and wakes WaitFor on each new
// one; Clear lets a test with several cases start each case empty.
class Alerts : public AlertSender {
public:
    void SendAlert(const cloudprotocol::AlertItem& alert) override
    {
        std::lock_guard lock(mMutex);
        mAlerts.push_back(alert);
        // The set of thread IDs lets a test count how many threads ran download tasks.
        mThreads.insert(testing::ThreadID());
        mChanged.notify_all();
    }

    // The threads that sent alerts: those of the download tasks.
    std::set<int> Threads()
    {
        std::lock_guard lock(mMutex);
        return mThreads;
    }

    void Clear()
    {
        std::lock_guard lock(mMutex);
        mAlerts.clear();
        mThreads.clear();
    }

    std::vector<cloudprotocol::DownloadAlert> Got()
    {
        std::lock_guard lock(mMutex);
        std::vector<cloudprotocol::DownloadAlert> out;
        for (const auto& a : mAlerts) {
            // Every alert must be a download progress alert; std::get throws if the payload holds
            // another alternative.
            EXPECT_EQ(a.tag, "downloadProgressAlert");
            out.push_back(std::get<cloudprotocol::DownloadAlert>(a.payload));
        }
        return out;
    }
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out;
        for (const auto& a : Got()) {
            out.push_back(a.message);
        }
        return out;
    }
    // The first alert whose message starts with prefix, waiting for it (bounded).
    std::optional<cloudprotocol::DownloadAlert> WaitFor(const std::string& prefix)
    {
        std::unique_lock lock(mMutex);
        std::optional<cloudprotocol::DownloadAlert> found;
        // Bounded at 30 s so a missing alert fails the test instead of hanging, with nullopt
        // returned; the scan goes from the oldest alert, so the earliest match wins.
        mChanged.wait_for(lock, 30s, [&] {
            for (const auto& a : mAlerts) {
                const auto& d = std::get<cloudprotocol::DownloadAlert>(a.payload);
                if (d.message.starts_with(prefix)) {
                    found = d;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<cloudprotocol::AlertItem> mAlerts;
    std::set<int> mThreads;
};

// The crypto handler, counting the sign contexts asked of it.
class CountingCrypto : public PackageCrypto {
public:
    // Forwards both calls to the wrapped handler; only CreateSignContext is counted, which tells a
    // test how many times a verifier was built.
    explicit CountingCrypto(PackageCrypto& crypto) : mCrypto(crypto) {}
    nuverrors::Result<std::unique_ptr<fcrypt::PackageVerifier>> CreateSignContext() override
    {
        // Atomic because verifiers are built on the download workers while the test thread reads
        // the count.
        ++mSignContexts;
        return mCrypto.CreateSignContext();
    }
    nuverrors::Result<std::unique_ptr<fcrypt::PackageDecrypter>> ImportSessionKey(
        const sync::Context& ctx, const fcrypt::CryptoSessionKeyInfo& keyInfo) override
    {
        return mCrypto.ImportSessionKey(ctx, keyInfo);
    }
    int SignContexts() const { return mSignContexts.load(); }

private:
    PackageCrypto& mCrypto;
    std::atomic<int> mSignContexts {0};
};

uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    // A missing file reads as size 0, so a test polling for growth keeps waiting instead of
    // failing.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// symlink_status: a link counts as existing even when dangling, and it is never followed to its
// target.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

std::string randomText(size_t size)
{
    // Random bytes in a string, so the plaintext may hold any byte value, zeros included.
    auto bytes = testing::RandomBytes(size);
    return std::string(bytes.begin(), bytes.end());
}

// The sizes that "Allocate space" lines of the log reserved in dir, in order.
std::vector<uint64_t> reservations(const std::string& logText, const std::string& dir)
{
    // Only lines naming exactly dir match, so the download and decrypt reservations are told
    // apart.
    std::vector<uint64_t> sizes;
    const std::string mark = "msg=\"Allocate space\" path=" + dir + " size=";
    // stoull stops at the first non-digit, so the rest of the line is ignored; for example "...
    // path=/t/download size=4036 ..." yields 4036.
    for (size_t pos = 0; (pos = logText.find(mark, pos)) != std::string::npos;) {
        pos += mark.size();
        sizes.push_back(std::stoull(logText.substr(pos)));
    }
    return sizes;
}

// How many log lines register id as an outdated item.
size_t outdatedRegistrations(const std::string& logText, const std::string& id)
{
    size_t n = 0;
    const std::string mark = "msg=\"Add outdated item\"";
    for (size_t pos = 0; (pos = logText.find(mark, pos)) != std::string::npos; pos += mark.size()) {
        // Cut at the next newline, so the id match cannot run on into the following log line; with
        // no newline after it, npos minus pos still takes the rest of the text.
        auto line = logText.substr(pos, logText.find('\n', pos) - pos);
        // Quoted: the file names hold a "=".
        n += line.find(" id=\"" + id + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
}

class DownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Built once for the suite, so every test signs and encrypts with the same kit; the kit
        // works inside sKitDir, hence it is deleted before the directory.
        sKitDir = new testing::TempDir();
        sKit = new testing::PackageKit(sKitDir->Path());
    }
    static void TearDownTestSuite()
    {
        delete sKit;
        delete sKitDir;
    }

    void TearDown() override
    {
        if (mDownloader) {
            // Close runs before the fixture members go, since the downloader refers to the server,
            // crypto and alert recorder; any error from it fails the test.
            EXPECT_FALSE(NUV_BOUNDED(mDownloader->Close()));
        }
    }

    Options options()
    {
        // The working directory is mDir itself, so download and decrypt, its subdirectories,
        // differ from it as New requires; delays of 5 ms and at most 20 ms keep real-clock retries
        // quick.
        return {.downloadDir = mDir / "download",
            .decryptDir = mDir / "decrypt",
            .workingDir = mDir.Path(),
            .retryDelay = 5ms,
            .maxRetryDelay = 20ms};
    }

    void start(Options opts, sync::Clock& clock = sync::DefaultClock())
    {
        // The clock defaults to the real one; ManualDownloaderTest passes its manual clock
        // instead.
        auto d = Downloader::New("CM", mCrypto, mAlerts, clock, opts);
        ASSERT_TRUE(d.has_value()) << d.error().Message();
        mDownloader = std::move(*d);
    }

    struct Package {
        std::string path;
        std::string plain;
        std::string encrypted;
        cloudprotocol::DecryptDataStruct info;
    };

    // A package served at /<name> (unless served is false) with the faults given.
    Package package(const std::string& name, size_t size, testing::HTTPFaults faults = {}, bool served = true)
    {
        // A fresh random plaintext each time, so two packages never share a digest and hence never
        // share a download ID.
        Package p;
        p.path = "/" + name;
        p.plain = randomText(size);
        auto enc = mDir / (name + ".pkg");
        // The kit encrypts and signs the plaintext into <name>.pkg and returns the item's digests,
        // size, decryption info and signs.
        p.info = sKit->Make(name + ".plain", p.plain, enc);
        p.encrypted = testing::ReadFile(enc);
        // The single URL points at this server even when the path is not served, so any request
        // for an unserved package fails.
        p.info.urls = {mServer.URL(p.path)};
        if (served) {
            mServer.Add(p.path, p.encrypted, std::move(faults));
        }
        return p;
    }

    nuverrors::Result<std::shared_ptr<DownloadResult>> request(const Package& p, const sync::Context& ctx = {})
    {
        // Every request passes lists equal to those of every other request, so they all land in
        // one sign set unless a test passes its own.
        return mDownloader->DownloadAndDecrypt(ctx, p.info, sKit->Chains(), sKit->Certs());
    }

    // Downloads p to its end and checks the decrypted file.
    void downloadWell(const Package& p)
    {
        auto res = request(p);
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        auto err = NUV_BOUNDED((*res)->Wait());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(testing::ReadFile((*res)->GetFileName()), p.plain);
    }

    Options oneSlot()
    {
        auto opts = options();
        opts.maxConcurrentDownloads = 1;
        return opts;
    }

    // With one slot: a download that the server holds in its body, and one queued behind it.
    struct HeldAndQueued {
        Package running;
        Package waiting;
        nuverrors::Result<std::shared_ptr<DownloadResult>> first;
        nuverrors::Result<std::shared_ptr<DownloadResult>> second;
    };
    HeldAndQueued holdOneQueueOne(const sync::Context& queuedCtx = {})
    {
        // pauseAt 1000: the server holds the first body after 1000 bytes, so it keeps the only
        // slot while the second is admitted into the queue; a test must release it or close the
        // downloader.
        HeldAndQueued h {package("running", 64 * 1024, {.pauseAt = 1000}), package("waiting", 64 * 1024), {}, {}};
        h.first = request(h.running);
        h.second = request(h.waiting, queuedCtx);
        return h;
    }

    std::string encFile(const Package& p) const { return mDir / ("download/" + id(p) + ".enc"); }
    std::string intFile(const Package& p) const { return mDir / ("download/" + id(p) + ".int"); }
    // The package's SHA3-256 digest in URL-safe base64 with padding.
    static std::string id(const Package& p)
    {
        // EVP_EncodeBlock writes 4 characters for each 3 input bytes, rounded up, plus a
        // terminating NUL: for a 32-byte digest that is 4 × 11 + 1 = 45 bytes, of which 44 are
        // characters.
        std::string out(4 * ((p.info.sha256.size() + 2) / 3) + 1, '\0');
        auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p.info.sha256.data(),
            static_cast<int>(p.info.sha256.size()));
        // n excludes the NUL, so the resize drops it; one "=" of padding stays at the end.
        out.resize(static_cast<size_t>(n));
        // Plain base64 becomes the URL-safe alphabet: "+" turns into "-" and "/" into "_".
        std::replace(out.begin(), out.end(), '+', '-');
        std::replace(out.begin(), out.end(), '/', '_');
        return out;
    }

    static testing::TempDir* sKitDir;
    static testing::PackageKit* sKit;

    testing::TempDir mDir;
    testing::HTTPServer mServer;
    // Built from the kit's handler so it can import the kit's session keys; mCrypto wraps it to
    // count sign contexts.
    testing::HandlerCrypto mHandlerCrypto {sKit->Handler()};
    CountingCrypto mCrypto {mHandlerCrypto};
    Alerts mAlerts;
    // Declared last, so it is destroyed before the members it refers to.
    std::unique_ptr<Downloader> mDownloader;
};

testing::TempDir* DownloaderTest::sKitDir = nullptr;
testing::PackageKit* DownloaderTest::sKit = nullptr;

TEST(DownloadAlertText, ByteSizesAndProgress)
{
    // Binary units, a decimal kept only when it is not zero: 1536 is 1.5 × 1024, hence "1.5K"; 3
    // GiB plus half a GiB is "3.5G"; 2^62 is 4 × 2^60, hence "4E".
    const std::pair<uint64_t, const char*> sizes[] = {{0, "0B"}, {1, "1B"}, {1023, "1023B"}, {1024, "1K"},
        {1536, "1.5K"}, {4 << 20, "4M"}, {10 << 20, "10M"}, {(uint64_t(3) << 30) + (uint64_t(1) << 29), "3.5G"},
        {uint64_t(1) << 40, "1T"}, {uint64_t(1) << 50, "1P"}, {uint64_t(1) << 62, "4E"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(ByteSizeText(bytes), text) << bytes;
    }
    EXPECT_EQ(ProgressText(4 << 20, 10 << 20), "40.00%");
    EXPECT_EQ(ProgressText(17, 40), "42.50%");
    EXPECT_EQ(ProgressText(1, 3), "33.33%");
    // A zero total reads as 0.00% instead of dividing by zero.
    EXPECT_EQ(ProgressText(5, 0), "0.00%");
}

TEST_F(DownloaderTest, DownloadsDecryptsAndChecksTheSignature)
{
    start(options());
    // Not a round size, so the last block of the package is a partial one.
    auto p = package("pkg", 300 * 1024 + 7);
    auto res = request(p);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    auto& result = *res;
    // Named at once, in decryptDir: the ID (44 characters of URL-safe base64) and ".dec".
    auto name = std::filesystem::path(result->GetFileName());
    EXPECT_EQ(name.parent_path(), mDir / "decrypt");
    EXPECT_EQ(name.extension(), ".dec");
    EXPECT_EQ(name.stem().string(), id(p));
    EXPECT_EQ(id(p).size(), 44u);

    auto err = NUV_BOUNDED(result->Wait());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(testing::ReadFile(result->GetFileName()), p.plain);
    // Only the owner may read and write the decrypted file; no group or other bits are set.
    EXPECT_EQ(std::filesystem::status(result->GetFileName()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The encrypted copy stays for later.
    EXPECT_EQ(testing::ReadFile(encFile(p)), p.encrypted);
    EXPECT_FALSE(exists(intFile(p)));

    auto alerts = mAlerts.Got();
    // A transfer with no interruption sends just two alerts: the start at 0 bytes, then the finish
    // with HTTP code 200 and the full size.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].message, "Download started");
    EXPECT_EQ(alerts[0].progress, "0.00%");
    EXPECT_EQ(alerts[0].downloadedBytes, "0B");
    EXPECT_EQ(alerts[1].message, "Download finished code: 200");
    EXPECT_EQ(alerts[1].progress, "100.00%");
    EXPECT_EQ(alerts[1].downloadedBytes, ByteSizeText(p.info.size));
    EXPECT_EQ(alerts[1].totalBytes, ByteSizeText(p.info.size));
    EXPECT_EQ(alerts[1].url, p.info.urls[0]);

    // The outcome was taken by the Wait above, so a second Wait gets ErrAlreadyWaited.
    EXPECT_TRUE(nuverrors::Is(result->Wait(), ErrAlreadyWaited));
}

TEST_F(DownloaderTest, RefusesRequestsAtOnceInOrder)
{
    start(options());
    // pauseAt 0 holds the body before its first byte, so this download keeps running while the
    // refusals below are tried.
    auto running = package("running", 4096, {.pauseAt = 0});
    auto first = request(running);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));

    auto p = package("other", 100);
    // noURLs also drops the decryption info and the signs and still gets the URL error, so the URL
    // check comes first; likewise noDecrypt drops the signs and gets the decryption error.
    auto noURLs = p.info;
    noURLs.urls = json::List<std::string>(std::vector<std::string> {});
    noURLs.decryptionInfo.reset();
    noURLs.signs.reset();
    auto noDecrypt = p.info;
    noDecrypt.decryptionInfo.reset();
    noDecrypt.signs.reset();
    auto noSigns = p.info;
    noSigns.signs.reset();
    auto ftp = p.info;
    // The first URL is valid, so every URL's scheme is checked before any is tried; the expected
    // message masks the userinfo and the query value as xxxxx.
    ftp.urls = {mServer.URL("/x"), "ftp://user:pw@127.0.0.1/pkg?sig=abc"};
    auto noScheme = p.info;
    noScheme.urls = {"//user:s3cr3t@127.0.0.1/pkg.enc"};
    auto badDigest = p.info;
    badDigest.sha256.resize(16);
    // Same digest, hence the same ID as the running download, even at another URL: refused while
    // that ID is being processed.
    auto same = running.info;
    same.urls = {mServer.URL("/elsewhere")};

    struct Case {
        const char* name;
        cloudprotocol::DecryptDataStruct info;
        std::string error;
    };
    const Case cases[] = {
        {"no URLs, and nothing else", noURLs, "download URLs is empty"},
        {"no decryption info, nor signs", noDecrypt, "no decrypt image info"},
        {"no signs", noSigns, "no signs info"},
        {"another scheme", ftp, "download URL ftp://xxxxx@127.0.0.1/pkg?sig=xxxxx is not http or https"},
        {"no scheme, with userinfo", noScheme, "download URL //xxxxx@127.0.0.1/pkg.enc is not http or https"},
        {"a malformed digest", badDigest, "package digests are missing or malformed"},
        {"the same package, elsewhere", same, "download ID " + id(running) + " is being already processed"},
    };
    for (const auto& c : cases) {
        auto res = mDownloader->DownloadAndDecrypt({}, c.info, sKit->Chains(), sKit->Certs());
        ASSERT_FALSE(res.has_value()) << c.name;
        EXPECT_THAT(res.error().Message(), HasSubstr(c.error)) << c.name;
    }
    // No refused request reached the server.
    EXPECT_TRUE(mServer.Requests("/x").empty());
    EXPECT_TRUE(mServer.Requests("/elsewhere").empty());

    // Released so the held download ends well instead of being cancelled by TearDown's Close.
    mServer.Release(running.path);
    EXPECT_FALSE(NUV_BOUNDED((*first)->Wait()));
}

TEST_F(DownloaderTest, RunsFourAtATimeAndQueuesTheFifth)
{
    auto opts = options();
    opts.maxConcurrentDownloads = 4;
    start(opts);
    std::vector<Package> packages;
    std::vector<std::shared_ptr<DownloadResult>> results;
    for (int i = 0; i < 5; ++i) {
        packages.push_back(package("p" + std::to_string(i), 64 * 1024, {.pauseAt = 1000}));
        auto res = request(packages.back());
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        results.push_back(*res);
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(mServer.WaitPaused(packages[i].path)) << i;
    }
    // Four stand paused at the server; the fifth has not asked.
    EXPECT_TRUE(mServer.Requests(packages[4].path).empty());

    // Releasing the middle one frees a slot; the fifth proves it took it by pausing at the server.
    mServer.Release(packages[2].path);
    EXPECT_FALSE(NUV_BOUNDED(results[2]->Wait()));
    // The slot went to the fifth.
    ASSERT_TRUE(mServer.WaitPaused(packages[4].path));
    for (int i : {0, 1, 3, 4}) {
        mServer.Release(packages[i].path);
    }
    for (int i : {0, 1, 3, 4}) {
        auto err = NUV_BOUNDED(results[i]->Wait());
        EXPECT_FALSE(err) << i << ": " << err.Message();
        EXPECT_EQ(testing::ReadFile(results[i]->GetFileName()), packages[i].plain) << i;
    }
}

TEST_F(DownloaderTest, TheWaitQueueIsFirstInFirstOut)
{
    auto opts = options();
    opts.maxConcurrentDownloads = 1;
    start(opts);
    auto running = package("running", 4096, {.pauseAt = 100});
    auto first = request(running);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));
    std::vector<Package> queued;
    std::vector<std::shared_ptr<DownloadResult>> results;
    for (const char* name : {"a", "b", "c"}) {
        queued.push_back(package(name, 4096, {.pauseAt = 0}));
        auto res = request(queued.back());
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        results.push_back(*res);
    }
    // Each end of a download starts the next: the one that asks is the oldest waiting.
    std::vector<std::string> order;
    mServer.Release(running.path);
    EXPECT_FALSE(NUV_BOUNDED((*first)->Wait()));
    for (size_t i = 0; i < queued.size(); ++i) {
        // asked starts at queued.size(), meaning none found; the scan picks the first queued
        // package not yet released that has reached the server.
        size_t asked = queued.size();
        ASSERT_TRUE(testing::Eventually([&] {
            for (size_t k = 0; k < queued.size() && asked == queued.size(); ++k) {
                if (std::find(order.begin(), order.end(), queued[k].path) == order.end()
                    && !mServer.Requests(queued[k].path).empty()) {
                    asked = k;
                }
            }
            return asked < queued.size();
        })) << i;
        // With one slot only one queued package asks at a time; releasing it lets it end, which
        // admits the next in line.
        order.push_back(queued[asked].path);
        mServer.Release(queued[asked].path);
        EXPECT_FALSE(NUV_BOUNDED(results[asked]->Wait())) << queued[asked].path;
    }
    // The requests came in the order the packages were submitted.
    EXPECT_EQ(order, (std::vector<std::string> {"/a", "/b", "/c"}));
}

TEST_F(DownloaderTest, ASpaceShortageFailsAtOnceOnlyWithNothingRunning)
{
    start(options());
    auto huge = package("huge", 100);
    // More than any disk here holds.
    huge.info.size = uint64_t(1) << 60;

    // With nothing running, no space can be freed by waiting, so the 2^60-byte request is refused
    // at once.
    auto alone = request(huge);
    // Refused, not queued: the error comes from DownloadAndDecrypt itself.
    ASSERT_FALSE(alone.has_value());
    EXPECT_TRUE(nuverrors::Is(alone.error(), nuverrors::ErrNoSpace)) << alone.error().Message();

    auto running = package("running", 4096, {.pauseAt = 100});
    auto first = request(running);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));
    // With a download running, the request waits for it to end and is tried again.
    auto queued = request(huge);
    ASSERT_TRUE(queued.has_value()) << queued.error().Message();
    mServer.Release(running.path);
    EXPECT_FALSE(NUV_BOUNDED((*first)->Wait()));
    auto err = NUV_BOUNDED((*queued)->Wait());
    EXPECT_TRUE(nuverrors::Is(err, nuverrors::ErrNoSpace)) << err.Message();
    // Its second allocation, made when the slot came free, failed too, so no request was ever sent
    // for it.
    EXPECT_TRUE(mServer.Requests(huge.path).empty());
}

TEST_F(DownloaderTest, ResumesADroppedTransferWithItsReason)
{
    start(options());
    // The server cuts the first body at 100 × 1024 = 102400 bytes; requests = 1 leaves the second
    // request whole, so the retry asks for bytes=102400-.
    auto p = package("pkg", 256 * 1024, {.dropAt = 100 * 1024, .requests = 1});
    downloadWell(p);

    auto requests = mServer.Requests(p.path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=102400-");

    auto messages = mAlerts.Messages();
    ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Download started");
    ASSERT_THAT(messages[1], StartsWith("Download interrupted reason: "));
    // Whatever the transfer error said, the resume alert must repeat it word for word.
    auto reason = messages[1].substr(std::string_view("Download interrupted reason: ").size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(messages[2], "Download resumed reason: " + reason);
    // 206 Partial Content, the answer to the range request.
    EXPECT_EQ(messages[3], "Download finished code: 206");
    // The resume alert reports the 102400 bytes already on disk, shown as "100K".
    EXPECT_EQ(mAlerts.Got()[2].downloadedBytes, "100K");
    // Reported, so gone.
    EXPECT_FALSE(exists(intFile(p)));
}

TEST_F(DownloaderTest, KeepsTheReasonOfAnInterruptionAcrossRestarts)
{
    auto p = package("pkg", 64 * 1024);
    // What an earlier run left: a partial file and its reason.
    testing::WriteFile(encFile(p), p.encrypted.substr(0, 5000));
    // The .int file holds the reason of the earlier interruption; its text, not "unknown", appears
    // in the resume alert.
    testing::WriteFile(intFile(p), "power lost");
    start(options());
    downloadWell(p);
    auto messages = mAlerts.Messages();
    EXPECT_THAT(messages, ::testing::Contains("Download resumed reason: power lost"));
    // The range begins at the 5000 bytes already in the .enc file.
    EXPECT_EQ(mServer.Requests(p.path).back().range, "bytes=5000-");
}

// Files of the download directory are never read, written or removed through links.
TEST_F(DownloaderTest, NeverFollowsLinksInTheDownloadDir)
{
    auto p = package("pkg", 64 * 1024);
    auto secret = mDir / "secret";
    testing::WriteFile(secret, "the content of another file");
    std::filesystem::create_directories(mDir / "download");
    testing::WriteFile(encFile(p), p.encrypted.substr(0, 1000));
    // p's .int is a link to a file outside: its reason is not read through it, so the resume alert
    // says "unknown", and removing it removes only the link.
    std::filesystem::create_symlink(secret, intFile(p));
    auto q = package("pkg2", 64 * 1024);
    // q's .enc is a link: it is replaced by a regular file instead of written through, so the
    // secret stays as it was.
    std::filesystem::create_symlink(secret, encFile(q));

    start(options());
    downloadWell(p);
    downloadWell(q);
    EXPECT_THAT(mAlerts.Messages(), ::testing::Contains("Download resumed reason: unknown"));
    EXPECT_EQ(testing::ReadFile(secret), "the content of another file");
    EXPECT_FALSE(exists(intFile(p)));
    EXPECT_FALSE(std::filesystem::is_symlink(encFile(q)));
}

TEST_F(DownloaderTest, StartsOverWhenTheServerIgnoresRange)
{
    // ignoreRange: the server answers a range request with 200 and the whole body.
    auto p = package("pkg", 64 * 1024, {.ignoreRange = true});
    // A partial file whose bytes are not the package's: only a fresh transfer mends it.
    testing::WriteFile(encFile(p), std::string(5000, 'z'));
    start(options());
    downloadWell(p);

    // The downloader still asked for the rest of its 5000 bytes.
    EXPECT_EQ(mServer.Requests(p.path).back().range, "bytes=5000-");
    auto messages = mAlerts.Messages();
    // Only two alerts: a 200 to a range request starts the file over, which counts as a start, not
    // a resume.
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Download started");
    EXPECT_EQ(messages[1], "Download finished code: 200");
}

TEST_F(DownloaderTest, DeletesAFileWithAWrongDigestAndStartsAfresh)
{
    auto p = package("pkg", 64 * 1024);
    // Complete in length, wrong in content: checked without a request, deleted, fetched anew.
    testing::LogCapture logs;
    auto wrong = p.encrypted;
    // One byte flipped in the middle keeps the length whole, so only the digest can tell.
    wrong[wrong.size() / 2] ^= 0x55;
    testing::WriteFile(encFile(p), wrong);
    start(options());
    downloadWell(p);

    auto requests = mServer.Requests(p.path);
    // One request, without a range: the file was checked and deleted before any request, and the
    // retry log line shows that check counted as a failed try.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.back().range, "");
    EXPECT_EQ(mAlerts.Messages(), (std::vector<std::string> {"Download started", "Download finished code: 200"}));
    EXPECT_THAT(logs.Text(), HasSubstr("Retry download in"));
}

TEST_F(DownloaderTest, UsesACompleteFileWithoutARequest)
{
    // Never served: a request would fail.
    auto p = package("pkg", 64 * 1024, {}, false);
    testing::WriteFile(encFile(p), p.encrypted);
    start(options());
    downloadWell(p);
    EXPECT_TRUE(mServer.Requests(p.path).empty());
    // No alerts at all: the complete file needed no transfer.
    EXPECT_TRUE(mAlerts.Got().empty());
}

// Only a 200 brings the whole package: an answer without one leaves the
// partial file for the next try, which resumes it.
TEST_F(DownloaderTest, KeepsThePartialFileWhenTheAnswerHoldsNoPackage)
{
    start(options());
    int n = 0;
    for (int status : {204, 304}) {
        SCOPED_TRACE(status);
        mAlerts.Clear();
        // requests = 1 puts the 204 or 304 on the first request only; both carry no body, so
        // neither is taken as the package.
        auto p = package("pkg" + std::to_string(n++), 64 * 1024, {.status = status, .requests = 1});
        testing::WriteFile(encFile(p), p.encrypted.substr(0, 5000));
        downloadWell(p);
        auto requests = mServer.Requests(p.path);
        ASSERT_EQ(requests.size(), 2u);
        // Both tries ask for the same range: the partial file was kept untouched.
        EXPECT_EQ(requests[0].range, "bytes=5000-");
        EXPECT_EQ(requests[1].range, "bytes=5000-");
        auto interrupted = mAlerts.WaitFor("Download interrupted reason: ");
        ASSERT_TRUE(interrupted.has_value());
        EXPECT_THAT(interrupted->message, HasSubstr("unexpected HTTP status " + std::to_string(status)));
        // The second try gets a 206 and completes the file.
        EXPECT_EQ(mAlerts.Messages().back(), "Download finished code: 206");
    }
}

// The download reservation is what the file in the download dir still lacks,
// measured without following a link (a link is replaced, never read through).
TEST_F(DownloaderTest, ReservesWhatTheDownloadFileLacks)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& enc, const std::string& encrypted)> leave;
        std::function<uint64_t(uint64_t size)> reserved;
        bool larger; // "File size is larger than expected"
    };
    const auto target = mDir / "target";
    // The link case writes to target; each case below removes it first, so it starts clean.
    const Case cases[] = {
        {"60 bytes of it", [](const std::string& enc, const std::string& encrypted) {
             testing::WriteFile(enc, encrypted.substr(0, 60));
         }, [](uint64_t size) { return size - 60; }, false},
        {"more than the package", [](const std::string& enc, const std::string& encrypted) {
             testing::WriteFile(enc, encrypted + std::string(20, 'x'));
         }, [](uint64_t size) { return size; }, true},
        {"a link to 60 bytes of it", [&](const std::string& enc, const std::string& encrypted) {
             testing::WriteFile(target, encrypted.substr(0, 60));
             std::filesystem::create_symlink(target, enc);
         }, [](uint64_t size) { return size; }, false},
    };
    std::filesystem::create_directories(mDir / "download");
    start(options());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        auto p = package("pkg" + std::to_string(n++), 4096);
        c.leave(encFile(p), p.encrypted);
        testing::LogCapture logs;
        downloadWell(p);
        auto text = logs.Text();
        // One download reservation per package: the amount the .enc file lacks, taken once.
        auto download = reservations(text, mDir / "download");
        ASSERT_EQ(download.size(), 1u) << text;
        EXPECT_EQ(download[0], c.reserved(p.info.size));
        // The decrypt reservation in each case is the full package size, however much of the
        // download was already there.
        EXPECT_EQ(reservations(text, mDir / "decrypt"), (std::vector<uint64_t> {p.info.size}));
        // Only the case with 20 bytes too many logs the oversize warning; that file is then
        // reserved as if empty.
        EXPECT_EQ(text.find("File size is larger than expected") != std::string::npos, c.larger);
    }
}

// What an interrupted write of a reason left is removed at start.
TEST_F(DownloaderTest, RemovesStaleReasonTemporariesAtStart)
{
    auto p = package("pkg", 4096, {}, false);
    std::filesystem::create_directories(mDir / "download");
    // A leading dot, the ID, ".int.partial-" and a hex suffix: the shape of a half-written reason
    // file; starting the downloader alone must remove it.
    auto stale = mDir / ("download/." + id(p) + ".int.partial-0123456789abcdef");
    testing::WriteFile(stale, "half a reas");
    start(options());
    EXPECT_FALSE(exists(stale));
}

TEST_F(DownloaderTest, TriesTheURLsInOrder)
{
    struct Case {
        const char* name;
        testing::HTTPFaults first; // of the first URL
        std::vector<std::string> alerts;
    };
    // A 404 sends the second URL off afresh, hence a second "Download started"; a body dropped at
    // 30000 bytes leaves a partial file that the second URL continues, hence a resume.
    const Case cases[] = {
        {"the first answers 404", {.status = 404},
            {"Download started", "Download interrupted reason: ", "Download started", "Download finished code: 200"}},
        {"the first drops halfway", {.dropAt = 30000},
            {"Download started", "Download interrupted reason: ", "Download resumed reason: ",
                "Download finished code: 206"}},
    };
    start(options());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mAlerts.Clear();
        auto p = package("pkg" + std::to_string(n++), 64 * 1024);
        mServer.Add("/first" + p.path, p.encrypted, c.first);
        p.info.urls = {mServer.URL("/first" + p.path), mServer.URL(p.path)};
        testing::LogCapture logs;
        downloadWell(p);
        auto got = mAlerts.Got();
        ASSERT_EQ(got.size(), c.alerts.size()) << ::testing::PrintToString(mAlerts.Messages());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_THAT(got[i].message, StartsWith(c.alerts[i])) << i;
            // The first two alerts belong to the first URL, the rest to the second.
            EXPECT_EQ(got[i].url, p.info.urls[i < 2 ? 0 : 1]) << i;
        }
        // The second names the first one's failure when it continues its file.
        if (got[2].message.starts_with("Download resumed")) {
            // substr(25) skips "Download resumed reason: " and substr(29) skips "Download
            // interrupted reason: ", so the two reasons must be equal.
            EXPECT_EQ(got[2].message.substr(25), got[1].message.substr(29));
        }
        auto text = logs.Text();
        EXPECT_THAT(text, HasSubstr("Try to download from URL"));
        EXPECT_THAT(text, HasSubstr(p.info.urls[1]));
        // The first URL is asked once per package: the second URL's success ends the download.
        EXPECT_EQ(mServer.Requests("/first" + p.path).size(), 1u);
    }
}

TEST_F(DownloaderTest, OutlastsTransferFaults)
{
    // Each fault hits the first request only; the retries end the download well.
    struct Case {
        const char* name;
        testing::HTTPFaults faults;
        bool partial; // a partial file is there before
        std::string reason;
    };
    // A wrong Content-Range needs a partial file, so that the first request carries a range;
    // without a Content-Length a dropped body looks finished, so only the size check notices it
    // came short; a redirect to a file: URL is not followed.
    const Case cases[] = {
        {"server error", {.status = 500}, false, "500"},
        {"more bytes than expected", {.extraBytes = 10}, false, "more than the expected"},
        {"a wrong Content-Range", {.wrongContentRange = true}, true, "unexpected Content-Range"},
        {"a body that ends short", {.dropAt = 20000, .noContentLength = true}, false, "download ended short"},
        {"a redirect to a file", {.redirectTo = "file:///etc/passwd"}, false, "file"},
    };
    start(options());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = c.faults;
        // Only the first request meets the fault; the retry gets a clean answer.
        faults.requests = 1;
        auto p = package("pkg" + std::to_string(n++), 64 * 1024, faults);
        if (c.partial) {
            // 3000 correct bytes, so the request asks for bytes=3000-.
            testing::WriteFile(encFile(p), p.encrypted.substr(0, 3000));
        }
        mAlerts.Clear();
        downloadWell(p);
        auto interrupted = mAlerts.WaitFor("Download interrupted reason: ");
        ASSERT_TRUE(interrupted.has_value()) << ::testing::PrintToString(mAlerts.Messages());
        EXPECT_THAT(interrupted->message, HasSubstr(c.reason));
        // Never written past its size, whatever the server sent.
        EXPECT_EQ(fileSize(encFile(p)), p.info.size);
    }
}

TEST_F(DownloaderTest, FollowsRedirects)
{
    start(options());
    auto p = package("pkg", 64 * 1024);
    // /moved serves nothing but a redirect to the package's path.
    mServer.Add("/moved", "", {.redirectTo = p.path});
    p.info.urls = {mServer.URL("/moved")};
    downloadWell(p);
    EXPECT_EQ(mServer.Requests(p.path).size(), 1u);
}

TEST_F(DownloaderTest, FailsAtOnceOnDecryptionAndSignatureErrors)
{
    start(options());
    auto p = package("pkg", 64 * 1024);
    auto noReceiver = p;
    // Without receiver info, the session key cannot be imported.
    noReceiver.info.decryptionInfo->receiverInfo.reset();
    auto badSign = package("pkg2", 64 * 1024);
    // One bit of the signature flipped: the package decrypts but fails its signature check.
    badSign.info.signs->value[10] ^= 1;
    auto badKey = package("pkg3", 64 * 1024);
    // One bit of the block key flipped: decryption fails.
    badKey.info.decryptionInfo->blockKey[3] ^= 1;

    for (const auto* c : {&noReceiver, &badSign, &badKey}) {
        auto res = request(*c);
        ASSERT_TRUE(res.has_value());
        auto err = NUV_BOUNDED((*res)->Wait());
        EXPECT_TRUE(err) << c->path;
        // These errors end the download at once: one request each, no retry, unlike the transfer
        // faults.
        EXPECT_EQ(mServer.Requests(c->path).size(), 1u) << c->path << ": not retried";
    }
}

// The certificates and chains of a desired status are parsed once for all its
// packages, and a set that is wrong fails each of its packages as it would alone.
TEST_F(DownloaderTest, ParsesTheCertificatesOfPackagesThatShareThemOnce)
{
    start(options());
    std::vector<Package> shared;
    std::vector<std::shared_ptr<DownloadResult>> results;
    for (const auto* name : {"a", "b", "c"}) {
        shared.push_back(package(name, 4096));
        // Equal lists, not the same objects: what the managers pass per item.
        auto chains = sKit->Chains();
        auto certs = sKit->Certs();
        auto res = mDownloader->DownloadAndDecrypt({}, shared.back().info, chains, certs);
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        results.push_back(*res);
    }
    for (size_t i = 0; i < results.size(); ++i) {
        auto err = NUV_BOUNDED(results[i]->Wait());
        EXPECT_FALSE(err) << shared[i].path << ": " << err.Message();
        EXPECT_EQ(testing::ReadFile(results[i]->GetFileName()), shared[i].plain);
    }
    // Three packages, one verifier built: the sign set of equal lists was shared.
    EXPECT_EQ(mCrypto.SignContexts(), 1);

    const auto& kitChain = sKit->Chains().front();
    auto lowerSigner = sKit->Chains();
    {
        // Fingerprints are compared as given, so a lower-case copy of the signer's names no
        // certificate that was sent.
        std::string fp = lowerSigner[0].fingerprints[0];
        std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
        lowerSigner[0].fingerprints = {fp, kitChain.fingerprints[1]};
    }
    auto withEmptyChain = sKit->Chains();
    withEmptyChain.push_back({.name = "empty", .fingerprints = json::List<std::string>(std::vector<std::string> {})});
    auto withBadCert = sKit->Certs();
    // A certificate whose bytes do not parse.
    withBadCert.push_back({.fingerprint = "BAD", .certificate = {0x30, 0x03, 0x02, 0x01, 0x01}});
    // Only the signer's certificate: the chain names an intermediate that is not there.
    const std::vector<cloudprotocol::Certificate> signerOnly = {sKit->Certs().front()};

    struct Case {
        const char* name;
        std::vector<cloudprotocol::CertificateChain> chains;
        std::vector<cloudprotocol::Certificate> certs;
        std::string want; // the start of the error text
    };
    const Case cases[] = {
        {"signer fingerprint in lower case", lowerSigner, sKit->Certs(), "signing certificate is absent"},
        {"intermediate not sent", sKit->Chains(), signerOnly, "cannot find certificate in chain fingerprint: "},
        {"a certificate that does not parse", sKit->Chains(), withBadCert, "error parsing sign certificate: "},
        {"a chain without fingerprints", withEmptyChain, sKit->Certs(),
            "can't add certificate chain with empty fingerprint list"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // For each bad set, two packages must fail with the same error and build one sign context
        // between them, since the set keeps its first result, error included.
        const int before = mCrypto.SignContexts();
        std::vector<std::string> errors;
        for (const auto* name : {"x", "y"}) {
            // A distinct name per case and package, so every package has its own ID and none is
            // refused as already being processed.
            auto p = package(fmt::format("bad{}{}", i, name), 4096);
            auto res = mDownloader->DownloadAndDecrypt({}, p.info, c.chains, c.certs);
            ASSERT_TRUE(res.has_value()) << res.error().Message();
            auto err = NUV_BOUNDED((*res)->Wait());
            ASSERT_TRUE(err);
            EXPECT_THAT(err.Text(), StartsWith(c.want)) << err.Message();
            errors.push_back(err.Message());
        }
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_EQ(mCrypto.SignContexts(), before + 1);
    }

    // The good set still verifies its packages.
    downloadWell(package("d", 4096));
}

TEST_F(DownloaderTest, HonoursTheProxyOfTheEnvironment)
{
    testing::HTTPServer proxy;
    struct Env {
        std::string name;
        std::optional<std::string> old;
    };
    std::vector<Env> saved;
    // Every variable that could route the request or exempt it from a proxy is saved and cleared,
    // then http_proxy alone is set to the second server's base URL.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v != nullptr ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.URL("").c_str(), 1);

    start(options());
    auto p = package("pkg", 64 * 1024);
    downloadWell(p);

    // Restored before the assertions, so a failing ASSERT cannot leave the environment changed for
    // later tests.
    for (const auto& e : saved) {
        if (e.old) {
            ::setenv(e.name.c_str(), e.old->c_str(), 1);
        } else {
            ::unsetenv(e.name.c_str());
        }
    }
    auto proxied = proxy.ProxyRequests();
    ASSERT_EQ(proxied.size(), 1u);
    // The proxy got an absolute-form target naming the package URL and passed the request on, so
    // the package server saw exactly one.
    EXPECT_EQ(proxied[0].target, p.info.urls[0]);
    EXPECT_EQ(mServer.Requests(p.path).size(), 1u);
}

class ManualDownloaderTest : public DownloaderTest {
protected:
    Options manualOptions()
    {
        auto opts = options();
        // Delays of minutes: on the manual clock no retry happens until a test advances it.
        opts.retryDelay = 1min;
        opts.maxRetryDelay = 3min;
        return opts;
    }

    sync::ManualClock mClock;
};

TEST_F(ManualDownloaderTest, RetriesWithDoublingDelaysUntilCancelled)
{
    testing::LogCapture logs;
    start(manualOptions(), mClock);
    auto p = package("pkg", 4096, {.status = 500});
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    auto res = request(p, ctx);
    ASSERT_TRUE(res.has_value());

    auto retries = [&] {
        auto text = logs.Text();
        std::vector<std::string> delays;
        // Each "Retry download in <d>" log entry; the delay text runs to the next space or quote.
        for (size_t pos = 0; (pos = text.find("Retry download in ", pos)) != std::string::npos;) {
            pos += std::string_view("Retry download in ").size();
            delays.push_back(text.substr(pos, text.find_first_of(" \"", pos) - pos));
        }
        return delays;
    };
    // retryDelay 1 min doubles to 2, would double to 4 but is capped at maxRetryDelay 3, and stays
    // at 3.
    const std::pair<std::chrono::minutes, const char*> waits[] = {{1min, "1m0s"}, {2min, "2m0s"}, {3min, "3m0s"},
        {3min, "3m0s"}};
    for (size_t tries = 1; tries <= std::size(waits); ++tries) {
        const auto& [delay, text] = waits[tries - 1];
        ASSERT_TRUE(testing::Eventually([&] { return retries().size() == tries; })) << tries;
        EXPECT_EQ(retries().back(), text);
        // The callback logs just before the wait.
        ASSERT_FALSE(mClock.WaitForSleepers(1));
        // After n failed tries, exactly n requests: the next one waits for the clock.
        EXPECT_EQ(mServer.Requests(p.path).size(), tries);
        if (tries == std::size(waits)) {
            break;
        }
        // Just short of the delay: no new try yet.
        mClock.Advance(delay - 1s);
        // One second short of the delay, the retry has not been made.
        EXPECT_EQ(mServer.Requests(p.path).size(), tries);
        mClock.Advance(1s);
    }
    // Cancelled during the wait: the error is the last try's, not the
    // cancellation, so that the item's status says why it never came.
    cancel();
    auto err = NUV_BOUNDED((*res)->Wait());
    EXPECT_THAT(err.Message(), HasSubstr("can't download file from any source: "));
    EXPECT_THAT(err.Message(), HasSubstr("500"));
    EXPECT_THAT(err.Message(), Not(HasSubstr("context canceled")));
    EXPECT_FALSE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
    // Four requests: the cancel came during the fourth wait, before a fifth try.
    EXPECT_EQ(mServer.Requests(p.path).size(), 4u);
}

// Peer verification stays on: a server whose certificate chains to no trusted
// root never gets past the handshake, and the download does not go ahead.
TEST_F(ManualDownloaderTest, RefusesAnUntrustedHTTPSServer)
{
    auto pki = testing::Pki::Make();
    auto identity = pki.Server();
    // A TLS server whose certificate and issuers come from a freshly made PKI that the downloader
    // has not been told to trust.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(serverCtx);
    ASSERT_EQ(SSL_CTX_use_certificate(serverCtx.get(), identity.cert.get()), 1);
    for (const auto& issuer : identity.issuers) {
        ASSERT_EQ(SSL_CTX_add1_chain_cert(serverCtx.get(), issuer.get()), 1);
    }
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), identity.key.get()), 1);
    testing::TLSServer peer(serverCtx.get());

    start(manualOptions(), mClock);
    auto p = package("pkg", 4096, {}, false);
    p.info.urls = {"https://localhost:" + std::to_string(peer.Port()) + p.path};
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    auto res = request(p, ctx);
    ASSERT_TRUE(res.has_value()) << res.error().Message();

    auto results = peer.Results(1);
    ASSERT_EQ(results.size(), 1u);
    // The peer's handshake ended with an error, not "ok".
    EXPECT_NE(results[0], "ok");
    // The try failed and waits for its retry.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    cancel();
    auto err = NUV_BOUNDED((*res)->Wait());
    EXPECT_TRUE(err);
    // Nothing was decrypted, since nothing was downloaded.
    EXPECT_FALSE(exists((*res)->GetFileName()));
}

// After every download, good or failed, its ".enc" and ".int" files may go
// when space is short.
TEST_F(ManualDownloaderTest, ItsFilesBecomeOutdatedAfterEveryDownload)
{
    start(manualOptions(), mClock);
    {
        auto p = package("good", 4096);
        testing::LogCapture logs;
        downloadWell(p);
        // A good download registers its .enc file as outdated once.
        EXPECT_EQ(outdatedRegistrations(logs.Text(), encFile(p)), 1u);
    }
    {
        auto p = package("failed", 4096, {.status = 500});
        testing::LogCapture logs;
        auto [ctx, cancel] = sync::WithCancel(sync::Context());
        auto res = request(p, ctx);
        ASSERT_TRUE(res.has_value());
        // Failed once, waiting for the retry.
        ASSERT_TRUE(mAlerts.WaitFor("Download interrupted reason: ").has_value());
        // Not while the download still waits to retry: the file may yet be resumed.
        EXPECT_EQ(outdatedRegistrations(logs.Text(), encFile(p)), 0u);
        cancel();
        EXPECT_TRUE(NUV_BOUNDED((*res)->Wait()));
        // Cancelled during the wait, the download leaves its reason file; both files are then
        // registered once.
        ASSERT_TRUE(exists(intFile(p)));
        EXPECT_EQ(outdatedRegistrations(logs.Text(), encFile(p)), 1u);
        EXPECT_EQ(outdatedRegistrations(logs.Text(), intFile(p)), 1u);
    }
}

// The reason file keeps the first 512 bytes of a long error text.
TEST_F(ManualDownloaderTest, KeepsTheFirst512BytesOfTheReason)
{
    start(manualOptions(), mClock);
    // A Content-Range of "bytes " and 600 sevens makes an error text that quotes it, hence more
    // than 600 bytes of reason.
    auto p = package("pkg", 64 * 1024, {.contentRange = "bytes " + std::string(600, '7'), .requests = 1});
    testing::WriteFile(encFile(p), p.encrypted.substr(0, 3000));
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    auto interrupted = mAlerts.WaitFor("Download interrupted reason: ");
    ASSERT_TRUE(interrupted.has_value());
    auto reason = interrupted->message.substr(std::string_view("Download interrupted reason: ").size());
    ASSERT_GT(reason.size(), 600u);
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    // While it waits for its retry, the reason file holds only the first 512 bytes of that text.
    EXPECT_EQ(testing::ReadFile(intFile(p)), reason.substr(0, 512));
    mClock.Advance(1min);
    EXPECT_FALSE(NUV_BOUNDED((*res)->Wait()));
    // The resume alert quotes the reason file, cut to 512 bytes, not the full text.
    EXPECT_THAT(mAlerts.Messages(), ::testing::Contains("Download resumed reason: " + reason.substr(0, 512)));
}

TEST_F(ManualDownloaderTest, ReportsProgressEveryStatusPeriod)
{
    start(manualOptions(), mClock);
    // Its padding makes it 10 MiB once encrypted.
    auto p = package("pkg", 10 * 1024 * 1024 - 1, {.pauseAt = 4 * 1024 * 1024});
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(mServer.WaitPaused(p.path));
    ASSERT_TRUE(testing::Eventually([&] { return fileSize(encFile(p)) == 4 * 1024 * 1024; }));
    ASSERT_EQ(p.info.size, 10u * 1024 * 1024);

    // One status period of 30 s passes on the manual clock; the status alert reports 4 MiB of 10
    // MiB, 40.00%.
    mClock.Advance(30s);
    auto status = mAlerts.WaitFor("Download status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->progress, "40.00%");
    EXPECT_EQ(status->downloadedBytes, "4M");
    EXPECT_EQ(status->totalBytes, "10M");
    EXPECT_EQ(status->url, p.info.urls[0]);

    mServer.Release(p.path);
    EXPECT_FALSE(NUV_BOUNDED((*res)->Wait()));
}

TEST_F(ManualDownloaderTest, InterruptsAStalledTransferAndResumesIt)
{
    auto opts = manualOptions();
    opts.stallTimeout = 2min;
    start(opts, mClock);
    auto p = package("pkg", 256 * 1024, {.pauseAt = 50000, .requests = 1});
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(mServer.WaitPaused(p.path));
    ASSERT_TRUE(testing::Eventually([&] { return fileSize(encFile(p)) == 50000; }));

    // The bytes came at the start; nothing for the two minutes after.
    mClock.Advance(2min);
    auto interrupted = mAlerts.WaitFor("Download interrupted reason: ");
    ASSERT_TRUE(interrupted.has_value());
    // The reason names the stallTimeout of 2 minutes.
    EXPECT_THAT(interrupted->message, HasSubstr("no data received for 2m0s"));
    // The try has failed and sleeps toward its retry, the only sleeper now.
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    mClock.Advance(1min);
    EXPECT_FALSE(NUV_BOUNDED((*res)->Wait()));
    // The retry resumes from the 50000 bytes written before the stall.
    EXPECT_EQ(mServer.Requests(p.path).back().range, "bytes=50000-");
}

// A server that keeps sending a byte now and then is never silent for a whole
// stall window, yet far too slow: the window's bytes decide.
TEST_F(ManualDownloaderTest, InterruptsATrickleAndResumesIt)
{
    auto opts = manualOptions();
    opts.stallTimeout = 2min;
    opts.stallMinBytes = 1000;
    start(opts, mClock);
    auto p = package("pkg", 256 * 1024, {.pauseAt = 50000, .requests = 1});
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(mServer.WaitPaused(p.path));
    uint64_t have = 50000;
    ASSERT_TRUE(testing::Eventually([&] { return fileSize(encFile(p)) == have; }));

    // One byte a minute. The window in which the body began is not judged;
    // the next one, with 2 bytes, is.
    for (int minute = 1; minute <= 4; ++minute) {
        // One byte at a time: the transfer is never silent for a whole window, so only the byte
        // count can end it.
        mServer.Drip(p.path, 1);
        ++have;
        ASSERT_TRUE(testing::Eventually([&] { return fileSize(encFile(p)) == have; })) << minute;
        mClock.Advance(1min);
        if (minute < 4) {
            // Back in its wait with both tickers armed: every due tick is taken.
            ASSERT_FALSE(mClock.WaitForSleepers(2)) << minute;
        }
    }
    auto interrupted = mAlerts.WaitFor("Download interrupted reason: ");
    ASSERT_TRUE(interrupted.has_value()) << ::testing::PrintToString(mAlerts.Messages());
    // The judged window got the bytes of minutes 3 and 4, 2 of them, fewer than stallMinBytes
    // 1000.
    EXPECT_THAT(interrupted->message, HasSubstr("only 2 bytes received in 2m0s, fewer than 1000"));
    ASSERT_FALSE(mClock.WaitForSleepers(1));
    mClock.Advance(1min);
    EXPECT_FALSE(NUV_BOUNDED((*res)->Wait()));
    // 50000 bytes held back plus the four dripped ones: 50004.
    EXPECT_EQ(mServer.Requests(p.path).back().range, "bytes=50004-");
}

// A body that begins slowly is not judged by the bytes of the window it began
// in; a healthy rate after that lets it finish.
TEST_F(ManualDownloaderTest, ABodyThatStartsSlowlyIsNotJudgedInItsFirstWindow)
{
    auto opts = manualOptions();
    opts.stallTimeout = 2min;
    opts.stallMinBytes = 1000;
    start(opts, mClock);
    auto p = package("pkg", 256 * 1024, {.pauseAt = 0, .requests = 1});
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(mServer.WaitPaused(p.path));
    // Both tickers armed: one for silence, one for the window's byte count.
    ASSERT_FALSE(mClock.WaitForSleepers(2));

    // Ten bytes a minute into the first window, nothing more in it.
    mClock.Advance(1min);
    // Ten bytes in the first window, far fewer than 1000, yet that window is not judged.
    mServer.Drip(p.path, 10);
    ASSERT_TRUE(testing::Eventually([&] { return fileSize(encFile(p)) == 10; }));
    mClock.Advance(1min);
    ASSERT_FALSE(mClock.WaitForSleepers(2));
    mServer.Release(p.path);
    EXPECT_FALSE(NUV_BOUNDED((*res)->Wait()));
    EXPECT_THAT(mAlerts.Messages(), Not(::testing::Contains(HasSubstr("Download interrupted"))));
    // One request: the transfer was never interrupted.
    EXPECT_EQ(mServer.Requests(p.path).size(), 1u);
}

// The digest of a resumed transfer covers the part it continues, as it lies
// on the disk now: a prefix damaged since it was written fails the check, the
// file goes at once and nothing is decrypted. The next try starts afresh; a
// request that ends before it reports the digest fault.
TEST_F(ManualDownloaderTest, ADamagedPrefixFailsTheDigestOfTheResumedTransfer)
{
    struct Case {
        size_t prefix;
        size_t damagedAt;
        bool endDuringRetry;
    };
    // Each case is a prefix length, the byte flipped in it, and whether the request ends during
    // the retry wait; the first case damages the middle, the second the first byte, the third the
    // prefix's last byte.
    const Case cases[] = {{5000, 1234, false}, {20000, 0, true}, {64 * 1024 - 16, 64 * 1024 - 17, false}};
    start(manualOptions(), mClock);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        testing::LogCapture logs;
        mAlerts.Clear();
        auto p = package("pkg" + std::to_string(n++), 64 * 1024);
        auto prefix = p.encrypted.substr(0, c.prefix);
        // The length stays that of a valid prefix; only its content differs.
        prefix[c.damagedAt] ^= 0x01;
        testing::WriteFile(encFile(p), prefix);
        auto [ctx, cancel] = sync::WithCancel(sync::Context());
        auto res = request(p, ctx);
        ASSERT_TRUE(res.has_value());

        // The first try resumed, failed its check and now waits for the next.
        ASSERT_TRUE(testing::Eventually([&] { return logs.Text().find("Retry download in") != std::string::npos; }));
        ASSERT_EQ(mServer.Requests(p.path).size(), 1u);
        EXPECT_EQ(mServer.Requests(p.path).front().range, "bytes=" + std::to_string(c.prefix) + "-");
        // The failed check deleted the partial file at once, and nothing was decrypted.
        EXPECT_FALSE(exists(encFile(p)));
        auto dec = std::filesystem::path((*res)->GetFileName());
        EXPECT_FALSE(exists(dec));

        if (c.endDuringRetry) {
            cancel();
            auto err = NUV_BOUNDED((*res)->Wait());
            // Ended during the wait, the download reports the digest fault of its last try, not
            // the cancellation.
            EXPECT_THAT(err.Message(), HasSubstr("checksum sha256 mismatch"));
            EXPECT_FALSE(exists(encFile(p)));
            EXPECT_FALSE(exists(dec));
            continue;
        }
        ASSERT_FALSE(mClock.WaitForSleepers(1));
        mClock.Advance(1min);
        auto err = NUV_BOUNDED((*res)->Wait());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(testing::ReadFile(dec), p.plain);
        auto requests = mServer.Requests(p.path);
        ASSERT_EQ(requests.size(), 2u);
        // The second request has no range: the damaged prefix is gone, so the transfer starts
        // afresh.
        EXPECT_EQ(requests[1].range, "");
        auto messages = mAlerts.Messages();
        ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
        // No reason file existed for the first resume, hence "unknown"; the fresh try then sends
        // "Download started".
        EXPECT_EQ(messages[0], "Download resumed reason: unknown");
        EXPECT_EQ(messages[2], "Download started");
    }
}

// Large enough for the hashes to run on threads of their own: the package is
// read from the network once and the encrypted file once (by decryption);
// the measurements of the decrypted file come from that same pass.
TEST_F(DownloaderTest, ReadsEachByteOnceAndMeasuresTheDecryptedFileAsItIsWritten)
{
    start(options());
    // Over 6 MiB, a size at which the hashes run on threads of their own.
    const size_t size = 6 * 1024 * 1024 + 5;
    auto p = package("pkg", size);
    auto before = readChars();
    auto res = request(p);
    ASSERT_TRUE(res.has_value());
    auto err = NUV_BOUNDED((*res)->Wait());
    ASSERT_FALSE(err) << err.Message();
    auto read = readChars() - before;
    EXPECT_EQ(testing::ReadFile((*res)->GetFileName()), p.plain);
    // The measurements kept by the download must equal those made by reading the finished file
    // afresh.
    auto want = image::CreateFileInfo(sync::Background(), (*res)->GetFileName());
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ((*res)->GetFileInfo(), *want);
    // The socket and the decryption: twice the package, and a little for
    // the requests, the certificates and the logs.
    EXPECT_LT(read, 2 * p.encrypted.size() + 512 * 1024) << "bytes read: " << read;
}

// A resumed package of that size: its prefix is read once more, no other byte.
TEST_F(DownloaderTest, AResumedTransferReadsItsPrefixOnce)
{
    const size_t size = 6 * 1024 * 1024;
    auto p = package("pkg", size, {.dropAt = 3 * 1024 * 1024, .requests = 1});
    start(options());
    auto before = readChars();
    downloadWell(p);
    auto read = readChars() - before;
    auto requests = mServer.Requests(p.path);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_THAT(requests[1].range, StartsWith("bytes="));
    // substr(6) skips "bytes=", leaving the offset at which the second request resumed.
    const auto prefix = std::stoull(requests[1].range.substr(6));
    EXPECT_GT(prefix, 0u);
    // The resumed prefix is read once more to hash it, so its length is added to the bound.
    EXPECT_LT(read, 2 * p.encrypted.size() + prefix + 512 * 1024) << "bytes read: " << read;
}

// The task that waits for a transfer also moves it on: the end of the
// caller's context still ends every wait of it.
TEST_F(ManualDownloaderTest, TheEndOfTheContextEndsEveryWaitOfTheTransfer)
{
    start(manualOptions(), mClock);
    // Takes connections into its backlog and never answers them.
    auto silent = testing::ListenOnLoopback(8);
    ASSERT_GE(silent.fd, 0) << std::strerror(errno);
    auto head = package("head", 64 * 1024, {}, false);
    head.info.urls = {fmt::format("http://127.0.0.1:{}/head", silent.port)};
    auto body = package("body", 64 * 1024, {.pauseAt = 1000});

    struct Case {
        const char* name;
        const Package* p;
        std::function<bool()> reached;
    };
    const Case cases[] = {
        {"waiting for the head", &head,
            [&] {
                // A listening socket polls readable once a connection is pending in its backlog:
                // the request is out, waiting for a head that never comes.
                pollfd pfd {.fd = silent.fd, .events = POLLIN, .revents = 0};
                return ::poll(&pfd, 1, 30'000) == 1;
            }},
        {"waiting for the rest of the body", &body, [&] { return mServer.WaitPaused(body.path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ctx, cancel] = sync::WithCancel(sync::Context());
        auto res = request(*c.p, ctx);
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        ASSERT_TRUE(c.reached());
        // In its wait, with both tickers armed.
        ASSERT_FALSE(mClock.WaitForSleepers(2));
        cancel();
        auto err = NUV_BOUNDED((*res)->Wait());
        // Cancelled in either wait, the download ends with ErrCanceled and leaves no decrypted
        // file.
        EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
        EXPECT_FALSE(exists((*res)->GetFileName()));
    }
    // The held body is released so the server's handler can end before the fixture goes.
    mServer.Release(body.path);
    ::close(silent.fd);
}

TEST_F(DownloaderTest, CloseCancelsRunningAndAnswersQueued)
{
    start(oneSlot());
    auto [running, waiting, first, second] = holdOneQueueOne();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));

    EXPECT_FALSE(NUV_BOUNDED(mDownloader->Close()));
    auto err = NUV_BOUNDED((*first)->Wait());
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
    err = NUV_BOUNDED((*second)->Wait());
    EXPECT_TRUE(nuverrors::Is(err, ErrClosed)) << err.Message();
    // The queued download never reached the server.
    EXPECT_TRUE(mServer.Requests(waiting.path).empty());
    auto late = request(waiting);
    ASSERT_FALSE(late.has_value());
    // After Close every new request is refused with ErrClosed.
    EXPECT_TRUE(nuverrors::Is(late.error(), ErrClosed));
}

// No thread per download: with one slot the downloads asked at once all run
// on one worker, which ends once none is left; Close ends one that is under
// way, also while another waits in the queue. The end of each is told once
// through its hook, and a hook given after the end is called at once.
TEST_F(DownloaderTest, DownloadsRunOnAWorkerThatCloseEnds)
{
    start(oneSlot());
    // The first held in its body until the others are queued behind it.
    std::vector<Package> packages;
    std::vector<std::shared_ptr<DownloadResult>> results;
    for (int i = 0; i < 3; ++i) {
        // Only the first is held, so the other two stay queued until its release, then run one
        // after another.
        packages.push_back(i == 0 ? package("p0", 64 * 1024, {.pauseAt = 1000}) : package("p" + std::to_string(i), 4096));
        auto res = request(packages.back());
        ASSERT_TRUE(res.has_value()) << res.error().Message();
        results.push_back(*res);
        if (i == 0) {
            ASSERT_TRUE(mServer.WaitPaused(packages[0].path));
        }
    }
    mServer.Release(packages[0].path);
    for (size_t i = 0; i < results.size(); ++i) {
        auto err = NUV_BOUNDED(results[i]->Wait());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(testing::ReadFile(results[i]->GetFileName()), packages[i].plain);
    }
    auto threads = mAlerts.Threads();
    // All three downloads sent their alerts from one thread.
    ASSERT_EQ(threads.size(), 1U) << "the downloads ran on threads of their own";
    const int idle = *threads.begin();
    // Once the queue is empty, that worker ends.
    EXPECT_TRUE(testing::Eventually([&] { return !testing::ThreadRuns(idle); }))
        << "the worker outlived the downloads";
    mAlerts.Clear();

    auto [running, waiting, first, second] = holdOneQueueOne();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));
    // Room for more than both hooks, so a send from a hook never blocks.
    sync::Chan<std::string> told(4);
    (*first)->OnDone([&] { EXPECT_FALSE(told.TrySend("running")); });
    (*second)->OnDone([&] { EXPECT_FALSE(told.TrySend("waiting")); });

    // One worker, named "downloads", runs the held download while the other waits in the queue.
    EXPECT_EQ(testing::ThreadsByName(getpid())["downloads"], 1);
    EXPECT_FALSE(NUV_BOUNDED(mDownloader->Close()));
    EXPECT_EQ(testing::ThreadsByName(getpid())["downloads"], 0) << "Close left the worker running";
    // At most the one worker sent alerts during Close.
    EXPECT_LE(mAlerts.Threads().size(), 1U);
    std::set<std::string> ends;
    while (auto end = told.TryRecv()) {
        EXPECT_TRUE(ends.insert(*end).second) << *end << " told twice";
    }
    EXPECT_EQ(ends, (std::set<std::string> {"running", "waiting"}));
    auto err = NUV_BOUNDED((*first)->Wait());
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
    err = NUV_BOUNDED((*second)->Wait());
    EXPECT_TRUE(nuverrors::Is(err, ErrClosed)) << err.Message();
    bool late = false;
    (*first)->OnDone([&] { late = true; });
    // A hook given after the outcome runs at once, on the calling thread.
    EXPECT_TRUE(late);
}

TEST_F(DownloaderTest, AnswersAQueuedRequestWhoseContextEnded)
{
    start(oneSlot());
    auto [ctx, cancel] = sync::WithCancel(sync::Context());
    auto [running, waiting, first, second] = holdOneQueueOne(ctx);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(mServer.WaitPaused(running.path));
    cancel();
    mServer.Release(running.path);
    EXPECT_FALSE(NUV_BOUNDED((*first)->Wait()));
    auto err = NUV_BOUNDED((*second)->Wait());
    // The queued request whose context ended is answered with ErrCanceled and never reaches the
    // server.
    EXPECT_TRUE(nuverrors::Is(err, sync::ErrCanceled)) << err.Message();
    EXPECT_TRUE(mServer.Requests(waiting.path).empty());
}

TEST_F(DownloaderTest, RefusesDownloadDirsThatHoldOtherThings)
{
    std::filesystem::create_directories(mDir / "work");
    std::filesystem::create_symlink(mDir / "decrypt-real", mDir / "decrypt-link");
    std::filesystem::create_directories(mDir / "decrypt-real");
    struct Case {
        const char* name;
        std::string download;
        std::string decrypt;
        std::string working;
    };
    const Case cases[] = {
        {"the root", "/", mDir / "dec", mDir / "work"},
        {"the working dir", mDir / "work/", mDir / "dec", mDir / "work"},
        {"the decrypt dir", mDir / "same", mDir / "./same", mDir / "work"},
        {"a link to the decrypt dir", mDir / "decrypt-link", mDir / "decrypt-real", mDir / "work"},
    };
    for (const auto& c : cases) {
        auto opts = options();
        opts.downloadDir = c.download;
        opts.decryptDir = c.decrypt;
        opts.workingDir = c.working;
        // Each case is refused: "/" outright, the working dir despite its trailing slash, "same"
        // against "./same", and a link that resolves to the decrypt dir.
        auto d = Downloader::New("CM", mCrypto, mAlerts, sync::DefaultClock(), opts);
        EXPECT_FALSE(d.has_value()) << c.name;
    }
}

// Leftovers of earlier runs become outdated items at start, and only those
// named as downloads are ever removed to make room.
TEST_F(DownloaderTest, RemovesOnlyItsOwnLeftoversWhenSpaceIsShort)
{
    // Without the means to mount, the test reports why it cannot run and stops.
    if (auto why = testing::Mounts::Enter(); !why.empty()) {
        testing::CannotRun("a small download partition", why);
        return;
    }
    testing::Mounts mounts;
    auto dir = mDir / "small";
    // A 4 MiB tmpfs as the download partition.
    if (auto why = mounts.Tmpfs(dir, 4 << 20); !why.empty()) {
        testing::CannotRun("a small download partition", why);
        return;
    }
    // 43 "A" and "=" look like a download ID, so the leftover is the downloader's own; notes.enc
    // is not.
    auto leftover = dir + "/" + std::string(43, 'A') + "=.enc";
    auto foreign = dir + "/notes.enc";
    auto outside = mDir / "outside";
    // Too full for the package unless the leftover goes.
    testing::WriteFile(leftover, std::string(3 << 20, 'l'));
    // 3 MiB of leftover and 256 KiB of foreign file leave under 1 MiB, short of the 1.5 MiB
    // package, so the leftover must go.
    testing::WriteFile(foreign, std::string(256 << 10, 'f'));
    testing::WriteFile(outside, std::string(100, 'o'));
    auto link = dir + "/" + std::string(43, 'B') + "=.int";
    // An ID-shaped link to a file outside the partition: removing it may remove only the link.
    std::filesystem::create_symlink(outside, link);

    auto opts = options();
    opts.downloadDir = dir;
    start(opts);
    auto p = package("pkg", (3 << 20) / 2);
    downloadWell(p);
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(exists(foreign));
    // The link's target outside the partition is untouched.
    EXPECT_EQ(testing::ReadFile(outside), std::string(100, 'o'));
    EXPECT_FALSE(NUV_BOUNDED(mDownloader->Close()));
    // Closed and released here, before the mounts local is destroyed at the end of the test.
    mDownloader.reset();
}

} // namespace
} // namespace nuv::downloader
