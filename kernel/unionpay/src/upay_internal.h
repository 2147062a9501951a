// What the UnionPay kernel's source files share: tag names the kernel's map
// has no row for, and byte reads of the kernel database that never go past
// a value's end.
#pragma once

#include <cstdint>
#include <string>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_index.h"

namespace upay_detail {

using namespace kernel_common;

namespace slot = tag_index::upay;

namespace name {
inline const std::string k70("\x70", 1);
inline const std::string k77("\x77", 1);
inline const std::string k80("\x80", 1);
inline const std::string k84("\x84", 1);
inline const std::string kA5("\xA5", 1);
inline const std::string kBF0C("\xBF\x0C", 2);
inline const std::string kBF35("\xBF\x35", 2);
inline const std::string kBF36("\xBF\x36", 2);
inline const std::string kDF14("\xDF\x14", 2);
inline const std::string kFF0F("\xFF\x0F", 2);
inline const std::string kFF8105("\xFF\x81\x05", 3);
inline const std::string k9F39("\x9F\x39", 2);
inline const std::string k9F41("\x9F\x41", 2);
inline const std::string k9F66("\x9F\x66", 2);
}  // namespace name

// The high nibble of a byte, the low one kept.
inline void putHigh(Tag* t, std::size_t pos, std::uint8_t nibble) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = std::uint8_t((nibble << 4) | (t->value[pos] & 0x0F));
}
inline void putByte(Tag* t, std::size_t pos, std::uint8_t v) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = v;
}

// The cryptogram type: 9F27 with its low six bits cleared.
constexpr std::uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;

// Bits of the terminal (9F66) and card (9F6C) transaction qualifiers, byte 1.
constexpr std::uint8_t kTtqContactChip = 0x10, kTtqOfflineOnly = 0x08, kTtqOnlinePin = 0x04, kTtqSignature = 0x02;
constexpr std::uint8_t kCtqOnlinePin = 0x80, kCtqSignature = 0x40, kCtqOnlineIfOdaFails = 0x20,
                       kCtqSwitchIfOdaFails = 0x10, kCtqOnlineIfExpired = 0x08;

}  // namespace upay_detail
