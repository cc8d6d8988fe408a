// Comparisons and selections without branches on their operands, for checks
// on secret data (decrypted padding). Masks are all ones (true) or all zeros.
#pragma once

#include <cstdint>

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

} // namespace nuv::cryptutils::ct
