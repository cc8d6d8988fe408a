/*
 * Implements the descriptor reader, the context check made before each delegated read, and
 * ReadFull's loop that joins short reads until the buffer is full or a read returns 0.
 */
#include "common/utils/contextreader/contextreader.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace nuv::contextreader {

nuverrors::Result<size_t> FdReader::Read(std::span<uint8_t> buf)
{
    for (;;) {
        // Only EINTR repeats the read; any other failure returns an error with strerror's text.
        ssize_t n = ::read(mFd, buf.data(), buf.size());
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            return nuverrors::Errorf("read: {}", std::strerror(errno));
        }
    }
}

nuverrors::Result<size_t> ContextReader::Read(std::span<uint8_t> buf)
{
    // Checked only before delegating: a read already under way in the wrapped reader runs to its
    // own end.
    if (auto err = mCtx.Err()) {
        return err;
    }
    return mReader->Read(buf);
}

nuverrors::Result<size_t> ReadFull(Reader& reader, std::span<uint8_t> buf)
{
    size_t total = 0;
    while (total < buf.size()) {
        // An error from any read returns that error, and the count of bytes already read is lost.
        NUV_TRY_ASSIGN(size_t n, reader.Read(buf.subspan(total)));
        if (n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

} // namespace nuv::contextreader
