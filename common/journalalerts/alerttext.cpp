#include "common/journalalerts/alerttext.hpp"

#include "common/json/json.hpp"

namespace nuv::journalalerts {

namespace {

// Drops a character whose last bytes a cut took away.
std::string_view withoutCutCharacter(std::string_view s)
{
    for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) {
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? s.substr(0, s.size() - back) : s;
    }
    return s;
}

} // namespace

std::string AlertText(std::string_view raw)
{
    if (raw.size() >= cMaxMessageSize) {
        raw = withoutCutCharacter(raw.substr(0, cMaxMessageSize));
    }
    std::string out;
    out.reserve(raw.size());
    json::AppendValidUTF8(out, raw);
    if (out.size() > cMaxMessageSize) {
        // Replacement characters are longer than the bytes they replace.
        size_t end = cMaxMessageSize;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) {
            --end;
        }
        out.resize(end);
    }
    return out;
}

} // namespace nuv::journalalerts
