// Protocol 1 terminal action analysis, GENERATE AC and the decision on the
// card's answer.
#include "kernel_mir/mir.h"

#include "kernel_common/action_analysis.h"
#include "kernel_core/apdu.h"
#include "kernel_core/outcome_offsets.h"

#include "mir_internal.h"

using namespace mir_detail;

namespace {

// GENERATE AC type bytes. The answer check in state_s10_mir looks only at the top two bits. So
// kTcCda (0x50) is treated as a TC request (0x40) and kArqcCda (0x90) as an ARQC request (0x80);
// bit 0x10 is what adds CDA to the request.
constexpr std::uint8_t kAac = 0x00, kTcCda = 0x50, kArqc = 0x80, kArqcCda = 0x90;

// Some TVR bit is also set in the terminal's or the card's action code.
bool matches(TagBase* db, std::uint32_t terminalCode, std::uint32_t cardCode) {
    return tvrHits(valueOf(db, 0x95), valueOf(db, terminalCode), valueOf(db, cardCode));
}

}  // namespace

void Mir::mir_kernel_action_analysis() {
    LX2_DEBUG("KERNEL ACTION ANALYSIS S9a.1\n");
    const bool cdaSupported = bitSet(database, 0x82, 0, 0x01);
    const bool offlineOnly = bitSet(database, 0xDF71, 0, 0x02);
    const bool onlineOnly = bitSet(database, 0xDF71, 0, 0x04);
    // decide sets setTvr(1, 0x80) before sending. The two branches that ask for CDA call mir_genac
    // directly, so only they can leave that bit clear when 82 says CDA is supported.
    auto decide = [this] {
        setTvr(database, 1, 0x80);
        mir_genac();
    };

    // The forced AAC from DF71[1] & 0x20 is tested before 95 is touched and before the issuer
    // codes are given defaults.
    if (bitSet(database, 0xDF71, 1, 0x20)) {
        LX2_DEBUG("S9b.8 (AAC)\n");
        m_ac_type = kAac;
        decide();
        return;
    }
    LX2_DEBUG("S9a.2\n");
    if (!cdaSupported) {
        LX2_DEBUG("S9a.3\n");
        setTvr(database, 1, 0x80);
    }
    LX2_DEBUG("S9a.4\n");
    // Absent card codes get defaults: 9F0D and 9F0F become all ones, so any set TVR bit matches on
    // the card side, and 9F0E becomes all zeros, so it never matches. Example: with no CDA,
    // setTvr(1, 0x80) was just set, so a defaulted 9F0F always matches in the online check.
    if (!present(database, 0x9F0D)) put(database, 0x9F0D, Bytes(5, 0xFF));
    if (!present(database, 0x9F0E)) put(database, 0x9F0E, Bytes(5, 0x00));
    if (!present(database, 0x9F0F)) put(database, 0x9F0F, Bytes(5, 0xFF));
    LX2_DEBUG("S9b.1\n");
    // The denial match comes first: a hit on DF8121 or 9F0E gives AAC whatever the offline and
    // online flags say.
    if (matches(database, 0xDF8121, 0x9F0E)) {
        LX2_DEBUG("S9b.8\n");
        m_ac_type = kAac;
        decide();
        return;
    }
    LX2_DEBUG("S9b.2\n");
    // An online-only terminal tests only the DF8120 and 9F0D pair. With no match it falls through
    // to S9b.6, where it gets TC+CDA when CDA is supported and AAC otherwise.
    if (onlineOnly) {
        LX2_DEBUG("S9b.5\n");
        if (matches(database, 0xDF8120, 0x9F0D)) {
            LX2_DEBUG("S9b.8 (AAC)\n");
            m_ac_type = kAac;
            decide();
            return;
        }
    } else {
        LX2_DEBUG("S9b.3\n");
        if (matches(database, 0xDF8122, 0x9F0F)) {
            LX2_DEBUG("S9b.4\n");
            // An online match from a terminal that is not offline-only asks for a plain ARQC. An
            // offline-only terminal asks for ARQC with CDA when 82 allows it, and AAC otherwise.
            if (!offlineOnly) {
                LX2_DEBUG("S9b.9 (ARQC)\n");
                m_ac_type = kArqc;
                decide();
                return;
            }
            LX2_DEBUG("S9b.13\n");
            if (cdaSupported) {
                LX2_DEBUG("S9b.14 (ARQC+CDA)\n");
                m_ac_type = kArqcCda;
                mir_genac();
                return;
            }
            LX2_DEBUG("S9b.8 (AAC)\n");
            m_ac_type = kAac;
            decide();
            return;
        }
    }
    // With no online match, CDA support alone leads to TC+CDA. Without CDA, offline-only and
    // online-only both give AAC; only a terminal with neither flag asks for ARQC.
    LX2_DEBUG("S9b.6\n");
    if (cdaSupported) {
        LX2_DEBUG("S9b.7 (TC+CDA)\n");
        m_ac_type = kTcCda;
        mir_genac();
        return;
    }
    LX2_DEBUG("S9b.6b\n");
    if (offlineOnly) {
        m_ac_type = kAac;
    } else {
        LX2_DEBUG("S9b.6c\n");
        if (!onlineOnly) LX2_DEBUG("S9b.9 (ARQC)\n");
        m_ac_type = onlineOnly ? kAac : kArqc;
    }
    decide();
}

void Mir::mir_genac() {
    LX2_DEBUG("GAC\n");
    Bytes data;
    // Builds the data from the DOL in 8C. On overlong data, buildDolData has already ended the
    // application, so no command goes out and m_cdol1_related_data keeps its earlier value.
    if (!buildDolData(find(database, 0x8C), data)) return;
    m_cdol1_related_data = data;
    sendCommand(Apdu::MakeGenerateAC(m_ac_type, m_cdol1_related_data), S10_WAIT_GAC);
}

void Mir::state_s10_mir(Tag* signal) {
    // Processing goes on only when cardAnswered returns true; other signals and level 1 errors
    // stay with it and with mir_lrsp.
    if (!cardAnswered(signal, {"S10.STOP", "S10.L1RSP", "S10.1"}, [this](std::uint8_t l1) { mir_lrsp(l1); }, nullptr))
        return;
    const Bytes& rapdu = signal->value;
    // A failed parse stores none of the answer's objects, because parseAndStore stores only on
    // success.
    const bool ok = Apdu::GetSW12(rapdu) == 0x9000 && mir_ParseAndStoreGacResponse(rapdu) == 1;
    LX2_DEBUG("S10.2\n");
    // The answer must carry a non-empty 9F27, plus 9F36 and 9F10, plus 9F26 or 9F4B; any gap ends
    // the application with 0x07.
    if (!ok || !notEmpty(database, 0x9F27) || !present(database, 0x9F36) ||
        !present(database, 0x9F10) || (!present(database, 0x9F26) && !present(database, 0x9F4B))) {
        mir_end_application(0x07);
        return;
    }

    // Only the top two bits are compared. Example: asking with kTcCda (0x50) gives asked 0x40; a
    // 9F27 of 0x80 gives returned 0x80, which is an ARQC answer to a TC request.
    const std::uint8_t asked = m_ac_type & 0xC0;
    const std::uint8_t returned = byteAt(database, 0x9F27, 0) & 0xC0;
    const bool offlineOnly = bitSet(database, 0xDF71, 0, 0x02);
    if (asked == 0x40) {
        LX2_DEBUG("TC. S10.3\n");
        switch (returned) {
        case 0x00:
            LX2_DEBUG("S10.14\n");
            setTvr(database, 1, 0x80);
            mir_decline();
            return;
        case 0x40:
            LX2_DEBUG("S10.4\n");
            LX2_DEBUG("S10.5\n");
            LX2_DEBUG("S10.7\n");
            offlineCdaDecision(false);
            return;
        // An ARQC answer to a TC request: an offline-only terminal still needs the signature
        // check. Otherwise a present 9F4B must verify before going online; a failure sets
        // setTvr(1, 0x04) and declines, and an absent 9F4B goes online without a check.
        case 0x80:
            LX2_DEBUG("S10.6\n");
            if (offlineOnly) {
                LX2_DEBUG("S10.7\n");
                offlineCdaDecision(false);
                return;
            }
            LX2_DEBUG("S10.10\n");
            if (present(database, 0x9F4B)) {
                LX2_DEBUG("S10.11\n");
                if (mir_cda() == 0) {
                    setTvr(database, 1, 0x04);
                    mir_decline();
                    return;
                }
            }
            mir_online_request();
            return;
        default:
            // Returned bits 0xC0 fit none of the cases and end the application with 0x08.
            mir_end_application(0x08);
            return;
        }
    }
    if (asked == 0x00) {
        // An AAC request goes to aacDecision whatever type the card returned.
        aacDecision("AAC. S11.1-2");
        return;
    }
    LX2_DEBUG("ARQC. S11.3-5\n");
    // For an ARQC request, a TC or AAC answer declines.
    if (returned != 0x80) {
        mir_decline();
        return;
    }
    LX2_DEBUG("S11.6\n");
    if (!offlineOnly) {
        mir_online_request();
        return;
    }
    LX2_DEBUG("S11.7\n");
    offlineCdaDecision(true);
}

// An offline approval stands only on a verified signature.
void Mir::offlineCdaDecision(bool afterArqc) {
    m_oda_in_record = 1;
    if (present(database, 0x9F4B)) {
        LX2_DEBUG(afterArqc ? "S11.9\n" : "S10.8\n");
        if (mir_cda() != 0) {
            mir_approve();
            return;
        }
        LX2_DEBUG("S11.9a\n");
        setTvr(database, 1, 0x04);
        mir_decline();
        return;
    }
    LX2_DEBUG(afterArqc ? "S11.7a\n" : "S10.7a\n");
    setOda(database, 2, 0x80);
    setTvr(database, 1, 0x80);
    mir_decline();
}
