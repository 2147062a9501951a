// What the Mastercard kernel's fuzz targets put around the kernel: a manager
// without configuration, and a kernel process whose signals to the kernel
// queue up (the timer thread may post TIMEOUT too) while commands are counted.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_fuzz_process.h"
#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_fuzz {

typedef std::vector<std::uint8_t> Bytes;

using kernel_fuzz::fuzzManager;
using kernel_fuzz::noConfig;
using kernel_fuzz::QueueProcess;
using kernel_fuzz::sendNowhere;
using kernel_fuzz::splitAnswers;

// Wires a kernel to the fuzz process and database as the kernel process
// does, with a fixed clock, and resets it.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    mcl.localClock = [] { return std::time_t(1765700000); };
    kernel_fuzz::wire(mcl, 2, process, db, state, trace, services);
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
