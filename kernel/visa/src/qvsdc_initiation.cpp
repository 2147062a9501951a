// Application initiation: the FCI, the terminal transaction qualifiers from
// the dynamic reader limits or the pre-processing result, the terminal data
// and issuer scripts of the activation, GET PROCESSING OPTIONS and its
// answer; and the filter every card answer goes through.
#include <algorithm>

#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"
#include "kernel_visa/qvsdc.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

// The card data this kernel takes: known to its dictionary, from the card,
// valid on the current path and of a valid format; any other object is
// skipped. One the database holds already, or the list the caller hands
// in, refuses the whole answer; that list is kept.
static kernel_common::ResponsePolicy cardPolicy(TagBase* database, int path) {
    kernel_common::ResponsePolicy p;
    p.ffPadding = true;
    p.keepsCallersList = true;
    p.repeated = "Tag already exists";
    // The checks run in order: an unknown object, one not from source 0x01, one not valid on the
    // path, or one of bad format is skipped. A valid object already in the database refuses the
    // whole answer. The path is captured when the policy is built.
    p.judge = [database, path](Tag* t, const std::string&) {
        const bool known = t->IsKnown();
        const bool fromCard = known && t->SourceIs(0x01);
        const bool onPath = t->PathIsValid(std::uint16_t(path));
        const bool format = t->FormatIsValid();
        if (!known || !fromCard || !onPath || !format) {
            LX2_DEBUG("FAILED %d, %d, %d, %d\n", int(known), int(fromCard), int(onPath), int(format));
            return kernel_common::Verdict::Skip;
        }
        if (database->FindTag(t->GetName()) != nullptr) {
            LX2_DEBUG("Tag already exists\n");
            return kernel_common::Verdict::Refuse;
        }
        return kernel_common::Verdict::Accept;
    };
    return p;
}

// Each parse builds a fresh policy from the current m_path, so path-specific objects are judged
// against the path chosen so far.
int Qvsdc::parseCardResponseTags(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out) {
    return kernel_common::parseTemplateValue(data, len, std::string(), cardPolicy(database, m_path), out) ? 1
                                                                                                                : 0;
}

int Qvsdc::parseCardResponseHelper(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out) {
    return kernel_common::parseTemplate(data, len, std::string(), cardPolicy(database, m_path), out) ? 1 : 0;
}

// Forwards to the const overload, which only reads the buffer.
int Qvsdc::parseCardResponseHelper(std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out) {
    return parseCardResponseHelper(static_cast<const std::uint8_t*>(data), len, out);
}

// Used for the template-77 answer to GET PROCESSING OPTIONS; the database is written only when the
// whole answer is accepted.
bool Qvsdc::parseAndStoreCardResponse(const Bytes& response) {
    return kernel_common::parseAndStoreResponse(response, cardPolicy(database, m_path), *database);
}

// Constructed children are skipped, so only primitive FCI objects reach the card filter. The
// lambda holds the policy by reference, which stays valid because storeFci returns before the
// policy leaves scope. The two labels that emvFciRule set are cleared.
int Qvsdc::parseAndStoreFci(Tag* fci) {
    // Through the card data filter, which also says when an object is held
    // already; an empty child is judged like any other.
    const kernel_common::ResponsePolicy policy = cardPolicy(database, m_path);
    kernel_common::FciRule rule = kernel_common::emvFciRule(database);
    rule.judge = [&policy](Tag* child) {
        return child->IsConstructed() ? kernel_common::Verdict::Skip : policy.judge(child, std::string());
    };
    rule.labels.taken = nullptr;
    rule.labels.noDfName = nullptr;
    return kernel_common::storeFci(fci, rule) ? 1 : 0;
}

// DF14 of the combination or of a dynamic reader limit: byte 1 forbids the
// application with bit 02, the rest are the qualifiers to use (dumped with
// `applied` when given). False when the transaction has ended: SELECT NEXT,
// or END APPLICATION when there is no byte 1.
bool Qvsdc::applyPreprocessingIndicator(Tag* df14, const char* applied) {
    // Without an indicator, 9F66 keeps whatever it already holds.
    if (df14 == nullptr) return true;
    if (df14->value.empty()) {
        // No indicator byte to read: the reader's own data are unusable.
        LX2_DEBUG("empty pre-processing indicators\n");
        k3end_with_error(0x0F);
        return false;
    }
    if ((df14->value[0] & 0x02) != 0) {
        LX2_DEBUG("Application not allowed\n");
        if (*selectedCombination != nullptr) (*selectedCombination)->Add(Tag::Create(tn(0x9F45), true));
        k3select_next_application();
        return false;
    }
    if (applied != nullptr) LX2_DEBUG_HEX(applied, df14->value.data(), unsigned(df14->value.size()));
    // 9F66 becomes every byte after the first, and is empty for a 1-byte DF14. Example: DF14 = 00
    // 36 00 80 00 gives 9F66 = 36 00 80 00.
    put(database, 0x9F66, Bytes(df14->value.begin() + 1, df14->value.end()));
    return true;
}

// Works on a clone of BF36. Templates 71 and 72 go to m_issuer_scripts in their order. Other
// children are stored only when known, from source 0x02, well formed and not already in the
// database, so a held object is never replaced.
void Qvsdc::takeTerminalData(Tag* bf36) {
    LX2_DEBUG("k3:state_iap-2\n");
    Tag* copy = Tag::Clone(bf36);
    if (copy == nullptr) return;
    for (auto& kv : copy->children) {
        Tag* t = kv.second;
        if (t == nullptr) continue;
        if (kv.first == tn(0x71) || kv.first == tn(0x72)) {
            m_issuer_scripts.push_back(t);
            continue;
        }
        if (t->IsKnown() && t->SourceIs(0x02) && t->FormatIsValid() && database->FindTag(kv.first) == nullptr)
            database->SetTag(t);
    }
}

// Handles only ACT; any other signal leaves the state at WAIT_ACT. The order is: FCI, 9F06 from
// 84, 4F of the combination, qualifiers, the 4F of BF2E, terminal data and scripts, date and time,
// 9C, unpredictable number, language, then GPO.
void Qvsdc::k3state_iap(Tag* act) {
    if (!act->TagOf(tagname::ACT)) return;
    LX2_DEBUG("k3:state_iap ACT\n");
    Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
    if (Tag* bf35 = act->Find(tn(0xBF35))) {
        // A refused FCI marks the combination with 9F45 and selects the next application.
        if (!parseAndStoreFci(Tag::Clone(bf35))) {
            if (combination != nullptr) combination->Add(Tag::Create(tn(0x9F45), true));
            k3select_next_application();
            return;
        }
    }
    // 4F from the combination may later be overwritten by the 4F inside BF2E.
    if (Tag* df = find(database, 0x84)) put(database, 0x9F06, df->value);
    Tag* aid = combination != nullptr ? combination->Find(tn(0x4F)) : nullptr;
    LX2_DEBUG("ADF = %d\n", aid != nullptr ? 1 : 0);
    if (aid != nullptr) {
        put(database, 0x4F, aid->value);
        LX2_DEBUG("ADF1 = %d\n", int(aid->value.size()));
    }

    Tag* ff0f = combination != nullptr ? combination->Find(tn(0xFF0F)) : nullptr;
    bool drlMatched = false;
    // Transit terminals skip the dynamic reader limits and use the DF14 of FF0F.
    if (transit()) {
        LX2_DEBUG("Use original settings\n");
    } else {
        Tag* programId = find(database, 0x9F5A);
        Tag* drls = ff0f != nullptr ? ff0f->Find(tn(0xFF37)) : nullptr;
        // An entry matches when 9F5A starts with the entry's 9F5A. Entries lacking 9F5A or DF14,
        // or with an empty id, are skipped. Example: program id 01 02 03 matches 01 and 01 02 but
        // not 02.
        if (programId != nullptr && !programId->value.empty() && drls != nullptr) {
            LX2_DEBUG("Seeking for DRL\n");
            // Every matching entry is applied in turn: one that forbids the
            // application ends at once, later ones overwrite the qualifiers.
            for (auto& kv : drls->children) {
                Tag* entry = kv.second;
                Tag* id = entry != nullptr ? entry->Find(tn(0x9F5A)) : nullptr;
                Tag* df14 = entry != nullptr ? entry->Find(tn(0xDF14)) : nullptr;
                if (id == nullptr || id->value.empty() || df14 == nullptr) continue;
                if (!programId->StartWith(id->value)) continue;
                drlMatched = true;
                if (!applyPreprocessingIndicator(df14, "EPPI FROM DRL:")) return;
            }
        }
        if (!drlMatched) LX2_DEBUG("Use original settings\n");
    }
    // The FF0F DF14 applies only when no limit matched; if it is missing, 9F66 is left untouched.
    if (!drlMatched && !applyPreprocessingIndicator(ff0f != nullptr ? ff0f->Find(tn(0xDF14)) : nullptr)) return;

    LX2_DEBUG("k3:state_iap-1\n");
    if (Tag* bf2e = act->Find(tn(0xBF2E))) {
        if (Tag* a = bf2e->Find(tn(0x4F))) put(database, 0x4F, a->value);
    }
    if (Tag* bf36 = act->Find(tn(0xBF36))) takeTerminalData(bf36);
    // Results are prefilled from the scripts that takeTerminalData just collected, so it must run
    // first.
    kernel_common::prefillScriptResults(database, m_issuer_scripts);

    kernel_common::putLocalDateTime(database, localClock);
    // A transaction type of 09 is stored as 00 for the rest of the transaction.
    if (valueOf(database, 0x9C) == Bytes{0x09}) put(database, 0x9C, {0x00});

    LX2_DEBUG("k3:state_iap-3\n");
    // 9F37 needs exactly four random bytes; a missing service or a short answer ends with L2 0x0F
    // before any command is sent.
    Bytes un;
    if (services != nullptr && services->random) un = services->random(4);
    if (un.size() != 4) {
        LX2_DEBUG("random bytes: got %d of 4\n", int(un.size()));
        k3end_with_error(0x0F);
        return;
    }
    put(database, 0x9F37, un);
    LX2_DEBUG("k3:state_iap-4\n");

    putLanguage(database->Get(kSlotDF8116), find(database, 0x5F2D));
    sendGetProcessingOptions();
}

// Without 9F38 the transaction ends with L2 0x01. A null command means the PDOL data did not fit
// and ends with L2 0x06. 83 and WAIT_GPO are set before sendCA, so the answer is dispatched to
// k3state3.
bool Qvsdc::sendGetProcessingOptions() {
    LX2_DEBUG("Parse PDOL\n");
    Tag* pdol = find(database, 0x9F38);
    if (pdol == nullptr) {
        // The card asks for nothing the GPO data could hold: not a Visa card
        // this kernel can pay with.
        LX2_DEBUG("no PDOL\n");
        k3end_with_error(0x01);
        return false;
    }
    const Bytes data = makeDOLData(Tag::ParseDOL(pdol->value), false);
    Tag* command = Apdu::MakeGetProcessingOptions(kernel_common::commandTemplate(data));
    if (command == nullptr) {
        LX2_DEBUG("PDOL data too long: %d\n", int(data.size()));
        k3end_with_error(0x06);
        return false;
    }
    put(database, 0x83, data);
    setState(WAIT_GPO);
    LX2_DEBUG("PDOL ok\n");
    sendCA(command);
    return true;
}

// Reads the record numbered by byte 1 of the active list, with the SFI taken from the top five
// bits of byte 0: byte 0 = 0x10 gives SFI 2. The state is set before the command goes out.
void Qvsdc::readNextRecord() {
    const Bytes& afl = lists[ACTIVE_AFL];
    setState(WAIT_RECORD);
    sendCA(Apdu::MakeReadRecord(afl[1], std::uint8_t(afl[0] >> 3)));
}

// STOP and L1RSP are answered before any response check; every signal other than these and RA is
// ignored.
void Qvsdc::k3state3(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) {
        k3stop_application();
        return;
    }
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("S3.L1RSP\n");
        k3lrsp(signal);
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("S3.RA\n");
    const Bytes& r = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(r);
    // Any status other than 9000 ends the transaction with L2 0x03 and the status words. 6984 with
    // bit 0x10 of byte 0 of 9F66 asks for another interface. 6985 marks the combination with 9F45
    // and sends no UI record. 6986 asks to try again with hold 00 00 0D and field-off 0x0D.
    if (sw != 0x9000) {
        LX2_DEBUG("S3.SW\n");
        slotByte(database, kSlotDF8115, errind::L2, 0x03);
        slotByte(database, kSlotDF8115, errind::SW1, std::uint8_t(sw >> 8));
        slotByte(database, kSlotDF8115, errind::SW2, std::uint8_t(sw));
        Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
        bool withUi = true;
        if (sw == 0x6984 && bitSet(database, 0x9F66, 0, 0x10)) {
            LX2_DEBUG("K3:SW6984\n");
            slotNibble(database, kSlotDF8129, ops::STATUS, 0x6);
            slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI);
            slotNibble(database, kSlotDF8129, ops::ALT_IF, 0x1);
            slotByte(database, kSlotDF8116, uird::MSG, 0x1D);
            slotByte(database, kSlotDF8116, uird::STATUS, 0x05);
            slotByte(database, kSlotDF8115, errind::MSG, 0x1C);
        } else if (sw == 0x6985) {
            LX2_DEBUG("K3:SW6985\n");
            slotNibble(database, kSlotDF8129, ops::STATUS, 0x5);
            slotNibble(database, kSlotDF8129, ops::START, 0x2);
            if (combination != nullptr) combination->Add(Tag::Create(tn(0x9F45), true));
            withUi = false;
        } else if (sw == 0x6986) {
            LX2_DEBUG("K3:SW6986\n");
            slotNibble(database, kSlotDF8129, ops::STATUS, 0x7);
            slotNibble(database, kSlotDF8129, ops::START, 0x1);
            slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI_ON_RESTART);
            slotByte(database, kSlotDF8129, ops::FIELD_OFF, 0x0D);
            slotByte(database, kSlotDF8116, uird::MSG, 0x20);
            slotByte(database, kSlotDF8116, uird::STATUS, 0x05);
            slotByte(database, kSlotDF8116, uird::HOLD, 0x00);
            slotByte(database, kSlotDF8116, uird::HOLD + 1, 0x00);
            slotByte(database, kSlotDF8116, uird::HOLD + 2, 0x0D);
        } else {
            LX2_DEBUG("K3:SWELSE\n");
            slotNibble(database, kSlotDF8129, ops::STATUS, 0x4);
            slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_UI);
            slotByte(database, kSlotDF8116, uird::MSG, 0x1C);
            slotByte(database, kSlotDF8116, uird::STATUS, 0x05);
            slotByte(database, kSlotDF8115, errind::MSG, 0x1C);
        }
        Tag* out = Tag::Create(tagname::OUT, true);
        out->Add(database->Get(kSlotDF8129));
        if (withUi) out->Add(database->Get(kSlotDF8116));
        out->Add(discretionaryWithFlag());
        sendOutcome(out);
        return;
    }

    LX2_DEBUG("S3.Procssing path determination\n");
    // n is the answer length without SW1 SW2; an answer holding only the status words ends with L2
    // 0x04.
    const std::uint32_t n = std::uint32_t(r.size() - 2);
    if (n == 0) {
        LX2_DEBUG("S3-4\n");
        k3end_with_error(0x04);
        return;
    }
    // Template 77 goes through the card filter, while tag 80 carries 82 and 94 back to back in its
    // value.
    if (r[0] == 0x77) {
        LX2_DEBUG("S3-1\n");
        if (!parseAndStoreCardResponse(r)) {
            k3end_with_error(0x04);
            return;
        }
    } else if (r[0] == 0x80) {
        LX2_DEBUG("S3-2\n");
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t vlen = 0;
        // The tag-80 object must fill the answer, with a value longer than 5 bytes whose length
        // minus 2 divides by 4, and with neither 82 nor 94 already held. Example: vlen 10 gives a
        // 2-byte 82 and an 8-byte 94; vlen 8 fails.
        const bool ok = Tag::Read(r.data(), n, pos, name, off, vlen) == TAG_READ_OK && std::uint32_t(pos) == n &&
                        vlen > 5 && (vlen - 2) % 4 == 0 && !present(database, 0x82) && !present(database, 0x94);
        if (!ok) {
            k3end_with_error(0x04);
            return;
        }
        put(database, 0x82, Bytes(r.begin() + off, r.begin() + off + 2));
        put(database, 0x94, Bytes(r.begin() + off + 2, r.begin() + off + std::ptrdiff_t(vlen)));
    } else {
        k3end_with_error(0x04);
        return;
    }
    // 82 is required after either format; without it the transaction ends with L2 0x01.
    if (!present(database, 0x82)) {
        k3end_with_error(0x01);
        return;
    }
    Tag* afl = find(database, 0x94);
    // With no 94, no record is read and reading completes at once.
    if (afl == nullptr) {
        LX2_DEBUG("S3-5\n");
        LX2_DEBUG("S3-7\n");
        k3read_complete();
        return;
    }
    LX2_DEBUG("S3-6\n");
    if (SpdDebugEnabled) lx2_debug_print_hex("AAFL: ", afl->value.data(), unsigned(afl->value.size()));
    // A copy of 94 becomes the active list that record reading walks; 94 itself keeps the card's
    // value.
    lists[ACTIVE_AFL] = afl->value;
    kernel_common::AflWalk walk(lists[ACTIVE_AFL]);
    // A list whose length is no multiple of 4 would be read past its end.
    if (!kernel_common::AflWalk::wellFormed(afl->value) || !walk.headValid()) {
        LX2_DEBUG("S3-6-1\n");
        k3end_with_error(0x06);
        return;
    }
    // A head entry whose ODA record count does not fit only sets m_oda_failed; records are still
    // read.
    if (!walk.headOdaCountFits()) {
        LX2_DEBUG("Invalid AFL count 1. FDDA is failed.\n");
        m_oda_failed = 1;
    }
    LX2_DEBUG("SFI = %d, REC = %d\n", int(walk.sfi()), int(walk.record()));
    readNextRecord();
}
