// How terminal action analysis weighs the Terminal Verification Results
// against the terminal's and the issuer's action codes (denial, online,
// default), the same in every kernel; which step runs and what it decides
// stay with the kernel.
#pragma once

#include <cstdint>
#include <vector>

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// Some bit of the TVR is set in the terminal's or the issuer's code too;
// bytes a code lacks (an absent code) count as zeros.
bool tvrHits(const Bytes& tvr, const Bytes& terminalCode, const Bytes& issuerCode);

// The online and default steps: as tvrHits, but without the issuer's code
// (absent or empty) any TVR bit set counts.
bool tvrHitsOrAnySet(const Bytes& tvr, const Bytes& terminalCode, const Bytes& issuerCode);

}  // namespace kernel_common
