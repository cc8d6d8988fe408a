#include "testing/alloccount.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local nuv::testing::Allocations tSeen;

void* allocate(std::size_t size)
{
    if (tCounting) {
        ++tSeen.count;
        tSeen.bytes += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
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

} // namespace nuv::testing::detail

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
