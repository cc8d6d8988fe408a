// Disk space reserved per directory before files are written into it. All
// directories on one mounted file system share one partition record; a
// reservation must fit the directory's limit (a share of the partition) and the
// partition's free space, and registered outdated items are removed, oldest
// first, to make it fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::spaceallocator {

// "no allocation in progress": a reservation accepted or released without one.
// A shortage that outdated items cannot cover is nuverrors::ErrNoSpace.
extern constinit const nuverrors::Error ErrNoAllocation;

using Time = std::chrono::system_clock::time_point;

// The file-system queries the allocator makes; tests give a view of their own.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual nuverrors::Result<std::string> GetMountPoint(const std::string& path) = 0;
    virtual nuverrors::Result<uint64_t> GetTotalSize(const std::string& path) = 0;
    virtual nuverrors::Result<uint64_t> GetAvailableSize(const std::string& path) = 0;
    virtual nuverrors::Result<uint64_t> GetDirSize(const std::string& path) = 0;
};

// The real file system, through common/utils/fs.
FileSystem& RealFileSystem();

// Deletes one outdated item by its ID.
using ItemRemover = std::function<nuverrors::Error(const std::string& id)>;

// One reservation; accepted (the space stays used) or released (it is given
// back) once: a second call of either gives ErrNoAllocation and changes nothing.
// One dropped without either is released.
class Space {
public:
    virtual ~Space() = default;
    virtual nuverrors::Error Accept() = 0;
    virtual nuverrors::Error Release() = 0;
};

// Sizes are unsigned bytes; sums saturate instead of wrapping and differences
// stop at 0, so a size from the cloud cannot turn a shortage into free space.
class Allocator {
public:
    virtual ~Allocator() = default;

    // Reserves size bytes; nuverrors::ErrNoSpace (through the chain) when even
    // the removable outdated items cannot make room, in which case none is removed.
    // Locks nest only allocator first, then partition, so reservations on
    // allocators of one partition may also run at the same time.
    virtual nuverrors::Result<std::unique_ptr<Space>> AllocateSpace(uint64_t size) = 0;
    // Gives back part of the reservations in progress; nothing between them.
    virtual void FreeSpace(uint64_t size) = 0;
    // Registers (or replaces, by ID) an item the remover may delete to make room.
    virtual nuverrors::Error AddOutdatedItem(const std::string& id, uint64_t size, Time timestamp) = 0;
    virtual void RestoreOutdatedItem(const std::string& id) = 0;
    // Returns the part limit to the partition and forgets this allocator's
    // outdated items; the last allocator of a partition forgets the partition.
    // Idempotent; the destructor closes.
    virtual nuverrors::Error Close() = 0;
};

// An allocator for the directory at path (absolute), limited to partLimit
// percent of its partition (0: no directory limit). remover may be empty, and
// then outdated items are refused. The part limits of one partition add up to
// 100 at most ("total part limit exceeds").
nuverrors::Result<std::unique_ptr<Allocator>> New(
    const std::string& path, unsigned partLimit, ItemRemover remover, FileSystem& fs = RealFileSystem());

} // namespace nuv::spaceallocator
