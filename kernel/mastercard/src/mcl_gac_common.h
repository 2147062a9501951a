// Steps shared by the waits for a GENERATE AC answer (first GENERATE AC,
// RECOVER AC, GENERATE AC after a refused RECOVER AC) and the states that
// follow them.
#pragma once

#include "kernel_core/tag.h"
#include "kernel_mastercard/mcl.h"

namespace mcl_detail {

// Which wait an answer belongs to: the checks are the same, the endings of
// the GENERATE AC sent after a refused RECOVER AC differ.
enum class GacWait { First, Recover, Second };

// A GENERATE AC answer (format 1 or 2) in the first or second wait: status
// bytes, parsing, cryptogram type, then the balance reading or the end.
void onGenerateAcAnswer(Mcl& m, const std::vector<std::uint8_t>& rapdu, GacWait wait);

// Adds a torn record of this transaction to the log (the oldest pushed out
// into the displaced record when the log is full); false when the log is
// off or the card gave no DRDOL. The labels are the waiting state's own:
// the record made, the test whether the log is full.
bool addTornRecord(Mcl& m, const char* madeLabel, const char* fullTestLabel);

// IDS write in the DF8128 kept in a torn record (absent counts as 00).
bool recordHasIdsWrite(Tag* record);

// Removes the record found for recovery, when it is still in the log.
void dropRecoveryRecord(Mcl& m);

// The outcome prepared by the valid response, sent once the writing after
// GENERATE AC is over.
void sendPreparedOutcome(Mcl& m);

enum class PutDataStep { Sent, ListEmpty, Refused };
// Takes the next object to write after GENERATE AC and sends it; an object
// that no PUT DATA can carry (tag of more than two bytes, value over 255
// bytes) counts as a write the card refused.
PutDataStep sendNextPutData(Mcl& m);

}  // namespace mcl_detail
