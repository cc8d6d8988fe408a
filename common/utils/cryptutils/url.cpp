#include "common/utils/cryptutils/url.hpp"

#include <fmt/core.h>

namespace nuv::cryptutils {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What a host may hold as it stands: its escapes are only for bytes beyond
// ASCII (and "%25", the percent sign of an IPv6 zone), so that decoding can
// never bring in a ":" or "@" that the authority's split did not see.
bool hostChar(char c)
{
    return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

nuverrors::Result<std::string> unescapeHost(std::string_view host)
{
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '%') {
            int hi = i + 1 < host.size() ? hexValue(host[i + 1]) : -1;
            int lo = i + 2 < host.size() ? hexValue(host[i + 2]) : -1;
            if (hi >= 0 && lo >= 0 && hi < 8 && !(hi == 2 && lo == 5)) {
                return nuverrors::Errorf("invalid URL escape {:?} in host", std::string(host.substr(i, 3)));
            }
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
            return nuverrors::Errorf("invalid character {:?} in host name", std::string(1, c));
        }
    }
    return Unescape(host, false);
}

// The scheme's length, or 0 for none; *missing when a colon comes first.
size_t schemeLength(std::string_view rest, bool* missing)
{
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c)) {
            continue;
        }
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                return 0; // no scheme: a relative reference
            }
            continue;
        }
        if (c == ':') {
            *missing = i == 0;
            return i;
        }
        break;
    }
    return 0;
}

nuverrors::Error checkPort(std::string_view host)
{
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return nuverrors::New("missing ']' in host");
        }
        auto after = host.substr(close + 1);
        if (after.empty()) {
            return {};
        }
        if (after.front() != ':') {
            return nuverrors::Errorf("invalid port {:?} after host", std::string(after));
        }
        port = after.substr(1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
    }
    for (char c : port) {
        if (!isDigit(c)) {
            return nuverrors::Errorf("invalid port {:?} after host", ":" + std::string(port));
        }
    }
    return {};
}

} // namespace

nuverrors::Result<std::string> Unescape(std::string_view text, bool plusIsBlank)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return nuverrors::Errorf("invalid URL escape {:?}", std::string(text.substr(i, 3)));
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

URLParts SplitURL(std::string_view raw)
{
    URLParts p;
    std::string_view rest = raw;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        p.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (rest.empty()) {
        return p;
    }

    bool missing = false;
    auto schemeEnd = schemeLength(rest, &missing);
    // A fault does not end the split: the masking still finds the query.
    if (missing) {
        p.fault = "missing protocol scheme";
    } else if (schemeEnd > 0) {
        p.scheme = rest.substr(0, schemeEnd);
        rest.remove_prefix(schemeEnd + 1);
    }

    if (auto q = rest.find('?'); q != std::string_view::npos) {
        p.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        if (!p.scheme.empty()) {
            p.opaque = rest;
            return p;
        }
        auto slash = rest.find('/');
        if (p.fault == nullptr && rest.substr(0, slash).find(':') != std::string_view::npos) {
            p.fault = "first path segment in URL cannot contain colon";
        }
    }

    if (rest.starts_with("//")) {
        auto authority = rest.substr(2);
        auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            p.userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
        }
        p.host = authority;
    }
    p.path = rest;
    return p;
}

nuverrors::Result<URL> ParseURL(std::string_view raw)
{
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return nuverrors::New("invalid control character in URL");
        }
    }

    auto p = SplitURL(raw);
    URL u;
    if (p.fragment) {
        NUV_TRY_ASSIGN(u.fragment, Unescape(*p.fragment, false));
    }
    if (p.fault != nullptr) {
        return nuverrors::New(p.fault);
    }
    u.scheme = std::string(p.scheme);
    for (auto& ch : u.scheme) {
        ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    }
    u.opaque = std::string(p.opaque);
    u.rawQuery = std::string(p.query.value_or(std::string_view()));
    if (p.userinfo) {
        NUV_TRY_ASSIGN(u.userinfo, Unescape(*p.userinfo, false));
    }
    NUV_TRY(checkPort(p.host));
    NUV_TRY_ASSIGN(u.host, unescapeHost(p.host));
    NUV_TRY_ASSIGN(u.path, Unescape(p.path, false));
    return u;
}

std::string URL::Hostname() const
{
    std::string_view h = host;
    if (h.starts_with('[')) {
        auto close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const
{
    std::string_view h = host;
    size_t from = 0;
    if (h.starts_with('[')) {
        from = h.find(']');
        if (from == std::string_view::npos) {
            return {};
        }
    }
    auto colon = h.find(':', from);
    if (!h.starts_with('[')) {
        colon = h.rfind(':');
    }
    return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

void ForEachQueryPair(std::string_view rawQuery,
    const std::function<void(std::string_view key, std::optional<std::string_view> value)>& fn)
{
    std::string_view q = rawQuery;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        fn(pair.substr(0, eq), eq == std::string_view::npos ? std::nullopt : std::optional(pair.substr(eq + 1)));
    }
}

std::vector<std::pair<std::string, std::string>> URL::Query() const
{
    std::vector<std::pair<std::string, std::string>> out;
    ForEachQueryPair(rawQuery, [&](std::string_view rawKey, std::optional<std::string_view> rawValue) {
        auto key = Unescape(rawKey, true);
        auto value = Unescape(rawValue.value_or(std::string_view()), true);
        if (key && value) {
            out.emplace_back(std::move(*key), std::move(*value));
        }
    });
    return out;
}

std::optional<std::string> URL::QueryValue(std::string_view name) const
{
    for (auto& [key, value] : Query()) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string EscapeHost(std::string_view host)
{
    std::string out;
    for (char c : host) {
        if (hostChar(c)) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

} // namespace nuv::cryptutils
