#pragma once

// Builds request frames the way a client does, and reads response frames,
// for the tests, the fuzz seeds and the benchmark.

#include <cstdint>
#include <functional>
#include <vector>

#include <zu/tq/flatbuffer/tarvi_reader_generated.h>

namespace zu {
namespace tq {
namespace testing {

using Frame = std::vector<std::uint8_t>;
using TableBuilder = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

// A size-prefixed request frame with the given union type and table.
Frame requestFrame(std::uint8_t type, const TableBuilder& table);

// A typical, well-formed request of each of the 29 operations.
Frame sampleRequest(std::uint8_t type);

// The verified response root of a frame, or null.
const wire::Response* readResponse(const Frame& frame);

}  // namespace testing
}  // namespace tq
}  // namespace zu
