// The kernel process stand-in around one Qvsdc object (the kernels' shared
// harness): it takes the terminal category from the activation's POI
// information and sends a second tap to the issuer update, as the kernel
// process does; the clock is fixed.
#pragma once

#include "kernel_harness.h"
#include "kernel_visa/qvsdc.h"

namespace visa_test {

using kernel_test::Bytes;
using kernel_test::CardAnswer;
using kernel_test::hex;
using kernel_test::hexOf;
using kernel_test::tagName;
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

class VisaHarness : public kernel_test::KernelHarness {
public:
    VisaHarness() {
        attach(qvsdc, 3, [this](Tag* act) { startVisa(act); });
        actAid = hex("A0000000031010");
        actRid = hex("A000000003");
        qvsdc.m_terminal_category = &terminalCategory;
        qvsdc.localClock = [this] { return clock; };
    }
    ~VisaHarness() override { detach(); }

    Qvsdc qvsdc;
    std::uint16_t terminalCategory = 0;

private:
    void startVisa(Tag* act) {
        Tag* request = act->Find(tagName(0xBF36));
        if (request != nullptr && request->Find(tagName(0x9F46)) != nullptr) {
            database.Clear();
            qvsdc.k3issuer_update_processing(act);
            return;
        }
        Tag* ff0f = combination != nullptr ? combination->Find(tagName(0xFF0F)) : nullptr;
        Tag* ff0c = ff0f != nullptr ? ff0f->Find(tagName(0xFF0C)) : nullptr;
        terminalCategory = std::uint16_t(Tag::getTerminalCategory(ff0c != nullptr ? ff0c->Find(tagName(0x8B)) : nullptr));
        qvsdc.state_started_k3(act);
    }
};

}  // namespace visa_test
