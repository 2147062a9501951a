/*
 * Edits the outcome objects in place through fixed database slots. Bytes 0 and 1 of DF8116 take a
 * message and a status, and bytes 2 to 4 take a hold time, either given or copied from a 3-byte
 * DF812D. DF8129 gets a status and a start in the high nibbles of bytes 0 and 1, and flags are
 * ORed into byte 4. Each setter returns silently when its object is absent or too short.
 * phoneMessage matches DF4B against 8-byte entries of DF8131 and writes the first match through
 * setUi.
 */
#include "mcl_outcome.h"

#include <algorithm>

#include "mcl_internal.h"

namespace mcl_detail {

Tag* ui(Mcl& m) { return m.database->Get(kSlotDF8116); }

void setUi(Mcl& m, int id, int status, int hold) {
    Tag* t = ui(m);
    if (t == nullptr || t->value.size() < 5) return;
    if (id >= 0) t->value[0] = std::uint8_t(id);
    if (status >= 0) t->value[1] = std::uint8_t(status);
    if (hold >= 0) {
        // The hold time is written big-endian into 3 bytes: 500 (0x0001F4) gives 00 01 F4, and any
        // bits above 24 are dropped.
        t->value[2] = std::uint8_t(hold >> 16);
        t->value[3] = std::uint8_t(hold >> 8);
        t->value[4] = std::uint8_t(hold);
    }
}

void holdFromDF812D(Mcl& m) {
    const Bytes hold = valueOf(m.database, 0xDF812D);
    Tag* t = ui(m);
    if (hold.size() == 3 && t != nullptr && t->value.size() >= 5) std::copy(hold.begin(), hold.end(), t->value.begin() + 2);
}

void sendUiCopy(Mcl& m) {
    if (Tag* t = ui(m)) m.send(1, Tag::CreateMessage(Tag::Clone(t)));
}

void setOutcomeStatus(Mcl& m, int status) {
    Tag* ops = m.database->Get(kSlotDF8129);
    // Only the high nibble changes: status 2 over an old byte 0x15 gives 0x25.
    if (ops != nullptr && !ops->value.empty()) ops->value[0] = std::uint8_t((status << 4) | (ops->value[0] & 0x0F));
}

void setOutcomeStart(Mcl& m, int start) {
    Tag* ops = m.database->Get(kSlotDF8129);
    if (ops != nullptr && ops->value.size() > 1) ops->value[1] = std::uint8_t((start << 4) | (ops->value[1] & 0x0F));
}

void setOutcomeFlags(Mcl& m, std::uint8_t bits) {
    Tag* ops = m.database->Get(kSlotDF8129);
    if (ops != nullptr && ops->value.size() > 4) ops->value[4] |= bits;
}

bool pciiAsksForPhone(Mcl& m, bool exactlyThreeBytes) {
    const Bytes pcii = valueOf(m.database, 0xDF4B);
    if (pcii.empty() || (exactlyThreeBytes && pcii.size() != 3)) return false;
    const std::uint8_t b2 = pcii.size() > 1 ? pcii[1] : 0;
    const std::uint8_t b3 = pcii.size() > 2 ? pcii[2] : 0;
    return (b2 & 0x03) != 0 || (b3 & 0x0F) != 0;
}

void phoneMessage(Mcl& m, bool messageHoldTime) {
    const Bytes pcii = valueOf(m.database, 0xDF4B);
    const Bytes table = valueOf(m.database, 0xDF8131);
    // Whole 8-byte entries only: a table cut short ends where its last entry does.
    for (std::size_t e = 0; pcii.size() == 3 && e + 8 <= table.size(); e += 8) {
        bool match = true;
        // Bytes 0 to 2 of an entry are a mask and bytes 3 to 5 a value; every masked DF4B byte
        // must equal its value byte.
        for (std::size_t i = 0; i < 3; ++i) match = match && (pcii[i] & table[e + i]) == table[e + 3 + i];
        if (!match) continue;
        if (messageHoldTime) holdFromDF812D(m);
        setUi(m, table[e + 6], table[e + 7], -1);
        return;
    }
}

}  // namespace mcl_detail
