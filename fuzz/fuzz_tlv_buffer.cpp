// The buffer-level BER-TLV helpers on untrusted bytes: searches, copies,
// replacement and removal never touch memory outside the buffer and never
// grow it past its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zu/tlv/tlv_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    // Exact-size copy so the sanitizer sees any read past the end.
    auto exact = std::make_unique<std::uint8_t[]>(size);
    if (size) std::memcpy(exact.get(), data, size);
    const int len = static_cast<int>(size);
    const std::uint32_t tags[] = {0x5A, 0x70, 0x77, 0x9F02, 0xBF0C, 0xDF8110,
                                  size >= 2 ? static_cast<std::uint32_t>(data[0] << 8 | data[1]) : 0x9C,
                                  size >= 1 ? std::uint32_t{data[0]} : 0x9Cu};
    for (const std::uint32_t tag : tags) {
        dorv::TLVHeader h;
        if (dorv::findTlvObject(h, tag, exact.get(), len)) {
            if (h.value < exact.get() || h.value + h.length > exact.get() + size) std::abort();
        }
        const std::uint8_t* value = nullptr;
        const int n = dorv::findTlvPtr(&value, tag, exact.get(), len);
        if (n > 0 && (value < exact.get() || value + n > exact.get() + size)) std::abort();
        std::uint8_t dest[8];
        (void)dorv::readTlvObject(dest, sizeof dest, tag, exact.get(), len);
    }

    // Edits in a buffer a little larger than the data.
    const std::size_t capacity = size + 16;
    auto buf = std::make_unique<std::uint8_t[]>(capacity);
    if (size) std::memcpy(buf.get(), data, size);
    int used = len;
    const std::uint8_t value[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (dorv::replaceTLV(buf.get(), used, static_cast<int>(capacity), 0x9F02, value, 12) >= 0 &&
        (used < 0 || static_cast<std::size_t>(used) > capacity))
        std::abort();
    unsigned length = static_cast<unsigned>(size);
    if (size) std::memcpy(buf.get(), data, size);
    if (dorv::removeTag(0x6F, 0xA5, 0x50, buf.get(), length) > size || length > size) std::abort();
    length = static_cast<unsigned>(size);
    if (size) std::memcpy(buf.get(), data, size);
    if (dorv::removeTag(0x77, 0x9F27, buf.get(), length) > size) std::abort();
    return 0;
}
