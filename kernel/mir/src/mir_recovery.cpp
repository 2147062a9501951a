// Transaction recovery in protocol 2: after a lost card link during PERFORM
// TRANSACTION, COMPLETE TRANSACTION or READ RECORD the kernel counts the
// attempt and asks the kernel core whether the card is back; only when it is
// does it select the application again and repeat the lost command. One
// counter bounds all three kinds. Nothing in the system finds a lost card
// again, so an attempt ends with END APPLICATION 05; tests install a
// rediscovery to reach the states after it.
#include "kernel_mir/mir.h"

#include "kernel_core/apdu.h"
#include "kernel_core/crypto.h"

#include "mir_internal.h"

using namespace mir_detail;

namespace {

// Debug labels of each step; null where a step writes none.
struct Recovery {
    const char* label;
    const char* counted[2];
    const char* exhausted;
    const char* notFound;
    std::uint8_t notSupportedCode;
    std::uint8_t exhaustedCode;
};

const Recovery kPerform{"B3a.1", {"B3a.2", nullptr}, "B3.a3", "B3.4", 0x10, 0x11};
const Recovery kComplete{"B3b.1", {"B3b.2", nullptr}, "B3b.3", "B3a.4", 0x20, 0x21};
const Recovery kReadRecord{"RR RECOVERY B3c.5", {"B3c.6", "B3c.7"}, nullptr, "B3c.8", 0x30, 0x31};

// One attempt: false when the transaction has ended.
bool attempt(Mir& mir, TagBase* db, const Recovery& r) {
    LX2_DEBUG("%s\n", r.label);
    if (!bitSet(db, 0xDF70, 4, 0x80)) {
        mir.mir_end_application(r.notSupportedCode);
        return false;
    }
    const std::uint8_t counter = std::uint8_t(byteAt(db, 0xDF41, 0) + 1);
    put(db, 0xDF41, Bytes{counter});
    for (const char* label : r.counted) {
        if (label != nullptr) LX2_DEBUG("%s\n", label);
    }
    // Without a configured highest value there is no attempt to spare.
    if (byteAt(db, 0xDF56, 0) < counter) {
        if (r.exhausted != nullptr) LX2_DEBUG("%s\n", r.exhausted);
        mir.mir_end_application(r.exhaustedCode);
        return false;
    }
    if (rediscoverForMir() == 0) {
        LX2_DEBUG("%s\n", r.notFound);
        mir.mir_end_application(0x05);
        return false;
    }
    return true;
}

}  // namespace

void Mir::selectAgain(int nextState) {
    Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
    Tag* aid = combination != nullptr ? combination->Find(k4F) : nullptr;
    sendCommand(Apdu::MakeSelect(aid != nullptr ? aid->value : Bytes{}), nextState);
}

void Mir::mir_perform_transaction_recovery() {
    if (!attempt(*this, database, kPerform)) return;
    LX2_DEBUG("B3.4x\n");
    selectAgain(WAID_PERFORM);
}

void Mir::mir_complete_transaction_recovery() {
    if (!attempt(*this, database, kComplete)) return;
    selectAgain(WAID_COMPLETE);
}

void Mir::read_record_recovery() {
    if (!attempt(*this, database, kReadRecord)) return;
    selectAgain(WAID_READ_RECORD);
}

// ---- waiting for SELECT -------------------------------------------------------

// The application selected again answers whatever its status: the lost
// command goes out again with the data of the card's DOL.
void Mir::state_waid_mir(Tag* signal) {
    if (!cardAnswered(signal, {"B3a.WAID.STOP", "B3a.WAID.5", "B3a.WAID.4"},
                      [this](std::uint8_t) { mir_perform_transaction_recovery(); }, nullptr))
        return;
    LX2_DEBUG("Parse PDOL\n");
    Bytes data;
    if (!buildDolData(find(database, 0xDF6F), data)) return;
    m_cdol1_related_data = data;
    sendCommand(Apdu::MakePerformTransaction(m_cdol1_related_data), WAIT_PERFORM_AGAIN);
}

void Mir::state_waidct_mir(Tag* signal) {
    if (!cardAnswered(signal, {"WAIDCT.STOP", "WAIDCT.S3b.5", "WAID.B3b.4"},
                      [this](std::uint8_t) { mir_complete_transaction_recovery(); }, nullptr))
        return;
    LX2_DEBUG("Parse PDOL\n");
    Bytes data;
    if (!buildDolData(find(database, 0xDF6F), data)) return;
    m_cdol1_related_data = data;
    sendCommand(Apdu::MakeCompleteTransaction(m_cdol1_related_data), WAIT_COMPLETE_AGAIN);
}

void Mir::state_waidrr_mir(Tag* signal) {
    if (cardAnswered(signal, {"B3c.WAID.STOP", "B3c.5a", "B3c.WAID.RA"}, [this](std::uint8_t) { read_record_recovery(); },
                     nullptr)) {
        // Reading goes on with the record that was lost: the records read
        // before it are held already and their part of the static data
        // stands, so reading them again would only find their objects
        // twice. A lost answer leaves its record at the head of the walk.
        sendCurrentReadRecord(RR_WAIT_READ_RECORD);
    }
}

// ---- waiting for the repeated command -------------------------------------------

// The answer to PERFORM or COMPLETE TRANSACTION sent again: a cryptogram
// other than an AAC reads the records; an AAC declines, a refund too.
void Mir::repeatedAnswer(Tag* signal) {
    if (mir_ParseAndStorePtResponse(signal->value) != 1 || !notEmpty(database, 0x9F27)) {
        mir_end_application(0x05);
        return;
    }
    if ((byteAt(database, 0x9F27, 0) & 0xC0) != 0x00) {
        mir2_begin_read_record();
        return;
    }
    mir_decline();
}

void Mir::state_waitct_mir(Tag* signal) {
    if (!cardAnswered(signal, {"B3a.WCT.STOP", "B3a.5", "B3a.5a"},
                      [this](std::uint8_t) { mir_perform_transaction_recovery(); },
                      [this] { mir_end_application(0x22); }))
        return;
    LX2_DEBUG("B3a.6\n");
    repeatedAnswer(signal);
}

void Mir::state_waitct2_mir(Tag* signal) {
    if (!cardAnswered(signal, {"B3b.5.STOP", "B3b.5", "B3b.5a"},
                      [this](std::uint8_t) { mir_complete_transaction_recovery(); },
                      [this] { mir_end_application(0x22); }))
        return;
    LX2_DEBUG("B3b.6\n");
    repeatedAnswer(signal);
}
