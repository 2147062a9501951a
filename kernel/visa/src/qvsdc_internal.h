// What the Visa kernel's source files share beside the kernels' common
// database helpers: writes into the outcome objects, digits of track data
// and masked debug dumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace visa_detail {

typedef std::vector<std::uint8_t> Bytes;

using namespace kernel_common;

// Writes into an outcome object at its global slot; nothing when it is shorter.
inline void slotByte(TagBase* db, int slot, std::size_t pos, std::uint8_t value) {
    kernel_common::putSlotBits(db, slot, pos, value, 0xFF);
}
inline void slotNibble(TagBase* db, int slot, std::size_t pos, std::uint8_t highNibble) {
    kernel_common::putSlotBits(db, slot, pos, std::uint8_t(highNibble << 4), 0xF0);
}
inline void slotBits(TagBase* db, int slot, std::size_t pos, std::uint8_t bits) {
    kernel_common::putSlotBits(db, slot, pos, bits, bits);
}
inline std::uint8_t slotGet(TagBase* db, int slot, std::size_t pos) {
    Tag* t = db->Get(slot);
    return (t != nullptr && pos < t->value.size()) ? t->value[pos] : 0;
}

// A debug dump of card data, masked.
inline void debugMasked(const char* label, std::uint32_t name, const Bytes& value) {
    if (SpdDebugEnabled.load(std::memory_order_relaxed))
        lx2_debug_print_helper("%s %s", label, lx2_mask_value(tn(name), value).c_str());
}

}  // namespace visa_detail
