// The kernel frame: dispatcher, reset, the outcome builders and the data
// record.
#include "kernel_unionpay/union_pay.h"

#include <algorithm>

#include "upay_internal.h"

using namespace upay_detail;

namespace {

// The objects of the data record, in this order; the record encodes them by
// tag whatever the order.
const std::uint32_t kRecordTags[] = {0x9F02, 0x9F03, 0x9F26, 0x82,   0x5A,   0x5F34, 0x9F36, 0x9F27, 0x9F10,
                                     0x9F33, 0x9F1A, 0x95,   0x57,   0x5F2A, 0x9A,   0x9F21, 0x9C,   0x9F37,
                                     0x9F24, 0x9F1F, 0x9F7C, 0x9F0A, 0x9F25, 0x9F19};

}  // namespace

void UnionPay::setState(int state) {
    if (kernelState != nullptr) *kernelState = state;
}

// Wraps the given tags, in the order passed, in one OUT tag and sends it. It sets ended_ first,
// which is how the record reader's afterStore step knows that checkExpiry has already sent an
// outcome and stops reading.
void UnionPay::finish(std::initializer_list<Tag*> children) {
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* child : children) out->Add(child);
    ended_ = true;
    setState(IDLE);
    send(PROCESS_M, out);
}

// The state is set only when a command actually leaves, so the card's answer is dispatched to the
// state that expects it.
void UnionPay::sendCommand(int state, Tag* command) {
    if (command == nullptr) {
        // More than 255 bytes of data: no command leaves, so no answer will
        // come. Only the PDOL asks for data: a PDOL problem.
        LX2_DEBUG("command too long\n");
        upay_select_next();
        return;
    }
    setState(state);
    sendCA(command);
}

// A null signal, or a signal that arrives in any state other than WAIT_GPO or WAIT_READ_RECORD, is
// ignored.
void UnionPay::dispatch(int state, Tag* signal) {
    if (signal == nullptr) return;
    LX2_DEBUG("state = %d\n", state);
    switch (state) {
    case WAIT_GPO: upay_state_appinit(signal); break;
    case WAIT_READ_RECORD: upay_state_rad(signal); break;
    default: break;
    }
}

// Clears what one transaction leaves behind: the PDOL data, the quick path flag and ended_.
// Without this, a stale ended_ would stop the next read early.
void UnionPay::reset() {
    KernelBase::reset();
    m_pdol_related_data.clear();
    m_quick_path = 0;
    ended_ = false;
}

// ---- outcomes ----

// TRY AGAIN: present the card again (start B), with the message of the
// restart as a second user interface request.
void UnionPay::restartOutcome(std::uint8_t message) {
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    // The clone is taken before any write to ui, so the restart request keeps the original message
    // and changes only its status, to 0x02.
    Tag* restart = Tag::Clone(ui);
    putByte(restart, uird::STATUS, 0x02);
    putHigh(ops, ops::STATUS, 0x7);
    putHigh(ops, ops::START, 0x1);
    putByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_UI_ON_RESTART);
    putByte(ops, ops::REMOVAL_TO, 0x00);
    putByte(ui, uird::MSG, message);
    putByte(ui, uird::STATUS, 0x05);
    putByte(ui, uird::HOLD, 0x00);
    putByte(ui, uird::HOLD + 1, 0x00);
    putByte(ui, uird::HOLD + 2, 0x0D);
    putByte(ui, uird::LANG, 'e');
    putByte(ui, uird::LANG + 1, 'n');
    finish({ops, ui, restart});
}

void UnionPay::upay_try_again() {
    LX2_DEBUG("TRY AGAIN\n");
    // Message 0x21 is used when a card is lost, which is an L1RSP signal during GPO or record
    // reading.
    restartOutcome(0x21);
}

void UnionPay::upay_try_again2() {
    LX2_DEBUG("TRY AGAIN2\n");
    // Message 0x20 is used only when GPO answers with status word 0x6986.
    restartOutcome(0x20);
}

void UnionPay::upay_declined() {
    LX2_DEBUG("DECLINED\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x2);
    putByte(ui, uird::MSG, 0x07);
    putByte(ui, uird::STATUS, 0x04);
    finish({ops, ui});
}

void UnionPay::upay_try_another_interface() {
    LX2_DEBUG("TRY ANOTHER INTERFACE\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x6);
    // The bit is ORed in so that flag bits set earlier are kept. The size check is needed here
    // because only putByte and putHigh guard their own writes.
    if (ops != nullptr && ops->value.size() > std::size_t(ops::FLAGS)) ops->value[ops::FLAGS] |= ops::FLAG_UI;
    putHigh(ops, ops::ALT_IF, 0x1);  // contact chip
    putByte(ui, uird::MSG, 0x18);
    putByte(ui, uird::STATUS, 0x02);
    finish({ops, ui});
}

void UnionPay::upay_select_next() {
    LX2_DEBUG("upay_select_next\n");
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::STATUS, 0x5);
    putHigh(ops, ops::START, 0x2);
    // This overwrites the "not applicable" byte that state_started_upay placed in the CVM
    // position.
    putByte(ops, ops::CVM, 0xFF);
    putHigh(ops, ops::ALT_IF, 0xF);
    putByte(ops, ops::FIELD_OFF, 0xFF);
    putByte(ops, ops::REMOVAL_TO, 0x00);
    finish({ops});
}

void UnionPay::upay_end_application() {
    LX2_DEBUG("END APPLICATION\n");
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::STATUS, 0x4);
    finish({ops});
}


void UnionPay::upay_approved() {
    LX2_DEBUG("APPROVED\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x1);
    if (ops != nullptr && ops->value.size() > std::size_t(ops::FLAGS))
        ops->value[ops::FLAGS] |= ops::FLAG_UI | ops::FLAG_DATA_RECORD | ops::FLAG_RECEIPT;
    // upay_cvm writes 0x10 for signature, so 0x10 >> 4 == 1 chooses message 0x1A. Online PIN
    // (0x20), 0x30 or 0x00 give 0x03.
    const bool signature = ops != nullptr && ops->value.size() > std::size_t(ops::CVM) && (ops->value[ops::CVM] >> 4) == 0x1;
    putByte(ui, uird::MSG, signature ? 0x1A : 0x03);
    putBalance(ui, find(database, 0x9F5D), find(database, 0x5F2A));
    // The record must be rebuilt before finish reads kSlotFF8105, so the outcome carries this
    // transaction's values.
    upay_make_data_record();
    finish({database->Get(kSlotFF8105), ops, ui});
}

void UnionPay::upay_online_request() {
    LX2_DEBUG("ONLINE REQUEST\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x3);
    if (ops != nullptr && ops->value.size() > std::size_t(ops::FLAGS))
        ops->value[ops::FLAGS] |= ops::FLAG_UI | ops::FLAG_DATA_RECORD;
    putByte(ui, uird::MSG, 0x1B);
    putBalance(ui, find(database, 0x9F5D), find(database, 0x5F2A));
    upay_make_data_record();
    finish({database->Get(kSlotFF8105), ops, ui});
}

// A new record is built on each call and replaces the one held in kSlotFF8105. The objects are
// taken from the database at the moment of the call, after the outcome bytes above have been
// written, so the copy of kSlotDF8129 it holds is the final one.
void UnionPay::upay_make_data_record() {
    Tag* record = Tag::Create(name::kFF8105, true);
    for (std::uint32_t n : kRecordTags) record->Add(find(database, n));
    // 9F39 is not read from the database; it is always the single byte 0x07.
    record->Add(Tag::Create(name::k9F39, Bytes{0x07}, true));
    record->Add(database->FindTag(name::k9F41));
    record->Add(database->Get(kSlotDF8129));
    (*database)[kSlotFF8105] = record;
}
