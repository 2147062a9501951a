#pragma once
// One payment kernel as the kernel process drives it. Each kernel class is
// wired in through its own slot; a kernel id without a slot ends as an
// unsupported kernel.
#include <cstdint>
#include <memory>
#include <vector>

#include <kernel_core/tag.h>

class TagBase;
class ProcessK;
class KernelBase;

class KernelSlot {
public:
    virtual ~KernelSlot() = default;
    // Starts a transaction with the activation signal.
    virtual void start(Tag* act) = 0;
    virtual void dispatch(int state, Tag* signal) = 0;
    virtual void reset() = 0;
    // Torn-transaction clean-up for a clean request (Mastercard only).
    virtual void clean(Tag*) {}
    // False for a kernel the process holds and resets but starts for no
    // kernel id.
    virtual bool startable() const { return true; }
    // The kernel object, where the process needs more than the calls above.
    virtual KernelBase* object() = 0;
};

// The kernels built into this library, wired to the kernel process; ids
// not in the list end as unsupported.
std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> makeKernelSlots(ProcessK& owner);
