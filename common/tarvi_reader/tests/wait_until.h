#pragma once
// Waiting in a test for a condition, bounded, never for a fixed time.

#include <chrono>
#include <thread>

namespace zu {
namespace tq {
namespace testing {

// True once the condition holds, looked at every 10 ms within the bound.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

}  // namespace testing
}  // namespace tq
}  // namespace zu
