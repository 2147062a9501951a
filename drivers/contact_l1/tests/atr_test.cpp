/*
 * Exercises the ATR path for a contact slot: the byte-by-byte collector that finds where an ATR
 * ends, the parser that builds an ATR_t, the EMV checks for cold and warm resets, the derivation
 * of timings, block sizes, clock factors and PPS, and the PPS request and reply check. The parsed
 * helper requires acceptance and hands its ATR_t to the rule and parameter tests, so a refused
 * sample fails there as well as in its own case.
 */
#include <gtest/gtest.h>

#include <memory>

#include "atr.h"
#include "test_util.h"

using namespace bkr_emvl1_ct;
using cardsim::bytes;
using cardsim::hex;
using testutil::with_tck;

namespace {

// T0 60 announces TB1 and TC1 and no historical bytes, so the ATR is four bytes.
const bytes kBasicT0 = hex("3B 60 00 00");
// TD1 81 chains to T=1; TD2 31 brings TA3 (IFSC FE) and TB3 45 (BWI 4, CWI 5); EB is the TCK.
const bytes kBasicT1 = hex("3B E0 00 00 81 31 FE 45 EB");

ATR_t parsed(const bytes& b) {
    ATR_t atr;
    // EXPECT rather than ASSERT: a refused sample is still returned and the caller's checks go on.
    EXPECT_EQ(ATR_InitFromArray(atr, b.data(), b.size()), atr_accepted);
    return atr;
}

struct CollectCase {
    const char* what;
    bytes in;
    atr_collector::step want;
    std::size_t count;
};

TEST(AtrCollector, StopsWhereTheIndicatorsSayTheAtrEnds) {
    bytes too_long(40, 0xFF);
    // Every FF byte as TD announces all four following interface bytes, so the indicators never
    // end and the collector must stop itself at 33.
    too_long[0] = 0x3B;
    const CollectCase cases[] = {
        {"basic T=0", kBasicT0, atr_collector::step::done, 4},
        {"basic T=1 with TCK", kBasicT1, atr_collector::step::done, 9},
        {"no interface bytes", hex("3B 00"), atr_collector::step::done, 2},
        {"historical bytes", hex("3B 02 11 22"), atr_collector::step::done, 4},
        {"T=0 only: no TCK", hex("3B 80 00"), atr_collector::step::done, 3},
        {"more than 33 bytes", too_long, atr_collector::step::too_long, 33},
        {"cut short", hex("3B 60 00"), atr_collector::step::more, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        atr_collector col;
        // Starts at more, so a case whose bytes run out expects more.
        atr_collector::step st = atr_collector::step::more;
        for (std::uint8_t b : c.in) {
            st = col.push(b);
            // Pushing stops at the first answer other than more, so count shows exactly where the
            // collector stopped.
            if (st != atr_collector::step::more) break;
        }
        EXPECT_EQ(st, c.want);
        EXPECT_EQ(col.count(), c.count);
    }
}

struct RuleCase {
    const char* what;
    bytes atr;
    int cold;
    int warm;
};

// Each case gives the answer after a cold reset and after a warm one; only a missing or non-zero
// TB1 separates them.
TEST(AtrRules, CardSlotAcceptsOnlyEmvAtrs) {
    const RuleCase cases[] = {
        {"basic T=0", kBasicT0, atr_accepted, atr_accepted},
        {"basic T=1", kBasicT1, atr_accepted, atr_accepted},
        {"TB1 missing: warm only", hex("3B 00"), atr_emv_breach, atr_accepted},
        {"TB1 not 00", hex("3B 20 01"), atr_emv_breach, atr_accepted},
        {"TA1 11", hex("3B 70 11 00 00"), atr_accepted, atr_accepted},
        {"TA1 18", hex("3B 70 18 00 00"), atr_emv_breach, atr_emv_breach},
        {"TB2 present", hex("3B E0 00 00 20 05"), atr_emv_breach, atr_emv_breach},
        {"TC2 00", hex("3B E0 00 00 40 00"), atr_emv_breach, atr_emv_breach},
        {"TC2 01", hex("3B E0 00 00 40 01"), atr_accepted, atr_accepted},
        {"TA2 specific mode T=0", hex("3B E0 00 00 10 00"), atr_accepted, atr_accepted},
        {"TA2 with bit 10", hex("3B E0 00 00 10 10"), atr_emv_breach, atr_emv_breach},
        // Specific mode must name the protocol TD1 offers first: a card
        // offering only T=0 is never driven in T=1, nor the other way round.
        {"TA2 names T=1, TD1 offers T=0 first", with_tck(hex("3B E0 00 00 90 01 31 FE 45")), atr_emv_breach,
         atr_emv_breach},
        {"TA2 names T=0, TD1 offers only T=1", with_tck(hex("3B E0 00 00 91 00 31 FE 45")), atr_emv_breach,
         atr_emv_breach},
        {"TA2 names T=1, TD1 offers T=1", with_tck(hex("3B E0 00 00 91 01 31 FE 45")), atr_accepted, atr_accepted},
        {"TD1 names T=2", with_tck(hex("3B E0 00 00 02")), atr_emv_breach, atr_emv_breach},
        {"TD2 names T=0", with_tck(hex("3B E0 00 00 81 80 00")), atr_emv_breach, atr_emv_breach},
        {"TD2 names T=14 after T=0", with_tck(hex("3B E0 00 00 80 0E")), atr_accepted, atr_accepted},
        {"TD2 names T=14 after T=1", with_tck(hex("3B E0 00 00 81 0E")), atr_emv_breach, atr_emv_breach},
        {"TA3 0F", with_tck(hex("3B E0 00 00 81 31 0F 45")), atr_emv_breach, atr_emv_breach},
        {"TA3 FF", with_tck(hex("3B E0 00 00 81 31 FF 45")), atr_emv_breach, atr_emv_breach},
        {"T=1 without TB3", with_tck(hex("3B E0 00 00 81 11 FE")), atr_emv_breach, atr_emv_breach},
        {"TB3 BWI 5", with_tck(hex("3B E0 00 00 81 31 FE 55")), atr_emv_breach, atr_emv_breach},
        {"TB3 CWI 6", with_tck(hex("3B E0 00 00 81 31 FE 46")), atr_emv_breach, atr_emv_breach},
        {"CWI 1 with N 01", with_tck(hex("3B E0 00 01 81 31 FE 41")), atr_emv_breach, atr_emv_breach},
        {"CWI 1 with N 00", with_tck(hex("3B E0 00 00 81 31 FE 41")), atr_accepted, atr_accepted},
        {"CWI 1 with N FF", with_tck(hex("3B E0 00 FF 81 31 FE 41")), atr_accepted, atr_accepted},
        {"TC3 01", with_tck(hex("3B E0 00 00 81 71 FE 45 01")), atr_emv_breach, atr_emv_breach},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ATR_t atr = parsed(c.atr);
        EXPECT_EQ(ATR_CheckIntegrity(atr, true), c.cold);
        EXPECT_EQ(ATR_CheckIntegrity(atr, false), c.warm);
    }
}

TEST(AtrParse, RefusesMalformedAtrs) {
    bytes bad_tck = kBasicT1;
    // Flipping the lowest bit breaks the XOR check over T0 through TCK.
    bad_tck.back() ^= 0x01;
    bytes seven_levels = hex("3B 80 80 80 80 80 80 80 00");
    // In order: no T0, a historical byte announced but missing, a cut ATR, a wrong TCK, T=1
    // offered without any TCK, and a TD chain reaching a seventh level.
    const bytes cases[] = {hex("3B"), hex("3B 61 00 00"), hex("3B 60 00"), bad_tck,
                           hex("3B E0 00 00 81 31 FE 45"), seven_levels};
    for (const auto& b : cases) {
        SCOPED_TRACE(cardsim::to_hex(b));
        ATR_t atr;
        EXPECT_EQ(ATR_InitFromArray(atr, b.data(), b.size()), atr_malformed);
    }
    // Bytes after the end are ignored.
    bytes trailing = kBasicT0;
    trailing.push_back(0x55);
    // The 55 after the fourth byte is not counted.
    EXPECT_EQ(parsed(trailing).length, 4u);
}

// Exact-size copies let the sanitizer catch any read past the end.
TEST(AtrParse, RefusesEveryPrefix) {
    for (std::size_t n = 0; n < kBasicT1.size(); ++n) {
        // A zero-size request gets one byte only so the pointer is valid; the call itself passes
        // null with length zero, which must also be refused.
        auto exact = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
        std::copy_n(kBasicT1.begin(), n, exact.get());
        ATR_t atr;
        EXPECT_EQ(ATR_InitFromArray(atr, n == 0 ? nullptr : exact.get(), n), atr_malformed) << "prefix " << n;
    }
}

TEST(AtrParse, ReadsLevelsAndHistoricalBytes) {
    // T0 E2 says two historical bytes; TD1 and TD2 lead to a third level, hence pn 3.
    const ATR_t atr = parsed(with_tck(hex("3B E2 00 00 81 31 FE 45 AA BB")));
    EXPECT_EQ(atr.pn, 3);
    EXPECT_TRUE(atr.at(3, ATR_t::TA).present);
    EXPECT_EQ(atr.at(3, ATR_t::TB).value, 0x45);
    EXPECT_EQ(atr.hbn, 2u);
    EXPECT_EQ(atr.hb[1], 0xBB);
    EXPECT_TRUE(atr.TCK.present);
    EXPECT_EQ(ATR_GetDefaultProtocol(atr), 1);
    // TD1 10 offers T=0 first, but TA2 01 sets specific mode with T=1, and that wins.
    EXPECT_EQ(ATR_GetDefaultProtocol(parsed(hex("3B E0 00 00 10 01"))), 1);  // TA2 names T=1
    EXPECT_EQ(ATR_GetDefaultProtocol(parsed(kBasicT0)), 0);
}

TEST(AtrParams, DerivesTimingsAndBlockSizes) {
    const protocol_params basic = derive_params(parsed(kBasicT1), 1, true, edc_crc);
    // CWT is 2^CWI + 11 etu: 2^5 + 11 = 43.
    EXPECT_EQ(basic.cwt, 43u);
    // 2^BWI x 960 + 11 etu at the basic rate: 16 x 960 + 11 = 15371.
    EXPECT_EQ(basic.bwt, 15371u);
    EXPECT_EQ(basic.ifsc, 0xFE);
    EXPECT_EQ(basic.edc, edc_lrc);
    // WWT is 960 x Di x WI + 480 x Di with WI 10 when TC2 is absent: 9600 + 480.
    EXPECT_EQ(basic.wwt, 10080u);

    // TD2 00 ends the chain with no TB3 or TA3, so defaults apply: CWI 13 gives 8203, BWI 4 gives
    // 15371, IFSC 32.
    const protocol_params no_tb3 = derive_params(parsed(with_tck(hex("3B 80 81 00"))), 1, false, edc_crc);
    EXPECT_EQ(no_tb3.cwt, 8203u);
    EXPECT_EQ(no_tb3.bwt, 15371u);
    EXPECT_EQ(no_tb3.ifsc, 32);
    EXPECT_EQ(no_tb3.edc, edc_lrc);
    // BWT counts in the card's own etu: at Fi 372 and Di 4 the same wait is
    // four times as many of them (2^4 x 357,120 / 93 + 11).
    const protocol_params fast = derive_params(parsed(with_tck(hex("3B 90 13 01"))), 1, false, edc_crc);
    EXPECT_EQ(fast.di, 4);
    EXPECT_EQ(fast.cwt, 8203u);
    EXPECT_EQ(fast.bwt, 61451u);

    const ATR_t crc = parsed(with_tck(hex("3B E0 00 00 81 71 FE 45 01")));
    // TC3 01 asks for CRC whatever was chosen before.
    EXPECT_EQ(derive_params(crc, 1, false, edc_lrc).edc, edc_crc);
    const ATR_t other = parsed(with_tck(hex("3B E0 00 00 81 71 FE 45 07")));
    EXPECT_EQ(derive_params(other, 1, false, edc_crc).edc, edc_crc);  // keeps the previous choice
    EXPECT_EQ(derive_params(other, 1, false, edc_lrc).edc, edc_lrc);

    // T=0 with TC2 01: WI 1 gives 960 + 480 = 1440.
    EXPECT_EQ(derive_params(parsed(hex("3B E0 00 00 40 01")), 0, true, edc_crc).wwt, 1440u);
    EXPECT_EQ(etu_to_us(10080, 372, 1), 1050000u);
    // A zero third argument gives zero microseconds for any etu count.
    EXPECT_EQ(etu_to_us(10, 372, 0), 0u);
}

struct FactorCase {
    const char* what;
    bytes atr;
    bool card_slot;
    int fi;
    int di;
    bool pps;
    // For Di 4: 38400 + 1920 = 40320.
    std::uint32_t wwt;  // 960 x Di x WI + 480 x Di etu, WI 10
};

TEST(AtrParams, ChoosesFactorsAndPps) {
    // A SAM with a usable TA1 negotiates PPS; a reserved Di falls back to 1 with no PPS; the card
    // slot stays at the default rate unless TA2 sets specific mode; specific mode uses TA1 with no
    // PPS.
    const FactorCase cases[] = {
        {"SAM TA1 13: PPS", hex("3B 10 13"), false, 372, 4, true, 40320},
        {"SAM TA1 1A: reserved Di", hex("3B 10 1A"), false, 372, 1, false, 10080},
        {"SAM TA1 96", hex("3B 10 96"), false, 512, 32, true, 322560},
        {"SAM TA1 13 in specific mode", hex("3B 90 13 10 00"), false, 372, 4, false, 40320},
        {"card TA1 13: default rate", hex("3B 70 13 00 00"), true, 372, 1, false, 10080},
        {"card TA1 13 in specific mode", hex("3B F0 13 00 00 10 00"), true, 372, 4, false, 40320},
        {"no TA1", kBasicT0, false, 372, 1, false, 10080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ATR_t atr = parsed(c.atr);
        const protocol_params p = derive_params(atr, ATR_GetDefaultProtocol(atr), c.card_slot, edc_crc);
        EXPECT_EQ(p.fi, c.fi);
        EXPECT_EQ(p.di, c.di);
        EXPECT_EQ(p.pps, c.pps);
        EXPECT_EQ(p.wwt, c.wwt);
    }
}

TEST(Pps, BuildsTheRequestAndChecksTheReply) {
    std::uint8_t req[4];
    // PPS0 10 says PPS1 follows and T=0 is asked for; the last byte is FF ^ 10 ^ 13.
    pps_request(0, 0x13, req);
    EXPECT_EQ(bytes(req, req + 4), hex("FF 10 13 FC"));
    // Accepted: the exact echo, or a reply without PPS1. Refused: an added PPS2, another protocol,
    // another PPS1, a wrong check byte, or a first byte other than FF.
    const std::pair<bytes, bool> replies[] = {
        {hex("FF 10 13 FC"), true}, {hex("FF 00 13 EC"), true}, {hex("FF 30 13 DC"), false},
        {hex("FF 11 13 FD"), false}, {hex("FF 10 12 FD"), false}, {hex("FF 10 13 FD"), false},
        {hex("FE 10 13 FD"), false},
    };
    for (const auto& r : replies) {
        SCOPED_TRACE(cardsim::to_hex(r.first));
        EXPECT_EQ(pps_reply_ok(r.first.data(), 0, 0x13), r.second);
    }
}

}  // namespace
