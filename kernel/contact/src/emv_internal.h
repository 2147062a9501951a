// Helpers of the contact kernel's source files: the kernels' shared database
// reads and writes, and the few contact-specific shortcuts (TVR, TSI, the
// outcome objects by slot).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_common/action_analysis.h"
#include "kernel_common/certificates.h"
#include "kernel_common/database.h"
#include "kernel_contact/emv.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace emv_detail {

typedef std::vector<std::uint8_t> Bytes;

using namespace kernel_common;

// TVR 95 and TSI 9B, byte n numbered from 1 as the EMV tables number them.
inline void tvr(TagBase* db, int byte, std::uint8_t mask) { putBits(db, 0x95, std::size_t(byte - 1), mask, mask); }
inline void tsi(TagBase* db, int byte, std::uint8_t mask) { putBits(db, 0x9B, std::size_t(byte - 1), mask, mask); }
inline bool tvrSet(TagBase* db, int byte, std::uint8_t mask) { return bitSet(db, 0x95, std::size_t(byte - 1), mask); }

// High nibble of byte n (from 1) of an outcome object at its slot.
inline void putHighNibble(TagBase* db, int slot, int byte, std::uint8_t nibble) {
    putSlotBits(db, slot, std::size_t(byte - 1), std::uint8_t(nibble << 4), 0xF0);
}
inline void putSlotByte(TagBase* db, int slot, int byte, std::uint8_t value) {
    putSlotBits(db, slot, std::size_t(byte - 1), value, 0xFF);
}
inline void setSlotBits(TagBase* db, int slot, int byte, std::uint8_t mask) {
    putSlotBits(db, slot, std::size_t(byte - 1), mask, mask);
}

// SW1 SW2 of an answer of at least two bytes, else 0.
inline std::uint16_t statusWord(const Bytes& r) {
    return r.size() < 2 ? 0 : std::uint16_t((r[r.size() - 2] << 8) | r[r.size() - 1]);
}

// The value of a BCD amount (digits as one number; F nibbles end it).
inline std::uint64_t bcdValue(const Bytes& v) {
    std::uint64_t n = 0;
    for (std::uint8_t b : v) {
        for (int shift = 4; shift >= 0; shift -= 4) {
            const int digit = (b >> shift) & 0x0F;
            if (digit > 9) return n;
            n = n * 10 + std::uint64_t(digit);
        }
    }
    return n;
}

// Big-endian unsigned number of up to 4 bytes; 0 for longer values.
inline std::uint32_t binaryValue(const Bytes& v) {
    if (v.size() > 4) return 0;
    std::uint32_t n = 0;
    for (std::uint8_t b : v) n = (n << 8) | b;
    return n;
}

// Default action analysis, for an offline-only terminal and for a host that
// gave no answer: an AAC when the TVR hits TAC-Default or IAC-Default, or,
// without IAC-Default, when any TVR bit is set.
inline bool defaultAnalysisAsksAac(TagBase* db) {
    const Bytes iacDefault = valueOf(db, 0x9F0D);
    LX2_DEBUG(iacDefault.empty() ? "TAA.14\n" : "TAA.16\n");
    const bool aac = kernel_common::tvrHitsOrAnySet(valueOf(db, 0x95), valueOf(db, 0xDF8120), iacDefault);
    LX2_DEBUG(aac ? "TAA.17\n" : iacDefault.empty() ? "TAA.15\n" : "TAA.18\n");
    return aac;
}

// Which of the kernel's routines recovers a key: each writes its own lines.
enum class Recovery { BothKeys, IccKey, PinKey };
// The kernel's recovery rules, with the lines of that routine.
kernel_common::RecoveryRules recoveryRules(Emv& kernel, Recovery which);

}  // namespace emv_detail
