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

// SIGUSR2's handler while it lives (without SA_RESTART, so a wait it
// interrupts ends with EINTR); the previous one is back afterwards.
class usr2_handler {
public:
    explicit usr2_handler(void (*handler)(int)) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        installed_ = sigaction(SIGUSR2, &sa, &saved_) == 0;
    }
    ~usr2_handler() {
        if (installed_) sigaction(SIGUSR2, &saved_, nullptr);
    }
    usr2_handler(const usr2_handler&) = delete;
    usr2_handler& operator=(const usr2_handler&) = delete;

    bool installed() const { return installed_; }

private:
    struct sigaction saved_ {};
    bool installed_ = false;
};

// Interrupts one thread with a harmless signal every 2 ms (a handler that
// does nothing) until destroyed, or for `cap` at most, so a wait that
// restarts after every signal still ends, late.
class signal_storm {
public:
    explicit signal_storm(pthread_t target, std::chrono::seconds cap = std::chrono::seconds(15)) {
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
    }
    signal_storm(const signal_storm&) = delete;
    signal_storm& operator=(const signal_storm&) = delete;

    int sent() const { return sent_; }

private:
    usr2_handler handler_{[](int) {}};  // before the thread that signals, gone after it
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace testutil
