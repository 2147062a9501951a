// The first states of a transaction: S1 Idle, S2 Waiting for PDOL Data, S3
// Waiting for GPO Response, SR1 relay resistance and the common step S3R1
// that sends the first READ RECORD or GET DATA.
#include <algorithm>

#include "kernel_common/command_data.h"
#include "kernel_core/apdu.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

// True when some PDOL entry names an object that the database holds with an empty value, is known,
// and may be supplied through DET. Entries not held at all, or held with a value, do not count.
// With no 9F38 nothing is missing. With addToDataNeeded, every such name goes to dataNeeded.
bool Mcl::pdolDataMissing(bool addToDataNeeded) {
    Tag* pdol = find(database, 0x9F38);
    if (pdol == nullptr) return false;
    bool missing = false;
    for (Tag* entry : Tag::ParseDOL(pdol->value)) {
        const std::string name = entry->GetName();
        Tag* held = database->FindTag(name);
        if (held == nullptr || !held->value.empty()) continue;
        if (!held->IsKnown() || !held->IncludeDET()) continue;
        missing = true;
        if (addToDataNeeded) addName(dataNeeded, name);
    }
    return missing;
}

void Mcl::sendGetProcessingOptions() {
    Bytes pdolData;
    // Without a PDOL the data stays empty, and commandTemplate still wraps it into the command
    // data.
    if (Tag* pdol = find(database, 0x9F38)) pdolData = makeDOLData(Tag::ParseDOL(pdol->value), false);
    const Bytes tlv = kernel_common::commandTemplate(pdolData);
    if (tlv.size() > 255) {
        // Cannot be carried by a short command: refused like bad card data.
        LX2_DEBUG("PDOL related data too long: %d\n", int(pdolData.size()));
        cardErrorEnding(0x06, Discretionary::ErrorOnly);
        return;
    }
    // DF8111 keeps the exact command data. The state becomes S3 before sendCA, so the card's
    // answer is handled there.
    put(database, 0xDF8111, tlv);
    setState(S3_WAIT_GPO);
    sendCA(Apdu::MakeGetProcessingOptions(tlv));
}

// Acts only on STOP and ACT; other signals are ignored. On ACT it stores the FCI and the terminal
// data and resets the transaction objects. It then either sends GET PROCESSING OPTIONS at once or
// sends DEK and waits in S2 for missing PDOL data.
void Mcl::state_idle(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("S1.2\n");
        stopEnding(Discretionary::ErrorOnly);
        LX2_DEBUG("S1.3\n");
        return;
    }
    if (!signal->TagOf(tagname::ACT)) return;
    LX2_DEBUG("S1.1\n");
    LX2_DEBUG("S1.7\n");

    Tag* bf35 = signal->Find(tn(0xBF35));
    // A missing BF35, or an FCI that the acceptance rules refuse, ends through selectNextEnding
    // with 0x04 before any terminal data is taken.
    if (bf35 == nullptr || !parseAndStoreFci(Tag::Clone(bf35, true))) {
        LX2_DEBUG("S1.8\n");
        selectNextEnding(0x04, Discretionary::ErrorOnly);
        return;
    }

    if (Tag* bf36 = signal->Find(tn(0xBF36))) {
        LX2_DEBUG("TAGS FROM TRD:\n");
        for (auto& kv : bf36->children) {
            Tag* child = kv.second;
            if (child == nullptr) continue;
            // A known object is taken only when it is allowed in ACT. An unknown one is taken only
            // when the database already holds that name with a value.
            if (child->IsKnown()) {
                if (child->IncludeACT()) database->SetTag(child);
            } else if (database->IsNotEmptyTag(child->GetName())) {
                database->SetTag(child);
            }
        }
    }

    kernel_common::putLocalDateTime(database, localClock);

    // The local date and time are stored before any DOL is built, and DF8116 takes its language
    // from 5F2D.
    kernel_common::putLanguage(database->Get(kSlotDF8116), find(database, 0x5F2D));

    // After the FCI is stored, 84 must have a value; otherwise selectNextEnding ends with 0x01.
    if (!notEmpty(database, 0x84)) {
        LX2_DEBUG("S1.8-1\n");
        selectNextEnding(0x01, Discretionary::ErrorOnly);
        return;
    }

    // Copies the first byte of DF8130 into byte 6 of DF8129 when bit 0x04 of 9F5D byte index 1 is
    // set, and only when DF8129 has at least 7 bytes.
    if (notEmpty(database, 0x9F5D) && bitSet(database, 0x9F5D, 1, 0x04)) {
        Tag* ops = database->Get(kSlotDF8129);
        if (ops != nullptr && ops->value.size() > 6 && notEmpty(database, 0xDF8130)) {
            ops->value[6] = byteAt(database, 0xDF8130, 0);
        }
    }

    LX2_DEBUG("S1.9\n");
    // Per-transaction reset: 9F34 and 95 are zeroed, the top two bits of acType become 01, and the
    // ODA status and the DF8307 counter are cleared.
    put(database, 0x9F34, {0x00, 0x00, 0x00});
    acType = std::uint8_t((acType & 0x3F) | 0x40);
    put(database, 0x95, {0x00, 0x00, 0x00, 0x00, 0x00});
    odaStatus = 0x00;
    put(database, 0xDF8307, {0x00});
    put(database, 0x9F33, {byteAt(database, 0xDF8117, 0), 0x00, byteAt(database, 0xDF811F, 0)});
    LX2_DEBUG("TERMINAL CAPABILITIES\n");
    // When newUnpredictableNumber fails, S1 stops here, before any list is cleared.
    if (!newUnpredictableNumber()) return;

    LX2_DEBUG("S1.10\n");
    dataNeeded.clear();
    dataToSend.clear();
    tagsToReadYet.clear();
    // An empty DF8112 is itself asked of the terminal. A filled one has its names queued in
    // tagsToReadYet for GET DATA.
    if (Tag* df8112 = find(database, 0xDF8112)) {
        if (df8112->value.empty()) {
            addName(dataNeeded, tn(0xDF8112));
        } else {
            for (const std::string& name : tagNames(df8112->value)) addName(tagsToReadYet, name);
        }
    }
    LX2_DEBUG("S1.11\n");

    LX2_DEBUG("S1.12\n");
    // Checked after the lists are cleared, so the missing names go into a fresh dataNeeded.
    const bool missing = pdolDataMissing(true);
    if (!missing) {
        LX2_DEBUG("Kernel is about to send GPO\n");
        LX2_DEBUG("S1.13\n");
        LX2_DEBUG("S1.14\n");
        // Its answer comes as a later signal, after the lists are set up.
        sendGetProcessingOptions();
        // When the state is IDLE_NONE after the send, for example after the too-long PDOL ending,
        // the rest of S1 is skipped.
        if (kernelState != nullptr && *kernelState == IDLE_NONE) return;
    }

    LX2_DEBUG("S1.15\n");
    moveKnownTagsToDataToSend();
    LX2_DEBUG("S1.16\n");

    // These flags and the 8 zero bytes of DF61 are set on every activation, before setUpWriteLists
    // builds its lists.
    put(database, 0xDF8128, {0x00});
    put(database, 0xDF810B, {0x00});
    put(database, 0xDF810E, {0x00});
    put(database, 0xDF810F, {0x00});
    put(database, 0xDF61, Bytes(8, 0x00));
    setUpWriteLists();

    LX2_DEBUG("S1.17\n");
    // When DF810D has a value and 9F5C is present, 9F5E and 9F5D go to dataToSend, as new empty
    // objects when the database has none.
    if (notEmpty(database, 0xDF810D) && present(database, 0x9F5C)) {
        LX2_DEBUG("S1.18\n");
        Tag* dsId = find(database, 0x9F5E);
        addTag(dataToSend, dsId != nullptr ? dsId : Tag::Create(tn(0x9F5E), true));
        Tag* aci = find(database, 0x9F5D);
        addTag(dataToSend, aci != nullptr ? aci : Tag::Create(tn(0x9F5D), true));
        LX2_DEBUG("S1.19\n");
        // The version is the low nibble of 9F5D byte 0. Only version 1 or 2, with a 9F5E value,
        // sets DF8128 bit 0x80, which s3r1 reads later.
        const std::uint8_t version = byteAt(database, 0x9F5D, 0) & 0x0F;
        if (notEmpty(database, 0x9F5D) && (version == 1 || version == 2) && notEmpty(database, 0x9F5E)) {
            LX2_DEBUG("S1.20\n");
            putBits(database, 0xDF8128, 0, 0x80, 0x80);
        }
    }

    LX2_DEBUG("S1.21\n");
    // With PDOL data missing, S2 waits under the DF8127 time-out, 500 by default. The timer and
    // the state are set before DEK leaves.
    if (missing) {
        LX2_DEBUG("S1.23\n");
        startTimer(std::uint16_t(u16(database, 0xDF8127, 500)));
        setState(S2_WAIT_PDOL_DATA);
        LX2_DEBUG("SEND DEK FORM S1.22\n");
        sendDek(true);
    }
}

// Acts only on TIMEOUT, STOP and DET, and stops the timer first on each. After DET data is merged,
// the PDOL is checked again without adding to dataNeeded.
void Mcl::state2(Tag* signal) {
    if (signal->TagOf(tagname::TIMEOUT)) {
        LX2_DEBUG("S2.1\n");
        stopTimer();
        timeoutEnding(Discretionary::ErrorOnly);
        LX2_DEBUG("S2.3\n");
        return;
    }
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("S2.2\n");
        stopTimer();
        stopEnding(Discretionary::ErrorOnly);
        LX2_DEBUG("S2.4\n");
        return;
    }
    if (!signal->TagOf(tagname::DET)) return;
    LX2_DEBUG("S2.5\n");
    stopTimer();
    LX2_DEBUG("S2.6\n");
    updateWithDetData(signal);
    if (SpdDebugEnabled) {
        const Bytes pdol = valueOf(database, 0x9F38);
        lx2_debug_print_hex("pdol data ", pdol.data(), unsigned(pdol.size()));
    }
    if (pdolDataMissing(false)) {
        // Still waiting: the terminal's silence must still end the
        // transaction, so the time-out is armed again.
        LX2_DEBUG("S2.7\n");
        startTimer(std::uint16_t(u16(database, 0xDF8127, 500)));
        return;
    }
    LX2_DEBUG("S2.8\n");
    LX2_DEBUG("S2.10\n");
    sendGetProcessingOptions();
}

// Format 1 is template 80 holding the 2-byte AIP 82 followed by 4-byte AFL 94 entries. A length of
// 6 gives one entry and 10 gives two; lengths up to 5, or not 2 plus a multiple of 4, are refused.
bool Mcl::gpoFormat1(const Bytes& body) {
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t vlen = 0;
    if (Tag::Read(body.data(), std::uint32_t(body.size()), pos, name, off, vlen) != TAG_READ_OK) return false;
    // The one data object must span the whole body: no filler after it.
    if (name != tn(0x80) || std::size_t(off) + vlen != body.size()) return false;
    if (vlen <= 5 || (vlen - 2) % 4 != 0) return false;
    // As with template 77, an 82 or 94 that already has a value refuses the answer instead of
    // being overwritten.
    if (notEmpty(database, 0x82) || notEmpty(database, 0x94)) return false;
    put(database, 0x82, Bytes(body.begin() + off, body.begin() + off + 2));
    put(database, 0x94, Bytes(body.begin() + off + 2, body.begin() + off + vlen));
    return true;
}

// Waits for the GPO answer. STOP and L1RSP end the transaction, DET data is merged without leaving
// the state, and RA carries the card's answer with SW1 SW2 as its last two bytes.
void Mcl::state3(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("S3.7\n");
        stopEnding(Discretionary::ErrorOnly);
        return;
    }
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("S3.5\n");
        Ending e;
        e.status = 7;
        e.start = 1;
        e.l1 = signal->value.empty() ? 0 : signal->value[0];
        endTransaction(e);
        return;
    }
    if (signal->TagOf(tagname::DET)) {
        LX2_DEBUG("S3.2\n");
        updateWithDetData(signal);
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("S3.8\n");

    const Bytes& r = signal->value;
    // An answer shorter than 2 bytes gets sw 0, so it takes the non-9000 ending with sw12 0.
    const int sw = r.size() >= 2 ? (r[r.size() - 2] << 8) | r[r.size() - 1] : 0;
    if (sw != 0x9000) {
        LX2_DEBUG("S3.9.1\n");
        Ending e;
        e.status = 5;
        e.start = 2;
        e.fieldOff = 0xFF;
        e.l2 = 0x03;
        e.sw12 = sw;
        endTransaction(e);
        return;
    }
    LX2_DEBUG("S3.10\n");
    // r holds at least 2 bytes here, since sw was 9000, so body is the answer without SW1 SW2.
    const Bytes body(r.begin(), r.end() - 2);
    int accepted = 0;
    if (body.empty()) {
        accepted = 0;
    } else if (body[0] == 0x77) {
        // parseAndStoreGpoResponse is given the whole answer and drops the two status bytes
        // itself.
        accepted = parseAndStoreGpoResponse(r);
        LX2_DEBUG("Parsing GPO resp: %d\n", accepted);
    } else if (body[0] == 0x80) {
        accepted = gpoFormat1(body) ? 1 : 0;
    }
    if (!accepted) {
        // An empty answer has no format to parse: refused without the step's line.
        if (!body.empty()) LX2_DEBUG("S3.11\n");
        // Each refusal in this state writes its own code into byte 1 of DF8115 (0x04, 0x01, 0x07
        // or 0x06) before s3_invalid_response.
        putSlotBits(database, kSlotDF8115, 1, 0x04, 0xFF);
        s3_invalid_response();
        return;
    }

    LX2_DEBUG("S3.13\n");
    // 82 and 94 must both have values, whichever format delivered them.
    if (!notEmpty(database, 0x82) || !notEmpty(database, 0x94)) {
        putSlotBits(database, kSlotDF8115, 1, 0x01, 0xFF);
        s3_invalid_response();
        return;
    }

    const Bytes afl = valueOf(database, 0x94);
    // An AFL starting 08 01 01 00 names record 1 of SFI 1 alone, with no record for offline
    // authentication. EMV mode drops that entry unless DF811B bit 0x80 is set, and mag-stripe mode
    // reads only it.
    const bool startsWithMsRecord = afl.size() >= 4 && afl[0] == 0x08 && afl[1] == 0x01 && afl[2] == 0x01 &&
                                    afl[3] == 0x00;
    // On-device CVM needs AIP byte 0 bit 0x02 and DF811B bit 0x20; it selects DF8125 instead of
    // DF8124 as the transaction limit.
    const bool onDeviceCvm = bitSet(database, 0x82, 0, 0x02) && bitSet(database, 0xDF811B, 0, 0x20);
    Bytes& activeAfl = lists[ACTIVE_AFL];

    LX2_DEBUG("S3.15\n");
    // EMV mode runs when DF811B bit 0x40 is clear and AIP byte 1 bit 0x80 is set; any other case
    // falls to the mag-stripe path below.
    const bool emvModeAllowed = !bitSet(database, 0xDF811B, 0, 0x40);
    if (emvModeAllowed) LX2_DEBUG("S3.16\n");
    if (emvModeAllowed && bitSet(database, 0x82, 1, 0x80)) {
        LX2_DEBUG("S3.30\n");
        if (startsWithMsRecord && !bitSet(database, 0xDF811B, 0, 0x80)) {
            LX2_DEBUG("S3.32\n");
            activeAfl.assign(afl.begin() + 4, afl.end());
        } else {
            LX2_DEBUG("S3.31\n");
            activeAfl = afl;
        }
        if (SpdDebugEnabled) lx2_debug_print_hex("AAFL: ", activeAfl.data(), unsigned(activeAfl.size()));
        LX2_DEBUG(onDeviceCvm ? "S3.34\n" : "S3.35\n");
        readerContactlessTransactionLimit = find(database, onDeviceCvm ? 0xDF8125 : 0xDF8124);

        LX2_DEBUG("S3.60\n");
        // Relay resistance runs only when AIP byte 1 bit 0x01 and DF811B bit 0x10 are both set.
        // Otherwise the low two bits of 95 byte 4 become 01 and reading starts at once.
        if (!bitSet(database, 0x82, 1, 0x01) || !bitSet(database, 0xDF811B, 0, 0x10)) {
            LX2_DEBUG("S3.65\n");
            putBits(database, 0x95, 4, 0x01, 0x03);
            s3r1();
            return;
        }
        // A new 9F37 is drawn for the exchange; when that fails, nothing is sent.
        if (!newUnpredictableNumber()) return;
        if (SpdDebugEnabled) {
            const Bytes un = valueOf(database, 0x9F37);
            lx2_debug_print_hex("new number =", un.data(), unsigned(un.size()));
        }
        sendRelayResistanceCommand();
        return;
    }

    LX2_DEBUG("S3.17\n");
    // Mag-stripe mode is refused when DF811B bit 0x80 is set.
    if (bitSet(database, 0xDF811B, 0, 0x80)) {
        LX2_DEBUG("S3.18\n");
        putSlotBits(database, kSlotDF8115, 1, 0x07, 0xFF);
        s3_invalid_response();
        return;
    }
    LX2_DEBUG("S3.70\n");
    if (startsWithMsRecord) {
        LX2_DEBUG("S3.72\n");
        activeAfl.assign(afl.begin(), afl.begin() + 4);
    } else {
        LX2_DEBUG("S3.71\n");
        activeAfl = afl;
    }
    LX2_DEBUG("S3.73\n");
    readerContactlessTransactionLimit = find(database, onDeviceCvm ? 0xDF8125 : 0xDF8124);
    LX2_DEBUG("S3.76\n");
    moveKnownTagsToDataToSend();
    LX2_DEBUG("S3.77\n");
    // Unlike EMV mode, which leaves this to s3r1, mag-stripe mode sends DEK here and only then
    // checks that a full AFL entry remains.
    if (dekConditionMet()) {
        LX2_DEBUG("SEND DEK FORM S3.78\n");
        sendDek(true);
    }
    if (activeAfl.size() < 4) {
        putSlotBits(database, kSlotDF8115, 1, 0x06, 0xFF);
        s3_invalid_response();
        return;
    }
    setState(S7_WAIT_MS_READ_RECORD);
    // The record number comes from AFL byte 1 and the SFI from the top five bits of byte 0: 08 01
    // 01 00 reads record 1 of SFI 1.
    sendCA(Apdu::MakeReadRecord(activeAfl[1], std::uint8_t(activeAfl[0] >> 3)));
}

// The challenge is the current 9F37, saved in DF8301 and read back from there. The state is SR1
// before the command leaves.
void Mcl::sendRelayResistanceCommand() {
    put(database, 0xDF8301, valueOf(database, 0x9F37));
    // No expiry: the timer only marks the exchange as running.
    startTimer(0);
    setState(SR1_WAIT_RRP);
    sendCA(Apdu::MakeExchangeRelayResistanceData(valueOf(database, 0xDF8301)));
}

// Waits for the relay-resistance answer. DET is merged without leaving the state, while L1RSP,
// STOP and a non-9000 status end with full discretionary data.
void Mcl::stateR1(Tag* signal) {
    LX2_DEBUG("state r1\n");
    if (signal->TagOf(tagname::DET)) {
        LX2_DEBUG("RECEIVE DET IN SR1.2\n");
        updateWithDetData(signal);
        return;
    }
    if (signal->TagOf(tagname::L1RSP)) {
        stopTimer();
        communicationErrorEnding(l1Code(signal), Discretionary::Full);
        return;
    }
    if (signal->TagOf(tagname::STOP)) {
        stopTimer();
        stopEnding(Discretionary::Full);
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    stopTimer();
    // Read right after the timer stops; the integer division by 100 truncates.
    const std::int64_t measured = std::int64_t(Apdu::TimeTaken) / 100;

    const Bytes& r = signal->value;
    const int sw = r.size() >= 2 ? (r[r.size() - 2] << 8) | r[r.size() - 1] : 0;
    if (sw != 0x9000) {
        LX2_DEBUG("SR1.12\n");
        cardErrorEnding(0x03, Discretionary::Full, sw);
        return;
    }
    // The template must fill the answer exactly: 80 0A or 80 81 0A with ten
    // value bytes, then SW1 SW2. A shorter answer would have its status
    // bytes read as timing values.
    std::size_t valueAt = 0;
    if (r.size() == 14 && r[0] == 0x80 && r[1] == 0x0A) {
        valueAt = 2;
    } else if (r.size() == 15 && r[0] == 0x80 && r[1] == 0x81 && r[2] == 0x0A) {
        valueAt = 3;
    } else {
        LX2_DEBUG("SR1.16\n");
        cardErrorEnding(0x04, Discretionary::Full);
        return;
    }
    const auto v = r.begin() + std::ptrdiff_t(valueAt);
    // The ten value bytes go to DF8302 (4 bytes) and to DF8303, DF8304 and DF8305 (2 each). The
    // last three pairs are also read big-endian as minTime, maxTime and deviceRapdu.
    put(database, 0xDF8302, Bytes(v, v + 4));
    put(database, 0xDF8303, Bytes(v + 4, v + 6));
    put(database, 0xDF8304, Bytes(v + 6, v + 8));
    put(database, 0xDF8305, Bytes(v + 8, v + 10));

    // Signed arithmetic throughout: the limits may go below zero.
    const std::int64_t minTime = (std::int64_t(v[4]) << 8) | v[5];
    const std::int64_t maxTime = (std::int64_t(v[6]) << 8) | v[7];
    const std::int64_t deviceRapdu = (std::int64_t(v[8]) << 8) | v[9];
    const std::int64_t terminalCapdu = u16(database, 0xDF8134, 0x12);
    const std::int64_t terminalRapdu = u16(database, 0xDF8135, 0x18);
    const std::int64_t minGrace = u16(database, 0xDF8132, 0x14);
    const std::int64_t maxGrace = u16(database, 0xDF8133, 0x32);
    const std::int64_t accuracy = u16(database, 0xDF8136, 0x12C);
    const std::int64_t mismatch = u16(database, 0xDF8137, 0x32);
    const std::int64_t expectedRapdu = std::min(deviceRapdu, terminalRapdu);
    // Example: measured 300, terminalCapdu 18, deviceRapdu 30 and terminalRapdu 24 give
    // expectedRapdu 24 and processing 300 - 18 - 24 = 258. A measured 30 gives 0 instead of a
    // negative value.
    const std::int64_t processing = std::max<std::int64_t>(0, measured - terminalCapdu - expectedRapdu);
    // Only DF8306 is capped to fit 2 bytes; the checks below use the full processing value.
    const std::int64_t stored = std::min<std::int64_t>(processing, 0xFFFF);
    put(database, 0xDF8306, {std::uint8_t(stored >> 8), std::uint8_t(stored)});
    LX2_DEBUG("trapdu = %d\n", int(terminalRapdu));
    LX2_DEBUG("drapdu = %d\n", int(deviceRapdu));
    LX2_DEBUG("time taken = %d\n", int(measured));
    LX2_DEBUG("rapdu = %d\n", int(expectedRapdu));
    LX2_DEBUG("capdu = %d\n", int(terminalCapdu));
    LX2_DEBUG("min = %d\n", int(minTime));
    LX2_DEBUG("ming = %d\n", int(minGrace));
    LX2_DEBUG("max = %d\n", int(maxTime));
    LX2_DEBUG("maxg = %d\n", int(maxGrace));
    LX2_DEBUG("mrrpt = %d\n", int(processing));
    LX2_DEBUG("mmin = %d\n", int(minTime - minGrace));
    LX2_DEBUG("mmax = %d\n", int(maxTime + maxGrace));

    // An answer faster than the lower limit gets no retry and ends at once, carrying the UI
    // request with its hold time from DF812D.
    if (processing < minTime - minGrace) {
        LX2_DEBUG("SR1.22\n");
        Ending e;
        e.status = 4;
        e.flagsSet = 0x80;
        e.l2 = 0x06;
        e.msgOnError = 0x1C;
        e.uiMessage = 0x1C;
        e.uiStatus = 0x00;
        e.uiHoldFromDF812D = true;
        e.carryUi = true;
        e.discretionary = Discretionary::Full;
        endTransaction(e);
        return;
    }
    const std::uint8_t counter = byteAt(database, 0xDF8307, 0);
    LX2_DEBUG("SR1.22, RRP Counter = %d\n", int(counter));
    // A too-slow answer is retried with a new number while DF8307 is 0 or 1, so at most three
    // exchanges run. The counter is raised before the resend.
    if (counter < 2 && processing > maxTime + maxGrace) {
        if (!newUnpredictableNumber()) return;
        put(database, 0xDF8307, {std::uint8_t(counter + 1)});
        sendRelayResistanceCommand();
        return;
    }
    // Once the retries are used up, a still-too-slow answer only sets bit 0x04 of 95 byte 4, and
    // the transaction goes on.
    if (processing > maxTime + maxGrace) {
        LX2_DEBUG("SR1.28\n");
        putBits(database, 0x95, 4, 0x04, 0x04);
    }
    // Percent ratios compared without dividing: a/b x 100 < m is
    // a x 100 < m x b for positive b; a zero divisor never divides.
    auto ratioBelow = [mismatch](std::int64_t a, std::int64_t b) {
        if (b == 0) return false;
        return a * 100 < mismatch * b;
    };
    // Example with mismatch 0x32 (50): deviceRapdu 10 against terminalRapdu 24 gives 1000 < 1200,
    // so bit 0x08 of 95 byte 4 is set. Processing more than accuracy above minTime sets it too.
    if (ratioBelow(deviceRapdu, terminalRapdu) || ratioBelow(terminalRapdu, deviceRapdu) ||
        processing - minTime > accuracy) {
        putBits(database, 0x95, 4, 0x08, 0x08);
    }
    // Whatever the checks found, the low two bits of 95 byte 4 become 10 before reading starts.
    putBits(database, 0x95, 4, 0x02, 0x03);
    s3r1();
}

// Sends the first read after GPO or relay resistance: a GET DATA for the next queued tag when one
// is left, or else the first AFL record. It then queues the data-storage objects, may send DEK,
// and records ODA support or its absence.
void Mcl::s3r1() {
    LX2_DEBUG("s3r1\n");
    Bytes& activeAfl = lists[ACTIVE_AFL];
    const std::string next = GetNextGetDataTagFromList(tagsToReadYet);
    Tag* command = nullptr;
    if (!next.empty()) {
        activeTag = next;
        command = Apdu::MakeGetData(next);
        // nextCmd 0x40 marks GET DATA and 0x00 marks READ RECORD; the next state is chosen from
        // it.
        nextCmd = 0x40;
    } else if (activeAfl.size() < 4) {
        putSlotBits(database, kSlotDF8115, 1, 0x06, 0xFF);
        s3_invalid_response();
        return;
    } else {
        LX2_DEBUG("S3R1.8\n");
        command = Apdu::MakeReadRecord(activeAfl[1], std::uint8_t(activeAfl[0] >> 3));
        nextCmd = 0x00;
    }
    // The state is set before the command leaves, so its answer finds it.
    setState(nextCmd < 0x40 ? S4_WAIT_EMV_READ_RECORD : S5_WAIT_GET_DATA);
    sendCA(command);

    LX2_DEBUG("S3R1.10\n");
    // With DF8128 bit 0x80 set, 9F5F, 9F7D, 9F7F and 9F6F go to dataToSend when they have values,
    // and 9F54 and 9F37 go without that check.
    if (bitSet(database, 0xDF8128, 0, 0x80)) {
        LX2_DEBUG("S3R1.11\n");
        for (std::uint32_t n : {0x9F5Fu, 0x9F7Du, 0x9F7Fu, 0x9F6Fu}) {
            if (notEmpty(database, n)) addTag(dataToSend, find(database, n));
        }
        addTag(dataToSend, find(database, 0x9F54));
        addTag(dataToSend, find(database, 0x9F37));
        // Example: 9F54 present while 9F7D is empty clears the bit, so the ODA choice below falls
        // to 95 byte 0.
        const bool keep = (notEmpty(database, 0x9F5F) && notEmpty(database, 0x9F7D) && notEmpty(database, 0x9F7F) &&
                           !present(database, 0x9F54)) ||
                          (notEmpty(database, 0x9F7D) && present(database, 0x9F54));
        if (!keep) putBits(database, 0xDF8128, 0, 0x00, 0x80);
    }
    LX2_DEBUG("S3R1.14\n");
    moveKnownTagsToDataToSend();
    LX2_DEBUG("S3R1.15\n");
    if (dekConditionMet()) {
        LX2_DEBUG("SEND DEK FORM SR1.16\n");
        sendDek(true);
    }
    LX2_DEBUG("S3R1.17\n");
    // This reads DF8128 after the test above may have cleared it, so that order decides between
    // the ODA status bit and bit 0x80 of 95 byte 0.
    if (bitSet(database, 0x82, 0, 0x01) && bitSet(database, 0x9F33, 2, 0x08)) {
        LX2_DEBUG("S3R1.19\n");
        odaStatus |= 0x80;
    } else {
        LX2_DEBUG("S3R1.18\n");
        if (bitSet(database, 0xDF8128, 0, 0x80)) {
            odaStatus |= 0x80;
        } else {
            putBits(database, 0x95, 0, 0x80, 0x80);
        }
    }
}
