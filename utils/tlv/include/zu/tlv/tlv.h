// BER-TLV elements: parsing one level of a byte string into a list, and the
// size rules of names and lengths.
#ifndef ZU_TLV_TLV_H
#define ZU_TLV_TLV_H

#include <cstdint>
#include <vector>

#include "zu/tlv/tag.h"
#include "zu/tlv/tags.h"
#include "zu_tlv_export.h"

namespace zu::tlv {

// The top-level elements of the bytes, in order. Never reads past the end:
// an element cut short by the end of the input (in its name, length or value)
// is dropped, and so is a name longer than four bytes with all that follows;
// the elements before it are kept. Parsing also stops at a 0x00 first byte.
ZU_TLV_EXPORT Tags parse(const std::vector<std::uint8_t>& bytes);

// Bytes of a name: counted from its highest non-zero byte (1 for name 0).
ZU_TLV_EXPORT unsigned tagNameLen(std::uint32_t name);
// Bytes of a length field: 1 up to 127, 2 up to 255, 3 from 256.
ZU_TLV_EXPORT unsigned tagLenghtLen(int length);
// The constructed bit (0x20) of the name's first byte.
ZU_TLV_EXPORT bool tagHasChilds(std::uint32_t name);

}  // namespace zu::tlv

#endif
