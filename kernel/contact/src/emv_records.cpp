// Card responses, the GET PROCESSING OPTIONS answer, the walk of the
// Application File Locator with READ RECORD and its offline data
// authentication data, and the data exchange with the terminal after the
// last record.
#include "emv_internal.h"
#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/track2.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;
using kernel_common::AflWalk;

// Parses a whole card response and stores its tags in the database under the contact EMV parsing
// policy; false means the response could not be parsed or stored.
bool Emv::parseAndStoreCardResponse(const Bytes& response) {
    return kernel_common::parseAndStoreResponse(response, kernel_common::emvContactPolicy(*database), *database);
}

// Parses a complete template, tag and length included, into out under the same policy; an empty
// string is passed as the third argument.
bool Emv::parseCardResponseHelper(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out) {
    return kernel_common::parseTemplate(data, length, std::string(), kernel_common::emvContactPolicy(*database), out);
}

// Like the helper above, but through parseTemplateValue, so data holds the template's value bytes
// and not its own tag and length.
bool Emv::parseCardResponseTags(const std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out) {
    return kernel_common::parseTemplateValue(data, length, std::string(), kernel_common::emvContactPolicy(*database),
                                             out);
}

// Forwards to the const overload; the buffer is only read.
bool Emv::parseCardResponseHelper(std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out) {
    return parseCardResponseHelper(static_cast<const std::uint8_t*>(data), length, out);
}

bool Emv::parseCardResponseTags(std::uint8_t* data, std::uint32_t length, std::list<Tag*>& out) {
    return parseCardResponseTags(static_cast<const std::uint8_t*>(data), length, out);
}

void Emv::state_ct_rad(Tag* signal) {
    // A cancel while GET PROCESSING OPTIONS is answered ends the transaction
    // here; the answer that follows finds the kernel idle.
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("SR4.8\n");
        stopApplication();
        return;
    }
    if (signal->TagOf(tagname::L1RSP)) LX2_DEBUG("S3.L1RSP\n");
    // Signals that levelOneOrStop has already handled, and any signal other than a card answer
    // (RA), are ignored here.
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("S3.RA\n");
    const Bytes& r = signal->value;
    const std::uint16_t sw = statusWord(r);
    if (sw != 0x9000) {
        LX2_DEBUG("S3.SW\n");
        // 6985 writes two nibbles of DF8129 and sends only that slot; every other status besides
        // 9000 also sets a bit in byte 5 of DF8129 and bytes 1 and 2 of DF8116, and sends both.
        if (sw == 0x6985) {
            LX2_DEBUG("K3:SW6985\n");
            putHighNibble(database, kSlotDF8129, 1, 0x5);
            putHighNibble(database, kSlotDF8129, 2, 0x2);
            sendOut({database->Get(kSlotDF8129)});
        } else {
            LX2_DEBUG("K3:SWELSE\n");
            putHighNibble(database, kSlotDF8129, 1, 0x4);
            setSlotBits(database, kSlotDF8129, 5, 0x80);
            putSlotByte(database, kSlotDF8116, 1, 0x1C);
            putSlotByte(database, kSlotDF8116, 2, 0x05);
            sendOut({database->Get(kSlotDF8129), database->Get(kSlotDF8116)});
        }
        return;
    }
    // Fewer than three bytes cannot hold a template tag and the two status bytes.
    if (r.size() < 3) {
        endApplication();
        return;
    }
    // A 77 template is parsed as TLV and stored; an 80 template's value is the two AIP bytes
    // followed by the AFL entries.
    if (r[0] == 0x77) {
        LX2_DEBUG("S3-1\n");
        if (!parseAndStoreCardResponse(r)) {
            endApplication();
            return;
        }
    } else if (r[0] == 0x80) {
        Bytes value;
        // The length passed excludes the trailing status word.
        const std::uint32_t body = std::uint32_t(r.size() - 2);
        // The value needs two AIP bytes plus whole four-byte AFL entries: 10 bytes gives the AIP
        // and two entries, while 5 or 8 bytes ends the transaction. An 82 or 94 already filled
        // also ends it, so this format never overwrites them.
        if (!Tag::GetData(r.data(), body, value) || value.size() <= 5 || (value.size() - 2) % 4 != 0 ||
            notEmpty(database, 0x82) || notEmpty(database, 0x94)) {
            endApplication();
            return;
        }
        LX2_DEBUG("S3-2\n");
        put(database, 0x82, Bytes(value.begin(), value.begin() + 2));
        put(database, 0x94, Bytes(value.begin() + 2, value.end()));
    } else {
        LX2_DEBUG("S3-3\n");
        LX2_DEBUG("S3-4\n");
        endApplication();
        return;
    }
    // Either format must have left an AIP.
    if (!present(database, 0x82)) {
        endApplication();
        return;
    }
    // With no AFL there are no records to read, so the data exchange starts at once.
    Tag* afl = find(database, 0x94);
    if (afl == nullptr) {
        LX2_DEBUG("S3-7\n");
        ctread_complete();
        return;
    }
    LX2_DEBUG("S3-6\n");
    LX2_DEBUG_HEX("AAFL: ", afl->value.data(), unsigned(afl->value.size()));
    // Only whole entries can be walked.
    if (afl->value.size() % 4 != 0) {
        endApplication();
        return;
    }
    // The walk edits this stored copy in place as records are read, so the read position lives
    // only in lists[AFL].
    lists[AFL] = afl->value;
    AflWalk walk(lists[AFL]);
    if (walk.empty() || !walk.headValid()) {
        LX2_DEBUG("S3-6-1\n");
        endApplication();
        return;
    }
    // An entry claiming more ODA records than it names ends the transaction at the first entry;
    // later entries are only skipped (see state_ct_rad_next).
    if (!walk.headOdaCountFits()) {
        LX2_DEBUG("S3-6-2\n");
        endApplication();
        return;
    }
    LX2_DEBUG("SFI = %d, REC = %d\n", int(walk.sfi()), int(walk.record()));
    // The state is set before the command goes out so that the answer is routed to
    // state_ct_rad_next.
    setState(WAIT_READ_RECORD);
    sendCA(Apdu::MakeReadRecord(walk.record(), walk.sfi()));
}

void Emv::state_ct_rad_next(Tag* signal) {
    LX2_DEBUG("state_ct_rad_next\n");
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("SR4.8\n");
        stopApplication();
        return;
    }
    const Bytes* answer = cardAnswer(signal);
    if (answer == nullptr) return;
    const Bytes& r = *answer;
    // Rebuilt from lists[AFL] on every answer; an empty list here means no record was outstanding.
    AflWalk walk(lists[AFL]);
    if (walk.empty()) {
        endApplication();
        return;
    }
    LX2_DEBUG("S4-1\n");
    // The SFI and the ODA flag belong to the record just answered, so they are taken before
    // advance moves the head on.
    const int sfi = walk.sfi();
    const bool signedRecord = walk.headCountsForOda();
    LX2_DEBUG("S4-2\n");
    const std::size_t before = lists[AFL].size();
    walk.advance();
    // A size change means advance dropped the finished entry; only a new head entry needs the
    // checks below.
    if (lists[AFL].size() != before) {
        // A new head entry: later entries whose ODA count exceeds their
        // records are passed over first; then one that names no records
        // ends here.
        while (!walk.empty() && !walk.headOdaCountFits()) {
            // A skipped entry marks ODA as failed instead of ending the transaction.
            m_odaFailed = true;
            walk.dropHead();
        }
        if (!walk.empty() && !walk.headValid()) {
            LX2_DEBUG("S4-2-1\n");
            endApplication();
            return;
        }
    }
    if (!walk.empty()) {
        LX2_DEBUG("S4-3\n");
        LX2_DEBUG("S4-4\n");
    }
    LX2_DEBUG("S4-6 sfi = %d\n", sfi);
    // Records from SFIs 1 to 10 must be a 70 template that parses; for higher SFIs the parse
    // result is ignored.
    if (sfi >= 1 && sfi <= 10) {
        if (r[0] != 0x70 || !parseAndStoreCardResponse(r)) {
            LX2_DEBUG("Not 0x070\n");
            endApplication();
            return;
        }
    } else {
        LX2_DEBUG("SFL > 10 (%d)\n", sfi);
        parseAndStoreCardResponse(r);
    }
    if (signedRecord) {
        LX2_DEBUG("S4-7\n");
        // An ODA record that cannot be appended only marks ODA as failed; reading goes on.
        if (!kernel_common::appendOdaRecord(lists[ODA_DATA], sfi, r)) m_odaFailed = true;
    }
    if (walk.empty()) {
        LX2_DEBUG("S4-5\n");
        const Bytes list = valueOf(database, 0x9F4A);
        if (list.size() == 1) LX2_DEBUG("S4-5-1\n");
        // Only a tag list that is exactly the single tag 82 adds the AIP value to the ODA data.
        if (list == Bytes{0x82}) {
            LX2_DEBUG("S4-5-2\n");
            if (!kernel_common::appendAipForOda(lists[ODA_DATA], list, valueOf(database, 0x82))) m_odaFailed = true;
        }
        LX2_DEBUG("S4-8\n");
        setState(READ_COMPLETE);
        ctread_complete();
        return;
    }
    // The state stays WAIT_READ_RECORD for the next record of the new head.
    sendCA(Apdu::MakeReadRecord(walk.record(), walk.sfi()));
}

Tag* Emv::panFromTrack2Data(Tag* track2) {
    Bytes pan;
    // Returns null when there is no track 2 or no PAN can be taken from it.
    if (track2 == nullptr || !kernel_common::panFromTrack2(track2->value, pan)) return nullptr;
    return Tag::Create(tn(0x5A), pan, true);
}

// DF811E lists the tags the terminal asks for. Held tags are sent as they are, a missing 5A is
// derived from track 2 (57), and any other missing tag is left out. If nothing is collected,
// processing goes straight on to ctread_complete2.
void Emv::ctread_complete() {
    LX2_DEBUG("VDEX.1\n");
    Tag* wanted = find(database, 0xDF811E);
    if (wanted == nullptr) {
        ctread_complete2();
        return;
    }
    LX2_DEBUG("VDEX.2\n");
    std::list<Tag*> toSend;
    for (const std::string& name : Tag::UnpackTagNameList(wanted)) {
        if (Tag* held = database->FindTag(name)) {
            toSend.push_back(held);
        } else if (name == tn(0x5A) && present(database, 0x57)) {
            LX2_DEBUG("VDEX.4\n");
            // Sent to the terminal, not stored: the card gave no 5A.
            if (Tag* pan = panFromTrack2Data(find(database, 0x57))) toSend.push_back(pan);
        }
    }
    if (toSend.empty()) {
        ctread_complete2();
        return;
    }
    LX2_DEBUG("VDEX.6\n");
    // WAIT_DET routes the terminal's answer to state_ct_dex.
    setState(WAIT_DET);
    Tag* dek = Tag::Create(tagname::DEK, true);
    // The collected tags are packed under FF8104 inside the DEK signal.
    dek->Add(Tag::PackTagList(tn(0xFF8104), toSend));
    sendDEK(dek);
}

// Any signal other than DET, TIMEOUT or STOP is ignored, and the kernel stays waiting.
void Emv::state_ct_dex(Tag* signal) {
    LX2_DEBUG("state_ct_dex\n");
    if (signal->TagOf(tagname::DET)) {
        LX2_DEBUG("CTDEX.8\n");
        UpdateWithDetDataCt(signal);
        LX2_DEBUG("CTDEX.9\n");
        ctread_complete2();
    } else if (signal->TagOf(tagname::TIMEOUT)) {
        // The terminal had no answer: the same as an empty DET.
        LX2_DEBUG("CTDEX.9\n");
        ctread_complete2();
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("CTDEX STOP\n");
        stopOutcome();
    }
}
