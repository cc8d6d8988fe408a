// Collects the logger's lines for tests that check what was logged.
#pragma once

#include <cstdio>
#include <string>

#include "common/log/log.hpp"

namespace nuv::testing {

// While the object lives, every level up to debug is logged into a temporary
// file instead of standard output; the level is put back and output returns to
// standard output when it goes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged since the capture began; may be called repeatedly.
    std::string Text();

private:
    std::FILE* mFile;
    log::Level mOldLevel;
};

} // namespace nuv::testing
