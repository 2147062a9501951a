/*
 * Stream's public calls reject null buffers and forward to hooks each subclass supplies: doWrite,
 * doRead, getPos, getSize and doSeek. The buffer, integer and string helpers built on them throw
 * IOException on any short transfer. A string is stored as the native bytes of an unsigned length
 * followed by its characters. copyFrom moves data in blocks of kCopyBlock bytes.
 */
#include "zu/utilkit/io/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zu/utilkit/exception.h"

namespace zu {
namespace utilkit {
namespace io {

namespace {
constexpr unsigned kCopyBlock = 512;
}

Stream::~Stream() = default;

unsigned Stream::write(const void* data, unsigned length) {
    if (!data) throw IOException("Stream cannot write form NULL-buffer.");
    return doWrite(data, length);
}

unsigned Stream::read(void* data, unsigned length) {
    if (!data) throw IOException("Stream cannot read to NULL-buffer.");
    return doRead(data, length);
}

std::int64_t Stream::pos() { return getPos(); }
std::int64_t Stream::size() { return getSize(); }
std::int64_t Stream::seek(std::int64_t offset, SeekMode mode) { return doSeek(offset, mode); }

void Stream::writeBuffer(const void* data, unsigned length) {
    if (write(data, length) != length) throw IOException("Can't write buffer to stream");
}

void Stream::readBuffer(void* data, unsigned length) {
    if (read(data, length) != length) throw IOException("Can't read buffer from stream");
}

void Stream::writeUint32(unsigned value) { writeBuffer(&value, sizeof value); }
void Stream::readUint32(unsigned& value) { readBuffer(&value, sizeof value); }

void Stream::writeString(const std::string& text) {
    if (text.size() > std::numeric_limits<unsigned>::max()) throw IOException("Can't write buffer to stream");
    const unsigned n = static_cast<unsigned>(text.size());
    writeUint32(n);
    if (n > 0) writeBuffer(text.data(), n);
}

void Stream::readString(std::string& text) {
    unsigned n = 0;
    readUint32(n);
    // A zero length leaves text with whatever it already held.
    if (n == 0) return;
    // A damaged length must not become a gigabyte allocation.
    if (static_cast<std::int64_t>(n) > size() - pos()) throw IOException("Can't read buffer from stream");
    text.resize(n);
    readBuffer(&text[0], n);
}

std::uint64_t Stream::copyFrom(Stream& src, std::uint64_t count) {
    std::uint64_t written = 0;
    while (count > 0) {
        unsigned char block[kCopyBlock] = {};
        const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(count, kCopyBlock));
        const unsigned got = src.read(block, want);
        // Stops at the first empty read or short write and returns what was written so far, so the
        // caller compares the result with count.
        if (got == 0) break;
        const unsigned put = write(block, got);
        written += put;
        if (put < got) break;
        count -= got;
    }
    return written;
}

std::uint64_t Stream::copyFrom(Stream& src) {
    const std::int64_t left = src.size() - src.pos();
    // Copies from the source's position to its end, or nothing when it is at or past the end.
    return left > 0 ? copyFrom(src, static_cast<std::uint64_t>(left)) : 0;
}

}  // namespace io
}  // namespace utilkit
}  // namespace zu
