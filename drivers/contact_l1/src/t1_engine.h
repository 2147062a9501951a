// The half-duplex block protocol T=1 of ISO 7816-3 for one slot: information
// blocks with chaining both ways, acknowledgement and retransmission, the
// card's S-block requests (IFS, ABORT, WTX, RESYNCH) and resynchronisation.
// The bytes go through a port, so the engine runs the same over a serial
// line, in tests and under the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bkr_emvl1_ct {

constexpr std::size_t kT1BlockMax = 259;     // NAD PCB LEN, 254 INF bytes, two EDC bytes
constexpr std::size_t kT1ResponseMax = 259;  // response data collected for one command

std::uint8_t t1_lrc(const std::uint8_t* data, std::size_t length);
// CRC-16 with the reflected polynomial 8408, initial value FFFF, no final inversion.
std::uint16_t t1_crc(const std::uint8_t* data, std::size_t length);

enum class t1_io { ok, card_left, timeout, failed };

class t1_port {
public:
    virtual t1_io send(const std::uint8_t* data, std::size_t length) = 0;
    // Reads exactly `length` bytes. The first byte of a block is awaited for the
    // block waiting time (times the extension when wtx is above 0), every other
    // byte for the character waiting time.
    virtual t1_io receive(std::uint8_t* into, std::size_t length, bool block_start, int wtx) = 0;

protected:
    ~t1_port() = default;
};

struct t1_state_t {
    enum engine : int { sending = 0, receiving = 1, resynchronising = 2, dead = 3 };
    int state = dead;
    int ns = 0;
    int nr = 0;
    int ifsc = 32;
    int ifsd = 32;
    int wtx = 0;
    int retries = 3;
    bool crc = false;
    bool more = false;       // the last I-block sent had M
    bool ack_chain = false;  // acknowledging the card's chain
};

class t1_engine {
public:
    // Fresh state for a newly started card: sequence numbers 0, the card's
    // block size and error-detection code from its ATR.
    void reset(bool crc, int ifsc);
    // Resets the state, then offers IFSD to the card, at most three times.
    // Answers the length of the card's S(IFS response), or -1 (engine dead).
    int negotiate_ifsd(t1_port& port, std::uint8_t nad, std::uint8_t ifsd, bool crc, int ifsc);
    // Carries one command APDU and collects the response APDU (at most
    // kT1ResponseMax bytes). Answers its length, or -1 (engine dead).
    int transceive(t1_port& port, std::uint8_t nad, const std::uint8_t* command, std::size_t length,
                   std::uint8_t* response, bool card_slot);

    const t1_state_t& state() const { return st_; }
    // The last block exchanged, for diagnostics and tests.
    t1_io last_io() const { return last_io_; }

private:
    // Sends `tx_` and reads one block into `rx_`; answers its length or -1.
    int xcv(t1_port& port);
    std::size_t edc_length() const { return st_.crc ? 2 : 1; }
    bool edc_ok(std::size_t length) const;
    void frame(std::uint8_t pcb, const std::uint8_t* inf, std::size_t length);
    void build_r(int code);
    void build_i(const std::uint8_t* command, std::size_t length);

    t1_state_t st_;
    std::uint8_t nad_ = 0;
    std::uint8_t tx_[kT1BlockMax] = {};
    std::size_t tx_len_ = 0;
    std::uint8_t rx_[kT1BlockMax] = {};
    std::size_t offset_ = 0;   // command bytes acknowledged by the card
    std::size_t chunk_ = 0;    // command bytes in the last I-block
    int last_r_code_ = 0;      // error code of the last block sent when it was an R-block
    t1_io last_io_ = t1_io::ok;
};

}  // namespace bkr_emvl1_ct
