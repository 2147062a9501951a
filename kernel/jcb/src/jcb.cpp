// The kernel frame: the kept contexts, the start of a transaction, the
// dispatcher, the outcome builders and the data record.
#include "kernel_jcb/jcb.h"

#include <algorithm>

#include "jcb_internal.h"

using namespace jcb_detail;

// Both contexts are static, so every Jcb object in the process shares them and they outlive each
// object. recovering() looks only at whether the recovery context is non-empty.
Jcb::Bytes Jcb::jcb_online_transaction_context;
Jcb::Bytes Jcb::jcb_recovery_context;

namespace {

// The objects of the data record; the record orders them by tag.
const std::uint32_t kRecordTags[] = {0x9F02, 0x9F03, 0x9F26, 0x82,   0x50,   0x5F34, 0x9F36, 0x9F08, 0x5F20,
                                     0x9F34, 0x9F27, 0x9F6E, 0x9F10, 0x9F7C, 0x9F24, 0x9F1A, 0x95,   0x9F19,
                                     0x9F1F, 0x57,   0x5F2A, 0x9A,   0x9F21, 0x9C,   0x9F37};

}  // namespace

// echoResponse is owned by the kernel object and not by the tag pool, so it is freed here and not
// with the pool.
Jcb::~Jcb() { delete echoResponse; }

// With no kernelState attached, the state change is dropped and nothing else happens.
void Jcb::setState(int state) {
    if (kernelState != nullptr) *kernelState = state;
}

// Null children are skipped, so callers can pass database lookups straight in without checking
// them. Children are added in the order given.
Tag* Jcb::outOf(std::initializer_list<Tag*> children) {
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* child : children)
        if (child != nullptr) out->Add(child);
    return out;
}

// ended_ and the IDLE state are set before the OUT leaves. The kernel process only dispatches
// while the state is not 0, so no later signal reaches this transaction.
void Jcb::finish(Tag* out) {
    ended_ = true;
    setState(IDLE);
    send(PROCESS_M, out);
}

void Jcb::finish(std::initializer_list<Tag*> children) { finish(outOf(children)); }

// A null command means the builder would not build it. The state is set only when a command really
// goes out, so a refused command never leaves the kernel waiting for an answer.
void Jcb::sendCommand(int state, Tag* command, void (Jcb::*tooLong)()) {
    if (command == nullptr) {
        // More data than one command carries: no answer would ever come.
        LX2_DEBUG("command too long\n");
        (this->*tooLong)();
        return;
    }
    setState(state);
    // Straight to the level-1 process: the kernel's commands leave no
    // entry in the exchange trace.
    send(PROCESS_P, command);
}

// Outside a recovery this is SELECT NEXT. During one, the kept context is dropped first, so the
// next activation does not try the same recovery again, and the outcome is END APPLICATION.
void Jcb::cardDataFailed() {
    if (!recovering()) return jcb_select_next();
    jcb_recovery_context.clear();
    jcb_end_application();
}

void Jcb::state_started_jcb(Tag* act) {
    LX2_DEBUG("KERNEL ACTIVATION\n");
    ended_ = false;
    // The UI request and the outcome parameters are rebuilt at each activation. Every outcome
    // builder patches these two slots in place, so values from the last transaction must not carry
    // over.
    Bytes ui(uird::SIZE, 0x00);
    ui[uird::MSG] = 0xFF;
    ui[uird::STATUS] = 0xFF;
    database->Set(kSlotDF8116, ui);
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0x3F, 0x00, 0xF0, 0xFF, 0x00});
    // The script lists hold pointers into the terminal data of one activation, so they are emptied
    // before this activation's data refill them.
    issuerScripts71.clear();
    issuerScripts72.clear();
    scriptCommands.clear();
    LX2_DEBUG("3.1.1.2\n");
    // A missing activation signal ends the transaction before the date, the random number or the
    // FCI are set.
    if (act == nullptr) return jcb_end_application();
    if (Tag* terminal = act->Find(tn(0xBF36))) {
        // The terminal data are cloned. The clone's 71 and 72 children stay in it and are only
        // referenced by the script lists. Any other child reaches the database only if it is
        // known, allowed in activation data and well formed; the rest are dropped.
        Tag* copy = Tag::Clone(terminal);
        for (auto& kv : copy->children) {
            Tag* child = kv.second;
            if (child == nullptr) continue;
            if (kv.first == tn(0x71)) issuerScripts71.push_back(child);
            else if (kv.first == tn(0x72)) issuerScripts72.push_back(child);
            else if (child->IsKnown() && child->IncludeACT() && child->FormatIsValid()) database->SetTag(child);
        }
    }
    putLocalDateTime(database, localClock);
    // A missing service or random source gives an empty vector, which fails the size check just as
    // a short answer would.
    const Bytes un = services != nullptr && services->random != nullptr ? services->random(4) : Bytes{};
    if (un.size() != 4) {
        // Never a short or missing unpredictable number in the signed data.
        return jcb_end_application();
    }
    put(database, 0x9F37, un);
    fciTemplate = act->Find(tn(0xBF35));
    LX2_DEBUG("TRANSACTION INITIALISATION\n");
    // A kept recovery context comes first: a pending second presentment (8A) and the FCI are not
    // looked at.
    if (recovering()) return jcb_torn_transaction_recovery();
    LX2_DEBUG("3.2.1.2\n");
    // With 8A present, issuer update runs only when there is a 71 or 72 script or a 91 to deliver.
    // Otherwise the transaction ends with nothing sent to the card.
    if (present(database, 0x8A)) {
        LX2_DEBUG("3.2.1.3\n");
        if (!issuerScripts71.empty() || !issuerScripts72.empty() || present(database, 0x91)) return jcb_iup();
        return jcb_end_application();
    }
    LX2_DEBUG("3.2.1.4\n");
    // Initiation needs an FCI that parses and yields a non-empty 9F38. An absent FCI, a parse
    // failure or an empty 9F38 all give SELECT NEXT.
    if (fciTemplate != nullptr && parseAndStoreFci(fciTemplate) && notEmpty(database, 0x9F38)) {
        LX2_DEBUG("3.2.1.4-1\n");
        return jcb_transaction_initialization();
    }
    jcb_select_next();
}

// Null signals are ignored, and so are states with no handler, IDLE among them. Each handler deals
// with a lost card and STOP itself.
void Jcb::dispatch(int state, Tag* signal) {
    if (signal == nullptr) return;
    // Each handler tells a lost card, a STOP and an answer itself.
    switch (state) {
    case WAIT_GPO: return jcb_state_iap(signal);
    case WAIT_READ_RECORD: return jcb_state_rad(signal);
    case WAIT_GAC_EMV: return jcb_state_completion_emv(signal);
    case WAIT_MAG_STRIPE: return jcb_state_completion_magstripe(signal);
    case WAIT_GAC_LEGACY: return jcb_state_completion_legacy(signal);
    case WAIT_SCRIPT71: return jcb_state_script71(signal);
    case WAIT_GAC2: return jcb_state_gac2(signal);
    case WAIT_SCRIPT72: return jcb_state_script72(signal);
    case WAIT_ECHO: return jcb_state_echo(signal);
    default: break;
    }
}

// ---- outcomes ----

void Jcb::jcb_end_application() {
    LX2_DEBUG("END APPLICATION\n");
    Tag* ops = database->Get(kSlotDF8129);
    // putHigh changes only the high nibble of the status byte; the low nibble keeps the value set
    // at activation.
    putHigh(ops, ops::STATUS, 0x4);
    finish({ops});
}

// Builds the same outcome as END APPLICATION; only the trace line differs.
void Jcb::jcb_stop() {
    LX2_DEBUG("JCB.STOP\n");
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::STATUS, 0x4);
    finish({ops});
}

void Jcb::jcb_select_next() {
    LX2_DEBUG("SELECT NEXT\n");
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::STATUS, 0x5);
    // Unlike END APPLICATION, SELECT NEXT also sets the start field.
    putHigh(ops, ops::START, 0x2);
    finish({ops});
}

void Jcb::jcb_try_another_interface() {
    LX2_DEBUG("TRY ANOTHER INTERFACE\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x6);
    // FLAG_UI is set so that the UI request sent alongside is acted on.
    orByte(ops, ops::FLAGS, ops::FLAG_UI);
    putByte(ops, ops::ALT_IF, 0x10);
    putByte(ui, uird::MSG, 0x18);
    putByte(ui, uird::STATUS, 0x02);
    finish({ops, ui});
}

// END APPLICATION with a restart at B; the restart's own user interface
// request is copied before this one gets its hold time.
void Jcb::restartOutcome(std::uint8_t message, bool fieldOff) {
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    // The clone is taken before the message, status and hold bytes below are changed. The restart
    // request therefore keeps the entry bytes of the UI request apart from its own message and
    // status.
    Tag* restart = Tag::Clone(ui);
    putByte(restart, uird::MSG, 0x21);
    putByte(restart, uird::STATUS, 0x02);
    putHigh(ops, ops::STATUS, 0x4);
    putHigh(ops, ops::START, 0x1);
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_UI_ON_RESTART);
    // Only the on-device CVM restart writes the field-off byte. The communication-error restart
    // leaves it as activation set it.
    if (fieldOff) putByte(ops, ops::FIELD_OFF, 0x0D);
    putByte(ui, uird::MSG, message);
    putByte(ui, uird::STATUS, 0x05);
    // The hold time takes three bytes, written as 00 00 0D.
    putByte(ui, uird::HOLD, 0x00);
    putByte(ui, uird::HOLD + 1, 0x00);
    putByte(ui, uird::HOLD + 2, 0x0D);
    finish({ops, ui, restart});
}

void Jcb::jcb_end_application_with_restart_ce() {
    LX2_DEBUG("END APPLICATION WITH RESTART. COMM.ERROR\n");
    restartOutcome(0x21, false);
}

// A lost card and a communication error lead to the same restart outcome and message.
void Jcb::jcb_lrsp() {
    LX2_DEBUG("JCB:LRSP\n");
    restartOutcome(0x21, false);
}

bool Jcb::isAnswer(Tag* signal) {
    // A lost card is checked before STOP. Both already produce an outcome before false is
    // returned, so callers must return at once on false.
    if (signal->TagOf(tagname::L1RSP)) {
        jcb_lrsp();
        return false;
    }
    if (signal->TagOf(tagname::STOP)) {
        jcb_stop();
        return false;
    }
    return signal->TagOf(tagname::RA);
}

void Jcb::jcb_end_application_with_restart_odcvm() {
    LX2_DEBUG("END APPLICATION WITH RESTART. ON-DEVICE CVM\n");
    restartOutcome(0x20, true);
}


void Jcb::setCvmFrom9F50() {
    // The first byte of 9F50 is read, or 0xF0 when 9F50 is absent. It is copied whole when it is
    // 00, 10, 20 or any 3x value; anything else writes F0. Example: 0x35 is copied as is, while
    // 0x40 becomes 0xF0.
    const std::uint8_t c = byteAt(database, 0x9F50, 0, 0xF0);
    const bool known = c == 0x00 || c == 0x10 || c == 0x20 || (c & 0xF0) == 0x30;
    putByte(database->Get(kSlotDF8129), ops::CVM, known ? c : 0xF0);
}

void Jcb::jcb_declined() {
    LX2_DEBUG("DECLINED\n");
    // The record is rebuilt from the database and replaces the one held in kSlotFF8105.
    jcb_make_data_record();
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x2);
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_DATA_RECORD | ops::FLAG_RECEIPT);
    putByte(ui, uird::MSG, 0x07);
    putByte(ui, uird::STATUS, 0x04);
    putBalance(ui, find(database, 0x9F5F), find(database, 0x5F2A));
    finish({database->Get(kSlotFF8105), ops, ui});
}

// The OUT is returned rather than sent. This lets jcb_process_gac_response patch the CVM data and
// the record before finish.
Tag* Jcb::jcb_make_approved() {
    LX2_DEBUG("3.13.1.1 APPROVED\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x1);
    setCvmFrom9F50();
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_DATA_RECORD | ops::FLAG_RECEIPT);
    // The CVM byte is read back after setCvmFrom9F50. A high nibble of 1 picks 0x1A; anything
    // else, F0 included, picks 0x03. The size test covers a short parameter value.
    const bool signature = ops != nullptr && ops->value.size() > std::size_t(ops::CVM) && (ops->value[ops::CVM] >> 4) == 1;
    putByte(ui, uird::MSG, signature ? 0x1A : 0x03);
    putBalance(ui, find(database, 0x9F5F), find(database, 0x5F2A));
    LX2_DEBUG("3.13.1.2\n");
    jcb_make_data_record();
    return outOf({database->Get(kSlotFF8105), ops, ui});
}

Tag* Jcb::jcb_make_online_request() {
    LX2_DEBUG("3.13.2.1 ONLINE REQUEST\n");
    return onlineRequest("3.13.2.2\n");
}

Tag* Jcb::onlineRequest(const char* beforeRecord) {
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x3);
    setCvmFrom9F50();
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_DATA_RECORD);
    // A high nibble of 2 in the CVM byte picks message 0x09; every other value picks 0x1B.
    const bool pin = ops != nullptr && ops->value.size() > std::size_t(ops::CVM) && (ops->value[ops::CVM] >> 4) == 2;
    putByte(ui, uird::MSG, pin ? 0x09 : 0x1B);
    putBalance(ui, find(database, 0x9F5F), find(database, 0x5F2A));
    if (beforeRecord != nullptr) LX2_DEBUG("%s", beforeRecord);
    jcb_make_data_record();
    return outOf({database->Get(kSlotFF8105), ops, ui});
}

Tag* Jcb::jcb_make_online_request_two_presentments() {
    LX2_DEBUG("3.13.3.1 ONLINE REQUEST FOR TWO PRESENTMENTS\n");
    Tag* out = onlineRequest(nullptr);
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::START, 0x1);
    putHigh(ops, ops::ONLINE_DATA, 0x0);
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_UI_ON_RESTART | ops::FLAG_DATA_RECORD);
    // The restart UI request is cloned after onlineRequest filled the main one, so it carries the
    // same balance. Only its message and status are overwritten.
    Tag* restart = Tag::Clone(database->Get(kSlotDF8116));
    putByte(restart, uird::MSG, 0x21);
    putByte(restart, uird::STATUS, 0x02);
    out->Add(restart);
    LX2_DEBUG("3.13.3.2\n");
    return out;
}

Tag* Jcb::jcb_make_online_request_present_and_hold() {
    LX2_DEBUG("3.13.4.1 ONLINE REQUEST PRESENT AND HOLD\n");
    Tag* out = onlineRequest(nullptr);
    Tag* ops = database->Get(kSlotDF8129);
    putHigh(ops, ops::START, 0x3);
    putHigh(ops, ops::ONLINE_DATA, 0x1);
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_UI_ON_RESTART | ops::FLAG_DATA_RECORD);
    // Only the last byte of the removal timeout item is used; for example 00 00 05 writes 05. An
    // empty value leaves the field as it was.
    if (Tag* timeout = find(database, kRemovalTimeout))
        if (!timeout->value.empty()) putByte(ops, ops::REMOVAL_TO, timeout->value.back());
    Tag* restart = Tag::Clone(database->Get(kSlotDF8116));
    putByte(restart, uird::MSG, 0x16);
    putByte(restart, uird::STATUS, 0x03);
    out->Add(restart);
    LX2_DEBUG("3.13.4.2\n");
    return out;
}

void Jcb::jcb_make_data_record() {
    Tag* record = Tag::Create(tn(0xFF8105), true);
    // Objects are added only when present, in the order of kRecordTags. Then 9F39, built here, is
    // added, followed by 9F41 and the outcome parameters.
    for (std::uint32_t n : kRecordTags)
        if (Tag* t = find(database, n)) record->Add(t);
    // EMV mode gives 07 and no mode gives 00. Both mag-stripe and legacy mode give 91.
    const std::uint8_t entryMode =
        transactionMode == MODE_EMV ? 0x07 : (transactionMode == MODE_NONE ? 0x00 : 0x91);
    record->Add(Tag::Create(tn(0x9F39), Bytes{entryMode}, true));
    if (Tag* t = find(database, 0x9F41)) record->Add(t);
    if (Tag* t = database->Get(kSlotDF8129)) record->Add(t);
    (*database)[kSlotFF8105] = record;
}
