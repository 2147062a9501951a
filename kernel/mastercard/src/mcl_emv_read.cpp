// EMV-mode reading: the record and GET DATA states, the wait for the first
// write flag, the checks after reading, the balance reading and the PUT DATA
// writes before GENERATE AC, and the choice between RECOVER AC and
// GENERATE AC. Card data (PAN, DS ID) never goes to the debug output.
#include <algorithm>

#include "kernel_common/afl.h"
#include "kernel_core/apdu.h"
#include "kernel_mastercard/mcl.h"
#include "kernel_mastercard/torn_log.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// The next command of the reading phase: a GET DATA while tags to read are
// left, else the READ RECORD of the first Active AFL entry, else nothing
// (Next Cmd 80). Only the record state writes the steps' labels.
void sendNextReadCommand(Mcl& m, bool labels) {
    // nextCmd tells s456 what was sent: 0x40 for a GET DATA, 0x00 for a READ RECORD, 0x80 for
    // nothing. The READ RECORD takes its record number from afl[1] and its SFI from the top five
    // bits of afl[0].
    Bytes& afl = m.lists[Mcl::ACTIVE_AFL];
    const std::string next = m.GetNextGetDataTagFromList(m.tagsToReadYet);
    if (!next.empty()) {
        m.activeTag = next;
        m.nextCmd = 0x40;
        m.sendCA(Apdu::MakeGetData(next));
    } else if (afl.size() < 4) {
        if (labels) LX2_DEBUG("S4.19\n");
        m.nextCmd = 0x80;
    } else {
        if (labels) LX2_DEBUG("S4.21\n");
        m.nextCmd = 0x00;
        m.sendCA(Apdu::MakeReadRecord(afl[1], std::uint8_t(afl[0] >> 3)));
    }
}

}  // namespace

// The Data Storage ID that the card must hold: the PAN without its padding,
// right-justified, followed by the PAN Sequence Number (00 when absent), at
// least 8 bytes.
Mcl::Bytes Mcl::expectedDsId(const Bytes& pan, const Bytes* psn) {
    Bytes digits = pan;
    while (!digits.empty() && digits.back() == 0xFF) digits.pop_back();
    // A final nibble F marks an odd digit count, so every digit moves one nibble right: 12 34 5F
    // becomes 01 23 45. Bytes of FF were dropped first.
    if (!digits.empty() && (digits.back() & 0x0F) == 0x0F) {
        std::uint8_t carry = 0;
        for (std::uint8_t& b : digits) {
            const std::uint8_t low = b & 0x0F;
            b = std::uint8_t((carry << 4) | (b >> 4));
            carry = low;
        }
    }
    digits.push_back(psn != nullptr && !psn->empty() ? (*psn)[0] : 0x00);
    // Zeros go in front to reach 8 bytes, so a short PAN stays right-justified; a longer result is
    // left as it is.
    if (digits.size() < 8) digits.insert(digits.begin(), 8 - digits.size(), 0x00);
    return digits;
}

void Mcl::state4(Tag* signal) {
    LX2_DEBUG("state_4\n");
    if (!isCardAnswer(signal, Discretionary::Full, "RECEIVE DET IN S4.2\n", nullptr, "SR4.8\n")) return;

    const Bytes& r = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(r);
    if (sw != 0x9000) {
        cardErrorEnding(0x03, Discretionary::Full, sw);
        return;
    }
    Bytes& afl = lists[ACTIVE_AFL];
    if (afl.size() < 4) {
        // A record answer with no record asked for.
        cardErrorEnding(0x04, Discretionary::Full);
        return;
    }
    LX2_DEBUG("S4.11\n");
    // The SFI and the signed flag are taken before AflWalk(afl).advance() runs, so they belong to
    // the entry this answer came from, whatever advance leaves in afl.
    const int sfi = afl[0] >> 3;
    const bool isSigned = afl[3] != 0;
    LX2_DEBUG("S4.14\n");
    kernel_common::AflWalk(afl).advance();

    LX2_DEBUG("TagsToReadYet: %d\n", int(tagsToReadYet.size()));
    // The next command goes out before this answer is parsed, so nextCmd already tells whether
    // another answer is on its way when parsing fails below.
    sendNextReadCommand(*this, true);

    // Records from SFI above 10 are not parsed into the database; they go only to the offline data
    // authentication step below.
    if (sfi > 10) {
        LX2_DEBUG("SFL > 10 (%d)\n", sfi);
        LX2_DEBUG("S4.28\n");
    } else {
        std::list<Tag*> tags;
        // Parsing needs at least 3 bytes starting with template 70; the two status bytes are left
        // out of the length passed on.
        const int parsed = r.size() >= 3 && r[0] == 0x70 &&
                           parseCardResponseHelper(r.data(), std::uint32_t(r.size() - 2), std::string(), tags);
        LX2_DEBUG("parsing_result = %d\n", parsed);
        if (!parsed) {
            // A command is still outstanding, so the kernel waits in S4X for its answer, which
            // state4x turns into a card error ending.
            if (nextCmd != 0x80) {
                LX2_DEBUG("going to S4X\n");
                setState(S4X_WAIT_AFTER_RECORD_ERROR);
                return;
            }
            LX2_DEBUG("S4.27.1\n");
            cardErrorEnding(0x04, Discretionary::Full);
            return;
        }
        bool cdol1 = false, dsdol = false;
        for (Tag* t : tags) {
            database->SetTag(t);
            if (t->TagOf(tn(0x8C))) cdol1 = true;
            if (t->TagOf(tn(0x9F5B))) dsdol = true;
        }
        // A DOL entry goes into dataNeeded only when the database holds that tag with an empty
        // value; tags it lacks, or tags that already have a value, are not requested.
        auto askForEmptyEntries = [this](std::uint32_t dolName) {
            for (Tag* entry : Tag::ParseDOL(valueOf(database, dolName))) {
                Tag* held = database->FindTag(entry->GetName());
                if (held != nullptr && held->value.empty()) {
                    LX2_DEBUG("ADD TAG------------------->\n");
                    addName(dataNeeded, entry->GetName());
                }
            }
        };
        if (cdol1) askForEmptyEntries(0x8C);
        // The DOL under 9F5B is scanned only when DF8128 bit 0x80 is set and 9F6F is empty, absent
        // or has bit 0x10 clear.
        if (dsdol && bitSet(database, 0xDF8128, 0, 0x80) &&
            (!notEmpty(database, 0x9F6F) || !bitSet(database, 0x9F6F, 0, 0x10))) {
            askForEmptyEntries(0x9F5B);
        }
    }

    LX2_DEBUG("SIGNED FLAG = %d\n", isSigned ? 1 : 0);
    if (isSigned && (odaStatus & 0x80)) {
        // Records of SFI 1 to 10 must leave the static data below its limit.
        kernel_common::OdaRules rules;
        rules.valueRecordsBelowLimit = true;
        if (!kernel_common::appendOdaRecord(lists[STATIC_DATA], sfi, r, rules)) {
            if (sfi <= 10) {
                LX2_DEBUG("CDA-FAILED1\n");
            } else {
                LX2_DEBUG("CDA-FAILED2 %d, %d %d\n", sfi, int(lists[STATIC_DATA].size()), int(r.size()));
            }
            // A record that cannot be added to the static data sets TVR byte 0 bit 0x04.
            putBits(database, 0x95, 0, 0x04, 0x04);
        }
    }
    s456();
}

void Mcl::state4x(Tag* signal) {
    if (signal->TagOf(tagname::RA) || signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("S4X.E4.1\n");
        cardErrorEnding(0x04, Discretionary::Full);
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("S4X.4.5\n");
        stopEnding(Discretionary::Full);
    }
}

void Mcl::state5(Tag* signal) {
    LX2_DEBUG("state_5\n");
    if (!isCardAnswer(signal, Discretionary::Full, "RECEIVE DET IN S5.2\n")) return;

    // activeTag is saved before sendNextReadCommand may overwrite it with the next GET DATA tag,
    // so the answer is matched to the tag actually asked for.
    requestedTag = activeTag;
    sendNextReadCommand(*this, false);
    Tag* answer = nullptr;
    if (Apdu::GetSW12(signal->value) == 0x9000) {
        answer = parseAndStoreCardResponseTag(signal->value);
        LX2_DEBUG("Parsing resut = %d\n", answer != nullptr ? 1 : 0);
    }
    if (answer != nullptr && answer->GetName() == requestedTag) {
        LX2_DEBUG("S5.23\n");
        addTag(dataToSend, answer);
    } else if (!requestedTag.empty()) {
        LX2_DEBUG("S5.24\n");
        addTag(dataToSend, Tag::Create(requestedTag, true));
    }
    s456();
}

void Mcl::state6(Tag* signal) {
    LX2_DEBUG("state6\n");
    // Every path that leaves this state stops the timer started in s456 first.
    if (signal->TagOf(tagname::TIMEOUT)) {
        stopTimer();
        LX2_DEBUG("DET time-out\n");
        LX2_DEBUG("S6.3-1\n");
        LX2_DEBUG("S6.3-2\n");
        timeoutEnding(Discretionary::Full);
        LX2_DEBUG("S6.3-3\n");
        return;
    }
    if (signal->TagOf(tagname::STOP)) {
        stopTimer();
        stopEnding(Discretionary::Full);
        return;
    }
    if (!signal->TagOf(tagname::DET)) return;
    LX2_DEBUG("RECEIVE DET IN S6.6\n");
    stopTimer();
    updateWithDetData(signal);
    LX2_DEBUG("S6.7\n");
    const std::string next = GetNextGetDataTagFromList(tagsToReadYet);
    if (!next.empty()) {
        LX2_DEBUG("S6.8\n");
        activeTag = next;
        nextCmd = 0x40;
        sendCA(Apdu::MakeGetData(next));
    } else {
        LX2_DEBUG("S6.12\n");
        nextCmd = 0x80;
    }
    s456();
}

int Mcl::s456() {
    LX2_DEBUG("S456.1\n");
    // Dispatches on nextCmd ranges: below 0x40 a record is pending, below 0x80 a GET DATA is
    // pending, and below 0xC0 nothing was sent and the first write flag decides whether to wait.
    if (nextCmd < 0x40) {
        LX2_DEBUG("S456.2\n");
        moveKnownTagsToDataToSend();
        // The DEK is sent here only when there is data to send and no tag is left to read.
        if (!dataToSend.empty() && tagsToReadYet.empty()) {
            LX2_DEBUG("SEND DEK FORM S456.3\n");
            sendDek(true);
        }
        setState(S4_WAIT_EMV_READ_RECORD);
        return 0;
    }
    if (nextCmd < 0x80) {
        LX2_DEBUG("S456.1-1\n");
        setState(S5_WAIT_GET_DATA);
        return 0;
    }
    if (nextCmd < 0xC0) {
        LX2_DEBUG("S456.5\n");
        Tag* flag = find(database, 0xDF8110);
        bool wait = false;
        // A DF8110 held empty is requested and waited for; a non-empty one makes the kernel wait
        // only when its first byte is 00. An absent DF8110 never causes a wait.
        if (flag != nullptr && flag->value.empty()) {
            LX2_DEBUG("S456.6\n");
            addName(dataNeeded, tn(0xDF8110));
            wait = true;
        } else {
            LX2_DEBUG("S456.11\n");
            wait = flag != nullptr && flag->value[0] == 0x00;
        }
        if (wait) {
            LX2_DEBUG("S456.7\n");
            moveKnownTagsToDataToSend();
            setState(S6_WAIT_EMV_FIRST_WRITE_FLAG);
            LX2_DEBUG("DN = %d, DS = %d, TTRY = %d\n", int(dataNeeded.size()), int(dataToSend.size()),
                      int(tagsToReadYet.size()));
            // The wait is bounded by a timer taken from DF8127, which state6 handles on time-out.
            startTimer(std::uint16_t(u16(database, 0xDF8127, 500)));
            if (dekConditionMet()) {
                LX2_DEBUG("SEND DEK FORM S456.10\n");
                sendDek(true);
            }
            return 0;
        }
    }

    LX2_DEBUG("S456.12-1\n");
    Tag* amount = find(database, 0x9F02);
    if (amount == nullptr || amount->value.empty()) {
        LX2_DEBUG("S456.13\n");
        Ending e;
        e.status = 4;
        e.l3 = 0x03;  // AMOUNT NOT PRESENT
        e.discretionary = Discretionary::Full;
        endTransaction(e);
        return 0;
    }
    // Without a reader limit the comparison runs against an empty value.
    const Bytes limit =
        readerContactlessTransactionLimit != nullptr ? readerContactlessTransactionLimit->value : Bytes{};
    if (bcdGreater(amount->value, limit)) {
        LX2_DEBUG("S456.14\n");
        Ending e;
        e.status = 5;
        e.start = 2;
        e.fieldOff = 0xFF;
        e.l2 = 0x05;  // MAX LIMIT EXCEEDED
        e.discretionary = Discretionary::Full;
        endTransaction(e);
        return 0;
    }

    LX2_DEBUG("S456.16\n");
    // A missing or empty 5F24, 5A or 8C ends the transaction with a card error before any offline
    // authentication check.
    if (!notEmpty(database, 0x5F24) || !notEmpty(database, 0x5A) || !notEmpty(database, 0x8C)) {
        cardErrorEnding(0x01, Discretionary::Full);
        return 0;
    }

    LX2_DEBUG("S456.18\n");
    if (bitSet(database, 0xDF8128, 0, 0x80)) {
        LX2_DEBUG("S456.19\n");
        const Bytes psn = valueOf(database, 0x5F34);
        // An absent 5F34 becomes a null pointer, while a present but empty one reaches
        // expectedDsId, which also uses 00 for it. A DS ID that differs from the computed one ends
        // the transaction with a hold.
        const Bytes expected = expectedDsId(valueOf(database, 0x5A), present(database, 0x5F34) ? &psn : nullptr);
        if (expected != valueOf(database, 0x9F5E)) {
            cardErrorEndingWithHold(0x06);
            return 0;
        }
    }

    LX2_DEBUG("S456.21\n");
    sendTagsToReadYet("SEND DEK FORM S456.22\n");

    LX2_DEBUG("S456.24\n");
    if (odaStatus & 0x80) {
        LX2_DEBUG("S456.25\n");
        int missing = 0;
        // Each missing or empty tag counts once, and any count above zero sets TVR byte 0 bits
        // 0x24.
        for (std::uint32_t n : {0x8Fu, 0x90u, 0x9F32u, 0x9F46u, 0x9F47u, 0x9F4Au}) {
            if (!notEmpty(database, n)) ++missing;
        }
        if (missing != 0) {
            LX2_DEBUG("CDA-FAILED3 %d\n", missing);
            putBits(database, 0x95, 0, 0x24, 0x24);
        }
        int badExponents = 0;
        for (std::uint32_t n : {0x9F32u, 0x9F47u}) {
            const Bytes e = valueOf(database, n);
            // Only the exponents 03 and 01 00 01 are accepted; an empty exponent is skipped here
            // because it was already counted as missing.
            if (!e.empty() && e != Bytes{0x03} && e != Bytes{0x01, 0x00, 0x01}) ++badExponents;
        }
        if (badExponents != 0) {
            LX2_DEBUG("CDA-FAILED4 %d\n", badExponents);
            putBits(database, 0x95, 0, 0x24, 0x24);
        }
        if (!notEmpty(database, 0x8F) || findCAKey(byteAt(database, 0x8F, 0)) == nullptr) {
            LX2_DEBUG("CA Key Not Found: %d\n", int(byteAt(database, 0x8F, 0)));
            LX2_DEBUG("S456.25-5\n");
            putBits(database, 0x95, 0, 0x04, 0x04);
            LX2_DEBUG("S456.26\n");
        }
        // The static data tag list must be exactly the single byte 82; any other value ends the
        // transaction here, even after the TVR bits above are set.
        if (valueOf(database, 0x9F4A) != Bytes{0x82}) {
            cardErrorEndingWithHold(0x06);
            return 0;
        }
        if (!kernel_common::appendAipForOda(lists[STATIC_DATA], valueOf(database, 0x9F4A), valueOf(database, 0x82))) {
            LX2_DEBUG("CDA Failed 4\n");
            putBits(database, 0x95, 0, 0x04, 0x04);
        }
    } else {
        LX2_DEBUG("S456.30\n");
    }

    // The byte copied into 9F33 byte 1 is the one isCvmCodeSupported checks later, so it must be
    // written before s456_AfterBR1 runs.
    if (bcdGreater(amount->value, valueOf(database, 0xDF8126))) {
        LX2_DEBUG("S456.31\n");
        putSlotBits(database, kSlotDF8129, 4, 0x08, 0x08);
        putBits(database, 0x9F33, 1, byteAt(database, 0xDF8118, 0), 0xFF);
    } else {
        LX2_DEBUG("S456.33\n");
        putBits(database, 0x9F33, 1, byteAt(database, 0xDF8119, 0), 0xFF);
    }
    LX2_DEBUG("S456.34\n");
    // A return of 1 means no balance read was sent and processing goes on at once; 0 means state16
    // will call s456_AfterBR1 when the card answers.
    if (preGenACBalanceReading() == 1) return s456_AfterBR1();
    return 0;
}

void Mcl::cardErrorEndingWithHold(std::uint8_t l2, Discretionary dd) {
    Ending e;
    e.status = 4;
    e.flagsSet = 0x80;
    e.l2 = l2;
    e.msgOnError = 0x1C;
    e.uiMessage = 0x1C;
    e.uiStatus = 0x00;
    e.uiHoldFromDF812D = true;
    e.carryUi = true;
    e.discretionary = dd;
    endTransaction(e);
}

int Mcl::preGenACBalanceReading() {
    LX2_DEBUG("BR1.1\n");
    // The balance GET DATA is sent only when 9F5D byte 1 has bit 0x02 set and DF8104 is present to
    // receive the balance.
    if (notEmpty(database, 0x9F5D) && bitSet(database, 0x9F5D, 1, 0x02) && present(database, 0xDF8104)) {
        LX2_DEBUG("BR1.2\n");
        // The current state is saved so that state16 can restore it before continuing.
        returnState = kernelState != nullptr ? std::uint32_t(*kernelState) : 0;
        setState(S16_WAIT_PRE_GAC_BALANCE);
        sendCA(Apdu::MakeGetData(tn(0x9F50)));
        return 0;
    }
    LX2_DEBUG("BR1.3\n");
    return 1;
}

int Mcl::s456_AfterBR1() {
    LX2_DEBUG("S456.35\n");
    processingRestrictions();
    LX2_DEBUG("S456.36\n");
    // Restrictions and CVM selection must run first because they set the TVR bits that the floor
    // limit check and terminal action analysis read.
    if (cvmSelection() == 0) return 0;

    LX2_DEBUG("S456.37\n");
    if (SpdDebugEnabled) {
        const Bytes aa = valueOf(database, 0x9F02), fl = valueOf(database, 0xDF8123);
        lx2_debug_print_hex("AA:", aa.data(), unsigned(aa.size()));
        lx2_debug_print_hex("FL:", fl.data(), unsigned(fl.size()));
    }
    // An amount above DF8123 sets TVR byte 3 bit 0x80 before terminal action analysis reads the
    // TVR.
    if (bcdGreater(valueOf(database, 0x9F02), valueOf(database, 0xDF8123))) putBits(database, 0x95, 3, 0x80, 0x80);
    LX2_DEBUG("S456.39\n");
    terminalActionAnalysis();

    LX2_DEBUG("S456.42\n");
    Tag* before = find(database, 0xFF8102);
    // When the list under FF8102 has children and a PUT DATA was sent, state12 continues from
    // here; otherwise RECOVER AC or GENERATE AC follows at once.
    if (before != nullptr && !before->children.empty() && putNextDataBeforeGenAC()) return 0;
    recoverOrGenerateAC(false);
    return 0;
}

bool Mcl::putNextDataBeforeGenAC() {
    Tag* t = Tag::PopTagList(tagsToWriteYetBeforeGenAc);
    if (t == nullptr) return false;
    const std::string name = t->GetName();
    // PUT DATA carries a one- or two-byte tag and a one-byte Lc: anything
    // else is a write the card cannot take, handled like a refused one.
    Tag* command = (name.size() <= 2 && t->value.size() <= Apdu::kMaxData)
                       ? Apdu::MakePutData(Bytes(name.begin(), name.end()), t->value)
                       : nullptr;
    if (command == nullptr) {
        LX2_DEBUG("PUT DATA not encodable: writing stops\n");
        // The popped tag is gone and the rest of the list is dropped, so the caller goes straight
        // on to RECOVER AC or GENERATE AC.
        tagsToWriteYetBeforeGenAc.clear();
        return false;
    }
    setState(S12_WAIT_PUT_DATA_BEFORE_GAC);
    sendCA(command);
    return true;
}

void Mcl::recoverOrGenerateAC(bool afterPutData) {
    // The steps' labels: the torn log asked, on, record found, copied,
    // RECOVER AC sent; GENERATE AC prepared, sent.
    static const char* const kS456[] = {"S456.43", "S456.44", "S456.47", "S456.48", "S456.49", "S456.45", "S456.45-1"};
    static const char* const kS12[] = {"S12.13", "S12.14", "S12.17", "S12.18", "S12.19", "S12.15", nullptr};
    // Both label tables are indexed by step(); a null entry prints nothing, so S12 has no label
    // for the GENERATE AC send.
    const char* const* label = afterPutData ? kS12 : kS456;
    auto step = [label](int i) {
        if (label[i] != nullptr) LX2_DEBUG("%s\n", label[i]);
    };
    step(0);
    // The torn log is searched only when 9F51 holds a value and DF811D's first byte is non-zero.
    if (notEmpty(database, 0x9F51) && byteAt(database, 0xDF811D, 0) != 0) {
        step(1);
        if (!afterPutData) LX2_DEBUG("torn->count = %d\n", torn.NumberOfRecords());
        Tag* psn = find(database, 0x5F34);
        // An empty 5F34 is passed as null, so it matches like an absent PAN Sequence Number.
        if (psn != nullptr && psn->value.empty()) psn = nullptr;
        TornLog::Position pos = torn.GetRecordByPAN(find(database, 0x5A), psn);
        if (pos != torn.End()) {
            step(2);
            Tag* drdolData = pos->record->Find(tn(0xDF8113));
            Tag* command = Apdu::MakeRecoverAC(drdolData != nullptr ? drdolData->value : Bytes{});
            if (command == nullptr) {
                // More DRDOL data than one command carries: bad card data,
                // no command sent; the record stays in the log.
                LX2_DEBUG("DRDOL data too long: %d\n", drdolData != nullptr ? int(drdolData->value.size()) : 0);
                cardErrorEnding(0x06, Discretionary::Full);
                return;
            }
            // The position and a clone of the record are kept for state11, which may drop the
            // record or replace it after the card answers.
            tornRecordPosition = pos;
            tornRecord = Tag::Clone(pos->record, true);
            step(3);
            if (!afterPutData) LX2_DEBUG("DRDOL Data\n");
            step(4);
            setState(S10_WAIT_RECOVER_AC);
            sendCA(command);
            return;
        }
    }
    step(5);
    // When prepareGenerateAC returns null, no state is set and no command is sent here.
    if (Tag* command = prepareGenerateAC()) {
        step(6);
        setState(S9_WAIT_GAC1);
        sendCA(command);
    }
}

void Mcl::state16(Tag* signal) {
    if (!isCardAnswer(signal, Discretionary::Full)) return;
    const Bytes& r = signal->value;
    // Only an answer of exactly 11 bytes is taken: 9F 50 06, six balance bytes, then 9000.
    // Anything else leaves DF8104 as it was, and processing goes on either way.
    if (r.size() == 11 && r[0] == 0x9F && r[1] == 0x50 && r[2] == 0x06 && Apdu::GetSW12(r) == 0x9000) {
        put(database, 0xDF8104, Bytes(r.begin() + 3, r.begin() + 9));
    }
    setState(int(returnState));
    s456_AfterBR1();
}

void Mcl::state12(Tag* signal) {
    if (!isCardAnswer(signal, Discretionary::Full, nullptr, "S12.5\n", "S12.7\n")) return;
    LX2_DEBUG("S12.8\n");
    if (Apdu::GetSW12(signal->value) == 0x9000) {
        LX2_DEBUG("S12.9\n");
        // Another pending write is sent if it can be encoded; when one cannot be, the list has
        // been cleared and the code falls through to RECOVER AC or GENERATE AC without setting
        // DF810F.
        if (!tagsToWriteYetBeforeGenAc.empty()) {
            if (putNextDataBeforeGenAC()) return;
        } else {
            // Bit 0x80 of DF810F is set only when every write before GENERATE AC was accepted with
            // 9000.
            putBits(database, 0xDF810F, 0, 0x80, 0x80);
        }
    }
    // A refused write ends the PUT DATA phase; the rest of the list stays unsent.
    recoverOrGenerateAC(true);
}
