// The kernels wired into the kernel process. A kernel class joins here once
// its library is part of the build; until then its kernel id ends as an
// unsupported kernel.
#include "kernel_slot.h"
#include "process_k.h"

#if defined(ZU_ENTRY_WITH_MCL)
#include <kernel_mastercard/mcl.h>

namespace {

// The Mastercard kernel's view of its owner process.
class MclSlot : public KernelSlot, public mcl_local::Process {
public:
    explicit MclSlot(ProcessK& owner) : owner_(owner) {
        services_.random = [this](int count) { return owner_.xrnd(count); };
        services_.ioctl = [this](int type, const mcl_local::Bytes& in, mcl_local::Bytes& out) {
            return owner_.xioctl(type, in, out);
        };
        mcl_.services = &services_;
        mcl_.database = &owner_.database;
        mcl_.process = this;
        mcl_.selectedCombination = &owner_.selected;
        mcl_.kernelState = &owner_.state;
        mcl_.exchangeTrace = &owner_.trace;
        mcl_.kernelId = 2;
    }
    ~MclSlot() override { mcl_.stopTimer(); }

    void start(Tag* act) override { mcl_.state_started_k2(act); }
    void dispatch(int state, Tag* signal) override { mcl_.dispatch(state, signal); }
    void reset() override { mcl_.reset(); }
    void clean(Tag* request) override { mcl_.Clean(request); }

    void Send(int destination, Tag* signal) override { owner_.Send(destination, signal); }
    Tag* GetCfg() override { return owner_.GetCfg(); }

private:
    ProcessK& owner_;
    mcl_local::KernelServices services_;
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
