#include "testing/logcapture.hpp"

#include <stdexcept>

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
    std::fseek(mFile, 0, SEEK_SET);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), mFile)) > 0) {
        out.append(buf, n);
    }
    // Later lines go after what was read.
    std::fseek(mFile, 0, SEEK_END);
    return out;
}

} // namespace nuv::testing
