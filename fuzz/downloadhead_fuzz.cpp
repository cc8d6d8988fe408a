// The head of a download's answer, line by line as libcurl gives it: the
// Content-Range kept is that of the last "Content-Range" line (any letter case)
// after the last status line, without the blanks around it, as a plain reading
// of the lines finds it; and its first position is read from that value alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/contentrange.hpp"
#include "fuzzcheck.hpp"

namespace {

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y)) {
            return false;
        }
    }
    return true;
}

std::string trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && std::string_view(" \t\r\n").find(v.back()) != std::string_view::npos) {
        v.remove_suffix(1);
    }
    return std::string(v);
}

void reference(std::string_view line, std::string& kept)
{
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        kept.clear();
        return;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && sameName(line.substr(0, colon), "content-range")) {
        kept = trimmed(line.substr(colon + 1));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto head = fuzzcheck::Text({data, size});
    std::string ours = "left from before";
    std::string want = ours;
    while (!head.empty()) {
        auto end = head.find('\n');
        auto line = head.substr(0, end == std::string_view::npos ? head.size() : end + 1);
        head.remove_prefix(line.size());
        nuv::downloader::TakeHeaderLine(line, ours);
        reference(line, want);
        fuzzcheck::Check(ours == want, [&] {
            return "after the line \"" + std::string(line) + "\" the Content-Range is \"" + ours + "\", not \"" + want
                 + "\"";
        });
    }
    fuzzcheck::Check(nuv::downloader::ContentRangeStart(ours) == nuv::downloader::ContentRangeStart(want),
        "the first position differs");
    return 0;
}
