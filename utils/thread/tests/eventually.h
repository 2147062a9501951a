#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zu {
namespace thread {
namespace testing {

// Polls the condition for up to ten seconds: true once it holds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing
}  // namespace thread
}  // namespace zu
