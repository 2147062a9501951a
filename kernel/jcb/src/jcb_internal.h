// What the JCB kernel's source files share: tag names by number, byte
// helpers that never go past a value's end, and the bits the kernel tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace jcb_detail {

using namespace kernel_common;

// The high nibble of a byte, the low one kept.
inline void putHigh(Tag* t, std::size_t pos, std::uint8_t nibble) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = std::uint8_t((nibble << 4) | (t->value[pos] & 0x0F));
}
inline void putByte(Tag* t, std::size_t pos, std::uint8_t v) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = v;
}
inline void orByte(Tag* t, std::size_t pos, std::uint8_t bits) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] |= bits;
}
// Sets bits of one byte of an object; nothing when it is absent or shorter.
inline void setBits(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t bits) {
    putBits(db, name, pos, bits, bits);
}

// The cryptogram classes of 9F27.
constexpr std::uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;
constexpr std::uint8_t kCdaBit = 0x10;

// DF8103 byte 1: combination options of the reader.
constexpr std::uint8_t kOptLegacy = 0x01, kOptEmv = 0x02, kOptMagStripe = 0x04, kOptRandom = 0x08,
                       kOptExceptionFile = 0x10, kOptCda = 0x20, kOptOneUnit = 0x40;

}  // namespace jcb_detail
