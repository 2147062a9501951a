// The kernel frame: start, dispatcher, reset, discretionary data, the
// parameterised endings and the mag-stripe back-off.
#include "kernel_mastercard/mcl.h"

#include <chrono>
#include <climits>
#include <thread>

#include "kernel_mastercard/torn_log.h"

#include "mcl_internal.h"

using namespace mcl_detail;

// This is never reset in the code shown. backOff raises it by one per call, up to 5.
int failed_ms_cntr = 0;

namespace {

struct Default {
    std::uint32_t name;
    Bytes value;
};

// At start these values are put only where the tag is still absent, so values already in the
// database win.
const Default kDefaults[] = {
    {0x9F40, {0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x9F09, {0x00, 0x02}},
    {0xDF8117, {0x00}},
    {0xDF8118, {0x00}},
    {0xDF8119, {0x00}},
    {0xDF811A, {0x9F, 0x6A, 0x04}},
    {0xDF8130, {0x0D}},
    {0xDF811B, {0x00}},
    {0xDF810C, {0x02}},
    {0x9F6D, {0x00, 0x01}},
    {0xDF811E, {0xF0}},
    {0xDF812C, {0xF0}},
    {0xDF811C, {0x01, 0x2C}},
    {0xDF811D, {0x00}},
    {0xDF812D, {0x00, 0x00, 0x13}},
    {0xDF8133, {0x00, 0x32}},
    {0xDF8132, {0x00, 0x14}},
    {0xDF8131, {0x00, 0x08, 0x00, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0x20, 0x00,
                0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00}},
    {0xDF8123, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xDF8124, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xDF8125, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xDF8126, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0xDF8136, {0x01, 0x2C}},
    {0xDF8137, {0x32}},
    {0xDF811F, {0x00}},
    {0xDF8120, {0x84, 0x00, 0x00, 0x00, 0x0C}},
    {0xDF8121, {0x84, 0x00, 0x00, 0x00, 0x0C}},
    {0xDF8122, {0x84, 0x00, 0x00, 0x00, 0x0C}},
    {0x9F1A, {0x00, 0x00}},
    {0xDF8134, {0x00, 0x12}},
    {0xDF8135, {0x00, 0x18}},
    {0x9F35, {0x00}},
    {0xDF8127, {0x01, 0xF4}},
    {0x9C, {0x00}},
};

// Added, when present and in this order, to the EMV discretionary data after the base's entries.
const std::uint32_t kDiscretionaryExtras[] = {0x9F5D, 0x9F42, 0xDF8105, 0xDF8104, 0xDF8102,
                                              0xDF810B, 0xDF810E, 0xDF810F, 0x9F6E, 0x5F2D};

// A negative value or a position outside the value leaves the byte alone. This is how the -1
// "keep" fields of Ending take effect. Only the high nibble is written.
void putNibble(Tag* t, std::size_t pos, int nibble) {
    if (t == nullptr || nibble < 0 || pos >= t->value.size()) return;
    t->value[pos] = std::uint8_t((nibble << 4) | (t->value[pos] & 0x0F));
}

void putByte(Tag* t, std::size_t pos, int v) {
    if (t == nullptr || v < 0 || pos >= t->value.size()) return;
    t->value[pos] = std::uint8_t(v);
}

}  // namespace

// Without a state int, the state change is lost and dispatch keeps its old routing.
void Mcl::setState(int state) {
    if (kernelState != nullptr) *kernelState = state;
}

void Mcl::state_started_k2(Tag* act) {
    // Without an activation there is no transaction to start.
    if (act == nullptr) return;
    LX2_DEBUG("Kernel state started k2\n");
    LX2_DEBUG("KS.1\n");
    // Clears any torn-record pointers left from an earlier activation.
    displacedTornRecord = nullptr;
    tornRecord = nullptr;

    for (const Default& d : kDefaults) {
        if (!present(database, d.name)) put(database, d.name, d.value);
    }
    put(database, 0x9F7E, {0x01});
    // Sets the initial outcome parameter set, which endTransaction later patches in place.
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00});
    Bytes ui(22, 0x00);
    ui[0] = 0xFF;
    ui[1] = 0xFF;
    const Bytes hold = valueOf(database, 0xDF812D);
    // The hold is copied into bytes 2-4 only when DF812D is exactly 3 bytes long. Otherwise those
    // bytes stay zero.
    if (hold.size() == 3) std::copy(hold.begin(), hold.end(), ui.begin() + 2);
    database->Set(kSlotDF8116, ui);
    database->Set(kSlotDF8115, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0xFF});
    LX2_DEBUG("KS.2\n");

    Tag* df50 = process != nullptr ? process->getVendorTag(tn(0xDF50)) : nullptr;
    // Example: DF50 starting 0x03 has bit 0x02 set, so the flag is 1. A missing or empty DF50
    // gives 0.
    expiryCheckDisabled = (df50 != nullptr && !df50->value.empty() && (df50->value[0] & 0x02)) ? 1 : 0;
    LX2_DEBUG("exp check disabled = %d\n", int(expiryCheckDisabled));

    setState(S1_IDLE);
    LX2_DEBUG("KS.OUT\n");
    // The activation goes back to the kernel process, which then hands it to state_idle through
    // dispatch, since the state is now S1.
    send(2, act);
}

void Mcl::dispatch(int state, Tag* signal) {
    LX2_DEBUG("mcl-dispatch\n");
    // A null signal, or a state with no case (IDLE_NONE among them), is dropped.
    if (signal == nullptr) return;
    switch (state) {
    case S1_IDLE: state_idle(signal); break;
    case S2_WAIT_PDOL_DATA: state2(signal); break;
    case S3_WAIT_GPO: state3(signal); break;
    case SR1_WAIT_RRP: stateR1(signal); break;
    case S7_WAIT_MS_READ_RECORD: state7(signal); break;
    case S4_WAIT_EMV_READ_RECORD: state4(signal); break;
    case S5_WAIT_GET_DATA: state5(signal); break;
    case S4X_WAIT_AFTER_RECORD_ERROR: state4x(signal); break;
    case S6_WAIT_EMV_FIRST_WRITE_FLAG: state6(signal); break;
    case S16_WAIT_PRE_GAC_BALANCE: state16(signal); break;
    case S12_WAIT_PUT_DATA_BEFORE_GAC: state12(signal); break;
    case S9_WAIT_GAC1: state9(signal); break;
    case S10_WAIT_RECOVER_AC: state10(signal); break;
    case S8_WAIT_MS_FIRST_WRITE_FLAG: state8(signal); break;
    case S13_WAIT_CCC1: state13(signal); break;
    case S14_WAIT_CCC2: state14(signal); break;
    case S17_WAIT_POST_GAC_BALANCE: state17(signal); break;
    case S15_WAIT_PUT_DATA_AFTER_GAC: state15(signal); break;
    case S11_WAIT_GAC2: state11(signal); break;
    default: break;
    }
}

// The torn log and failed_ms_cntr are left untouched, so they carry over into the next
// transaction.
void Mcl::reset() {
    KernelBase::reset();
    displacedTornRecord = nullptr;
    tagsToReadYet.clear();
    dataNeeded.clear();
    dataToSend.clear();
    tagsToWriteYetBeforeGenAc.clear();
    tagsToWriteYetAfterGenAc.clear();
    activeTag.clear();
    requestedTag.clear();
    returnState = 0;
    tornRecord = nullptr;
    acType = 0x00;
    odaStatus = 0x00;
    nextCmd = 0x80;
    readerContactlessTransactionLimit = nullptr;
}

bool Mcl::isCvmConditionDataPresent(std::uint8_t code) { return KernelBase::isCvmConditionDataPresent(code); }

Tag* Mcl::createEmvDiscretionaryData() {
    Tag* dd = KernelBase::createEmvDiscretionaryData();
    for (std::uint32_t name : kDiscretionaryExtras) {
        if (Tag* t = find(database, name)) dd->Add(t);
    }
    if (displacedTornRecord != nullptr) dd->Add(displacedTornRecord);
    return dd;
}

// Patches the outcome objects DF8129, DF8115 and DF8116 in place, builds FF8106 for the chosen
// discretionary mode, and sends OUT to the main process. Example: stopEnding writes 4 into the
// high nibble of DF8129 byte 0 and 02 into DF8115 byte 2, and leaves everything else.
void Mcl::endTransaction(const Ending& e) {
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ei = database->Get(kSlotDF8115);
    Tag* ui = database->Get(kSlotDF8116);

    putNibble(ops, 0, e.status);
    putNibble(ops, 1, e.start);
    putByte(ops, 6, e.fieldOff);
    // Bits are only ever ORed in, so flags set earlier in the transaction remain.
    if (ops != nullptr && ops->value.size() > 4) ops->value[4] |= e.flagsSet;

    putByte(ei, 0, e.l1);
    putByte(ei, 1, e.l2);
    putByte(ei, 2, e.l3);
    if (e.sw12 >= 0) {
        putByte(ei, 3, (e.sw12 >> 8) & 0xFF);
        putByte(ei, 4, e.sw12 & 0xFF);
    }
    putByte(ei, 5, e.msgOnError);

    putByte(ui, 0, e.uiMessage);
    putByte(ui, 1, e.uiStatus);
    // uiHold 0 writes 00 00 00, while -1 keeps the current hold.
    if (e.uiHold >= 0) {
        putByte(ui, 2, (e.uiHold >> 16) & 0xFF);
        putByte(ui, 3, (e.uiHold >> 8) & 0xFF);
        putByte(ui, 4, e.uiHold & 0xFF);
    }
    // Applied after uiHold, so DF812D wins when both are set.
    if (e.uiHoldFromDF812D) {
        const Bytes hold = valueOf(database, 0xDF812D);
        if (hold.size() == 3 && ui != nullptr && ui->value.size() >= 5) {
            std::copy(hold.begin(), hold.end(), ui->value.begin() + 2);
        }
    }

    Tag* dd = nullptr;
    // Full and ErrorOnly both replace database slot 43. MagStripe takes whatever
    // createMsDiscretionaryData left in that slot.
    if (e.discretionary == Discretionary::Full) {
        dd = createEmvDiscretionaryData();
    } else if (e.discretionary == Discretionary::MagStripe) {
        createMsDiscretionaryData();
        dd = database->Get(kSlotFF8106);
    } else {
        dd = Tag::Create(tn(0xFF8106), true);
        if (ei != nullptr) dd->Add(ei);
        (*database)[kSlotFF8106] = dd;
    }

    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(ops);
    out->Add(dd);
    if (e.carryUi) out->Add(ui);
    // With the state at IDLE_NONE, dispatch drops any signal that comes after the ending.
    setState(IDLE_NONE);
    send(4, out);
}

void Mcl::stopEnding(Discretionary dd) {
    Ending e;
    e.status = 4;
    e.l3 = 0x02;
    e.discretionary = dd;
    endTransaction(e);
}

void Mcl::timeoutEnding(Discretionary dd) {
    Ending e;
    e.status = 4;
    e.l3 = 0x01;
    e.discretionary = dd;
    endTransaction(e);
}

// The order matters: DET, L1RSP and STOP are handled first, and only RA counts as an answer. Any
// other signal gives false with nothing done. Without a detLabel, a DET is ignored completely.
bool Mcl::isCardAnswer(Tag* signal, Discretionary dd, const char* detLabel, const char* l1Label,
                       const char* stopLabel) {
    if (signal->TagOf(tagname::DET)) {
        if (detLabel != nullptr) {
            LX2_DEBUG(detLabel);
            updateWithDetData(signal);
        }
        return false;
    }
    if (signal->TagOf(tagname::L1RSP)) {
        if (l1Label != nullptr) LX2_DEBUG(l1Label);
        communicationErrorEnding(l1Code(signal), dd);
        return false;
    }
    if (signal->TagOf(tagname::STOP)) {
        if (stopLabel != nullptr) LX2_DEBUG(stopLabel);
        stopEnding(dd);
        return false;
    }
    return signal->TagOf(tagname::RA);
}

void Mcl::communicationErrorEnding(std::uint8_t l1, Discretionary dd) {
    Ending e;
    e.status = 4;
    e.start = 1;
    e.flagsSet = 0x40;
    e.l1 = l1;
    e.msgOnError = 0x21;
    e.uiMessage = 0x21;
    e.uiStatus = 0x02;
    e.uiHold = 0;
    e.carryUi = true;
    e.discretionary = dd;
    endTransaction(e);
}

// The default sw12 of -1 keeps the status bytes already in DF8115.
void Mcl::cardErrorEnding(std::uint8_t l2, Discretionary dd, int sw12) {
    Ending e;
    e.status = 4;
    e.flagsSet = 0x80;
    e.l2 = l2;
    e.sw12 = sw12;
    e.msgOnError = 0x1C;
    e.uiMessage = 0x1C;
    e.uiStatus = 0x00;
    e.carryUi = true;
    e.discretionary = dd;
    endTransaction(e);
}

void Mcl::selectNextEnding(std::uint8_t l2, Discretionary dd) {
    Ending e;
    e.status = 5;
    e.start = 2;
    e.l2 = l2;
    e.discretionary = dd;
    endTransaction(e);
}

// Same as cardErrorEnding, except the L2 byte is kept and FF8106 always carries only the error
// indication.
void Mcl::s3_invalid_response() {
    Ending e;
    e.status = 4;
    e.flagsSet = 0x80;
    e.msgOnError = 0x1C;
    e.uiMessage = 0x1C;
    e.uiStatus = 0x00;
    e.carryUi = true;
    e.discretionary = Discretionary::ErrorOnly;
    endTransaction(e);
}

bool Mcl::fourRandomBytes(Bytes& out, Discretionary dd) {
    out.clear();
    // Without services or a random function, out stays empty and the transaction ends.
    if (services != nullptr && services->random) out = services->random(4);
    if (out.size() == 4) return true;
    LX2_DEBUG("random bytes: got %d of 4\n", int(out.size()));
    Ending e;
    e.status = 4;
    e.l2 = 0x0F;  // TERMINAL DATA ERROR
    e.discretionary = dd;
    endTransaction(e);
    return false;
}

bool Mcl::newUnpredictableNumber() {
    Bytes un;
    // From the SR1_WAIT_RRP value upward, the failure ending carries the full discretionary data.
    // Below it, the ending carries the error indication only.
    const bool read = kernelState != nullptr && *kernelState >= SR1_WAIT_RRP;
    if (!fourRandomBytes(un, read ? Discretionary::Full : Discretionary::ErrorOnly)) return false;
    put(database, 0x9F37, un);
    return true;
}

// Example: a counter of 0 waits 300 ms, 1 waits 600, 2 waits 1200, 4 waits 4800, and at the cap of
// 5 every later call waits 9600. Only the low byte of the counter is used.
void Mcl::backOff(int label) {
    const int low = failed_ms_cntr & 0xFF;
    // 300 shifted by 23 or more is past an int: the longest sleep is kept.
    const long long full = low < 32 ? (300LL << low) : 0;
    const int wait = full > INT_MAX ? INT_MAX : int(full);
    LX2_DEBUG("FCNTR%d WAITING %d MILLISECONDS\n", label, wait);
    Wait(wait);
    if (failed_ms_cntr <= 4) ++failed_ms_cntr;
}

void Mcl::Wait(int ms) {
    LX2_DEBUG("WAIT(%d) ms\n", ms);
    // A wait of zero or less returns at once. When the sleeper seam is set, it replaces the real
    // sleep.
    if (ms <= 0) return;
    if (sleeper) {
        sleeper(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Ages each torn record against the date and time in CLEAN, or the local clock when they are
// missing or not 3 bytes. The age limit is DF811C, or 300 when that is absent. Each record past
// the limit is removed and reported in its own OUT, and a final OUT ends the run.
void Mcl::Clean(Tag* clean) {
    LX2_DEBUG("S1.4 (CLEAN)\n");
    const kernel_common::LocalDateTime now = kernel_common::localDateTime(kernel_common::timeOn(localClock));
    Tag* date = clean != nullptr ? clean->Find(tn(0x9A)) : nullptr;
    Tag* time = clean != nullptr ? clean->Find(tn(0x9F21)) : nullptr;
    Tag* life = clean != nullptr ? clean->Find(tn(0xDF811C)) : nullptr;
    Bytes refDate = (date != nullptr && date->value.size() == 3) ? date->value : now.date;
    Bytes refTime = (time != nullptr && time->value.size() == 3) ? time->value : now.time;
    // Read big-endian: bytes 01 2C give 300.
    const double lifetime = (life != nullptr && life->value.size() == 2) ? double((life->value[0] << 8) | life->value[1])
                                                                         : 300.0;
    LX2_DEBUG("S1.5\n");

    Tag* ops = Tag::Create(tn(0xDF8129), Bytes{0x40, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00}, true);
    std::vector<Tag*> removed;
    for (auto it = torn.Begin(); it != torn.End();) {
        Tag* recDate = it->record->Find(tn(0x9A));
        Tag* recTime = it->record->Find(tn(0x9F21));
        if (recDate == nullptr || recTime == nullptr) {
            // Cannot be aged: left for a later run or a recovery.
            LX2_DEBUG(recDate == nullptr ? "missing date\n" : "missing time\n");
            ++it;
            continue;
        }
        const double age = Tag::DateTimeDiff(refDate, refTime, recDate->value, recTime->value);
        LX2_DEBUG("DIFF = %f\n", age);
        // Only a strictly greater age removes a record. A record exactly at the limit stays.
        if (age > lifetime) {
            LX2_DEBUG("Remove record\n");
            // The iterator moves on before PopRecord takes the record out, so the walk continues
            // from the next entry.
            auto doomed = it++;
            removed.push_back(torn.PopRecord(doomed));
        } else {
            LX2_DEBUG("Leave record in the log\n");
            ++it;
        }
    }
    // The walk went newest first; the terminal hears of the oldest first.
    for (auto r = removed.rbegin(); r != removed.rend(); ++r) {
        Tag* out = Tag::Create(tagname::OUT, true);
        out->Add(ops);
        // Each removed record goes inside its own FF8106, next to the shared outcome object and a
        // CLEAN marker.
        out->Add(Tag::Create(tn(0xFF8106), true))->Add(*r);
        out->Add(Tag::Create(tagname::CLEAN, true));
        send(4, out);
    }
    LX2_DEBUG("S1.6\n");
    // The final OUT has an empty FF8106 and no CLEAN marker. It is sent after the state is
    // cleared, so later signals are dropped.
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(ops);
    out->Add(Tag::Create(tn(0xFF8106), true));
    setState(IDLE_NONE);
    send(4, out);
}
