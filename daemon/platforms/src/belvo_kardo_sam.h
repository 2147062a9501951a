#pragma once

#include <zu/tq/abstract_sam.h>

namespace zu {
namespace tq {

// The built-in terminal's two SAM slots through the contact-card driver:
// daemon slots 0 and 1 are driver slots 1 and 2.
class BelvoKardoSAM : public AbstractSAM {
public:
    // 0 when the SAM answered its reset, 3 otherwise.
    int samOpen(int slot) override;
    void samClose(int slot) override;
    // 0 with the answer, 1 for a slot other than 0 and 1, 3 for a driver failure.
    int samWriteRead(int slot, const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer) override;
    int samGetCardSlotCount() override { return 2; }
};

}  // namespace tq
}  // namespace zu
