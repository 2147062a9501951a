#pragma once
// Reading a received frame: verified as a size-prefixed buffer with the
// identifier "BFBS", always in its own copy on an aligned boundary (more
// than any scalar of the schema needs), wherever the received bytes lie.

#include <zu/tq/flatbuffer/tarvi_reader_generated.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zu {
namespace tq {

// A frame's bytes copied once to a 64-byte boundary, where the verifier and
// the readers take them in place; it owns its copy, so the caller's bytes
// may go.
class AlignedFrame {
public:
    static constexpr std::size_t kAlignment = 64;

    // Throws std::bad_alloc when the copy cannot be allocated.
    AlignedFrame(const std::uint8_t* data, std::size_t size);
    explicit AlignedFrame(const std::vector<std::uint8_t>& frame) : AlignedFrame(frame.data(), frame.size()) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> copy_;
    const std::uint8_t* data_;
    std::size_t size_;
};

// The root of a verified frame, or null when the frame fails verification
// (wrong identifier, size prefix not matching the frame, any table, vector
// or string out of range). A union type the schema does not name passes;
// a named union member may still be absent, so readers check for null.
const wire::Request* verifyRequest(const AlignedFrame& frame);
const wire::Response* verifyResponse(const AlignedFrame& frame);

}  // namespace tq
}  // namespace zu
