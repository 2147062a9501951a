// Helpers shared by the Mir kernel's source files: the kernels' database
// helpers, names of the objects the kernel keeps by name, and the bit
// writes of its own results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace mir_detail {

using namespace kernel_common;

// Names of the templates of the activation and the configuration, and of
// the POS entry mode the data record carries.
const std::string k9F39("\x9F\x39", 2);
const std::string kBF35("\xBF\x35", 2);
const std::string kBF36("\xBF\x36", 2);
const std::string k4F("\x4F", 1);

// The BCD digits of a value as a number; 0 when absent.
inline std::uint64_t numberOf(TagBase* db, std::uint32_t name) {
    const Tag* t = find(db, name);
    return t != nullptr ? t->ToNumber() : 0;
}
// Sets or clears bits of one byte; nothing when the object is absent or shorter.
inline void setBits(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t mask) {
    putBits(db, name, pos, mask, mask);
}
inline void clearBits(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t mask) {
    putBits(db, name, pos, 0x00, mask);
}
// TVR bit, byte numbered from 1 as the scheme writes it.
inline void setTvr(TagBase* db, int byte, std::uint8_t mask) { setBits(db, 0x95, std::size_t(byte - 1), mask); }
// DF8129 byte 4: the kernel's cardholder verification decision, a whole CVM code.
inline void setCvmCode(TagBase* db, std::uint8_t code) { putSlotBits(db, kSlotDF8129, ops::CVM, code, 0xFF); }
// Offline data authentication result (9F70) bit, byte numbered from 1.
inline void setOda(TagBase* db, int byte, std::uint8_t mask) { setBits(db, 0x9F70, std::size_t(byte - 1), mask); }

}  // namespace mir_detail
