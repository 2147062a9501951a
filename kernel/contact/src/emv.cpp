// The kernel frame: start, dispatcher, reset, discretionary data, terminal
// data from a DET, and the outcome builders every step uses.
#include "kernel_contact/emv.h"

#include "emv_internal.h"

using namespace emv_detail;

namespace {

// A fallback object: its tag name and the value state_ct_started writes when the object is absent.
struct Default {
    std::uint32_t name;
    Bytes value;
};

// Written only when the configuration and the transaction data have none.
const Default kDefaults[] = {
    {0x9F33, {0x00, 0xF8, 0xC8}},
    {0x9F40, {0xFF, 0x80, 0xF0, 0xA0, 0x11}},
    {0x9F35, {0x22}},
    {0x5F57, {0x00}},
};

}  // namespace

// D2 starts at 1, as reset also leaves it; only stopApplication sets it to 0.
Emv::Emv() { m_d2Flag = 1; }

// With no state int attached the write is dropped, and state() then reads 0, IDLE.
void Emv::setState(int s) {
    if (kernelState != nullptr) *kernelState = s;
}

int Emv::state() const { return kernelState != nullptr ? *kernelState : 0; }

void Emv::state_ct_started(Tag* act) {
    // Without an activation there is no transaction to start.
    if (act == nullptr) return;
    // ODA data and both script lists from a previous transaction are dropped before the new one
    // starts.
    lists[ODA_DATA].clear();
    m_scriptCommands.clear();
    m_actScripts.clear();
    setState(APPLICATION_INITIATION);
    m_odaFailed = false;

    // 95 and 9B are zeroed at the start of each transaction.
    put(database, 0x95, Bytes(5, 0x00));
    put(database, 0x9B, Bytes(2, 0x00));
    // DF8116 starts as FF FF followed by zeros; message() later overwrites its first byte with the
    // message identifier.
    Bytes ui(22, 0x00);
    ui[0] = 0xFF;
    ui[1] = 0xFF;
    database->Set(kSlotDF8116, ui);
    // DF8129 starts from this fixed pattern, and the outcome builders rewrite it field by field.
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0x00});
    database->Set(kSlotDF8115, Bytes(6, 0x00));

    // Because defaults go only where nothing is present, configuration and transaction values win.
    for (const Default& d : kDefaults) {
        if (!present(database, d.name)) put(database, d.name, d.value);
    }
    kernel_common::putLocalDateTime(database, localClock);
    // Each of these three objects gets five zero bytes only when absent.
    for (std::uint32_t name : {0xDF8120u, 0xDF8122u, 0xDF8121u}) {
        if (!present(database, name)) put(database, name, Bytes(5, 0x00));
    }
    if (Tag* aid = find(database, 0x4F)) put(database, 0x9F06, aid->value);

    m_expiryCheckDisabled = false;
    // The flag is cleared on each start, then taken from bit 0x01 of DF50's first byte when a
    // combination is selected and a process is attached.
    if (selectedCombination != nullptr && *selectedCombination != nullptr && process != nullptr) {
        Tag* df50 = process->getVendorTag(tn(0xDF50));
        if (df50 != nullptr && !df50->value.empty()) m_expiryCheckDisabled = (df50->value[0] & 0x01) != 0;
    }
    LX2_DEBUG("exp check disabled = %d\n", int(m_expiryCheckDisabled));

    requestTags();
    send(2, act);
}

void Emv::dispatch(int s, Tag* signal) {
    LX2_DEBUG("state = %d\n", s);
    // A null signal is ignored. States with no case here, IDLE and READ_COMPLETE, drop their
    // signals.
    if (signal == nullptr) return;
    switch (s) {
    case APPLICATION_INITIATION: state_ct_iap(signal); break;
    case WAIT_GPO: state_ct_rad(signal); break;
    case WAIT_READ_RECORD: state_ct_rad_next(signal); break;
    case WAIT_INTERNAL_AUTHENTICATE: state_ct_dda(signal); break;
    case WAIT_ONLINE_PIN: state_ct_online_pin(signal); break;
    case WAIT_PIN_TRY_COUNTER: state_ct_pin_try_counter(signal); break;
    case WAIT_OFFLINE_PIN: state_ct_offline_pin(signal); break;
    case WAIT_GET_CHALLENGE: state_ct_get_challenge(signal); break;
    case WAIT_VERIFY: state_ct_verify(signal); break;
    case WAIT_ATC: state_ct_get_atc(signal); break;
    case WAIT_LAST_ONLINE_ATC: state_ct_get_atc_register(signal); break;
    case WAIT_GAC1: state_ct_gac(signal); break;
    case WAIT_ONLINE_ANSWER: state_ct_online_request(signal); break;
    case WAIT_ADVICE1: state_ct_advice1(signal); break;
    case WAIT_GAC2: state_ct_gac2(signal); break;
    case WAIT_EXTERNAL_AUTHENTICATE: state_ct_externl_authenticate(signal); break;
    case WAIT_SCRIPT71: state_ct_script_71(signal); break;
    case WAIT_SCRIPT72: state_ct_script_72(signal); break;
    case WAIT_REFERRAL: state_ct_referral(signal); break;
    case WAIT_LANGUAGE: state_language_selected(signal); break;
    case WAIT_ADVICE3: state_ct_advice3(signal); break;
    case WAIT_DET: state_ct_dex(signal); break;
    case WAIT_REFUND_ONLINE_ANSWER: state_ct_online_request2(signal); break;
    default: break;
    }
}

void Emv::reset() {
    KernelBase::reset();
    m_expiryCheckDisabled = false;
    m_pinBypassed = false;
    m_scriptCommands.clear();
    m_actScripts.clear();
    m_pinKeyModulus.clear();
    m_pinKeyExponent.clear();
    m_scripts71.clear();
    m_scripts72.clear();
    m_sc = 0;
    m_scriptSeq = 0;
    m_finalOutcome = nullptr;
    m_ddolData.clear();
    // The PIN bytes are zeroed in place before the vector is emptied.
    m_pinBlock.assign(m_pinBlock.size(), 0x00);
    m_pinBlock.clear();
    m_odaFailed = false;
    m_cdaPending = false;
    m_rcp = 0;
    m_cvmRuleIndex = 0;
    m_pdolData.clear();
    m_cdol1Data.clear();
    m_gacDolData.clear();
    m_cvmApplied = false;
    m_d2Flag = 1;
    m_wrongPins = 0;
}

Tag* Emv::createEmvDiscretionaryData() {
    Tag* dd = KernelBase::createEmvDiscretionaryData();
    // D2 is added only when the base gives a discretionary data object; it holds the single byte
    // m_d2Flag.
    if (dd != nullptr) dd->Add(Tag::Create(tn(0xD2), Bytes{m_d2Flag}, true));
    return dd;
}

void Emv::UpdateWithDetDataCt(Tag* det) {
    if (det == nullptr) return;
    for (auto& kv : det->children) {
        Tag* child = kv.second;
        if (child == nullptr) continue;
        // Terminal data only, templates included: what the card may send
        // stays the card's.
        if (child->FormatIsValid() && !child->IncludeRA()) database->SetTag(child);
    }
}

// Each outcome builder rewrites only the DF8129 and DF8116 fields it names, keeping the rest as
// earlier steps left them, then sends through sendOut, which idles the kernel.
void Emv::selectNextApplication() {
    putHighNibble(database, kSlotDF8129, 1, 0x5);
    putHighNibble(database, kSlotDF8129, 2, 0x2);
    putSlotBits(database, kSlotDF8129, 3, 0xF8, 0xF8);
    putHighNibble(database, kSlotDF8129, 6, 0xF);
    putSlotByte(database, kSlotDF8129, 7, 0xFF);
    putSlotByte(database, kSlotDF8129, 8, 0x00);
    sendOut({database->Get(kSlotDF8129)});
}

void Emv::endApplication() {
    putHighNibble(database, kSlotDF8129, 1, 0x4);
    setSlotBits(database, kSlotDF8129, 5, 0x80);
    putSlotByte(database, kSlotDF8116, 1, 0x1C);
    putSlotByte(database, kSlotDF8116, 2, 0x05);
    sendOut({createEmvDiscretionaryData(), database->Get(kSlotDF8129), database->Get(kSlotDF8116),
             find(database, 0x9F5B)});
}

// Only this path clears the D2 flag. STOP signals in waiting states go through stopped() to
// stopOutcome, which leaves D2 as it is.
void Emv::stopApplication() {
    LX2_DEBUG("STOP\n");
    m_d2Flag = 0;
    stopOutcome();
}

void Emv::stopOutcome() {
    putHighNibble(database, kSlotDF8129, 1, 0x4);
    putSlotByte(database, kSlotDF8115, 3, 0x02);
    sendOut({database->Get(kSlotDF8129), createEmvDiscretionaryData()});
}

void Emv::ct_lrsp() {
    LX2_DEBUG("CT:TRY AGAIN\n");
    putHighNibble(database, kSlotDF8129, 1, 0x7);
    putHighNibble(database, kSlotDF8129, 2, 0xF);
    putSlotByte(database, kSlotDF8129, 5, 0x80);
    putSlotByte(database, kSlotDF8116, 1, 0x21);
    putSlotByte(database, kSlotDF8116, 2, 0x05);
    sendOut({database->Get(kSlotDF8129), database->Get(kSlotDF8116)});
}

void Emv::sendOut(std::initializer_list<Tag*> objects) {
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* t : objects) out->Add(t);
    // The state is set to IDLE before the OUT is sent.
    setState(IDLE);
    send(4, out);
}

bool Emv::stopped(Tag* signal) {
    if (!signal->TagOf(tagname::STOP)) return false;
    LX2_DEBUG("SR4.8\n");
    stopOutcome();
    return true;
}

const Emv::Bytes* Emv::cardAnswer(Tag* signal) {
    // The order is level-1 and STOP first, then any signal other than RA yields null with nothing
    // sent.
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return nullptr;
    // An RA whose status word is not 9000 ends the application through endApplication.
    if (statusWord(signal->value) != 0x9000) {
        endApplication();
        return nullptr;
    }
    return &signal->value;
}

bool Emv::levelOneOrStop(Tag* signal) {
    // L1RSP is checked first, then STOP, then an RA of 0 or 1 bytes.
    if (signal->TagOf(tagname::L1RSP)) {
        ct_lrsp();
        return true;
    }
    if (stopped(signal)) return true;
    // An answer too short for its status bytes is a level-1 failure.
    if (signal->TagOf(tagname::RA) && signal->value.size() < 2) {
        ct_lrsp();
        return true;
    }
    return false;
}

void Emv::message(std::uint8_t id) {
    Tag* ui = database->Get(kSlotDF8116);
    // Without DF8116 a fresh request is built with this identifier. Either way the copy's first
    // byte becomes id before it is sent with send(1, ...).
    Tag* copy = ui != nullptr ? Tag::Clone(ui, true) : Tag::CreateUserInterfaceRequest(id, 0x00);
    if (copy != nullptr && !copy->value.empty()) copy->value[0] = id;
    Tag* msg = Tag::Create(tagname::MSG, true);
    msg->Add(copy);
    send(1, msg);
}
