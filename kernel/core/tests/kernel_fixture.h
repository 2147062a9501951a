// A kernel process double: wires a kernel like the entry point does and
// calls dispatch on its worker for every signal.
#pragma once

#include "kernel_core/kernel_base.h"
#include "process_fixture.h"

class TestKProcess : public RecordingProcess {
public:
    TestKProcess(_PROCESS_MANAGER_INTERFACE* mgr) : RecordingProcess(PROCESS_K, mgr) {}
    ~TestKProcess() override { Process::Done(); }

    void wire(KernelBase& k, std::uint8_t id) {
        kernel = &k;
        k.services = &services;
        k.database = &db;
        k.process = this;
        k.selectedCombination = &combination;
        k.kernelState = &state;
        k.exchangeTrace = &trace;
        k.kernelId = id;
        db.Clear();
    }

    void OnSignal(SignalPtr& signal) override {
        RecordingProcess::OnSignal(signal);
        if (kernel) kernel->dispatch(state, signal->GetArgs());
    }

    KernelBase* kernel = nullptr;
    KernelServices services = {nullptr, nullptr};
    TagBase db;
    Tag* combination = nullptr;
    ByteVector trace;
};
