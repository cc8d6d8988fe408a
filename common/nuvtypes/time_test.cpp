// Time text of any length costs the same few allocations.
#include "common/nuvtypes/nuvtypes.hpp"

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

// Counts the bytes that the thread which turns counting on allocates.
namespace {
thread_local bool tCounting = false;
thread_local size_t tBytes = 0;

void* allocate(std::size_t size)
{
    if (tCounting) {
        tBytes += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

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

namespace nuv::nuvtypes {
namespace {

size_t bytesAllocatedBy(std::string_view text, std::string& error)
{
    tBytes = 0;
    tCounting = true;
    auto t = ParseTime(text);
    tCounting = false;
    error = t ? std::string("parsed") : t.error().Text().substr(0, 30);
    return tBytes;
}

TEST(Time, TextsBeyondTheGrammarStopAtTheFourthPart)
{
    // The error repeats the text, so a few times its length is what refusing
    // it may cost; a part list would cost far more per part.
    constexpr size_t cSize = 8 << 20;
    const std::string cases[] = {
        std::string(cSize, ':'),
        "1:2:3:" + std::string(cSize, '4'),
        std::string(cSize, 'T') + "1:2:3:4",
        "T" + std::string(cSize, '1'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 8));
        std::string error;
        auto bytes = bytesAllocatedBy(text, error);
        EXPECT_EQ(error, "invalid time value: " + text.substr(0, 10));
        EXPECT_LT(bytes, 4 * text.size());
    }

    std::string error;
    EXPECT_LT(bytesAllocatedBy("12:30:15", error), 64u);
    EXPECT_EQ(error, "parsed");
}

} // namespace
} // namespace nuv::nuvtypes
