// The kernel frame: start, dispatcher, reset, discretionary data and the
// outcome builders.
#include "kernel_visa/qvsdc.h"

#include "qvsdc_internal.h"

using namespace visa_detail;

namespace {

struct Default {
    std::uint32_t name;
    Bytes value;
};

// Written only when the configuration has no value of its own.
const Default kDefaults[] = {
    {0x9F1A, {0x00, 0x00}}, {0xDF811B, {0x00, 0xFF, 0x00}}, {0xDF8130, {0x0A}},
    {0x9F09, {0x00, 0x01}}, {0xDF32, {0x01}},
};

const Bytes kStartOps = {0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0x00};

Bytes startUserInterface() {
    Bytes ui(uird::SIZE, 0x00);
    ui[uird::MSG] = 0xFF;
    ui[uird::STATUS] = 0xFF;
    return ui;
}

void addIf(Tag* to, Tag* t) {
    if (t != nullptr) to->Add(t);
}

}  // namespace

void Qvsdc::setState(int state) {
    if (kernelState != nullptr) *kernelState = state;
}

bool Qvsdc::transit() const { return m_terminal_category != nullptr && *m_terminal_category == 1; }

// Resets the per-transaction fields, seeds the database and clears the lists, then sets WAIT_ACT
// and re-posts the activation with send(2, act), so the ACT reaches k3state_iap through dispatch
// with the defaults and requested tags already in place.
void Qvsdc::state_started_k3(Tag* act) {
    LX2_DEBUG("KS.STARTED\n");
    LX2_DEBUG("1.0\n");
    LX2_DEBUG("terminal category = %d\n", m_terminal_category != nullptr ? int(*m_terminal_category) : 0);
    m_reader_indicators = 0;
    m_path = 0;
    m_transit_expired = 0xFF;
    m_transit_exception = 0xFF;
    m_transit_oda = 0xFF;

    LX2_DEBUG("1.0-1\n");
    // These slots are overwritten every transaction whatever they held: 9F39, 95 as five zero
    // bytes, DF8116, DF8115 as six zero bytes and DF8129.
    put(database, 0x9F39, {0x07});
    put(database, 0x95, Bytes(5, 0x00));
    database->Set(kSlotDF8116, startUserInterface());
    database->Set(kSlotDF8115, Bytes(6, 0x00));
    database->Set(kSlotDF8129, kStartOps);

    LX2_DEBUG("1.0-2\n");
    // A default is put only when the name is absent, so a configured value always wins over the
    // table.
    for (const Default& d : kDefaults) {
        if (d.name == 0xDF32) LX2_DEBUG("1.5\n");
        if (!present(database, d.name)) put(database, d.name, d.value);
    }
    requestTags();

    LX2_DEBUG("1.0-3\n");
    // The static data to be authenticated, the ODA failure flag and both script lists start empty
    // before any record is read.
    lists[STATIC_DATA].clear();
    m_oda_failed = 0;
    m_issuer_scripts.clear();
    m_script_commands.clear();
    setState(WAIT_ACT);

    // Bit 04 of the first byte of vendor tag DF50 sets expiryCheckDisabled; a missing or empty
    // DF50 leaves it 0. Example: DF50 = 05 gives 1, DF50 = 02 gives 0.
    Tag* df50 = process != nullptr ? process->getVendorTag(tn(0xDF50)) : nullptr;
    expiryCheckDisabled = (df50 != nullptr && !df50->value.empty() && (df50->value[0] & 0x04)) ? 1 : 0;
    LX2_DEBUG("exp check disabled = %d\n", int(expiryCheckDisabled));
    send(2, act);
}

// Only the state value chooses the handler; each handler then checks the signal type itself and
// returns on types it does not expect, leaving the state unchanged.
void Qvsdc::dispatch(int state, Tag* signal) {
    if (signal == nullptr) return;
    switch (state) {
    case WAIT_ACT: k3state_iap(signal); break;
    case WAIT_TIMEOUT: k3state2(signal); break;
    case WAIT_GPO: k3state3(signal); break;
    case WAIT_RECORD: k3state4(signal); break;
    case WAIT_EXTERNAL_AUTHENTICATE: k3state6(signal); break;
    case WAIT_SCRIPT_COMMAND: k3state7(signal); break;
    case WAIT_DET: k3state_dex(signal); break;
    default: break;  // state 6 and unknown states: the signal is ignored
    }
}

// The transit bytes and m_terminal_category are not touched here; state_started_k3 sets the three
// transit bytes back to 0xFF.
void Qvsdc::reset() {
    KernelBase::reset();
    m_reader_indicators = 0;
    m_cryptogram_type = 0;
    m_path = 0;
    m_oda_failed = 0;
    m_issuer_scripts.clear();
    m_script_commands.clear();
    m_script_number = 0;
    m_command_number = 0;
}

// The base data are extended only when FLAG_DATA_RECORD is set in the FLAGS byte of DF8129. DF3A
// and DF3B appear only when their byte was set to 0 or 1, since 0xFF means unset. DF3C is always
// added, with 0xFF written as 0. DF3E and DF3D mirror the decline and online bits of
// m_reader_indicators.
Tag* Qvsdc::createEmvDiscretionaryData() {
    Tag* dd = KernelBase::createEmvDiscretionaryData();
    if ((slotGet(database, kSlotDF8129, ops::FLAGS) & ops::FLAG_DATA_RECORD) == 0) return dd;
    auto oneByte = [&](std::uint32_t name, std::uint8_t v) { dd->Add(Tag::Create(tn(name), Bytes{v}, true)); };
    if (m_transit_expired <= 1) oneByte(0xDF3A, m_transit_expired);
    if (m_transit_exception <= 1) oneByte(0xDF3B, m_transit_exception);
    oneByte(0xDF3C, m_transit_oda == 0xFF ? 0 : m_transit_oda);
    oneByte(0xDF3E, (m_reader_indicators & kDeclineRequested) ? 1 : 0);
    oneByte(0xDF3D, (m_reader_indicators & kOnlineRequested) ? 1 : 0);
    return dd;
}

// Sets FLAG_DISCRETIONARY in DF8129 before building, so every outcome using this helper flags its
// discretionary data.
Tag* Qvsdc::discretionaryWithFlag() {
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_DISCRETIONARY);
    return createEmvDiscretionaryData();
}

// The state becomes IDLE before the send, so dispatch routes no later signal of this transaction
// to a handler.
void Qvsdc::sendOutcome(Tag* out) {
    setState(IDLE);
    send(4, out);
}

// sw12 carries SW1 in its high byte and SW2 in its low byte: 0x6A82 writes 6A and 82. The default
// -1 leaves both status bytes as they were.
void Qvsdc::k3end_with_error(std::uint8_t l2, int sw12) {
    slotByte(database, kSlotDF8115, errind::L2, l2);
    if (sw12 >= 0) {
        slotByte(database, kSlotDF8115, errind::SW1, std::uint8_t(sw12 >> 8));
        slotByte(database, kSlotDF8115, errind::SW2, std::uint8_t(sw12));
    }
    k3end_application();
}

// Status nibble 4 with the user interface flag set; 9F5B is added only when the database holds it.
void Qvsdc::k3end_application() {
    LX2_DEBUG("End application\n");
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x4);
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI);
    slotByte(database, kSlotDF8116, uird::MSG, 0x1C);
    slotByte(database, kSlotDF8116, uird::STATUS, 0x05);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(discretionaryWithFlag());
    out->Add(database->Get(kSlotDF8129));
    out->Add(database->Get(kSlotDF8116));
    addIf(out, find(database, 0x9F5B));
    sendOutcome(out);
}

void Qvsdc::k3decline_application() {
    LX2_DEBUG("Declined offline\n");
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x2);
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI | ops::FLAG_RECEIPT);
    slotByte(database, kSlotDF8116, uird::MSG, 0x07);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(discretionaryWithFlag());
    out->Add(database->Get(kSlotDF8129));
    out->Add(database->Get(kSlotDF8116));
    sendOutcome(out);
}

void Qvsdc::k3stop_application() {
    LX2_DEBUG("STOP\n");
    endOnStop();
}

// Status nibble 4 with L3 error 0x02 in DF8115; unlike END APPLICATION, no user interface record
// goes out.
void Qvsdc::endOnStop() {
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x4);
    slotByte(database, kSlotDF8115, errind::L3, 0x02);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(discretionaryWithFlag());
    sendOutcome(out);
}

// The L1 error is the first byte of the signal's value, 0 when the value is empty. L2 is fixed at
// 0x03, and the status and start nibbles are set to 7 and 1.
void Qvsdc::k3lrsp(Tag* signal) {
    LX2_DEBUG("K3:TRY AGAIN\n");
    const std::uint8_t l1 = (signal != nullptr && !signal->value.empty()) ? signal->value[0] : 0;
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x7);
    slotNibble(database, kSlotDF8129, ops::START, 0x1);
    slotByte(database, kSlotDF8115, errind::L1, l1);
    slotByte(database, kSlotDF8115, errind::L2, 0x03);
    slotByte(database, kSlotDF8115, errind::MSG, 0x21);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(discretionaryWithFlag());
    sendOutcome(out);
}

// DF8129 is rebuilt from kStartOps when it is missing or not 8 bytes long, because the byte writes
// below index it directly. The high nibbles of STATUS, START and ALT_IF become 5, 2 and F while
// their low nibbles are kept; for example, STATUS 0x43 becomes 0x53. CVM gets its top five bits
// set. Only DF8129 goes out.
void Qvsdc::k3select_next_application() {
    LX2_DEBUG("Select next\n");
    Tag* ops = database->Get(kSlotDF8129);
    if (ops == nullptr || ops->value.size() != 8) ops = database->Set(kSlotDF8129, kStartOps);
    ops->value[ops::STATUS] = std::uint8_t(0x50 | (ops->value[ops::STATUS] & 0x0F));
    ops->value[ops::START] = std::uint8_t(0x20 | (ops->value[ops::START] & 0x0F));
    ops->value[ops::CVM] |= 0xF8;
    ops->value[ops::ALT_IF] = std::uint8_t(0xF0 | (ops->value[ops::ALT_IF] & 0x0F));
    ops->value[ops::FIELD_OFF] = 0xFF;
    ops->value[ops::REMOVAL_TO] = 0x00;
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(ops);
    sendOutcome(out);
}

// An altIf of -1 keeps the current alternate interface nibble. The 8-byte dump of DF8129 runs only
// when both showOps and debug output are on.
void Qvsdc::k3try_another_interface(std::uint8_t message, int altIf, bool showOps) {
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x6);
    if (altIf >= 0) slotNibble(database, kSlotDF8129, ops::ALT_IF, std::uint8_t(altIf));
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI);
    slotByte(database, kSlotDF8116, uird::MSG, message);
    slotByte(database, kSlotDF8116, uird::STATUS, 0x05);
    if (showOps && SpdDebugEnabled) lx2_debug_print_hex("Outcome parameter set:", database->Get(kSlotDF8129)->value.data(), 8);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(database->Get(kSlotDF8116));
    out->Add(discretionaryWithFlag());
    sendOutcome(out);
}

// The balance the card reported, shown with the outcome and carried in its
// discretionary data.
void Qvsdc::fillBalance(Tag* ui, Tag* dd) {
    // Does nothing without 9F5D or when the UI record is not exactly uird::SIZE bytes. The balance
    // is right-aligned in six bytes, keeping only its last six when longer: 00 00 12 34 becomes 00
    // 00 00 00 12 34. The high nibble of VALUE_QUAL becomes 2, and 5F2A is copied only when it is
    // 2 bytes long.
    Tag* balance = find(database, 0x9F5D);
    if (balance == nullptr || ui == nullptr || ui->value.size() != uird::SIZE) return;
    ui->value[uird::VALUE_QUAL] = std::uint8_t(0x20 | (ui->value[uird::VALUE_QUAL] & 0x0F));
    Bytes digits(6, 0x00);
    const std::size_t n = std::min<std::size_t>(balance->value.size(), 6);
    std::copy(balance->value.end() - std::ptrdiff_t(n), balance->value.end(), digits.end() - std::ptrdiff_t(n));
    std::copy(digits.begin(), digits.end(), ui->value.begin() + uird::VALUE);
    const Bytes currency = valueOf(database, 0x5F2A);
    if (currency.size() == 2) std::copy(currency.begin(), currency.end(), ui->value.begin() + uird::CURRENCY);
    if (dd != nullptr) dd->Add(balance);
}

// Goes online only when the online bit is set and the decline bit is clear. With the decline bit
// set, or with neither bit set, it returns 1 and sends nothing, so the caller completes offline.
int Qvsdc::k3online_processing() {
    LX2_DEBUG("Online processing indicators = %04X\n", m_reader_indicators);
    if ((m_reader_indicators & (kOnlineRequested | kDeclineRequested)) != kOnlineRequested) return 1;
    LX2_DEBUG("Go online\n");
    LX2_DEBUG("K3:4.3.1.1\n");
    Tag* ops = database->Get(kSlotDF8129);
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x3);
    slotNibble(database, kSlotDF8129, ops::ALT_IF, 0xF);
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI | ops::FLAG_DATA_RECORD);
    Tag* ui = database->Get(kSlotDF8116);
    slotByte(database, kSlotDF8116, uird::MSG, 0x1B);
    slotByte(database, kSlotDF8116, uird::STATUS, 0x03);
    // With a balance present, bit 0x40 of FLAGS is cleared after FLAG_UI and FLAG_DATA_RECORD were
    // set.
    const bool balance = present(database, 0x9F5D);
    if (balance && ops != nullptr && ops->value.size() > ops::FLAGS) ops->value[ops::FLAGS] &= 0xBF;
    Tag* record = CreateEMVDataRecordK3();
    Tag* dd = discretionaryWithFlag();
    // fillBalance writes into the same DF8116 and discretionary objects that are added to the
    // outcome below, so the balance travels in both.
    fillBalance(ui, dd);

    Tag* out = Tag::Create(tagname::OUT, true);
    addIf(out, find(database, 0x9F6C));
    addIf(out, find(database, 0xDF811B));
    if (selectedCombination != nullptr && *selectedCombination != nullptr)
        addIf(out, (*selectedCombination)->Find(tn(0x4F)));
    out->Add(ops);
    out->Add(ui);
    out->Add(dd);
    out->Add(record);
    sendOutcome(out);
    return 0;
}

// A decision of 0 approves and any decision with the decline bit declines; both write status,
// flags and message. An online-only decision writes nothing here, so DF8129 and DF8116 go out as
// they stand. On approval the message is 0x1A when the high nibble of CVM is 1, otherwise 0x03.
void Qvsdc::k3offline_completion() {
    LX2_DEBUG("Offline completion = %04X\n", m_reader_indicators);
    const int decision = m_reader_indicators & (kOnlineRequested | kDeclineRequested);
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    const bool balance = present(database, 0x9F5D);
    if (decision == 0 || (decision & kDeclineRequested)) {
        const bool approved = decision == 0;
        LX2_DEBUG(approved ? "Approved offline\n" : "Declined offline\n");
        slotNibble(database, kSlotDF8129, ops::STATUS, approved ? 0x1 : 0x2);
        slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI | ops::FLAG_RECEIPT | ops::FLAG_DATA_RECORD);
        if (balance) slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI_ON_RESTART);
        const bool signature = (slotGet(database, kSlotDF8129, ops::CVM) >> 4) == 0x1;
        slotByte(database, kSlotDF8116, uird::MSG, approved ? (signature ? 0x1A : 0x03) : 0x07);
        slotByte(database, kSlotDF8116, uird::STATUS, 0xFF);
    }
    Tag* record = CreateEMVDataRecordK3();
    Tag* dd = discretionaryWithFlag();
    fillBalance(ui, dd);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(dd);
    out->Add(record);
    out->Add(ops);
    out->Add(ui);
    sendOutcome(out);
}

// A fresh FF8106 is built each time, holding 9F5B when present; it replaces the database slot and
// goes into the outcome. 9F5B is then added both on its own and inside FF8106.
void Qvsdc::k3end_iup() {
    LX2_DEBUG("End of issuer update\n");
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x1);
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI | ops::FLAG_RECEIPT);
    slotByte(database, kSlotDF8116, uird::MSG, 0x17);
    slotByte(database, kSlotDF8116, uird::STATUS, 0x04);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(database->Get(kSlotDF8116));
    Tag* results = find(database, 0x9F5B);
    Tag* dd = Tag::Create(tn(0xFF8106), true);
    if (results != nullptr) {
        out->Add(results);
        dd->Add(results);
    }
    (*database)[kSlotFF8106] = dd;
    out->Add(dd);
    sendOutcome(out);
}

// Only TIMEOUT and STOP end the transaction here, with L3 0x01 for a timeout and 0x02 for STOP.
// Any other signal is ignored and the state stays.
void Qvsdc::k3state2(Tag* signal) {
    const bool timeout = signal->TagOf(tagname::TIMEOUT);
    if (!timeout && !signal->TagOf(tagname::STOP)) return;
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x4);
    slotByte(database, kSlotDF8115, errind::L3, timeout ? 0x01 : 0x02);
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(discretionaryWithFlag());
    sendOutcome(out);
}
