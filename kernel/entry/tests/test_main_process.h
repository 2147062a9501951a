#pragma once
// A small main process for the tests: it routes a payment request to
// selection, activates the kernel with the selected candidate (or passes an
// activation the test made straight to the kernel), asks selection for the
// next candidate when the kernel restarts at C, and returns the first other
// outcome to the waiting caller; STOP ends the transaction from any state.
#include <atomic>
#include <vector>

#include <kernel_core/process.h>

class TestMainProcess : public Process {
public:
    TestMainProcess();
    ~TestMainProcess() override;
    void OnSignal(SignalPtr& signal) override;
    void Start() override;

    // What selection reported with status 1 (the selected candidate), if any.
    std::atomic<int> activations{0};
    Tag* request = nullptr;
    Tag* selection = nullptr;
};
