/*
 * Wraps data built from a DOL in a TLV named 83, whose length is written by Tag::WriteLength.
 */
#include "kernel_common/command_data.h"

#include "kernel_core/tag.h"

namespace kernel_common {

Bytes commandTemplate(const Bytes& dolData) {
    std::uint8_t length[5];
    // The buffer holds up to five length bytes; n is how many were used.
    const int n = Tag::WriteLength(length, std::uint32_t(dolData.size()));
    Bytes out;
    out.reserve(1 + std::size_t(n) + dolData.size());
    out.push_back(0x83);
    out.insert(out.end(), length, length + n);
    out.insert(out.end(), dolData.begin(), dolData.end());
    return out;
}

}  // namespace kernel_common
