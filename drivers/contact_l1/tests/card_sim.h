// A card, SAM and board simulator for the driver's tests: a temporary folder
// with a fake sysfs GPIO tree (the output lines are FIFOs the simulator
// reads), a board-revision file and pseudo-terminals named like the board's
// serial devices. Each slot holds a scripted card: its cold and warm answers
// to reset and a list of actions (expect bytes, write bytes, sleep, remove
// the card) played after the ATR, or a card application answering every
// command APDU through the transport its ATR announces (T=0 procedure bytes
// with 61xx, 6Cxx and GET RESPONSE, or T=1 blocks chained both ways). One
// thread plays everything, so a card answers within a fraction of a
// millisecond.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardsim {

using bytes = std::vector<std::uint8_t>;

bytes hex(const std::string& text);
std::string to_hex(const bytes& b);
std::uint16_t crc16(const bytes& b);
// NAD PCB LEN INF EDC (LRC, or CRC high byte first).
bytes block(std::uint8_t pcb, const bytes& inf = {}, bool crc = false, std::uint8_t nad = 0);

struct action {
    enum kind { write, expect, read, sleep, remove_card, break_presence_line } what = write;
    bytes data;        // write, expect
    std::size_t n = 0; // read
    int ms = 0;        // sleep
};

action send(const bytes& b);
action send(const std::string& hex_text);
action expect(const bytes& b);
action expect(const std::string& hex_text);
action read(std::size_t n);
action pause(int ms);
action remove_card();
// The card-presence line's value file disappears: reading the line fails.
action break_presence_line();

struct card {
    bytes cold_atr;
    bytes warm_atr;          // empty: the cold ATR again
    int atr_delay_ms = 0;    // before the first ATR byte
    int atr_split = 0;       // when above 0: bytes after this many come after atr_gap_ms
    int atr_gap_ms = 0;
    int atr_byte_gap_ms = 0; // when above 0: every ATR byte alone, this far apart
    std::vector<action> script;
    // A card application instead of a script: each command APDU (header and
    // data; T=1 carries Le too) in, its response (data, SW1 SW2) out. An
    // empty response leaves the card silent. Runs on the simulator's thread.
    std::function<bytes(const bytes&)> apdus;
    // Called at every reset that brings an ATR (the card lost its session).
    std::function<void()> on_reset;
    int protocol = 0;  // transport of `apdus`: 0 or 1 (as the ATR says)
    bool t1_crc = false;
    int t1_ifsc = 254; // the card's information field size (TA3 of its ATR)
};

class board_sim {
public:
    // revision 0, 1 or 2 (writes "kardo-c", "kardo-t-a" or "kardo-t-b"), or -1
    // for no revision file at all.
    explicit board_sim(int revision, bool create_pins = true);
    ~board_sim();
    board_sim(const board_sim&) = delete;
    board_sim& operator=(const board_sim&) = delete;

    const std::string& root() const { return root_; }
    std::string gpio_root() const { return root_ + "/gpio"; }
    std::string device_dir() const { return root_ + "/dev"; }
    std::string hwrevision_file() const { return root_ + "/hwrevision"; }
    // Points the driver at this board through its environment (read once, on
    // the driver's first use): lines, revision file, serial devices, no
    // ISO 7816 ioctl, and this wait for an ATR: long enough for a loaded
    // machine to schedule the simulator, so only a mute card waits it out.
    void set_driver_environment(int atr_wait_us = kLoadedAtrWaitUs) const;
    static constexpr int kLoadedAtrWaitUs = 2000000;

    void insert(int slot, card c);
    void set_card_present(bool present);
    // The I2C supply register of the TA board ("... 0x65 0xff" on, "0x00"
    // off), one supply for both SAMs as the first board's supply line is.
    int i2c(const std::string& command);

    // Everything each slot's script read, and every mismatch or missing byte.
    std::vector<bytes> received(int slot);
    std::vector<std::string> failures();
    // Waits until the slot's script has been played to its end.
    bool wait_script_done(int slot, int timeout_ms = 5000);
    int resets(int slot);
    // Whether the slot's card has its supply, once the line writes so far are applied.
    bool powered(int slot);
    // Every value written to a watched line (a supply, reset or select), in order.
    std::vector<int> line_history(const std::string& name);

private:
    struct slot_model {
        card c;
        bool inserted = false;
        bool powered = false;
        int rst = 0;
        bool had_reset = false;
        int resets = 0;
        std::deque<action> now;  // ATR in progress
        std::size_t pos = 0;     // next action of the script
        bytes in;
        bool deadline_set = false;
        std::chrono::steady_clock::time_point deadline;
        std::vector<bytes> received;
        // The card application's transport, when `c.apdus` is set.
        struct transport {
            bool in_data = false;   // T=0: command data awaited after the ACK
            bytes header;
            bytes pending;          // T=0: response data for GET RESPONSE
            bytes pending_sw;
            bytes resend_header;    // T=0: the answer kept for the header resent after 6Cxx
            bytes resend_answer;
            int ns = 0;             // T=1: N(S) of the card's next I-block
            int expect_ns = 0;      // T=1: N(S) awaited from the terminal
            std::size_t ifsd = 32;
            bytes command;          // T=1: chained command so far
            bytes response;         // T=1: response still to send
            std::size_t sent = 0;   // T=1: response bytes in I-blocks sent
            bytes last;             // T=1: the last block sent
        } tp;
    };
    struct line {
        int fd = -1;
        std::string name;
        int order = 0;  // selects first, then supplies, then resets
    };

    void run();
    void pump_lines();
    void line_event(const std::string& name, int value);
    void supply(int slot, bool on);
    void reset(int slot, int value);
    int selected_sam() const;
    int route(const std::string& device) const;
    std::string device_of(int slot) const;
    void advance(int slot, std::chrono::steady_clock::time_point now);
    void serve(int slot);
    void serve_t0(int slot);
    void serve_t1(int slot);
    bytes run_apdu(int slot, const bytes& command);
    void write_card(int slot, const bytes& b);
    void make_pty(const std::string& name);
    void make_pin(const std::string& name, bool watched);
    void wake();

    int revision_;
    std::string root_;
    std::map<std::string, int> masters_;  // device name -> master fd
    std::vector<int> slaves_;
    std::vector<line> lines_;
    std::map<std::string, int> levels_;
    std::map<std::string, std::vector<int>> history_;
    slot_model slots_[3];
    std::vector<std::string> failures_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace cardsim
