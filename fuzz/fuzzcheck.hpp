// What the fuzz targets share: a failed property ends the run with its reason,
// so the fuzzer keeps the input.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fuzzcheck {

[[noreturn]] inline void Fail(const std::string& what)
{
    std::fprintf(stderr, "property violated: %s\n", what.c_str());
    std::abort();
}

// what is a literal, or a function that writes the reason: a reason is built
// only for a failure, so that the checks cost no more than their conditions.
inline void Check(bool ok, const char* what)
{
    if (!ok) {
        Fail(what);
    }
}

template <std::invocable F>
void Check(bool ok, F&& what)
{
    if (!ok) {
        Fail(std::string(std::forward<F>(what)()));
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

// A directory of the process's own for targets that go through files: under
// /dev/shm where there is one (a sync costs nothing there), made at first use
// and removed with everything in it at exit.
inline const std::filesystem::path& TempDir()
{
    struct Dir {
        std::filesystem::path path;
        Dir()
        {
            std::error_code ec;
            auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                      : std::filesystem::temp_directory_path();
            std::string templ = (base / "fuzz.XXXXXX").string();
            if (::mkdtemp(templ.data()) == nullptr) {
                Fail("can't make a temporary directory under " + base.string());
            }
            path = templ;
        }
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    Check(out.good(), [&] { return "can't write " + path.string(); });
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string_view Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

} // namespace fuzzcheck
