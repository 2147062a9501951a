// The end of a payment: the first GENERATE AC and the kernel's card
// response parser, the early decisions on the card's answer, PUT DATA of
// the templates written after the cryptogram, balance reading, the
// remove-card message and the final decision.
#include <algorithm>
#include <vector>

#include "kernel_core/apdu.h"
#include "kernel_common/card_response.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

namespace {

// SHA-1 of no bytes: the TC hash value of a terminal without a TDOL.
const Bytes kEmptyHash = {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D, 0x32, 0x55,
                          0xBF, 0xEF, 0x95, 0x60, 0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09};

// The top two bits of the first 9F27 byte give 00, 40, 80 or C0, and these values drive every
// later decision.
std::uint8_t cryptogramType(TagBase* db) { return byteAt(db, 0x9F27, 0) & 0xC0; }

}  // namespace

void Gemalto::gmt_cardActionAnalysis() {
    LX2_DEBUG("9.2.14\n");
    Tag* cdol = find(database, 0x8C);
    // Without 8C, the entry list and the command data are both empty.
    const std::list<Tag*> entries = cdol != nullptr ? Tag::ParseDOL(cdol->value) : std::list<Tag*>{};
    for (Tag* e : entries) {
        // When CDOL1 asks for 98, the empty hash is stored before the data is built, so
        // makeDOLData finds a value for it.
        if (e->GetName() == name::k98) database->SetTag(Tag::Create(name::k98, kEmptyHash));
    }
    m_cdol1Data = makeDOLData(entries, false);
    // m_rcp is the command's parameter. Its 0x10 bit also sets which fields state_gmt_gac demands
    // of the answer.
    m_cdaRequested = m_rcp & 0x10;
    LX2_DEBUG("cda signature requested = %d\n", int(m_cdaRequested));
    sendCommand(WAIT_GAC, Apdu::MakeGenerateAC(m_rcp, m_cdol1Data));
}

// The kernel's rule for card responses: 00 and FF are filler; an empty
// object, one without a row in this kernel's map, one the card may not send
// or one of a bad format is passed over; one the kernel already holds
// refuses the response, as does one already among the accepted objects: the
// caller's list is compared with, and kept.
int Gemalto::gmt_parseCardResponse(const Bytes& rapdu, std::list<Tag*>& accepted, std::list<Tag*>& all,
                                   const std::string& templateName) {
    LX2_DEBUG("Parse\n");
    // The answer must hold more than its two status bytes. Every failure in this function returns
    // 0, and the caller treats 0 as an incomplete answer.
    if (rapdu.size() <= 2) {
        LX2_DEBUG("Invalid payload size: %d\n", int(rapdu.size()));
        return 0;
    }
    const std::uint8_t* body = rapdu.data();
    const std::uint32_t len = std::uint32_t(rapdu.size() - 2);
    int pos = 0;
    std::string n;
    int off = 0;
    std::uint32_t vlen = 0;
    // The first TLV of the answer must be the template the caller named.
    if (Tag::Read2(body, len, pos, n, off, vlen) != TAG_READ_OK) {
        LX2_DEBUG("Failed to parse parent tag\n");
        return 0;
    }
    if (n != templateName) {
        LX2_DEBUG("Invalid parent tag: %s\n", tagText(n).c_str());
        return 0;
    }
    std::string extra;
    int extraOffset = 0;
    std::uint32_t extraLength = 0;
    // Read2 must report the end at once. Any bytes after the template refuse the whole response.
    if (Tag::Read2(body, len, pos, extra, extraOffset, extraLength) != TAG_READ_END) {
        LX2_DEBUG("extra data\n");
        return 0;
    }
    ResponsePolicy policy;
    policy.ffPadding = true;
    policy.ffAfterTemplate = true;
    policy.keepsCallersList = true;
    // One already accepted, on the caller's list or earlier in this answer.
    policy.repeated = "Duplicate tag in response";
    TagBase* db = database;
    // A Skip verdict drops only the object, while Refuse fails the whole parse. The lambda holds
    // the database pointer, which must outlive the parse.
    policy.judge = [db](Tag* t, const std::string&) {
        if (t->value.empty()) return Verdict::Skip;
        if (!(t->IsKnown() && t->IncludeRA() && t->FormatIsValid())) {
            LX2_DEBUG("Tag verification fails: %d, %d, %d\n", int(t->IsKnown()), int(t->IncludeRA()),
                      int(t->FormatIsValid()));
            return Verdict::Skip;
        }
        if (db->IsPresentTag(t->GetName())) {
            LX2_DEBUG("Duplicate tag in response\n");
            return Verdict::Refuse;
        }
        return Verdict::Accept;
    };
    if (!parseTemplateValue(body + off, vlen, templateName, policy, accepted, &all)) return 0;
    LX2_DEBUG("Parsed: %d\n", 1);
    return 1;
}

void Gemalto::state_gmt_gac(Tag* signal) {
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("K14.4-1\n");
        // A non-zero DF8105 sets DF8104 to 1 and ends as an unknown payment result. Otherwise the
        // payment counts as not completed.
        if (byteAt(database, 0xDF8105, 0) != 0) {
            LX2_DEBUG("K14.4-3\n");
            put(database, 0xDF8104, Bytes{0x01});
            return gmt_commErrorUnknownPaymentResult();
        }
        LX2_DEBUG("K14.4-2\n");
        return gmt_commErrorPaymentNotCompeted();
    }
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("K14.4-4\n");
    if (Apdu::GetSW12(signal->value) != 0x9000) {
        LX2_DEBUG("K14.4-5\n");
        return gmt_transactionCompletedOnError();
    }
    LX2_DEBUG("14.4-6\n");
    Tag* gpoCardByte = find(database, 0xC5);
    // The C5 read after GET PROCESSING OPTIONS is kept here and then removed, so the card's new C5
    // is not taken for a duplicate. It is compared with the new one further down.
    database->Remove(slot::T_C5);
    // The counter read for velocity checking gives way to the one the card
    // answers with: it would otherwise count as a duplicate.
    database->Remove(slot::T_9F36);
    std::list<Tag*> accepted, all;
    const bool parsed = gmt_parseCardResponse(signal->value, accepted, all, name::k77) == 1;
    // Objects are stored only when the parse succeeded. The GAC_RESPONSE list below is rebuilt
    // from the parsed objects either way.
    if (parsed) database->storeTags(accepted);
    Bytes& response = lists[GAC_RESPONSE];
    response.clear();
    for (Tag* t : all) {
        // Empty objects too: the card signs every object it sends.
        if (t->GetName() == name::k9F4B || t->IsConstructed()) continue;
        const Bytes tlv = t->GetTLV();
        response.insert(response.end(), tlv.begin(), tlv.end());
    }
    LX2_DEBUG("14.4-7\n");
    const std::uint8_t cid = cryptogramType(database);
    // 9F27 and 9F36 are always required. A non-AAC answer needs 9F4B when CDA was requested, or
    // 9F26 when it was not; an AAC needs either one. For example, type 80 with CDA requested and
    // only 9F26 present is incomplete.
    bool complete = parsed && present(database, 0x9F27) && present(database, 0x9F36);
    if (cid != 0x00) {
        LX2_DEBUG("14.4-8\n");
        LX2_DEBUG("14.4-10 (%d)\n", int(m_cdaRequested));
        if (m_cdaRequested) {
            LX2_DEBUG("14.4-12\n");
            complete = complete && present(database, 0x9F4B);
        } else {
            LX2_DEBUG("14.4-11\n");
            complete = complete && present(database, 0x9F26);
        }
    } else {
        LX2_DEBUG("14.4-9\n");
        complete = complete && (present(database, 0x9F26) || present(database, 0x9F4B));
    }
    // A cryptogram of the reserved type C0 is no decision a terminal can take.
    if (!complete || cid == 0xC0) {
        LX2_DEBUG("14.4-13\n");
        return gmt_transactionCompletedOnError();
    }
    LX2_DEBUG("14.4-14\n");
    // When C5 came with GET PROCESSING OPTIONS, the answer must carry C5 with the same low three
    // bits. For example, 0x03 and 0x0B match, and 0x03 and 0x04 do not.
    if (gpoCardByte != nullptr) {
        Tag* answerCardByte = find(database, 0xC5);
        if (answerCardByte == nullptr) {
            LX2_DEBUG("14.4-15\n");
            return gmt_transactionCompletedOnError();
        }
        LX2_DEBUG("14.4-16\n");
        if ((byteOf(answerCardByte, 0) & 0x07) != (byteOf(gpoCardByte, 0) & 0x07)) {
            LX2_DEBUG("14.4-17\n");
            return gmt_transactionCompletedOnError();
        }
    }
    gmt_145();
}

void Gemalto::gmt_145() {
    LX2_DEBUG("K14.5\n");
    const bool aac = cryptogramType(database) == 0x00;
    Tag* c5 = find(database, 0xC5);
    const std::uint8_t cardByte = byteOf(c5, 0);
    Tag* cvm = find(database, 0x9F34);
    // The mask 0xBF accepts a first byte of 0x24 or 0x64. This test holds only for an AAC without
    // C5 whose third CVM byte is 00. C5 low bits of 100 request the same outcome.
    const bool onDeviceCvm = (byteOf(cvm, 0) & 0xBF) == 0x24 && cvm != nullptr && byteOf(cvm, 2) == 0x00 && aac &&
                             c5 == nullptr;
    if (onDeviceCvm || (c5 != nullptr && (cardByte & 0x07) == 0x04)) {
        LX2_DEBUG("K14.5-1\n");
        return gmt_finTransactionCompletedOnDeviceCvmRequested();
    }
    LX2_DEBUG("K14.5-2\n");
    // An AAC without a signature cancels ODA method 2.
    if (m_odaMethod == 2 && aac && !present(database, 0x9F4B)) {
        LX2_DEBUG("K14.5-3\n");
        m_odaMethod = 0;
    }
    if (c5 != nullptr && (cardByte & 0x20)) {
        LX2_DEBUG("K14.5-4\n");
        return gmt_finTransactionCompletedTryAnotherInterface();
    }
    LX2_DEBUG("K14.5-5\n");
    // m_rcp top bits of 01, together with an AAC, send the cardholder to another interface.
    if ((m_rcp & 0xC0) == 0x40 && aac) {
        LX2_DEBUG("K14.5-6\n");
        return gmt_finTransactionCompletedTryAnotherInterface();
    }
    LX2_DEBUG("K14.5-7\n");
    // Only when DF8110 bit 0x40 is set are A4 templates written before balance reading.
    if (bitSet(database, 0xDF8110, 0, 0x40)) gmt_updateDataElementsEprom3();
    else gmt_cardBalanceRetrieval();
}

// The next A4 template whose options do not exclude this cryptogram, the
// templates passed over dropped; false when none is left to write.
bool Gemalto::writeNextA4(bool afterSuccess) {
    const std::uint8_t cid = cryptogramType(database);
    // Each cryptogram type has its own option bit: AAC 0x20, TC 0x40, ARQC 0x80, and none for C0.
    const std::uint8_t bit = cid == 0x00 ? 0x20 : cid == 0x40 ? 0x40 : cid == 0x80 ? 0x80 : 0x00;
    while (!m_updateA4.empty()) {
        Tag* t = m_updateA4.front();
        const bool onlyOptions = !holdsMoreThanOptions(t);
        Tag* options = t->Find(name::k85);
        // A template is sent when it holds data and it has no 85, or the type is C0, or its bit in
        // 85 is clear. For example, a TC with 85 of 0x41 is skipped. Skipped templates and
        // templates of options alone are dropped from the list.
        if (!onlyOptions && (options == nullptr || cid == 0xC0 || !(byteOf(options, 0) & bit))) {
            LX2_DEBUG(afterSuccess ? "K15.3-9\n" : "K15.3-3\n");
            const Bytes data = templateData(t);
            const std::string n = t->GetName();
            sendCommand(WAIT_PUT_DATA_TYPE3, Apdu::MakePutData(Bytes(n.begin(), n.end()), data));
            return true;
        }
        if (afterSuccess) LX2_DEBUG("K15.3-8\n");
        m_updateA4.pop_front();
    }
    return false;
}

void Gemalto::gmt_updateDataElementsEprom3() {
    LX2_DEBUG("9.2.15\n");
    // Writing is skipped when updates are off, or when an earlier template was refused (9F74 first
    // byte 01).
    if (!bitSet(database, 0xDF8110, 0, 0x40) || byteAt(database, 0x9F74, 0) == 0x01)
        return gmt_cardBalanceRetrieval();
    LX2_DEBUG("K15.3-2\n");
    if (!writeNextA4(false)) gmt_cardBalanceRetrieval();
}

void Gemalto::state_gmt_put_data_type3(Tag* signal) {
    LX2_DEBUG("state_gmt_put_data_type3\n");
    // STOP is checked before 9F74 is touched. A well-sized 9F74 is ensured before any index write.
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    Tag* result = find(database, 0x9F74);
    if (result == nullptr || result->value.size() != 2) result = put(database, 0x9F74, Bytes{0x00, 0x00});
    if (signal->TagOf(tagname::L1RSP)) {
        result->value[0] = 0x02;
        return gmt_cardBalanceRetrieval();
    }
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("K15.3-4\n");
    if (Apdu::GetSW12(signal->value) != 0x9000) {
        LX2_DEBUG("K15.3-6\n");
        result->value[0] = 0x01;
        return gmt_cardBalanceRetrieval();
    }
    LX2_DEBUG("K15.3-5\n");
    // The count of accepted templates is one byte, so 255 plus one wraps to 0.
    result->value[1] = std::uint8_t(result->value[1] + 1);
    result->value[0] = 0x02;
    if (!m_updateA4.empty()) m_updateA4.pop_front();
    LX2_DEBUG("K15.3-7\n");
    if (!writeNextA4(true)) gmt_cardBalanceRetrieval();
}

void Gemalto::gmt_cardBalanceRetrieval() {
    LX2_DEBUG("9.2.16\n");
    // GET DATA of 9F50 is sent only when byte 3 bit 0x08 of DF8102 is set. Otherwise the kernel
    // goes on to the remove-card step.
    if (bitSet(database, 0xDF8102, 3, 0x08)) {
        LX2_DEBUG("K16.3-1\n");
        return sendCommand(WAIT_GET_BALANCE, Apdu::MakeGetData(name::k9F50));
    }
    gmt_k164();
}

void Gemalto::state_gmt_get_balance(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    // Any card answer or L1 error moves on to reading CD. A failed or refused answer changes
    // nothing and does not stop the transaction; other signals are ignored.
    if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("K16.3-2\n");
        if (Apdu::GetSW12(signal->value) == 0x9000) {
            LX2_DEBUG("K16.3-3\n");
            if (storeGetDataAnswer(signal->value, name::k9F50) != nullptr) LX2_DEBUG("K16.3-4\n");
        }
    } else if (!signal->TagOf(tagname::L1RSP)) {
        return;
    }
    LX2_DEBUG("K16.3-5\n");
    sendCommand(WAIT_GET_CRM, Apdu::MakeGetData(name::kCD));
}

void Gemalto::state_gmt_get_crm(Tag* signal) {
    LX2_DEBUG("state_gmt_get_crm\n");
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    // As in the balance step, any answer or L1 error moves on, and only a valid CD is stored.
    if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("K16.3-5\n");
        if (Apdu::GetSW12(signal->value) == 0x9000) {
            LX2_DEBUG("K16.3-6\n");
            if (storeGetDataAnswer(signal->value, name::kCD) != nullptr) LX2_DEBUG("K16.3-7\n");
        }
    } else if (!signal->TagOf(tagname::L1RSP)) {
        return;
    }
    LX2_DEBUG("K16.3-8\n");
    gmt_k164();
}

void Gemalto::gmt_k164() {
    LX2_DEBUG("K16.4\n");
    // The differing fallbacks, 0xFF and 0x00, keep 9C and DF810B from matching when both are
    // absent.
    const bool oatType = bitSet(database, 0xDF8110, 0, 0x10) &&
                         byteAt(database, 0x9C, 0, 0xFF) == byteAt(database, 0xDF810B, 0, 0x00);
    // The message goes out unless the transaction is not of the 9C type named in DF810B and is a
    // TC, or unless byte 2 bit 0x10 of DF8102 is set. Offline CAM checking follows in every case.
    if (oatType || (cryptogramType(database) != 0x40 && !bitSet(database, 0xDF8102, 2, 0x10))) {
        if (process != nullptr) process->Send(1, Tag::CreateMessage(0x17, 0x04));
    }
    gmt_offlineCamChecking();
}

void Gemalto::gmt_kernelDeactvation() {
    LX2_DEBUG("9.2.18\n");
    // An offline authentication transaction ends the same way whatever the cryptogram.
    if (offlineAuthenticationTransaction()) {
        LX2_DEBUG("K18.3-1\n");
        return gmt_nonFinTransactionCompletedOfflineAuthentication();
    }
    LX2_DEBUG("K18.4-1\n");
    switch (cryptogramType(database)) {
    case 0x40:
        LX2_DEBUG("K18.4-2\n");
        return gmt_finTransactionCompletedApprovedTC();
    case 0x00:
        LX2_DEBUG("K18.5\n");
        return gmt_finTransactionCompletedDeclinedAAC(1);
    case 0x80: {
        LX2_DEBUG("K18.6-1\n");
        Tag* c5 = find(database, 0xC5);
        // C5 present with bit 0x08 clear, and byte 2 bit 0x80 of DF8102 set, ask for a second tap.
        // Otherwise bit 0x10 asks for a long tap. Failing both, the request needs no tap.
        if (c5 != nullptr && !(byteOf(c5, 0) & 0x08) && bitSet(database, 0xDF8102, 2, 0x80)) {
            LX2_DEBUG("K18.6-2\n");
            return gmt_finTransactionCompletedOnlineRequestSecondTapForIR();
        }
        if (bitSet(database, 0xDF8102, 2, 0x10)) {
            LX2_DEBUG("K18.6-3\n");
            return gmt_finTransactionCompletedOnlineRequestLongTap();
        }
        LX2_DEBUG("K18.6-4\n");
        return gmt_finTransactionCompletedOnlineRequestNoTap();
    }
    default:
        // Only type C0 can reach this branch, and it ends with the error outcome.
        return gmt_transactionCompletedOnError();
    }
}
