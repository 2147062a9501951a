// The states after the GENERATE AC answer: PUT DATA of the objects to write
// after GENERATE AC, and the GENERATE AC sent when the card refused RECOVER
// AC, which replaces the torn record when the card is lost again.
#include "kernel_mastercard/mcl.h"
#include "kernel_mastercard/torn_log.h"

#include "mcl_gac_common.h"
#include "mcl_internal.h"

using namespace mcl_detail;

void Mcl::state15(Tag* signal) {
    if (signal->TagOf(tagname::RA)) {
        const Bytes& r = signal->value;
        const bool written = r.size() >= 2 && r[r.size() - 2] == 0x90 && r[r.size() - 1] == 0x00;
        if (written) {
            switch (sendNextPutData(*this)) {
            case PutDataStep::Sent: return;
            case PutDataStep::ListEmpty: {
                Tag* t = find(database, 0xDF810E);
                if (t == nullptr || t->value.empty()) {
                    put(database, 0xDF810E, Bytes{0x80});
                } else {
                    t->value[0] |= 0x80;
                }
                break;
            }
            case PutDataStep::Refused: break;
            }
        }
    } else if (!signal->TagOf(tagname::L1RSP)) {
        return;
    }
    sendPreparedOutcome(*this);
}

void Mcl::state11(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("S11.11\n");
        // A record whose card may have written its data storage stays.
        if (!recordHasIdsWrite(tornRecord)) {
            LX2_DEBUG("S11.12\n");
            dropRecoveryRecord(*this);
        }
        addTornRecord(*this, "S11.13", "S11.15");
        LX2_DEBUG("S11.16\n");
        communicationErrorEnding(l1Code(signal), Discretionary::Full);
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    dropRecoveryRecord(*this);
    onGenerateAcAnswer(*this, signal->value, GacWait::Second);
}
