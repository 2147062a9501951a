// Transaction initialisation and the choice of mode, GET PROCESSING OPTIONS
// and its answer, READ RECORD along the AFL with the data offline data
// authentication signs, the checks at the end of reading, and the kernel's
// parsers of card answers.
#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_core/apdu.h"
#include "kernel_jcb/jcb.h"

#include "jcb_internal.h"

using namespace jcb_detail;

namespace {

// The contact kernel's rule for card answers, with the path check in the
// "FAILED" line; in a GENERATE AC answer the ATC is taken even when held,
// and a held or repeated object is told as a duplicate.
kernel_common::ResponsePolicy cardPolicy(TagBase& db, std::uint32_t mode, bool generateAc) {
    // The lambda captures mode by value when the policy is built, so a change of transactionMode
    // afterwards does not reach a policy already made; every parse below builds a new one for that
    // reason.
    kernel_common::EmvPolicyOptions options;
    options.pathValid = [mode](Tag* t) { return t->PathIsValid(std::uint16_t(mode)); };
    if (generateAc) {
        options.takenWhenHeld = tn(0x9F36);
        options.heldLine = "Duplicate tag";
    }
    kernel_common::ResponsePolicy p = kernel_common::emvContactPolicy(db, std::move(options));
    if (generateAc) p.repeated = "Duplicate tag";
    return p;
}

// A lost card or a STOP while the card is read ends a recovery too; `lostLabel`
// marks a recovery's lost card. Returns false for any other signal.
bool readingInterrupted(Jcb& jcb, Tag* signal, const char* lostLabel) {
    const bool lost = signal->TagOf(tagname::L1RSP);
    if (!lost && !signal->TagOf(tagname::STOP)) return false;
    // The label is logged only while a recovery context is held, but the context is cleared on
    // every interruption, so a STOP or a lost card always leaves no recovery pending.
    if (lost && !Jcb::jcb_recovery_context.empty()) LX2_DEBUG("%s", lostLabel);
    Jcb::jcb_recovery_context.clear();
    if (lost) jcb.jcb_lrsp();
    else jcb.jcb_stop();
    return true;
}

}  // namespace

int Jcb::parseAndStoreFci(Tag* fci) {
    kernel_common::FciRule rule = kernel_common::emvFciRule(database);
    rule.labels.accepted = nullptr;
    // A refused FCI returns 0 before A5 is looked at; jcb_iup and jcb_torn_transaction_recovery
    // then end the application.
    if (!kernel_common::storeFci(fci, rule)) return 0;
    // Accepted after the objects of BF0C, when A5 holds one.
    Tag* a5 = fci->Find(tn(0xA5));
    // The BF0C test only logs: the result is 1 whether or not A5 holds BF0C.
    if (a5 != nullptr && a5->Find(tn(0xBF0C)) != nullptr) LX2_DEBUG("TRUE\n");
    return 1;
}

int Jcb::parseCardResponseTags(const std::uint8_t* data, int length, std::list<Tag*>& out) {
    // The null and negative checks come before the cast to std::uint32_t, where a length of -1
    // would become 4294967295.
    if (data == nullptr || length < 0) return 0;
    return kernel_common::parseTemplateValue(data, std::uint32_t(length), std::string(),
                                             cardPolicy(*database, transactionMode, false), out)
               ? 1
               : 0;
}

int Jcb::parseCardResponseTagsctExt(const std::uint8_t* data, int length, std::list<Tag*>& out,
                                    std::list<Tag*>* all) {
    LX2_DEBUG("DBG-1\n");
    if (data == nullptr || length < 0) return 0;
    // Unlike parseCardResponseTags this builds the GENERATE AC policy (generateAc true) and passes
    // the optional `all` list on.
    return kernel_common::parseTemplateValue(data, std::uint32_t(length), std::string(), cardPolicy(*database, transactionMode, true), out,
                                             all)
               ? 1
               : 0;
}

int Jcb::parseCardResponseTags(unsigned char* data, int length, std::list<Tag*>& out) {
    // Forwards to the const overload; the static_cast between pointer types compiles only because
    // std::uint8_t is unsigned char.
    return parseCardResponseTags(static_cast<const std::uint8_t*>(data), length, out);
}

int Jcb::parseCardResponseTagsctExt(unsigned char* data, int length, std::list<Tag*>& out, std::list<Tag*>* all) {
    return parseCardResponseTagsctExt(static_cast<const std::uint8_t*>(data), length, out, all);
}

int Jcb::parseCardResponseHelper(const std::uint8_t* data, int length, std::list<Tag*>& out) {
    if (data == nullptr || length < 0) return 0;
    // Uses parseTemplate where parseCardResponseTags uses parseTemplateValue, with the same
    // non-GENERATE AC policy.
    return kernel_common::parseTemplate(data, std::uint32_t(length), std::string(),
                                        cardPolicy(*database, transactionMode, false), out)
               ? 1
               : 0;
}

int Jcb::parseCardResponseHelper(unsigned char* data, int length, std::list<Tag*>& out) {
    return parseCardResponseHelper(static_cast<const std::uint8_t*>(data), length, out);
}

int Jcb::parseAndStoreCardResponse(const Bytes& response) {
    // The last two bytes are taken as status bytes and left out: a 10-byte answer parses 8 bytes,
    // and an answer under 2 bytes returns 0. Parsed tags reach the database only when the whole
    // parse succeeds.
    if (response.size() < 2) return 0;
    std::list<Tag*> accepted;
    if (!parseCardResponseHelper(response.data(), int(response.size() - 2), accepted)) return 0;
    for (Tag* t : accepted) database->SetTag(t);
    return 1;
}

void Jcb::jcb_transaction_initialization() {
    LX2_DEBUG("3.2.1.5\n");
    // Each initialisation, including the rerun that jcb_state_echo starts during a recovery,
    // begins 95 at five zero bytes and 9F52 at one zero byte, so bits set by an earlier run do not
    // carry over.
    put(database, 0x95, Bytes(5, 0x00));
    put(database, 0x9F52, Bytes{0x00});
    LX2_DEBUG("3.2.1.6\n");
    transactionMode = MODE_NONE;
    odaDataError = 0;
    acReferenceControl = 0;
    lists[STATIC_DATA].clear();
    lists[AFL_WORK].clear();
    lists[GAC_RESPONSE_DATA].clear();
    // jcb_iup restores from this context only when it is non-empty, so a new transaction cannot
    // take up an earlier one's saved record.
    jcb_online_transaction_context.clear();
    const std::uint8_t options = byteAt(database, 0xDF8103, 0);
    LX2_DEBUG("3.2.1.7\n");
    // jcb_state_iap later tests 9F52 bit 0x02 (EMV allowed) and 0x01 (mag-stripe allowed) to
    // choose the mode when the card's answer decides it.
    if (options & kOptEmv) setBits(database, 0x9F52, 0, 0x02);
    LX2_DEBUG("3.2.1.8\n");
    if (options & kOptMagStripe) setBits(database, 0x9F52, 0, 0x01);
    LX2_DEBUG("3.2.1.9\n");
    // Without a configured profile nothing is supported: the later checks
    // then ask for no CVM the terminal cannot do.
    Bytes tip = valueOf(database, kStaticTip);
    if (tip.empty()) tip = Bytes(3, 0x00);
    put(database, 0x9F53, tip);
    LX2_DEBUG("3.2.1.10\n");
    const std::list<Tag*> entries = Tag::ParseDOL(valueOf(database, 0x9F38));
    // A recovery is always EMV. Otherwise, a PDOL without 9F52 means legacy mode when DF8103
    // allows it, or the next application; with 9F52 the mode stays MODE_NONE until the card's 82
    // is known.
    if (recovering()) {
        LX2_DEBUG("3.14.4.1\n");
        transactionMode = MODE_EMV;
    } else if (!Tag::Exists(entries, tn(0x9F52))) {
        LX2_DEBUG("3.2.1.11\n");
        if (!(options & kOptLegacy)) return jcb_select_next();
        LX2_DEBUG("LEGACY MODE\n");
        transactionMode = MODE_LEGACY;
    }
    LX2_DEBUG("INITIATE APPLICATION PROCESSING\n");
    pdolData = makeDOLData(entries, false);
    sendCommand(WAIT_GPO, Apdu::MakeGetProcessingOptions(commandTemplate(pdolData)));
}

void Jcb::jcb_state_iap(Tag* signal) {
    // Signals that are neither an interruption nor a card answer are ignored and the state is
    // kept.
    if (readingInterrupted(*this, signal, "3.14.4.2\n") || !signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("JCB.IAP\n");
    LX2_DEBUG("IAP.RA\n");
    const Bytes& response = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(response);
    // A recovery expects 6200 where a normal read expects 9000; for example 9000 during a recovery
    // fails the card data.
    if (recovering() ? sw != 0x6200 : sw != 0x9000) {
        if (recovering()) LX2_DEBUG("3.14.4.3-1\n");
        return cardDataFailed();
    }
    // The body leaves out the status bytes; an answer of fewer than two bytes gives 0 and is
    // refused.
    const std::uint32_t body = response.size() >= 2 ? std::uint32_t(response.size() - 2) : 0;
    bool ok = body > 0;
    if (ok && response[0] == 0x77) {
        LX2_DEBUG("IAP.RA-1\n");
        ok = parseAndStoreCardResponse(response) != 0;
    } else if (ok && response[0] == 0x80) {
        LX2_DEBUG("IAP.RA-2\n");
        int pos = 0, off = 0;
        std::string tag;
        std::uint32_t len = 0;
        // Format 80 must be one object filling the whole body, 82 and 94 must not already hold
        // values, and the value must be 2 bytes of 82 plus whole 4-byte entries: length 10 gives
        // 82 of 2 bytes and 94 of 8 bytes, while 8 is refused because 6 is no multiple of 4.
        ok = Tag::Read(response.data(), body, pos, tag, off, len) == TAG_READ_OK && std::uint32_t(pos) == body &&
             len >= 6 && (len - 2) % 4 == 0 && !notEmpty(database, 0x82) && !notEmpty(database, 0x94);
        if (ok) {
            LX2_DEBUG("IAP.RA-4\n");
            const auto v = response.begin() + off;
            put(database, 0x82, Bytes(v, v + 2));
            put(database, 0x94, Bytes(v + 2, v + std::ptrdiff_t(len)));
        } else {
            LX2_DEBUG("IAP.RA-3\n");
        }
    } else {
        ok = false;
    }
    if (!ok) {
        LX2_DEBUG(recovering() ? "3.14.4.3-2\n" : "IAP.RA-5\n");
        return cardDataFailed();
    }
    LX2_DEBUG("3.3.1.3\n");
    // Both formats must leave 82 in the database; a 77 template without it fails here.
    if (!present(database, 0x82)) {
        if (recovering()) LX2_DEBUG("3.14.4.3-3\n");
        return cardDataFailed();
    }
    LX2_DEBUG("3.3.1.4\n");
    // Card EMV (82 byte 1 bit 0x80) with 9F52 bit 0x02 gives EMV; card EMV without it, or card not
    // EMV and no bit 0x01, fails; a card not EMV with 0x01 gives mag-stripe, except in a recovery,
    // which needs EMV.
    if (transactionMode == MODE_NONE) {
        const bool cardEmv = bitSet(database, 0x82, 1, 0x80);
        const std::uint8_t tci = byteAt(database, 0x9F52, 0);
        if (cardEmv && (tci & 0x02)) {
            LX2_DEBUG("EMV MODE\n");
            transactionMode = MODE_EMV;
        } else if (cardEmv || !(tci & 0x01)) {
            if (recovering()) LX2_DEBUG("3.14.4.3-4\n");
            return cardDataFailed();
        } else if (recovering()) {
            LX2_DEBUG("3.14.4.4\n");
            return cardDataFailed();
        } else {
            LX2_DEBUG("MAG STRIPE MODE\n");
            transactionMode = MODE_MAG_STRIPE;
        }
    }
    LX2_DEBUG("3.3.1.5\n");
    Tag* afl = find(database, 0x94);
    // Only mag-stripe mode may go on without 94.
    if (afl == nullptr && transactionMode != MODE_MAG_STRIPE) {
        if (recovering()) LX2_DEBUG("3.14.4.3-2\n");
        return cardDataFailed();
    }
    LX2_DEBUG("3.3.1.6\n");
    if (afl != nullptr) {
        // The working copy is what sendReadRecord and readRecordAnswer walk; 94 itself keeps the
        // card's full list. Without 94 it stays empty from initialisation.
        lists[AFL_WORK] = afl->value;
        LX2_DEBUG_HEX("AAFL: ", lists[AFL_WORK].data(), unsigned(lists[AFL_WORK].size()));
        const kernel_common::AflWalk walk(lists[AFL_WORK]);
        // A list that is not whole entries (possible inside template 77) is
        // refused like a bad first entry.
        if (afl->value.size() % 4 != 0 || (!walk.empty() && !walk.headValid())) {
            LX2_DEBUG(recovering() ? "3.14.4.3-5\n" : "3.3.1.6-1\n");
            return cardDataFailed();
        }
        if (!walk.empty() && !walk.headOdaCountFits()) {
            LX2_DEBUG(recovering() ? "3.14.4.3-6\n" : "3.3.1.6-2\n");
            return cardDataFailed();
        }
    }
    LX2_DEBUG("3.3.1.7\n");
    // 95 byte 0 bit 0x80 is set unless the mode is EMV and both DF8103 byte 0 bit 0x20 and 82 byte
    // 0 bit 0x01 are set.
    const bool cda = bitSet(database, 0xDF8103, 0, kOptCda) && bitSet(database, 0x82, 0, 0x01);
    if (transactionMode != MODE_EMV || !cda) setBits(database, 0x95, 0, 0x80);
    LX2_DEBUG("READ APPLICATION DATA 3.4.1.1\n");
    // An empty list, as in mag-stripe mode without 94, skips READ RECORD entirely.
    if (kernel_common::AflWalk(lists[AFL_WORK]).empty()) {
        LX2_DEBUG("3.4.1.1-1\n");
        return jcb_read_complete();
    }
    sendReadRecord();
}

void Jcb::sendReadRecord() {
    // The command always names the head entry of the working list; jcb_state_rad calls this again
    // for each NextRecord outcome.
    const kernel_common::AflWalk walk(lists[AFL_WORK]);
    LX2_DEBUG("SFI = %d, REC = %d\n", int(walk.sfi()), int(walk.record()));
    sendCommand(WAIT_READ_RECORD, Apdu::MakeReadRecord(walk.record(), walk.sfi()));
}

void Jcb::jcb_state_rad(Tag* signal) {
    if (readingInterrupted(*this, signal, "3.14.5.2\n") || !signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("RAD.RA\n");
    const Bytes& response = signal->value;
    if (Apdu::GetSW12(response) != 0x9000) {
        if (recovering()) LX2_DEBUG("3.14.5.3-1\n");
        return cardDataFailed();
    }
    kernel_common::RecordSteps steps;
    steps.store = [this](const Bytes& record) { return parseAndStoreCardResponse(record) != 0; };
    // A record of SFI 11 to 30 must fit without its status bytes.
    steps.oda.countStatusBytes = false;
    const kernel_common::RecordOutcome read =
        kernel_common::readRecordAnswer(lists[AFL_WORK], lists[STATIC_DATA], database, response, steps);
    // The flag is only ever raised here; only jcb_transaction_initialization lowers it, so one bad
    // record marks the whole read.
    if (read.odaDataError) odaDataError = 1;
    switch (read.result) {
    case kernel_common::RecordResult::BadEntry:
        LX2_DEBUG(recovering() ? "3.14.5.3-2\n" : "RAD.11\n");
        return cardDataFailed();
    // A refused or ended read fails exactly as a bad entry does; only the logged label differs.
    case kernel_common::RecordResult::Refused:
    case kernel_common::RecordResult::Ended:
        LX2_DEBUG(recovering() ? "3.14.5.3-3\n" : "RAD.17\n");
        return cardDataFailed();
    case kernel_common::RecordResult::Complete: return jcb_read_complete();
    case kernel_common::RecordResult::NextRecord: return sendReadRecord();
    }
}

void Jcb::jcb_read_complete() {
    LX2_DEBUG("3.4.1.2\n");
    if (transactionMode == MODE_EMV || transactionMode == MODE_LEGACY) {
        LX2_DEBUG("3.4.1.2-1\n");
        // Mag-stripe mode skips this check: only EMV and legacy modes need 8C, 57 and 5F24.
        if (!allPresent(database, {0x8C, 0x57, 0x5F24})) {
            LX2_DEBUG(recovering() ? "3.14.5.3-4\n" : "3.4.1.2-2\n");
            return cardDataFailed();
        }
    }
    LX2_DEBUG("3.4.1.3\n");
    const bool readerCda = bitSet(database, 0xDF8103, 0, kOptCda);
    if (transactionMode == MODE_EMV && readerCda && bitSet(database, 0x82, 0, 0x01)) {
        LX2_DEBUG("3.4.1.3-1\n");
        // These objects are required only when EMV mode, the reader's CDA option and the card's 82
        // bit 0x01 all hold.
        if (!allPresent(database, {0x8F, 0x90, 0x9F32, 0x9F46, 0x9F47})) {
            if (recovering()) LX2_DEBUG("3.14.5.3-5\n");
            return cardDataFailed();
        }
    }
    LX2_DEBUG("3.4.1.4\n");
    // The CA key is looked for only where the card names one: without 8F
    // the card offers no CDA and the reader's option alone asks for nothing.
    if (transactionMode == MODE_EMV && readerCda && present(database, 0x8F) &&
        findCAKey(byteAt(database, 0x8F, 0)) == nullptr) {
        LX2_DEBUG(recovering() ? "3.14.5.3-6\n" : "3.4.1.3-2\n");
        return cardDataFailed();
    }
    // A normal transaction goes straight on; only a recovery compares against the torn context.
    if (!recovering()) return jcb_terminal_risk_management();
    LX2_DEBUG("3.14.5.4\n");
    Tag* torn = Tag::CreateFromTLV(jcb_recovery_context.data(), std::uint32_t(jcb_recovery_context.size()));
    Tag* tornTrack = torn != nullptr ? torn->Find(tn(0x57)) : nullptr;
    Tag* track = find(database, 0x57);
    // The same card is recognised by an equal, non-empty 57 in the torn context and in the
    // database; then the ECHO answer saved by jcb_state_echo is processed as the card's GENERATE
    // AC answer.
    if (track != nullptr && !track->value.empty() && tornTrack != nullptr && tornTrack->value == track->value) {
        LX2_DEBUG("3.14.6.1\n");
        // A copy for this transaction: the answer's objects go into the
        // database, which holds pooled tags only.
        return jcb_process_gac_response(echoResponse != nullptr ? Tag::Create(tagname::RA, echoResponse->value, true)
                                                                : nullptr);
    }
    // The torn context is dropped whether the tracks differ, 57 is absent, or the context did not
    // parse into a tag.
    jcb_recovery_context.clear();
    jcb_end_application();
}
