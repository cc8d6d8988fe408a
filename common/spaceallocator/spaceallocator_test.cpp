/*
 * Exercises the space allocator against a fake file system whose sizes, failures and call counts
 * each test controls, then once against a real tmpfs. FakeFS answers and counts the allocator's
 * queries, Removals records which removers ran and in what order, and make, reserve and
 * expectNoSpace wrap the calls with expectations. Most tests register outdated items with distinct
 * timestamps, reserve space, and compare the removal log with the arithmetic in their comments.
 * Counts of GetAvailableSize and GetDirSize calls show whether a reservation continued a burst,
 * reusing its counters, or started a new one that measured again.
 */
#include "common/spaceallocator/spaceallocator.hpp"

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <list>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/fs/fs.hpp"
#include "testing/deadline.hpp"
#include "testing/logcapture.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"

namespace nuv::spaceallocator {
namespace {

using namespace std::chrono_literals;
using nuverrors::Is;

// The saturation test registers two items of cMax / 2 + 1 bytes each, 2^63, whose plain sum would
// wrap to 0.
constexpr uint64_t cMax = std::numeric_limits<uint64_t>::max();

// The concurrent test joins threads; a lost wake-up must fail, not hang.
[[maybe_unused]] const bool cBounded = testing::BoundEachTest();

// Tests depend only on the order of these points, so small offsets from the clock's epoch are
// enough.
Time at(int seconds) { return Time {} + std::chrono::seconds(seconds); }

// One mounted file system with sizes the test sets. Every test uses a mount
// point of its own, since partitions are shared process-wide by mount point.
class FakeFS : public FileSystem {
public:
    FakeFS()
    {
        // The counter gives each FakeFS its own mount name, "/fake0", "/fake1" and so on, so no
        // test meets a partition record another test left behind.
        static int next = 0;
        mount = "/fake" + std::to_string(next++);
    }

    nuverrors::Result<std::string> GetMountPoint(const std::string& path) override
    {
        std::lock_guard lock(mMutex);
        // A set failure is returned as the result's error; the other three queries inject failures
        // the same way.
        if (failMount) {
            return failMount;
        }
        // Any path outside this mount fails the expectation, but the mount is still returned.
        EXPECT_TRUE(path.starts_with(mount + "/")) << path;
        return mount;
    }
    nuverrors::Result<uint64_t> GetTotalSize(const std::string& path) override
    {
        std::lock_guard lock(mMutex);
        EXPECT_EQ(path, mount);
        // Counted before the failure check, so a failed query counts too; tests read this as the
        // number of partition records measured.
        ++totalCalls;
        if (failTotal) {
            return failTotal;
        }
        return total;
    }
    nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path) override
    {
        std::lock_guard lock(mMutex);
        EXPECT_EQ(path, mount);
        // Tests compare this count to tell a continued burst from a new one, which measures again.
        ++availableCalls;
        if (failAvailable) {
            return failAvailable;
        }
        return available;
    }
    nuverrors::Result<uint64_t> GetDirSize(const std::string& path) override
    {
        std::lock_guard lock(mMutex);
        // operator[] makes an unset directory read as 0 bytes and inserts the path into both maps.
        ++dirCalls[path];
        if (failDir) {
            return failDir;
        }
        return dirSize[path];
    }

    // Absolute directory path under this mount, the form New expects.
    std::string Dir(const std::string& name) const { return mount + "/" + name; }

    std::string mount;
    // With 1000 bytes total, a part limit of 50 means 500 bytes in the worked numbers below.
    uint64_t total = 1000;
    uint64_t available = 1000;
    std::map<std::string, uint64_t> dirSize;
    int totalCalls = 0;
    int availableCalls = 0;
    std::map<std::string, int> dirCalls;
    nuverrors::Error failMount;
    nuverrors::Error failTotal;
    nuverrors::Error failAvailable;
    nuverrors::Error failDir;

private:
    // Guards only the queries; tests set the public fields while no reservation is running.
    std::mutex mMutex; // the allocator may ask from several tasks at once
};

// Removers that note what they were asked to remove, in one shared order.
struct Removals {
    // One "owner:id" entry per remover call, in call order across every remover from the same
    // Removals.
    std::vector<std::string> log;
    std::string failOn;
    nuverrors::Error failure = nuverrors::New("remover failed");

    ItemRemover For(const std::string& owner)
    {
        // The remover keeps a pointer to this Removals, which must outlive every allocator using
        // it; the log is unlocked, so the concurrent test uses a remover of its own.
        return [this, owner](const std::string& id) -> nuverrors::Error {
            log.push_back(owner + ":" + id);
            // The attempt is logged even when it fails.
            return id == failOn ? failure : nuverrors::Error();
        };
    }
};

// Uses EXPECT and returns null instead of asserting, because gtest's ASSERT macros work only in
// functions returning void.
std::unique_ptr<Allocator> make(FakeFS& fs, const std::string& dir, unsigned limit, ItemRemover remover = {})
{
    auto alloc = New(fs.Dir(dir), limit, std::move(remover), fs);
    EXPECT_TRUE(alloc.has_value()) << alloc.error().Message();
    return alloc ? std::move(*alloc) : nullptr;
}

std::unique_ptr<Space> reserve(Allocator& alloc, uint64_t size)
{
    auto space = alloc.AllocateSpace(size);
    // On refusal the requested size and the error message are reported; like make, this returns
    // null.
    EXPECT_TRUE(space.has_value()) << "reserving " << size << ": " << space.error().Message();
    return space ? std::move(*space) : nullptr;
}

// Void, so ASSERT may stop here; requires ErrNoSpace in the chain and exactly the shortage text at
// the top.
void expectNoSpace(Allocator& alloc, uint64_t size)
{
    auto space = alloc.AllocateSpace(size);
    ASSERT_FALSE(space.has_value()) << "reserving " << size;
    EXPECT_TRUE(Is(space.error(), nuverrors::ErrNoSpace)) << space.error().Message();
    EXPECT_EQ(space.error().Text(), "not enough space");
}

TEST(SpaceAllocator, PartLimitsOfAPartitionAddUpTo100)
{
    struct Case {
        const char* name;
        std::vector<unsigned> limits;
        // -1 means every allocator of the case is accepted.
        int refused; // index of the refused allocator, -1 for none
    };
    // "60 and 50" fails on the second because 110 exceeds 100; 1 + UINT_MAX wraps to 0 in 32-bit
    // unsigned arithmetic, which would look within the bound, so it must be refused.
    const Case cases[] = {
        {"60 and 50", {60, 50}, 1},
        {"the downloader's defaults", {100, 0}, -1},
        {"exactly 100", {50, 50}, -1},
        {"one over", {50, 50, 1}, 2},
        {"alone over", {101}, 0},
        {"a sum that would wrap in 32 bits", {1, UINT_MAX}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FakeFS per case means a fresh mount and so a fresh partition.
        FakeFS fs;
        // Keeps accepted allocators alive: a dropped one would close and return its limit, and a
        // later refusal would go untested.
        std::vector<std::unique_ptr<Allocator>> made;
        for (size_t i = 0; i < c.limits.size(); ++i) {
            auto alloc = New(fs.Dir("d" + std::to_string(i)), c.limits[i], {}, fs);
            if (static_cast<int>(i) == c.refused) {
                ASSERT_FALSE(alloc.has_value());
                EXPECT_EQ(alloc.error().Text(), "total part limit exceeds");
            } else {
                ASSERT_TRUE(alloc.has_value()) << alloc.error().Message();
                made.push_back(std::move(*alloc));
            }
        }
    }

    FakeFS fs;
    auto sixty = make(fs, "a", 60);
    // sixty is still open, so 50 more would total 110.
    ASSERT_FALSE(New(fs.Dir("b"), 50, {}, fs).has_value());
    // Closing the only allocator returns its 60 and forgets the partition; an empty Error reads
    // false.
    EXPECT_FALSE(sixty->Close());
    EXPECT_FALSE(sixty->Close()) << "closing twice is harmless";
    auto fifty = make(fs, "b", 50);
    // One measurement for each partition record; the refused New found the record in place and did
    // not measure.
    EXPECT_EQ(fs.totalCalls, 2) << "the last close forgot the partition; the next allocator measures it anew";

    FakeFS refusedFirst;
    // The refused first New did create and measure a partition, so the count of 2 below shows the
    // refusal dropped it again.
    ASSERT_FALSE(New(refusedFirst.Dir("a"), 101, {}, refusedFirst).has_value());
    auto after = make(refusedFirst, "a", 100);
    EXPECT_EQ(refusedFirst.totalCalls, 2) << "a refused first allocator leaves no partition behind";
}

TEST(SpaceAllocator, DirectoryLimitRemovesOwnOldestItemsOnly)
{
    FakeFS fs;
    Removals removals;
    auto download = make(fs, "download", 50, removals.For("download"));
    auto other = make(fs, "other", 0, removals.For("other"));
    // Set after make: the directory is measured when reserving, not when the allocator is created.
    fs.dirSize[fs.Dir("download")] = 400;

    // Listed out of order; five own items, two of another allocator.
    ASSERT_FALSE(download->AddOutdatedItem("d3", 10, at(3)));
    // o0 is the oldest item of all, but a directory shortage may remove only download's own items.
    ASSERT_FALSE(other->AddOutdatedItem("o0", 500, at(0)));
    ASSERT_FALSE(download->AddOutdatedItem("d1", 60, at(1)));
    ASSERT_FALSE(download->AddOutdatedItem("d5", 10, at(5)));
    ASSERT_FALSE(other->AddOutdatedItem("o2", 5, at(2)));
    ASSERT_FALSE(download->AddOutdatedItem("d2", 50, at(2)));
    ASSERT_FALSE(download->AddOutdatedItem("d4", 10, at(4)));

    // 50 % of 1000 is 500; 400 + 200 exceeds it by 100: d1 and d2 free 110.
    auto space = reserve(*download, 200);
    // Limit 500, 400 used, 200 more is 100 over; oldest own items d1 (60) then d2 (50) reach 110,
    // so d3 stays; the partition has 1000 free.
    ASSERT_TRUE(space);
    EXPECT_EQ(removals.log, (std::vector<std::string> {"download:d1", "download:d2"}));
    EXPECT_FALSE(space->Accept());

    // What stayed listed, seen through a removal of everything, oldest first.
    removals.log.clear();
    // other has no directory limit, and with nothing free all 535 must come from items; the five
    // left total exactly 500 + 5 + 10 + 10 + 10, so every one goes, ordered by time across owners.
    fs.available = 0;
    auto all = reserve(*other, 535);
    EXPECT_EQ(
        removals.log, (std::vector<std::string> {"other:o0", "other:o2", "download:d3", "download:d4", "download:d5"}));
}

TEST(SpaceAllocator, DirectoryShortageRemovesNothing)
{
    FakeFS fs;
    Removals removals;
    auto download = make(fs, "download", 50, removals.For("download"));
    auto other = make(fs, "other", 0, removals.For("other"));
    fs.dirSize[fs.Dir("download")] = 400;
    ASSERT_FALSE(download->AddOutdatedItem("d1", 40, at(1)));
    ASSERT_FALSE(download->AddOutdatedItem("d2", 50, at(2)));
    ASSERT_FALSE(other->AddOutdatedItem("o1", 1000, at(0))) << "another allocator's items do not count";

    // 400 + 200 is 100 over 500, but own items free only 40 + 50 = 90, so the reservation is
    // refused before any removal.
    expectNoSpace(*download, 200);
    EXPECT_TRUE(removals.log.empty());

    // The failed reservation ended: the next one measures the directory again.
    auto fits = reserve(*download, 100);
    // One directory measurement per reservation, since the refusal ended the first burst; 400 +
    // 100 fits the limit exactly.
    EXPECT_EQ(fs.dirCalls[fs.Dir("download")], 2);
    EXPECT_TRUE(removals.log.empty());
}

TEST(SpaceAllocator, PartitionShortageRemovesAnyOwnersOldestItems)
{
    FakeFS fs;
    Removals removals;
    auto a = make(fs, "a", 0, removals.For("a"));
    auto b = make(fs, "b", 0, removals.For("b"));
    fs.available = 100;
    ASSERT_FALSE(a->AddOutdatedItem("a2", 20, at(2)));
    ASSERT_FALSE(b->AddOutdatedItem("b1", 30, at(1)));
    ASSERT_FALSE(a->AddOutdatedItem("a3", 40, at(3)));

    // 150 against 100 free needs 50: b1 (30, oldest) then a2 (20) cover it exactly, whatever their
    // owner.
    auto space = reserve(*a, 150);
    EXPECT_EQ(removals.log, (std::vector<std::string> {"b:b1", "a:a2"}));
    EXPECT_TRUE(fs.dirCalls.empty()) << "an allocator without part limit never counts its directory";

    // 100 + 50 freed - 150 reserved: nothing is left, and only a3 can go.
    removals.log.clear();
    // space is still held, so the burst continues: counted free space is 0, 40 needs a3, and
    // afterwards even 1 byte is refused.
    auto more = reserve(*b, 40);
    EXPECT_EQ(removals.log, (std::vector<std::string> {"a:a3"}));
    expectNoSpace(*b, 1);
    EXPECT_EQ(fs.availableCalls, 1) << "one burst, one measurement";
}

TEST(SpaceAllocator, CountersAreKeptOnlyWithinABurst)
{
    FakeFS fs;
    auto part = make(fs, "p", 0);
    auto dir = make(fs, "d", 50);
    fs.available = 100;

    // s1 leaves 40 of 100; FreeSpace(30) raises it to 70; s2 takes all 70.
    auto s1 = reserve(*part, 60);
    part->FreeSpace(30);
    auto s2 = reserve(*part, 70);
    expectNoSpace(*part, 1);
    // Releasing s1 gives back 60 within the burst, which s3 takes without a new measurement.
    EXPECT_FALSE(s1->Release());
    auto s3 = reserve(*part, 60);
    expectNoSpace(*part, 1);
    EXPECT_EQ(fs.availableCalls, 1);
    // Settling the last two reservations ends the burst.
    EXPECT_FALSE(s2->Accept());
    EXPECT_FALSE(s3->Accept());

    // Between bursts FreeSpace changes nothing; the next burst measures anew.
    part->FreeSpace(1000);
    fs.available = 50;
    expectNoSpace(*part, 60);
    EXPECT_EQ(fs.availableCalls, 2);

    // The same for a directory limit of 500 bytes.
    fs.available = 1000;
    // Limit 500, measured 0: d1 counts 300, FreeSpace(100) leaves 200, d2 makes 500, so 1 more is
    // over.
    auto d1 = reserve(*dir, 300);
    dir->FreeSpace(100);
    auto d2 = reserve(*dir, 300);
    expectNoSpace(*dir, 1);
    EXPECT_FALSE(d1->Accept());
    EXPECT_FALSE(d2->Accept());
    // Ignored between bursts; the next burst measures 450, and 450 + 100 is over with no remover
    // to make room.
    dir->FreeSpace(500);
    fs.dirSize[fs.Dir("d")] = 450;
    expectNoSpace(*dir, 100);
    EXPECT_EQ(fs.dirCalls[fs.Dir("d")], 2);
}

TEST(SpaceAllocator, SpaceIsAcceptedOrReleasedOnce)
{
    using Op = nuverrors::Error (Space::*)();
    // Every ordered pair of the two settling calls; the second of each must fail with
    // ErrNoAllocation.
    const std::tuple<const char*, Op, Op> cases[] = {
        {"accept twice", &Space::Accept, &Space::Accept},
        {"release twice", &Space::Release, &Space::Release},
        {"accept then release", &Space::Accept, &Space::Release},
        {"release then accept", &Space::Release, &Space::Accept},
    };
    for (const auto& [name, first, second] : cases) {
        SCOPED_TRACE(name);
        FakeFS fs;
        auto alloc = make(fs, "d", 50);
        fs.available = 100;
        // held keeps the burst open while space is settled twice, so next must reuse the counters.
        auto held = reserve(*alloc, 10);
        auto space = reserve(*alloc, 10);
        // Called through member-function pointers; an empty Error means success.
        ASSERT_FALSE(((*space).*first)());
        auto err = ((*space).*second)();
        ASSERT_TRUE(err);
        EXPECT_TRUE(Is(err, ErrNoAllocation));
        EXPECT_EQ(err.Text(), "no allocation in progress");

        // The held reservation's burst goes on: no new measurement.
        auto next = reserve(*alloc, 10);
        EXPECT_EQ(fs.availableCalls, 1);
        EXPECT_EQ(fs.dirCalls[fs.Dir("d")], 1);
        EXPECT_FALSE(held->Accept());
        EXPECT_FALSE(next->Accept());
    }

    // A reservation dropped unsettled is released: its space comes back and its burst ends.
    FakeFS fs;
    auto alloc = make(fs, "d", 50);
    fs.available = 100;
    // dropped takes all 100 bytes; kept reserves nothing but keeps the burst open.
    auto dropped = reserve(*alloc, 100);
    auto kept = reserve(*alloc, 0);
    // Destroying an unsettled Space releases it, so again gets the 100 bytes without a
    // measurement.
    dropped.reset();
    auto again = reserve(*alloc, 100);
    EXPECT_EQ(fs.availableCalls, 1) << "the space came back within the burst";
    again.reset();
    kept.reset();
    // Both reservations are gone, so this 1 byte starts a new burst.
    auto fresh = reserve(*alloc, 1);
    EXPECT_EQ(fs.availableCalls, 2) << "the burst ended with the last reservation";
}

TEST(SpaceAllocator, HugeSizesSaturateInsteadOfWrapping)
{
    FakeFS fs;
    Removals removals;
    auto dir = make(fs, "d", 50, removals.For("d"));
    auto part = make(fs, "p", 0);
    fs.dirSize[fs.Dir("d")] = 400;
    fs.available = 100;
    // Each item is 2^63 bytes; summed plainly the two would come to 0.
    ASSERT_FALSE(dir->AddOutdatedItem("big1", cMax / 2 + 1, at(1)));
    ASSERT_FALSE(dir->AddOutdatedItem("big2", cMax / 2 + 1, at(2)));

    // A size that would wrap the directory total stays a shortage; the items'
    // sizes saturate too, so they are removed for it.
    auto huge = dir->AllocateSpace(cMax);
    // 400 + cMax saturates at cMax, far over 500; the saturated item total covers that, so both
    // items are removed, though the reservation still fails.
    EXPECT_FALSE(huge.has_value());
    EXPECT_EQ(removals.log, (std::vector<std::string> {"d:big1", "d:big2"}));
    // part has no items and 100 free, so cMax is refused.
    expectNoSpace(*part, cMax);

    // Giving back more than is counted stops at the bounds: a wrapped directory
    // total would refuse the 100 bytes below, a wrapped partition space the 95.
    auto d = reserve(*dir, 50);
    dir->FreeSpace(cMax);
    auto d2 = reserve(*dir, 100);
    // Giving back cMax raises counted partition space to the bound instead of wrapping, so within
    // this burst even cMax / 2 fits with no items.
    auto p = reserve(*part, 10);
    part->FreeSpace(cMax);
    auto p2 = reserve(*part, 95);
    auto p3 = reserve(*part, cMax / 2);
}

TEST(SpaceAllocator, OutdatedItemsAreReplacedAndRestoredByID)
{
    FakeFS fs;
    Removals removals;
    auto a = make(fs, "a", 0, removals.For("a"));
    auto b = make(fs, "b", 0, removals.For("b"));
    auto none = make(fs, "n", 0);
    // Every reservation below can only be met by removing items.
    fs.available = 0;

    // An allocator made without a remover refuses items.
    auto err = none->AddOutdatedItem("x", 10, at(1));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "no item remover");

    ASSERT_FALSE(a->AddOutdatedItem("x", 10, at(1)));
    ASSERT_FALSE(a->AddOutdatedItem("y", 10, at(2)));
    ASSERT_FALSE(a->AddOutdatedItem("z", 10, at(3)));
    // Now x is b's 50-byte item at time 4; a's 10-byte x is gone.
    ASSERT_FALSE(b->AddOutdatedItem("x", 50, at(4))) << "same ID: size, time and owner replaced";
    // y is unlisted; the unknown ID is simply ignored.
    a->RestoreOutdatedItem("y");
    a->RestoreOutdatedItem("absent");

    // Left are z (10, time 3) and x (50, time 4), 60 in all: 61 removes nothing, 60 removes both,
    // oldest first.
    expectNoSpace(*a, 61);
    EXPECT_TRUE(removals.log.empty());
    auto space = reserve(*a, 60);
    EXPECT_EQ(removals.log, (std::vector<std::string> {"a:z", "b:x"}));
}

TEST(SpaceAllocator, ClosedAllocatorsTakeTheirItemsAlong)
{
    FakeFS fs;
    Removals removals;
    auto a = make(fs, "a", 0, removals.For("a"));
    auto b = make(fs, "b", 0, removals.For("b"));
    fs.available = 0;
    ASSERT_FALSE(a->AddOutdatedItem("a1", 10, at(1)));
    ASSERT_FALSE(b->AddOutdatedItem("b1", 10, at(2)));

    // A zero-byte reservation taken before Close, to show it can still be accepted afterwards.
    auto held = reserve(*a, 0);
    // Closing a forgets a1, so only b1's 10 bytes are removable and 20 is refused without calling
    // a remover.
    EXPECT_FALSE(a->Close());
    expectNoSpace(*b, 20);
    EXPECT_TRUE(removals.log.empty()) << "a closed allocator's remover is not called";
    EXPECT_FALSE(held->Accept()) << "a reservation outlives its allocator";

    auto closed = a->AllocateSpace(1);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Text(), "allocator is closed");
    EXPECT_EQ(a->AddOutdatedItem("a2", 10, at(3)).Text(), "allocator is closed");

    // Closing the last allocator forgets the partition with its items.
    b.reset();
    auto again = make(fs, "b", 0, removals.For("b"));
    // A new partition record (the second total measurement) with 0 free and no items.
    expectNoSpace(*again, 10);
    EXPECT_TRUE(removals.log.empty());
    EXPECT_EQ(fs.totalCalls, 2);
}

TEST(SpaceAllocator, FailingRemoverFailsTheReservation)
{
    FakeFS fs;
    Removals removals;
    auto a = make(fs, "a", 0, removals.For("a"));
    fs.available = 0;
    ASSERT_FALSE(a->AddOutdatedItem("i1", 30, at(1)));
    ASSERT_FALSE(a->AddOutdatedItem("i2", 30, at(2)));
    ASSERT_FALSE(a->AddOutdatedItem("i3", 30, at(3)));
    // 30 + 30 + 30 = 90 covers 80, so removal starts; it stops at i2's failure and never tries i3.
    removals.failOn = "i2";

    auto failed = a->AllocateSpace(80);
    ASSERT_FALSE(failed.has_value());
    // The remover's own error is in the chain of the returned error.
    EXPECT_TRUE(Is(failed.error(), removals.failure)) << failed.error().Message();
    EXPECT_EQ(removals.log, (std::vector<std::string> {"a:i1", "a:i2"}));

    // i1 is gone for good; i2, whose removal failed, is still listed.
    removals.log.clear();
    removals.failOn.clear();
    // A new burst measures 0 again; 60 needs i2 and i3, 30 each.
    auto space = reserve(*a, 60);
    EXPECT_EQ(removals.log, (std::vector<std::string> {"a:i2", "a:i3"}));
}

TEST(SpaceAllocator, MeasurementFailures)
{
    const auto broken = nuverrors::New("statfs broke");
    {
        FakeFS fs;
        // A failed mount lookup reaches New's caller through the error chain.
        fs.failMount = broken;
        auto alloc = New(fs.Dir("a"), 0, {}, fs);
        ASSERT_FALSE(alloc.has_value());
        EXPECT_TRUE(Is(alloc.error(), broken));
    }
    {
        FakeFS fs;
        fs.failTotal = broken;
        auto alloc = New(fs.Dir("a"), 0, {}, fs);
        ASSERT_FALSE(alloc.has_value());
        EXPECT_TRUE(Is(alloc.error(), broken));
        // The failed total query left no partition record, so the next New measures again.
        fs.failTotal = {};
        auto later = make(fs, "a", 100);
        EXPECT_EQ(fs.totalCalls, 2);
    }
    {
        FakeFS fs;
        auto alloc = make(fs, "a", 50);
        // The directory step fails first, so the partition is never asked.
        fs.failDir = broken;
        auto space = alloc->AllocateSpace(10);
        ASSERT_FALSE(space.has_value());
        EXPECT_TRUE(Is(space.error(), broken));
        EXPECT_EQ(fs.availableCalls, 0) << "the partition step does not run after a failed directory step";
    }
    {
        // A failed partition step undoes the directory step: otherwise the 100
        // bytes would still count and the second reservation would not fit.
        FakeFS fs;
        auto alloc = make(fs, "a", 50);
        fs.dirSize[fs.Dir("a")] = 400;
        fs.failAvailable = broken;
        auto space = alloc->AllocateSpace(100);
        ASSERT_FALSE(space.has_value());
        EXPECT_TRUE(Is(space.error(), broken));
        fs.failAvailable = {};
        auto fits = reserve(*alloc, 100);
        EXPECT_EQ(fs.dirCalls[fs.Dir("a")], 2);
    }
    {
        FakeFS fs;
        // A 4-byte path with an embedded NUL; the error shows it escaped as \0.
        auto alloc = New(fs.mount + std::string("/a\0b", 4), 0, {}, fs);
        ASSERT_FALSE(alloc.has_value());
        EXPECT_EQ(alloc.error().Text(), "path \"" + fs.mount + "/a\\0b\" contains a NUL byte");
    }
}

TEST(SpaceAllocator, LogsWhatItDoes)
{
    // Captures everything below, including what the allocator's destructor logs.
    testing::LogCapture logs;
    FakeFS fs;
    Removals removals;
    auto a = make(fs, "a", 0, removals.For("a"));
    // 20 against 10 free needs 10; removing old frees 30, leaving 10 + 30 - 20 = 20, the logged
    // available space.
    fs.available = 10;
    ASSERT_FALSE(a->AddOutdatedItem("old", 30, at(1)));
    auto space = reserve(*a, 20);
    EXPECT_FALSE(space->Accept());
    // Destroying the only allocator closes it and then its partition, the last two messages.
    a.reset();

    auto text = logs.Text();
    const std::string want[] = {
        "msg=\"Create allocator\" path=" + fs.Dir("a") + " partLimit=0 mountPoint=" + fs.mount,
        "msg=\"Create space allocation partition\" mountPoint=" + fs.mount + " totalSize=1000",
        "msg=\"Allocate space\" path=" + fs.Dir("a") + " size=20",
        "msg=\"Initial partition space\" mountPoint=" + fs.mount + " size=10",
        "msg=\"Remove outdated items\" mountPoint=" + fs.mount + " requiredSize=10",
        "msg=\"Remove outdated item\" mountPoint=" + fs.mount + " id=old size=30",
        "msg=\"Available partition space\" mountPoint=" + fs.mount + " size=20",
        "msg=\"Space accepted\" path=" + fs.Dir("a") + " size=20",
        "msg=\"Close allocator\" path=" + fs.Dir("a"),
        "msg=\"Close space allocation partition\" mountPoint=" + fs.mount,
    };
    // Lines must appear in this order: each search starts where the previous line was found, and a
    // missing line leaves the start unchanged.
    size_t pos = 0;
    for (const auto& line : want) {
        auto found = text.find(line, pos);
        EXPECT_NE(found, std::string::npos) << line << "\nin\n" << text;
        if (found != std::string::npos) {
            pos = found;
        }
    }
}

TEST(SpaceAllocator, ConcurrentReservationsOnOnePartition)
{
    FakeFS fs;
    // Every reservation of 100 needs removals: in the directory (450 of its 500
    // bytes used) and on the partition (50 bytes available).
    fs.available = 50;
    // Atomic because removers run on all four threads.
    std::atomic<int> removed {0};
    auto remover = [&](const std::string&) -> nuverrors::Error {
        ++removed;
        return {};
    };
    // dir is limited to 500 of 1000 bytes and measured at 450; part has no directory limit.
    auto dir = make(fs, "dir", 50, remover);
    auto part = make(fs, "part", 0, remover);
    fs.dirSize[fs.Dir("dir")] = 450;

    std::list<testing::Thread> tasks;
    // Four threads of 300 rounds alternate between the allocators, so directory steps and the
    // shared partition step run concurrently.
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                auto& alloc = (i + t) % 2 == 0 ? *dir : *part;
                // IDs are unique per thread and round; every seventh item is restored right after
                // registering.
                auto id = std::to_string(t) + "/" + std::to_string(i);
                EXPECT_FALSE(alloc.AddOutdatedItem(id, 50, at(i)));
                if (i % 7 == 0) {
                    alloc.RestoreOutdatedItem(id);
                }
                auto space = alloc.AllocateSpace(100);
                if (space.has_value()) {
                    // Gives back 10 bytes while the reservation is in progress, then releases
                    // every third and accepts the rest.
                    alloc.FreeSpace(10);
                    EXPECT_FALSE(i % 3 == 0 ? (*space)->Release() : (*space)->Accept());
                }
            }
        });
    }
    // Destroying the threads ends them before the counters are read; cBounded fails the test if
    // one never finishes.
    tasks.clear();

    // Every reservation has ended: the next one measures the partition anew.
    EXPECT_GT(removed, 0);
    const int before = fs.availableCalls;
    auto last = reserve(*part, 1);
    EXPECT_EQ(fs.availableCalls, before + 1);
}

// ---- on a real file system ----

// Deletes files of root only: a plain file directly in root, never a link, a
// directory or anything reached through "..".
ItemRemover fileRemover(const std::string& root, std::vector<std::string>& removed)
{
    // A lexical check: the ID must name an entry directly in root, with no NUL byte, no
    // subdirectory, and not "." or "..".
    return [root, &removed](const std::string& id) -> nuverrors::Error {
        auto rel = std::filesystem::path(id).lexically_relative(root);
        if (id.find('\0') != std::string::npos || rel.empty() || rel.has_parent_path() || rel == ".." || rel == ".") {
            return nuverrors::Errorf("refusing to remove {}", id);
        }
        // lstat does not follow symbolic links, so S_ISREG refuses a link even when it points at a
        // regular file.
        struct stat st {};
        if (lstat(id.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return nuverrors::Errorf("not a plain file: {}", id);
        }
        if (unlink(id.c_str()) != 0) {
            return nuverrors::Errorf("unlink {}: {}", id, std::strerror(errno));
        }
        // Records the name relative to root, the form the test compares.
        removed.push_back(rel.string());
        return {};
    };
}

TEST(SpaceAllocatorOnTmpfs, RemovesOutdatedFilesToMakeRoom)
{
    constexpr uint64_t cMiB = 1024 * 1024;
    NUV_ENTER_PRIVATE_MOUNTS();
    testing::TempDir tmp;
    const auto root = tmp / "mnt";
    testing::Mounts mounts;
    auto why = mounts.Tmpfs(root, 4 * cMiB);
    // why holds the reason the tmpfs could not be mounted: the test fails in CI and is skipped
    // elsewhere.
    if (!why.empty()) {
        if (testing::InCI()) {
            FAIL() << why;
        }
        GTEST_SKIP() << why;
    }
    auto total = fs::GetTotalSize(root);
    ASSERT_TRUE(total.has_value()) << total.error().Message();
    // The worked sizes below assume exactly 4 MiB.
    ASSERT_EQ(*total, 4 * cMiB);

    const auto download = root + "/download";
    const auto decrypt = root + "/decrypt";
    ASSERT_EQ(mkdir(download.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(decrypt.c_str(), 0700), 0);
    auto mountPoint = fs::GetMountPoint(download);
    ASSERT_TRUE(mountPoint.has_value()) << mountPoint.error().Message();
    // On another partition the allocator would measure a different file system and the numbers
    // below would not hold.
    ASSERT_EQ(*mountPoint, root) << "the allocator must see the test's own tmpfs";

    std::vector<std::string> removed;
    // Uses RealFileSystem: 50 percent of 4 MiB limits download to 2 MiB; decrypt has no limit and
    // no remover.
    auto downloads = New(download, 50, fileRemover(download, removed));
    ASSERT_TRUE(downloads.has_value()) << downloads.error().Message();
    auto decrypts = New(decrypt, 0, {});
    ASSERT_TRUE(decrypts.has_value()) << decrypts.error().Message();

    // Two 1 MiB downloads of earlier updates: the directory is at its 2 MiB limit.
    for (auto [name, age] : {std::pair {"old1", 200}, std::pair {"old2", 100}}) {
        auto path = download + "/" + name;
        testing::WriteFile(path, std::string(cMiB, 'x'));
        // Each item's size is the measured size of its file; the timestamps put old1 100 seconds
        // before old2.
        auto size = fs::GetDirSize(path);
        ASSERT_TRUE(size.has_value());
        auto modified = std::chrono::system_clock::now() - std::chrono::seconds(age);
        ASSERT_FALSE((*downloads)->AddOutdatedItem(path, *size, modified));
    }
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(download)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    // The directory step makes room for 512 KiB by deleting the oldest file.
    auto space = (*downloads)->AllocateSpace(cMiB / 2);
    // 2 MiB used, at the limit, so 512 KiB more needs old1, the oldest; old2 stays.
    ASSERT_TRUE(space.has_value()) << space.error().Message();
    EXPECT_EQ(removed, std::vector<std::string> {"old1"});
    EXPECT_EQ(files(), std::vector<std::string> {"old2"});
    EXPECT_FALSE((*space)->Accept());

    // 3 MiB are free now; 3.5 MiB in the other directory takes the other file.
    auto big = (*decrypts)->AllocateSpace(3 * cMiB + cMiB / 2);
    // Nothing was written for the accepted 512 KiB, so 3 MiB are free; 3.5 MiB needs 512 KiB more,
    // and only download's old2 is left to remove.
    ASSERT_TRUE(big.has_value()) << big.error().Message();
    EXPECT_EQ(removed, (std::vector<std::string> {"old1", "old2"}));
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE((*big)->Release());

    // 5 MiB exceeds the whole 4 MiB tmpfs, so no removal could make room.
    auto tooBig = (*decrypts)->AllocateSpace(5 * cMiB);
    ASSERT_FALSE(tooBig.has_value());
    EXPECT_TRUE(Is(tooBig.error(), nuverrors::ErrNoSpace));
}

} // namespace
} // namespace nuv::spaceallocator
