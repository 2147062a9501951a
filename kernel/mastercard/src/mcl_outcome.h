// The outcome objects as the endings of both modes change them: the user
// interface request data DF8116, the outcome parameter set DF8129, and the
// message a phone asks for through its cardholder interaction information.
#pragma once

#include <cstdint>

#include "kernel_core/tag.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_detail {

Tag* ui(Mcl& m);
// Message identifier, status and hold time of DF8116; -1 leaves a field.
void setUi(Mcl& m, int id, int status, int hold);
void holdFromDF812D(Mcl& m);
// A MSG signal to the display with a copy of DF8116.
void sendUiCopy(Mcl& m);

void setOutcomeStatus(Mcl& m, int status);
void setOutcomeStart(Mcl& m, int start);
void setOutcomeFlags(Mcl& m, std::uint8_t bits);

// Bits 00030F of the POS cardholder interaction information DF4B ask for a
// message on the phone; with exactlyThreeBytes only a 3-byte DF4B counts.
bool pciiAsksForPhone(Mcl& m, bool exactlyThreeBytes);
// DF8116 message and status from the first phone message table entry whose
// mask and value fit a 3-byte DF4B, with the hold time DF812D when
// `messageHoldTime` (EMV mode; mag-stripe mode keeps the hold time it has);
// nothing when none fits.
void phoneMessage(Mcl& m, bool messageHoldTime);

}  // namespace mcl_detail
