/*
 * Handles the answer to reset as pure byte logic. atr_collector counts the bytes still due while
 * the ATR arrives, ATR_InitFromArray parses the collected bytes into an ATR_t, and
 * ATR_CheckIntegrity applies the EMV rules to that record. derive_params turns the record into
 * Fi/Di, the PPS decision, EDC and the waiting times, and pps_request and pps_reply_ok build and
 * check the four-byte PPS exchange. No state is shared except the collector's own members.
 */
#include "atr.h"

namespace bkr_emvl1_ct {

namespace {

// Fi clock-rate factors, indexed by the high nibble of TA1; a zero marks a value derive_params
// replaces by 372.
const int kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
// Di factors, indexed by the low nibble of TA1; a zero marks a value derive_params replaces by 1.
const int kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Counts the interface bytes a Y nibble announces. For example, 0x90 sets bits 4 and 7, so it
// announces TA and TD, which is 2 bytes.
int bits(std::uint8_t y) {
    return ((y >> 4) & 1) + ((y >> 5) & 1) + ((y >> 6) & 1) + ((y >> 7) & 1);
}

// First byte of a kind present from level 3 on.
const ATR_t::byte_t* from_level3(const ATR_t& atr, int which) {
    // Searches from level 3 up to pn, so levels the ATR does not have are never read.
    for (int level = 3; level <= atr.pn; ++level)
        if (atr.at(level, which).present) return &atr.at(level, which);
    return nullptr;
}

}  // namespace

// Resets the record first, so a malformed input leaves no stale fields. At each level the bytes
// are read in the order TA, TB, TC, TD, and a present TD supplies the next Y nibble and the
// protocol.
int ATR_InitFromArray(ATR_t& atr, const std::uint8_t* a, std::size_t n) {
    atr = ATR_t{};
    if (a == nullptr || n < 2) return atr_malformed;
    atr.TS = a[0];
    atr.T0 = a[1];
    std::size_t pos = 2;
    std::uint8_t y = a[1] >> 4;
    int last_protocol = 0;
    for (int level = 0;; ++level) {
        for (int k = 0; k < 4; ++k) {
            if (!(y & (1 << k))) continue;
            if (pos >= n) return atr_malformed;
            atr.ib[level][k].value = a[pos++];
            atr.ib[level][k].present = true;
        }
        atr.pn = level + 1;
        if (!(y & 0x08)) break;
        if (level + 1 >= ATR_t::kLevels) return atr_malformed;  // a TD at the last level
        const std::uint8_t td = atr.ib[level][ATR_t::TD].value;
        y = td >> 4;
        last_protocol = td & 0x0F;
    }
    // The historical-byte count comes from T0's low nibble, which is at most 15 and so fits hb.
    atr.hbn = a[1] & 0x0F;
    if (pos + atr.hbn > n) return atr_malformed;
    for (std::size_t i = 0; i < atr.hbn; ++i) atr.hb[i] = a[pos++];
    // A TCK is read only when the last TD named a protocol other than 0. For 3B 80 01 81, TD1 = 01
    // names T=1, and 80 ^ 01 ^ 81 = 0 checks.
    if (last_protocol != 0) {
        if (pos >= n) return atr_malformed;
        atr.TCK.value = a[pos];
        atr.TCK.present = true;
        std::uint8_t x = 0;
        for (std::size_t i = 1; i <= pos; ++i) x ^= a[i];
        if (x != 0) return atr_malformed;
        ++pos;
    }
    // The length stops at the computed end, so any trailing bytes are not counted.
    atr.length = pos;
    return atr_accepted;
}

int ATR_GetDefaultProtocol(const ATR_t& atr) {
    // TA2's low nibble names the protocol of specific mode and takes precedence over TD1.
    if (atr.pn >= 2 && atr.at(2, ATR_t::TA).present) return atr.at(2, ATR_t::TA).value & 0x0F;
    if (atr.at(1, ATR_t::TD).present) return atr.at(1, ATR_t::TD).value & 0x0F;
    return 0;
}

int ATR_CheckIntegrity(const ATR_t& atr, bool cold) {
    // Treats a level beyond pn as absent, so a short ATR never reads an unused level.
    auto present = [&](int level, int k) { return level <= atr.pn && atr.at(level, k).present; };
    auto value = [&](int level, int k) { return atr.at(level, k).value; };
    // Allows only 0x11 to 0x13, which the tables map to Fi 372 with Di 1, 2 or 4.
    if (present(1, ATR_t::TA) && (value(1, ATR_t::TA) < 0x11 || value(1, ATR_t::TA) > 0x13)) return atr_emv_breach;
    // TB1 = 0 is required on a cold reset only; the warm ATR may omit it.
    if (cold && (!present(1, ATR_t::TB) || value(1, ATR_t::TB) != 0)) return atr_emv_breach;
    if (present(2, ATR_t::TB)) return atr_emv_breach;
    if (present(2, ATR_t::TA) && (value(2, ATR_t::TA) & 0x10)) return atr_emv_breach;
    // Specific mode names the protocol the card speaks: it must be the one
    // TD1 offers first, or the terminal would talk a protocol the card does
    // not announce.
    if (present(2, ATR_t::TA) && (value(2, ATR_t::TA) & 0x0F) != (value(1, ATR_t::TD) & 0x0F)) return atr_emv_breach;
    if (present(2, ATR_t::TC) && value(2, ATR_t::TC) == 0) return atr_emv_breach;
    // A mask of 0x0E rejects every TD1 protocol except 0 and 1.
    if (present(1, ATR_t::TD) && (value(1, ATR_t::TD) & 0x0E)) return atr_emv_breach;
    if (present(2, ATR_t::TD)) {
        const int p = value(2, ATR_t::TD) & 0x0F;
        if (p != 1 && p != 14) return atr_emv_breach;
        if (p == 14 && (value(1, ATR_t::TD) & 0x0F) != 0) return atr_emv_breach;
    }
    if (present(3, ATR_t::TA) && (value(3, ATR_t::TA) < 0x10 || value(3, ATR_t::TA) == 0xFF)) return atr_emv_breach;
    if (ATR_GetDefaultProtocol(atr) == 1) {
        // T=1 needs TB3 below 0x50 (BWI at most 4) and CWI at most 5. CWI must also satisfy 2^CWI
        // > N + 1 unless N is 0xFF; for example, N = 31 with CWI 5 fails because 32 ≤ 32.
        if (!present(3, ATR_t::TB) || value(3, ATR_t::TB) >= 0x50) return atr_emv_breach;
        const int cwi = value(3, ATR_t::TB) & 0x0F;
        if (cwi > 5) return atr_emv_breach;
        const int n = present(1, ATR_t::TC) ? value(1, ATR_t::TC) : 0;
        if (n != 0xFF && (1 << cwi) <= n + 1) return atr_emv_breach;
    }
    if (present(3, ATR_t::TC) && value(3, ATR_t::TC) != 0) return atr_emv_breach;
    return atr_accepted;
}

// Adds the bytes that Y announces. When TD is announced, the countdown makes the n-th following
// byte, which is the TD, the next indicator. The first non-T0 indicator that names a protocol
// other than 0 also adds one TCK.
void atr_collector::indicator(std::uint8_t b, bool t0) {
    const int n = bits(b);
    expected_ += n;
    countdown_ = (b & 0x80) ? n : 0;
    if (!t0 && (b & 0x0F) != 0 && !tck_) {
        tck_ = true;
        ++expected_;
    }
}

// For 3B 80 01 81: TS leaves 1 byte expected; T0 adds TD1, leaving 1; 01 ends the countdown and
// adds a TCK; 81 brings the count to 0 and the step is done.
atr_collector::step atr_collector::push(std::uint8_t b) {
    if (count_ >= kAtrMax) return step::too_long;
    if (count_ == 0) {
        expected_ = 2;
        countdown_ = 0;
        tck_ = false;
    }
    bytes_[count_++] = b;
    --expected_;
    if (count_ == 2) {
        expected_ += b & 0x0F;
        indicator(b, true);
    } else if (count_ > 2 && countdown_ > 0 && --countdown_ == 0) {
        indicator(b, false);
    }
    return expected_ > 0 ? step::more : step::done;
}

int fi_from_ta1(std::uint8_t ta1) { return kFi[ta1 >> 4]; }
int di_from_ta1(std::uint8_t ta1) { return kDi[ta1 & 0x0F]; }

// Converts etu × Fi/Di clock cycles at the card clock, truncating. For example, 1 etu at 372/1 is
// 372000000 / 3571200, which gives 104 µs.
std::uint64_t etu_to_us(std::uint64_t etu, int fi, int di) {
    if (di <= 0 || fi <= 0) return 0;
    return etu * static_cast<std::uint64_t>(fi) * 1000000ULL / static_cast<std::uint64_t>(di) / kCardClockHz;
}

protocol_params derive_params(const ATR_t& atr, int protocol, bool card_slot, int previous_edc) {
    protocol_params p;
    p.protocol = protocol;
    const bool ta1 = atr.at(1, ATR_t::TA).present;
    const bool ta2 = atr.pn >= 2 && atr.at(2, ATR_t::TA).present;
    if (ta1) {
        const std::uint8_t v = atr.at(1, ATR_t::TA).value;
        p.fi = fi_from_ta1(v);
        p.di = di_from_ta1(v);
        if (p.fi == 0 || p.di == 0) {
            p.fi = 372;
            p.di = 1;
        }
        // A PPS is asked for when the rate is above 9600. TA1 0x11 gives exactly 9600, so no PPS;
        // 0x13 gives 4 × 3571200 / 372 = 38400, so a PPS.
        if (static_cast<std::uint64_t>(p.di) * kCardClockHz / static_cast<std::uint64_t>(p.fi) > 9600) {
            p.pps = true;
            p.pps1 = v;
        }
    }
    // The card slot never sends a PPS, and without TA2 it keeps 372/1 even when TA1 is present. A
    // SAM with TA2 skips the PPS but keeps TA1's factors.
    if (card_slot) {
        p.pps = false;
        if (!ta2 && ta1) {
            p.fi = 372;
            p.di = 1;
        }
    } else if (ta2) {
        p.pps = false;
    }
    if (protocol == 1) {
        const ATR_t::byte_t* tc = from_level3(atr, ATR_t::TC);
        // An absent TC3 or TC3 = 0 gives LRC, and 1 gives CRC.
        p.edc = tc == nullptr || tc->value == 0 ? edc_lrc : tc->value == 1 ? edc_crc : previous_edc;
        const ATR_t::byte_t* tb = from_level3(atr, ATR_t::TB);
        p.cwi = tb ? (tb->value & 0x0F) : 13;
        p.bwi = tb ? (tb->value >> 4) : 4;
        p.cwt = (1U << p.cwi) + 11;
        // BWT is 960 × 372 × 2^BWI / (Fi/Di) + 11 etu. At 372/1 with BWI 4 this is 15371; CWT with
        // CWI 5 is 43.
        p.bwt = static_cast<std::uint32_t>((1ULL << p.bwi) * 357120ULL / static_cast<std::uint64_t>(p.fi / p.di)) + 11;
        const ATR_t::byte_t* ta = from_level3(atr, ATR_t::TA);
        p.ifsc = ta ? ta->value : 32;
    } else {
        p.edc = previous_edc;
    }
    p.n = atr.at(1, ATR_t::TC).present ? atr.at(1, ATR_t::TC).value : 0;
    p.wi = atr.pn >= 2 && atr.at(2, ATR_t::TC).present ? atr.at(2, ATR_t::TC).value : 10;
    // With the defaults Di 1 and WI 10, this gives 10080 etu.
    p.wwt = static_cast<std::uint32_t>(960 * p.di * p.wi + 480 * p.di);
    return p;
}

// PPS0 bit 0x10 announces PPS1, and PCK makes the four bytes XOR to zero. For protocol 1 and PPS1
// 0x13, the bytes are FF 11 13 FD.
void pps_request(int protocol, std::uint8_t pps1, std::uint8_t out[4]) {
    out[0] = 0xFF;
    out[1] = static_cast<std::uint8_t>(protocol | 0x10);
    out[2] = pps1;
    out[3] = static_cast<std::uint8_t>(out[0] ^ out[1] ^ out[2]);
}

bool pps_reply_ok(const std::uint8_t r[4], int protocol, std::uint8_t pps1) {
    // The card must echo the protocol and PPS1, its PPS0 high nibble may be at most 1, and the
    // reply's own PCK must check.
    return r[0] == 0xFF && (r[1] & 0x0F) == (protocol & 0x0F) && (r[1] >> 4) <= 1 && r[2] == pps1 &&
           r[3] == static_cast<std::uint8_t>(r[0] ^ r[1] ^ r[2]);
}

}  // namespace bkr_emvl1_ct
