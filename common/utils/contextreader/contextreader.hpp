// Byte readers that stop as soon as a context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/nuverrors/nuverrors.hpp"
#include "common/sync/context.hpp"

namespace nuv::contextreader {

// A source of bytes. Read returns how many bytes it put into buf; 0 (for a
// non-empty buf) means the end of the data, which is not an error.
class Reader {
public:
    virtual ~Reader() = default;
    virtual nuverrors::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Reads from a file descriptor at its current position; does not own it.
class FdReader : public Reader {
public:
    explicit FdReader(int fd) : mFd(fd) {}

    // One read(2), repeated only when a signal interrupts it.
    nuverrors::Result<size_t> Read(std::span<uint8_t> buf) override;

private:
    int mFd;
};

// Every read fails with the context's error once the context is done, without
// touching the wrapped reader; until then it returns what the wrapped reader returns.
class ContextReader : public Reader {
public:
    ContextReader(sync::Context ctx, Reader& reader) : mCtx(std::move(ctx)), mReader(&reader) {}
    // Over a file descriptor, which it does not own.
    ContextReader(sync::Context ctx, int fd) : mCtx(std::move(ctx)), mFdReader(fd), mReader(&mFdReader) {}

    ContextReader(const ContextReader&) = delete;
    ContextReader& operator=(const ContextReader&) = delete;

    nuverrors::Result<size_t> Read(std::span<uint8_t> buf) override;

private:
    sync::Context mCtx;
    FdReader mFdReader {-1};
    Reader* mReader;
};

// Reads until buf is full or the data ends; returns the bytes read, fewer than
// buf's size only at the end.
nuverrors::Result<size_t> ReadFull(Reader& reader, std::span<uint8_t> buf);

} // namespace nuv::contextreader
