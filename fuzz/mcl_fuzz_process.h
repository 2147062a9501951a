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
// does, with a fixed clock and a mag-stripe back-off that never sleeps, and
// resets it.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    mcl.localClock = [] { return std::time_t(1765700000); };
    mcl.sleeper = [](int) {};
    kernel_fuzz::wire(mcl, 2, process, db, state, trace, services);
}

// Wires a kernel as above and starts it with an empty activation, dropping
// what it posts to itself: the data a state needs are then put in the
// database by hand.
inline void wireAndStart(Mcl& mcl, QueueProcess& process, TagBase& db, int& state, Bytes& trace,
                         KernelServices& services) {
    wire(mcl, process, db, state, trace, services);
    mcl.state_started_k2(Tag::Create(std::string("\xFF\x70", 2), true));
    Tag* ignored = nullptr;
    while (process.pop(ignored)) {
    }
}

// Raw tag name of a number written as in the dictionary: tagName(0x9F02) is 9F 02.
inline std::string tagName(std::uint32_t n) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char b = char((n >> shift) & 0xFF);
        if (b != 0 || !out.empty()) out.push_back(b);
    }
    return out;
}

// The host's random bytes: always the count asked for, always the same.
inline Bytes fixedRandom(int n) { return Bytes(std::size_t(n), 0x5A); }

// The dictionary once, then the Mastercard kernel's map.
inline void selectMastercardTags() {
    static const bool ready = [] {
        TagInfoMap::InitializeKnownTags();
        return true;
    }();
    (void)ready;
    TagInfoMap::SelectKernel(2);
}

// Delivers the card's answers one by one while the kernel waits (a one-byte
// answer is a lost card with that level-1 code), each followed by what the
// kernel posted to itself; at most 16 answers.
inline void feedAnswers(Mcl& mcl, QueueProcess& process, int& state, const std::vector<Bytes>& answers) {
    std::size_t next = 0;
    for (int guard = 0; guard < 16 && state != 0 && next < answers.size(); ++guard) {
        const Bytes& a = answers[next++];
        if (a.size() == 1) {
            mcl.dispatch(state, Tag::Create(std::string("\xDF\x77", 2), a, true));
        } else {
            mcl.dispatch(state, Tag::Create(std::string("\xDF\x78", 2), a, true));
        }
        Tag* s = nullptr;
        while (state != 0 && process.pop(s)) mcl.dispatch(state, s);
    }
}

}  // namespace mcl_fuzz
