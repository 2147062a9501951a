// What the Mastercard kernel's fuzz targets put around the kernel: the
// kernels' fuzz process, wired to an Mcl object.
#pragma once

#include <ctime>

#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_fuzz_process.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_fuzz {

using kernel_fuzz::Bytes;
using kernel_fuzz::QueueProcess;
using kernel_fuzz::splitAnswers;

// Wires a kernel to the fuzz process and database as the kernel process
// does, with a fixed clock, and resets it.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    mcl.services = &services;
    mcl.database = &db;
    mcl.process = &process;
    mcl.kernelState = &state;
    mcl.exchangeTrace = &trace;
    mcl.kernelId = 2;
    mcl.localClock = [] { return std::time_t(1765700000); };
    mcl.reset();
}

// The dictionary once, then the Mastercard kernel's map.
inline void selectMastercardTags() {
    static const bool ready = [] {
        TagInfoMap::InitializeKnownTags();
        return true;
    }();
    (void)ready;
    TagInfoMap::SelectKernel(2);
}

}  // namespace mcl_fuzz
