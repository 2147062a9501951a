#include "belvo_kardo_sam.h"

#include <array>

#include <bkr/contact_l1.h>

namespace zu {
namespace tq {

namespace {

// Above the driver's longest answer (300 bytes), so the driver never writes
// past it; a longer reported length is still refused.
constexpr int kAnswerCapacity = 310;

int driverSlot(int slot) { return static_cast<std::uint8_t>(slot + 1); }

}  // namespace

int BelvoKardoSAM::samOpen(int slot) {
    sam_open(driverSlot(slot));
    return sam_start(driverSlot(slot)) >= 1 ? 0 : 3;
}

void BelvoKardoSAM::samClose(int slot) {
    sam_stop(driverSlot(slot));
    sam_close(driverSlot(slot));
}

int BelvoKardoSAM::samWriteRead(int slot, const std::vector<std::uint8_t>& command,
                                std::vector<std::uint8_t>& answer) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(samGetCardSlotCount())) return 1;
    answer.clear();
    std::array<std::uint8_t, kAnswerCapacity> buffer{};
    int length = 0;
    if (sam_apdu(driverSlot(slot), command.data(), static_cast<int>(command.size()), buffer.data(), &length) < 0)
        return 3;
    if (length < 0 || length > kAnswerCapacity) return 3;
    answer.assign(buffer.begin(), buffer.begin() + length);
    return 0;
}

}  // namespace tq
}  // namespace zu
