// The completion of each mode: GENERATE AC in EMV mode (with CDA when both
// sides offer it) and the choice of the outcome, GET MAG STRIPE DATA in
// mag-stripe mode, GENERATE AC with a format 1 answer in legacy mode.
#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_common/certificates.h"
#include "kernel_common/signed_data.h"
#include "kernel_core/apdu.h"
#include "kernel_jcb/jcb.h"

#include "jcb_internal.h"

using namespace jcb_detail;

namespace {

// Only the top two bits of the first 9F27 byte are kept: for example 0x80 and 0x9F both give 0x80.
// A missing 9F27 reads as 0.
std::uint8_t cidClass(TagBase* db) { return byteAt(db, 0x9F27, 0) & 0xC0; }

}  // namespace

void Jcb::jcb_completion_emv_mode() {
    LX2_DEBUG("3.8.1.1 EMV MODE COMPLETION\n");
    // cdolData is kept in the member because CDA checking and the torn record later reuse it as
    // part of the hashed data.
    cdolData = makeDOLData(Tag::ParseDOL(valueOf(database, 0x8C)), false);
    LX2_DEBUG("3.8.1.4\n");
    // CDA is asked for only when the DF8103 option and bit 0x01 of the first byte of 82 are both
    // set. The bit set here later decides the answer's required objects, the CDA path and whether
    // the torn record gets DF57.
    if (bitSet(database, 0xDF8103, 0, kOptCda) && bitSet(database, 0x82, 0, 0x01)) {
        LX2_DEBUG("3.8.1.4-1\n");
        acReferenceControl |= kCdaBit;
    }
    sendCommand(WAIT_GAC_EMV, Apdu::MakeGenerateAC(acReferenceControl, cdolData));
}

void Jcb::jcb_completion_magstripe_mode() {
    LX2_DEBUG("3.9.1.1 COMPLETION MAG STRIPE MODE\n");
    // When the card gave no 9F5C, a fixed DOL is stored under that tag and used like one from the
    // card.
    if (!present(database, 0x9F5C))
        put(database, 0x9F5C, Bytes{0x9F, 0x02, 0x06, 0x9F, 0x1A, 0x02, 0x5F, 0x2A, 0x02, 0x9A, 0x03, 0x9C, 0x01,
                                    0x9F, 0x53, 0x03, 0x9F, 0x4E, 0x14});
    LX2_DEBUG("3.9.1.2\n");
    cdolData = makeDOLData(Tag::ParseDOL(valueOf(database, 0x9F5C)), false);
    LX2_DEBUG("3.9.1.4\n");
    // The DOL data go in wrapped by commandTemplate, whereas GENERATE AC takes cdolData unwrapped.
    sendCommand(WAIT_MAG_STRIPE, Apdu::MakeGetMagStripeData(acReferenceControl, commandTemplate(cdolData)));
}

void Jcb::jcb_completion_legacy_mode() {
    LX2_DEBUG("3.10.1.1 LEGACY MODE COMPLETION\n");
    cdolData = makeDOLData(Tag::ParseDOL(valueOf(database, 0x8C)), false);
    LX2_DEBUG("3.10.1.3\n");
    // Only the top two bits of acReferenceControl are sent, so a CDA bit can never reach the card
    // in legacy mode.
    sendCommand(WAIT_GAC_LEGACY, Apdu::MakeGenerateAC(acReferenceControl & 0xC0, cdolData));
}

void Jcb::jcb_state_completion_emv(Tag* signal) {
    // A lost card while the first GENERATE AC is pending is the torn case. The record built here
    // lets the next activation, through recovering(), ask again and check the answer.
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("3.12.2.1\n");
        // What the next presentment needs to ask the card for the lost
        // answer and to check it.
        Tag* torn = Tag::Create(tn(0xFF8101), true);
        if (Tag* track = find(database, 0x57)) torn->Add(Tag::Clone(track));
        // The lost answer is signed over this transaction's unpredictable
        // number; the next presentment has a new one of its own.
        if (Tag* un = find(database, 0x9F37)) torn->Add(Tag::Clone(un));
        if (acReferenceControl & kCdaBit) {
            LX2_DEBUG("3.12.2.1-1\n");
            // DF57 holds the PDOL data followed by the CDOL data, which is the first part of the
            // input that jcb_cda hashes. In recovery, jcb_cda takes it from here instead of from
            // this transaction.
            Bytes hashed = pdolData;
            hashed.insert(hashed.end(), cdolData.begin(), cdolData.end());
            torn->Add(Tag::Create(tn(0xDF57), hashed, true));
        }
        // Storing the encoded record makes recovering() true for the next activation; it is done
        // before the restart outcome is sent.
        jcb_recovery_context = torn->GetTLV();
        LX2_DEBUG("3.12.2.1-2\n");
        return jcb_end_application_with_restart_ce();
    }
    if (signal->TagOf(tagname::STOP)) return jcb_stop();
    // Any other signal is ignored and the kernel keeps waiting in the same state.
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("3.8.1.5\n");
    const std::uint16_t sw = Apdu::GetSW12(signal->value);
    // The status words are checked in order: 6986 gives the on-device CVM restart, 6984 gives try
    // another interface, and any other word but 9000 gives SELECT NEXT.
    if (sw == 0x6986) return jcb_end_application_with_restart_odcvm();
    LX2_DEBUG("3.8.1.6\n");
    if (sw == 0x6984) return jcb_try_another_interface();
    LX2_DEBUG("3.8.1.7\n");
    if (sw != 0x9000) return jcb_select_next();
    jcb_process_gac_response(signal);
}

// Whether the first GENERATE AC asked for CDA: in recovery, whether its
// torn record kept the data the signature covers.
bool Jcb::cdaRequested() const {
    if (!recovering()) return (acReferenceControl & kCdaBit) != 0;
    // The kept context is decoded again on each call. A context that does not decode counts as no
    // CDA asked for.
    Tag* torn = Tag::CreateFromTLV(jcb_recovery_context.data(), std::uint32_t(jcb_recovery_context.size()));
    return torn != nullptr && torn->Find(tn(0xDF57)) != nullptr;
}

void Jcb::declineInRecovery(bool inRecovery, const char* label) {
    if (inRecovery) LX2_DEBUG("%s", label);
    // The context is cleared before DECLINED, so a declined answer is never recovered on the next
    // activation.
    jcb_recovery_context.clear();
    jcb_declined();
}

void Jcb::jcb_process_gac_response(Tag* ra) {
    LX2_DEBUG("3.8.1.8\n");
    // The recovery's labels tell which check declined the kept answer, also
    // after the recovery context is cleared.
    const bool inRecovery = recovering();
    const bool cdaAsked = cdaRequested();
    // A null answer, a body that does not parse, missing mandatory objects or no 9F27 all decline.
    if (ra == nullptr || !parseAndStoreGacResponse(ra->value) || !present(database, 0x9F27)) {
        LX2_DEBUG("3.8.1.8-1\n");
        return declineInRecovery(inRecovery, "3.14.6.2-1\n");
    }
    const std::uint8_t cid = cidClass(database);
    if (cid == kAac) {
        LX2_DEBUG("3.8.1.8-6\n");
        if (allPresent(database, {0x9F36, 0x9F26})) {
            LX2_DEBUG("3.8.1.9-1\n");
            return declineInRecovery(inRecovery, "3.14.6.2-2\n");
        }
        LX2_DEBUG("3.8.1.8-7\n");
        return declineInRecovery(inRecovery, "3.14.6.2-3\n");
    }
    // A TC must bring 9F36, 9F4B, 9F50 and 9F10. An ARQC has to bring them only when CDA was asked
    // for, so an ARQC without CDA skips this check.
    if (cid == kTc || (cid == kArqc && cdaAsked)) {
        LX2_DEBUG("3.8.1.8-2\n");
        if (!allPresent(database, {0x9F36, 0x9F4B, 0x9F50, 0x9F10})) {
            LX2_DEBUG("3.8.1.8-3\n");
            return declineInRecovery(inRecovery, "3.14.6.2-4\n");
        }
        LX2_DEBUG("3.8.1.9\n");
        LX2_DEBUG("3.8.1.10\n");
        LX2_DEBUG("3.8.1.11\n");
    }
    // When both sides offer CDA, a missing 9F4B declines whatever the class, even if this command
    // did not ask for CDA.
    if (bitSet(database, 0xDF8103, 0, kOptCda) && bitSet(database, 0x82, 0, 0x01) && !present(database, 0x9F4B)) {
        LX2_DEBUG("3.8.1.11-1\n");
        return declineInRecovery(inRecovery, "3.14.6.2-5\n");
    }
    LX2_DEBUG("3.8.1.12\n");
    const bool signedAnswer = present(database, 0x9F4B);
    if (signedAnswer) {
        LX2_DEBUG("3.8.1.12-1\n");
        // The message is sent for every signed answer, except when 9F60 is non-empty with a first
        // byte other than 02 and the legacy option in DF8103 is set.
        const bool quiet = notEmpty(database, 0x9F60) && byteAt(database, 0x9F60, 0) != 0x02 &&
                           bitSet(database, 0xDF8103, 0, kOptLegacy);
        if (!quiet) {
            LX2_DEBUG("3.8.1.12-2\n");
            send(PROCESS_D, Tag::CreateMessage(0x17, 0x04));
        }
    }
    LX2_DEBUG("3.8.2.1\n");
    if (signedAnswer) {
        LX2_DEBUG("3.8.2.1-1 OFFLINE DATA AUTHENTICATION\n");
        // CDA runs whenever 9F4B is present, whatever cdaAsked says.
        if (!jcb_cda()) {
            LX2_DEBUG("3.8.2.1-2\n");
            return declineInRecovery(inRecovery, "3.14.6.2-6\n");
        }
    }
    if (inRecovery) LX2_DEBUG("3.14.6.2-9\n");
    // From here the answer has passed every authentication check, so the kept context is no longer
    // needed.
    jcb_recovery_context.clear();
    LX2_DEBUG("3.8.3.1 CARDHOLDER VERIFICATION\n");
    // c defaults to 0xFF, which matches none of the values below. 0x00 counts as no method
    // performed.
    const std::uint8_t c = byteAt(database, 0x9F50, 0, 0xFF);
    const bool cvmDone = c == 0x10 || c == 0x20 || (c & 0xF0) == 0x30;
    const std::uint8_t tip = byteAt(database, 0x9F53, 0);
    LX2_DEBUG("3.8.3.2\n");
    // With 9F53 bit 0x80 set and 0x04 clear, a card that performed no method declines; for example
    // c = 0x00 or a missing 9F50.
    if ((tip & 0x80) && !(tip & 0x04) && !cvmDone) {
        LX2_DEBUG("3.8.2.2-1\n");
        return declineInRecovery(inRecovery, "3.14.6.2-7\n");
    }
    LX2_DEBUG("3.8.3.3\n");
    // Each method needs its own 9F53 bit: 10 needs 0x40, 20 needs 0x20 and 3x needs 0x10. Example:
    // c = 0x20 with tip 0xC0 declines because 0x20 is clear.
    if (!(tip & 0x04)) {
        LX2_DEBUG("3.8.2.3-1\n");
        const bool unsupported =
            (c == 0x10 && !(tip & 0x40)) || (c == 0x20 && !(tip & 0x20)) || ((c & 0xF0) == 0x30 && !(tip & 0x10));
        if (unsupported) {
            LX2_DEBUG("3.8.2.3-2\n");
            return declineInRecovery(inRecovery, "3.14.6.2-8\n");
        }
    }
    LX2_DEBUG("3.8.4.1 TRANSACTION OUTCOME\n");
    Tag* out = nullptr;
    bool secondPresentment = false;
    const bool issuerUpdate = bitSet(database, 0xDF8103, 1, 0x01);
    // An empty 9F60 gives -1, so update <= 0 covers both an absent 9F60 and a value of 00.
    const int update = notEmpty(database, 0x9F60) ? byteAt(database, 0x9F60, 0) : -1;
    if (cid == kTc) out = jcb_make_approved();
    LX2_DEBUG("3.8.4.2\n");
    // An ARQC with issuer update off or update <= 0 gives a plain online request, 01 gives present
    // and hold, and 02 gives two presentments. Example: update enabled and 9F60 = 03 leaves out
    // null.
    if (cid == kArqc) {
        LX2_DEBUG("3.8.4.2-1\n");
        if (!issuerUpdate || update <= 0) {
            LX2_DEBUG("3.8.4.2-2\n");
            out = jcb_make_online_request();
        }
    }
    LX2_DEBUG("3.8.4.3\n");
    if (cid == kArqc && issuerUpdate && update == 0x01) {
        LX2_DEBUG("3.8.4.3-1\n");
        out = jcb_make_online_request_present_and_hold();
        secondPresentment = true;
    }
    LX2_DEBUG("3.8.4.4\n");
    if (cid == kArqc && issuerUpdate && update == 0x02) {
        LX2_DEBUG("3.8.4.4-1\n");
        out = jcb_make_online_request_two_presentments();
        secondPresentment = true;
    }
    if (out == nullptr) {
        // A reserved cryptogram class, or an issuer update the kernel does
        // not know: no decision to act on.
        return jcb_end_application();
    }
    LX2_DEBUG("3.8.4.5\n");
    // The defaults are nibble F and results 3F 00 01, which apply when c matches no known value.
    // Bit 0x04 of 9F53 forces nibble 0 and 1F 00 02 whatever c is.
    std::uint8_t nibble = 0xF;
    Bytes results{0x3F, 0x00, 0x01};
    if (tip & 0x04) {
        nibble = 0x0;
        results = {0x1F, 0x00, 0x02};
    } else {
        LX2_DEBUG("3.8.4.5-1\n");
        if (c == 0x00) {
            LX2_DEBUG("3.8.4.5-2\n");
            nibble = 0x0;
            results = {0x1F, 0x00, 0x02};
        } else if (c == 0x10) {
            LX2_DEBUG("3.8.4.5-3\n");
            nibble = 0x1;
            results = {0x1E, 0x00, 0x00};
        } else if (c == 0x20) {
            LX2_DEBUG("3.8.4.5-4\n");
            nibble = 0x2;
            results = {0x02, 0x00, 0x00};
        } else if ((c & 0xF0) == 0x30) {
            LX2_DEBUG("3.8.4.5-6\n");
            nibble = 0x3;
            results = {0x01, 0x00, 0x02};
        } else {
            LX2_DEBUG("3.8.4.5-7\n");
        }
    }
    // This nibble overrides the high nibble of the byte that setCvmFrom9F50 wrote inside the
    // builder.
    putHigh(database->Get(kSlotDF8129), ops::CVM, nibble);
    Tag* cvmResults = put(database, 0x9F34, results);
    if (Tag* record = out->Find(tn(0xFF8105))) {
        // A 9F34 held before the builder ran is in the record already.
        record->Remove(tn(0x9F34));
        record->Add(cvmResults);
    }
    LX2_DEBUG("3.8.4.7\n");
    // The kept context is the whole OUT with 8D and 9F50 added. It is encoded after the CVM data
    // were patched, so the second presentment sees the final outcome.
    if (secondPresentment) {
        LX2_DEBUG("3.8.4.7-1\n");
        if (Tag* cdol2 = find(database, 0x8D)) out->Add(cdol2);
        if (Tag* status = find(database, 0x9F50)) out->Add(status);
        jcb_online_transaction_context = out->GetTLV();
    }
    LX2_DEBUG("3.8.4.8\n");
    finish(out);
}

int Jcb::parseAndStoreGacResponse(const Bytes& response) {
    // Two bytes are held back for SW1 SW2; an answer shorter than that fails.
    if (response.size() < 2) return 0;
    std::list<Tag*> accepted;
    return parseAndStoreGenacCardResponse(response.data(), int(response.size() - 2), std::string(), accepted);
}

int Jcb::parseAndStoreGenacCardResponse(unsigned char* data, int length, std::string expectedTemplate,
                                        std::list<Tag*>& out) {
    // Forwards to the const overload; expectedTemplate is taken by value here.
    return parseAndStoreGenacCardResponse(static_cast<const std::uint8_t*>(data), length,
                                          static_cast<const std::string&>(expectedTemplate), out);
}

int Jcb::parseAndStoreGenacCardResponse(const std::uint8_t* data, int length, const std::string& expectedTemplate,
                                        std::list<Tag*>& out) {
    // Both outputs are cleared first, so a failed parse leaves them empty and not holding an
    // earlier answer.
    out.clear();
    lists[GAC_RESPONSE_DATA].clear();
    if (data == nullptr || length <= 0) return 0;
    const std::uint32_t body = std::uint32_t(length);
    int pos = 0, off = 0;
    std::string outer;
    std::uint32_t len = 0;
    // The body must be exactly one TLV. Any trailing byte makes pos differ from body and fails.
    if (Tag::Read(data, body, pos, outer, off, len) != TAG_READ_OK || std::uint32_t(pos) != body) return 0;
    if (!expectedTemplate.empty() && outer != expectedTemplate) return 0;
    std::list<Tag*> all;
    // all receives every parsed object, while out receives only the accepted ones.
    if (!parseCardResponseTagsctExt(data + off, int(len), out, &all)) {
        LX2_DEBUG("GAC response parsing error\n");
        return 0;
    }
    std::uint8_t cid = 0;
    // GAC_RESPONSE_DATA becomes the TLVs of every object except 9F4B, in the order parsed. jcb_cda
    // appends it last to the hashed data. cid is taken only from a one-byte 9F27.
    for (Tag* t : all) {
        if (t->GetName() == tn(0x9F4B)) continue;
        const Bytes tlv = t->GetTLV();
        lists[GAC_RESPONSE_DATA].insert(lists[GAC_RESPONSE_DATA].end(), tlv.begin(), tlv.end());
        if (t->GetName() == tn(0x9F27) && t->value.size() == 1) cid = t->value[0] & 0xC0;
    }
    bool has27 = false, has36 = false, has26 = false, has4B = false;
    // Only accepted objects are stored in the database.
    for (Tag* t : out) {
        database->SetTag(t);
        const std::string n = t->GetName();
        has27 |= n == tn(0x9F27);
        has36 |= n == tn(0x9F36);
        has26 |= n == tn(0x9F26);
        has4B |= n == tn(0x9F4B);
    }
    // The second GENERATE AC never asks for CDA.
    const bool cdaAsked = !(kernelState != nullptr && *kernelState == WAIT_GAC2) && cdaRequested();
    // With CDA asked and a class other than AAC, 9F4B is required in place of 9F26. Example: a TC
    // with CDA needs 9F27, 9F36 and 9F4B.
    if (cid != kAac && cdaAsked) {
        LX2_DEBUG("TC or ARQC returned and cda was requested %02X\n", cid);
        return has27 && has36 && has4B;
    }
    LX2_DEBUG("AAC returned or cda not requested %02X\n", cid);
    return has27 && has36 && has26;
}

int Jcb::jcb_cda() {
    LX2_DEBUG("COMBINED DATA AUTHENTICATION  %d\n", 1);
    // The card's keys, from its certificates over the data it signed; a
    // record the signed data could not hold makes the keys unobtainable.
    if (odaDataError) return 0;
    // The contact kernel's retrieval: no line for an expired issuer
    // certificate, none for the failure as a whole.
    kernel_common::RecoveryRules rules = kernel_common::rulesOf(*this, false);
    rules.labels.issuerExpiryRefused = rules.labels.keysFailed = nullptr;
    kernel_common::CardKeys keys;
    if (!kernel_common::retrieveAndKeepCardKeys(*this, lists[STATIC_DATA], rules, keys).ok()) return 0;
    const Bytes sdad = valueOf(database, 0x9F4B);
    // The signature must be exactly as long as the ICC modulus.
    if (sdad.size() != keys.icc.modulus.size()) return 0;
    LX2_DEBUG("SDA Size = %d\n", int(sdad.size()));
    LX2_DEBUG_HEX("ICC Mod", keys.icc.modulus.data(), unsigned(keys.icc.modulus.size()));
    LX2_DEBUG_HEX("ICC Exp", keys.icc.exponent.data(), unsigned(keys.icc.exponent.size()));
    LX2_DEBUG_HEX("SDA", sdad.data(), unsigned(sdad.size()));
    kernel_common::SignedDynamicData signedData;
    // In recovery, the unpredictable number kept in the torn record replaces this activation's
    // number, since the card signed over the old one.
    Bytes unpredictable = valueOf(database, 0x9F37);
    Tag* torn = recovering() ? Tag::CreateFromTLV(jcb_recovery_context.data(),
                                                  std::uint32_t(jcb_recovery_context.size()))
                             : nullptr;
    if (torn != nullptr)
        if (Tag* kept = torn->Find(tn(0x9F37))) unpredictable = kept->value;
    // The length is checked above; a short block has no line of its own here.
    // The opened signature is dumped; the hashes too: the one computed over
    // the signature, and the signed hash code when it differs. The hash
    // codes are dumped here, before the dynamic data are taken apart.
    kernel_common::SignedDataLabels labels;
    labels.sdadLength = labels.sdadShort = nullptr;
    labels.sdadDecrypted = nullptr;
    labels.sdadDecryptedDump = "SDA  Decrypted";
    labels.sdadComputedHash = "hash";
    labels.sdadHash = labels.hashCodeDiffers = nullptr;
    labels.hashCodeDiffersDump = "hashx";
    labels.hashCode = labels.signedHashCode = nullptr;
    const kernel_common::KeyResult r =
        kernel_common::recoverSignedDynamicData(keys.icc, sdad, unpredictable, 0x05, signedData, labels);
    if (!r.ok()) {
        LX2_DEBUG("SDA check failed: %s\n", kernel_common::toString(r.failure));
        return 0;
    }
    Bytes hashed;
    // The hashed data are the PDOL data, then the CDOL data, then GAC_RESPONSE_DATA. In recovery
    // the first two come from DF57, and a missing DF57 fails.
    if (recovering()) {
        LX2_DEBUG("3.14.6.1-1\n");
        Tag* kept = torn != nullptr ? torn->Find(tn(0xDF57)) : nullptr;
        if (kept == nullptr) return 0;
        hashed = kept->value;
    } else {
        LX2_DEBUG("3.14.6.1-2\n");
        hashed = pdolData;
        hashed.insert(hashed.end(), cdolData.begin(), cdolData.end());
    }
    hashed.insert(hashed.end(), lists[GAC_RESPONSE_DATA].begin(), lists[GAC_RESPONSE_DATA].end());
    kernel_common::dumpTransactionDataHashes(signedData.iccDynamicData, hashed, "TDHC: ", "hash2");
    kernel_common::CombinedDynamicData combined;
    if (!kernel_common::parseCombinedDynamicData(signedData.iccDynamicData, combined)) return 0;
    // Only Accepted gives 1; every other result fails CDA.
    return kernel_common::checkCombinedDynamicData(database, combined, hashed, labels) == kernel_common::CombinedCheck::Accepted
               ? 1
               : 0;
}

void Jcb::jcb_state_completion_magstripe(Tag* signal) {
    if (!isAnswer(signal)) return;
    LX2_DEBUG("3.9.1.5\n");
    const Bytes& response = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(response);
    if (sw == 0x6986) return jcb_end_application_with_restart_odcvm();
    LX2_DEBUG("3.9.1.6\n");
    // The answer must be one 57 TLV with a one-byte length, a body of 3 to 21 bytes and a length
    // byte equal to body - 2, under 9000 or 6300. Example: a body of 21 needs length byte 0x13.
    const std::size_t body = response.size() >= 2 ? response.size() - 2 : 0;
    const bool ok = (sw == 0x9000 || sw == 0x6300) && body >= 3 && body <= 21 && response[0] == 0x57 &&
                    response[1] == body - 2;
    LX2_DEBUG("3.9.1.7\n");
    if (!ok) return jcb_select_next();
    // The stored value leaves out the tag byte and the length byte.
    put(database, 0x57, Bytes(response.begin() + 2, response.begin() + std::ptrdiff_t(body)));
    LX2_DEBUG("3.9.1.8\n");
    // With 6300 the track data are stored first, so the decline's data record carries them.
    if (sw == 0x6300) return jcb_declined();
    LX2_DEBUG("3.9.2.1 CARDHOLDER VERIFICATION\n");
    const std::uint8_t last = response[body - 1];
    // cvs is the low nibble of the last value byte, or the high nibble when the low one is F.
    // Example: 0x2F gives 2 and 0x13 gives 3.
    const int cvs = (last & 0x0F) == 0x0F ? last >> 4 : last & 0x0F;
    const std::uint8_t tip = byteAt(database, 0x9F53, 0);
    LX2_DEBUG("3.9.2.2\n");
    // With 9F53 bit 0x80 set, cvs 1 declines. cvs 2, 3 and 4 need 9F53 bits 0x40, 0x20 and 0x10.
    // Any other value passes and writes F0.
    if ((tip & 0x80) && cvs == 1) return jcb_declined();
    LX2_DEBUG("3.9.2.3\n");
    if (cvs == 2 && !(tip & 0x40)) {
        LX2_DEBUG("3.9.2.3-1\n");
        return jcb_declined();
    }
    if (cvs == 3 && !(tip & 0x20)) {
        LX2_DEBUG("3.9.2.3-2\n");
        return jcb_declined();
    }
    if (cvs == 4 && !(tip & 0x10)) {
        LX2_DEBUG("3.9.2.3-3\n");
        return jcb_declined();
    }
    LX2_DEBUG("3.9.3.1 TRANSACTION OUTCOME\n");
    Tag* ops = database->Get(kSlotDF8129);
    Tag* ui = database->Get(kSlotDF8116);
    putHigh(ops, ops::STATUS, 0x3);
    LX2_DEBUG("3.9.3.2 cvs = %d\n", cvs);
    // The whole byte, as the other modes write it: the main process asks for
    // an online PIN only when the byte reads 20, and the start value's low
    // nibble would leave 2F.
    putByte(ops, ops::CVM, cvs == 1 ? 0x00 : (cvs == 2 ? 0x20 : 0xF0));
    LX2_DEBUG("3.9.3.3\n");
    orByte(ops, ops::FLAGS, ops::FLAG_UI | ops::FLAG_DATA_RECORD);
    putByte(ui, uird::MSG, cvs == 2 ? 0x09 : 0x1B);
    LX2_DEBUG("3.9.3.4\n");
    jcb_make_data_record();
    LX2_DEBUG("ONLINE REQUEST\n");
    finish({database->Get(kSlotFF8105), ops, ui});
}

void Jcb::jcb_state_completion_legacy(Tag* signal) {
    if (!isAnswer(signal)) return;
    LX2_DEBUG("3.10.1.5\n");
    const Bytes& response = signal->value;
    if (Apdu::GetSW12(response) != 0x9000) return jcb_select_next();
    LX2_DEBUG("3.10.1.6\n");
    // The body excludes SW1 SW2 and must be exactly one TLV with tag 80.
    const std::uint32_t body = response.size() > 2 ? std::uint32_t(response.size() - 2) : 0;
    int pos = 0, off = 0;
    std::string tag;
    std::uint32_t g = 0;
    if (body == 0 || response[0] != 0x80 || Tag::Read(response.data(), body, pos, tag, off, g) != TAG_READ_OK ||
        std::uint32_t(pos) != body)
        return jcb_declined();
    LX2_DEBUG("3.10.1.6-1\n");
    // g of at least 11 covers 9F27 (1 byte), 9F36 (2) and 9F26 (8). The rest, up to 32 bytes,
    // becomes 9F10. Example: g = 11 stores an empty 9F10.
    if (g < 11 || g > 43) {
        LX2_DEBUG("3.10.1.6-3\n");
        return jcb_declined();
    }
    // A value already held for one of these tags declines rather than being overwritten. 9F10 is
    // tolerated only when g is 11.
    if (notEmpty(database, 0x9F27) || notEmpty(database, 0x9F26) || (g != 11 && notEmpty(database, 0x9F10))) {
        LX2_DEBUG("3.10.1.6-3\n");
        return jcb_declined();
    }
    LX2_DEBUG("3.10.1.6-4\n");
    const auto v = response.begin() + off;
    put(database, 0x9F27, Bytes(v, v + 1));
    put(database, 0x9F36, Bytes(v + 1, v + 3));
    put(database, 0x9F26, Bytes(v + 3, v + 11));
    put(database, 0x9F10, Bytes(v + 11, v + std::ptrdiff_t(g)));
    LX2_DEBUG("3.10.1.7\n");
    // Only an ARQC goes on; a TC or an AAC declines.
    if (cidClass(database) != kArqc) return jcb_declined();
    LX2_DEBUG("3.10.2.1 CARDHOLDER VERIFICATION\n");
    Tag* ops = database->Get(kSlotDF8129);
    std::uint8_t nibble = 0x0;
    // Without 9F53 bit 0x80 the nibble stays 0. With it, the CVM List is scanned past its first 8
    // bytes in whole 2-byte entries. The first code (low 6 bits) of 1E gives 1, of 02 gives 2, and
    // none of them declines.
    if (bitSet(database, 0x9F53, 0, 0x80)) {
        LX2_DEBUG("3.10.2.2\n");
        Tag* list = find(database, 0x8E);
        if (list == nullptr) {
            LX2_DEBUG("3.10.2.2-1\n");
            nibble = 0xF;
        } else {
            LX2_DEBUG("3.10.2.3\n");
            nibble = 0xFF;
            for (std::size_t i = 8; i + 1 < list->value.size(); i += 2) {
                const std::uint8_t code = list->value[i] & 0x3F;
                if (code == 0x1E) {
                    LX2_DEBUG("3.10.2.3-1\n");
                    nibble = 0x1;
                    break;
                }
                if (code == 0x02) {
                    LX2_DEBUG("3.10.2.3-2\n");
                    nibble = 0x2;
                    break;
                }
            }
            if (nibble == 0xFF) {
                LX2_DEBUG("3.10.2.4\n");
                return jcb_declined();
            }
        }
    }
    LX2_DEBUG("3.10.3.1\n");
    Tag* out = jcb_make_online_request();
    // The method the CVM List chose stands: the card sends no 9F50 in this
    // mode, so the builder's choice from it would say nothing.
    putHigh(ops, ops::CVM, nibble);
    LX2_DEBUG("3.10.3.4\n");
    // When 9F53 bit 0x80 is clear, nibble 0 is written over whatever the builder set.
    finish(out);
}
