// The backend of the built-in terminal's card interface: three slots, each a
// serial port in ISO 7816 mode plus board lines. Activation, ATR and PPS live
// in bkr_scr.cpp, the APDU exchange and T=0 in bkr_scr_t0.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract.h"
#include "atr.h"
#include "board.h"
#include "board_settings.h"
#include "t1_engine.h"

namespace bkr_emvl1_ct {
namespace sys {
namespace hardware {
namespace bkr {

enum slot_error : int {
    err_none = 0,
    err_card_absent = 1,
    err_timeout = 2,
    err_write = 7,
    err_protocol_field = 8,
    err_t0_procedure = 11,
};

constexpr std::size_t kSlotBuffer = 300;

struct slot_t {
    int fd = -1;
    bool card_slot = false;
    int protocol = 0;  // 0 T=0, 1 T=1, 2 during PPS
    std::uint8_t rx[kSlotBuffer] = {};
    std::size_t rx_start = 0;
    std::size_t rx_count = 0;
    std::size_t rx_awaited = 0;
    std::uint8_t tx[kSlotBuffer] = {};
    std::size_t tx_left = 0;
    std::size_t tx_offset = 0;
    std::uint8_t atr[kAtrMax] = {};
    std::size_t atr_length = 0;
    ATR_t atr_record;
    bool active = false;
    int error = err_none;
    int phase = 0;
    int fi = 372;
    int di = 1;
    int n = 0;
    int wi = 10;
    std::uint32_t wwt = 0;
    int ifsc = 32;
    int cwi = 13;
    int bwi = 4;
    int edc = edc_crc;
    std::uint32_t cwt = 0;
    std::uint32_t bwt = 0;
    int wtx = 0;
    int verify = 0;  // plaintext VERIFY: 1 header next, 2 PIN block next
    t1_engine t1;
};

class bkr_scr final : public abstract {
public:
    explicit bkr_scr(const board_settings& settings);
    ~bkr_scr();
    bkr_scr(const bkr_scr&) = delete;
    bkr_scr& operator=(const bkr_scr&) = delete;

    int open_scr(std::uint8_t slot) override;
    int close_scr(std::uint8_t slot) override;
    int start_scr(std::uint8_t slot) override;
    int stop_scr(std::uint8_t slot) override;
    bool probe_scr(std::uint8_t slot) override;
    int apdu(std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
             int* response_length) override;
    int get_atr(std::uint8_t slot, std::uint8_t* buffer, int* length) override;

    hw_revs revision() const { return board_.revision(); }
    const slot_t& slot(std::uint8_t s) const { return slots_[s]; }

    // Byte level, shared by the ATR, PPS, T=0 and T=1.
    static int read_byte_with_timeout(int fd, std::uint64_t timeout_us, std::uint8_t& byte);
    int send_buffer(std::uint8_t slot);
    int receive_buffer(std::uint8_t slot);
    // Reads `count` bytes into `into`, the first within first_us and the
    // others within next_us; records error 1 or 2 on failure.
    int read_exact(std::uint8_t slot, std::uint8_t* into, std::size_t count, std::uint64_t first_us,
                   std::uint64_t next_us);

private:
    friend class slot_port;

    bool present(std::uint8_t slot);
    // True for a SAM of a multiplexed board whose other SAM is started: the
    // two share one supply, which must then stay on.
    bool other_sam_running(std::uint8_t slot) const;
    // The body of start_scr: power-on, ATR (with one warm reset) and parsing.
    int activate(std::uint8_t slot);
    void power_on(std::uint8_t slot, bool keep_supply);
    int fill_atr_buffer(std::uint8_t slot);
    int parse_atr(std::uint8_t slot, bool cold);
    int atr_parse_helper(std::uint8_t slot, int protocol);
    void configure_port(std::uint8_t slot);
    int configure_iso7816(int fd, int protocol, int fi, int di, int n);
    int cmd_xfr_t0(std::uint8_t slot, std::size_t length);
    int cmd_xfr_t1(std::uint8_t slot, std::size_t length, const std::uint8_t* command, std::uint8_t* response);

    board_settings settings_;
    board board_;
    slot_t slots_[3];
};

}  // namespace bkr
}  // namespace hardware
}  // namespace sys
}  // namespace bkr_emvl1_ct
