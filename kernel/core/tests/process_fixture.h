// Test doubles of the process manager: five slots, Send wraps the tag in a
// signal and pushes it; a recording process that keeps what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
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

// A Stop run on a thread of its own and waited for a bounded time: a stop
// whose drain is never reported fails its test instead of hanging it. The
// report is then made for it, so that the stopping thread always ends.
class BoundedStop {
public:
    explicit BoundedStop(Process& p) : process_(p), thread_([this] {
        process_.Stop();
        done_.set_value();
    }) {}
    ~BoundedStop() { returned(); }
    BoundedStop(const BoundedStop&) = delete;
    BoundedStop& operator=(const BoundedStop&) = delete;

    // True when the stop returned within the bound (the first call waits).
    bool returned(std::chrono::seconds bound = std::chrono::seconds(20)) {
        if (!thread_.joinable()) return returnedInTime_;
        returnedInTime_ = finished_.wait_for(bound) == std::future_status::ready;
        if (!returnedInTime_) process_.notifyProcessingCompleted();
        thread_.join();
        return returnedInTime_;
    }

private:
    Process& process_;
    std::promise<void> done_;
    std::future<void> finished_ = done_.get_future();
    bool returnedInTime_ = false;
    std::thread thread_;
};

// Stops the process; false when the stop did not return within the bound.
inline bool stopsWithin(Process& p, std::chrono::seconds bound = std::chrono::seconds(20)) {
    BoundedStop stop(p);
    return stop.returned(bound);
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
