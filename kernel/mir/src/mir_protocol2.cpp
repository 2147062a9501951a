// Protocol 2: PERFORM TRANSACTION and COMPLETE TRANSACTION answers, record
// reading, restrictions into DF74, cardholder verification from the card's
// requirements and the decision on the card's cryptogram.
#include "kernel_mir/mir.h"

#include "kernel_core/apdu.h"
#include "kernel_core/outcome_offsets.h"

#include "mir_internal.h"
#include "mir_restrictions.h"

using namespace mir_detail;

// The card's cryptogram after PERFORM or COMPLETE TRANSACTION: a declined
// purchase ends here, anything else reads the records.
void Mir::cryptogramTypeDecision() {
    LX2_DEBUG("B3.6\n");
    // No cryptogram type: nothing to decide on.
    if (!notEmpty(database, 0x9F27)) {
        mir_end_application(0x05);
        return;
    }
    if ((byteAt(database, 0x9F27, 0) & 0xC0) != 0x00) {
        mir2_begin_read_record();
        return;
    }
    aacDecision("AAC. B3.6");
}

void Mir::state_b3_mir(Tag* signal) {
    if (!cardAnswered(signal, {"B3.STOP", "B3.1", "B3.1a"}, [this](std::uint8_t) { mir_perform_transaction_recovery(); },
                      [this] { mir_end_application(0x12); }))
        return;
    // This parser keeps the signed answer data for CDA. In protocol 2 they are replaced only when
    // the answer holds 9F4B.
    const int parsed = mir_ParseAndStorePtResponse(signal->value);
    LX2_DEBUG("B3.2 p = %d\n", parsed);
    if (parsed != 1) {
        mir_end_application(0x05);
        return;
    }
    if (present(database, 0x9F26)) {
        cryptogramTypeDecision();
        return;
    }
    LX2_DEBUG("B3.3\n");
    // Without 9F26 the card is sent COMPLETE TRANSACTION with no data, and its answer goes to
    // WAIT_COMPLETE_EMPTY.
    sendCommand(Apdu::MakeCompleteTransaction(Bytes{}), WAIT_COMPLETE_EMPTY);
}

void Mir::state_waitctempty_mir(Tag* signal) {
    if (!cardAnswered(signal, {nullptr, "B3.4", "B3.4a"}, [this](std::uint8_t) { mir_complete_transaction_recovery(); },
                      [this] { mir_end_application(0x22); }))
        return;
    LX2_DEBUG("B3.5\n");
    // The second answer must parse and must supply 9F26 as well; otherwise the application ends
    // with 0x05.
    if (mir_ParseAndStorePtResponse(signal->value) != 1 || !present(database, 0x9F26)) {
        mir_end_application(0x05);
        return;
    }
    cryptogramTypeDecision();
}

void Mir::mir2_begin_read_record() {
    Tag* afl = find(database, 0x94);
    // An absent 94 gives an empty AFL; the scan then finds no entry and the flow goes straight to
    // mir2_read_complete.
    lists[ACTIVE_AFL] = afl != nullptr ? afl->value : Bytes{};
    LX2_DEBUG("BEGIN READ RECORDS AFL = %d\n", int(lists[ACTIVE_AFL].size()));
    LX2_DEBUG_HEX("AAFL: ", lists[ACTIVE_AFL].data(), unsigned(lists[ACTIVE_AFL].size()));
    readFirstRecord(true);
}

void Mir::state_rr_mir(Tag* signal) {
    if (!cardAnswered(signal, {"B3c.STOP", nullptr, nullptr}, [this](std::uint8_t) { read_record_recovery(); },
                      [this] { mir_end_application(); }))
        return;
    readRecordAnswer(signal, true);
}

void Mir::mir2_read_complete() {
    LX2_DEBUG("B3c.10\n");
    const bool track2 = present(database, 0x57), expiry = present(database, 0x5F24);
    LX2_DEBUG("B3c.10x t2=%d aex=%d\n", int(track2), int(expiry));
    // compare_pan passes when 5A is absent, so 57 and 5F24 are the objects actually required. A
    // missing 5A is then built from 57.
    if (compare_pan(find(database, 0x5A), find(database, 0x57)) == 1 && track2 && expiry) {
        mir_CheckPan();
        mir2_processing_restrictions();
        return;
    }
    mir_end_application(0x05);
}

void Mir::mir2_processing_restrictions() {
    LX2_DEBUG("PROCESSING RESTRICTIONS. B8.1\n");
    // The version check runs only when both 9F09 and DF70 are present; a difference sets DF74[0] &
    // 0x80.
    if (present(database, 0x9F09) && present(database, 0xDF70)) {
        LX2_DEBUG("S8.9\n");
        if (versionsDiffer(database)) {
            LX2_DEBUG("DIFFERENT VERSIONS\n");
            setBits(database, 0xDF74, 0, 0x80);
        }
    }
    LX2_DEBUG("B8.3\n");
    if (expired(database)) setBits(database, 0xDF74, 0, 0x40);
    LX2_DEBUG("B8.4a\n");
    // An invalid effective date ends the application with 0x05; a date not yet reached sets
    // DF74[0] & 0x20, which later stops an offline approval.
    switch (effectiveDate(database)) {
    case Effective::Invalid:
        mir_end_application(0x05);
        return;
    case Effective::NotYet:
        LX2_DEBUG("B8.5\n");
        LX2_DEBUG("B8.6\n");
        setBits(database, 0xDF74, 0, 0x20);
        break;
    case Effective::Yes:
        break;
    }
    LX2_DEBUG("B8.7\n");
    if (!serviceAllowed(database)) setBits(database, 0xDF74, 0, 0x10);
    LX2_DEBUG("B8.9\n");
    // Only the service bit 0x10 declines here. Bits 0x40 and 0x20 are read later in
    // mir2_kernel_action_analysis, and this file never reads 0x80.
    if (bitSet(database, 0xDF74, 0, 0x10)) {
        mir_decline();
        return;
    }
    mir2_cardholder_verification();
}

void Mir::mir2_cardholder_verification() {
    LX2_DEBUG("CARDHOLDER VERIFICATION. B5.1\n");
    // decide writes the three-byte 9F34 and the CVM code, then runs the action analysis. A third
    // 9F34 byte of 0x01 is what mir2_kernel_action_analysis reads as a failed CVM.
    auto decide = [this](Bytes results, std::uint8_t code) {
        put(database, 0x9F34, results);
        setCvmCode(database, code);
        mir2_kernel_action_analysis();
    };
    auto card = [this](std::size_t byte, std::uint8_t mask) { return bitSet(database, 0x9F71, byte, mask); };
    auto terminal = [this](std::size_t byte, std::uint8_t mask) { return bitSet(database, 0xDF71, byte, mask); };
    const bool onlinePin = terminal(0, 0x80), signature = terminal(0, 0x40);

    if (card(0, 0x01)) {
        LX2_DEBUG("B5.1a\n");
        if (terminal(0, 0x20)) LX2_DEBUG("B5.1b\n");
        // When the card sets 9F71[0] & 0x01, this branch takes code 0x20 only when the terminal
        // sets DF71[0] & 0x20 and the card does not ask for 0x80; otherwise it falls through to
        // the checks below.
        if (terminal(0, 0x20) && !card(0, 0x80)) {
            LX2_DEBUG("B5.2\n");
            decide({0x20, 0x00, 0x02}, 0x20);
            return;
        }
    } else {
        LX2_DEBUG("B5.3\n");
        const bool secondPresentation = bitSet(database, 0xDF70, 4, 0x40);
        if (secondPresentation) LX2_DEBUG("B5.4\n");
        // A second presentation writes 9F34 and the code but skips the action analysis;
        // mir_two_presentations continues instead.
        if (secondPresentation && card(0, 0x02)) {
            LX2_DEBUG("B5.6\n");
            put(database, 0x9F34, Bytes{0x20, 0x00, 0x01});
            setCvmCode(database, 0x01);
            mir_two_presentations();
            return;
        }
    }
    // DF71[0] & 0x01 forces online PIN whatever the card asks, and sets DF74[0] & 0x04, which
    // later stops an offline approval.
    if (terminal(0, 0x01)) {
        LX2_DEBUG("B5.16\n");
        setBits(database, 0xDF74, 0, 0x04);
        decide({0x02, 0x00, 0x00}, 0x02);
        return;
    }
    LX2_DEBUG("B5.5\n");
    // Without a CVM required limit the amount never stays below it.
    const bool belowLimit = present(database, 0xDF52) &&
                            numberOf(database, 0x9F02) <= numberOf(database, 0xDF52);
    // This branch runs below the limit, or when DF71[1] & 0x40 is clear. Card bit 0x20 then gives
    // 0x1F, and a card asking for neither 0x80 nor 0x40 gives 0x3F with success; anything else
    // goes on to B5.11.
    if (!terminal(1, 0x40) || belowLimit) {
        LX2_DEBUG("B5.10\n");
        if (card(0, 0x20)) {
            LX2_DEBUG("B5.13\n");
            decide({0x1F, 0x00, 0x02}, 0x1F);
            return;
        }
        LX2_DEBUG("B5.12\n");
        if (!card(0, 0x80) && !card(0, 0x40)) {
            LX2_DEBUG("B5.9\n");
            decide({0x3F, 0x00, 0x00}, 0x3F);
            return;
        }
    }
    LX2_DEBUG("B5.11\n");
    bool trySignature;
    // A card asking for 0x80 gets online PIN when the terminal has it. Otherwise, when 9F71[1] &
    // 0x02 is clear the CVM fails at once; when it is set, signature is tried.
    if (card(0, 0x80)) {
        LX2_DEBUG("B5.14\n");
        if (onlinePin) {
            LX2_DEBUG("B5.16\n");
            setBits(database, 0xDF74, 0, 0x04);
            decide({0x02, 0x00, 0x00}, 0x02);
            return;
        }
        LX2_DEBUG("B5.17\n");
        if (!card(1, 0x02)) {
            LX2_DEBUG("B5.17a\n");
            setBits(database, 0xDF74, 0, 0x08);
            decide({0x02, 0x00, 0x01}, 0x01);
            return;
        }
        trySignature = true;
    } else {
        LX2_DEBUG("B5.15\n");
        trySignature = card(0, 0x40);
    }
    if (trySignature) {
        LX2_DEBUG("B5.18\n");
        if (signature) {
            LX2_DEBUG("B5.20\n");
            decide({0x1E, 0x00, 0x00}, 0x1E);
            return;
        }
    }
    LX2_DEBUG("B5.19\n");
    // The fallback records a failed CVM (third byte 0x01) and sets DF74[0] & 0x08.
    setBits(database, 0xDF74, 0, 0x08);
    decide({0x3F, 0x00, 0x01}, 0x01);
}

void Mir::mir2_kernel_action_analysis() {
    LX2_DEBUG("KERNEL ACTION ANALYSIS B9.1\n");
    // The cryptogram type comes from the top two bits of 9F27; an empty 9F27 ends the application
    // with 0x05.
    if (!notEmpty(database, 0x9F27)) {
        mir_end_application(0x05);
        return;
    }
    const std::uint8_t cid = byteAt(database, 0x9F27, 0) & 0xC0;
    const bool offlineOnly = bitSet(database, 0xDF71, 0, 0x02);
    const bool onlineOnly = bitSet(database, 0xDF71, 0, 0x04);
    const bool cvmFailed = byteAt(database, 0x9F34, 2) == 0x01;
    LX2_DEBUG("B9.1\n");
    switch (cid) {
    case 0x00:
        aacDecision("AAC. S11.1-2");
        return;
    case 0x80:
        LX2_DEBUG("B9.2\n");
        LX2_DEBUG("B9.4\n");
        // For an ARQC, online-only declines and a terminal with neither flag goes online.
        // Offline-only approves only when 9F71[1] & 0x20 is clear, the CVM did not fail and
        // mir2_cda returns nonzero.
        if (onlineOnly) {
            mir_decline();
            return;
        }
        LX2_DEBUG("B9.5\n");
        if (!offlineOnly) {
            mir_online_request();
            return;
        }
        LX2_DEBUG("B9.6\n");
        if (!bitSet(database, 0x9F71, 1, 0x20)) {
            LX2_DEBUG("B9.7\n");
            if (!cvmFailed && mir2_cda() != 0) {
                mir_approve();
                return;
            }
        }
        mir_decline();
        return;
    case 0x40: {
        LX2_DEBUG("B10.1\n");
        LX2_DEBUG("B10.2\n");
        // For a TC, DF71[1] & 0x80 or DF71[0] & 0x01 declines at once. An offline approval also
        // needs DF74 free of 0x20, 0x04 and 0x40, a nonzero DF8161[0], a CVM that did not fail and
        // a passing CDA.
        if (bitSet(database, 0xDF71, 1, 0x80)) {
            mir_decline();
            return;
        }
        LX2_DEBUG("B10.3\n");
        if (bitSet(database, 0xDF71, 0, 0x01)) {
            mir_decline();
            return;
        }
        LX2_DEBUG("B10.3a\n");
        if (!bitSet(database, 0xDF74, 0, 0x20 | 0x04)) {
            LX2_DEBUG("B10.3b\n");
            if (!bitSet(database, 0xDF74, 0, 0x40)) {
                LX2_DEBUG("B10.3c\n");
                if (byteAt(database, 0xDF8161, 0) != 0) {
                    LX2_DEBUG("B10.4\n");
                    if (!cvmFailed) {
                        LX2_DEBUG("B10.5\n");
                        if (mir2_cda() != 0) {
                            mir_approve();
                            return;
                        }
                        LX2_DEBUG("B10.7\n");
                        // A failed CDA declines unless 9F71[1] & 0x40 is set; in that case it
                        // falls to B10.8 like every other path that missed approval.
                        if (!bitSet(database, 0x9F71, 1, 0x40)) {
                            mir_decline();
                            return;
                        }
                    }
                }
            }
        }
        LX2_DEBUG("B10.8\n");
        if (!offlineOnly && !onlineOnly) {
            mir_online_request();
        } else {
            mir_decline();
        }
        return;
    }
    default:
        // Type bits 0xC0 decline.
        mir_decline();
        return;
    }
}
