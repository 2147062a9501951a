#pragma once
// Installs a sync-point observer for one scope, and runs calls that may
// never return.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "zu/thread/sync_point.h"

namespace zu {
namespace thread {
namespace testing {

class Observe {
public:
    explicit Observe(SyncObserver observer) : observer_(std::move(observer)) { setSyncObserver(&observer_); }
    ~Observe() { setSyncObserver(nullptr); }
    Observe(const Observe&) = delete;
    Observe& operator=(const Observe&) = delete;

private:
    SyncObserver observer_;
};

// Runs the call on a thread of its own and expects it to return. A call
// that never returns leaves threads that nothing can end: the test program
// stops there.
inline void expectReturns(std::function<void()> call) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([call = std::move(call), done] {
        call();
        *done = true;
    }).detach();
    if (eventually([&] { return done->load(); })) return;
    ADD_FAILURE() << "the call has not returned: a deadlock";
    std::_Exit(1);
}

}  // namespace testing
}  // namespace thread
}  // namespace zu
