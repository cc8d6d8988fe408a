// A credential received at run time: it travels as a plain JSON string, but no
// formatter, log field or test printer shows its text.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace nuv::cloudprotocol {

struct Secret {
    // Read it only where the credential is used; never convert it for a log.
    std::string value;

    bool empty() const { return value.empty(); }
    bool operator==(const Secret&) const = default;
};

inline constexpr std::string_view cSecretMask = "***";

// Keeps the text out of gtest failure messages, which would otherwise dump the bytes.
inline void PrintTo(const Secret&, std::ostream* os)
{
    *os << cSecretMask;
}

} // namespace nuv::cloudprotocol

template <>
struct nuv::json::Codec<nuv::cloudprotocol::Secret> {
    static void Write(Writer& w, const cloudprotocol::Secret& v) { w.String(v.value); }
    static Error Read(Reader& r, cloudprotocol::Secret& v) { return Codec<std::string>::Read(r, v.value); }
    static bool Empty(const cloudprotocol::Secret& v) { return v.empty(); }
};

template <>
struct fmt::formatter<nuv::cloudprotocol::Secret> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const nuv::cloudprotocol::Secret&, Ctx& ctx) const
    {
        return fmt::formatter<std::string_view>::format(nuv::cloudprotocol::cSecretMask, ctx);
    }
};
