#include "common/sync/chan.hpp"

namespace nuv::sync {

namespace {

constinit const nuverrors::detail::Node cChanClosed("channel closed");
constinit const nuverrors::detail::Node cChanFull("channel full");

} // namespace

constinit const nuverrors::Error ErrChanClosed(cChanClosed);
constinit const nuverrors::Error ErrChanFull(cChanFull);

namespace detail {

size_t SelectStart(size_t count)
{
    thread_local size_t next = 0;
    return next++ % count;
}

} // namespace detail

} // namespace nuv::sync
