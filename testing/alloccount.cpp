/*
 * Replaces the global operator new and delete with malloc and free so that tests can measure
 * allocation. Each allocation adds its malloc_usable_size to one program-wide live total, and each
 * release subtracts it again. While a peak window is open, the highest total seen is kept.
 * Separately, between StartCounting and StopCounting, throwing operator new on a thread tallies
 * its calls and requested bytes in thread-local state.
 */
#include "testing/alloccount.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

thread_local bool tCounting = false;
thread_local nuv::testing::Allocations tSeen;

// Bytes held through operator new by the whole program, as malloc sized them.
std::atomic<int64_t> gLive {0};
std::atomic<bool> gPeaking {false};
std::atomic<int64_t> gPeak {0};
int64_t gPeakStart = 0;

// Adds the usable size, not the requested one, so that release can subtract the same amount
// without knowing the request.
void* track(void* p)
{
    if (p == nullptr) {
        return p;
    }
    const auto size = static_cast<int64_t>(malloc_usable_size(p));
    const auto live = gLive.fetch_add(size, std::memory_order_relaxed) + size;
    if (gPeaking.load(std::memory_order_relaxed)) {
        auto peak = gPeak.load(std::memory_order_relaxed);
        // Raises gPeak only while this total is higher; a failed exchange reloads peak and tries
        // again.
        while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
    }
    return p;
}

void release(void* p)
{
    if (p != nullptr) {
        gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        std::free(p);
    }
}

void* allocate(std::size_t size)
{
    // The tally counts the requested size, so it can be less than what the same call adds to
    // gLive.
    if (tCounting) {
        ++tSeen.count;
        tSeen.bytes += size;
    }
    // A request of 0 becomes 1, so each new still returns a distinct non-null block.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return track(p);
    }
    throw std::bad_alloc();
}

} // namespace

namespace nuv::testing::detail {

void StartCounting()
{
    tSeen = {};
    tCounting = true;
}

Allocations StopCounting()
{
    tCounting = false;
    return tSeen;
}

void StartPeak()
{
    // gPeak starts at the current level, so StopPeak reports growth above it.
    gPeakStart = gLive.load();
    gPeak.store(gPeakStart);
    gPeaking.store(true);
}

size_t StopPeak()
{
    gPeaking.store(false);
    return static_cast<size_t>(std::max<int64_t>(0, gPeak.load() - gPeakStart));
}

} // namespace nuv::testing::detail

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms skip the per-thread tally but still feed the live total and the peak.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return track(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return track(std::malloc(size == 0 ? 1 : size));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
