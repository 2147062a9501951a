// The kernels wired into the kernel process. A kernel class joins here once
// its library is part of the build; until then its kernel id ends as an
// unsupported kernel.
#include "kernel_slot.h"
#include "process_k.h"

#if defined(ZU_ENTRY_WITH_MCL)
#include <kernel_mastercard/mcl.h>

namespace {

ProcessK* servicesOwner = nullptr;

ByteVector randomBytes(int count) { return servicesOwner != nullptr ? servicesOwner->xrnd(count) : ByteVector{}; }

int terminalIoctl(int type, const ByteVector& in, ByteVector& out) {
    return servicesOwner != nullptr ? servicesOwner->xioctl(type, in, out) : -1;
}

KernelServices services = {randomBytes, terminalIoctl};

// The Mastercard kernel, wired to the kernel process that owns it.
class MclSlot : public KernelSlot {
public:
    explicit MclSlot(ProcessK& owner) {
        servicesOwner = &owner;
        mcl_.services = &services;
        mcl_.database = &owner.database;
        mcl_.process = &owner;
        mcl_.selectedCombination = &owner.selected;
        mcl_.kernelState = &owner.state;
        mcl_.exchangeTrace = &owner.trace;
        mcl_.kernelId = 2;
    }
    ~MclSlot() override { mcl_.stopTimer(); }

    void start(Tag* act) override { mcl_.state_started_k2(act); }
    void dispatch(int state, Tag* signal) override { mcl_.dispatch(state, signal); }
    void reset() override { mcl_.reset(); }
    void clean(Tag* request) override { mcl_.Clean(request); }

private:
    Mcl mcl_;
};

}  // namespace
#endif

std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> makeKernelSlots(ProcessK& owner) {
    std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> slots;
#if defined(ZU_ENTRY_WITH_MCL)
    slots.emplace_back(2, std::unique_ptr<KernelSlot>(new MclSlot(owner)));
#else
    (void)owner;
#endif
    return slots;
}
