#include "bkr_scr.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

namespace bkr_emvl1_ct {
namespace sys {
namespace hardware {
namespace bkr {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t kAtrNextByteUs = 1000000;
constexpr auto kAtrTotal = std::chrono::milliseconds(2000);
constexpr std::uint64_t kPpsByteUs = 1000000;
constexpr std::uint64_t kSendSlackUs = 1000000;

void pause_us(long us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The power-on pulses run at real-time priority; the previous scheduling
// comes back however the sequence ends. Without the right to raise the
// priority the sequence still runs, only with looser timing.
class realtime_scope {
public:
    realtime_scope() {
        const pthread_t self = pthread_self();
        saved_ = pthread_getschedparam(self, &policy_, &param_) == 0;
        sched_param rt{};
        rt.sched_priority = 99;
        raised_ = saved_ && pthread_setschedparam(self, SCHED_RR, &rt) == 0;
    }
    ~realtime_scope() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    realtime_scope(const realtime_scope&) = delete;
    realtime_scope& operator=(const realtime_scope&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool saved_ = false;
    bool raised_ = false;
};

}  // namespace

// The T=1 engine's view of a slot's serial line.
class slot_port final : public t1_port {
public:
    slot_port(bkr_scr& scr, std::uint8_t slot) : scr_(scr), slot_(slot) {}

    t1_io send(const std::uint8_t* data, std::size_t length) override {
        slot_t& s = scr_.slots_[slot_];
        std::memcpy(s.tx, data, std::min(length, kSlotBuffer));
        s.tx_offset = 0;
        s.tx_left = std::min(length, kSlotBuffer);
        if (scr_.send_buffer(slot_) >= 0) return t1_io::ok;
        return s.error == err_card_absent ? t1_io::card_left : t1_io::failed;
    }

    t1_io receive(std::uint8_t* into, std::size_t length, bool block_start, int wtx) override {
        slot_t& s = scr_.slots_[slot_];
        const std::uint64_t cwt = etu_to_us(s.cwt, s.fi, s.di);
        std::uint64_t first = block_start ? etu_to_us(s.bwt, s.fi, s.di) : cwt;
        // A waiting time extension stretches the wait for the card's next block.
        if (block_start && wtx > 0) first *= static_cast<std::uint64_t>(wtx);
        if (scr_.read_exact(slot_, into, length, first, cwt) == 0) return t1_io::ok;
        return s.error == err_card_absent ? t1_io::card_left
               : s.error == err_timeout   ? t1_io::timeout
                                          : t1_io::failed;
    }

private:
    bkr_scr& scr_;
    std::uint8_t slot_;
};

bkr_scr::bkr_scr(const board_settings& settings) : settings_(settings), board_(settings) {}

bkr_scr::~bkr_scr() {
    for (slot_t& s : slots_)
        if (s.fd >= 0) ::close(s.fd);
}

int bkr_scr::configure_iso7816(int fd, int protocol, int fi, int di, int n) {
    iso7816_config c;
    c.flags = 1U | (static_cast<std::uint32_t>(protocol) << 4);
    c.tg = static_cast<std::uint32_t>(std::min((protocol == 0 ? 2 : 1) + (n != 255 ? n : 0), 254));
    c.sc_fi = static_cast<std::uint32_t>(fi);
    c.sc_di = static_cast<std::uint32_t>(di);
    c.clk = kCardClockHz;
    const int r = settings_.iso7816 ? settings_.iso7816(fd, c) : -1;
    ::tcflush(fd, TCIOFLUSH);
    return r < 0 ? -1 : 0;
}

int bkr_scr::open_scr(std::uint8_t slot) {
    if (slot > 2) return -8;
    board_.prepare(slot, other_sam_running(slot));
    const std::string path = board_.device_path(slot);
    if (path.empty()) return -8;
    slot_t& s = slots_[slot];
    if (s.fd >= 0) ::close(s.fd);
    s.active = false;
    s.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.fd < 0) return -8;
    // Without the ISO 7816 mode (no such serial driver) the port still carries
    // the bytes; only the hardware guard time and parity handling are lost.
    configure_iso7816(s.fd, 0, 372, 1, 0);
    termios t{};
    if (::tcgetattr(s.fd, &t) == 0) {
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        t.c_cflag |= PARENB | CLOCAL | CREAD;
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CSIZE);
        t.c_cflag |= CS8;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | IGNCR | INLCR);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
        ::tcsetattr(s.fd, TCSANOW, &t);
    }
    ::tcflush(s.fd, TCIOFLUSH);
    s.card_slot = slot == 0;
    return 0;
}

int bkr_scr::close_scr(std::uint8_t slot) {
    if (slot > 2) return 0;
    slot_t& s = slots_[slot];
    if (s.fd < 0) return -1;
    const int r = ::close(s.fd);
    // Never close a number that may belong to someone else by then.
    s.fd = -1;
    return r == 0 ? 0 : -1;
}

bool bkr_scr::probe_scr(std::uint8_t slot) { return slot <= 2 && board_.probe(slot); }

// A presence line that cannot be read throws: the step fails as a driver
// failure (-8), never as a card gone.
bool bkr_scr::present(std::uint8_t slot) { return board_.probe(slot); }

bool bkr_scr::other_sam_running(std::uint8_t slot) const {
    return slot != 0 && slot <= 2 && board_.multiplexed() && slots_[slot == 1 ? 2 : 1].active;
}

int bkr_scr::stop_scr(std::uint8_t slot) {
    if (slot > 2) return 0;
    slots_[slot].active = false;
    // Switching the shared supply off would stop the other SAM too; this one
    // is powered down with it when that one stops.
    if (other_sam_running(slot)) return 0;
    if (board_.multiplexed()) board_.select(slot);
    board_.cmdvcc(slot, 1);
    board_.rstin(slot, 0);
    return 0;
}

int bkr_scr::get_atr(std::uint8_t slot, std::uint8_t* buffer, int* length) {
    if (slot > 2) return -8;
    const slot_t& s = slots_[slot];
    if (!s.active) return -99;
    if (buffer == nullptr || length == nullptr) return -8;
    std::memcpy(buffer, s.atr, s.atr_length);
    *length = static_cast<int>(s.atr_length);
    return 0;
}

int bkr_scr::read_byte_with_timeout(int fd, std::uint64_t timeout_us, std::uint8_t& byte) {
    if (timeout_us < 1001) timeout_us = 1001;
    // A signal ends the poll early; the retry waits only for what is left,
    // so signals faster than the wait cannot stretch it.
    const clock_type::time_point deadline = clock_type::now() + std::chrono::microseconds(timeout_us);
    pollfd p{fd, POLLIN, 0};
    int r;
    for (;;) {
        // A thread held past the deadline (a busy machine, a long signal
        // handler) still takes the byte the line has kept for it: the last
        // look does not wait, but it is taken.
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_type::now());
        const bool last = left.count() <= 0;
        if (last) left = std::chrono::nanoseconds(0);
        timespec ts;
        ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        r = ::ppoll(&p, 1, &ts, nullptr);
        if (r >= 0 || errno != EINTR) break;
        if (last) return 0;
    }
    if (r < 0) return -1;
    if (r == 0 || !(p.revents & POLLIN)) return 0;
    return static_cast<int>(::read(fd, &byte, 1));
}

int bkr_scr::read_exact(std::uint8_t slot, std::uint8_t* into, std::size_t count, std::uint64_t first_us,
                        std::uint64_t next_us) {
    slot_t& s = slots_[slot];
    for (std::size_t i = 0; i < count; ++i) {
        if (!present(slot)) {
            s.error = err_card_absent;
            return -1;
        }
        std::uint8_t b = 0;
        if (read_byte_with_timeout(s.fd, i == 0 ? first_us : next_us, b) != 1) {
            s.error = present(slot) ? err_timeout : err_card_absent;
            return -1;
        }
        into[i] = b;
    }
    return 0;
}

int bkr_scr::send_buffer(std::uint8_t slot) {
    slot_t& s = slots_[slot];
    ::tcflush(s.fd, TCIOFLUSH);
    const std::size_t count = s.tx_left;
    // A write that waits for room is retried after a signal only within the
    // bytes' own time on the line and one second more.
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::microseconds(kSendSlackUs + etu_to_us(12 * count, s.fi, s.di));
    int last = -1;
    while (s.tx_left > 0) {
        if (!present(slot)) {
            s.error = err_card_absent;
            return -1;
        }
        const ssize_t r = ::write(s.fd, s.tx + s.tx_offset, s.tx_left);
        if (r < 0) {
            if (errno == EINTR && clock_type::now() < deadline) continue;
            s.error = err_write;
            return -1;
        }
        s.tx_offset += static_cast<std::size_t>(r);
        s.tx_left -= static_cast<std::size_t>(r);
        last = static_cast<int>(r);
    }
    ::tcdrain(s.fd);
    // A plaintext PIN is announced once its bytes are out, never shown; a
    // flag left by a VERIFY the card cut short says nothing about T=1 blocks.
    const bool t0 = s.protocol == 0;
    if (t0 && s.verify == 1) {
        fmt::print("cnt = {}, skip\n", count);
        s.verify = 2;
    } else if (t0 && s.verify == 2) {
        fmt::print("clearpin data detected, T=0\n");
        s.verify = 0;
    }
    return last;
}

int bkr_scr::receive_buffer(std::uint8_t slot) {
    slot_t& s = slots_[slot];
    if (s.rx_count + s.rx_awaited > kSlotBuffer) {
        s.error = err_t0_procedure;
        return -1;
    }
    std::uint64_t first = 0;
    std::uint64_t next = 0;
    switch (s.protocol) {
    case 0:
        first = next = etu_to_us(s.wwt, s.fi, s.di);
        break;
    case 2:
        first = next = kPpsByteUs;
        break;
    case 1:
        first = etu_to_us(s.bwt, s.fi, s.di);
        next = etu_to_us(s.cwt, s.fi, s.di);
        break;
    default:
        s.error = err_protocol_field;
        return -1;
    }
    if (read_exact(slot, s.rx + s.rx_count, s.rx_awaited, first, next) < 0) return -1;
    s.rx_count += s.rx_awaited;
    return 0;
}

void bkr_scr::power_on(std::uint8_t slot, bool keep_supply) {
    if (keep_supply) {
        // The supply is on for the other SAM already: a reset alone.
        board_.rstin(slot, 0);
        pause_us(1000);
        board_.rstin(slot, 1);
        return;
    }
    if (board_.revision() == hw_rev_ta) {
        board_.rstin(slot, 0);
        board_.cmdvcc(slot, 1);
        pause_us(35000);
        board_.cmdvcc(slot, 0);
        pause_us(12000);
        board_.rstin(slot, 1);
        return;
    }
    realtime_scope rt;
    board_.rstin(slot, 0);
    board_.cmdvcc(slot, 1);
    pause_us(35000);
    board_.cmdvcc(slot, 0);
    pause_us(210);
    board_.cmdvcc(slot, 1);
    pause_us(15000);
    board_.cmdvcc(slot, 0);
    pause_us(12000);
    board_.rstin(slot, 1);
}

int bkr_scr::fill_atr_buffer(std::uint8_t slot) {
    slot_t& s = slots_[slot];
    atr_collector atr;
    std::uint64_t timeout = static_cast<std::uint64_t>(settings_.atr_first_byte_us);
    clock_type::time_point first{};
    s.atr_length = 0;
    for (;;) {
        if (!present(slot)) return -1;
        std::uint8_t b = 0;
        const int r = read_byte_with_timeout(s.fd, timeout, b);
        if (r == 0) break;
        if (r < 0) return -1;
        if (atr.count() == 0) {
            first = clock_type::now();
            timeout = kAtrNextByteUs;
        }
        if (clock_type::now() - first > kAtrTotal) {
            s.error = err_timeout;
            return -1;
        }
        const atr_collector::step st = atr.push(b);
        if (st == atr_collector::step::too_long) return -1;
        if (st == atr_collector::step::done) break;
    }
    std::memcpy(s.atr, atr.bytes(), atr.count());
    s.atr_length = atr.count();
    return static_cast<int>(atr.count());
}

int bkr_scr::parse_atr(std::uint8_t slot, bool cold) {
    slot_t& s = slots_[slot];
    if (ATR_InitFromArray(s.atr_record, s.atr, s.atr_length) != atr_accepted) return atr_malformed;
    if (s.card_slot && ATR_CheckIntegrity(s.atr_record, cold) != atr_accepted) return atr_emv_breach;
    const int protocol = ATR_GetDefaultProtocol(s.atr_record);
    if (protocol != 0 && protocol != 1) return atr_malformed;
    return atr_parse_helper(slot, protocol);
}

int bkr_scr::atr_parse_helper(std::uint8_t slot, int protocol) {
    slot_t& s = slots_[slot];
    const protocol_params p = derive_params(s.atr_record, protocol, s.card_slot, s.edc);
    if (p.pps) {
        s.protocol = 2;
        pps_request(protocol, p.pps1, s.tx);
        s.tx_offset = 0;
        s.tx_left = 4;
        if (send_buffer(slot) < 0) return atr_pps_failed;
        s.rx_count = 0;
        s.rx_awaited = 4;
        if (receive_buffer(slot) < 0 || !pps_reply_ok(s.rx, protocol, p.pps1)) return atr_pps_failed;
    }
    s.fi = p.fi;
    s.di = p.di;
    s.n = p.n;
    s.wi = p.wi;
    s.wwt = p.wwt;
    s.edc = p.edc;
    if (protocol == 1) {
        s.ifsc = p.ifsc;
        s.cwi = p.cwi;
        s.bwi = p.bwi;
        s.cwt = p.cwt;
        s.bwt = p.bwt;
    }
    s.protocol = protocol;
    configure_port(slot);
    return atr_accepted;
}

void bkr_scr::configure_port(std::uint8_t slot) {
    slot_t& s = slots_[slot];
    configure_iso7816(s.fd, s.protocol, s.fi, s.di, s.n);
    if (s.protocol == 1) {
        // A card that does not take the block size is still started; its
        // engine stays dead and every exchange fails until the next start.
        slot_port port(*this, slot);
        s.t1.negotiate_ifsd(port, 0, 254, s.edc == edc_crc, s.ifsc);
    }
}

int bkr_scr::cmd_xfr_t1(std::uint8_t slot, std::size_t length, const std::uint8_t* command,
                        std::uint8_t* response) {
    slot_t& s = slots_[slot];
    s.verify = 0;
    slot_port port(*this, slot);
    return s.t1.transceive(port, 0, command, length, response, s.card_slot);
}

int bkr_scr::start_scr(std::uint8_t slot) {
    if (slot > 2) return -8;
    slot_t& s = slots_[slot];
    if (s.fd < 0) return -8;
    s.active = false;
    try {
        return activate(slot);
    } catch (...) {
        // The card is not left powered after a failed line; the failure goes on.
        try {
            stop_scr(slot);
        } catch (...) {
        }
        throw;
    }
}

int bkr_scr::activate(std::uint8_t slot) {
    slot_t& s = slots_[slot];
    if (board_.multiplexed()) board_.select(slot);
    ::tcflush(s.fd, TCIOFLUSH);
    power_on(slot, other_sam_running(slot));
    s.error = err_none;
    s.protocol = 0;
    int result;
    int n = fill_atr_buffer(slot);
    if (n <= 0) {
        result = n;
    } else if (parse_atr(slot, true) == atr_accepted) {
        result = n;
    } else {
        // One warm reset with the supply kept.
        ::tcflush(s.fd, TCIOFLUSH);
        board_.rstin(slot, 0);
        pause_us(1000);
        board_.rstin(slot, 1);
        n = fill_atr_buffer(slot);
        if (n <= 0)
            result = n;
        else
            result = parse_atr(slot, false) == atr_accepted ? n : -1;
    }
    if (result > 0)
        s.active = true;
    else
        stop_scr(slot);
    return result;
}

}  // namespace bkr
}  // namespace hardware
}  // namespace sys
}  // namespace bkr_emvl1_ct
