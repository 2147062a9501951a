// Small helpers shared by the driver's tests.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "card_sim.h"

namespace testutil {

// Appends TCK: the XOR of every byte from T0 on.
inline cardsim::bytes with_tck(cardsim::bytes atr) {
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// Interrupts one thread with a harmless signal every 2 ms (a handler that
// does nothing, without SA_RESTART) until destroyed, or for `cap` at most, so
// a wait that restarts after every signal still ends, late.
class signal_storm {
public:
    explicit signal_storm(pthread_t target, std::chrono::seconds cap = std::chrono::seconds(15)) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR2, &sa, &saved_);
        thread_ = std::thread([this, target, cap] {
            const auto end = std::chrono::steady_clock::now() + cap;
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                pthread_kill(target, SIGUSR2);
                ++sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~signal_storm() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR2, &saved_, nullptr);
    }
    signal_storm(const signal_storm&) = delete;
    signal_storm& operator=(const signal_storm&) = delete;

    int sent() const { return sent_; }

private:
    struct sigaction saved_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace testutil
