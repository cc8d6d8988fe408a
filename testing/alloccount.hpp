// Counts what the calling thread allocates with operator new, and how far the
// heap of the whole program grows while some code runs. Linking the
// testing_alloccount target replaces the global operator new of the whole
// test program, so only programs that measure allocations link it.
#pragma once

#include <cstddef>
#include <utility>

namespace nuv::testing {

struct Allocations {
    size_t count = 0;
    size_t bytes = 0;
};

namespace detail {
void StartCounting();
Allocations StopCounting();
void StartPeak();
size_t StopPeak();
} // namespace detail

// What fn allocates on this thread.
template <class F>
Allocations CountAllocations(F&& fn)
{
    detail::StartCounting();
    std::forward<F>(fn)();
    return detail::StopCounting();
}

// The most that the bytes live through operator new, in all threads, rose
// above their level when fn began, while fn ran: what fn and the tasks it
// waits for held at their peak beyond what was there before.
template <class F>
size_t PeakHeapGrowth(F&& fn)
{
    detail::StartPeak();
    std::forward<F>(fn)();
    return detail::StopPeak();
}

} // namespace nuv::testing
