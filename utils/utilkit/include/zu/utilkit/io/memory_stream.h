#pragma once

#include <cstdint>
#include <vector>

#include "zu/utilkit/io/stream.h"
#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// A growable byte buffer with a position; writing past the end grows it
// (zero-filled), seeking is clamped to the bytes there are.
class ZU_UTILKIT_EXPORT MemoryStream : public Stream {
public:
    MemoryStream();
    ~MemoryStream() override;

    unsigned doWrite(const void* data, unsigned length) override;
    unsigned doRead(void* data, unsigned length) override;
    std::int64_t getPos() override;
    std::int64_t getSize() override;
    std::int64_t doSeek(std::int64_t offset, SeekMode mode) override;

    // The first byte; valid until the next write.
    std::uint8_t* getMemory();

private:
    std::vector<std::uint8_t> bytes_;
    std::int64_t position_ = 0;
};

}  // namespace io
}  // namespace utilkit
}  // namespace zu
