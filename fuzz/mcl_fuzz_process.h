// The Mastercard kernel in the kernels' fuzz scaffold (kernel_fuzz_process.h),
// with its clock held still.
#pragma once

#include <ctime>

#include "kernel_fuzz_process.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_fuzz {

using kernel_fuzz::Bytes;
using kernel_fuzz::QueueProcess;
using kernel_fuzz::splitAnswers;

// Wires a Mastercard kernel to the fuzz process with a fixed clock.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    kernel_fuzz::wire(mcl, 2, process, db, state, trace, services);
    mcl.localClock = [] { return std::time_t(1765700000); };
}

// The dictionary once, then the Mastercard kernel's map.
inline void selectMastercardTags() { kernel_fuzz::selectTags(2); }

}  // namespace mcl_fuzz
