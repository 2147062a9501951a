/*
 * Copies received frames into 64-byte-aligned storage and verifies them as size-prefixed
 * FlatBuffers carrying the builder's file identifier before handing out the root, which points
 * into the AlignedFrame's copy and is valid only while that frame lives.
 */
#include "zu/tq/message_codec.h"

#include "zu/tq/builder_holder.h"

#include <cstring>
#include <new>

namespace zu {
namespace tq {

// Pairs with the aligned operator new of the constructor.
void AlignedFrame::Free::operator()(std::uint8_t* p) const {
    ::operator delete(p, std::align_val_t(kAlignment));
}

AlignedFrame::AlignedFrame(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    // A zero-size frame still gets one byte, so data() is never null.
    copy_.reset(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t(kAlignment))));
    if (size != 0) std::memcpy(copy_.get(), data, size);
    data_ = copy_.get();
}

namespace {

template <typename Root>
const Root* verify(const AlignedFrame& frame) {
    if (frame.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
    flatbuffers::Verifier verifier(frame.data(), frame.size());
    if (!verifier.VerifySizePrefixedBuffer<Root>(BuilderHolder::kFileIdentifier)) return nullptr;
    return flatbuffers::GetSizePrefixedRoot<Root>(frame.data());
}

}  // namespace

const wire::Request* verifyRequest(const AlignedFrame& frame) { return verify<wire::Request>(frame); }

const wire::Response* verifyResponse(const AlignedFrame& frame) { return verify<wire::Response>(frame); }

}  // namespace tq
}  // namespace zu
