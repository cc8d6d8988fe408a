// Counts what the calling thread allocates with operator new. Linking the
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
} // namespace detail

// What fn allocates on this thread.
template <class F>
Allocations CountAllocations(F&& fn)
{
    detail::StartCounting();
    std::forward<F>(fn)();
    return detail::StopCounting();
}

} // namespace nuv::testing
