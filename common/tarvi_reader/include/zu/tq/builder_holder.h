#pragma once
// Owns the builder of one protocol message and finishes it into the frame
// that goes on the wire.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <vector>

namespace zu {
namespace tq {

class BuilderHolder {
public:
    BuilderHolder() = default;
    BuilderHolder(const BuilderHolder&) = delete;
    BuilderHolder& operator=(const BuilderHolder&) = delete;

    flatbuffers::FlatBufferBuilder& builder() { return builder_; }

    // Finishes with the identifier "BFBS" and the 4-byte size prefix and
    // returns the whole frame.
    template <typename Root>
    std::vector<std::uint8_t> finish(flatbuffers::Offset<Root> root) {
        builder_.FinishSizePrefixed(root, kFileIdentifier);
        const std::uint8_t* data = builder_.GetBufferPointer();
        return std::vector<std::uint8_t>(data, data + builder_.GetSize());
    }

    // The same frame where the builder holds it, without a copy; valid while
    // the holder lives and builds nothing more.
    struct FrameView {
        const std::uint8_t* data;
        std::size_t size;
    };
    template <typename Root>
    FrameView finishInPlace(flatbuffers::Offset<Root> root) {
        builder_.FinishSizePrefixed(root, kFileIdentifier);
        return {builder_.GetBufferPointer(), builder_.GetSize()};
    }

    static constexpr const char* kFileIdentifier = "BFBS";

private:
    flatbuffers::FlatBufferBuilder builder_{256};
};

}  // namespace tq
}  // namespace zu
