// The kernel frame: start, dispatcher, reset, the pending error reaction,
// the outcome builders and the data record.
#include "kernel_gemalto/gemalto.h"

#include <algorithm>

#include "gmt_internal.h"

using namespace gmt_detail;

namespace {

// Data elements of record types 1 and 2, in the order gmt_MakeDataRecord adds them. AddNotEmpty
// leaves out any element that is absent or empty, so the record can be shorter than this list.
const int kRecordType1[] = {slot::T_9F02, slot::T_9F03, slot::T_9F26, slot::T_82,   slot::T_5A,   slot::T_5F34,
                            slot::T_9F36, slot::T_5F20, slot::T_9F27, slot::T_9F34, slot::T_84,   slot::T_9F10,
                            slot::T_9F1A, slot::T_9F77, slot::T_9F35, slot::T_95,   slot::T_9F1F, slot::T_57,
                            slot::T_5F2A, slot::T_9A,   slot::T_9C,   slot::T_9F37};
// The shorter list that gmt_MakeDataRecord uses for every non-zero record type other than 1 and 2.
// Only the offline authentication outcome asks for it, as type 3.
const int kRecordType3[] = {slot::T_82, slot::T_95, slot::T_9F77, slot::T_84};

// DF8129 bytes from 0, as ops:: names them.
void setFlags(Tag* ops, std::uint8_t mask) {
    // Does nothing when the outcome parameter set is missing or too short to hold the flags byte,
    // so callers need no check. Bits are only ever ORed in, and no call clears one.
    if (ops != nullptr && ops->value.size() > std::size_t(ops::FLAGS)) ops->value[ops::FLAGS] |= mask;
}
void setByte(Tag* t, std::size_t pos, std::uint8_t v) {
    // Writes only when pos lies inside the value. An out-of-range position is ignored without a
    // trace.
    if (t != nullptr && pos < t->value.size()) t->value[pos] = v;
}

}  // namespace

void Gemalto::setState(int state) {
    // A null kernelState means no state is kept, and setState then does nothing.
    if (kernelState != nullptr) *kernelState = state;
}

void Gemalto::sendCommand(int state, Tag* command) {
    // Ends the transaction at once with the error outcome. The state is left as it was, so no
    // handler waits for an answer.
    if (command == nullptr) {
        // A command over 255 bytes of data cannot be sent: no answer will come.
        LX2_DEBUG("command too long\n");
        gmt_transactionCompletedOnError();
        return;
    }
    // The state must be set before the command goes out. dispatch uses it to route the card's
    // answer to the matching handler.
    setState(state);
    if (process != nullptr) process->Send(0, command);
}

void Gemalto::state_started_gemalto(Tag* act) {
    LX2_DEBUG("state_started_gemalto\n");
    // Clears what an earlier transaction left, then presets the user interface request and the
    // outcome parameter set. The outcome builders later change single fields of these presets;
    // they never rebuild them.
    lists[ODA_DATA].clear();
    Bytes ui(uird::SIZE, 0x00);
    ui[0] = 0xFF;
    ui[1] = 0xFF;
    database->Set(kSlotDF8116, ui);
    database->Set(kSlotDF8115, Bytes(6, 0x00));
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0x00});
    // Continues straight into transaction initialisation with the same activation signal.
    state_init_transaction_gemalto(act);
}

void Gemalto::dispatch(int state, Tag* signal) {
    // A null signal is ignored. A state with no case, such as the 0 that finish sets, also drops
    // the signal.
    if (signal == nullptr) return;
    switch (state) {
    case WAIT_ECHO: state_gmt_echo(signal); break;
    case WAIT_SCRIPT_71: state_gmt_script_71(signal); break;
    case WAIT_GAC2: state_gmt_gac2(signal); break;
    case WAIT_SCRIPT_72: state_gmt_script_72(signal); break;
    case WAIT_GET_DATA: state_gmt_get_data(signal); break;
    case WAIT_PUT_DATA_TYPE1: state_gmt_put_data_type1(signal); break;
    case WAIT_GPO: state_gmt_gpo(signal); break;
    case WAIT_PUT_DATA_TYPE2: state_gmt_put_data_type2(signal); break;
    case WAIT_READ_RECORD: state_gmt_rad(signal); break;
    case WAIT_INTERNAL_AUTHENTICATE: state_gmt_internal_authenticate(signal); break;
    case WAIT_GET_ATC: state_gmt_get_atc(signal); break;
    case WAIT_GET_ATC_REGISTER: state_gmt_get_atc_register(signal); break;
    case WAIT_GAC: state_gmt_gac(signal); break;
    case WAIT_PUT_DATA_TYPE3: state_gmt_put_data_type3(signal); break;
    case WAIT_GET_BALANCE: state_gmt_get_balance(signal); break;
    case WAIT_GET_CRM: state_gmt_get_crm(signal); break;
    default: break;
    }
}

void Gemalto::reset() {
    // Base state is reset first. Then every per-transaction member returns to zero, null or empty,
    // so the next transaction starts clean.
    KernelBase::reset();
    m_resumeFromEcho = m_odaMethod = m_errorReaction = m_updateRequested = 0;
    m_gac2Result = m_scriptsDone = m_issuerDeclined = 0;
    m_echoEnabled = 0;
    m_echoResponse = nullptr;
    m_mdtp = nullptr;
    m_getDataList.clear();
    m_updateA2.clear();
    m_updateA3.clear();
    m_updateA4.clear();
    m_updateStop = m_cdaRequested = 0;
    m_scriptCommands.clear();
    m_scriptSeq = m_sc = 0;
    m_scripts71.clear();
    m_scripts72.clear();
    m_rcp = 0;
    m_pdolData.clear();
    m_cdol1Data.clear();
    m_ddolData.clear();
}

int Gemalto::gmt_k26() {
    // Returns 0 when no error reaction is pending, and 1 once an outcome has been sent. Reaction 1
    // sends the error outcome. Reaction 2 completes with record type 0, so no data record is
    // built. Any other value returns 0 and does nothing.
    if (m_errorReaction == 0) return 0;
    LX2_DEBUG("K2.6\n");
    if (m_errorReaction == 1) {
        gmt_transactionCompletedOnError();
        return 1;
    }
    if (m_errorReaction == 2) {
        gmt_finTransactionCompletedErrReact(0);
        return 1;
    }
    return 0;
}

// ---- common pieces of the outcomes ----

void Gemalto::finish(Tag* out) {
    // State 0 has no dispatch case, so any signal that comes after the outcome is dropped. Message
    // 4 carries the outcome.
    setState(0);
    if (process != nullptr) process->Send(4, out);
}

// DF8116 of the outcome: message, status, hold time, language.
Tag* Gemalto::outcomeWithUi(std::uint8_t message, std::uint8_t status, bool hold) {
    Tag* ui = database->Get(kSlotDF8116);
    // The request is rebuilt as zeros when it is missing or has the wrong size. This keeps the
    // index writes below inside the value.
    if (ui == nullptr || ui->value.size() != std::size_t(uird::SIZE)) ui = database->Set(kSlotDF8116, Bytes(uird::SIZE, 0));
    ui->value[uird::MSG] = message;
    ui->value[uird::STATUS] = status;
    // Without hold, the hold-time bytes keep whatever they held before.
    if (hold) {
        ui->value[uird::HOLD] = 0x00;
        ui->value[uird::HOLD + 1] = 0x00;
        ui->value[uird::HOLD + 2] = 0x13;
    }
    putLanguage(ui, find(database, 0x5F2D));
    return ui;
}

void Gemalto::addBalance() {
    Tag* ui = database->Get(kSlotDF8116);
    Tag* balance = find(database, 0x9F50);
    // Nothing happens without a well-sized request and a balance in 9F50. The value qualifier is
    // set even when the balance is not 6 bytes; the balance is copied only when it is. The
    // currency is copied only when it is 2 bytes.
    if (ui == nullptr || ui->value.size() != std::size_t(uird::SIZE) || balance == nullptr) return;
    ui->value[uird::VALUE_QUAL] = 0x20;
    if (balance->value.size() == 6) std::copy(balance->value.begin(), balance->value.end(), ui->value.begin() + uird::VALUE);
    Tag* currency = find(database, 0xCD);
    if (currency != nullptr && currency->value.size() == 2)
        std::copy(currency->value.begin(), currency->value.end(), ui->value.begin() + uird::CURRENCY);
}

void Gemalto::addDiscretionaryData(Tag* out, bool always) {
    Tag* retrieved = find(database, 0x9F71);
    Tag* updated = find(database, 0x9F74);
    // With always set, the template is built even when both elements are absent, and it then stays
    // empty. Either way it is stored in the FF8106 slot and added to the outcome.
    if (!always && retrieved == nullptr && updated == nullptr) return;
    setFlags(database->Get(kSlotDF8129), ops::FLAG_DISCRETIONARY);
    Tag* dd = Tag::Create(name::kFF8106, true);
    dd->AddNotEmpty(retrieved);
    dd->AddNotEmpty(updated);
    (*database)[kSlotFF8106] = dd;
    out->Add(dd);
}

// The CVM of the approval and online-request outcomes: DF8129 byte 4 and the
// message. A transaction that ran no cardholder verification (the second
// tap) has no 9F34 and counts as "no CVM performed".
void Gemalto::mapCvm(bool approval) {
    Tag* cvmResults = find(database, 0x9F34);
    // The code is the low six bits of the first CVM results byte. When 9F34 is absent the code is
    // 0x3F, which falls to the default case below.
    const std::uint8_t code = cvmResults != nullptr ? std::uint8_t(byteOf(cvmResults, 0) & 0x3F) : 0x3F;
    const std::uint8_t result = byteOf(cvmResults, 2);
    Tag* ops = database->Get(kSlotDF8129);
    std::uint8_t message = 0;
    // When the result byte is neither 00 nor 02, only the message is chosen and the CVM field of
    // DF8129 is left as it was. For example, an approval with code 1E gives 0x1A, and an online
    // request with code 02 gives 0x09.
    if (result != 0x00 && result != 0x02) {
        message = approval ? (code == 0x1E ? 0x1A : 0x03) : (code == 0x02 ? 0x09 : 0x1B);
    } else {
        LX2_DEBUG("K21.5-1\n");
        std::uint8_t nibble = 0x0F;
        switch (code) {
        case 0x02:
            LX2_DEBUG("K21.5-2\n");
            nibble = 0x2;
            message = approval ? 0x03 : 0x09;
            break;
        case 0x1E:
            LX2_DEBUG("K21.5-3\n");
            nibble = 0x1;
            message = approval ? 0x1A : 0x1B;
            break;
        case 0x1F:
            LX2_DEBUG("K21.5-4\n");
            nibble = 0x0;
            message = approval ? 0x03 : 0x1B;
            break;
        case 0x24:
            LX2_DEBUG("K21.5-5\n");
            nibble = 0x3;
            message = approval ? 0x03 : 0x1B;
            break;
        default:
            LX2_DEBUG("K21.5-6\n");
            message = approval ? 0x03 : 0x1B;
            break;
        }
        // The nibble is 2, 1, 0 or 3 for codes 02, 1E, 1F and 24, and 0xF for any other code.
        putHigh(ops, ops::CVM, nibble);
    }
    // The filled request stays in the database, where endWith picks it up through kUiAsMapped.
    outcomeWithUi(message, 0x04, false);
}

// ---- outcome builders ----

// One ending: the outcome parameter set changed as asked, the user interface
// request, the discretionary data and the data record of the builder.
void Gemalto::endWith(const Ending& e) {
    Tag* ops = database->Get(kSlotDF8129);
    // The status is always written. The other fields change only when the ending sets them, so
    // unset fields keep their defaults from state_started_gemalto.
    putHigh(ops, ops::STATUS, e.status);
    if (e.start >= 0) putHigh(ops, ops::START, std::uint8_t(e.start));
    if (e.onlineData >= 0) putHigh(ops, ops::ONLINE_DATA, std::uint8_t(e.onlineData));
    if (e.fieldOff >= 0) setByte(ops, ops::FIELD_OFF, std::uint8_t(e.fieldOff));
    if (e.removalTimeout) setByte(ops, ops::REMOVAL_TO, byteAt(database, 0xDF810D, 0));
    setFlags(ops, e.flags);
    Tag* out = Tag::Create(tagname::OUT, true);
    // A message builds a fresh request. In the mapped case, the request that mapCvm already filled
    // is added instead.
    if (e.uiMessage >= 0) out->Add(outcomeWithUi(std::uint8_t(e.uiMessage), e.uiStatus, e.hold));
    if (e.uiMessage == kUiAsMapped) out->Add(database->Get(kSlotDF8116));
    // This runs after the request has been added to the outcome. It writes into the request held
    // in the database.
    if (e.balance) addBalance();
    if (e.discretionary != Discretionary::None) addDiscretionaryData(out, e.discretionary == Discretionary::Always);
    // Record type 0 yields no record, and then the data record flag is not set either.
    if (Tag* record = gmt_MakeDataRecord(e.record)) {
        setFlags(ops, ops::FLAG_DATA_RECORD);
        out->Add(record);
    }
    // The outcome parameter set is added last, after every flag from the discretionary data and
    // the record is in.
    out->Add(ops);
    finish(out);
}

void Gemalto::gmt_transactionCompletedOnError() {
    LX2_DEBUG("K21.1\n");
    LX2_DEBUG("K21.2\n");
    Ending e;
    // Status 5 with start 2 is sent without a user interface request, discretionary data or data
    // record.
    e.status = 0x5;
    e.start = 0x2;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedErrReact(int recordType) {
    LX2_DEBUG("K21.11\n");
    Ending e;
    e.status = 0x4;
    e.flags = ops::FLAG_RECEIPT;
    // gmt_k26 passes 0, so that path carries no data record.
    e.record = recordType;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedTryAnotherInterface() {
    LX2_DEBUG("K21.11\n");
    Ending e;
    e.status = 0x6;
    e.flags = ops::FLAG_UI;
    e.uiMessage = 0x18;
    e.discretionary = Discretionary::IfAny;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedOnDeviceCvmRequested() {
    LX2_DEBUG("K21.11\n");
    Ending e;
    e.status = 0x4;
    e.start = 0x1;
    e.flags = ops::FLAG_UI;
    e.fieldOff = 0x13;
    e.uiMessage = 0x20;
    e.uiStatus = 0x05;
    e.hold = true;
    e.discretionary = Discretionary::IfAny;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedDeclinedAAC(int recordType) {
    LX2_DEBUG("K21.5\n");
    Ending e;
    e.status = 0x2;
    e.flags = ops::FLAG_UI | ops::FLAG_RECEIPT;
    e.uiMessage = 0x07;
    e.balance = true;
    e.discretionary = Discretionary::IfAny;
    e.record = recordType;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedApprovedTC() {
    LX2_DEBUG("K21.5\n");
    // mapCvm must run before endWith, because the mapped message reads the request that mapCvm
    // fills.
    mapCvm(true);
    Ending e;
    e.status = 0x1;
    e.flags = ops::FLAG_UI | ops::FLAG_RECEIPT;
    e.uiMessage = kUiAsMapped;
    e.balance = true;
    e.discretionary = Discretionary::IfAny;
    e.record = 1;
    endWith(e);
}

// The three online requests differ in how the issuer's answer comes back:
// on a second tap (start B), on a long tap (start D) or not through the card.
void Gemalto::onlineRequestOutcome(int tap) {
    LX2_DEBUG("K21.9\n");
    mapCvm(false);
    Ending e;
    e.status = 0x3;
    // Tap 1 sets start 1 and no removal timeout. Tap 2 sets start 3 and online data 2. Taps 2 and
    // 3 copy the removal timeout from DF810D. Tap 3 leaves start unset.
    if (tap == 1) e.start = 0x1;
    if (tap == 2) {
        e.start = 0x3;
        e.onlineData = 0x2;
    }
    e.removalTimeout = tap != 1;
    e.flags = ops::FLAG_RECEIPT | ops::FLAG_UI;
    e.uiMessage = kUiAsMapped;
    e.balance = true;
    e.discretionary = Discretionary::IfAny;
    e.record = 1;
    endWith(e);
}

void Gemalto::gmt_finTransactionCompletedOnlineRequestSecondTapForIR() { onlineRequestOutcome(1); }
void Gemalto::gmt_finTransactionCompletedOnlineRequestLongTap() { onlineRequestOutcome(2); }
void Gemalto::gmt_finTransactionCompletedOnlineRequestNoTap() { onlineRequestOutcome(3); }

// Retrieval, update and the offline authentication transaction end alike,
// with the discretionary data always.
void Gemalto::nonFinancialOutcome(bool authentication) {
    Ending e;
    e.status = 0x4;
    // Only the authentication case adds the receipt flag and record type 3. Retrieval and update
    // send no data record.
    e.flags = authentication ? ops::FLAG_RECEIPT | ops::FLAG_UI : ops::FLAG_UI;
    e.uiMessage = 0x10;
    e.discretionary = Discretionary::Always;
    e.record = authentication ? 3 : 0;
    endWith(e);
}

void Gemalto::gmt_nonFinTransactionCompletedRetrievalDataElements() {
    LX2_DEBUG("K21.2\n");
    nonFinancialOutcome(false);
}

void Gemalto::gmt_nonFinTransactionCompletedDataElementsUpdateUsingPutData() {
    LX2_DEBUG("K21.3-1\n");
    nonFinancialOutcome(false);
}

void Gemalto::gmt_nonFinTransactionCompletedOfflineAuthentication() {
    LX2_DEBUG("K21.3-2\n");
    nonFinancialOutcome(true);
}

void Gemalto::gmt_transactionCacellationByReader() {
    LX2_DEBUG("K21.14\n");
    Ending e;
    e.status = 0x4;
    e.flags = ops::FLAG_UI;
    e.uiMessage = 0x1C;
    e.uiStatus = 0x05;
    endWith(e);
}

namespace {
// Both communication errors share this ending. It sets start 1, field-off byte 0x13 and a held
// message 0x21.
Gemalto::Ending tryAgain() {
    Gemalto::Ending e;
    e.status = 0x7;
    e.start = 0x1;
    e.flags = ops::FLAG_UI;
    e.fieldOff = 0x13;
    e.uiMessage = 0x21;
    e.uiStatus = 0x05;
    e.hold = true;
    return e;
}
}  // namespace

void Gemalto::gmt_commErrorPaymentNotCompeted() {
    LX2_DEBUG("K21.12\n");
    endWith(tryAgain());
}

void Gemalto::gmt_commErrorUnknownPaymentResult() {
    LX2_DEBUG("K21.13\n");
    endWith(tryAgain());
}

Tag* Gemalto::gmt_MakeDataRecord(int recordType) {
    // Type 0 means no record.
    if (recordType == 0) return nullptr;
    Tag* record = Tag::Create(name::kFF8105, true);
    // Type 2 is type 1 with 9F73 in front.
    if (recordType == 2) record->AddNotEmpty(find(database, 0x9F73));
    if (recordType == 1 || recordType == 2) {
        for (int i : kRecordType1) record->AddNotEmpty(database->Get(i));
    } else {
        for (int i : kRecordType3) record->AddNotEmpty(database->Get(i));
    }
    // DF8109 is read as a DOL of further tags. Each tag not already in the record is added from
    // the database by name. Absent or empty ones are skipped by AddNotEmpty.
    if (Tag* extra = find(database, 0xDF8109)) {
        for (Tag* entry : Tag::ParseDOL(extra->value)) {
            const std::string n = entry->GetName();
            if (record->IsPresent(n)) continue;
            record->AddNotEmpty(database->FindTag(n));
        }
    }
    return record;
}
