// What the kernels' fuzz targets put around a kernel: a manager with the
// configuration tree a target sets (none by default), a kernel process whose signals to the kernel queue up (the
// timer thread may post TIMEOUT too) while commands are counted, and the
// input split into the card's answers.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/process.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_info.h"

namespace kernel_fuzz {

typedef std::vector<std::uint8_t> Bytes;

inline Tag** noConfig() {
    static Tag* none = nullptr;
    return &none;
}
// The configuration tree the manager hands out, e.g. one with CA keys.
inline Tag*& configuration() {
    static Tag* config = nullptr;
    return config;
}
inline Tag** currentConfig() { return &configuration(); }
inline void sendNowhere(int, int, Tag*) {}
inline _PROCESS_MANAGER_INTERFACE* fuzzManager() {
    static _PROCESS_MANAGER_INTERFACE m{currentConfig, sendNowhere, nullptr, nullptr, nullptr};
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
// does, and resets it.
inline void wire(KernelBase& kernel, std::uint8_t kernelId, Process& process, TagBase& db, int& state, Bytes& trace,
                 KernelServices& services) {
    kernel.services = &services;
    kernel.database = &db;
    kernel.process = &process;
    kernel.kernelState = &state;
    kernel.exchangeTrace = &trace;
    kernel.kernelId = kernelId;
    kernel.reset();
}

// Random bytes from a counter, so every run of an input is the same.
inline Bytes countingRandom(int n) {
    static std::uint8_t seed = 1;
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(seed++);
    return out;
}

// The dictionary once, then the map of a kernel.
inline void selectKernelTags(int kernelId) {
    static const bool ready = [] {
        TagInfoMap::InitializeKnownTags();
        return true;
    }();
    (void)ready;
    TagInfoMap::SelectKernel(kernelId);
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

// Feeds the card's answers from `next` on to a kernel until it ends: first
// every signal it posted to itself, then the next answer as an R-APDU (an
// empty answer: the card is lost). Bounded, so no input loops for ever.
inline void answerUntilEnd(KernelBase& kernel, int& state, QueueProcess& process, const std::vector<Bytes>& answers,
                           std::size_t next = 0) {
    for (int guard = 0; guard < 64; ++guard) {
        Tag* s = nullptr;
        while (state != 0 && process.pop(s)) kernel.dispatch(state, s);
        if (state == 0 || next >= answers.size()) break;
        const Bytes& answer = answers[next++];
        kernel.dispatch(state, answer.empty() ? Tag::CreateL1RSP(0x01) : Tag::Create(std::string("\xDF\x78", 2), answer, true));
    }
}

}  // namespace kernel_fuzz
