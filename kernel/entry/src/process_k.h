#pragma once
// Process K: owns the kernel database and the kernel objects, loads the
// selected combination's kernel configuration on activation, starts the
// kernel chosen by kernel id and hands it every later signal. It traces the
// signals it receives and decides the contactless LED and beep.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <kernel_core/process.h>
#include <kernel_core/tag_base.h>

#include "kernel_slot.h"

class KernelBase;

class ProcessK : public Process {
public:
    typedef std::vector<std::uint8_t> Bytes;

    ProcessK(int id, _PROCESS_MANAGER_INTERFACE* manager);
    ~ProcessK() override;
    void OnSignal(SignalPtr& signal) override;
    void Send(int slot, Tag* tag) override;
    void Start() override;
    void Reset() override;

    int state_started(Tag* act);
    // Stores the exchange trace as DF0B and returns the database.
    TagBase* GetKernelDataBase();
    // The database export "!" (with DF0B), under the process's lock.
    Tag* ExportDatabase();

    // The kernels' services: they reach the host through the terminal
    // table alone, so no kernel needs the process object for them.
    static Bytes xrnd(int n);
    static int xioctl(int type, const Bytes& in, Bytes& out);

    // Kernel ids that start a kernel in this build.
    std::vector<std::uint8_t> liveKernelIds() const;
    // Kernel ids of every kernel object held, in the order they were built.
    std::vector<std::uint8_t> heldKernelIds() const;
    // A kernel object the process holds, whether or not an id starts it;
    // null when this build has none for the id.
    KernelBase* heldKernel(std::uint8_t id);

    Bytes trace;
    Tag* selected = nullptr;
    TagBase database;
    std::uint8_t kernelId = 0;
    std::uint8_t beepDone = 0;
    std::uint16_t terminalCategory = 0;

private:
    KernelSlot* kernel(std::uint8_t id);
    void endUnsupported();

    std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> kernels_;
    std::recursive_mutex mutex_;
};
