// The property of the targets over JSON records: whatever decodes writes a form
// that decodes again to the same text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json/codec.hpp"
#include "common/json/json.hpp"

namespace fuzzcheck {

[[noreturn]] inline void FailTexts(const char* what, std::string_view a, std::string_view b)
{
    std::fprintf(stderr, "property violated: %s\nfirst:  %.*s\nsecond: %.*s\n", what, static_cast<int>(a.size()),
        a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

// Writing a decoded value and decoding that text again must succeed and write the
// same text, and the value read back is a fixed point (an absent raw value may
// come back as the text null once, so the first value is not compared).
template <class T>
void CheckRoundTrip(const T& value)
{
    namespace json = nuv::json;
    auto first = json::Marshal(value);
    auto again = json::Unmarshal<T>(first);
    if (!again) {
        FailTexts("re-marshalled text does not decode", first, again.error().Message());
    }
    auto second = json::Marshal(*again);
    if (second != first) {
        FailTexts("re-marshalled text is not stable", first, second);
    }
    auto third = json::Unmarshal<T>(second);
    if (!third || !(*third == *again)) {
        FailTexts("decoded value is not a fixed point", first, second);
    }
}

} // namespace fuzzcheck
