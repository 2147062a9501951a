// Mag-stripe mode: the mag-stripe records (S7), the wait for the first
// write flag (S8), the amount checks and COMPUTE CRYPTOGRAPHIC CHECKSUM
// (S78), and its answer (S13 without, S14 with on-device cardholder
// verification), which gives the tracks sent online. Every unsuccessful
// ending after the checksum command waits the back-off time first.
#include "kernel_core/apdu.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"
#include "mcl_outcome.h"

using namespace mcl_detail;

namespace {

// Runs the mag-stripe path. state7 takes READ RECORD answers one AFL record at a time and stores
// their tags; after the last record it checks the mag-stripe objects, derives nUN and keeps the
// track discretionary data, then calls s78. s78 either parks in state8 until DF8110 allows it to
// go on (state8 calls s78 again), or checks the amount, writes the numeric unpredictable number
// 9F6A and sends COMPUTE CRYPTOGRAPHIC CHECKSUM, choosing S13 or S14. Both of those states run
// checksumAnswer with a flag. checksumAnswer uses the nUN kept by state7 to pick the digit for the
// tracks, sets the CVM in DF8129 and sends the OUT signal.
constexpr int kSlotFF8105 = tag_index::global::T_FF8105_AT_35;

// The card gives at most the 6 digits of its counter as ATC digits.
constexpr int kMaxAtcDigits = 6;

// Each pass clears the lowest set bit. For example, {0x0F, 0x30} gives 4 + 2 = 6.
int bitsSet(const Bytes& map) {
    int n = 0;
    for (std::uint8_t b : map) {
        for (; b != 0; b &= std::uint8_t(b - 1)) ++n;
    }
    return n;
}

// Number of unpredictable-number digits the card's bit maps leave: the
// Track 2 count, which Track 1 (when the card has one) must repeat; -1 when
// the counts are out of range or disagree.
int unpredictableDigits(TagBase* db) {
    const int natc2 = byteAt(db, 0x9F67, 0);
    // For example, 9 bits set in 9F66 with 9F67 = 3 leaves un = 6, which is within the allowed
    // range of 0 to 8.
    const int un = bitsSet(valueOf(db, 0x9F66)) - natc2;
    if (un < 0 || un > 8 || natc2 > kMaxAtcDigits) return -1;
    if (!notEmpty(db, 0x56)) return un;
    if (!notEmpty(db, 0x9F63) || !notEmpty(db, 0x9F64) || !notEmpty(db, 0x9F62)) return -1;
    const int natc1 = byteAt(db, 0x9F64, 0);
    // Track 1 must leave the same count: for example, 9F63 with 8 bits set and 9F64 = 2 matches un
    // = 6.
    if (natc1 > kMaxAtcDigits || bitsSet(valueOf(db, 0x9F63)) - natc1 != un) return -1;
    return un;
}

// 9F6A: the 8 low decimal digits of the random number in BCD, its first
// 8 - nUN digits zero.
Bytes numericUnpredictableNumber(const Bytes& random, int nUN) {
    std::uint32_t n = 0;
    // Bytes fold in big-endian order into 32 bits, so beyond four bytes only the last four remain.
    for (std::uint8_t b : random) n = (n << 8) | b;
    Bytes out(4, 0x00);
    n %= 100000000u;
    // Only the low nUN digits are written, last first. For example, nUN 3 and n 12345678 put 8, 7
    // and 6 at positions 7, 6 and 5; nUN 0 leaves all four bytes zero.
    for (int digit = 7; digit >= 8 - nUN; --digit) {
        Mcl::PutNb(out, digit, int(n % 10));
        n /= 10;
    }
    return out;
}

// The level-2 error the caller of an invalid-response ending has set.
std::uint8_t l2Set(Mcl& m) {
    Tag* ei = m.database->Get(kSlotDF8115);
    // Returns 0 when DF8115 is absent or shorter than two bytes.
    return ei != nullptr && ei->value.size() > 1 ? ei->value[1] : 0;
}

// Only the high nibble of byte 3 changes: nibble 0x3 writes 0x30 and keeps the low four bits.
void setCvm(Mcl& m, std::uint8_t cvmNibble) { putSlotBits(m.database, kSlotDF8129, 3, std::uint8_t(cvmNibble << 4), 0xF0); }

void sendOut(Mcl& m, bool withRecord, bool withUi) {
    m.createMsDiscretionaryData();
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(m.database->Get(kSlotDF8129));
    if (withRecord) {
        if (Tag* record = m.database->Get(kSlotFF8105)) out->Add(record);
    }
    out->Add(m.database->Get(kSlotFF8106));
    if (withUi) out->Add(ui(m));
    // The state is cleared before the signal goes out, so the kernel is idle whatever the receiver
    // does.
    if (m.kernelState != nullptr) *m.kernelState = Mcl::IDLE_NONE;
    m.send(4, out);
}

}  // namespace

void Mcl::state7(Tag* signal) {
    LX2_DEBUG("state7\n");
    if (!isCardAnswer(signal, Discretionary::MagStripe, "RECEIVE DET IN S7.2\n")) return;

    const Bytes& r = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(r);
    if (sw != 0x9000) {
        LX2_DEBUG("S7.10.1\n");
        cardErrorEnding(0x03, Discretionary::MagStripe, sw);
        return;
    }
    // Each AFL entry is four bytes: the SFI in the top five bits of byte 0, then the current
    // record and the last record. An answer that arrives with no entry left ends with error 0x04.
    Bytes& afl = lists[ACTIVE_AFL];
    if (afl.size() < 4) {
        cardErrorEnding(0x04, Discretionary::MagStripe);  // a record nobody asked for
        return;
    }
    const int sfi = afl[0] >> 3;
    // Records from SFIs above 10 are not parsed or stored; they only advance the AFL.
    if (sfi <= 10) {
        std::list<Tag*> tags;
        // The record must be a 0x70 template of at least three bytes; the last two bytes, the
        // status word, are left out of the parse.
        const bool parsed = r.size() >= 3 && r[0] == 0x70 &&
                            parseCardResponseHelper(r.data(), std::uint32_t(r.size() - 2), std::string(), tags);
        if (!parsed) {
            LX2_DEBUG("S7.13\n");
            cardErrorEnding(0x04, Discretionary::MagStripe);
            return;
        }
        bool udol = false;
        for (Tag* t : tags) {
            database->SetTag(t);
            if (t->TagOf(tn(0x9F69))) udol = true;
        }
        if (udol) {
            LX2_DEBUG("S7.15\n");
            // Only UDOL tags that are held but empty go to dataNeeded; tags not held at all are
            // not asked for.
            for (Tag* entry : Tag::ParseDOL(valueOf(database, 0x9F69))) {
                Tag* held = database->FindTag(entry->GetName());
                if (held != nullptr && held->value.empty()) addName(dataNeeded, entry->GetName());
            }
        }
    }

    LX2_DEBUG("S7.16\n");
    // For example, entry {0x0C, 1, 3, x} reads records 1, 2 and 3 of SFI 1, and the entry is
    // dropped after record 3.
    if (afl[1] < afl[2]) {
        ++afl[1];
    } else {
        afl.erase(afl.begin(), afl.begin() + 4);
    }
    if (afl.size() >= 4) {
        LX2_DEBUG("S7.17\n");
        sendCA(Apdu::MakeReadRecord(afl[1], std::uint8_t(afl[0] >> 3)));
        return;
    }

    if (!notEmpty(database, 0x9F6B) || !notEmpty(database, 0x9F66) || !notEmpty(database, 0x9F65) ||
        !notEmpty(database, 0x9F67)) {
        LX2_DEBUG("S7.21\n");
        cardErrorEnding(0x01, Discretionary::MagStripe);
        return;
    }
    LX2_DEBUG("S7.22\n");
    // A negative count means the bit maps or ATC counts were inconsistent, which ends the
    // transaction with a hold.
    const int un = unpredictableDigits(database);
    if (un < 0) {
        LX2_DEBUG("S7.24\n");
        cardErrorEndingWithHold(0x06, Discretionary::MagStripe);
        return;
    }
    LX2_DEBUG("S7.23\n");
    nUN = std::uint8_t(un);
    bool ok = false;
    const Bytes dd2 = getDiscretionaryDataFromTrack2(valueOf(database, 0x9F6B), ok);
    if (!ok) {
        cardErrorEndingWithHold(0x06, Discretionary::MagStripe);
        return;
    }
    // Kept before track 1 is looked at: its ending carries it.
    put(database, 0xDF812B, dd2);
    if (notEmpty(database, 0x56)) {
        const Bytes dd1 = getDiscretionaryDataFromTrack1(valueOf(database, 0x56), ok);
        if (!ok) {
            cardErrorEndingWithHold(0x06, Discretionary::MagStripe);
            return;
        }
        put(database, 0xDF812A, dd1);
    }
    s78();
}

void Mcl::s78() {
    LX2_DEBUG("S78.1\n");
    // An absent DF8110 falls through to S78.8 and needs no wait. An empty one is asked for, and a
    // first byte of 0x00 waits without asking again.
    Tag* flag = find(database, 0xDF8110);
    bool wait = false;
    if (flag != nullptr && flag->value.empty()) {
        LX2_DEBUG("S78.2\n");
        addName(dataNeeded, tn(0xDF8110));
        wait = true;
    } else if (flag != nullptr && flag->value[0] == 0x00) {
        wait = true;
    } else {
        LX2_DEBUG("S78.8\n");
    }
    if (wait) {
        LX2_DEBUG("S78.3\n");
        // Known tags are queued before the DEK check so that the DEK can carry them.
        moveKnownTagsToDataToSend();
        LX2_DEBUG("S78.4\n");
        setState(S8_WAIT_MS_FIRST_WRITE_FLAG);
        if (dekConditionMet()) {
            LX2_DEBUG("S78.5\n");
            LX2_DEBUG("SEND DEK FORM S78.5\n");
            sendDek(true);
        }
        // The terminal's time-out of EMV mode: without one a terminal that
        // never sends the flag would hold the kernel for ever.
        LX2_DEBUG("S78.6\n");
        startTimer(std::uint16_t(u16(database, 0xDF8127, 500)));
        return;
    }

    // An absent amount is missing as much as an empty one.
    const Bytes amount = valueOf(database, 0x9F02);
    if (amount.empty()) {
        LX2_DEBUG("S78.9\n");
        Ending e;
        e.status = 4;
        e.l3 = 0x03;  // AMOUNT NOT PRESENT
        e.discretionary = Discretionary::MagStripe;
        endTransaction(e);
        return;
    }
    // With no reader limit, the limit is empty, and bcdGreater treats any non-zero amount as
    // greater, for example 000000001000 against nothing.
    const Bytes limit =
        readerContactlessTransactionLimit != nullptr ? readerContactlessTransactionLimit->value : Bytes{};
    // bcdGreater compares after stripping leading zero bytes: 000000002500 against 000000002000
    // gives {0x25,0x00} > {0x20,0x00}.
    if (bcdGreater(amount, limit)) {
        LX2_DEBUG("S78.11\n");
        Ending e;
        e.status = 5;
        e.start = 2;
        e.fieldOff = 0xFF;
        e.l2 = 0x05;  // MAX LIMIT EXCEEDED
        e.discretionary = Discretionary::MagStripe;
        endTransaction(e);
        return;
    }

    LX2_DEBUG("S78.12\n");
    sendTagsToReadYet("SEND DEK FORM S78.14\n", "S78.14");

    // Never an unpredictable number of fewer digits than asked for.
    Bytes random;
    if (!fourRandomBytes(random, Discretionary::MagStripe)) return;
    // Uses the nUN that state7 derived from the bit maps.
    put(database, 0x9F6A, numericUnpredictableNumber(random, nUN));

    const bool onDeviceCvm = bitSet(database, 0x82, 0, 0x02) && bitSet(database, 0xDF811B, 0, 0x20);
    // Above DF8126, bit 0x02 of 9F7E's first byte is set so that the card is told of the
    // verification.
    if (onDeviceCvm && bcdGreater(amount, valueOf(database, 0xDF8126))) {
        LX2_DEBUG("S78.20\n");
        putBits(database, 0x9F7E, 0, 0x02, 0x02);
        setCvm(*this, 0x3);  // CONFIRMATION CODE VERIFIED
    }
    const bool cardUdol = present(database, 0x9F69);
    if (!cardUdol) LX2_DEBUG("Use default UDOL\n");
    // The card's UDOL is used when present; otherwise DF811A is used.
    const Bytes udolData = makeDOLData(Tag::ParseDOL(valueOf(database, cardUdol ? 0x9F69 : 0xDF811A)), false);
    Tag* command = Apdu::MakeComputeCryptographicChecksum(udolData);
    if (command == nullptr) {
        // UDOL data longer than one command carries.
        cardErrorEnding(0x06, Discretionary::MagStripe);
        return;
    }
    LX2_DEBUG(onDeviceCvm ? "S78.22\n" : "S78.17\n");
    // The state chosen here fixes the flag that checksumAnswer receives.
    setState(onDeviceCvm ? S14_WAIT_CCC2 : S13_WAIT_CCC1);
    sendCA(command);
}

void Mcl::state8(Tag* signal) {
    LX2_DEBUG("state8\n");
    if (signal->TagOf(tagname::TIMEOUT)) {
        stopTimer();
        timeoutEnding(Discretionary::MagStripe);
        return;
    }
    if (signal->TagOf(tagname::STOP)) {
        stopTimer();
        stopEnding(Discretionary::MagStripe);
        return;
    }
    if (signal->TagOf(tagname::DET)) {
        stopTimer();
        LX2_DEBUG("RECEIVE DET IN S8.3\n");
        updateWithDetData(signal);
    }
    // After a DET, the DF8110 check is made again with the updated data.
    s78();
}

bool Mcl::parseAndStoreCccResponse(const Bytes& response) {
    std::list<Tag*> tags;
    if (response.size() < 2 ||
        !parseCardResponseHelper(response.data(), std::uint32_t(response.size() - 2), tn(0x77), tags)) {
        LX2_DEBUG("Failed CCC\n");
        return false;
    }
    for (Tag* t : tags) {
        // Only these four objects are kept from the answer; the other parsed tags are not stored.
        if (t->TagOf(tn(0x9F36)) || t->TagOf(tn(0x9F60)) || t->TagOf(tn(0x9F61)) || t->TagOf(tn(0xDF4B)))
            database->SetTag(t);
    }
    return true;
}

void Mcl::state13(Tag* signal) { checksumAnswer(signal, false); }
void Mcl::state14(Tag* signal) { checksumAnswer(signal, true); }

void Mcl::s13_InvalidResponse() {
    // S13 and S14 back off with different step numbers before the same hold ending.
    backOff(1);
    cardErrorEndingWithHold(l2Set(*this), Discretionary::MagStripe);
}

void Mcl::s14_InvalidResponse() {
    backOff(8);
    cardErrorEndingWithHold(l2Set(*this), Discretionary::MagStripe);
}

void Mcl::checksumAnswer(Tag* signal, bool onDeviceCvm) {
    LX2_DEBUG(onDeviceCvm ? "state14\n" : "state13\n");
    // Writes the level-2 code into byte 1 of DF8115 and, when a status word is given, SW1 and SW2
    // into bytes 3 and 4. The invalid-response handlers read byte 1 back through l2Set, so the
    // write must come first.
    auto invalid = [this, onDeviceCvm](std::uint8_t l2, int sw12) {
        putSlotBits(database, kSlotDF8115, 1, l2, 0xFF);
        if (sw12 >= 0) {
            putSlotBits(database, kSlotDF8115, 3, std::uint8_t(sw12 >> 8), 0xFF);
            putSlotBits(database, kSlotDF8115, 4, std::uint8_t(sw12), 0xFF);
        }
        if (onDeviceCvm) {
            s14_InvalidResponse();
        } else {
            s13_InvalidResponse();
        }
    };
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG(onDeviceCvm ? "state_14.2\n" : "state_13.2\n");
        backOff(onDeviceCvm ? 5 : 2);
        communicationErrorEnding(l1Code(signal), Discretionary::MagStripe);
        return;
    }
    // Any other signal is ignored and the state stays unchanged.
    if (!signal->TagOf(tagname::RA)) return;

    const Bytes& r = signal->value;
    LX2_DEBUG(onDeviceCvm ? "S14.9\n" : "S13.9\n");
    const std::uint16_t sw = Apdu::GetSW12(r);
    if (sw != 0x9000) {
        LX2_DEBUG(onDeviceCvm ? "S14.10\n" : "S13.10\n");
        invalid(0x03, sw);
        return;
    }
    // A short answer or one not opened by 0x77 fails without being parsed.
    const bool parsed = r.size() > 2 && r[0] == 0x77 && parseAndStoreCccResponse(r);
    if (!parsed) {
        if (onDeviceCvm) {
            LX2_DEBUG("S14.12\n");
            LX2_DEBUG("S14.A\n");
        } else {
            LX2_DEBUG("S13.12 pr = %d\n", int(parsed));
        }
        invalid(0x04, -1);
        return;
    }
    LX2_DEBUG(onDeviceCvm ? "S14.12.1\n" : "S13.12.1\n");
    setUi(*this, 0x1E, 0x04, 0);
    sendUiCopy(*this);

    // DF4B is required only after on-device verification; in S13 it may be absent.
    if (!notEmpty(database, 0x9F36) || (onDeviceCvm && !notEmpty(database, 0xDF4B))) {
        invalid(0x01, -1);
        return;
    }
    // Bit 0x10 of DF4B's second byte tells whether the phone verified the cardholder.
    const bool verifiedOnDevice = bitSet(database, 0xDF4B, 1, 0x10);

    if (!notEmpty(database, 0x9F61)) {
        // No CVC3: the phone asks for a look at it, or the card declines.
        if (!onDeviceCvm) LX2_DEBUG("S13.14.3\n");
        if (pciiAsksForPhone(*this, false)) {
            if (onDeviceCvm) LX2_DEBUG("S14.22\n");
            phoneMessage(*this, false);
            sendUiCopy(*this);
            backOff(onDeviceCvm ? 6 : 3);
            if (onDeviceCvm) LX2_DEBUG("S14.23\n");
            setUi(*this, -1, 0x02, 0);
            setOutcomeFlags(*this, 0x40 | 0x20);
            setOutcomeStatus(*this, 4);
            setOutcomeStart(*this, 1);
        } else {
            if (!onDeviceCvm) LX2_DEBUG("S13.14.4\n");
            backOff(onDeviceCvm ? 7 : 4);
            if (onDeviceCvm) LX2_DEBUG("S14.19.3\n");
            setUi(*this, 0x07, 0x00, -1);
            holdFromDF812D(*this);
            setOutcomeStatus(*this, 2);
            setOutcomeFlags(*this, 0x80 | 0x20);
        }
        createMsDataRecord();
        sendOut(*this, true, true);
        return;
    }

    LX2_DEBUG(onDeviceCvm ? "S16\n" : "S13.14.5\n");
    // Without on-device verification the digit is chosen before track 1 is checked.
    if (!onDeviceCvm && verifiedOnDevice) LX2_DEBUG("S13.14.8\n");
    // A card with Track 1 data must also have returned 9F60.
    if (notEmpty(database, 0x56) && !notEmpty(database, 0x9F60)) {
        if (!onDeviceCvm) LX2_DEBUG("S13.16\n");
        invalid(0x01, -1);
        return;
    }
    if (onDeviceCvm) LX2_DEBUG("S20\n");
    const bool aboveCvmLimit = bcdGreater(valueOf(database, 0x9F02), valueOf(database, 0xDF8126));
    std::uint8_t d = nUN;
    if (verifiedOnDevice) {
        if (onDeviceCvm) LX2_DEBUG("S14.24\n");
        // For example, nUN 3 becomes 8 and nUN 7 becomes 2.
        d = std::uint8_t((nUN + 5) % 10);
    } else if (onDeviceCvm) {
        LX2_DEBUG("S14.21\n");
        if (aboveCvmLimit) {
            // The phone verified no one although the amount needs it.
            LX2_DEBUG("S14.21.1\n");
            invalid(0x06, -1);
            return;
        }
        LX2_DEBUG("S14.25\n");
    }
    if (!onDeviceCvm) LX2_DEBUG("S13.17\n");
    // Reset only on the successful path to the tracks.
    failed_ms_cntr = 0;
    assembleTrack2Data(d);
    if (notEmpty(database, 0x56)) AssembleTrack1Data(d);

    setOutcomeStatus(*this, 3);  // ONLINE REQUEST
    setOutcomeFlags(*this, 0x20);
    if (onDeviceCvm) {
        if (verifiedOnDevice) {
            LX2_DEBUG("S14.34\n");
            setCvm(*this, 0x3);  // CONFIRMATION CODE VERIFIED
            if (aboveCvmLimit) setOutcomeFlags(*this, 0x08);
        } else {
            LX2_DEBUG("S14.33\n");
            setCvm(*this, 0x0);  // NO CVM
        }
    } else if (!aboveCvmLimit) {
        LX2_DEBUG("S13.25\n");
        const std::uint8_t cvm = byteAt(database, 0xDF812C, 0) >> 4;
        setCvm(*this, cvm);
        // For example, a DF812C first byte of 0x10 gives CVM 1, which also sets the 0x08 flag.
        if (cvm == 0x1) setOutcomeFlags(*this, 0x08);  // OBTAIN SIGNATURE: a receipt
    } else {
        LX2_DEBUG("S13.26\n");
        setCvm(*this, byteAt(database, 0xDF811E, 0) >> 4);
        setOutcomeFlags(*this, 0x08);
    }
    createMsDataRecord();
    // Success sends the record without a UI request; the no-CVC3 endings above send both.
    sendOut(*this, true, false);
}
