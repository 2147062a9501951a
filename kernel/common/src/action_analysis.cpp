/*
 * Tests the Terminal Verification Results against a terminal action code and an issuer action code
 * byte by byte, counting the missing bytes of a shorter code as zero.
 */
#include "kernel_common/action_analysis.h"

#include <algorithm>

namespace kernel_common {

bool tvrHits(const Bytes& tvr, const Bytes& terminalCode, const Bytes& issuerCode) {
    for (std::size_t i = 0; i < tvr.size(); ++i) {
        const std::uint8_t codes = std::uint8_t((i < terminalCode.size() ? terminalCode[i] : 0) |
                                                (i < issuerCode.size() ? issuerCode[i] : 0));
        if ((tvr[i] & codes) != 0) return true;
    }
    return false;
}

// Without an issuer code, any set TVR bit is a hit and the terminal code is ignored.
bool tvrHitsOrAnySet(const Bytes& tvr, const Bytes& terminalCode, const Bytes& issuerCode) {
    if (issuerCode.empty()) return std::any_of(tvr.begin(), tvr.end(), [](std::uint8_t b) { return b != 0; });
    return tvrHits(tvr, terminalCode, issuerCode);
}

}  // namespace kernel_common
