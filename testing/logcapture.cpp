#include "testing/logcapture.hpp"

#include <stdexcept>

#include <unistd.h>

namespace nuv::testing {

LogCapture::LogCapture() : mFile(std::tmpfile()), mOldLevel(log::GetLevel())
{
    if (mFile == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    log::SetLevel(log::Level::Debug);
    log::SetOutput(mFile);
}

LogCapture::~LogCapture()
{
    log::SetOutput(stdout);
    log::SetLevel(mOldLevel);
    std::fclose(mFile);
}

std::string LogCapture::Text()
{
    std::fflush(mFile);
    // Read beside the stream, never through it: moving its position would let
    // a line logged meanwhile by another thread overwrite the start.
    const int fd = fileno(mFile);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof(buf), at);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

} // namespace nuv::testing
