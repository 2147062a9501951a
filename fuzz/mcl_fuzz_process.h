// What the Mastercard kernel's fuzz targets put around the kernel: the
// kernels' fuzz process, and the Mastercard kernel wired to it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_fuzz_process.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_fuzz {

typedef std::vector<std::uint8_t> Bytes;

using kernel_fuzz::fuzzManager;
using kernel_fuzz::QueueProcess;
using kernel_fuzz::splitAnswers;

// Wires a kernel to the fuzz process and database as the kernel process
// does, with a fixed clock, and resets it.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    mcl.localClock = [] { return std::time_t(1765700000); };
    kernel_fuzz::wire(mcl, process, db, state, trace, services, 2);
}

// The dictionary once, then the Mastercard kernel's map.
inline void selectMastercardTags() { kernel_fuzz::selectKernelTags(2); }

}  // namespace mcl_fuzz
