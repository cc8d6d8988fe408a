/*
 * Defines the channel errors and the per-thread rotating start that Select uses.
 */
#include "common/sync/chan.hpp"

namespace nuv::sync {

NUV_NAMED_ERROR(ErrChanClosed, "channel closed");
NUV_NAMED_ERROR(ErrChanFull, "channel full");

namespace detail {

size_t SelectStart(size_t count)
{
    thread_local size_t next = 0;
    return next++ % count;
}

} // namespace detail

} // namespace nuv::sync
