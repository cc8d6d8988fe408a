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

nuverrors::Result<std::string> splitScheme(std::string_view& rest)
{
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c)) {
            continue;
        }
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                return std::string(); // no scheme: a relative reference
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return nuverrors::New("missing protocol scheme");
            }
            std::string scheme(rest.substr(0, i));
            for (auto& ch : scheme) {
                ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
            }
            rest.remove_prefix(i + 1);
            return scheme;
        }
        break;
    }
    return std::string();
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

nuverrors::Result<URL> ParseURL(std::string_view raw)
{
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return nuverrors::New("invalid control character in URL");
        }
    }

    URL u;
    std::string_view rest = raw;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        NUV_TRY_ASSIGN(u.fragment, Unescape(rest.substr(hash + 1), false));
        rest = rest.substr(0, hash);
    }
    if (rest.empty()) {
        return u;
    }

    NUV_TRY_ASSIGN(u.scheme, splitScheme(rest));

    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        if (!u.scheme.empty()) {
            u.opaque = std::string(rest);
            return u;
        }
        auto slash = rest.find('/');
        if (rest.substr(0, slash).find(':') != std::string_view::npos) {
            return nuverrors::New("first path segment in URL cannot contain colon");
        }
    }

    if (rest.starts_with("//")) {
        auto authority = rest.substr(2);
        auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);

        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            NUV_TRY_ASSIGN(u.userinfo, Unescape(authority.substr(0, at), false));
            authority = authority.substr(at + 1);
        }
        NUV_TRY(checkPort(authority));
        NUV_TRY_ASSIGN(u.host, unescapeHost(authority));
    }

    NUV_TRY_ASSIGN(u.path, Unescape(rest, false));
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

std::vector<std::pair<std::string, std::string>> URL::Query() const
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view q = rawQuery;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        auto key = Unescape(pair.substr(0, eq), true);
        auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (key && value) {
            out.emplace_back(std::move(*key), std::move(*value));
        }
    }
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
