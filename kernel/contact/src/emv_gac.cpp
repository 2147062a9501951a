// Terminal action analysis, the first GENERATE AC and its answer, the first
// cryptogram decision, and the records the kernel hands to the terminal:
// data record, discretionary data, advice and reversal.
#include <algorithm>

#include "emv_internal.h"
#include "kernel_common/card_response.h"
#include "kernel_common/certificates.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;

namespace {

// Chooses the cryptogram for the first GENERATE AC from the TVR and the action codes, sends it
// with the CDOL1 data, and checks and stores the card's answer in format 80 or 77. The choice
// lives in m_rcp: 00, 40 or 80 for AAC, TC or ARQC, plus 0x10 when a combined signature is
// pending. state_ct_gac and ProcessGenAC1 read m_rcp to judge the answer and to choose offline
// approval, decline, an online request or a second GENERATE AC. Outcomes leave as an OUT tag that
// holds the data record, the discretionary data and the DF8129 and DF8116 slots, and the tables
// below fix which objects each record carries, in order.
const Bytes kY1{0x59, 0x31}, kZ1{0x5A, 0x31};

// Each record is built by looking up these names with find and adding them in this order.
const std::uint32_t kDataRecord[] = {0x50,   0x57,   0x5A,   0x5F20, 0x5F24, 0x5F25, 0x5F2A, 0x5F34, 0x82,
                                     0x84,   0x8A,   0x95,   0x9A,   0x9B,   0x9C,   0x9F01, 0x9F02, 0x9F03,
                                     0x9F10, 0x9F12, 0x9F15, 0x9F16, 0x9F19, 0x9F1A, 0x9F1C, 0x9F1E, 0x9F21,
                                     0x9F24, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F41};
const std::uint32_t kAdvice[] = {0x57,   0x5A,   0x5F24, 0x5F25, 0x5F2A, 0x5F34, 0x82,   0x8A,   0x95,   0x9A,
                                 0x9C,   0x9F01, 0x9F02, 0x9F10, 0x9F15, 0x9F16, 0x9F19, 0x9F1A, 0x9F1C, 0x9F1E,
                                 0x9F21, 0x9F24, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F39, 0x9F5B};
const std::uint32_t kReversal[] = {0x57,   0x5A,   0x5F24, 0x5F2A, 0x5F34, 0x82,   0x8A,   0x95,   0x9A,
                                   0x9C,   0x9F01, 0x9F10, 0x9F15, 0x9F16, 0x9F19, 0x9F1A, 0x9F1C, 0x9F1E,
                                   0x9F21, 0x9F24, 0x9F33, 0x9F35, 0x9F36, 0x9F39, 0x9F5B};

// A step's label, and with the issuer's code the codes it weighs and the TVR.
void showCodes(const Bytes& issuerCode, const char* withCode, const char* withoutCode,
               std::initializer_list<std::pair<const char*, Bytes>> dumps) {
    // Without the issuer's code, only the second label is logged and no dump is made.
    if (issuerCode.empty()) {
        LX2_DEBUG("%s\n", withoutCode);
        return;
    }
    LX2_DEBUG("%s\n", withCode);
    for (const auto& d : dumps) LX2_DEBUG_HEX(d.first, d.second.data(), unsigned(d.second.size()));
}

}  // namespace

void Emv::ct_terminal_action_analysis() {
    enum class Cryptogram { Aac, Tc, Arqc } decision = Cryptogram::Tc;
    // 9C 20 gives an AAC straight away, skipping the action codes; a missing 9C reads as FF and is
    // analysed normally.
    if (byteAt(database, 0x9C, 0, 0xFF) == 0x20) {
        LX2_DEBUG("TAA.0\n");
        decision = Cryptogram::Aac;
    } else {
        if (!present(database, 0x97) && present(database, 0xDF72)) tvr(database, 5, 0x80);  // default TDOL used
        LX2_DEBUG("TAA.1\n");
        const Bytes current = valueOf(database, 0x95);
        const Bytes tacDenial = valueOf(database, 0xDF8121), iacDenial = valueOf(database, 0x9F0E);
        showCodes(iacDenial, "TAA.4", "TAA.2", {{"tacden ", tacDenial}, {"iacden ", iacDenial}, {"tvr    ", current}});
        // A denial hit gives an AAC whatever the terminal type.
        const bool denial = kernel_common::tvrHits(current, tacDenial, iacDenial);
        const std::uint8_t type = byteAt(database, 0x9F35, 0);
        // The terminal types listed here are online only or offline only; every other type is
        // judged by the online action codes.
        const bool onlineOnly = type == 0x11 || type == 0x21 || type == 0x14 || type == 0x24 || type == 0x34;
        const bool offlineOnly = type == 0x13 || type == 0x23 || type == 0x16 || type == 0x26 || type == 0x36;
        if (denial) {
            LX2_DEBUG(iacDenial.empty() ? "TAA.3\n" : "TAA.5\n");
            decision = Cryptogram::Aac;
        } else {
            LX2_DEBUG("TAA.4.1\n");
            LX2_DEBUG("Terminal type = %02X\n", int(type));
            if (onlineOnly) {
                LX2_DEBUG("TAA.4.2\n");
                decision = Cryptogram::Arqc;
            } else if (offlineOnly) {
                LX2_DEBUG("TAA.6\n");
                LX2_DEBUG("TAA.13\n");
                decision = defaultAnalysisAsksAac(database) ? Cryptogram::Aac : Cryptogram::Tc;
            } else {
                LX2_DEBUG("TAA.7\n");
                const Bytes tacOnline = valueOf(database, 0xDF8122), iacOnline = valueOf(database, 0x9F0F);
                showCodes(iacOnline, "TAA.10", "TAA.8", {{"taco", tacOnline}, {"iaco", iacOnline}, {"tvr ", current}});
                // An ARQC is chosen when tvrHitsOrAnySet reports a hit on the online codes;
                // otherwise the result is a TC.
                const bool arqc = kernel_common::tvrHitsOrAnySet(current, tacOnline, iacOnline);
                LX2_DEBUG(arqc ? "TAA.11\n" : iacOnline.empty() ? "TAA.9\n" : "TAA.12\n");
                decision = arqc ? Cryptogram::Arqc : Cryptogram::Tc;
            }
        }
    }
    // The AAC value never carries bit 0x10; TC and ARQC add it when m_cdaPending is set. An ARQC
    // leaves 8A unchanged.
    switch (decision) {
    case Cryptogram::Aac:
        m_rcp = 0x00;
        put(database, 0x8A, kZ1);
        break;
    case Cryptogram::Tc:
        m_rcp = m_cdaPending ? 0x50 : 0x40;
        put(database, 0x8A, kY1);
        break;
    case Cryptogram::Arqc:
        m_rcp = m_cdaPending ? 0x90 : 0x80;
        break;
    }

    LX2_DEBUG("GAC.29\n");
    const Bytes cdol1 = valueOf(database, 0x8C);
    // When CDOL1 asks for 98 and none is held, 98 becomes the SHA-1 of the TDOL data, taken from
    // 97 or else from the default in DF72, which also sets the TVR bit. With neither, it is the
    // SHA-1 of no bytes.
    if (Tag::TagIsInDOL(cdol1, tn(0x98)) && !present(database, 0x98)) {
        Tag* tdol = find(database, 0x97);
        if (tdol == nullptr) {
            tdol = find(database, 0xDF72);
            if (tdol != nullptr) tvr(database, 5, 0x80);
        }
        const Bytes tdolData = tdol != nullptr ? makeDOLData(Tag::ParseDOL(tdol->value), false) : Bytes{};
        put(database, 0x98, kernel_common::sha1(tdolData));
    }
    m_cdol1Data = makeDOLData(Tag::ParseDOL(cdol1), false);
    // CDOL1 data longer than Apdu::kMaxData sets DF8115 byte 3 to 06 and ends the application
    // without sending a command.
    if (m_cdol1Data.size() > Apdu::kMaxData) {
        LX2_DEBUG("CDOL1 data too long: %d\n", int(m_cdol1Data.size()));
        putSlotByte(database, kSlotDF8115, 2, 0x06);
        endApplication();
        return;
    }
    // m_gacDolData holds the data of the GENERATE AC actually sent: CDOL1 data here, CDOL2 data in
    // sendSecondGenerateAc.
    m_gacDolData = m_cdol1Data;
    setState(WAIT_GAC1);
    sendCA(Apdu::MakeGenerateAC(m_rcp, m_cdol1Data));
}

int Emv::parse_card_response_tagsct_ext(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out,
                                        std::list<Tag*>* all) {
    // Objects the kernel knows and the card may send are taken; an object
    // already held, or given twice, refuses the answer, except the ATC: GET
    // DATA may have read it before.
    kernel_common::ResponsePolicy policy;
    policy.ffPadding = true;
    policy.ffAfterTemplate = true;
    policy.mayRepeat = {tn(0x9F36)};
    policy.repeated = "Duplicate tag";
    TagBase& db = *database;
    // An object with an empty value is skipped, as is one that is unknown, not allowed in a card
    // answer, or badly formatted. Only a non-empty object already in the database refuses the
    // whole answer.
    policy.judge = [&db](Tag* t, const std::string&) {
        if (t->value.empty()) return kernel_common::Verdict::Skip;
        if (!t->IsKnown() || !t->IncludeRA() || !t->FormatIsValid()) {
            LX2_DEBUG("FAILED %d, %d, %d, %d\n", int(t->IsKnown()), int(t->IncludeRA()), 1, int(t->FormatIsValid()));
            return kernel_common::Verdict::Skip;
        }
        if (!t->TagOf(tn(0x9F36)) && db.IsPresentTag(t->GetName())) {
            LX2_DEBUG("Duplicate tag\n");
            return kernel_common::Verdict::Refuse;
        }
        return kernel_common::Verdict::Accept;
    };
    return kernel_common::parseTemplateValue(data, length, std::string(), policy, out, all) ? 1 : 0;
}

int Emv::ct_parse_and_store_genac_card_response(const std::uint8_t* data, std::uint32_t length,
                                                const std::string& /*templateName*/, std::list<Tag*>& out) {
    // The callers hand over answers that start with 77 only: the template
    // name is not compared.
    out.clear();
    Bytes& kept = lists[GAC_RESPONSE];
    kept.clear();
    // The answer must be a single object: the first read must succeed and the next must report the
    // end, so any bytes after the 77 template reject the answer.
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t vlen = 0;
    if (data == nullptr || Tag::Read2(data, length, pos, name, off, vlen) != TAG_READ_OK) return 0;
    std::string next;
    int noff = 0;
    std::uint32_t nlen = 0;
    if (Tag::Read2(data, length, pos, next, noff, nlen) != TAG_READ_END) return 0;
    std::list<Tag*> all;
    if (!parse_card_response_tagsct_ext(data + off, vlen, out, &all)) {
        LX2_DEBUG("GAC response parsing error\n");
        return 0;
    }
    // What the combined signature covers: the answer's primitive objects in
    // order, the signature itself aside.
    if (all.empty()) return 0;
    std::uint8_t type = 0x00;
    for (Tag* t : all) {
        // The type comes from the top two bits of a one-byte 9F27; without such a 9F27 it stays
        // 00, and the AAC rule below applies.
        if (t->TagOf(tn(0x9F27)) && t->value.size() == 1) type = t->value[0] & 0xC0;
        if (t->TagOf(tn(0x9F4B))) continue;
        const Bytes tlv = t->GetTLV();
        kept.insert(kept.end(), tlv.begin(), tlv.end());
    }
    bool has9F27 = false, has9F36 = false, has9F26 = false, has9F4B = false;
    // Accepted objects are stored before the required ones are checked, so an answer that returns
    // 0 may still have left objects in the database.
    for (Tag* t : out) {
        database->SetTag(t);
        has9F27 = has9F27 || t->TagOf(tn(0x9F27));
        has9F36 = has9F36 || t->TagOf(tn(0x9F36));
        has9F26 = has9F26 || t->TagOf(tn(0x9F26));
        has9F4B = has9F4B || t->TagOf(tn(0x9F4B));
    }
    // With the signature asked for and a TC or ARQC returned, 9F27, 9F36 and 9F4B are required; in
    // every other case 9F26 is required in place of 9F4B.
    if ((type == 0x40 || type == 0x80) && (m_rcp & 0x10)) {
        LX2_DEBUG("TC or ARQC returned and cda was requested %02X\n", int(type));
        return has9F27 && has9F36 && has9F4B ? 1 : 0;
    }
    LX2_DEBUG("AAC returned or cda not requested %02X\n", int(type));
    return has9F27 && has9F36 && has9F26 ? 1 : 0;
}

int Emv::ct_ParseAndStoreGacResponse(const Bytes& response) {
    // The last two bytes are the status word and are not parsed; an answer shorter than 2 bytes
    // fails.
    if (response.size() < 2) return 0;
    std::list<Tag*> accepted;
    return ct_parse_and_store_genac_card_response(response.data(), std::uint32_t(response.size() - 2), std::string(),
                                                  accepted);
}

// Format 1: one 80 of 11 to 43 bytes split into CID, ATC, cryptogram and
// issuer application data.
static bool storeFormat1(TagBase* db, const Emv::Bytes& r) {
    Emv::Bytes v;
    // Example: a 20-byte value gives 9F27 the first byte, 9F36 the next 2, 9F26 the next 8 and
    // 9F10 the remaining 9; an 11-byte value leaves no bytes for 9F10.
    if (r.size() < 3 || r[0] != 0x80 || !Tag::GetData(r.data(), std::uint32_t(r.size() - 2), v)) return false;
    if (v.size() < 11 || v.size() > 43) return false;
    // The ATC may have been read with GET DATA: it is replaced, not refused.
    if (notEmpty(db, 0x9F27) || notEmpty(db, 0x9F26)) return false;
    // Issuer application data already held refuses only an answer that brings more of it.
    if (v.size() > 11 && notEmpty(db, 0x9F10)) return false;
    put(db, 0x9F27, Emv::Bytes(v.begin(), v.begin() + 1));
    put(db, 0x9F36, Emv::Bytes(v.begin() + 1, v.begin() + 3));
    put(db, 0x9F26, Emv::Bytes(v.begin() + 3, v.begin() + 11));
    put(db, 0x9F10, Emv::Bytes(v.begin() + 11, v.end()));
    return true;
}

bool Emv::parseGacAnswer(const Bytes& r, bool formatLines) {
    // The format is chosen by the first byte alone; an empty answer, or one starting with any
    // other byte, fails.
    if (!r.empty() && r[0] == 0x77) {
        if (formatLines) LX2_DEBUG("FORMAT-2\n");
        return ct_ParseAndStoreGacResponse(r) == 1;
    }
    if (!r.empty() && r[0] == 0x80) {
        if (formatLines) LX2_DEBUG("FORMAT-1\n");
        return storeFormat1(database, r);
    }
    return false;
}

void Emv::state_ct_gac(Tag* signal) {
    const Bytes* answer = cardAnswer(signal);
    if (answer == nullptr) return;
    const Bytes& r = *answer;
    LX2_DEBUG("S9.18\n");
    // When the signature was asked for, a parse failure also sets the TVR and TSI signature bits
    // before the application ends.
    if (!parseGacAnswer(r, true)) {
        if (m_rcp & 0x10) {
            LX2_DEBUG("S9.19-1\n");
            tvr(database, 1, 0x04);
            tsi(database, 1, 0x80);
        }
        LX2_DEBUG("S9.19-2\n");
        endApplication();
        return;
    }
    LX2_DEBUG("S9.19\n");
    LX2_DEBUG("S9.19-3\n");
    LX2_DEBUG("S9.19-4\n");
    const std::uint8_t cid = byteAt(database, 0x9F27, 0);
    m_d2Flag = 0;
    const std::uint8_t asked = m_rcp & 0xC0, type = cid & 0xC0;
    // The card may return the cryptogram asked for or a lower one: an AAC always, an ARQC when a
    // TC or ARQC was asked, a TC only when a TC was asked, and type C0 never. Asking for an ARQC
    // (80) and getting a TC (40) ends the application.
    if (type == 0xC0 || (type == 0x40 && asked != 0x40) || (type == 0x80 && asked == 0x00)) {
        LX2_DEBUG("cryptogram %02X above the one asked for %02X\n", int(type), int(asked));
        endApplication();
        return;
    }
    tsi(database, 1, 0x20);  // card risk management performed
    // Asked for, the signature is checked whatever cryptogram the card gave:
    // an AAC that fails it goes to the decision at once, with no advice.
    if (m_rcp & 0x10) {
        if (!cda(true)) {
            tvr(database, 1, 0x04);
            tsi(database, 1, 0x80);
            ProcessGenAC1();
            return;
        }
        tsi(database, 1, 0x80);
    }
    LX2_DEBUG("cto = %d\n", int(byteAt(database, 0xDF43, 0)));
    LX2_DEBUG("CID = %02X\n", int(cid));
    // CID low bits 001 stop with service not allowed before any advice or decision.
    if ((cid & 0x07) == 0x01) {
        LX2_DEBUG("Service not allowed\n");
        serviceNotAllowed();
        return;
    }
    // An AAC with CID bit 0x08, while bit 0x01 of DF43 byte 1 is clear, sends an advice record in
    // FF68 and waits in WAIT_ADVICE1; state_ct_advice1 then continues to ProcessGenAC1.
    if (type == 0x00 && (cid & 0x08) && !bitSet(database, 0xDF43, 0, 0x01)) {
        LX2_DEBUG("Make Advice 1\n");
        setSlotBits(database, kSlotDF8129, 5, 0x20);
        Tag* advice = Tag::Create(tn(0xFF68), true);
        advice->Add(MakeAdvice());
        setState(WAIT_ADVICE1);
        send(4, advice);
        return;
    }
    LX2_DEBUG("Calling ProcessGenAC1\n");
    ProcessGenAC1();
}

void Emv::serviceNotAllowed() {
    // Sets bit 0x80 of DF8129 byte 6, the high nibble 4 of DF8129 byte 2 and DF8116 byte 2 to 0C,
    // then sends both slots; the state is not changed here.
    setSlotBits(database, kSlotDF8129, 5, 0x80);
    putHighNibble(database, kSlotDF8129, 1, 0x4);
    putSlotByte(database, kSlotDF8116, 1, 0x0C);
    sendOut({database->Get(kSlotDF8116), database->Get(kSlotDF8129)});
}

void Emv::ProcessGenAC1() {
    const std::uint8_t type = byteAt(database, 0x9F27, 0) & 0xC0;
    // The TVR signature failure bit counts only when m_rcp asked for the signature.
    const bool cdaFailed = tvrSet(database, 1, 0x04) && (m_rcp & 0x10);
    // A TC is approved offline with Y1 and a logged transaction, but with a failed signature it is
    // declined with Z1 and status 2.
    if (type == 0x40) {
        if (cdaFailed) {
            put(database, 0x8A, kZ1);
            sendOutcome(finalOutcome(2));
            return;
        }
        LX2_DEBUG("Approved offline\n");
        write_log();
        put(database, 0x8A, kY1);
        sendOutcome(finalOutcome(1));
        return;
    }
    // An ARQC with a failed signature asks the card for an AAC through a second GENERATE AC, with
    // Z1 set; otherwise the online request is sent, with the state WAIT_ONLINE_ANSWER.
    if (type == 0x80) {
        if (cdaFailed) {
            m_rcp = 0x00;
            put(database, 0x8A, kZ1);
            sendSecondGenerateAc(true);
            return;
        }
        LX2_DEBUG("DbG-1\n");
        onlineRequest(WAIT_ONLINE_ANSWER);
        return;
    }
    // For an AAC under 9C 20, a terminal whose type's low nibble is not 3 or 6 still goes online:
    // type 22 goes online, while type 23 is declined with Z1 like every other AAC.
    const int terminal = byteAt(database, 0x9F35, 0) & 0x0F;
    if (byteAt(database, 0x9C, 0, 0xFF) == 0x20 && terminal != 3 && terminal != 6) {
        LX2_DEBUG("DbG-1.1\n");
        onlineRequest(WAIT_REFUND_ONLINE_ANSWER);
        return;
    }
    put(database, 0x8A, kZ1);
    sendOutcome(finalOutcome(2));
}

void Emv::onlineRequest(int next) {
    // Sets the high nibble of DF8129 byte 2 to 3 and bits A0 in byte 6. The DF8116 slot is cloned
    // so that its first two bytes change only in the outgoing copy; a clone shorter than 2 bytes
    // is sent unchanged.
    putHighNibble(database, kSlotDF8129, 1, 0x3);
    setSlotBits(database, kSlotDF8129, 5, 0xA0);
    Tag* ui = Tag::Clone(database->Get(kSlotDF8116), true);
    if (ui != nullptr && ui->value.size() >= 2) {
        ui->value[0] = 0x1B;  // authorising, please wait
        ui->value[1] = 0x04;  // card read successfully
    }
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* t : {ct_create_emv_data_record(), ct_create_emv_discretionary_data(), database->Get(kSlotDF8129), ui})
        out->Add(t);
    setState(next);
    send(4, out);
}

Tag* Emv::finalOutcome(int status) {
    // The status goes into the high nibble of DF8129 byte 2, and DF8116 byte 2 becomes 03 for
    // status 1 and 07 otherwise. The OUT tag is only built here; sendOutcome sends it and returns
    // to IDLE.
    putHighNibble(database, kSlotDF8129, 1, std::uint8_t(status));
    setSlotBits(database, kSlotDF8129, 5, 0xA8);
    putSlotByte(database, kSlotDF8116, 1, status == 1 ? 0x03 : 0x07);
    Tag* out = Tag::Create(tagname::OUT, true);
    for (Tag* t : {ct_create_emv_data_record(), ct_create_emv_discretionary_data(), database->Get(kSlotDF8129),
                   database->Get(kSlotDF8116)})
        out->Add(t);
    return out;
}

void Emv::sendOutcome(Tag* out) {
    setState(IDLE);
    send(4, out);
}

void Emv::sendSecondGenerateAc(bool labelled) {
    if (labelled) LX2_DEBUG("GAC.29\n");
    // m_rcp is used as it stands, since ProcessGenAC1 sets it to 00 before calling, and the CDOL2
    // data meets the same length limit as CDOL1.
    m_gacDolData = makeDOLData(Tag::ParseDOL(valueOf(database, 0x8D)), false);
    if (m_gacDolData.size() > Apdu::kMaxData) {
        LX2_DEBUG("CDOL2 data too long: %d\n", int(m_gacDolData.size()));
        putSlotByte(database, kSlotDF8115, 2, 0x06);
        endApplication();
        return;
    }
    setState(WAIT_GAC2);
    sendCA(Apdu::MakeGenerateAC(m_rcp, m_gacDolData));
}

Tag* Emv::ct_create_emv_data_record() {
    // 9F03 is filled with six zero bytes when absent, so the record always carries it. The record
    // is also kept in the FF8105 slot.
    if (!present(database, 0x9F03)) put(database, 0x9F03, Bytes(6, 0x00));
    Tag* record = Tag::Create(tn(0xFF8105), true);
    for (std::uint32_t name : kDataRecord) record->Add(find(database, name));
    record->Add(Tag::Create(tn(0x9F39), Bytes{0x05}, true));  // integrated circuit card
    (*database)[kSlotFF8105] = record;
    return record;
}

Tag* Emv::ct_create_emv_discretionary_data() {
    std::uint8_t signature = 0x00;
    Tag* cvm = find(database, 0x9F34);
    // D1 is 01 only when 9F34 has three bytes, result 00 and a method whose low five bits are 03,
    // 05 or 1E, which are the cases perform_cvm and verifyAnswer leave at 00. So 1E 03 00 gives
    // 01, while 01 00 02 gives 00.
    if (cvm != nullptr && cvm->value.size() == 3 && cvm->value[2] == 0x00) {
        const std::uint8_t code = cvm->value[0] & 0x1F;
        if (code == 0x03 || code == 0x05 || code == 0x1E) signature = 0x01;
    }
    put(database, 0xD1, {signature});
    Tag* dd = Tag::Create(tn(0xFF8106), true);
    dd->Add(find(database, 0xD0));
    dd->Add(find(database, 0xD1));
    dd->Add(database->Get(kSlotDF8115));
    (*database)[kSlotFF8106] = dd;
    return dd;
}

Tag* Emv::MakeAdvice() {
    // The advice reuses the FF8105 name but carries the kAdvice objects and is not kept in a slot.
    Tag* record = Tag::Create(tn(0xFF8105), true);
    for (std::uint32_t name : kAdvice) record->Add(find(database, name));
    return record;
}

Tag* Emv::MakeReversal() {
    // The reversal record carries the kReversal objects under FF35 and is not kept in a slot.
    Tag* record = Tag::Create(tn(0xFF35), true);
    for (std::uint32_t name : kReversal) record->Add(find(database, name));
    return record;
}

void Emv::state_ct_advice1(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tagname::ACT)) return;
    // An ACT that carries 8A continues to the first decision, and one without 8A ends the
    // application; any other signal is ignored.
    if (signal->Find(tn(0x8A)) != nullptr) {
        ProcessGenAC1();
    } else {
        endApplication();
    }
}
