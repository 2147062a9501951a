// Where a tag lies in a BER-TLV string, for the facade's own lookups; not
// part of the library's interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KernelApi {

// Where the first top-level TLV named hexTag lies within data[start, end):
// its first byte, and its value's offset and length. False when a read
// fails or there is none.
bool locateTag(const std::string& hexTag, const std::vector<std::uint8_t>& data, int start, int end, int& tagStart,
               int& valueOffset, std::uint32_t& valueLength);

}  // namespace KernelApi
