// APDU exchange: T=1 through the block engine, T=0 through the character
// protocol with GET RESPONSE and resent headers as the card's status asks.
#include <algorithm>
#include <cstring>

#include "bkr_scr.h"

namespace bkr_emvl1_ct {
namespace sys {
namespace hardware {
namespace bkr {

namespace {

const std::uint8_t kPlainVerify[5] = {0x00, 0x20, 0x00, 0x80, 0x08};
// Status rounds of one command (61xx, 62xx, 6Cxx): real cards need one or
// two; a card answering them for ever cannot hold the caller.
constexpr int kMaxT0Rounds = 16;
// NULL procedure bytes of one step (each one restarts the work waiting time).
constexpr int kMaxNulls = 1000;

bool status_byte(std::uint8_t b) { return (b & 0xF0) == 0x60 || (b & 0xF0) == 0x90; }

// Command case by length (0 refused) and the bytes awaited from the card
// when it sends data: 1 header only, 2 header and Le, 3 header, Lc and data,
// 4 the same with Le, which is not sent.
int T0CmdParsing(const std::uint8_t* command, std::size_t length, std::size_t& awaited) {
    if (length < 4) return 0;
    int kind;
    if (length == 4)
        kind = 1;
    else if (length == 5)
        kind = 2;
    else if (length == static_cast<std::size_t>(command[4]) + 5)
        kind = 3;
    else if (length == static_cast<std::size_t>(command[4]) + 6)
        kind = 4;
    else
        return 0;
    awaited = kind == 1 ? 2 : kind == 2 ? (command[4] == 0 ? 256 : command[4]) + 2 : 2;
    return kind;
}

}  // namespace

int bkr_scr::cmd_xfr_t0(std::uint8_t slot, std::size_t length) {
    slot_t& s = slots_[slot];
    s.verify = 0;
    s.rx_count = 0;
    auto refuse = [&s]() {
        s.error = err_t0_procedure;
        return -1;
    };
    std::size_t awaited = 0;
    const int kind = T0CmdParsing(s.tx, length, awaited);
    if (kind == 0) return refuse();
    const std::uint8_t ins = s.tx[1];
    if (status_byte(ins)) return refuse();
    if (s.card_slot && std::memcmp(s.tx, kPlainVerify, 5) == 0) s.verify = 1;
    if (kind == 1) s.tx[4] = 0;
    const bool receiving = kind <= 2;
    const std::size_t to_send = receiving ? 0 : s.tx[4];

    s.tx_offset = 0;
    s.tx_left = 5;
    if (send_buffer(slot) < 0) return -1;
    const std::uint64_t wwt = etu_to_us(s.wwt, s.fi, s.di);
    std::size_t got = 0;
    std::size_t sent = 0;
    int nulls = 0;
    for (;;) {
        std::uint8_t pb = 0;
        if (read_exact(slot, &pb, 1, wwt, wwt) < 0) return -1;
        if (pb == 0x60) {
            if (++nulls > kMaxNulls) return refuse();
            continue;
        }
        if (pb == ins) {
            if (receiving) {
                if (read_exact(slot, s.rx + got, awaited - got, wwt, wwt) < 0) return -1;
                got = awaited;
                s.rx_count = got;
                return status_byte(s.rx[got - 2]) ? 0 : refuse();
            }
            // With every data byte out there is nothing to send: the next
            // procedure byte follows (counted like NULLs, so it cannot go on for ever).
            if (sent >= to_send) {
                if (++nulls > kMaxNulls) return refuse();
                continue;
            }
            s.tx_offset = 5 + sent;
            s.tx_left = to_send - sent;
            if (send_buffer(slot) < 0) return -1;
            sent = to_send;
            continue;
        }
        if (pb == static_cast<std::uint8_t>(ins ^ 0xFF)) {
            if (receiving) {
                // Only data bytes may come this way; the status word is never acknowledged.
                if (got + 2 >= awaited) return refuse();
                if (read_exact(slot, s.rx + got, 1, wwt, wwt) < 0) return -1;
                ++got;
            } else {
                if (sent >= to_send) return refuse();
                s.tx_offset = 5 + sent;
                s.tx_left = 1;
                if (send_buffer(slot) < 0) return -1;
                ++sent;
            }
            continue;
        }
        if (status_byte(pb)) {
            s.rx[got] = pb;
            if (read_exact(slot, s.rx + got + 1, 1, wwt, wwt) < 0) return -1;
            s.rx_count = got + 2;
            return 0;
        }
        return refuse();
    }
}

int bkr_scr::apdu(std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
                  int* response_length) {
    if (slot > 2) return -8;
    slot_t& s = slots_[slot];
    if (!s.active) return -99;
    // No APDU is longer than 300 bytes; a cut one would reach the card as a
    // different command, so a longer one is refused.
    if (s.fd < 0 || length > static_cast<int>(kSlotBuffer) || response == nullptr || response_length == nullptr)
        return -8;
    // An empty command fails in the block engine too, which it leaves dead.
    const std::size_t len = command == nullptr || length <= 0 ? 0 : static_cast<std::size_t>(length);
    if (len == 0 && s.protocol != 1) return -8;
    s.error = err_none;
    if (board_.multiplexed()) board_.select(slot);

    if (s.protocol == 1) {
        std::uint8_t out[kT1ResponseMax];
        const int n = cmd_xfr_t1(slot, len, command, out);
        if (n < 0) return -8;
        std::memcpy(response, out, static_cast<std::size_t>(n));
        *response_length = n;
        return 0;
    }

    std::memcpy(s.tx, command, len);
    std::uint8_t out[kSlotBuffer];
    std::size_t pos = 0;
    std::size_t step_length = len;
    int warning = -1;
    for (int round = 0;; ++round) {
        if (round == kMaxT0Rounds) return -8;
        if (cmd_xfr_t0(slot, step_length) < 0 || s.error != err_none) return -8;
        const std::size_t n = s.rx_count;
        if (n < 2) return -8;
        // No answer is longer than the caller's 300 bytes.
        if (pos + n > kSlotBuffer) return -8;
        std::memcpy(out + pos, s.rx, n);
        const std::uint8_t sw1 = s.rx[n - 2];
        const std::uint8_t sw2 = s.rx[n - 1];
        pos += n - 2;
        if (sw1 == 0x61 || sw1 == 0x62) {
            if (sw1 == 0x62) warning = sw2;
            const std::uint8_t get_response[5] = {0x00, 0xC0, 0x00, 0x00, sw1 == 0x61 ? sw2 : std::uint8_t{0}};
            std::memcpy(s.tx, get_response, 5);
            step_length = 5;
            continue;
        }
        if (sw1 == 0x6C) {
            s.tx[4] = sw2;
            step_length = 5;
            continue;
        }
        if (sw1 == 0x90 && warning >= 0) {
            out[pos] = 0x62;
            out[pos + 1] = static_cast<std::uint8_t>(warning);
        }
        break;
    }
    std::memcpy(response, out, pos + 2);
    *response_length = static_cast<int>(pos + 2);
    return 0;
}

}  // namespace bkr
}  // namespace hardware
}  // namespace sys
}  // namespace bkr_emvl1_ct
