// The generic URL syntax as the key and certificate URLs use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/nuverrors/nuverrors.hpp"

namespace nuv::cryptutils {

struct URL {
    std::string scheme {};   // lower case
    std::string opaque {};   // what follows "scheme:" when no "/" follows
    std::string userinfo {}; // percent-decoded
    std::string host {};     // host with optional ":port"
    std::string path {};     // percent-decoded
    std::string rawQuery {}; // after "?", as written
    std::string fragment {}; // after "#", percent-decoded

    // The host without port (and without the brackets of an IPv6 literal).
    std::string Hostname() const;
    std::string Port() const;

    // Query pairs in order, percent-decoded with "+" read as a blank; pairs
    // that do not decode are left out.
    std::vector<std::pair<std::string, std::string>> Query() const;
    // The first value of a query name.
    std::optional<std::string> QueryValue(std::string_view name) const;
};

// Where ParseURL finds each part, as views into the text; nothing decoded or
// checked. The logger masks secrets by this same split, so what it hides is
// what the parser would read.
struct URLParts {
    std::string_view scheme {}; // as written
    std::string_view opaque {};
    std::optional<std::string_view> userinfo {}; // before the authority's last "@"
    std::string_view host {};
    std::string_view path {};
    std::optional<std::string_view> query {};    // after the first "?"
    std::optional<std::string_view> fragment {}; // after the first "#"
    const char* fault = nullptr;                 // why ParseURL refuses the text, if the split shows it
};
URLParts SplitURL(std::string_view raw);

// The query's non-empty pairs in order, as written; value is absent without "=".
void ForEachQueryPair(std::string_view rawQuery,
    const std::function<void(std::string_view key, std::optional<std::string_view> value)>& fn);

// Scheme, then either an opaque part or "//authority" and a path; then query
// and fragment. A bad percent escape, a bad port or a control character fails.
nuverrors::Result<URL> ParseURL(std::string_view raw);

// Percent-decoding; plusIsBlank reads "+" as a blank (query form).
nuverrors::Result<std::string> Unescape(std::string_view text, bool plusIsBlank);

// Percent-encodes what may not stand in a URL host.
std::string EscapeHost(std::string_view host);

} // namespace nuv::cryptutils
