/*
 * Shares out the disk space of each mount point among allocators for directories on it. Each
 * allocator may hold a percentage of the partition as its own limit, and may list outdated items
 * that can be deleted to make room. New registers an allocator in a process-wide registry,
 * creating or reusing the Partition for its mount point. AllocateSpace reserves first against the
 * directory's limit, then against the partition, deleting the oldest outdated items when short.
 * The returned Space ends the reservation on Accept, or returns its bytes on Release. Locks are
 * taken registry before partition and allocator before partition, never allocator inside
 * partition. Close gives back the allocator's share and items, and drops the partition with its
 * last allocator.
 */
#include "common/spaceallocator/spaceallocator.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fmt/chrono.h>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::spaceallocator {

namespace {

constexpr uint64_t cMaxSize = std::numeric_limits<uint64_t>::max();

// Saturating add: addSat(cMaxSize - 1, 5) is cMaxSize, not a wrapped small number.
uint64_t addSat(uint64_t a, uint64_t b) { return a > cMaxSize - b ? cMaxSize : a + b; }
// Floors at zero instead of wrapping.
uint64_t subSat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

class RealFS : public FileSystem {
public:
    nuverrors::Result<std::string> GetMountPoint(const std::string& path) override { return fs::GetMountPoint(path); }
    nuverrors::Result<uint64_t> GetTotalSize(const std::string& path) override { return fs::GetTotalSize(path); }
    nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path) override
    {
        return fs::GetAvailableSize(path);
    }
    nuverrors::Result<uint64_t> GetDirSize(const std::string& path) override { return fs::GetDirSize(path); }
};

class Instance;

struct OutdatedItem {
    std::string id;
    uint64_t size = 0;
    Time timestamp;
    // Compared by address only, to find one allocator's items; the owner field is what gets locked
    // to call the allocator.
    const Instance* ownerKey = nullptr;
    std::weak_ptr<Instance> owner; // items leave the list when their owner closes
};

struct Partition {
    Partition(std::string mount, uint64_t total, FileSystem& view)
        : mountPoint(std::move(mount)), totalSize(total), fs(view)
    {
    }

    const std::string mountPoint;
    const uint64_t totalSize;
    FileSystem& fs;

    // Guarded by the registry lock.
    unsigned allocatorCount = 0;
    // Sum of the part limits of this partition's allocators, kept at or below 100 by New.
    unsigned partLimit = 0;

    std::mutex mutex; // guards the fields below
    uint64_t allocationCount = 0;
    // Read from the file system when the first concurrent reservation starts, then kept up to date
    // by hand; once all reservations end, it is stale until the next first one.
    uint64_t availableSize = 0; // valid while allocationCount > 0
    std::vector<OutdatedItem> outdatedItems;
    // The ids in outdatedItems: a new item is added without a search through
    // the others, which grow with every download.
    std::unordered_set<std::string> outdatedIDs;

    // With mutex held: adds item, or replaces the one of its id.
    void putOutdated(OutdatedItem item)
    {
        // insert reports false for a duplicate id; that item is then overwritten in place, and
        // sortOutdated restores timestamp order later.
        if (outdatedIDs.insert(item.id).second) {
            outdatedItems.push_back(std::move(item));
            return;
        }
        auto it = std::find_if(
            outdatedItems.begin(), outdatedItems.end(), [&](const OutdatedItem& o) { return o.id == item.id; });
        *it = std::move(item);
    }
    // With mutex held.
    std::vector<OutdatedItem>::iterator eraseOutdated(std::vector<OutdatedItem>::iterator it)
    {
        outdatedIDs.erase(it->id);
        return outdatedItems.erase(it);
    }
    // With mutex held.
    void sortOutdated()
    {
        // Stable, so items with equal timestamps are removed in the order they were added.
        std::stable_sort(outdatedItems.begin(), outdatedItems.end(),
            [](const OutdatedItem& a, const OutdatedItem& b) { return a.timestamp < b.timestamp; });
    }
    // Sizes to give back to the owners of removed items, once the partition's
    // lock is released: an allocator's lock is never taken inside it.
    using GiveBacks = std::vector<std::pair<std::shared_ptr<Instance>, uint64_t>>;
    nuverrors::Result<uint64_t> removeOutdatedItems(uint64_t required, GiveBacks& giveBacks);
    void freeSpace(uint64_t size);
    nuverrors::Error endReservation();
    nuverrors::Error allocateSpace(uint64_t size);
    nuverrors::Error allocateSpace(uint64_t size, GiveBacks& giveBacks);
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Partition>> partitions;
};

// Never destroyed: an allocator may close during static destruction.
Registry& registry()
{
    // Leaked on purpose, so its mutex and map outlive every static object that may close an
    // allocator.
    static Registry* const r = new Registry;
    return *r;
}

class Instance : public std::enable_shared_from_this<Instance> {
public:
    Instance(std::string path, unsigned partLimit, std::shared_ptr<Partition> part, ItemRemover remover)
        : mPath(std::move(path))
        , mPartLimit(partLimit)
        , mPart(std::move(part))
        , mRemover(std::move(remover))
        // limit * total / 100 without overflow: total = 100q + r.
        , mSizeLimit(partLimit == 0 ? 0 : mPart->totalSize / 100 * partLimit + mPart->totalSize % 100 * partLimit / 100)
    {
    }

    const std::string& Path() const { return mPath; }

    nuverrors::Result<std::unique_ptr<Space>> AllocateSpace(uint64_t size);
    void FreeSpace(uint64_t size);
    nuverrors::Error AddOutdatedItem(const std::string& id, uint64_t size, Time timestamp);
    void RestoreOutdatedItem(const std::string& id);
    nuverrors::Error Close();

    nuverrors::Error Accept();
    nuverrors::Error Release(uint64_t size);

    // The partition calls removeItem while it holds its own lock, and
    // freeSpace for the removed items once it has let it go.
    nuverrors::Error removeItem(const std::string& id) { return mRemover(id); }
    void freeSpace(uint64_t size);

private:
    nuverrors::Error allocateSpace(uint64_t size);
    nuverrors::Result<uint64_t> removeOutdatedItems(uint64_t required);
    nuverrors::Error endReservation();

    const std::string mPath;
    const unsigned mPartLimit;
    const std::shared_ptr<Partition> mPart;
    const ItemRemover mRemover;
    const uint64_t mSizeLimit;
    // Atomic so AllocateSpace can read it without the registry lock.
    std::atomic<bool> mClosed {false}; // set under the registry lock

    std::mutex mMutex; // guards the fields below
    uint64_t mAllocationCount = 0;
    // Read from the directory's size at the first concurrent reservation, like
    // Partition::availableSize.
    uint64_t mAllocatedSize = 0; // valid while mAllocationCount > 0
};

class SpaceInstance : public Space {
public:
    SpaceInstance(uint64_t size, std::shared_ptr<Instance> owner) : mSize(size), mOwner(std::move(owner)) {}
    // A reservation dropped on some error path must not keep its burst going for ever.
    ~SpaceInstance() override
    {
        // Settled means Accept or Release has already run; this keeps the destructor from ending a
        // reservation twice.
        if (!mSettled) {
            (void)Release();
        }
    }

    nuverrors::Error Accept() override
    {
        log::Debug("Space accepted", {{"path", mOwner->Path()}, {"size", mSize}});
        // Only the first of Accept or Release acts; later calls on the same space get
        // ErrNoAllocation.
        if (mSettled.exchange(true)) {
            return nuverrors::Wrap(ErrNoAllocation);
        }
        return mOwner->Accept();
    }
    nuverrors::Error Release() override
    {
        log::Debug("Space released", {{"path", mOwner->Path()}, {"size", mSize}});
        if (mSettled.exchange(true)) {
            return nuverrors::Wrap(ErrNoAllocation);
        }
        return mOwner->Release(mSize);
    }

private:
    const uint64_t mSize;
    const std::shared_ptr<Instance> mOwner;
    std::atomic<bool> mSettled {false};
};

// What New gives out: spaces keep the instance alive after it.
class AllocatorHandle : public Allocator {
public:
    explicit AllocatorHandle(std::shared_ptr<Instance> instance) : mInstance(std::move(instance)) {}
    ~AllocatorHandle() override
    {
        // Close is idempotent, so an explicit Close before destruction does not fail here.
        if (auto err = mInstance->Close()) {
            log::Error("Can't close allocator", {{"path", mInstance->Path()}, {"err", err}});
        }
    }

    nuverrors::Result<std::unique_ptr<Space>> AllocateSpace(uint64_t size) override
    {
        return mInstance->AllocateSpace(size);
    }
    void FreeSpace(uint64_t size) override { mInstance->FreeSpace(size); }
    nuverrors::Error AddOutdatedItem(const std::string& id, uint64_t size, Time timestamp) override
    {
        return mInstance->AddOutdatedItem(id, size, timestamp);
    }
    void RestoreOutdatedItem(const std::string& id) override { mInstance->RestoreOutdatedItem(id); }
    nuverrors::Error Close() override { return mInstance->Close(); }

private:
    std::shared_ptr<Instance> mInstance;
};

// ---- partition ----

// With mutex held: removes items of any allocator, oldest first, until at
// least required bytes are freed.
nuverrors::Result<uint64_t> Partition::removeOutdatedItems(uint64_t required, GiveBacks& giveBacks)
{
    uint64_t total = 0;
    // Checked in full before anything is deleted: if all listed items together are too small, the
    // result is ErrNoSpace and nothing is removed.
    for (const auto& item : outdatedItems) {
        total = addSat(total, item.size);
    }
    if (total < required) {
        return nuverrors::Wrap(nuverrors::ErrNoSpace);
    }

    log::Debug("Remove outdated items", {{"mountPoint", mountPoint}, {"requiredSize", required}});
    sortOutdated();

    // Items removed before a failing remover call stay removed (and off the
    // list); the one that failed stays listed.
    uint64_t freed = 0;
    while (freed < required && !outdatedItems.empty()) {
        const auto& item = outdatedItems.front();
        // An owner being destroyed has closed and taken its items along; this cannot be one of them.
        if (auto owner = item.owner.lock()) {
            log::Debug("Remove outdated item", {{"mountPoint", mountPoint}, {"id", item.id}, {"size", item.size}});
            if (auto err = owner->removeItem(item.id)) {
                return nuverrors::Wrap(err);
            }
            // The owner's directory count is reduced later, through giveBacks, once this
            // partition's lock is released.
            giveBacks.emplace_back(std::move(owner), item.size);
            freed = addSat(freed, item.size);
        }
        // Items whose owner is already gone are dropped without counting towards freed.
        eraseOutdated(outdatedItems.begin());
    }
    return freed;
}

void Partition::freeSpace(uint64_t size)
{
    std::lock_guard lock(mutex);
    // With no reservation in progress, availableSize is re-read at the next one, so there is
    // nothing to adjust.
    if (allocationCount == 0) {
        return;
    }
    availableSize = addSat(availableSize, size);
    log::Debug("Available partition space", {{"mountPoint", mountPoint}, {"size", availableSize}});
}

nuverrors::Error Partition::endReservation()
{
    std::lock_guard lock(mutex);
    if (allocationCount == 0) {
        return nuverrors::Wrap(ErrNoAllocation);
    }
    --allocationCount;
    return {};
}

nuverrors::Error Partition::allocateSpace(uint64_t size)
{
    GiveBacks giveBacks;
    auto err = allocateSpace(size, giveBacks);
    // Also after a failure: items removed before it stay removed.
    for (const auto& [owner, freed] : giveBacks) {
        owner->freeSpace(freed);
    }
    return err;
}

nuverrors::Error Partition::allocateSpace(uint64_t size, GiveBacks& giveBacks)
{
    std::lock_guard lock(mutex);
    if (allocationCount == 0) {
        // The first reservation of a burst starts from the file system's current figure.
        NUV_TRY_ASSIGN(availableSize, fs.GetAvailableSize(mountPoint));
        log::Debug("Initial partition space", {{"mountPoint", mountPoint}, {"size", availableSize}});
    }
    if (availableSize < size) {
        // For example, 100 bytes available and 150 wanted ask for at least 50. If 60 are freed,
        // 160 are available, and 10 remain after the subtraction.
        NUV_TRY_ASSIGN(uint64_t freed, removeOutdatedItems(size - availableSize, giveBacks));
        availableSize = addSat(availableSize, freed);
    }
    availableSize = subSat(availableSize, size);
    ++allocationCount;
    log::Debug("Available partition space", {{"mountPoint", mountPoint}, {"size", availableSize}});
    return {};
}

// ---- allocator ----

nuverrors::Result<std::unique_ptr<Space>> Instance::AllocateSpace(uint64_t size)
{
    log::Debug("Allocate space", {{"path", mPath}, {"size", size}});
    // Its partition may already be gone from the registry, and a new one stand for the mount point.
    if (mClosed) {
        return nuverrors::New("allocator is closed");
    }

    // Directory step first. If the partition step then fails, the directory's reservation is
    // undone below; without a limit, both undo calls would do nothing.
    NUV_TRY(allocateSpace(size));
    if (auto err = mPart->allocateSpace(size)) {
        if (mSizeLimit != 0) {
            freeSpace(size);
            (void)endReservation(); // counted by allocateSpace just before
        }
        return nuverrors::Wrap(err);
    }
    // The space holds the instance, so Accept or Release still work after the handle is closed and
    // destroyed.
    return std::make_unique<SpaceInstance>(size, shared_from_this());
}

// The directory step; only with a directory limit.
nuverrors::Error Instance::allocateSpace(uint64_t size)
{
    if (mSizeLimit == 0) {
        return {};
    }
    std::lock_guard lock(mMutex);
    if (mAllocationCount == 0) {
        NUV_TRY_ASSIGN(mAllocatedSize, mPart->fs.GetDirSize(mPath));
        log::Debug("Initial allocated space", {{"path", mPath}, {"size", mAllocatedSize}});
    }
    // For example, with a limit of 1000, 900 allocated and 300 wanted, at least 200 of this
    // allocator's own items are removed. If 250 go, allocated becomes 650, then 950 with the new
    // reservation.
    if (uint64_t wanted = addSat(mAllocatedSize, size); wanted > mSizeLimit) {
        NUV_TRY_ASSIGN(uint64_t freed, removeOutdatedItems(wanted - mSizeLimit));
        mAllocatedSize = subSat(mAllocatedSize, freed);
    }
    mAllocatedSize = addSat(mAllocatedSize, size);
    ++mAllocationCount;
    log::Debug("Total allocated space", {{"path", mPath}, {"size", mAllocatedSize}});
    return {};
}

// With mMutex held: removes this allocator's items, oldest first, until at
// least required bytes are freed; the others stay listed in their order.
nuverrors::Result<uint64_t> Instance::removeOutdatedItems(uint64_t required)
{
    auto& part = *mPart;
    // Taken inside mMutex: the allocator-then-partition order that Partition::allocateSpace avoids
    // reversing.
    std::lock_guard lock(part.mutex);

    uint64_t total = 0;
    for (const auto& item : part.outdatedItems) {
        if (item.ownerKey == this) {
            total = addSat(total, item.size);
        }
    }
    if (total < required) {
        return nuverrors::Wrap(nuverrors::ErrNoSpace);
    }

    log::Debug("Remove outdated items", {{"mountPoint", part.mountPoint}, {"requiredSize", required}});
    part.sortOutdated();

    uint64_t freed = 0;
    for (auto it = part.outdatedItems.begin(); it != part.outdatedItems.end() && freed < required;) {
        if (it->ownerKey != this) {
            ++it;
            continue;
        }
        log::Debug("Remove outdated item", {{"mountPoint", part.mountPoint}, {"id", it->id}, {"size", it->size}});
        if (auto err = mRemover(it->id)) {
            return nuverrors::Wrap(err);
        }
        // The partition lock is already held here, so the partition's figure is raised directly
        // rather than through give-backs. It is only raised while a reservation there is in
        // progress.
        if (part.allocationCount > 0) {
            part.availableSize = addSat(part.availableSize, it->size);
        }
        freed = addSat(freed, it->size);
        it = part.eraseOutdated(it);
    }
    return freed;
}

void Instance::freeSpace(uint64_t size)
{
    if (mSizeLimit == 0) {
        return;
    }
    std::lock_guard lock(mMutex);
    // Outside a reservation, mAllocatedSize is re-read from the directory next time.
    if (mAllocationCount == 0) {
        return;
    }
    mAllocatedSize = subSat(mAllocatedSize, size);
    log::Debug("Total allocated space", {{"path", mPath}, {"size", mAllocatedSize}});
}

nuverrors::Error Instance::endReservation()
{
    if (mSizeLimit == 0) {
        return {};
    }
    std::lock_guard lock(mMutex);
    if (mAllocationCount == 0) {
        return nuverrors::Wrap(ErrNoAllocation);
    }
    --mAllocationCount;
    return {};
}

void Instance::FreeSpace(uint64_t size)
{
    log::Debug("Free space", {{"path", mPath}, {"size", size}});
    freeSpace(size);
    mPart->freeSpace(size);
}

// Ends the reservation but keeps the bytes counted as used.
nuverrors::Error Instance::Accept()
{
    NUV_TRY(endReservation());
    NUV_TRY(mPart->endReservation());
    return {};
}

// Returns the bytes to both counts before ending the reservation; the order keeps the counts live
// while they are adjusted.
nuverrors::Error Instance::Release(uint64_t size)
{
    freeSpace(size);
    mPart->freeSpace(size);
    NUV_TRY(endReservation());
    NUV_TRY(mPart->endReservation());
    return {};
}

nuverrors::Error Instance::AddOutdatedItem(const std::string& id, uint64_t size, Time timestamp)
{
    log::Debug("Add outdated item", {{"path", mPath}, {"id", id}, {"size", size}, {"timestamp", timestamp}});
    // Items must be deletable: the partition calls this remover to delete them.
    if (!mRemover) {
        return nuverrors::New("no item remover");
    }
    std::lock_guard lock(mPart->mutex);
    // Checked under the partition lock, which Close takes to drop this allocator's items.
    if (mClosed) {
        return nuverrors::New("allocator is closed");
    }
    // Putting an id that is already listed replaces its size, time and owner.
    mPart->putOutdated(OutdatedItem {id, size, timestamp, this, weak_from_this()});
    return {};
}

void Instance::RestoreOutdatedItem(const std::string& id)
{
    log::Debug("Restore outdated item", {{"path", mPath}, {"id", id}});
    std::lock_guard lock(mPart->mutex);
    // outdatedIDs mirrors outdatedItems, so once the id is found here, the search below cannot
    // reach end().
    if (!mPart->outdatedIDs.contains(id)) {
        return;
    }
    auto& items = mPart->outdatedItems;
    mPart->eraseOutdated(
        std::find_if(items.begin(), items.end(), [&](const OutdatedItem& item) { return item.id == id; }));
}

nuverrors::Error Instance::Close()
{
    auto& reg = registry();
    // The registry lock serializes Close with New and with other Closes, which change partLimit,
    // allocatorCount and the map.
    std::lock_guard regLock(reg.mutex);
    if (mClosed) {
        return {};
    }
    mClosed = true;
    log::Debug("Close allocator", {{"path", mPath}});

    nuverrors::Error err;
    // The share is still given up from allocatorCount, and the items are dropped, even when the
    // limit can't be subtracted.
    if (mPart->partLimit < mPartLimit) {
        err = nuverrors::New("can't remove part limit");
    } else {
        mPart->partLimit -= mPartLimit;
    }
    --mPart->allocatorCount;
    {
        // Nobody may call this allocator's remover any more.
        std::lock_guard lock(mPart->mutex);
        std::erase_if(mPart->outdatedItems, [this](const OutdatedItem& item) {
            if (item.ownerKey != this) {
                return false;
            }
            mPart->outdatedIDs.erase(item.id);
            return true;
        });
    }
    if (mPart->allocatorCount == 0) {
        log::Debug("Close space allocation partition", {{"mountPoint", mPart->mountPoint}});
        // Spaces still open keep this Partition object alive through their instance. A later New
        // for the mount point gets a fresh Partition.
        reg.partitions.erase(mPart->mountPoint);
    }
    return err;
}

} // namespace

NUV_NAMED_ERROR(ErrNoAllocation, "no allocation in progress");

FileSystem& RealFileSystem()
{
    // Never destroyed, like the registry, since partitions keep a reference to it.
    static RealFS* const real = new RealFS;
    return *real;
}

nuverrors::Result<std::unique_ptr<Allocator>> New(
    const std::string& path, unsigned partLimit, ItemRemover remover, FileSystem& fs)
{
    NUV_TRY(fs::CheckPath(path));
    auto& reg = registry();
    // Held for the whole of New, so finding the partition, checking the limit sum and counting the
    // allocator happen as one step against Close.
    std::lock_guard lock(reg.mutex);

    NUV_TRY_ASSIGN(auto mountPoint, fs.GetMountPoint(path));
    log::Debug("Create allocator", {{"path", path}, {"partLimit", partLimit}, {"mountPoint", mountPoint}});

    // operator[] adds an empty slot for a new mount point; every failure path below removes it
    // again if no allocator uses it.
    auto& slot = reg.partitions[mountPoint];
    if (!slot) {
        auto total = fs.GetTotalSize(mountPoint);
        if (!total) {
            reg.partitions.erase(mountPoint);
            return nuverrors::Wrap(total.error());
        }
        log::Debug("Create space allocation partition", {{"mountPoint", mountPoint}, {"totalSize", *total}});
        // The partition keeps the FileSystem given by the allocator that created it; later
        // allocators on the mount point share that one.
        slot = std::make_shared<Partition>(mountPoint, *total, fs);
    }
    auto part = slot;

    // Widened to 64 bits so the sum cannot wrap. For example, 70 already held plus 40 gives 110,
    // which is refused.
    if (static_cast<uint64_t>(partLimit) + part->partLimit > 100) {
        if (part->allocatorCount == 0) {
            reg.partitions.erase(mountPoint);
        }
        return nuverrors::New("total part limit exceeds");
    }
    part->partLimit += partLimit;
    ++part->allocatorCount;

    auto instance = std::make_shared<Instance>(path, partLimit, std::move(part), std::move(remover));
    return std::unique_ptr<Allocator>(std::make_unique<AllocatorHandle>(std::move(instance)));
}

} // namespace nuv::spaceallocator
