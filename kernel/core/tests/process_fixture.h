// Test doubles of the process manager: five slots, Send wraps the tag in a
// signal and pushes it; a recording process that keeps what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_core/process.h"

// True once the condition holds, looked at again at once (the races these
// tests set up need the looker back quickly) within a generous bound.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

class RecordingProcess : public Process {
public:
    using Process::Process;
    ~RecordingProcess() override { Process::Done(); }

    void OnSignal(SignalPtr& signal) override {
        {
            std::lock_guard<std::mutex> lock(m);
            received.push_back(signal);
        }
        cv.notify_all();
    }

    // Waits (generously) until n signals arrived; true when they did.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return received.size() >= n; });
    }

    std::vector<SignalPtr> snapshot() {
        std::lock_guard<std::mutex> lock(m);
        return received;
    }

    // Waits (boundedly) until the worker sleeps on its empty queue.
    bool waitAsleep() {
        return waitUntil([this] {
            std::lock_guard<std::mutex> lock(queueMutex);
            return idleFlag && !running;
        });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<SignalPtr> received;
};

struct TestManager {
    static Process* slots[5];
    static Tag* root;

    static Tag** GetCfg() { return &root; }
    static void Send(int destination, int source, Tag* data) {
        if (destination >= 0 && destination < 5 && slots[destination] != nullptr)
            slots[destination]->Push(Signal::Create(source, data));
    }
    static void ReturnOutcome(Tag*) {}
    static int GetMessageHoldTime() { return 19; }
    static TagBase* GetKernelDatabase() { return nullptr; }

    static _PROCESS_MANAGER_INTERFACE* pmi() {
        static _PROCESS_MANAGER_INTERFACE record = {&GetCfg, &Send, &ReturnOutcome, &GetMessageHoldTime,
                                                    &GetKernelDatabase};
        return &record;
    }
    static void clear() {
        for (auto& s : slots) s = nullptr;
        root = nullptr;
    }
};

inline Process* TestManager::slots[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
inline Tag* TestManager::root = nullptr;
