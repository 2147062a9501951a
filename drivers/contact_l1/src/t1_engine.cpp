/*
 * Runs the T=1 block exchange for one slot. transceive splits a command into I-blocks of at most
 * IFSC bytes and sends each through the port, then answers every block it receives by building the
 * next one in tx_, until the card's last I-block completes the response. frame lays out NAD, PCB,
 * LEN, INF and the LRC or CRC; xcv sends tx_ and reads one block into rx_; edc_ok checks that
 * block. reset or negotiate_ifsd has to run after a start, because any failure or escaping
 * exception leaves the state dead and transceive then answers -1.
 */
#include "t1_engine.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace bkr_emvl1_ct {

namespace {

// Blocks exchanged for one command at most: a card that keeps asking for
// waiting time or sizes cannot hold the caller for ever.
constexpr int kMaxBlocks = 512;
// Tries allowed per block before resynchronising, and resynchronisations allowed per command; the
// latter are restored once the card confirms one.
constexpr int kRetries = 3;
constexpr int kResyncs = 3;

// The card answers with the nibbles of NAD exchanged: a command sent with NAD 12 expects replies
// carrying 21.
std::uint8_t swapped(std::uint8_t nad) { return static_cast<std::uint8_t>((nad << 4) | (nad >> 4)); }

// PCB top bits 10 mark an R-block and 11 an S-block; anything below 80 is an I-block.
bool is_r(std::uint8_t pcb) { return (pcb & 0xC0) == 0x80; }
bool is_s(std::uint8_t pcb) { return (pcb & 0xC0) == 0xC0; }

// A port that throws (a board line that cannot be read) fails the exchange
// like any other fault: the engine stays dead until the next start.
class dead_on_throw {
public:
    // Records the exceptions already in flight, so only one thrown inside the guarded scope marks
    // the engine dead.
    explicit dead_on_throw(t1_state_t& st) : st_(st), pending_(std::uncaught_exceptions()) {}
    ~dead_on_throw() {
        if (std::uncaught_exceptions() > pending_) st_.state = t1_state_t::dead;
    }
    dead_on_throw(const dead_on_throw&) = delete;
    dead_on_throw& operator=(const dead_on_throw&) = delete;

private:
    t1_state_t& st_;
    int pending_;
};

struct crc_table {
    std::uint16_t v[256];
    crc_table() {
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i);
            // Builds the reflected table: each index is shifted right eight times, XORing 8408
            // whenever a one falls out.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0x8408) : (c >> 1);
            v[i] = c;
        }
    }
};

}  // namespace

// An LRC is the XOR of all bytes, so a block with its LRC appended XORs to zero, which edc_ok
// relies on.
std::uint8_t t1_lrc(const std::uint8_t* data, std::size_t length) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < length; ++i) x ^= data[i];
    return x;
}

std::uint16_t t1_crc(const std::uint8_t* data, std::size_t length) {
    // Built once, on the first call.
    static const crc_table table;
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ table.v[(crc ^ data[i]) & 0xFF]);
    return crc;
}

// tx_ holds NAD, PCB, LEN, up to 254 INF bytes and two EDC bytes: 3 + 254 + 2 = 259, which is
// kT1BlockMax.
void t1_engine::frame(std::uint8_t pcb, const std::uint8_t* inf, std::size_t length) {
    tx_[0] = nad_;
    tx_[1] = pcb;
    tx_[2] = static_cast<std::uint8_t>(length);
    if (length > 0) std::memcpy(tx_ + 3, inf, length);
    tx_len_ = 3 + length;
    if (st_.crc) {
        const std::uint16_t c = t1_crc(tx_, tx_len_);
        // The CRC goes high byte first, in the same order edc_ok checks.
        tx_[tx_len_++] = static_cast<std::uint8_t>(c >> 8);
        tx_[tx_len_++] = static_cast<std::uint8_t>(c);
    } else {
        const std::uint8_t l = t1_lrc(tx_, tx_len_);
        tx_[tx_len_++] = l;
    }
    // Sending any I- or S-block ends the repeated error code that build_r keeps.
    if (!is_r(pcb)) last_r_code_ = 0;
}

void t1_engine::build_r(int code) {
    // An error reported once is repeated until a block moves the exchange on.
    const int c = last_r_code_ != 0 ? last_r_code_ : code;
    // R-block PCB is 80 | N(R)<<4 | code; with nr 1 and code 2 this gives 92.
    frame(static_cast<std::uint8_t>(0x80 | (st_.nr << 4) | c), nullptr, 0);
    last_r_code_ = c;
}

void t1_engine::build_i(const std::uint8_t* command, std::size_t length) {
    // With IFSC 32 and a 70-byte command, offset 0 gives a chunk of 32 with M set, and offset 64
    // gives a chunk of 6 with M clear.
    chunk_ = std::min<std::size_t>(static_cast<std::size_t>(st_.ifsc), length - offset_);
    st_.more = offset_ + chunk_ < length;
    // Built afresh from the command, so a retransmission has the right EDC
    // whichever code the card uses.
    frame(static_cast<std::uint8_t>((st_.ns << 6) | (st_.more ? 0x20 : 0)), command + offset_, chunk_);
}

bool t1_engine::edc_ok(std::size_t length) const {
    // Anything shorter than a header plus its EDC is refused before any index is read.
    if (length < 3 + edc_length()) return false;
    if (st_.crc) {
        const std::uint16_t c = t1_crc(rx_, length - 2);
        return rx_[length - 2] == static_cast<std::uint8_t>(c >> 8) && rx_[length - 1] == static_cast<std::uint8_t>(c);
    }
    return t1_lrc(rx_, length) == 0;
}

int t1_engine::xcv(t1_port& port) {
    last_io_ = port.send(tx_, tx_len_);
    if (last_io_ != t1_io::ok) return -1;
    // A waiting time extension covers only this one block: it is read, then cleared before the
    // wait.
    const int wtx = st_.wtx;
    st_.wtx = 0;
    last_io_ = port.receive(rx_, 3, true, wtx);
    if (last_io_ != t1_io::ok) return -1;
    if (rx_[2] == 0xFF) {
        // Longer than any block: let the rest pass so the next block starts clean.
        std::uint8_t b = 0;
        for (std::size_t i = 0; i < kT1BlockMax && port.receive(&b, 1, false, 0) == t1_io::ok; ++i) {
        }
        return 3;
    }
    // With LEN 5 and CRC, 7 more bytes are read and 10 is answered.
    const std::size_t rest = rx_[2] + edc_length();
    last_io_ = port.receive(rx_ + 3, rest, false, 0);
    if (last_io_ != t1_io::ok) return -1;
    return static_cast<int>(3 + rest);
}

void t1_engine::reset(bool crc, int ifsc) {
    st_ = t1_state_t{};
    st_.state = t1_state_t::sending;
    st_.crc = crc;
    // 00 and FF are reserved: a card announcing them gets the default size.
    st_.ifsc = ifsc >= 1 && ifsc <= 254 ? ifsc : 32;
    last_r_code_ = 0;
}

int t1_engine::negotiate_ifsd(t1_port& port, std::uint8_t nad, std::uint8_t ifsd, bool crc, int ifsc) {
    reset(crc, ifsc);
    const dead_on_throw guard(st_);
    nad_ = nad;
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        // S(IFS request) carrying IFSD; a timeout tries again, and any other port fault stops at
        // once.
        frame(0xC1, &ifsd, 1);
        const int n = xcv(port);
        if (n < 0) {
            if (last_io_ == t1_io::timeout) continue;
            break;
        }
        // Accepted only as S(IFS response) from the swapped NAD, with one INF byte echoing the
        // same IFSD and a valid EDC.
        if (static_cast<std::size_t>(n) == edc_length() + 4 && rx_[0] == swapped(nad) && rx_[1] == 0xE1 &&
            rx_[2] == 1 && rx_[3] == ifsd && edc_ok(static_cast<std::size_t>(n))) {
            st_.ifsd = ifsd;
            return n;
        }
    }
    st_.state = t1_state_t::dead;
    return -1;
}

int t1_engine::transceive(t1_port& port, std::uint8_t nad, const std::uint8_t* command, std::size_t length,
                          std::uint8_t* response, bool card_slot) {
    if (command == nullptr || length == 0 || st_.state == t1_state_t::dead) {
        // A failed exchange, this one too, leaves the engine dead.
        st_.state = t1_state_t::dead;
        return -1;
    }
    const dead_on_throw guard(st_);
    nad_ = nad;
    st_.state = t1_state_t::sending;
    st_.retries = kRetries;
    st_.ack_chain = false;
    int resyncs = kResyncs;
    last_r_code_ = 0;
    offset_ = 0;
    std::size_t collected = 0;
    // The first chunk is ready before the loop, which always sends whatever tx_ holds.
    build_i(command, length);

    // Clears both sequence numbers and sends S(RESYNCH request); a retry count of 1 means its next
    // failure uses up another resynchronisation.
    auto resync = [&]() {
        if (resyncs == 0) return false;
        --resyncs;
        st_.ns = 0;
        st_.nr = 0;
        st_.state = t1_state_t::resynchronising;
        st_.more = false;
        frame(0xC0, nullptr, 0);
        st_.retries = 1;
        return true;
    };
    // An R-block reporting `code` while retries remain, else resynchronisation.
    auto error_r = [&](int code) {
        if (st_.retries > 0) {
            build_r(code);
            return true;
        }
        return resync();
    };
    // The same for a block lost or garbled, a malformed R-block and an
    // unexpected S response: while the card's chain is being acknowledged
    // they are answered R(0).
    auto chain_r = [&](int code) { return error_r(st_.ack_chain ? 0 : code); };

    for (int blocks = 0; blocks < kMaxBlocks; ++blocks) {
        // PCB of the block just sent, kept because the branches below rebuild tx_.
        const std::uint8_t sent = tx_[1];
        // Each send uses up a retry; progress restores kRetries.
        --st_.retries;
        const int n = xcv(port);
        bool go_on = true;
        if (n < 0) {
            if (last_io_ == t1_io::card_left)
                go_on = chain_r(1);
            else if (is_s(sent) && (sent & 0x0F) == 2)
                go_on = false;
            else
                go_on = chain_r(2);
        } else if (rx_[2] == 0xFF) {
            go_on = chain_r(2);  // no block is that long: its EDC was never read
        } else if (!edc_ok(static_cast<std::size_t>(n))) {
            go_on = chain_r(1);
        } else if (rx_[0] != swapped(nad)) {
            go_on = chain_r(2);
        } else {
            const std::uint8_t pcb = rx_[1];
            const std::size_t len = rx_[2];
            const std::uint8_t* inf = rx_ + 3;
            if (pcb < 0x80) {
                // The card must not send an I-block while our own chain still has M set.
                if (st_.more) {
                    go_on = error_r(2);
                } else {
                    // The card's first I-block acknowledges our last chunk, so the command offset
                    // advances and N(S) toggles.
                    if (st_.state == t1_state_t::sending) {
                        offset_ += chunk_;
                        chunk_ = 0;
                        st_.ns ^= 1;
                    }
                    st_.state = t1_state_t::receiving;
                    // Bit 6 is the card's N(S); a mismatch asks for the expected block with R(2).
                    if (((pcb >> 6) & 1) != st_.nr) {
                        go_on = error_r(2);
                    } else {
                        st_.nr ^= 1;
                        // A response past kT1ResponseMax leaves the loop and kills the engine.
                        if (collected + len > kT1ResponseMax) break;
                        std::memcpy(response + collected, inf, len);
                        collected += len;
                        if (!(pcb & 0x20)) {
                            st_.ack_chain = false;
                            return static_cast<int>(collected);
                        }
                        // The repeated code is cleared so R(0) acknowledges the chained block with
                        // the new N(R).
                        last_r_code_ = 0;
                        st_.ack_chain = true;
                        build_r(0);
                        st_.retries = kRetries;
                    }
                }
            } else if (pcb < 0xC0) {
                const int card_nr = (pcb >> 4) & 1;
                const bool reported_error = (pcb & 0x0F) != 0;
                // An R-block carries no INF and has bit 20 clear.
                if (len != 0 || (pcb & 0x20)) {
                    go_on = chain_r(2);
                } else if (card_nr == st_.ns || st_.more) {
                    // While the response is arriving, an R-block gets R(0) if our last block was
                    // not an R-block; otherwise our R-block goes out again until retries run out.
                    if (st_.state == t1_state_t::receiving) {
                        if (!is_r(sent))
                            build_r(0);
                        else if (st_.retries <= 0)
                            go_on = resync();
                        // else: the last R-block goes out again as it stands
                    } else {
                        // A differing N(R) acknowledges the chunk: after sending N(S) 0 with M
                        // set, R with N(R) 1 moves the offset on and sets ns to 1.
                        if (card_nr != st_.ns) {
                            offset_ += chunk_;
                            chunk_ = 0;
                            st_.ns ^= 1;
                        }
                        // In the card slot, an R-block arriving after the whole command is
                        // acknowledged leads to resynchronisation instead of a retransmission.
                        if (!card_slot || offset_ < length) {
                            if (!reported_error) {
                                st_.retries = kRetries;
                                build_i(command, length);
                            } else if (st_.retries > 0) {
                                build_i(command, length);
                            } else {
                                go_on = resync();
                            }
                        } else {
                            go_on = resync();
                        }
                    }
                } else {
                    go_on = error_r(2);
                }
            } else if (!(pcb & 0x20)) {
                const int code = pcb & 0x0F;
                if (code == 0 && len == 0) {
                    go_on = resync();
                } else if (code == 1 && len == 1 && inf[0] >= 0x10 && inf[0] != 0xFF) {
                    st_.ifsc = inf[0];
                    frame(0xE1, inf, 1);
                    st_.retries = kRetries;
                } else if (code == 2 && len == 0) {
                    frame(0xE2, nullptr, 0);
                    st_.retries = kRetries;
                } else if (code == 3 && len == 1) {
                    // The multiplier applies to the next receive only, since xcv clears it.
                    st_.wtx = inf[0];
                    frame(0xE3, inf, 1);
                    st_.retries = kRetries;
                } else {
                    go_on = error_r(2);
                }
            } else if (st_.state == t1_state_t::resynchronising && (pcb & 0x0F) == 0) {
                // Both sides start over: the whole command goes out again.
                st_.state = t1_state_t::sending;
                st_.retries = kRetries;
                // A confirmed resynchronisation restores the full allowance, and the response
                // collected so far is dropped.
                resyncs = kResyncs;
                st_.ack_chain = false;
                collected = 0;
                offset_ = 0;
                last_r_code_ = 0;
                build_i(command, length);
            } else {
                go_on = chain_r(2);
            }
        }
        if (!go_on) break;
    }
    // Leaving the loop without a complete response, by the block limit, overflow or exhausted
    // recovery, leaves the engine dead.
    st_.state = t1_state_t::dead;
    return -1;
}

}  // namespace bkr_emvl1_ct
