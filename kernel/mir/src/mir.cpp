// The kernel frame: start, dispatcher, reset, the second data exchange, the
// outcome builders and the data record.
#include "kernel_mir/mir.h"

#include "kernel_core/apdu.h"
#include "kernel_core/outcome_offsets.h"

#include "mir_internal.h"

using namespace mir_detail;

namespace {

// Writes `nibble` into the high half of byte `pos` and keeps the low half, so 0xF0 with nibble 0x1
// becomes 0x10; a null tag or a position past the value's end leaves everything unchanged.
void putNibble(Tag* t, std::size_t pos, std::uint8_t nibble) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = std::uint8_t((nibble << 4) | (t->value[pos] & 0x0F));
}

// Same guard as putNibble: a missing tag or a short value is skipped rather than grown.
void putByte(Tag* t, std::size_t pos, std::uint8_t v) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = v;
}

}  // namespace

// With no state int attached, nothing is recorded and the kernel process keeps its old state.
void Mir::setState(int state) {
    if (kernelState != nullptr) *kernelState = state;
}

// The state is set before the command goes out, so the card's answer is dispatched to `nextState`.
void Mir::sendCommand(Tag* command, int nextState) {
    setState(nextState);
    sendCA(command);
}

// Order matters: STOP wins over everything, then a level-1 error, then the answer. An empty L1RSP
// value reaches `lost` as 0. The status word is checked only when a `refused` callback is given;
// without one, any RA answer counts as answered.
bool Mir::cardAnswered(Tag* signal, const WaitLabels& labels, const std::function<void(std::uint8_t)>& lost,
                       const std::function<void()>& refused) {
    if (signal->TagOf(tagname::STOP)) {
        if (labels.stop != nullptr) LX2_DEBUG("%s\n", labels.stop);
        mir_stop_application();
        return false;
    }
    if (signal->TagOf(tagname::L1RSP)) {
        if (labels.lost != nullptr) LX2_DEBUG("%s\n", labels.lost);
        lost(signal->value.empty() ? 0 : signal->value[0]);
        return false;
    }
    if (!signal->TagOf(tagname::RA)) return false;
    if (labels.answer != nullptr) LX2_DEBUG("%s\n", labels.answer);
    if (refused && Apdu::GetSW12(signal->value) != 0x9000) {
        refused();
        return false;
    }
    return true;
}

void Mir::aacDecision(const char* label) {
    // A refund is 9C holding exactly the single byte 0x20; bit 0x02 of DF71 byte 0 then chooses
    // offline approval over an online request.
    if (valueOf(database, 0x9C) == Bytes{0x20}) {
        if (bitSet(database, 0xDF71, 0, 0x02)) {
            mir_approve();
        } else {
            mir_online_request();
        }
        return;
    }
    LX2_DEBUG("%s\n", label);
    mir_decline();
}

void Mir::state_started_mir(Tag* act) {
    LX2_DEBUG("2-mir\n");
    // Static data and the revocation and ODA flags are cleared here because a new activation can
    // follow an earlier transaction without reset.
    lists[STATIC_DATA].clear();
    revokedByRiskManagement_ = false;
    m_oda_in_record = 0;
    setState(S1_WAIT_ACT);

    put(database, 0x9F70, Bytes{0x00, 0x00});
    put(database, 0x95, Bytes(5, 0x00));
    database->Set(kSlotDF8115, Bytes(6, 0x00));
    Bytes ui(uird::SIZE, 0x00);
    ui[uird::MSG] = 0xFF;
    ui[uird::STATUS] = 0xFF;
    database->Set(kSlotDF8116, ui);
    // The default outcome frame: eight bytes, which cvmCode and mir_select_next_application
    // require before they touch the CVM byte.
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0x3F, 0x00, 0xF0, 0xFF, 0x00});
    // The activation and the terminal data can still replace this default, because it is written
    // only when 9F09 is absent.
    if (!present(database, 0x9F09)) put(database, 0x9F09, Bytes{0x00, 0x01});

    // The terminal's transaction data: only what this kernel accepts from an activation.
    if (Tag* bf36 = act != nullptr ? Tag::Clone(act->Find(kBF36)) : nullptr) {
        for (auto& kv : bf36->children) {
            Tag* t = kv.second;
            if (t != nullptr && t->IsKnown() && t->IncludeACT() && t->FormatIsValid()) database->SetTag(t);
        }
    }

    // This runs after the activation tags are taken, so 0x00 is used only when neither the
    // database nor BF36 gave a transaction type.
    if (!present(database, 0x9C)) put(database, 0x9C, Bytes{0x00});
    putLocalDateTime(database, localClock);

    requestTags();

    // These writes come after the activation data, so any DF71, 9F34 or 95 carried in BF36 is
    // replaced by the kernel's own starting values.
    put(database, 0xDF71, Bytes{0x00, 0x02});
    put(database, 0x9F34, Bytes{0x00, 0x00, 0x00});
    put(database, 0x95, Bytes(5, 0x00));

    LX2_DEBUG("getRandomBytes\n");
    const Bytes random = services != nullptr && services->random != nullptr ? services->random(4) : Bytes{};
    LX2_DEBUG("getRandomBytes ret %d\n", int(random.size()));
    // A missing random service gives an empty result and ends the transaction the same way as a
    // short one; PROCESS_K then never receives the activation.
    if (random.size() != 4) {
        // Never an unpredictable number shorter than asked for.
        putByte(database->Get(kSlotDF8115), errind::L2, 0x0F);
        mir_end_application();
        return;
    }
    LX2_DEBUG_HEX("returns ", random.data(), unsigned(random.size()));
    put(database, 0x9F37, random);

    send(PROCESS_K, act);
}

void Mir::dispatch(int state, Tag* signal) {
    LX2_DEBUG("mir state = %d\n", state);
    // A null signal and the IDLE or an unknown state are ignored, so late signals after an outcome
    // do nothing.
    if (signal == nullptr) return;
    switch (state) {
    case S1_WAIT_ACT: state_s1_mir(signal); break;
    case S1A_WAIT_DET: state_s1a_mir(signal); break;
    case S5_WAIT_GPO: state_s5_mir(signal); break;
    case S6_WAIT_READ_RECORD: state_s6_mir(signal); break;
    case S10_WAIT_GAC: state_s10_mir(signal); break;
    case B3_WAIT_PERFORM: state_b3_mir(signal); break;
    case WAID_PERFORM: state_waid_mir(signal); break;
    case WAIT_PERFORM_AGAIN: state_waitct_mir(signal); break;
    case WAIT_COMPLETE_EMPTY: state_waitctempty_mir(signal); break;
    case WAID_COMPLETE: state_waidct_mir(signal); break;
    case WAIT_COMPLETE_AGAIN: state_waitct2_mir(signal); break;
    case RR_WAIT_READ_RECORD: state_rr_mir(signal); break;
    case WAID_READ_RECORD: state_waidrr_mir(signal); break;
    case DEX2_WAIT_DET: state_dex2(signal); break;
    default: break;
    }
}

void Mir::reset() {
    // The base state is reset first, then this kernel's DOL data, cryptogram type, ODA flag,
    // protocol and revocation finding.
    KernelBase::reset();
    m_pdol_related_data.clear();
    m_cdol1_related_data.clear();
    m_tags_to_read.clear();
    m_ac_type = 0;
    m_oda_in_record = 0;
    m_protocol = 0;
    revokedByRiskManagement_ = false;
}

// From a DET, only a valid-format amount (9F02) or DF55 is stored; every other tag it carries is
// dropped.
void Mir::updateWithDetData(Tag* det) {
    if (det == nullptr) return;
    for (auto& kv : det->children) {
        Tag* t = kv.second;
        if (t == nullptr || !t->FormatIsValid()) continue;
        if (t->TagOf("\x9F\x02") || t->TagOf("\xDF\x55")) database->SetTag(Tag::Clone(t));
    }
}

void Mir::state_dex2(Tag* signal) {
    LX2_DEBUG("state_dex2\n");
    // A host that had nothing to send answers with a time-out: no data.
    if (signal->TagOf(tagname::DET) || signal->TagOf(tagname::TIMEOUT)) {
        LX2_DEBUG("RECEIVE DET IN mirdex2\n");
        if (signal->TagOf(tagname::DET)) updateWithDetData(signal);
        LX2_DEBUG("MIRDEX2.9\n");
        mir_read_complete2();
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("VDEX2 STOP\n");
        mir_stop_application();
    }
}

// ---- outcomes ---------------------------------------------------------------

std::uint8_t Mir::cvmCode() const {
    // Returns 0 when DF8129 is missing or not eight bytes, which makes the approve and online
    // messages fall to their defaults.
    Tag* ops = database->Get(kSlotDF8129);
    return ops != nullptr && ops->value.size() == 8 ? ops->value[ops::CVM] : 0;
}

// The UI flag is only ever set here, never cleared, so once requested it stays on for this
// outcome.
void Mir::setStatus(std::uint8_t status, bool uiRequest) {
    Tag* ops = database->Get(kSlotDF8129);
    putNibble(ops, ops::STATUS, status);
    if (uiRequest && ops != nullptr && ops->value.size() > std::size_t(ops::FLAGS)) ops->value[ops::FLAGS] |= ops::FLAG_UI;
}

void Mir::setUi(std::uint8_t message, std::uint8_t status) {
    Tag* ui = database->Get(kSlotDF8116);
    putByte(ui, uird::MSG, message);
    putByte(ui, uird::STATUS, status);
}

// The state drops to IDLE before OUT is sent, so no later signal is dispatched to a waiting state.
void Mir::sendOut(std::initializer_list<Tag*> objects) {
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* t : objects) out->Add(t);
    setState(IDLE);
    send(PROCESS_M, out);
}

void Mir::sendOutWithRecord() {
    // The data record is rebuilt first, so FF8105 reflects the database at the moment of the
    // outcome.
    CreateEMVDataRecordMir();
    Tag* record = database->Get(kSlotFF8105);
    Tag* dd = createEmvDiscretionaryData();
    sendOut({database->Get(kSlotDF8129), database->Get(kSlotDF8116), record, dd});
}

void Mir::mir_approve() {
    LX2_DEBUG("Approved:\n");
    setStatus(0x1, true);
    // UI message 0x1A is chosen when DF8129's CVM byte is 0x1E, else 0x03; the UI status is 0x04
    // either way.
    setUi(cvmCode() == 0x1E ? 0x1A : 0x03, 0x04);
    if (Tag* ops = database->Get(kSlotDF8129)) LX2_DEBUG_HEX("DF8129", ops->value.data(), unsigned(ops->value.size()));
    LX2_DEBUG("APPROVE\n");
    sendOutWithRecord();
}

void Mir::mir_decline() {
    LX2_DEBUG("DECLINE\n");
    setStatus(0x2, true);
    setUi(0x07, 0x04);
    sendOutWithRecord();
}

void Mir::mir_online_request() {
    LX2_DEBUG("ONLINE REQUIEST\n");
    setStatus(0x3, true);
    // Message 0x09 when the CVM byte is 0x02, otherwise 0x1B.
    setUi(cvmCode() == 0x02 ? 0x09 : 0x1B, 0x04);
    sendOutWithRecord();
}

void Mir::mir_end_application(std::uint8_t code) {
    LX2_DEBUG("END APPLICATION\n");
    setStatus(0x4, true);
    // The caller's code becomes the UI status, with message 0xFF.
    setUi(0xFF, code);
    sendOutWithRecord();
}

// Unlike the coded form, this outcome carries no data record but adds 9F5B, and its UI message and
// status are fixed at 0x1C and 0x05.
void Mir::mir_end_application() {
    setStatus(0x4, true);
    setUi(0x1C, 0x05);
    Tag* dd = createEmvDiscretionaryData();
    sendOut({dd, database->Get(kSlotDF8129), database->Get(kSlotDF8116), find(database, 0x9F5B)});
}

void Mir::mir_stop_application() {
    LX2_DEBUG("STOP\n");
    stopOutcome();
}

void Mir::stopOutcome() {
    // The UI flag is not requested and no UI data is sent; only DF8129 and the discretionary data
    // go out.
    setStatus(0x4, false);
    putByte(database->Get(kSlotDF8115), errind::L3, 0x02);
    Tag* dd = createEmvDiscretionaryData();
    sendOut({database->Get(kSlotDF8129), dd});
}

void Mir::mir_lrsp(std::uint8_t l1rsp) {
    LX2_DEBUG("MIR:TRY AGAIN\n");
    Tag* ops = database->Get(kSlotDF8129);
    // The status and start nibbles are written directly, so the UI flag keeps whatever it had.
    putNibble(ops, ops::STATUS, 0x7);
    putNibble(ops, ops::START, 0x1);
    Tag* ei = database->Get(kSlotDF8115);
    putByte(ei, errind::L1, l1rsp);
    putByte(ei, errind::L2, 0x03);
    putByte(ei, errind::MSG, 0x21);
    LX2_DEBUG("MIRLRSP:DBG-0 %d, %d\n", int(l1rsp), 0x21);
    Tag* dd = createEmvDiscretionaryData();
    sendOut({ops, dd});
}

void Mir::mir_two_presentations() {
    // Reported as END APPLICATION: the card asks to be presented again
    // after verification on the cardholder's device.
    LX2_DEBUG("TWO-PRESENTATIONS\n");
    setStatus(0x4, true);
    setUi(0x20, 0x02);
    sendOutWithRecord();
}

void Mir::mir_try_another_interface() {
    LX2_DEBUG("Undefined protocol\n");
    Tag* ops = database->Get(kSlotDF8129);
    setStatus(0x6, true);
    // The nibble 0xF is written into the alternate-interface byte's high half.
    putNibble(ops, ops::ALT_IF, 0xF);
    setUi(0x1C, 0x02);
    Tag* dd = createEmvDiscretionaryData();
    sendOut({ops, database->Get(kSlotDF8116), dd});
}

void Mir::mir_select_next_application() {
    Tag* ops = database->Get(kSlotDF8129);
    putNibble(ops, ops::STATUS, 0x5);
    putNibble(ops, ops::START, 0x2);
    // The byte changes need the full eight bytes: a CVM byte of 0x1E keeps its low three bits and
    // becomes 0xFE.
    if (ops != nullptr && ops->value.size() == 8) {
        ops->value[ops::CVM] = std::uint8_t(0xF8 | (ops->value[ops::CVM] & 0x07));
        ops->value[ops::ALT_IF] |= 0xF0;
        ops->value[ops::FIELD_OFF] = 0xFF;
        ops->value[ops::REMOVAL_TO] = 0x00;
    }
    sendOut({ops});
}

void Mir::CreateEMVDataRecordMir() {
    // The record is created anew in FF8105's slot; absent 82 and 9F03 are first given zero
    // defaults in the database itself, so they stay there afterwards.
    Tag* record = database->Set(kSlotFF8105);
    if (record == nullptr) return;
    auto add = [&](std::uint32_t name) { record->Add(find(database, name)); };

    add(0x50);
    add(0x57);
    add(0x5A);
    add(0x5F20);
    add(0x5F34);
    if (!present(database, 0x82)) put(database, 0x82, Bytes{0x00, 0x00});
    add(0x82);
    add(0x84);
    // The TVR goes into the record only when protocol 1 was chosen.
    if (m_protocol == 1) add(0x95);
    if (!present(database, 0x9F03)) put(database, 0x9F03, Bytes(6, 0x00));
    add(0x9F03);
    for (std::uint32_t name : {0x9F02, 0x9F07, 0x9F09, 0x9F10, 0x9F11, 0x9F12, 0x9F19, 0x9F24,
                     0x9F26, 0x9F27, 0x9F34, 0x9F36, 0x9F37})
        add(name);
    add(0x9F4C);
    // The risk management's revocation finding travels even when no CDA ran.
    if (m_oda_in_record != 0 || revokedByRiskManagement_) add(0x9F70);
    for (std::uint32_t name : {0x9F71, 0xDF70, 0xDF71, 0xDF73, 0xDF74}) add(name);
    // 9F39 is always reported as 0x07, built here rather than taken from the database.
    record->Add(Tag::Create(k9F39, Bytes{0x07}, true));
    for (std::uint32_t name : {0x5F24, 0x9F1A, 0x9F35, 0x5F2A, 0x9A, 0x9F21, 0x9C}) add(name);
    add(0x9F41);
    add(0x9F1C);
    add(0x9F16);
}
