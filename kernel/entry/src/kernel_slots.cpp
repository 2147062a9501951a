// The kernels wired into the kernel process. A kernel class joins here once
// its library is part of the build (its ZU_ENTRY_WITH_* definition comes from
// this folder's CMakeLists.txt); until then its kernel id ends as an
// unsupported kernel.
#include "kernel_slot.h"
#include "process_k.h"
#include "process_manager.h"

#if defined(ZU_ENTRY_WITH_MCL)
#include <kernel_mastercard/mcl.h>
#endif
#if defined(ZU_ENTRY_WITH_MIR)
#include <kernel_mir/mir.h>
#endif
#if defined(ZU_ENTRY_WITH_EMV)
#include <kernel_contact/emv.h>
#endif
#if defined(ZU_ENTRY_WITH_VISA)
#include <kernel_visa/qvsdc.h>
#endif
#if defined(ZU_ENTRY_WITH_GMT)
#include <kernel_gemalto/gemalto.h>
#endif
#if defined(ZU_ENTRY_WITH_UPAY)
#include <kernel_unionpay/union_pay.h>
#endif
#if defined(ZU_ENTRY_WITH_JCB)
#include <kernel_jcb/jcb.h>
#endif

namespace {

// The services every kernel reaches through its process: random bytes and the
// host's ioctl.
KernelServices services = {ProcessK::xrnd, ProcessK::xioctl};

// Wires the fields every KernelBase reads to the kernel process that owns it.
void wire(KernelBase& kernel, ProcessK& owner, std::uint8_t kernelId) {
    kernel.services = &services;
    kernel.database = &owner.database;
    kernel.process = &owner;
    kernel.selectedCombination = &owner.selected;
    kernel.kernelState = &owner.state;
    kernel.exchangeTrace = &owner.trace;
    kernel.kernelId = kernelId;
}

#if defined(ZU_ENTRY_WITH_MCL)
// The Mastercard kernel: the only one with a torn-transaction clean-up.
class MclSlot : public KernelSlot {
public:
    explicit MclSlot(ProcessK& owner) { wire(mcl_, owner, 2); }
    ~MclSlot() override {
        entry::unloading("Mcl");
        mcl_.stopTimer();
    }

    void start(Tag* act) override { mcl_.state_started_k2(act); }
    void dispatch(int state, Tag* signal) override { mcl_.dispatch(state, signal); }
    void reset() override { mcl_.reset(); }
    KernelBase* object() override { return &mcl_; }
    void clean(Tag* request) override { mcl_.Clean(request); }

private:
    Mcl mcl_;
};
#endif

#if defined(ZU_ENTRY_WITH_MIR)
// The Mir kernel. Nothing here finds a lost card again, so a Mir card lost
// mid-transaction ends the transaction at once.
class MirSlot : public KernelSlot {
public:
    explicit MirSlot(ProcessK& owner) { wire(mir_, owner, 253); }
    ~MirSlot() override {
        entry::unloading("Mir");
        mir_.stopTimer();
    }

    void start(Tag* act) override { mir_.state_started_mir(act); }
    void dispatch(int state, Tag* signal) override { mir_.dispatch(state, signal); }
    void reset() override { mir_.reset(); }
    KernelBase* object() override { return &mir_; }

private:
    Mir mir_;
};
#endif

#if defined(ZU_ENTRY_WITH_EMV)
// The EMV contact kernel.
class EmvSlot : public KernelSlot {
public:
    explicit EmvSlot(ProcessK& owner) { wire(emv_, owner, 254); }
    ~EmvSlot() override {
        entry::unloading("Emv");
        emv_.stopTimer();
    }

    void start(Tag* act) override { emv_.state_ct_started(act); }
    void dispatch(int state, Tag* signal) override { emv_.dispatch(state, signal); }
    void reset() override { emv_.reset(); }
    KernelBase* object() override { return &emv_; }

private:
    Emv emv_;
};
#endif

#if defined(ZU_ENTRY_WITH_VISA)
// The Visa kernel: it reads the terminal category the process takes from the
// combination, and runs the issuer update of a second tap.
class QvsdcSlot : public KernelSlot {
public:
    explicit QvsdcSlot(ProcessK& owner) {
        wire(qvsdc_, owner, 3);
        qvsdc_.m_terminal_category = &owner.terminalCategory;
    }
    ~QvsdcSlot() override { entry::unloading("Qvsdc"); }

    void start(Tag* act) override {
        Tag* request = act != nullptr ? act->Find(std::string("\xBF\x36", 2)) : nullptr;
        if (request != nullptr && request->IsPresent(std::string("\x9F\x46", 2))) {
            qvsdc_.k3issuer_update_processing(act);
        } else {
            qvsdc_.state_started_k3(act);
        }
    }
    void dispatch(int state, Tag* signal) override { qvsdc_.dispatch(state, signal); }
    void reset() override { qvsdc_.reset(); }
    KernelBase* object() override { return &qvsdc_; }

private:
    Qvsdc qvsdc_;
};
#endif

#if defined(ZU_ENTRY_WITH_GMT)
// The Gemalto kernel: payments, data retrieval and update, the second tap.
class GmtSlot : public KernelSlot {
public:
    explicit GmtSlot(ProcessK& owner) { wire(gmt_, owner, 252); }
    ~GmtSlot() override {
        entry::unloading("Gemalto");
        gmt_.stopTimer();
    }

    void start(Tag* act) override { gmt_.state_started_gemalto(act); }
    void dispatch(int state, Tag* signal) override { gmt_.dispatch(state, signal); }
    void reset() override { gmt_.reset(); }
    KernelBase* object() override { return &gmt_; }

private:
    Gemalto gmt_;
};
#endif

#if defined(ZU_ENTRY_WITH_UPAY)
// The UnionPay kernel. Its reset runs between transactions like every
// other's, so no signed data of one transaction reaches the next.
class UpaySlot : public KernelSlot {
public:
    explicit UpaySlot(ProcessK& owner) { wire(upay_, owner, 7); }
    ~UpaySlot() override {
        entry::unloading("UnionPay");
        upay_.stopTimer();
    }

    void start(Tag* act) override { upay_.state_started_upay(act); }
    void dispatch(int state, Tag* signal) override { upay_.dispatch(state, signal); }
    void reset() override { upay_.reset(); }
    KernelBase* object() override { return &upay_; }

private:
    UnionPay upay_;
};
#endif

#if defined(ZU_ENTRY_WITH_JCB)
// The JCB kernel: held, wired and reset like the others, but no kernel id
// starts it and no signal reaches it.
class JcbSlot : public KernelSlot {
public:
    explicit JcbSlot(ProcessK& owner) { wire(jcb_, owner, 5); }
    ~JcbSlot() override {
        entry::unloading("Jcb");
        jcb_.stopTimer();
    }

    void start(Tag*) override {}
    void dispatch(int, Tag*) override {}
    void reset() override { jcb_.reset(); }
    bool startable() const override { return false; }
    KernelBase* object() override { return &jcb_; }

private:
    Jcb jcb_;
};
#endif

}  // namespace

std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> makeKernelSlots(ProcessK& owner) {
    std::vector<std::pair<std::uint8_t, std::unique_ptr<KernelSlot>>> slots;
#if defined(ZU_ENTRY_WITH_MCL)
    slots.emplace_back(2, std::unique_ptr<KernelSlot>(new MclSlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_VISA)
    slots.emplace_back(3, std::unique_ptr<KernelSlot>(new QvsdcSlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_MIR)
    slots.emplace_back(253, std::unique_ptr<KernelSlot>(new MirSlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_EMV)
    slots.emplace_back(254, std::unique_ptr<KernelSlot>(new EmvSlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_GMT)
    slots.emplace_back(252, std::unique_ptr<KernelSlot>(new GmtSlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_UPAY)
    slots.emplace_back(7, std::unique_ptr<KernelSlot>(new UpaySlot(owner)));
#endif
#if defined(ZU_ENTRY_WITH_JCB)
    slots.emplace_back(5, std::unique_ptr<KernelSlot>(new JcbSlot(owner)));
#endif
    return slots;
}
