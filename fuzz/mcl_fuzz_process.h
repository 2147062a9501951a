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

#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_fuzz {

typedef std::vector<std::uint8_t> Bytes;

inline Tag** noConfig() {
    static Tag* none = nullptr;
    return &none;
}
inline void sendNowhere(int, int, Tag*) {}
inline _PROCESS_MANAGER_INTERFACE* fuzzManager() {
    static _PROCESS_MANAGER_INTERFACE m{noConfig, sendNowhere, nullptr, nullptr, nullptr};
    return &m;
}

class QueueProcess : public Process {
public:
    QueueProcess() : Process(PROCESS_K, fuzzManager()) {}
    void Send(int destination, Tag* signal) override {
        std::lock_guard<std::mutex> lock(m);
        if (destination == 2) toKernel.push_back(signal);
        if (destination == 0) ++commands;
    }
    bool pop(Tag*& out) {
        std::lock_guard<std::mutex> lock(m);
        if (toKernel.empty()) return false;
        out = toKernel.front();
        toKernel.pop_front();
        return true;
    }
    std::mutex m;
    std::deque<Tag*> toKernel;
    int commands = 0;
};

// Wires a kernel to the fuzz process and database as the kernel process
// does, with a fixed clock and a mag-stripe back-off that never sleeps, and
// resets it.
inline void wire(Mcl& mcl, Process& process, TagBase& db, int& state, Bytes& trace, KernelServices& services) {
    mcl.services = &services;
    mcl.database = &db;
    mcl.process = &process;
    mcl.kernelState = &state;
    mcl.exchangeTrace = &trace;
    mcl.kernelId = 2;
    mcl.localClock = [] { return std::time_t(1765700000); };
    mcl.sleeper = [](int) {};
    mcl.reset();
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

// The input from offset `from` split at FF FF into the card's answers.
inline std::vector<Bytes> splitAnswers(const std::uint8_t* data, std::size_t size, std::size_t from) {
    std::vector<Bytes> answers(1);
    for (std::size_t i = from; i < size; ++i) {
        if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFF) {
            answers.emplace_back();
            ++i;
        } else {
            answers.back().push_back(data[i]);
        }
    }
    return answers;
}

}  // namespace mcl_fuzz
