// Comparisons and selections without branches on their operands, for checks
// on secret data (decrypted padding). Masks are all ones (true) or all zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nuv::cryptutils::ct {

// Hides a value from the optimiser, so that mask arithmetic is not turned back into branches.
inline uint32_t Barrier(uint32_t v)
{
    __asm__ __volatile__("" : "+r"(v));
    return v;
}

// All ones when the top bit of a is set.
inline uint32_t Msb(uint32_t a) { return 0U - (a >> 31); }

inline uint32_t IsZero(uint32_t a) { return Msb(Barrier(~a & (a - 1))); }

inline uint32_t Eq(uint32_t a, uint32_t b) { return IsZero(a ^ b); }

// a < b, unsigned.
inline uint32_t Lt(uint32_t a, uint32_t b) { return Msb(Barrier(a ^ ((a ^ b) | ((a - b) ^ b)))); }

inline uint32_t Ge(uint32_t a, uint32_t b) { return ~Lt(a, b); }

// a where mask is set, else b.
inline uint32_t Select(uint32_t mask, uint32_t a, uint32_t b)
{
    mask = Barrier(mask);
    return (mask & a) | (~mask & b);
}

inline uint8_t Select8(uint32_t mask, uint8_t a, uint8_t b) { return static_cast<uint8_t>(Select(mask, a, b)); }

// The length of the PKCS#7 padding that ends data (blocks of blockSize bytes,
// at most 255), or 0 when it is not well formed: a last byte p with
// 1 <= p <= blockSize and p <= data.size(), and the last p bytes all p. The
// time taken depends on data.size() and blockSize only, never on the bytes.
inline size_t Pkcs7PaddingLength(std::span<const uint8_t> data, size_t blockSize)
{
    if (data.empty() || blockSize == 0 || blockSize > 255) {
        return 0;
    }
    const auto block = static_cast<uint32_t>(blockSize);
    const auto size = static_cast<uint32_t>(data.size() < 256 ? data.size() : 256);
    const uint32_t p = data.back();
    uint32_t bad = IsZero(p) | Lt(block, p) | Lt(size, p);
    // Every byte of the last block (or of all of a shorter input) is read.
    const uint32_t span = block < size ? block : size;
    for (uint32_t i = 0; i < span; ++i) {
        bad |= Lt(i, p) & ~Eq(data[data.size() - 1 - i], p);
    }
    return Select(Barrier(bad), 0, p);
}

} // namespace nuv::cryptutils::ct
