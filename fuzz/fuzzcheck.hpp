// What the fuzz targets share: a failed property ends the run with its reason,
// so the fuzzer keeps the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace fuzzcheck {

[[noreturn]] inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

inline void Check(bool ok, const std::string& what)
{
    if (!ok) {
        Fail(what);
    }
}

inline std::string Hex(std::span<const uint8_t> b)
{
    std::string out;
    for (auto c : b) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// Takes bytes off the front of the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data, size) {}

    bool Empty() const { return mData.empty(); }
    size_t Size() const { return mData.size(); }

    uint8_t Byte()
    {
        if (mData.empty()) {
            return 0;
        }
        uint8_t b = mData[0];
        mData = mData.subspan(1);
        return b;
    }

    // n bytes, zeros past the end of the input.
    std::vector<uint8_t> Bytes(size_t n)
    {
        std::vector<uint8_t> out(n, 0);
        size_t take = std::min(n, mData.size());
        std::copy_n(mData.begin(), take, out.begin());
        mData = mData.subspan(take);
        return out;
    }

    std::span<const uint8_t> Rest()
    {
        auto r = mData;
        mData = {};
        return r;
    }

private:
    std::span<const uint8_t> mData;
};

inline std::string_view Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

} // namespace fuzzcheck
