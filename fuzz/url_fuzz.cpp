// Key and certificate URLs. For any text that parses: the scheme is lower case,
// an opaque URL has no authority or path, the port is digits, host and port
// join to the host, and the URL written again from its parts parses to the same
// parts. The pkcs11 attributes and query, the percent-decoding and the TPM
// handle agree with plain implementations of their rules, and a handle written
// in any of its bases reads back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "common/utils/cryptutils/cryptutils.hpp"
#include "common/utils/cryptutils/url.hpp"
#include "fuzzcheck.hpp"

namespace cu = nuv::cryptutils;
using fuzzcheck::Check;

namespace {

// Decodes percent escapes the plain way. Each '%' needs two following characters that from_chars
// reads wholly as hexadecimal, or the whole text is refused. With plus set, '+' becomes a space.
// So "a%41+" gives "aA+", or "aA " with plus, while "%4" and "%4G" give nullopt.
std::optional<std::string> plainUnescape(std::string_view s, bool plus)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Fewer than two characters remain after this '%'.
            if (i + 2 >= s.size()) {
                return std::nullopt;
            }
            unsigned v = 0;
            auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // from_chars can stop after one digit, as in "%4G", so end must reach past both
            // characters.
            if (ec != std::errc() || end != s.data() + i + 3) {
                return std::nullopt;
            }
            out += static_cast<char>(v);
            // Skips the two hex digits; the loop's ++i then steps past them.
            i += 2;
        } else {
            out += plus && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// Splits the raw query on '&' and skips empty pieces. The key is the text before the first '=' and
// the value the text after it, or empty when there is no '='. Both are decoded with '+' as space,
// and a pair is dropped if either fails. "a=1&&b&c=%zz" gives ("a","1") and ("b","").
std::vector<std::pair<std::string, std::string>> plainQuery(std::string_view raw)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto part : std::views::split(raw, '&')) {
        std::string_view pair(part.begin(), part.end());
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        auto k = plainUnescape(pair.substr(0, eq), true);
        auto v = plainUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (k && v) {
            out.emplace_back(*k, *v);
        }
    }
    return out;
}

// An empty result stands both for a missing name and for an empty value.
std::string firstValue(const std::vector<std::pair<std::string, std::string>>& q, std::string_view name)
{
    for (const auto& [k, v] : q) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

// Builds the expected PKCS#11 parts. Each ';' attribute of the opaque text that has an '=' sets
// token, label (from "object") or id to the undecoded text between its first and second '='. A
// later attribute of the same name wins. Library and PIN come from the first module-path and
// pin-value query pairs.
cu::PKCS11URL plainPKCS11(const cu::URL& url)
{
    cu::PKCS11URL out;
    for (auto part : std::views::split(std::string_view(url.opaque), ';')) {
        std::string_view attr(part.begin(), part.end());
        auto eq = attr.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        auto rest = attr.substr(eq + 1);
        std::string value(rest.substr(0, rest.find('=')));
        auto name = attr.substr(0, eq);
        std::string ignored;
        (name == "token" ? out.token : name == "object" ? out.label : name == "id" ? out.id : ignored) = value;
    }
    auto q = plainQuery(url.rawQuery);
    out.library = firstValue(q, "module-path");
    out.pin = firstValue(q, "pin-value");
    return out;
}

// Reads a handle the plain way. "0x" is hexadecimal, "0o" octal and "0b" binary, in either case.
// Any other leading 0 with more text after it is octal; anything else is decimal. The rest must
// parse whole into 32 bits. "0x1F" gives 31, "017" gives 15 and "0" gives 0, while "0x", "08" and
// "4294967296" give nullopt.
std::optional<uint32_t> plainHandle(std::string_view s)
{
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
        switch (s[1]) {
        case 'x':
        case 'X':
            base = 16;
            s.remove_prefix(2);
            break;
        case 'o':
        case 'O':
            base = 8;
            s.remove_prefix(2);
            break;
        case 'b':
        case 'B':
            base = 2;
            s.remove_prefix(2);
            break;
        default:
            base = 8;
            s.remove_prefix(1);
            break;
        }
    }
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Percent-encodes every byte except letters, digits, "-._~" and the bytes in keep, as upper-case
// hex of the unsigned byte: escape("a b/", "/") is "a%20b/".
std::string escape(std::string_view s, std::string_view keep)
{
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                  || std::string_view("-._~").find(c) != std::string_view::npos
                  || keep.find(c) != std::string_view::npos;
        out += plain ? std::string(1, c) : fmt::format("%{:02X}", u);
    }
    return out;
}

// The URL written again from its parts.
std::string unparse(const cu::URL& u)
{
    // An opaque URL is written as stored. Otherwise userinfo, path and fragment are escaped so
    // decoding gives back the stored parts. rawQuery is written raw, because it is kept undecoded.
    std::string out = u.scheme + ":";
    if (!u.opaque.empty()) {
        out += u.opaque;
    } else {
        out += "//";
        if (!u.userinfo.empty()) {
            out += escape(u.userinfo, "") + "@";
        }
        out += cu::EscapeHost(u.host) + escape(u.path, "/");
    }
    if (!u.rawQuery.empty()) {
        out += "?" + u.rawQuery;
    }
    if (!u.fragment.empty()) {
        out += "#" + escape(u.fragment, "");
    }
    return out;
}

// Compares only the stored parts; port and hostname are derived from host.
bool same(const cu::URL& a, const cu::URL& b)
{
    return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo && a.host == b.host
        && a.path == b.path && a.rawQuery == b.rawQuery && a.fragment == b.fragment;
}

void checkURL(std::string_view raw)
{
    auto url = cu::ParseURL(raw);
    if (!url) {
        return;
    }
    const auto& u = *url;
    const std::string where = " in " + std::string(raw);
    Check(u.scheme.empty()
              || (u.scheme[0] >= 'a' && u.scheme[0] <= 'z'
                  && u.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos),
        [&] { return "scheme " + u.scheme + where; });
    Check(u.opaque.empty() || (u.host.empty() && u.userinfo.empty() && u.path.empty()),
        [&] { return "opaque URL with authority" + where; });

    auto port = u.Port();
    Check(port.find_first_not_of("0123456789") == std::string::npos, [&] { return "port " + port + where; });
    auto hostname = u.Hostname();
    // A bracketed host yields its hostname without brackets, so they are put back first.
    // "[::1]:80" has hostname "::1", port "80" and joined "[::1]".
    auto joined = u.host.starts_with('[') ? "[" + hostname + "]" : hostname;
    Check(u.host == joined || u.host == joined + ":" + port,
        [&] { return "host " + u.host + " is not hostname " + hostname + " and port " + port + where; });

    // Only a URL with a scheme is written again, since unparse always begins with the scheme and
    // ':'.
    if (!u.scheme.empty()) {
        auto text = unparse(u);
        auto again = cu::ParseURL(text);
        Check(again.has_value(), [&] { return "written again as " + text + " it does not parse" + where; });
        Check(same(u, *again), [&] { return "written again as " + text + " it parses to other parts" + where; });
    }

    auto q = u.Query();
    Check(q == plainQuery(u.rawQuery), [&] { return "query pairs differ" + where; });
    auto p = cu::ParsePKCS11Url(u);
    auto want = plainPKCS11(u);
    Check(p.library == want.library && p.token == want.token && p.label == want.label && p.id == want.id
              && p.pin == want.pin,
        [&] { return "pkcs11 parts differ" + where; });

    // The parser and the plain reading must agree both on whether the opaque text is a handle and
    // on its value.
    auto handle = cu::ParseTPMHandle(u.opaque);
    auto wantHandle = plainHandle(u.opaque);
    Check(handle.has_value() == wantHandle.has_value() && (!handle || *handle == *wantHandle),
        [&] { return "TPM handle of " + u.opaque + where; });
}

// Writes v in one of seven forms chosen by form modulo 7: decimal, both hex cases, "0o", a bare
// leading 0, and both binary cases. Each form must read back as exactly v.
void checkHandle(uint32_t v, uint8_t form)
{
    static constexpr const char* cForms[] = {"{}", "0x{:x}", "0X{:X}", "0o{:o}", "0{:o}", "0b{:b}", "0B{:b}"};
    auto text = fmt::format(fmt::runtime(cForms[form % 7]), v);
    auto got = cu::ParseTPMHandle(text);
    Check(got.has_value() && *got == v, [&] { return "TPM handle " + text + " does not read back"; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same text is tried as a URL, as escaped text both with and without plus, and as a
    // handle.
    auto text = fuzzcheck::Text({data, size});
    checkURL(text);
    for (bool plus : {false, true}) {
        auto ours = cu::Unescape(text, plus);
        auto want = plainUnescape(text, plus);
        Check(ours.has_value() == want.has_value() && (!ours || *ours == *want), "Unescape differs");
    }
    auto handle = cu::ParseTPMHandle(text);
    auto wantHandle = plainHandle(text);
    Check(handle.has_value() == wantHandle.has_value() && (!handle || *handle == *wantHandle), "TPM handle differs");
    if (size >= 5) {
        // The first four bytes give a big-endian value and the fifth picks its written form.
        uint32_t v = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
        checkHandle(v, data[4]);
    }
    return 0;
}
