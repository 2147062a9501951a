// Protocol 1 GET PROCESSING OPTIONS and record reading, the card response
// parsers every state uses, the second data exchange and the read completion.
#include "kernel_mir/mir.h"

#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_core/apdu.h"

#include "mir_internal.h"

using namespace mir_detail;

namespace {

constexpr std::uint16_t kSwOk = 0x9000;

}  // namespace

// ---- card responses -----------------------------------------------------------

int Mir::mir_parse_card_response_tags(const std::uint8_t* data, int length, bool keepCdaData,
                                      std::list<Tag*>& accepted) {
    // The answer must be a single TLV that fills it exactly. Example: 77 03 a b c with length 5
    // gives offset 2 + 3 = 5 and passes, while the same bytes with length 6 fail.
    if (data == nullptr || length <= 0) return 0;
    int pos = 0, offset = 0;
    std::string name;
    std::uint32_t valueLength = 0;
    // One response template that fills the answer.
    if (Tag::Read(data, std::uint32_t(length), pos, name, offset, valueLength) != TAG_READ_OK ||
        std::uint32_t(offset) + valueLength != std::uint32_t(length)) {
        return 0;
    }
    std::list<Tag*> all;
    // accepted receives the objects to store, and all receives what the parser read, which is the
    // source for the CDA data below.
    if (mir_parse_card_response_tags_ext(data + offset, int(valueLength), accepted, &all) != 1) {
        // The signed answer data keep what they held.
        if (keepCdaData) LX2_DEBUG("PT response parsing error\n");
        return 0;
    }
    if (keepCdaData) {
        // Every primitive object of the answer but the signature, in answer
        // order: what the card's combined signature covers.
        bool signedData = false;
        Bytes cdaData;
        for (Tag* t : all) {
            if (t->IsConstructed()) continue;
            if (t->TagOf("\x9F\x4B")) {
                signedData = true;
                continue;
            }
            const Bytes tlv = t->GetTLV();
            cdaData.insert(cdaData.end(), tlv.begin(), tlv.end());
        }
        // Protocol 1 always replaces the CDA response data. Protocol 2 replaces them only when the
        // answer carried 9F4B.
        if (m_protocol != 2 || signedData) lists[CDA_RESPONSE_DATA] = cdaData;
    }
    return 1;
}

int Mir::mir_parse_card_response_tags_ext(const std::uint8_t* value, int length, std::list<Tag*>& accepted,
                                          std::list<Tag*>* allRead) {
    // A null value is allowed only with length 0, an empty template.
    if (length < 0 || (value == nullptr && length > 0)) return 0;
    // What the card may send: known objects from the card, well formatted,
    // not held already, in the database or on the caller's accepted list.
    // Empty and unknown objects are passed over.
    kernel_common::ResponsePolicy policy;
    policy.ffPadding = true;
    policy.keepsCallersList = true;
    policy.judge = [this, &accepted](Tag* t, const std::string&) {
        // The order of the checks matters. Empty, unknown or not-allowed objects are skipped
        // before their format is checked, so only a known, allowed object can refuse through a bad
        // format or a duplicate.
        if (t->value.empty()) return kernel_common::Verdict::Skip;
        if (!t->IsKnown() || !t->IncludeRA()) {
            LX2_DEBUG("FAILED %d, %d, %d, %d\n", int(t->IsKnown()), int(t->IncludeRA()), int(t->PathIsValid(0)),
                      int(t->FormatIsValid()));
            return kernel_common::Verdict::Skip;
        }
        if (!t->FormatIsValid()) {
            LX2_DEBUG("Tag format is not valid\n");
            return kernel_common::Verdict::Refuse;
        }
        if (database->FindTag(t->GetName()) != nullptr || kernel_common::listHolds(accepted, t->GetName())) {
            LX2_DEBUG("Duplicate tag\n");
            return kernel_common::Verdict::Refuse;
        }
        LX2_DEBUG("PARSED:\n");
        return kernel_common::Verdict::Accept;
    };
    return kernel_common::parseTemplateValue(value, std::uint32_t(length), std::string(), policy, accepted, allRead) ? 1
                                                                                                                     : 0;
}

int Mir::mir_parse_card_response_tags(unsigned char* data, int length, bool keepCdaData, std::list<Tag*>& accepted) {
    // The unsigned char overloads only forward to the const std::uint8_t versions.
    return mir_parse_card_response_tags(static_cast<const std::uint8_t*>(data), length, keepCdaData, accepted);
}

int Mir::mir_parse_card_response_tags_ext(unsigned char* value, int length, std::list<Tag*>& accepted,
                                          std::list<Tag*>* allRead) {
    return mir_parse_card_response_tags_ext(static_cast<const std::uint8_t*>(value), length, accepted, allRead);
}

namespace {

// A response that does not parse stores none of its objects: a half-read
// answer never feeds the transaction.
int parseAndStore(Mir& mir, TagBase* db, const Mir::Bytes& rapdu, bool keepCdaData) {
    if (rapdu.size() < 2) return 0;
    std::list<Tag*> accepted;
    // The last two bytes are the status word and are not parsed. No caller's status check happens
    // here; state_s5_mir and state_s10_mir test it themselves.
    const int res = mir.mir_parse_card_response_tags(rapdu.data(), int(rapdu.size() - 2), keepCdaData, accepted);
    if (res == 1) db->storeTags(accepted);
    return res;
}

}  // namespace

// Only the PERFORM TRANSACTION and GENERATE AC answers keep the CDA data; record and GPO answers
// do not.
int Mir::mir_ParseAndStoreCardResponse(const Bytes& rapdu) { return parseAndStore(*this, database, rapdu, false); }
int Mir::mir_ParseAndStorePtResponse(const Bytes& rapdu) { return parseAndStore(*this, database, rapdu, true); }
int Mir::mir_ParseAndStoreGacResponse(const Bytes& rapdu) { return parseAndStore(*this, database, rapdu, true); }

// ---- the active AFL -------------------------------------------------------------

int Mir::firstUsableAflEntry(AflScan scan) {
    // Entries are examined from the head, and dropHead removes those passed over. The result is 1
    // at the first entry whose ODA count fits, -1 on an entry that fails validity, and 0 when none
    // is left, which also clears the active AFL.
    kernel_common::AflWalk walk(lists[ACTIVE_AFL]);
    while (!walk.empty()) {
        if (scan == AflScan::AfterEntry) {
            if (walk.headOdaCountFits()) return walk.headValid() ? 1 : -1;
        } else {
            // Protocol 2 accepts an entry whose last record is not below its first and whose SFI
            // is 1 to 30. Protocol 1 uses headValid.
            const bool namesRecords = scan == AflScan::StartProtocolOne
                                          ? walk.headValid()
                                          : walk.lastRecord() >= walk.record() && walk.sfi() >= 1 && walk.sfi() <= 30;
            if (!namesRecords) return -1;
            if (walk.headOdaCountFits()) return 1;
        }
        walk.dropHead();
    }
    lists[ACTIVE_AFL].clear();
    return 0;
}

void Mir::readFirstRecord(bool protocolTwo) {
    const kernel_common::AflWalk head(lists[ACTIVE_AFL]);
    // In protocol 2 a head entry with record number 0 ends the application with 0x05 before any
    // scan.
    if (protocolTwo && !head.empty() && head.record() == 0) {
        mir_end_application(0x05);
        return;
    }
    const int first = firstUsableAflEntry(protocolTwo ? AflScan::StartProtocolTwo : AflScan::StartProtocolOne);
    if (first < 0) {
        LX2_DEBUG("S3-6-1\n");
        mir_end_application(0x05);
        return;
    }
    if (first > 0) {
        const kernel_common::AflWalk walk(lists[ACTIVE_AFL]);
        LX2_DEBUG("SFI = %d, REC = %d\n", walk.sfi(), walk.record());
        sendCurrentReadRecord(protocolTwo ? RR_WAIT_READ_RECORD : S6_WAIT_READ_RECORD);
    } else if (protocolTwo) {
        LX2_DEBUG("AFL is empty or does not exists\n");
        mir2_read_complete();
    } else {
        mir_read_complete();
    }
}

void Mir::sendCurrentReadRecord(int nextState) {
    const kernel_common::AflWalk walk(lists[ACTIVE_AFL]);
    // No record left to read: a recovery step called with no reading in
    // progress.
    if (walk.empty()) return mir_end_application(0x05);
    sendCommand(Apdu::MakeReadRecord(walk.record(), walk.sfi()), nextState);
}

// ---- state 3: GET PROCESSING OPTIONS ----------------------------------------------

void Mir::state_s5_mir(Tag* signal) {
    if (!cardAnswered(signal, {"S5.STOP", "S5.L1RSP", "S5.1"}, [this](std::uint8_t l1) { mir_lrsp(l1); }, nullptr))
        return;
    const Bytes& rapdu = signal->value;
    const bool ok = Apdu::GetSW12(rapdu) == kSwOk && mir_ParseAndStoreCardResponse(rapdu) == 1;
    LX2_DEBUG("S5.2-6\n");
    Tag* afl = find(database, 0x94);
    // GPO needs status 9000, a good parse, 82 with 82[1] & 0x80, and a 94 whose length is a
    // multiple of 4. An empty 94 passes and leads straight to the read completion.
    if (!ok || !present(database, 0x82) || afl == nullptr || afl->value.size() % 4 != 0 ||
        !bitSet(database, 0x82, 1, 0x80)) {
        mir_select_next_application();
        return;
    }
    LX2_DEBUG("S5.7\n");
    lists[ACTIVE_AFL] = afl->value;
    LX2_DEBUG_HEX("AAFL: ", afl->value.data(), unsigned(afl->value.size()));
    readFirstRecord(false);
}

// ---- states 4 and 12: READ RECORD -------------------------------------------------

void Mir::state_s6_mir(Tag* signal) {
    if (!cardAnswered(signal, {"S6.STOP", "S6.L1RSP", "S6.1"}, [this](std::uint8_t l1) { mir_lrsp(l1); },
                      [this] { mir_end_application(0x05); }))
        return;
    readRecordAnswer(signal, false);
}

// A READ RECORD answer of 9000 in either protocol: the AFL moves on, the
// record is stored and, when signed, joins the static data; then the next
// record or the read completion.
void Mir::readRecordAnswer(Tag* signal, bool protocolTwo) {
    const Bytes& rapdu = signal->value;
    kernel_common::AflWalk walk(lists[ACTIVE_AFL]);
    // With no AFL entry left, the answer is ignored.
    if (walk.empty()) return;
    LX2_DEBUG("S4-1\n");
    LX2_DEBUG("S4-2\n");
    // The SFI and the ODA flag are taken before advance moves the head on. When the head entry was
    // used up and removed, the new head is checked, and an invalid one ends the application.
    const int sfi = walk.sfi();
    const bool signedRecord = walk.headCountsForOda();
    const std::size_t before = lists[ACTIVE_AFL].size();
    walk.advance();
    if (lists[ACTIVE_AFL].size() != before && firstUsableAflEntry(AflScan::AfterEntry) < 0) {
        LX2_DEBUG("S4-2-1\n");
        mir_end_application();
        return;
    }
    LX2_DEBUG("S4-3\n");
    const bool more = !walk.empty();
    if (more) LX2_DEBUG("S4-4\n");

    LX2_DEBUG("S4-6 sfi = %d\n", sfi);
    // Records from SFI 1 to 10 must be template 70 and must parse, or the application ends with
    // 0x05. Above 10 the parse result is ignored.
    if (sfi <= 10) {
        if (rapdu.empty() || rapdu[0] != 0x70) {
            LX2_DEBUG("Not 0x070\n");
            mir_end_application(0x05);
            return;
        }
        if (mir_ParseAndStoreCardResponse(rapdu) != 1) {
            mir_end_application(0x05);
            return;
        }
    } else {
        LX2_DEBUG("SFL > 10 (%d)\n", sfi);
        mir_ParseAndStoreCardResponse(rapdu);
    }

    // A record that does not fit the static data is left out of it.
    if (signedRecord) {
        LX2_DEBUG("S4-7\n");
        // A signed record is appended with its SFI, even when its SFI is above 10 and it did not
        // parse.
        kernel_common::appendOdaRecord(lists[STATIC_DATA], sfi, rapdu);
    }
    if (more) {
        sendCurrentReadRecord(protocolTwo ? RR_WAIT_READ_RECORD : S6_WAIT_READ_RECORD);
        return;
    }
    LX2_DEBUG("S4-5\n");
    // After the last record, appendAipForOda receives 9F4A and 82 to complete the static data.
    kernel_common::appendAipForOda(lists[STATIC_DATA], valueOf(database, 0x9F4A), valueOf(database, 0x82));
    LX2_DEBUG("S4-8\n");
    if (protocolTwo) {
        mir2_read_complete();
    } else {
        mir_read_complete();
    }
}

// ---- second data exchange and read completion -------------------------------------

void Mir::mir_read_complete() {
    LX2_DEBUG("VDEX2.1\n");
    LX2_DEBUG("VDEX2.2\n");
    // The leftover names from the first exchange become DF811E again for the second exchange. When
    // none of them is held, mir_read_complete2 runs at once.
    Tag* names = Tag::Create("\xDF\x81\x1E", m_tags_to_read, true);
    dataExchange(Tag::UnpackTagNameList(names), false);
}

void Mir::mir_read_complete2() {
    LX2_DEBUG("S6.1x\n");
    // Protocol 1 also requires 8C, the DOL that mir_genac later reads, besides 57 and 5F24.
    if (compare_pan(find(database, 0x5A), find(database, 0x57)) == 1 && present(database, 0x8C) &&
        present(database, 0x57) && present(database, 0x5F24)) {
        LX2_DEBUG("S6.2\n");
        mir_CheckPan();
        mir_terminal_risk_management();
        return;
    }
    mir_end_application(0x05);
}
