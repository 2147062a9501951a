/*
 * Simulates a card reader board for driver tests. The constructor builds a temporary tree of GPIO
 * pins, a revision file and pseudo-terminals, then starts one thread whose run loop polls the FIFO
 * pins and the pty masters. pump_lines drains line writes, sorted as selects, then supplies, then
 * resets, and line_event turns them into supply and reset changes on one of three slots; a rising
 * reset on a powered, inserted card queues its ATR. advance plays each slot's queued ATR and
 * script, or passes received bytes to serve_t0 or serve_t1 when the card has an application. mu_
 * guards all slot state, and test-facing calls lock it and wait on cv_.
 */
#include "card_sim.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace cardsim {

namespace {

using steady = std::chrono::steady_clock;

// How long an expect or read step waits for its bytes before the slot records a failure and the
// script moves on.
constexpr auto kReadWait = std::chrono::seconds(5);

// Truncates first, so the file holds only the new text afterwards.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Loops until every byte is written, retrying on EINTR and on EAGAIN from the nonblocking pty
// master; any other error drops the rest of the buffer.
void write_all(int fd, const bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Parses hex pairs and skips every non-hex character, so spaced text such as "6F 00" parses to two
// bytes; a trailing unpaired digit throws.
bytes hex(const std::string& text) {
    bytes out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        // hi holds the first nibble of a pair, and -1 means no nibble is waiting.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex text: " + text);
    return out;
}

// Upper-case bytes separated by single spaces, e.g. {0x6F, 0x00} gives "6F 00"; buf fits a space,
// two digits and the terminator.
std::string to_hex(const bytes& b) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Bit by bit, independent of the driver's table.
std::uint16_t crc16(const bytes& b) {
    // Reflected CRC with polynomial 0x8408, initial value 0xFFFF and no final XOR: each byte is
    // XORed into the low end and shifted out to the right.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

// Appends to NAD, PCB, LEN and INF either a CRC over them, high byte first, or an LRC that XORs
// them all; e.g. NAD 0 and PCB 0x91 with no INF give LRC 0x91. LEN keeps only the low 8 bits of
// inf.size().
bytes block(std::uint8_t pcb, const bytes& inf, bool crc, std::uint8_t nad) {
    bytes b;
    b.reserve(inf.size() + 5);
    b.push_back(nad);
    b.push_back(pcb);
    b.push_back(static_cast<std::uint8_t>(inf.size()));
    for (std::uint8_t v : inf) b.push_back(v);
    if (crc) {
        const std::uint16_t c = crc16(b);
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c));
    } else {
        std::uint8_t x = 0;
        for (std::uint8_t v : b) x ^= v;
        b.push_back(x);
    }
    return b;
}

// Each helper fills only the field its kind uses; the string forms parse hex text first.
action send(const bytes& b) { return action{action::write, b, 0, 0}; }
action send(const std::string& t) { return send(hex(t)); }
action expect(const bytes& b) { return action{action::expect, b, 0, 0}; }
action expect(const std::string& t) { return expect(hex(t)); }
action read(std::size_t n) { return action{action::read, {}, n, 0}; }
action pause(int ms) { return action{action::sleep, {}, 0, ms}; }
action remove_card() { return action{action::remove_card, {}, 0, 0}; }
action break_presence_line() { return action{action::break_presence_line, {}, 0, 0}; }

// A negative revision is stored as 3. It wires pins and ptys like revision 0 but writes no
// revision file.
board_sim::board_sim(int revision, bool create_pins) : revision_(revision < 0 ? 3 : revision) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/cardsimXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    ::mkdir((root_ + "/gpio").c_str(), 0755);
    ::mkdir((root_ + "/dev").c_str(), 0755);
    static const char* const kWords[] = {"kardo-c first board\n", "kardo-t-a\n", "kardo-t-b\n"};
    if (revision >= 0 && revision <= 2) write_text(hwrevision_file(), kWords[revision]);

    if (create_pins) {
        if (revision_ == 0 || revision_ == 3) {
            // PA17 is the card-presence input and starts at 1. It and PB24 are plain files, while
            // the other six are FIFOs the simulator reads.
            make_pin("PA17", false);
            write_text(gpio_root() + "/PA17/value", "1\n");
            make_pin("PB24", false);
            for (const char* n : {"PA16", "PB25", "PB31", "PC30", "PC0", "PD29"}) make_pin(n, true);
        } else if (revision_ == 1) {
            // Revision 1 has three plain-file pins, and only PC0 and PB31 are watched.
            for (const char* n : {"PA16", "PB29", "gpio502"}) make_pin(n, false);
            for (const char* n : {"PC0", "PB31"}) make_pin(n, true);
        } else {
            // Every other revision gets four watched lines, which line_event reads as a supply and
            // a reset for each SAM.
            for (const char* n : {"PC29", "PC7", "PB24", "PB25"}) make_pin(n, true);
        }
    }
    // These names are what device_of and route map to slots.
    if (revision_ == 0 || revision_ == 3) {
        make_pty("ttyS5");
        make_pty("ttyS7");
    } else if (revision_ == 1) {
        make_pty("ttyS5");
    } else {
        make_pty("ttyS8");
        make_pty("ttyS9");
    }
    // The self-pipe lets other threads interrupt run's poll. The thread starts last because run
    // copies lines_ and masters_ into its poll set only once.
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

// stop_ is set under the lock and the pipe is written, so a waiting poll returns at once.
// Descriptors are closed only after join, because the thread reads them.
board_sim::~board_sim() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    for (auto& l : lines_) ::close(l.fd);
    for (auto& m : masters_) ::close(m.second);
    for (int s : slaves_) ::close(s);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// An unwatched pin gets a plain value file holding 0. A watched one gets a FIFO, so driver writes
// reach the simulator; opening it read-write and nonblocking keeps the open from waiting for a
// writer and lets reads return at once.
void board_sim::make_pin(const std::string& name, bool watched) {
    const std::string dir = gpio_root() + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    write_text(dir + "/direction", "in\n");
    if (!watched) {
        write_text(dir + "/value", "0\n");
        return;
    }
    const std::string value = dir + "/value";
    if (::mkfifo(value.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + value);
    line l;
    l.fd = ::open(value.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    l.name = name;
    const bool select = revision_ == 1 ? name == "PC0" : (name == "PA16" || name == "PB25") && revision_ != 2;
    const bool supply = name == "PB31" ? revision_ != 1 : (name == "PC30" || name == "PC29" || name == "PB24");
    l.order = select ? 0 : supply ? 1 : 2;
    lines_.push_back(l);
}

// The slave end is opened here, set raw so bytes pass unchanged, and kept open until the
// destructor. The symlink gives the driver the board's device name.
void board_sim::make_pty(const std::string& name) {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw std::runtime_error("pty");
    const char* slave = ::ptsname(m);
    const int s = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    ::symlink(slave, (device_dir() + "/" + name).c_str());
    masters_[name] = m;
    slaves_.push_back(s);
}

// One byte is enough to make poll return. A write that fails on a full pipe still leaves bytes
// waiting, so the wakeup is not lost.
void board_sim::wake() {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

// Replaces the whole slot model, so a reinserted card starts unpowered, with no reset history,
// script position 0 and a fresh transport.
void board_sim::insert(int slot, card c) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[slot] = slot_model{};
    slots_[slot].c = std::move(c);
    slots_[slot].inserted = true;
}

// Each variable is overwritten. This must run before the driver's first use, which is when it
// reads them.
void board_sim::set_driver_environment(int atr_wait_us) const {
    ::setenv("BKR_CONTACT_L1_GPIO_ROOT", gpio_root().c_str(), 1);
    ::setenv("BKR_CONTACT_L1_HWREVISION", hwrevision_file().c_str(), 1);
    ::setenv("BKR_CONTACT_L1_DEVICE_DIR", device_dir().c_str(), 1);
    ::setenv("BKR_CONTACT_L1_ISO7816", "off", 1);
    ::setenv("BKR_CONTACT_L1_ATR_WAIT_US", std::to_string(atr_wait_us).c_str(), 1);
}

// Replaced whole, as sysfs reads it: a driver reading the line while it
// changes never sees an empty file.
void board_sim::set_card_present(bool present) {
    // The new file is written beside the value file and then renamed over it, which swaps the file
    // in one step within the same directory.
    const std::string value = gpio_root() + "/PA17/value";
    write_text(value + ".new", present ? "1\n" : "0\n");
    std::rename((value + ".new").c_str(), value.c_str());
}

// Pending line writes are applied first, so this supply change lands after them. Only the last
// space-separated word counts: "0xff" powers both SAM slots, and anything else cuts them. A
// command with no space is read whole, because npos + 1 wraps to 0.
int board_sim::i2c(const std::string& command) {
    std::lock_guard<std::mutex> lock(mu_);
    pump_lines();
    const std::string tail = command.substr(command.find_last_of(' ') + 1);
    // One supply for both SAMs, whichever is selected.
    supply(1, tail == "0xff");
    supply(2, tail == "0xff");
    wake();
    return 0;
}

// Lines never written count as low. Revision 1 selects SAM 2 when PC0 is high and SAM 1 otherwise;
// revision 2 has no select and gives 0; other revisions need exactly one of PA16 and PB25 high,
// and both or neither give 0.
int board_sim::selected_sam() const {
    auto level = [this](const char* n) {
        auto it = levels_.find(n);
        return it == levels_.end() ? 0 : it->second;
    };
    if (revision_ == 1) return level("PC0") ? 2 : 1;
    if (revision_ == 2) return 0;
    if (level("PA16") && !level("PB25")) return 1;
    if (level("PB25") && !level("PA16")) return 2;
    return 0;
}

// Revision 1 has one serial device for every slot. Revision 2 maps slot 1 to ttyS9 and the others
// to ttyS8. Otherwise slot 0 uses ttyS5 and both SAMs share ttyS7.
std::string board_sim::device_of(int slot) const {
    if (revision_ == 1) return "ttyS5";
    if (revision_ == 2) return slot == 1 ? "ttyS9" : "ttyS8";
    return slot == 0 ? "ttyS5" : "ttyS7";
}

// The reverse of device_of for incoming bytes. On a shared device the slot comes from the select
// lines at the moment the bytes arrive; on revision 0 or 3 with no SAM selected this gives 0.
int board_sim::route(const std::string& device) const {
    if (revision_ == 1) return selected_sam();
    if (revision_ == 2) return device == "ttyS9" ? 1 : 2;
    return device == "ttyS5" ? 0 : selected_sam();
}

// Only a change acts. Losing power forgets the reset history, so the next reset brings the cold
// ATR, and it drops the queued ATR output and received bytes; the script position is kept.
void board_sim::supply(int slot, bool on) {
    slot_model& m = slots_[slot];
    if (m.powered == on) return;
    m.powered = on;
    if (!on) {
        m.had_reset = false;
        m.now.clear();
        m.in.clear();
        m.deadline_set = false;
    }
}

// Driving reset to 0 drops a queued ATR. A rising edge, from 0 to nonzero, on a powered and
// inserted card counts a reset and queues an ATR. The ATR is warm when the card was already reset
// since power-up and has a warm ATR.
void board_sim::reset(int slot, int value) {
    slot_model& m = slots_[slot];
    const int before = m.rst;
    m.rst = value;
    if (value == 0) {
        m.now.clear();
        m.deadline_set = false;
        return;
    }
    if (before != 0 || !m.powered || !m.inserted) return;
    ++m.resets;
    const bool warm = m.had_reset;
    m.had_reset = true;
    m.now.clear();
    m.in.clear();
    m.deadline_set = false;
    // A card with no ATR stays mute, but the reset is still counted and had_reset stays set.
    const bytes& atr = warm && !m.c.warm_atr.empty() ? m.c.warm_atr : m.c.cold_atr;
    if (atr.empty()) return;
    // A new session clears the transport, and IFSD restarts at 32 until the terminal sends S(IFS).
    m.tp = slot_model::transport{};
    m.tp.ifsd = 32;
    if (m.c.on_reset) m.c.on_reset();
    // ATR timing: e.g. a 10-byte ATR with atr_split 3 becomes send of 3 bytes, pause atr_gap_ms,
    // send of 7 bytes. atr_byte_gap_ms takes precedence over atr_split, and a split of 0 or at
    // least the ATR length sends the ATR whole.
    if (m.c.atr_delay_ms > 0) m.now.push_back(pause(m.c.atr_delay_ms));
    const std::size_t split = static_cast<std::size_t>(m.c.atr_split);
    if (m.c.atr_byte_gap_ms > 0) {
        for (std::size_t i = 0; i < atr.size(); ++i) {
            if (i > 0) m.now.push_back(pause(m.c.atr_byte_gap_ms));
            m.now.push_back(send(bytes{atr[i]}));
        }
    } else if (split > 0 && split < atr.size()) {
        m.now.push_back(send(bytes(atr.begin(), atr.begin() + static_cast<long>(split))));
        m.now.push_back(pause(m.c.atr_gap_ms));
        m.now.push_back(send(bytes(atr.begin() + static_cast<long>(split), atr.end())));
    } else {
        m.now.push_back(send(atr));
    }
}

// Every value is recorded, then mapped per revision. Supplies are active low, so 0 powers the
// slot, and reset follows the line value. On revision 1, PB31 resets whichever SAM PC0 selects at
// that moment.
void board_sim::line_event(const std::string& name, int value) {
    levels_[name] = value;
    history_[name].push_back(value);
    if (revision_ == 1) {
        if (name == "PB31") reset(selected_sam(), value);
        return;
    }
    if (revision_ == 2) {
        if (name == "PC29") supply(1, value == 0);
        if (name == "PC7") reset(1, value);
        if (name == "PB24") supply(2, value == 0);
        if (name == "PB25") reset(2, value);
        return;
    }
    // On revisions 0 and 3, PB31 and PC0 are slot 0's supply and reset.
    if (name == "PB31") supply(0, value == 0);
    if (name == "PC0") reset(0, value);
    // The SAMs share one supply line; the reset line reaches the selected one.
    if (name == "PC30") {
        supply(1, value == 0);
        supply(2, value == 0);
    }
    // PD29 resets only the SAM selected now. With no selection the value is recorded but reaches
    // no card.
    const int sam = selected_sam();
    if (sam == 0) return;
    if (name == "PD29") reset(sam, value);
}

// Line writes that arrived together are applied selects first, then
// supplies, then resets: the order in which the driver sets them.
void board_sim::pump_lines() {
    // Each entry is (order, (line name, text read)). Each FIFO is read until empty, so one entry
    // can carry several values, e.g. "1\n0\n" gives events 1 and then 0.
    std::vector<std::pair<int, std::pair<std::string, std::string>>> batch;
    for (auto& l : lines_) {
        char buf[64];
        std::string text;
        ssize_t n;
        while ((n = ::read(l.fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        if (!text.empty()) batch.push_back({l.order, {l.name, text}});
    }
    // stable_sort keeps creation order among lines of equal rank.
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Characters other than 0 and 1, such as newlines, are skipped.
    for (auto& e : batch)
        for (char ch : e.second.second)
            if (ch == '0' || ch == '1') line_event(e.second.first, ch - '0');
}

// Plays actions until one cannot finish yet. The queued ATR goes first, then the script, but the
// script runs only while the card is powered, has been reset and is held out of reset. Once both
// are exhausted, a card with an application gets its received bytes through serve.
void board_sim::advance(int slot, steady::time_point now) {
    slot_model& m = slots_[slot];
    for (;;) {
        action* a = nullptr;
        bool from_now = false;
        if (!m.now.empty()) {
            a = &m.now.front();
            from_now = true;
        } else if (m.powered && m.had_reset && m.rst == 1 && m.pos < m.c.script.size()) {
            // A card that lost its supply answers nothing until it is reset again.
            a = &m.c.script[m.pos];
        }
        if (a == nullptr) {
            if (m.c.apdus && m.now.empty() && m.powered && m.had_reset && m.rst == 1) serve(slot);
            return;
        }
        bool done = false;
        switch (a->what) {
        case action::write:
            write_all(masters_[device_of(slot)], a->data);
            done = true;
            break;
        case action::sleep:
            // The deadline is set on the first visit and kept across calls, so a pause is measured
            // from its start and not from each poll.
            if (!m.deadline_set) {
                m.deadline = now + std::chrono::milliseconds(a->ms);
                m.deadline_set = true;
            }
            done = now >= m.deadline;
            break;
        case action::remove_card:
            set_card_present(false);
            done = true;
            break;
        case action::break_presence_line:
            // With the presence value file gone, the driver's reads of that line fail.
            std::remove((gpio_root() + "/PA17/value").c_str());
            done = true;
            break;
        case action::expect:
        case action::read: {
            // expect and read both wait until enough bytes have arrived. A mismatched expect is
            // logged, but its bytes are still consumed and recorded and the script continues.
            const std::size_t need = a->what == action::expect ? a->data.size() : a->n;
            if (m.in.size() >= need) {
                bytes got(m.in.begin(), m.in.begin() + static_cast<long>(need));
                m.in.erase(m.in.begin(), m.in.begin() + static_cast<long>(need));
                if (a->what == action::expect && got != a->data)
                    failures_.push_back("slot " + std::to_string(slot) + ": expected " + to_hex(a->data) + ", got " +
                                        to_hex(got));
                m.received.push_back(got);
                done = true;
            } else {
                if (!m.deadline_set) {
                    m.deadline = now + kReadWait;
                    m.deadline_set = true;
                }
                // After kReadWait with too few bytes the step fails, drops what arrived and moves
                // on, so the script does not hang.
                if (now >= m.deadline) {
                    failures_.push_back("slot " + std::to_string(slot) + ": nothing came for " +
                                        (a->what == action::expect ? to_hex(a->data) : std::to_string(need) + " bytes") +
                                        ", got " + to_hex(m.in));
                    m.in.clear();
                    done = true;
                }
            }
            break;
        }
        }
        if (!done) return;
        // The deadline belonged to the finished step, so it is cleared before the next step
        // starts.
        m.deadline_set = false;
        if (from_now)
            m.now.pop_front();
        else
            ++m.pos;
        // Wakes wait_script_done after each finished action.
        cv_.notify_all();
    }
}

void board_sim::write_card(int slot, const bytes& b) { write_all(masters_[device_of(slot)], b); }

// Records the command for received() and wakes waiters, then calls the application, which runs
// with mu_ held on the simulator thread.
bytes board_sim::run_apdu(int slot, const bytes& command) {
    slot_model& m = slots_[slot];
    m.received.push_back(command);
    cv_.notify_all();
    return m.c.apdus(command);
}

// protocol 1 selects T=1, and any other value selects T=0.
void board_sim::serve(int slot) {
    if (slots_[slot].c.protocol == 1)
        serve_t1(slot);
    else
        serve_t0(slot);
}

namespace {

// Instructions whose data goes from the card to the terminal (case 2): READ
// RECORD, GET DATA, GET CHALLENGE, READ BINARY, GET RESPONSE.
bool outgoing(std::uint8_t ins) { return ins == 0xB2 || ins == 0xCA || ins == 0x84 || ins == 0xB0 || ins == 0xC0; }

// Joins the parts in order into one buffer.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// T=0, the card's side: a 5-byte header, then either the data the card
// sends (after its ACK, or 6C La for the length to ask for) or the ACK and
// the command data; a response with data waits behind 61 La (or behind a
// 62xx warning) for GET RESPONSE.
void board_sim::serve_t0(int slot) {
    // Consumes m.in as far as complete units allow and returns when it needs more bytes; t.in_data
    // carries the state between calls. Example: header 00 B2 01 0C 00 (P3 0, read as 256) with an
    // answer of 20 data bytes plus 90 00 gets 6C 14. The resent header with P3 14 matches the
    // first four bytes, so the saved answer is replayed as B2, the 20 bytes and 90 00.
    slot_model& m = slots_[slot];
    slot_model::transport& t = m.tp;
    for (;;) {
        if (!t.in_data) {
            if (m.in.size() < 5) return;
            t.header.assign(m.in.begin(), m.in.begin() + 5);
            m.in.erase(m.in.begin(), m.in.begin() + 5);
            const std::uint8_t ins = t.header[1];
            // A P3 of 0 counts as 256 when lengths are compared.
            const std::size_t p3 = t.header[4] == 0 ? 256 : t.header[4];
            // GET RESPONSE answers 6F 00 when nothing is pending, and 6C with the pending length
            // when P3 differs. Otherwise it sends the procedure byte, the pending data and its
            // status, once.
            if (ins == 0xC0) {
                m.received.push_back(t.header);
                if (t.pending.empty()) {
                    write_card(slot, hex("6F 00"));
                } else if (p3 != t.pending.size()) {
                    write_card(slot, bytes{0x6C, static_cast<std::uint8_t>(t.pending.size())});
                } else {
                    write_card(slot, cat({bytes{ins}, t.pending, t.pending_sw}));
                    t.pending.clear();
                }
                continue;
            }
            // Cases 1 and 2, where no command data follows the header. A non-outgoing instruction
            // with P3 0 reaches the application as a 4-byte header.
            if (outgoing(ins) || t.header[4] == 0) {
                bytes answer;
                if (!t.resend_header.empty() && std::equal(t.header.begin(), t.header.begin() + 4, t.resend_header.begin())) {
                    answer = t.resend_answer;
                    m.received.push_back(t.header);
                } else {
                    answer = run_apdu(slot, outgoing(ins) ? t.header : bytes(t.header.begin(), t.header.begin() + 4));
                }
                t.resend_header.clear();
                // An answer shorter than a status word leaves the card silent for this command.
                if (answer.size() < 2) continue;
                const bytes data(answer.begin(), answer.end() - 2), sw(answer.end() - 2, answer.end());
                if (data.empty()) {
                    write_card(slot, sw);
                } else if (!outgoing(ins)) {
                    t.pending = data;
                    t.pending_sw = hex("90 00");
                    write_card(slot, bytes{0x61, static_cast<std::uint8_t>(data.size())});
                } else if (data.size() == p3) {
                    write_card(slot, cat({bytes{ins}, data, sw}));
                } else {
                    t.resend_header = t.header;
                    t.resend_answer = answer;
                    write_card(slot, bytes{0x6C, static_cast<std::uint8_t>(data.size())});
                }
                continue;
            }
            // Cases 3 and 4: the card acknowledges with the INS byte and waits for P3 data bytes.
            t.in_data = true;
            write_card(slot, bytes{ins});
            continue;
        }
        // Here P3 is the data length; a P3 of 0 was handled above as no data.
        const std::size_t lc = t.header[4];
        if (m.in.size() < lc) return;
        bytes command = t.header;
        command.insert(command.end(), m.in.begin(), m.in.begin() + static_cast<long>(lc));
        m.in.erase(m.in.begin(), m.in.begin() + static_cast<long>(lc));
        t.in_data = false;
        const bytes answer = run_apdu(slot, command);
        if (answer.size() < 2) continue;
        const bytes data(answer.begin(), answer.end() - 2), sw(answer.end() - 2, answer.end());
        if (data.empty()) {
            write_card(slot, sw);
        } else if (sw[0] == 0x62) {
            // A warning with data: the status first, the data on GET RESPONSE.
            t.pending = data;
            t.pending_sw = hex("90 00");
            write_card(slot, sw);
        } else {
            // Any other status with data holds the data behind 61 La and keeps the real status for
            // GET RESPONSE.
            t.pending = data;
            t.pending_sw = sw;
            write_card(slot, bytes{0x61, static_cast<std::uint8_t>(data.size())});
        }
    }
}

// T=1, the card's side: S(IFS), S(RESYNCH) and S(ABORT) requests answered,
// the terminal's chain acknowledged with R-blocks, the response sent in
// I-blocks of at most IFSD bytes, each next one when the terminal
// acknowledges the last; a block with a wrong EDC asks for it again.
void board_sim::serve_t1(int slot) {
    // Parses one whole block at a time (NAD, PCB, LEN, INF, EDC sized by t1_crc) and returns while
    // a block is incomplete. t.last keeps the last block sent, so a repeat request or an
    // out-of-sequence block is answered by sending it again.
    slot_model& m = slots_[slot];
    slot_model::transport& t = m.tp;
    const bool crc = m.c.t1_crc;
    const std::size_t edc = crc ? 2 : 1;
    auto send_block = [&](std::uint8_t pcb, const bytes& inf) {
        t.last = block(pcb, inf, crc);
        write_card(slot, t.last);
    };
    // Sends up to ifsd of the remaining response bytes with the card's N(S) in bit 6, and the more
    // bit 0x20 while bytes remain, then toggles N(S). E.g. 50 bytes with ifsd 32 go as 32 bytes
    // with M set, then 18 bytes without it.
    auto send_chunk = [&]() {
        const std::size_t n = std::min(t.ifsd, t.response.size() - t.sent);
        const bool more = t.sent + n < t.response.size();
        const bytes inf(t.response.begin() + static_cast<long>(t.sent), t.response.begin() + static_cast<long>(t.sent + n));
        send_block(static_cast<std::uint8_t>((t.ns << 6) | (more ? 0x20 : 0)), inf);
        t.ns ^= 1;
        t.sent += n;
    };
    for (;;) {
        if (m.in.size() < 3) return;
        const std::size_t len = m.in[2];
        if (m.in.size() < 3 + len + edc) return;
        const bytes got(m.in.begin(), m.in.begin() + static_cast<long>(3 + len + edc));
        m.in.erase(m.in.begin(), m.in.begin() + static_cast<long>(3 + len + edc));
        const bytes body(got.begin(), got.end() - static_cast<long>(edc));
        // The block is rebuilt from its own NAD, PCB and INF. Any difference means a bad EDC,
        // answered with R-block 0x81 carrying the awaited N(S) in bit 4.
        if (block(got[1], bytes(body.begin() + 3, body.end()), crc, got[0]) != got) {
            send_block(static_cast<std::uint8_t>(0x81 | (t.expect_ns << 4)), {});
            continue;
        }
        const std::uint8_t pcb = got[1];
        const bytes inf(body.begin() + 3, body.end());
        if ((pcb & 0xC0) == 0xC0) {  // S-block
            const std::uint8_t kind = pcb & 0x3F;
            // Kind 1 (IFS) with one byte sets ifsd. Kind 0 (RESYNCH) resets both sequence numbers
            // and buffers. Kind 2 (ABORT) drops the command and response but keeps the sequence
            // numbers.
            if (kind == 0x01 && inf.size() == 1) t.ifsd = inf[0];
            if (kind == 0x00) {
                t.ns = 0;
                t.expect_ns = 0;
                t.command.clear();
                t.response.clear();
                t.sent = 0;
            }
            if (kind == 0x02) {
                t.command.clear();
                t.response.clear();
                t.sent = 0;
            }
            // A request, with bit 0x20 clear, gets the matching response PCB with the same INF.
            // S-responses from the terminal get no answer.
            if ((pcb & 0x20) == 0) send_block(static_cast<std::uint8_t>(pcb | 0x20), inf);
            continue;
        }
        if ((pcb & 0x80) == 0x80) {  // R-block
            const int nr = (pcb >> 4) & 1;
            // An R-block without error bits whose N(R) equals the card's next N(S) asks for the
            // next chunk. Anything else, including an acknowledgment after the last chunk, repeats
            // the last block.
            if (t.sent < t.response.size() && nr == t.ns && (pcb & 0x0F) == 0) {
                send_chunk();
            } else if (!t.last.empty()) {
                write_card(slot, t.last);
            }
            continue;
        }
        // I-block.
        const int ns = (pcb >> 6) & 1;
        const bool more = (pcb & 0x20) != 0;
        // A repeated or out-of-order I-block is not appended and is answered with the last block
        // again.
        if (ns != t.expect_ns) {
            if (!t.last.empty()) write_card(slot, t.last);
            continue;
        }
        t.expect_ns ^= 1;
        t.command.insert(t.command.end(), inf.begin(), inf.end());
        if (more) {
            // Each chained part is acknowledged with an R-block carrying the next N(S) the card
            // awaits.
            send_block(static_cast<std::uint8_t>(0x80 | (t.expect_ns << 4)), {});
            continue;
        }
        const bytes command = t.command;
        t.command.clear();
        t.response = run_apdu(slot, command);
        t.sent = 0;
        // An empty response leaves the card silent, so no block is sent.
        if (t.response.empty()) continue;
        send_chunk();
    }
}

// Builds the poll set once: index 0 is the wake pipe, then every watched line, then the pty
// masters in map order, and names mirrors that order.
void board_sim::run() {
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    fds.push_back({wake_[0], POLLIN, 0});
    for (auto& l : lines_) fds.push_back({l.fd, POLLIN, 0});
    for (auto& m : masters_) {
        fds.push_back({m.second, POLLIN, 0});
        names.push_back(m.first);
    }
    const std::size_t first_master = 1 + lines_.size();
    for (;;) {
        // poll waits at most 50 ms, shortened to just past the nearest pending deadline so pauses
        // and read timeouts end on time. The +1 makes up for millisecond truncation.
        int timeout = 50;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) return;
            const auto now = steady::now();
            for (auto& m : slots_)
                if (m.deadline_set) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m.deadline - now).count();
                    timeout = std::max(0, std::min<int>(timeout, static_cast<int>(left) + 1));
                }
        }
        // poll runs without the lock so test threads can call in; everything after it runs under
        // the lock.
        for (auto& p : fds) p.revents = 0;
        ::poll(fds.data(), fds.size(), timeout);
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        // The wake pipe is drained so poll does not return at once again.
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        // Line writes are applied before serial bytes, so a select changed along with data routes
        // that data.
        pump_lines();
        for (std::size_t i = first_master; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            std::uint8_t buf[512];
            ssize_t n;
            while ((n = ::read(fds[i].fd, buf, sizeof buf)) > 0) {
                // Routed for each read. Bytes on a shared device with no SAM selected route to
                // slot 0 and are dropped here, because slot 0 takes bytes only from its own
                // device.
                const int slot = route(names[i - first_master]);
                slot_model& m = slots_[slot];
                if (slot == 0 && names[i - first_master] != device_of(0)) continue;
                // Bytes for an unpowered or empty slot are read and lost.
                if (m.powered && m.inserted) m.in.insert(m.in.end(), buf, buf + n);
            }
        }
        const auto now = steady::now();
        // All three slots advance on every pass, whether or not their device had input, so pauses
        // and timeouts progress.
        for (int s = 0; s < 3; ++s) advance(s, now);
    }
}

// Returns a copy taken under the lock.
std::vector<bytes> board_sim::received(int slot) {
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[slot].received;
}

std::vector<std::string> board_sim::failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
}

int board_sim::resets(int slot) {
    std::lock_guard<std::mutex> lock(mu_);
    return slots_[slot].resets;
}

// Pending line writes are applied first, so the answer covers every write the driver has already
// made.
bool board_sim::powered(int slot) {
    std::lock_guard<std::mutex> lock(mu_);
    pump_lines();
    return slots_[slot].powered;
}

std::vector<int> board_sim::line_history(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // Applies pending writes first for the same reason, so the history is complete up to this
    // call.
    pump_lines();
    return history_[name];
}

// Waits on cv_, which is notified after each finished action and each APDU. Returns true once the
// ATR queue is empty and the script is at its end, which a slot with an empty script and no ATR
// pending already meets, and false on timeout.
bool board_sim::wait_script_done(int slot, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        const slot_model& m = slots_[slot];
        return m.now.empty() && m.pos >= m.c.script.size();
    });
}

}  // namespace cardsim
