// Record reading along the AFL with the static data to be authenticated,
// the data exchange with the terminal after the last record, the choice
// between the qVSDC and the MSD path, the qVSDC steps in order and the data
// record of the qVSDC outcomes.
#include "kernel_common/afl.h"
#include "kernel_common/track2.h"
#include "kernel_core/apdu.h"
#include "kernel_visa/qvsdc.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

namespace {

// Each of these tags joins the EMV data record only when it is found and, if DF40 exists, when
// DF40's tag list names it.
const std::uint32_t kEmvRecord[] = {0x9F02, 0x9F03, 0x9F26, 0x82,   0x9F36, 0x5F34, 0x9F7C, 0x9F24, 0x9F6E,
                                    0x9F10, 0x9F39, 0x9F1A, 0xDF17, 0x95,   0x57,   0x5F2A, 0x9A,   0x9F37,
                                    0x9F27, 0x5F24, 0x9F5D, 0x5A,   0x9C,   0x5F20, 0x9F21, 0x9F35};
// Each of these tags joins the record whenever it is found, whatever DF40 lists.
const std::uint32_t kEmvRecordAlways[] = {0x9F66, 0x84, 0x9B, 0x9F41, 0x9F34, 0x8A, 0x9F1C, 0x9F16};

}  // namespace

// Handles one READ RECORD answer per call. A status other than 9000 ends with error 0x03 carrying
// the SW. Records from SFI 1 to 10 must be a 70 template that parses. Above SFI 10 a record is not
// parsed but may still enter the static data. The next record is read until the AFL is used up.
void Qvsdc::k3state4(Tag* signal) {
    LX2_DEBUG("k3state4\n");
    if (signal->TagOf(tagname::L1RSP)) {
        k3lrsp(signal);
        return;
    }
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("SR4.8\n");
        endOnStop();
        return;
    }
    if (!signal->TagOf(tagname::RA)) return;
    const Bytes& r = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(r);
    if (sw != 0x9000) {
        k3end_with_error(0x03, sw);
        return;
    }
    kernel_common::AflWalk afl(lists[ACTIVE_AFL]);
    // With no AFL entry left, the answer is dropped and the state is not changed.
    if (afl.empty()) return;  // no record was asked for
    LX2_DEBUG("S4-1\n");
    // The ODA flag and the SFI are read before advance(), because advance() moves the head to the
    // next record or entry.
    const bool forOda = afl.headCountsForOda();
    const int sfi = afl.sfi();
    LX2_DEBUG("S4-2\n");
    const std::size_t before = lists[ACTIVE_AFL].size();
    afl.advance();
    // A change in the list size means advance() moved to a new entry, which is validated here. An
    // invalid entry ends with error 0x06. An ODA record count that does not fit only sets
    // m_oda_failed, so fast DDA later fails while reading goes on.
    if (lists[ACTIVE_AFL].size() != before && !afl.empty()) {
        // A new entry: it must name records; too many to authenticate only
        // fails fast DDA.
        const bool odaFits = afl.headOdaCountFits();
        if (!afl.headValid()) {
            if (!odaFits) m_oda_failed = 1;
            LX2_DEBUG("S4-2-1\n");
            k3end_with_error(0x06);
            return;
        }
        if (!odaFits) {
            LX2_DEBUG("Invalid AFL count 2. FDDA is failed.\n");
            m_oda_failed = 1;
        }
    }
    LX2_DEBUG("S4-3\n");
    LX2_DEBUG("S4-4\n");
    // `n` is the record length without the two status bytes. An empty record fails the 70 check
    // below.
    const std::uint32_t n = std::uint32_t(r.size() - 2);
    if (!afl.empty()) LX2_DEBUG("S4-6 sfi = %d\n", int(afl.sfi()));
    if (sfi <= 10) {
        if (n == 0 || r[0] != 0x70) LX2_DEBUG("Not 0x070\n");
        if (n == 0 || r[0] != 0x70 || !parseAndStoreCardResponse(r)) {
            LX2_DEBUG("failed to parse card response\n");
            k3end_with_error(0x04);
            return;
        }
        LX2_DEBUG("S4-7\n");
    } else {
        LX2_DEBUG("SFL > 10 (%d)\n", sfi);
    }
    // A record the static data cannot take is left out of it.
    if (forOda && kernel_common::appendOdaRecord(lists[STATIC_DATA], sfi, r) && sfi <= 10) LX2_DEBUG("ADD TO SDA 1\n");
    if (afl.empty()) {
        LX2_DEBUG("S4-5\n");
        const Bytes tagList = valueOf(database, 0x9F4A);
        // The AIP joins the static data only when 9F4A is exactly the single tag 82.
        if (tagList == Bytes{0x82} &&
            kernel_common::appendAipForOda(lists[STATIC_DATA], tagList, valueOf(database, 0x82)))
            LX2_DEBUG("ADD TO SDA AIP\n");
        // READ_COMPLETE is set first because k3read_complete may move the state on to WAIT_DET.
        setState(READ_COMPLETE);
        LX2_DEBUG("S4-8\n");
        k3read_complete();
        return;
    }
    readNextRecord();
}

// Sends the terminal every tag named in DF811E that the database holds. A missing 5A is built from
// the PAN digits of 57 when those fit in 10 bytes. Without DF811E, or with nothing to send, it
// goes straight on to k3read_complete2. Otherwise it waits for DET in k3state_dex.
int Qvsdc::k3read_complete() {
    LX2_DEBUG("VDEX.1\n");
    Tag* wanted = find(database, 0xDF811E);
    if (wanted == nullptr) return k3read_complete2();
    LX2_DEBUG("VDEX.2\n");
    std::list<Tag*> toSend;
    for (const std::string& name : Tag::UnpackTagNameList(wanted)) {
        if (Tag* t = database->FindTag(name)) {
            toSend.push_back(t);
        } else if (name == tn(0x5A)) {
            Tag* track2 = find(database, 0x57);
            if (track2 == nullptr) continue;
            LX2_DEBUG("VDEX.4\n");
            // A 57 without PAN digits still answers the request, with an empty 5A.
            const Bytes pan = kernel_common::panPartOfTrack2(track2->value);
            if (pan.size() <= 10) toSend.push_back(Tag::Create(tn(0x5A), pan, true));
        }
    }
    if (toSend.empty()) return k3read_complete2();
    LX2_DEBUG("VDEX.6\n");
    Tag* dek = Tag::Create(tagname::DEK, true);
    dek->Add(Tag::PackTagList(tn(0xFF8104), toSend));
    setState(WAIT_DET);
    sendDEK(dek);
    return 1;
}

// DET and TIMEOUT both lead to k3read_complete2, and STOP ends the application. Any other signal
// is ignored and the kernel keeps waiting.
void Qvsdc::k3state_dex(Tag* signal) {
    LX2_DEBUG("k3state_dex\n");
    if (signal->TagOf(tagname::DET)) {
        LX2_DEBUG("RECEIVE DET IN k3dex\n");
        updateWithDetData(signal);
        LX2_DEBUG("K3DEX.9\n");
        k3read_complete2();
    } else if (signal->TagOf(tagname::TIMEOUT)) {
        // The terminal had no answer for the data sent: go on without one.
        LX2_DEBUG("K3DEX.9\n");
        k3read_complete2();
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("VDEX STOP\n");
        k3stop_application();
    }
}

// Tags that are null, unknown, of source 0x01 or badly formatted are skipped. Every other tag is
// set into the database, replacing any earlier value under its name.
void Qvsdc::updateWithDetData(Tag* det) {
    for (auto& kv : det->children) {
        Tag* t = kv.second;
        if (t == nullptr || !t->IsKnown() || t->SourceIs(0x01) || !t->FormatIsValid()) continue;
        database->SetTag(t);
    }
}

// The PAN of 57 against 5A, digit by digit up to 57's field separator; a
// 5A padded with F may be one digit longer than the PAN in 57.
bool Qvsdc::panMatchesTrack2() {
    const Bytes pan = valueOf(database, 0x5A), track2 = valueOf(database, 0x57);
    const int p = int(pan.size() * 2), t = int(track2.size() * 2);
    // Lengths are counted in digits. A 5A of at most one digit, or one longer than 57, cannot
    // match.
    if (p <= 1 || t < p) return false;
    int i = 0;
    for (;;) {
        // The loop stops at 57's separator, at the end of 5A, or at the first differing digit. For
        // example, a 19-digit PAN in a 10-byte 5A stops at i = 19 on 57's separator and matches
        // because 5A's twentieth digit is 0x0F.
        if (GetNb(track2, i) == 0x0D || i == p || GetNb(track2, i) != GetNb(pan, i)) break;
        // Reaching the end of 57 without finding a separator is a mismatch.
        if (i + 1 >= t) return false;
        ++i;
    }
    if (GetNb(track2, i) != 0x0D) return false;
    return i == p || (i == p - 1 && GetNb(pan, p - 1) == 0x0F);
}

// An online cryptogram (0x80) requests online only. Otherwise, anything except 0x40 outside a
// refund requests a decline, and TTQ byte 2 bit 0x80 adds an online request. For example, type
// 0x00 with that bit set sets both indicators.
void Qvsdc::chooseCryptogramIndicators() {
    const bool refund = valueOf(database, 0x9C) == Bytes{0x20};
    if (m_cryptogram_type == 0x80) {
        LX2_DEBUG("Online Requested by Reader\n");
        m_reader_indicators |= kOnlineRequested;
        return;
    }
    if (m_cryptogram_type != 0x40 && !refund) {
        LX2_DEBUG("Decline Requested by Reader\n");
        m_reader_indicators |= kDeclineRequested;
    }
    if (bitSet(database, 0x9F66, 1, 0x80)) m_reader_indicators |= kOnlineRequested;
}

// Shows message 0x17 with status 0x04 and then chooses the path from TTQ byte 1. 0x80 alone means
// MSD and 0x20 alone means qVSDC. Both or neither defer to AIP byte 2 bit 0x80. For example, TTQ
// 0xA0 goes by the AIP. A missing TTQ or an AIP shorter than 2 bytes ends with error 0x01.
int Qvsdc::k3read_complete2() {
    LX2_DEBUG("S4-9\n");
    slotByte(database, kSlotDF8116, uird::MSG, 0x17);
    slotByte(database, kSlotDF8116, uird::STATUS, 0x04);
    if (Tag* ui = database->Get(kSlotDF8116)) send(1, Tag::CreateMessage(Tag::Clone(ui)));
    LX2_DEBUG("S4-10\n");
    Tag* ttq = find(database, 0x9F66);
    if (ttq == nullptr || ttq->value.empty()) {
        k3end_with_error(0x01);
        return 0;
    }
    const bool ms = (ttq->value[0] & 0x80) != 0, emv = (ttq->value[0] & 0x20) != 0;
    LX2_DEBUG("emv = %d, ms = %d\n", int(emv), int(ms));
    bool msd = ms && !emv;
    if (ms == emv) {
        Tag* aip = find(database, 0x82);
        if (aip == nullptr || aip->value.size() < 2) {
            k3end_with_error(0x01);
            return 0;
        }
        msd = (aip->value[1] & 0x80) != 0;
    }
    if (msd) return k3msd_path();
    return runQvsdcPath() ? 1 : 0;
}

bool Qvsdc::runQvsdcPath() {
    LX2_DEBUG("S3.EMV PATH\n");
    m_path = kPathQvsdc;
    put(database, 0xDF17, {0x08});
    const bool ac = notEmpty(database, 0x9F26), adf = notEmpty(database, 0x4F), atc = notEmpty(database, 0x9F36),
               iad = notEmpty(database, 0x9F10), t2 = notEmpty(database, 0x57);
    LX2_DEBUG("AC = %d, ADF = %d, ATC = %d, IAD = %d, T2 = %d\n", int(ac), int(adf), int(atc), int(iad), int(t2));
    if (!ac || !adf || !atc || !iad || !t2) {
        LX2_DEBUG("S4-11\n");
        k3end_with_error(0x01);
        return false;
    }
    if (present(database, 0x5A) && !panMatchesTrack2()) {
        LX2_DEBUG("PAN mismatch\n");
        k3end_with_error(0x06);
        return false;
    }
    LX2_DEBUG("S4-12\n");
    if (!present(database, 0x9F27)) {
        LX2_DEBUG("S4-13\n");
        const Bytes iadValue = valueOf(database, 0x9F10);
        // The cryptogram type stands in byte 5 of the issuer application data.
        if (iadValue.size() < 5) {
            k3end_with_error(0x06);
            return false;
        }
        // Moves bits 0x30 of the fifth IAD byte into the top two bits. For example, 0x20 becomes
        // 0x80, which chooseCryptogramIndicators takes as an online request.
        put(database, 0x9F27, {std::uint8_t((iadValue[4] << 2) & 0xC0)});
    }
    m_cryptogram_type = std::uint8_t(byteAt(database, 0x9F27, 0) & 0xC0);
    chooseCryptogramIndicators();
    LX2_DEBUG("S4-14\n");
    // The steps run in this order and the first one that returns false ends the path. The results
    // of cardholder verification and offline completion are not checked.
    if (!k3processing_restrictions()) return false;
    LX2_DEBUG("S4-15\n");
    if (!k3offline_auth()) return false;
    LX2_DEBUG("S4-16\n");
    k3cardholder_verification();
    LX2_DEBUG("S4-17\n");
    if (!k3online_processing()) return false;
    LX2_DEBUG("S4-18\n");
    k3offline_completion();
    LX2_DEBUG("S4-19\n");
    return true;
}

// Installs a new FF8105 in its slot. Tags from the first list are filtered by DF40, and tags from
// the second are not. The 9F6E found is cleared in place, so its low nibble of byte 4 stays
// cleared in the database.
Tag* Qvsdc::CreateEMVDataRecordK3() {
    Tag* record = Tag::Create(tn(0xFF8105), true);
    (*database)[kSlotFF8105] = record;
    Tag* allowed = find(database, 0xDF40);
    LX2_DEBUG("ot is present = %d\n", allowed != nullptr ? 1 : 0);
    const std::list<std::string> names = Tag::UnpackTagNameList(allowed);
    if (allowed != nullptr) LX2_DEBUG("OT = %d\n", int(names.size()));
    for (std::uint32_t name : kEmvRecord) {
        Tag* t = find(database, name);
        if (t == nullptr) continue;
        if (allowed != nullptr && !Tag::Exists(names, tn(name))) continue;
        if (name == 0x9F6E && t->value.size() >= 4) t->value[3] &= 0xF0;
        record->Add(t);
    }
    for (std::uint32_t name : kEmvRecordAlways) {
        Tag* t = find(database, name);
        if (name == 0x9F1C) LX2_DEBUG(t != nullptr ? "TID found\n" : "TID not found\n");
        if (t != nullptr) record->Add(t);
    }
    return record;
}
