// The end of an EMV-mode transaction: the answers to GENERATE AC and
// RECOVER AC, the torn record of a lost card, the cryptogram type check,
// combined dynamic data authentication with the relay-resistance and data
// storage summaries the card signs, and the final outcome.
#include <algorithm>

#include "kernel_core/apdu.h"
#include "kernel_mastercard/mcl.h"
#include "kernel_mastercard/torn_log.h"

#include "mcl_gac_common.h"
#include "mcl_internal.h"
#include "mcl_outcome.h"

using namespace mcl_detail;

namespace {

// Database slot of FF8105; sendOut adds it to OUT when a record is wanted.
constexpr int kSlotFF8105 = tag_index::global::T_FF8105_AT_35;

// Cryptogram types as the top two bits of the first 9F27 byte, which cidType masks with 0xC0.
constexpr std::uint8_t kAac = 0x00, kTc = 0x40, kArqc = 0x80;

// Objects copied into a torn record; each is taken only when present with a non-empty value.
const std::uint32_t kTornRecordTags[] = {
    0x9F02, 0x9F03, 0x5A,   0x5F34, 0xDF8104, 0xDF8107, 0x9F34, 0xDF8113, 0x9F7D,   0xDF8128,
    0x9F1E, 0xDF8111, 0xDF8114, 0x9F33, 0x9F1A, 0x9F35, 0x95,   0x9F53, 0x5F2A,   0x9A,
    0x9F21, 0x9C,   0x9F37, 0xDF8301, 0xDF8302, 0xDF8303, 0xDF8304, 0xDF8305, 0xDF8306, 0xDF8307};

// Their values, concatenated in this order, must equal the 14 relay-resistance bytes signed in the
// CDA data.
const std::uint32_t kRelayResistanceTags[] = {0xDF8301, 0xDF8302, 0xDF8303, 0xDF8304, 0xDF8305};

// FF8103 holds objects to write after GENERATE AC.
bool writesAfterGenAc(Mcl& m) {
    Tag* t = find(m.database, 0xFF8103);
    // FF8103 counts as pending writes when it has either children or a raw value.
    return t != nullptr && (!t->children.empty() || !t->value.empty());
}

// The last two bytes as one big-endian word, e.g. ... 6A 81 gives 0x6A81. A reply shorter than two
// bytes gives -1.
int statusWord(const Bytes& r) { return r.size() >= 2 ? (r[r.size() - 2] << 8) | r[r.size() - 1] : -1; }

// Writes the code into byte 1 of DF8115.
void setL2(Mcl& m, std::uint8_t code) { putSlotBits(m.database, kSlotDF8115, 1, code, 0xFF); }

void setState(Mcl& m, int state) {
    if (m.kernelState != nullptr) *m.kernelState = state;
}

std::uint8_t cidType(Mcl& m) { return byteAt(m.database, 0x9F27, 0) & 0xC0; }

bool idsRead(Mcl& m) { return bitSet(m.database, 0xDF8128, 0, 0x80); }
bool idsWrite(Mcl& m) { return bitSet(m.database, 0xDF8128, 0, 0x40); }
// Relay resistance counts as performed when the low two bits of byte 4 of 95 are binary 10.
bool relayResistancePerformed(Mcl& m) { return (byteAt(m.database, 0x95, 4) & 0x03) == 0x02; }

// The card may answer TC only to TC, ARQC to TC or ARQC, AAC always.
bool cidAllowed(Mcl& m) {
    const std::uint8_t cid = cidType(m);
    const std::uint8_t asked = byteAt(m.database, 0xDF8114, 0) & 0xC0;
    // Example: with ARQC asked, an AAC or ARQC answer passes and a TC answer fails. The top-bit
    // value 0xC0 never passes.
    if (cid == kAac) return true;
    if (cid == kTc) return asked == kTc;
    if (cid == kArqc) return asked == kTc || asked == kArqc;
    return false;
}

bool contactInterfacePossible(Mcl& m) {
    const Bytes tpd = valueOf(m.database, 0x9F6E);
    // Bytes 5-6 only when the card sent them: a short object is no device type.
    const bool noMobile = tpd.empty() || (tpd.size() >= 3 && (tpd[2] & 0x80) != 0) ||
                          (tpd.size() >= 6 && tpd[4] == 0x30 && tpd[5] == 0x30);
    // Contact is offered only when no mobile device is indicated and bit 0x20 of byte 0 of 9F33 is
    // set.
    return noMobile && bitSet(m.database, 0x9F33, 0, 0x20);
}

bool declineTransactionType(Mcl& m) {
    const Bytes tt = valueOf(m.database, 0x9C);
    if (tt.empty()) return false;
    // An empty 9C is never a decline type.
    return tt[0] == 0x00 || tt[0] == 0x01 || tt[0] == 0x09 || tt[0] == 0x17;
}

// Sets bits of a one-byte status object, creating it when absent.
void setStatusBits(Mcl& m, std::uint32_t name, std::uint8_t bits) {
    Tag* t = find(m.database, name);
    // An absent or empty object is replaced by a single byte holding only the new bits.
    if (t == nullptr || t->value.empty()) {
        put(m.database, name, Bytes{bits});
    } else {
        t->value[0] |= bits;
    }
}

// OUT with DF8129, [FF8105,] FF8106 and DF8116; the kernel goes idle first.
void sendOut(Mcl& m, bool withRecord) {
    // The discretionary data is built before OUT is assembled, and the state is IDLE_NONE before
    // send is called.
    Tag* dd = m.createEmvDiscretionaryData();
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(m.database->Get(kSlotDF8129));
    if (withRecord) {
        // FF8105 is added only when asked for and present in its slot.
        if (Tag* record = m.database->Get(kSlotFF8105)) out->Add(record);
    }
    out->Add(dd);
    if (Tag* t = ui(m)) out->Add(t);
    setState(m, Mcl::IDLE_NONE);
    m.send(4, out);
}

void invalidResponse(Mcl& m, bool idsForm) {
    // Message 0x1C, status 4 and 0x1C in byte 5 of DF8115. The IDS form also sets flag 0x20, makes
    // a data record and sends FF8105 with OUT.
    setUi(m, 0x1C, 0x00, -1);
    holdFromDF812D(m);
    setOutcomeStatus(m, 4);
    putSlotBits(m.database, kSlotDF8115, 5, 0x1C, 0xFF);
    if (idsForm) {
        setOutcomeFlags(m, 0x80 | 0x20);
        m.createEmvDataRecord();
    } else {
        setOutcomeFlags(m, 0x80);
    }
    sendOut(m, idsForm);
}

void invalid1(Mcl& m, GacWait wait) {
    // The second wait has its own s11 handlers; the first wait and RECOVER AC share the s910 ones.
    if (wait == GacWait::Second) {
        m.s11_InvalidResponse1();
    } else {
        m.s910_InvalidResponse1();
    }
}

void invalid2(Mcl& m, GacWait wait) {
    if (wait == GacWait::Second) {
        m.s11_InvalidResponse2();
    } else {
        m.s910_InvalidResponse2();
    }
}

void validResponse(Mcl& m, GacWait wait) {
    if (wait == GacWait::Second) {
        m.s11_ValidResponse();
    } else {
        m.s910_ValidResponse();
    }
}

void afterBalance(Mcl& m, GacWait wait) {
    switch (wait) {
    // Resumes the checks in the wait that started the balance reading.
    case GacWait::First: m.s9_AfterBR2(); break;
    case GacWait::Recover: m.s10_AfterBR2(); break;
    case GacWait::Second: m.s11_AfterBR2(); break;
    }
}

// Format 1: one TLV 80 filling the answer, value of 11 to 43 bytes, and
// none of the objects it carries already known.
bool storeFormat1(Mcl& m, const Bytes& body) {
    Bytes v;
    // Example: a 20-byte value gives 9F27 one byte, 9F36 two bytes, 9F26 eight bytes and 9F10 the
    // remaining nine.
    if (body.empty() || body[0] != 0x80) return false;
    if (!Tag::GetData(body.data(), std::uint32_t(body.size()), v)) return false;
    // With 11 to 43 bytes, 9F10 receives 0 to 32 bytes.
    if (v.size() < 11 || v.size() > 43) return false;
    if (notEmpty(m.database, 0x9F27) || notEmpty(m.database, 0x9F36) || notEmpty(m.database, 0x9F26)) return false;
    // An existing 9F10 blocks only an answer that would carry one.
    if (v.size() > 11 && notEmpty(m.database, 0x9F10)) return false;
    put(m.database, 0x9F27, Bytes(v.begin(), v.begin() + 1));
    put(m.database, 0x9F36, Bytes(v.begin() + 1, v.begin() + 3));
    put(m.database, 0x9F26, Bytes(v.begin() + 3, v.begin() + 11));
    put(m.database, 0x9F10, Bytes(v.begin() + 11, v.end()));
    return true;
}

// Status by cryptogram type and transaction type, then the message.
void outcomeByCid(Mcl& m) {
    const std::uint8_t cid = cidType(m);
    const bool declineType = declineTransactionType(m);
    const bool contact = contactInterfacePossible(m);
    // Status is 1 for TC and 3 for ARQC. An AAC gives 6 or 2 for a decline type, depending on
    // contact, and 4 otherwise.
    if (cid == kTc) {
        setOutcomeStatus(m, 1);
    } else if (cid == kArqc) {
        setOutcomeStatus(m, 3);
    } else if (declineType) {
        setOutcomeStatus(m, contact ? 6 : 2);
    } else {
        setOutcomeStatus(m, 4);
    }
    LX2_DEBUG("S910.75\n");
    setUi(m, -1, 0x00, -1);
    if (cid == kTc) {
        holdFromDF812D(m);
        const Bytes balance = valueOf(m.database, 0xDF8105);
        Tag* t = ui(m);
        // The balance field holds 6 bytes: a longer value is not shown.
        if (!balance.empty() && balance.size() <= 6 && t != nullptr && t->value.size() >= 22) {
            // Keeps the low nibble of byte 13 and sets its high nibble to 2.
            t->value[13] = std::uint8_t(0x20 | (t->value[13] & 0x0F));
            std::fill(t->value.begin() + 14, t->value.begin() + 20, 0x00);
            // The balance is right-aligned in bytes 14 to 19; e.g. a 3-byte balance fills bytes 17
            // to 19 after three zero bytes. A 2-byte currency then goes to bytes 20 and 21.
            std::copy(balance.begin(), balance.end(), t->value.begin() + 20 - std::ptrdiff_t(balance.size()));
            const Bytes currency = valueOf(m.database, 0x9F42);
            if (currency.size() == 2) std::copy(currency.begin(), currency.end(), t->value.begin() + 20);
        }
        Tag* ops = m.database->Get(kSlotDF8129);
        // Signature when the high nibble of byte 3 of DF8129 is 1, which selects message 0x1A over
        // 0x03.
        const bool signature = ops != nullptr && ops->value.size() > 3 && (ops->value[3] >> 4) == 1;
        setUi(m, signature ? 0x1A : 0x03, -1, -1);
    } else if (cid == kArqc) {
        setUi(m, 0x1B, -1, 0);
    } else if (declineType) {
        holdFromDF812D(m);
        setUi(m, contact ? 0x1D : 0x07, -1, -1);
    } else {
        setUi(m, 0x1E, -1, 0);
    }
}

void validResponseCommon(Mcl& m, bool second) {
    LX2_DEBUG("S910.71\n");
    // Flag 0x20 and the data record are set before the phone check, so both outcome branches carry
    // them.
    setOutcomeFlags(m, 0x20);
    m.createEmvDataRecord();
    if (second) LX2_DEBUG("S11.112\n");
    if (pciiAsksForPhone(m, true)) {
        LX2_DEBUG("%s\n", second ? "S11.113" : "S910.72");
        setOutcomeStatus(m, 4);
        setOutcomeStart(m, 1);
        phoneMessage(m, true);
    } else {
        LX2_DEBUG("%s\n", second ? "S11.116" : "S910.74");
        outcomeByCid(m);
    }
    if (writesAfterGenAc(m)) {
        LX2_DEBUG("S910.76\n");
        // The state is set before the command leaves; every other way on
        // ends the transaction and sets it again.
        setState(m, Mcl::S15_WAIT_PUT_DATA_AFTER_GAC);
        // Sent leaves the transaction waiting for the PUT DATA answer. Refused has already cleared
        // the remaining writes, so the prepared outcome goes out now. ListEmpty falls through to
        // the normal ending.
        switch (sendNextPutData(m)) {
        case PutDataStep::Sent: return;
        case PutDataStep::Refused: sendPreparedOutcome(m); return;
        case PutDataStep::ListEmpty: break;
        }
    }
    // The second phone check passes false, unlike the true passed before the outcome was chosen.
    if (pciiAsksForPhone(m, false)) {
        LX2_DEBUG("S910.79\n");
        sendUiCopy(m);
        setOutcomeFlags(m, 0x40);
        setUi(m, -1, 0x02, 0);
    } else {
        LX2_DEBUG("S910.81\n");
        setOutcomeFlags(m, 0x80);
    }
    // This ending always sends OUT with the record slot.
    sendOut(m, true);
}

void afterBalanceCommon(Mcl& m, bool nothingToWrite, GacWait wait) {
    const bool second = wait == GacWait::Second;
    // With no writes pending, UI 0x1E with status 0x04 is sent before the authentication checks.
    if (nothingToWrite) {
        LX2_DEBUG("%s\n", second ? "S11.25" : "S9.27");
        setUi(m, 0x1E, 0x04, 0);
        sendUiCopy(m);
    }
    // A non-empty 9F4B selects the CDA checks; without it the answer goes through the no-CDA
    // checks.
    if (notEmpty(m.database, 0x9F4B)) {
        if (second) {
            m.s11_CDA();
        } else {
            m.s910_CDA();
        }
    } else if (second) {
        m.s11_NOCDA();
    } else {
        m.s910_NOCDA();
    }
}

void noCda(Mcl& m, GacWait wait) {
    const bool second = wait == GacWait::Second;
    LX2_DEBUG("S910_NOCDA\n");
    // Each refusal sets the given L2 code and takes the first invalid-response path of this wait.
    auto refuse = [&m, wait, second](std::uint8_t l2) {
        if (second) LX2_DEBUG("S11.77\n");
        setL2(m, l2);
        invalid1(m, wait);
    };
    // A missing 9F26 is refused with code 0x01 before the cryptogram type is looked at.
    if (!notEmpty(m.database, 0x9F26)) return refuse(0x01);
    const bool cdaAsked = bitSet(m.database, 0xDF8114, 0, 0x10);
    if (cidType(m) != kAac) {
        LX2_DEBUG("S910.34\n");
        // A TC or ARQC without 9F4B is refused when bit 0x10 of DF8114 asked for CDA.
        if (cdaAsked) return refuse(0x06);
        LX2_DEBUG("S910.38\n");
        // Track 2 equivalent data is assembled only when relay resistance was performed and 57
        // holds a value.
        if (relayResistancePerformed(m) && notEmpty(m.database, 0x57)) {
            if (second) LX2_DEBUG("S11.74-1\n");
            m.AssembleTrack2EquivalentData(second);
        }
        validResponse(m, wait);
        return;
    }
    LX2_DEBUG("S910.33\n");
    const std::uint8_t asked = byteAt(m.database, 0xDF8114, 0) & 0xC0;
    // An AAC without CDA passes only when IDS read is off and either TC or ARQC was asked, or CDA
    // was not asked. Example: an AAC asked with the CDA bit set is refused with 0x06.
    if (!idsRead(m) && (asked == kTc || asked == kArqc || !cdaAsked)) {
        validResponse(m, wait);
        return;
    }
    refuse(0x06);
}

// `why` is written only where the steps have a line for the failure.
void cdaFailed(Mcl& m, GacWait wait, const char* why) {
    if (why != nullptr) LX2_DEBUG("%s\n", why);
    // Sets L2 code 0x02 and bit 0x04 of byte 0 of 95 before taking the invalid path.
    setL2(m, 0x02);
    putBits(m.database, 0x95, 0, 0x04, 0x04);
    invalid1(m, wait);
}

void idsChecks(Mcl& m, GacWait wait) {
    LX2_DEBUG("S910.9\n");
    // DF8101 must be present and equal to 9F7D. A missing one gives code 0x01, a mismatch gives
    // 0x0B.
    const Bytes summary2 = valueOf(m.database, 0xDF8101);
    if (summary2.empty()) {
        setL2(m, 0x01);
        invalid1(m, wait);
        return;
    }
    if (summary2 != valueOf(m.database, 0x9F7D)) {
        setL2(m, 0x0B);
        invalid1(m, wait);
        return;
    }
    // Bit 0x80 of DF810B is set once the first summary matches; without IDS write that is enough.
    setStatusBits(m, 0xDF810B, 0x80);
    if (!idsWrite(m)) {
        validResponse(m, wait);
        return;
    }
    Tag* summary3 = find(m.database, 0xDF8102);
    if (summary3 == nullptr) {
        setL2(m, 0x01);
        invalid1(m, wait);
        return;
    }
    // DF8102 differing from DF8101 sets bit 0x40 of DF810B and still counts as valid.
    if (summary3->value != summary2) {
        setStatusBits(m, 0xDF810B, 0x40);
        validResponse(m, wait);
        return;
    }
    // Equal summaries while bit 0x02 of byte 0 of DF810A is set end in the second invalid path
    // with code 0x0C.
    if (bitSet(m.database, 0xDF810A, 0, 0x02)) {
        LX2_DEBUG("S910.19\n");
        setL2(m, 0x0C);
        invalid2(m, wait);
        return;
    }
    validResponse(m, wait);
}

void cda(Mcl& m, GacWait wait) {
    const bool second = wait == GacWait::Second;
    LX2_DEBUG("%s\n", second ? "S11.41" : "S910.2.1");
    if (!m.retrieveKeys()) {
        cdaFailed(m, wait, "Retrieve keys failed");
        return;
    }
    Bytes d;
    // Verification must produce non-empty recovered data, since d[0] is read next.
    if (!m.VerifySignedDynamicApplicationData(d) || d.empty()) {
        cdaFailed(m, wait, nullptr);
        return;
    }
    const bool ids = idsRead(m);
    const bool rr = relayResistancePerformed(m);
    // Layout of d: d[0] is l, the next l bytes go to 9F4C, then one cryptogram type byte and eight
    // bytes for 9F26. Checked content runs up to hashEnd = l + 30.
    const std::size_t l = d[0];
    // Each summary is 8 bytes when the low nibble of byte 0 of 9F5D is 1, and 16 otherwise.
    const std::size_t summary = (byteAt(m.database, 0x9F5D, 0) & 0x0F) == 1 ? 8 : 16;
    const std::size_t hashEnd = l + 30;
    std::size_t needed = hashEnd;
    // Example: l = 5, 8-byte summaries, relay resistance and IDS read give needed = 35 + 14 + 16 =
    // 65 bytes.
    if (rr) needed += 14 + (ids ? 2 * summary : 0);
    if (second) {
        LX2_DEBUG("S11.43.1\n");
    } else {
        LX2_DEBUG("%s\n", ids ? (rr ? "S910.3.1" : "S910.3") : (rr ? "S910.4.1" : "S910.4"));
    }
    if (d.size() < needed) {
        cdaFailed(m, wait, nullptr);
        return;
    }
    // The signed cryptogram type byte must match the stored 9F27, which must be present.
    if (d[l + 1] != byteAt(m.database, 0x9F27, 0) || !present(m.database, 0x9F27)) {
        cdaFailed(m, wait, nullptr);
        return;
    }
    put(m.database, 0x9F4C, Bytes(d.begin() + 1, d.begin() + std::ptrdiff_t(l + 1)));
    put(m.database, 0x9F26, Bytes(d.begin() + std::ptrdiff_t(l + 2), d.begin() + std::ptrdiff_t(l + 10)));
    std::size_t next = hashEnd;
    if (ids) {
        const std::size_t after = d.size() - hashEnd;
        // With relay resistance the size check above already covers both summaries. Without it,
        // each summary is stored only if d still holds it.
        if (rr || after >= 2 * summary) {
            put(m.database, 0xDF8102, Bytes(d.begin() + std::ptrdiff_t(hashEnd + summary),
                                            d.begin() + std::ptrdiff_t(hashEnd + 2 * summary)));
        }
        if (rr || after >= summary) {
            put(m.database, 0xDF8101,
                Bytes(d.begin() + std::ptrdiff_t(hashEnd), d.begin() + std::ptrdiff_t(hashEnd + summary)));
        }
        // The relay values follow both summary slots whether or not they were stored.
        next += 2 * summary;
    }
    if (rr) {
        Bytes expected;
        for (std::uint32_t name : kRelayResistanceTags) {
            const Bytes v = valueOf(m.database, name);
            expected.insert(expected.end(), v.begin(), v.end());
        }
        // The 14 signed bytes at next are compared with the stored DF8301 to DF8305 values laid
        // end to end.
        const Bytes signedValues(d.begin() + std::ptrdiff_t(next), d.begin() + std::ptrdiff_t(next + 14));
        if (expected != signedValues) {
            cdaFailed(m, wait, nullptr);
            return;
        }
    }
    if (!ids) {
        validResponse(m, wait);
        return;
    }
    if (second) {
        LX2_DEBUG("S11.48\n");
        // In the second wait, a torn record written with IDS must hold the same 9F7D as the card
        // now reports; otherwise the answer fails with 0x0B.
        if (recordHasIdsWrite(m.tornRecord)) {
            Tag* kept = m.tornRecord->Find(tn(0x9F7D));
            Tag* now = find(m.database, 0x9F7D);
            if (kept == nullptr || now == nullptr || kept->value != now->value) {
                LX2_DEBUG("S11.49\n");
                setL2(m, 0x0B);
                invalid1(m, wait);
                return;
            }
        }
    }
    idsChecks(m, wait);
}

bool gacAnswerParsed(Mcl& m, const Bytes& r) {
    // A reply of only a status word cannot be parsed. A first byte 0x77 selects format 2, anything
    // else format 1.
    if (r.size() <= 2) return false;
    if (r[0] == 0x77) return m.parseAndStoreGacResponse(r);
    // Filled in place: GCC 12 misreads a temporary built from the range.
    Bytes body(r.size() - 2);
    std::copy(r.begin(), r.end() - 2, body.begin());
    return storeFormat1(m, body);
}

bool recoveryPositionHeld(Mcl& m) {
    if (m.tornRecord == nullptr) return false;
    // Walks the log to confirm the saved position is still in it before that position is popped.
    for (auto it = torn.Begin(); it != torn.End(); ++it) {
        if (it == m.tornRecordPosition) return true;
    }
    return false;
}

}  // namespace

namespace mcl_detail {

bool recordHasIdsWrite(Tag* record) {
    Tag* t = record != nullptr ? record->Find(tn(0xDF8128)) : nullptr;
    // Tests bit 0x40 of DF8128's first byte; a null record or a missing or empty DF8128 gives
    // false.
    return t != nullptr && !t->value.empty() && (t->value[0] & 0x40) != 0;
}

void onGenerateAcAnswer(Mcl& m, const Bytes& r, GacWait wait) {
    const bool second = wait == GacWait::Second;
    const int sw = statusWord(r);
    // A reply too short for a status word passes this check and is then rejected by
    // gacAnswerParsed. Otherwise SW1 and SW2 go into bytes 3 and 4 of DF8115.
    if (sw >= 0 && sw != 0x9000) {
        if (second) LX2_DEBUG("S11.7\n");
        setL2(m, 0x03);
        putSlotBits(m.database, kSlotDF8115, 3, std::uint8_t(sw >> 8), 0xFF);
        putSlotBits(m.database, kSlotDF8115, 4, std::uint8_t(sw), 0xFF);
        invalid1(m, wait);
        return;
    }
    if (second) LX2_DEBUG("S11.8\n");
    if (!gacAnswerParsed(m, r)) {
        setL2(m, 0x04);
        invalid1(m, wait);
        return;
    }
    // Both 9F36 and 9F27 must hold values after parsing, whichever format was used.
    if (!notEmpty(m.database, 0x9F36) || !notEmpty(m.database, 0x9F27)) {
        if (second) LX2_DEBUG("S11.19\n");
        setL2(m, 0x01);
        invalid1(m, wait);
        return;
    }
    // The first answer names the check, the second only its failure.
    if (!second) LX2_DEBUG("S9.23\n");
    if (!cidAllowed(m)) {
        if (second) LX2_DEBUG("S11.21\n");
        setL2(m, 0x06);
        invalid1(m, wait);
        return;
    }
    // A false result means GET DATA went out, and state17 resumes the checks later.
    if (m.postGenACBalanceReading()) afterBalance(m, wait);
}

bool addTornRecord(Mcl& m, const char* madeLabel, const char* fullTestLabel) {
    const Bytes limit = valueOf(m.database, 0xDF811D);
    // An absent or zero DF811D limit turns the log off.
    const int max = limit.empty() ? 0 : limit[0];
    Tag* drdol = find(m.database, 0x9F51);
    if (max == 0 || drdol == nullptr || drdol->value.empty()) return false;
    LX2_DEBUG("%s\n", madeLabel);
    // DF8113 is built from the DRDOL first so that the record loop below copies it in.
    put(m.database, 0xDF8113, m.makeDOLData(Tag::ParseDOL(drdol->value), false));
    Tag* record = Tag::Create(tn(0xFF8101), true);
    for (std::uint32_t name : kTornRecordTags) {
        Tag* t = find(m.database, name);
        if (t != nullptr && !t->value.empty()) record->Add(t);
    }
    // The record becomes tornRecord before the log is trimmed.
    m.tornRecord = record;
    // A log left fuller by a larger limit shrinks to make room; the
    // outcome carries the oldest record that left it.
    Tag* displaced = nullptr;
    LX2_DEBUG("%s\n", fullTestLabel);
    // Example: with a limit of 2 and four records, three are popped, leaving one. The first
    // popped, the oldest, becomes the displaced record.
    while (torn.NumberOfRecords() >= max) {
        Tag* oldest = torn.PopOldestRecord();
        if (oldest == nullptr) break;
        if (displaced == nullptr) displaced = oldest;
    }
    if (displaced != nullptr) m.displacedTornRecord = displaced;
    // The new record goes in after trimming, so it is never the one pushed out.
    torn.AddRecord(record);
    return true;
}

void dropRecoveryRecord(Mcl& m) {
    if (!recoveryPositionHeld(m)) return;
    // After removal the position is reset to End, so a second call finds nothing to drop.
    torn.PopRecord(m.tornRecordPosition);
    m.tornRecordPosition = torn.End();
}

void sendPreparedOutcome(Mcl& m) {
    if (pciiAsksForPhone(m, false)) {
        setUi(m, -1, 0x04, -1);
        sendUiCopy(m);
        setOutcomeFlags(m, 0x40);
        setUi(m, -1, 0x02, 0);
    } else {
        // A 22-byte UIRD with message 0x1E and status 0x04; every other byte is zero.
        Bytes v(22, 0x00);
        v[0] = 0x1E;
        v[1] = 0x04;
        m.send(1, Tag::CreateMessage(Tag::Create(tagname::UIRD, v, true)));
        setOutcomeFlags(m, 0x80);
    }
    sendOut(m, true);
}

PutDataStep sendNextPutData(Mcl& m) {
    // Popping the next object leaves the rest of the list for later calls.
    Tag* next = Tag::PopTagList(m.tagsToWriteYetAfterGenAc);
    if (next == nullptr) return PutDataStep::ListEmpty;
    const std::string name = next->GetName();
    // Example: a three-byte tag name or a 256-byte value clears every remaining write, not just
    // this object.
    if (name.empty() || name.size() > 2 || next->value.size() > 255) {
        LX2_DEBUG("PUT DATA cannot carry this object: writing stops\n");
        m.tagsToWriteYetAfterGenAc.clear();
        return PutDataStep::Refused;
    }
    // The tag name string holds the raw tag bytes sent as the PUT DATA tag.
    m.sendCA(Apdu::MakePutData(Bytes(name.begin(), name.end()), next->value));
    return PutDataStep::Sent;
}

}  // namespace mcl_detail

bool Mcl::parseAndStoreGacResponse(const Bytes& response) {
    // The trailing status word is left out of the parsed length.
    if (response.size() < 2) return false;
    std::list<Tag*> stored;
    return parseAndStoreGenacCardResponse(response.data(), std::uint32_t(response.size() - 2), std::string(), stored);
}

bool Mcl::parseAndStoreGenacCardResponse(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                                         std::list<Tag*>& stored) {
    // Both are cleared first, so every failure below leaves them empty.
    stored.clear();
    lists[GAC_RESPONSE].clear();
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t vlen = 0;
    // Exactly one outer TLV is accepted; a second object after it fails the TAG_READ_END check.
    if (data == nullptr || Tag::Read(data, len, pos, name, off, vlen) != TAG_READ_OK) return false;
    if (!templateName.empty() && name != templateName) return false;
    std::string rest;
    int roff = 0;
    std::uint32_t rlen = 0;
    if (Tag::Read(data, len, pos, rest, roff, rlen) != TAG_READ_END) return false;
    const std::uint8_t* v = data + off;
    std::list<Tag*> accepted;
    if (!parseCardResponseTagsExt(v, vlen, name, accepted, nullptr)) return false;

    // The hash covers the objects as the card encoded them, filler left out.
    Bytes hashed;
    int p = 0;
    for (;;) {
        while (std::uint32_t(p) < vlen && v[p] == 0x00) ++p;
        const int start = p;
        std::string child;
        int coff = 0;
        std::uint32_t clen = 0;
        const int r = Tag::Read(v, vlen, p, child, coff, clen);
        if (r == TAG_READ_END) break;
        if (r != TAG_READ_OK) return false;
        // Each child's bytes run from its tag to the end of its value, so the whole encoding is
        // kept except 9F4B.
        if (child != tn(0x9F4B)) hashed.insert(hashed.end(), v + start, v + coff + clen);
    }
    lists[GAC_RESPONSE] = hashed;
    // Objects reach the database only after the whole template has been read, and stored receives
    // what SetTag returns.
    for (Tag* t : accepted) stored.push_back(database->SetTag(t));
    return true;
}

bool Mcl::postGenACBalanceReading() {
    // The reading runs only when bit 0x02 of byte 1 of 9F5D is set and DF8105 exists; otherwise
    // true lets the caller go on at once.
    if (!bitSet(database, 0x9F5D, 1, 0x02) || !present(database, 0xDF8105)) return true;
    // The current state is saved so state17 can resume in the wait that asked for the balance.
    returnState = kernelState != nullptr ? std::uint32_t(*kernelState) : 0;
    setState(S17_WAIT_POST_GAC_BALANCE);
    sendCA(Apdu::MakeGetData(tn(0x9F50)));
    return false;
}

void Mcl::state9(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("S9.5\n");
        // An empty L1 response counts as code 0.
        const std::uint8_t l1 = signal->value.empty() ? 0 : signal->value[0];
        // When a torn record could be made, the card may resume later, so the transaction ends as
        // a communication error.
        if (addTornRecord(*this, "S9.11", "S9.13")) {
            LX2_DEBUG("S9.14\n");
            communicationErrorEnding(l1, Discretionary::Full);
            return;
        }
        LX2_DEBUG("S9.6\n");
        // Without a torn record, only an IDS write changes the ending: an invalid-response OUT
        // with the L1 code in byte 0 of DF8115 and the record.
        if (!idsWrite(*this)) {
            LX2_DEBUG("S9.9\n");
            communicationErrorEnding(l1, Discretionary::Full);
            return;
        }
        setUi(*this, 0x1C, 0x00, -1);
        setOutcomeStatus(*this, 4);
        putSlotBits(database, kSlotDF8115, 5, 0x1C, 0xFF);
        putSlotBits(database, kSlotDF8115, 0, l1, 0xFF);
        setOutcomeFlags(*this, 0x80 | 0x20);
        createEmvDataRecord();
        sendOut(*this, true);
        return;
    }
    // Signals other than L1RSP and RA are ignored in this state.
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("S9.16\n");
    onGenerateAcAnswer(*this, signal->value, GacWait::First);
}

void Mcl::state10(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) {
        communicationErrorEnding(l1Code(signal), Discretionary::Full);
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    const Bytes& r = signal->value;
    // A refused RECOVER AC is followed by a GENERATE AC in S11. When prepareGenerateAC gives null,
    // nothing is sent and the state stays as it was.
    if (statusWord(r) != 0x9000) {
        Tag* command = prepareGenerateAC();
        if (command != nullptr) {
            setState(S11_WAIT_GAC2);
            sendCA(command);
        }
        return;
    }
    LX2_DEBUG("S10.7\n");
    // The record is held locally because dropRecoveryRecord only removes it from the log. Its
    // primitive objects are then cloned back into the database.
    Tag* record = tornRecord;
    dropRecoveryRecord(*this);
    if (record != nullptr) {
        for (auto& kv : record->children) {
            Tag* t = kv.second;
            if (t != nullptr && !t->IsConstructed()) database->SetTag(Tag::Clone(t));
        }
    }
    // Only format 2 is accepted for RECOVER AC.
    if (r.size() <= 2 || r[0] != 0x77 || !parseAndStoreGacResponse(r)) {
        setL2(*this, 0x04);
        s910_InvalidResponse1();
        return;
    }
    if (!notEmpty(database, 0x9F36) || !notEmpty(database, 0x9F27)) {
        LX2_DEBUG("S10.16\n");
        setL2(*this, 0x01);
        s910_InvalidResponse1();
        return;
    }
    if (!cidAllowed(*this)) {
        LX2_DEBUG("S10.18\n");
        setL2(*this, 0x06);
        s910_InvalidResponse1();
        return;
    }
    LX2_DEBUG("S10.19\n");
    if (postGenACBalanceReading()) s10_AfterBR2();
}

void Mcl::state17(Tag* signal) {
    const bool answer = signal->TagOf(tagname::RA);
    if (!answer && !signal->TagOf(tagname::L1RSP)) return;
    if (answer) {
        LX2_DEBUG("S17.5\n");
        const Bytes& r = signal->value;
        // Only an exact 11-byte reply updates DF8105: 9F 50 06, six value bytes, then 90 00.
        // Anything else leaves it unchanged.
        if (r.size() == 11 && r[0] == 0x9F && r[1] == 0x50 && r[2] == 0x06 && statusWord(r) == 0x9000) {
            put(database, 0xDF8105, Bytes(r.begin() + 3, r.begin() + 9));
        }
    }
    // The saved state is restored after either an answer or an L1 response.
    const int back = int(returnState);
    setState(back);
    switch (back) {
    case S9_WAIT_GAC1: s9_AfterBR2(); break;
    case S10_WAIT_RECOVER_AC: s10_AfterBR2(); break;
    case S11_WAIT_GAC2: s11_AfterBR2(); break;
    default: {
        // An unexpected return state ends the transaction with status 4.
        Ending e;
        e.status = 4;
        e.discretionary = Discretionary::Full;
        endTransaction(e);
        break;
    }
    }
}

void Mcl::s9_AfterBR2() { afterBalanceCommon(*this, !writesAfterGenAc(*this), GacWait::First); }
// After RECOVER AC the pending after-GENERATE-AC list decides, not FF8103 itself.
void Mcl::s10_AfterBR2() { afterBalanceCommon(*this, tagsToWriteYetAfterGenAc.empty(), GacWait::Recover); }
void Mcl::s11_AfterBR2() { afterBalanceCommon(*this, !writesAfterGenAc(*this), GacWait::Second); }

void Mcl::s910_CDA() { cda(*this, GacWait::First); }
void Mcl::s11_CDA() { cda(*this, GacWait::Second); }
void Mcl::s910_NOCDA() { noCda(*this, GacWait::First); }
void Mcl::s11_NOCDA() { noCda(*this, GacWait::Second); }
void Mcl::s910_ValidResponse() { validResponseCommon(*this, false); }
void Mcl::s11_ValidResponse() { validResponseCommon(*this, true); }

// The IDS form of the invalid outcome is used only when IDS write is set.
void Mcl::s910_InvalidResponse1() { invalidResponse(*this, idsWrite(*this)); }
void Mcl::s910_InvalidResponse2() { invalidResponse(*this, false); }

void Mcl::s11_InvalidResponse1() {
    // A record whose card may have written its data storage must reach the
    // terminal, not vanish with the log entry.
    if (recordHasIdsWrite(tornRecord)) {
        LX2_DEBUG("%s\n", idsWrite(*this) ? "S11.94" : "S11.95");
        // Any record already displaced by the log is replaced by this one.
        displacedTornRecord = tornRecord;
    }
    s910_InvalidResponse1();
}
void Mcl::s11_InvalidResponse2() { s910_InvalidResponse2(); }
