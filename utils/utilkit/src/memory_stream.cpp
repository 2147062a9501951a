/*
 * MemoryStream is a Stream over a growable byte vector with one position. Every seek clamps that
 * position to the range from 0 to the size. Writes overwrite from the position and extend the
 * vector as needed, and reads return fewer bytes near the end.
 */
#include "zu/utilkit/io/memory_stream.h"

#include <cstring>

namespace zu {
namespace utilkit {
namespace io {

MemoryStream::MemoryStream() = default;
MemoryStream::~MemoryStream() = default;

unsigned MemoryStream::doWrite(const void* data, unsigned length) {
    const std::size_t end = static_cast<std::size_t>(position_) + length;
    if (end > bytes_.size()) bytes_.resize(end, 0);
    if (length) std::memcpy(bytes_.data() + position_, data, length);
    position_ = static_cast<std::int64_t>(end);
    return length;
}

unsigned MemoryStream::doRead(void* data, unsigned length) {
    const std::int64_t size = getSize();
    // With size 10 and position 8, a read of 4 gives 12, which is not below 10, so k = 2. With
    // position 6 the same read gives k = 4.
    const unsigned k = position_ + length < size ? length : static_cast<unsigned>(size - position_);
    if (k) std::memcpy(data, bytes_.data() + position_, k);
    doSeek(k, Current);
    return k;
}

std::int64_t MemoryStream::getPos() { return position_; }

std::int64_t MemoryStream::getSize() { return static_cast<std::int64_t>(bytes_.size()); }

std::int64_t MemoryStream::doSeek(std::int64_t offset, SeekMode mode) {
    const std::int64_t size = getSize();
    std::int64_t to = mode == Begin ? offset : mode == Current ? position_ + offset : size + offset;
    if (to < 0) to = 0;
    if (to > size) to = size;
    position_ = to;
    return to;
}

// The pointer is valid only until a write makes the vector grow.
std::uint8_t* MemoryStream::getMemory() { return bytes_.data(); }

}  // namespace io
}  // namespace utilkit
}  // namespace zu
