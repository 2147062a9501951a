// Answer to reset: collecting its bytes off the line, parsing it, checking it
// against the EMV rules and deriving the transmission parameters. Pure byte
// logic: no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bkr_emvl1_ct {

constexpr std::size_t kAtrMax = 33;
constexpr std::uint32_t kCardClockHz = 3571200;

enum atr_result : int {
    atr_accepted = 0,
    atr_emv_breach = 8,  // breaks an EMV rule (card slot only)
    atr_malformed = 9,   // or a protocol other than T=0 and T=1
    atr_pps_failed = 10,
};

struct ATR_t {
    struct byte_t {
        std::uint8_t value = 0;
        bool present = false;
    };
    enum { TA = 0, TB = 1, TC = 2, TD = 3 };
    static constexpr int kLevels = 7;

    std::size_t length = 0;
    std::uint8_t TS = 0;
    std::uint8_t T0 = 0;
    byte_t ib[kLevels][4];  // ib[0] is level 1: TA1 TB1 TC1 TD1
    int pn = 0;             // number of levels
    byte_t TCK;
    std::uint8_t hb[15] = {};
    std::size_t hbn = 0;

    const byte_t& at(int level, int which) const { return ib[level - 1][which]; }
};

// Builds the record; atr_accepted or atr_malformed. Bytes past the computed
// end are ignored.
int ATR_InitFromArray(ATR_t& atr, const std::uint8_t* bytes, std::size_t length);
// EMV rules of the card slot; atr_accepted or atr_emv_breach. TB1 is required
// on the cold ATR only.
int ATR_CheckIntegrity(const ATR_t& atr, bool cold);
// Protocol of TD1, or of TA2's low nibble when TA2 is present; 0 without TD.
int ATR_GetDefaultProtocol(const ATR_t& atr);

// Counts what is still expected while the ATR arrives byte by byte.
class atr_collector {
public:
    enum class step { more, done, too_long };
    step push(std::uint8_t b);
    const std::uint8_t* bytes() const { return bytes_; }
    std::size_t count() const { return count_; }

private:
    void indicator(std::uint8_t b, bool t0);

    std::uint8_t bytes_[kAtrMax] = {};
    std::size_t count_ = 0;
    int expected_ = 0;
    int countdown_ = 0;
    bool tck_ = false;
};

enum edc_kind : int { edc_lrc = 0, edc_crc = 1 };

// What the ATR asks of the line after activation.
struct protocol_params {
    int protocol = 0;
    int fi = 372;
    int di = 1;
    bool pps = false;
    std::uint8_t pps1 = 0;
    int n = 0;                // extra guard time (TC1)
    int wi = 10;              // waiting-time integer (TC2)
    std::uint32_t wwt = 0;    // work waiting time, etu
    int edc = edc_crc;        // T=1
    int ifsc = 32;
    int cwi = 13;
    int bwi = 4;
    std::uint32_t cwt = 0;    // etu
    std::uint32_t bwt = 0;    // etu
};

int fi_from_ta1(std::uint8_t ta1);
int di_from_ta1(std::uint8_t ta1);
// Time in microseconds of a number of etu at Fi/Di; 0 when Di is 0.
std::uint64_t etu_to_us(std::uint64_t etu, int fi, int di);
// Protocol, factors, PPS need and timings; previous_edc stays when TC3 holds
// neither 00 nor 01.
protocol_params derive_params(const ATR_t& atr, int protocol, bool card_slot, int previous_edc);

// PPSS PPS0 PPS1 PCK for the protocol and TA1.
void pps_request(int protocol, std::uint8_t pps1, std::uint8_t out[4]);
bool pps_reply_ok(const std::uint8_t reply[4], int protocol, std::uint8_t pps1);

}  // namespace bkr_emvl1_ct
