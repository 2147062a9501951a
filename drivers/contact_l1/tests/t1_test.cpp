#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <string>

#include "driver_fixture.h"
#include "test_util.h"

using namespace bkr_emvl1_ct;
using cardsim::action;
using cardsim::bytes;
using cardsim::card;
using cardsim::hex;
using testutil::simulated_driver;
using testutil::with_tck;

namespace {

// T=1 with BWI 3 (block waiting time about 780 ms), CWI 5, IFSC 254: a card
// simulated on a busy machine answers well within it, and a test that waits
// out a silent card still ends soon.
const bytes kQuickT1 = with_tck(hex("3B E0 00 00 81 31 FE 35"));
// The same on a SAM, with CRC (TC3 01) and IFSC 32.
const bytes kQuickT1Crc = with_tck(hex("3B E0 00 00 81 71 20 35 01"));

bytes counting(std::size_t n, std::uint8_t from = 0) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

bytes cat_sw(bytes b) {
    b.push_back(0x90);
    b.push_back(0x00);
    return b;
}

bytes part(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

struct card_blocks {
    bool crc = false;
    action expect(std::uint8_t pcb, const bytes& inf = {}) const {
        return cardsim::expect(cardsim::block(pcb, inf, crc));
    }
    action send(std::uint8_t pcb, const bytes& inf = {}) const { return cardsim::send(cardsim::block(pcb, inf, crc)); }
};

class T1 : public ::testing::Test {
protected:
    void start(std::uint8_t slot, std::vector<action> script, const bytes& atr = kQuickT1) {
        const card_blocks b{atr == kQuickT1Crc};
        card k;
        k.cold_atr = atr;
        k.script = {b.expect(0xC1, hex("FE")), b.send(0xE1, hex("FE"))};
        k.script.insert(k.script.end(), script.begin(), script.end());
        d.sim.insert(slot, k);
        ASSERT_EQ(open_scr(*d.scr, slot), 0);
        ASSERT_EQ(start_scr(*d.scr, slot), static_cast<int>(atr.size()));
    }
    simulated_driver d{0};
    card_blocks b;
};

const bytes kSelect = hex("00 A4 04 00 02 3F 00");

TEST_F(T1, ExchangesAndTogglesSequenceNumbers) {
    start(0, {
                 b.expect(0x00, kSelect), b.send(0x00, hex("6F 00 90 00")),
                 b.expect(0x40, kSelect), b.send(0x40, hex("90 00")),
             });
    bytes response;
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("6F 00 90 00"));
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("90 00"));
    d.expect_script_played(0);
}

TEST_F(T1, ChainsBothWays) {
    const bytes command = counting(300);
    const bytes answer = counting(250, 0x80);
    start(0, {
                 // The driver's chain: 254 bytes with M, acknowledged by R(1), then 46.
                 b.expect(0x20, part(command, 0, 254)), b.send(0x90),
                 b.expect(0x40, part(command, 254, 46)),
                 // The card's chain, each part acknowledged with the next N(R).
                 b.send(0x20, part(answer, 0, 100)), b.expect(0x90),
                 b.send(0x60, part(answer, 100, 100)), b.expect(0x80),
                 b.send(0x00, cat_sw(part(answer, 200, 50))),
             });
    bytes response;
    EXPECT_EQ(d.exchange(0, command, response), 0);
    bytes want = answer;
    want.push_back(0x90);
    want.push_back(0x00);
    EXPECT_EQ(response, want);
    d.expect_script_played(0);
}

TEST_F(T1, AnswersTheCardsRequests) {
    start(0, {
                 // IFS 08 is too small: R(2); the card then answers.
                 b.expect(0x00, kSelect), b.send(0xC1, hex("08")), b.expect(0x82), b.send(0x00, hex("90 00")),
                 // IFS 80 is taken and echoed.
                 b.expect(0x40, kSelect), b.send(0xC1, hex("80")), b.expect(0xE1, hex("80")),
                 b.send(0x40, hex("90 00")),
                 // So 200 bytes go as 128 and 72.
                 b.expect(0x20, counting(128)), b.send(0x90), b.expect(0x40, counting(72, 128)),
                 // WTX 02: echoed, and the card may take twice the block waiting time.
                 b.send(0xC3, hex("02")), b.expect(0xE3, hex("02")), cardsim::pause(1000),
                 b.send(0x00, hex("90 00")),
                 // ABORT answered with its response.
                 b.expect(0x00, kSelect), b.send(0xC2), b.expect(0xE2), b.send(0x40, hex("6A 82")),
                 // IFS 10, the smallest size allowed, is taken: 20 bytes go as 16 and 4.
                 b.expect(0x40, kSelect), b.send(0xC1, hex("10")), b.expect(0xE1, hex("10")),
                 b.send(0x00, hex("90 00")), b.expect(0x20, counting(16)), b.send(0x90),
                 b.expect(0x40, counting(4, 16)), b.send(0x40, hex("90 00")),
             });
    bytes response;
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_EQ(d.scr->slot(0).t1.state().ifsc, 0x80);
    EXPECT_EQ(d.exchange(0, counting(200), response), 0);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("6A 82"));
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_EQ(d.exchange(0, counting(20), response), 0);
    EXPECT_EQ(response, hex("90 00"));
    d.expect_script_played(0);
}

TEST_F(T1, RecoversFromTransmissionErrors) {
    bytes bad_lrc = cardsim::block(0x00, hex("90 00"));
    bad_lrc.back() ^= 0x55;
    start(0, {
                 // Wrong EDC: R(1).
                 b.expect(0x00, kSelect), cardsim::send(bad_lrc), b.expect(0x81), b.send(0x00, hex("90 00")),
                 // Wrong N(S): R(2), carrying the driver's N(R).
                 b.expect(0x40, kSelect), b.send(0x00, hex("90 00")), b.expect(0x92), b.send(0x40, hex("90 00")),
                 // Silence: R(2) after the block waiting time.
                 b.expect(0x00, kSelect), b.expect(0x82), b.send(0x00, hex("90 01")),
                 // Wrong NAD and LEN FF: R(2) each.
                 b.expect(0x40, kSelect), cardsim::send(cardsim::block(0x40, hex("90 00"), false, 0x12)), b.expect(0x92),
                 cardsim::send(hex("00 40 FF 01 02 03")), b.expect(0x92), b.send(0x40, hex("90 02")),
             });
    const bytes want[] = {hex("90 00"), hex("90 00"), hex("90 01"), hex("90 02")};
    for (const auto& w : want) {
        bytes response;
        EXPECT_EQ(d.exchange(0, kSelect, response), 0);
        EXPECT_EQ(response, w);
    }
    d.expect_script_played(0);
}

TEST_F(T1, ResynchronisesThenGivesUp) {
    start(0, {
                 // Silent for the block and two R-blocks, then takes RESYNCH: the command goes again.
                 b.expect(0x00, kSelect), b.expect(0x82), b.expect(0x82), b.expect(0xC0), b.send(0xE0),
                 b.expect(0x00, kSelect), b.send(0x00, hex("90 00")),
                 // Silent for ever: three RESYNCH requests, then the engine is dead.
                 b.expect(0x40, kSelect), b.expect(0x92), b.expect(0x92), b.expect(0xC0), b.expect(0xC0),
                 b.expect(0xC0),
             });
    bytes response;
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, hex("90 00"));
    EXPECT_EQ(d.exchange(0, kSelect, response), -8);
    d.expect_script_played(0);
    const std::size_t seen = d.sim.received(0).size();
    EXPECT_EQ(d.exchange(0, kSelect, response), -8);  // at once, nothing sent
    EXPECT_EQ(d.sim.received(0).size(), seen);
    EXPECT_TRUE(d.scr->slot(0).active);
}

TEST_F(T1, RefusesCommandsLongerThan300Bytes) {
    start(0, {});
    bytes response;
    EXPECT_EQ(d.exchange(0, counting(301), response), -8);
    EXPECT_EQ(d.sim.received(0).size(), 1u);  // only the block size exchange
}

// An empty command fails before anything is sent and, as every failed
// exchange, leaves the engine dead: the next command fails at once too.
TEST_F(T1, EmptyCommandFailsAndLeavesTheEngineDead) {
    start(0, {});
    bytes response;
    EXPECT_EQ(d.exchange(0, {}, response), -8);
    EXPECT_EQ(d.scr->slot(0).t1.state().state, t1_state_t::dead);
    EXPECT_EQ(d.exchange(0, kSelect, response), -8);
    EXPECT_EQ(d.sim.received(0).size(), 1u);  // only the block size exchange
    EXPECT_TRUE(d.scr->slot(0).active);
}

TEST_F(T1, CardRemovedMidExchangeFails) {
    start(0, {b.expect(0x00, kSelect), cardsim::remove_card()});
    bytes response;
    EXPECT_EQ(d.exchange(0, kSelect, response), -8);
    d.expect_script_played(0);
}

TEST_F(T1, SamWithCrc) {
    const card_blocks crc{true};
    start(1,
          {crc.expect(0x00, kSelect), crc.send(0x20, hex("01 02")), crc.expect(0x90), crc.send(0x40, hex("90 00"))},
          kQuickT1Crc);
    bytes response;
    EXPECT_EQ(d.exchange(1, kSelect, response), 0);
    EXPECT_EQ(response, hex("01 02 90 00"));
    d.expect_script_played(1);
}

// The response collected for one command holds 259 bytes at most; one more
// fails the exchange.
TEST_F(T1, ResponseOfMoreThan259BytesFails) {
    const bytes data = counting(260);
    start(0, {
                 b.expect(0x00, kSelect), b.send(0x20, part(data, 0, 254)), b.expect(0x90),
                 b.send(0x40, part(data, 254, 5)),
                 b.expect(0x40, kSelect), b.send(0x20, part(data, 0, 254)), b.expect(0x90),
                 b.send(0x40, part(data, 254, 6)),
             });
    bytes response;
    EXPECT_EQ(d.exchange(0, kSelect, response), 0);
    EXPECT_EQ(response, part(data, 0, 259));
    EXPECT_EQ(d.exchange(0, kSelect, response), -8);
    EXPECT_EQ(d.scr->slot(0).t1.state().state, t1_state_t::dead);
    d.expect_script_played(0);
}

// The driver's thread is held past the block waiting time while the card's
// answer arrives (here by a signal handler that sleeps; on a busy terminal,
// by the scheduler): the answer the line kept is taken, not called a
// time-out. The signal comes only once the thread waits in ppoll for the
// answer, so the hold always spans the deadline.
void sleep_past_the_block_waiting_time(int) {
    const int saved = errno;
    timespec left{1, 200000000};  // the card's block waiting time is about 800 ms
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

bool waits_in_ppoll(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_ppoll;
}

TEST_F(T1, AnAnswerThatArrivedWhileTheDriverWasHeldIsTaken) {
    start(0, {b.expect(0x00, kSelect), cardsim::pause(200), b.send(0x00, hex("90 00"))});
    const testutil::usr2_handler hold(sleep_past_the_block_waiting_time);
    ASSERT_TRUE(hold.installed());
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t target = pthread_self();
    std::atomic<bool> sent{false};
    std::thread holder([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The start's block-size blocks came first; the SELECT is the next.
        while (std::chrono::steady_clock::now() < end) {
            if (d.sim.received(0).size() >= 2 && waits_in_ppoll(self)) {
                pthread_kill(target, SIGUSR2);
                sent = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bytes response;
    const int r = d.exchange(0, kSelect, response);
    holder.join();
    ASSERT_TRUE(sent) << "the driver never waited for the answer";
    EXPECT_EQ(r, 0);
    EXPECT_EQ(response, hex("90 00"));
    d.expect_script_played(0);
}

// The block size is offered three times; only an answer echoing it counts.
// A card that never takes it is started all the same, and cannot exchange.
TEST(T1Start, CardThatNeverTakesTheBlockSizeStartsButCannotExchange) {
    const action offer = cardsim::expect(cardsim::block(0xC1, hex("FE")));
    const action other_size = cardsim::send(cardsim::block(0xE1, hex("20")));
    const struct {
        const char* what;
        std::vector<action> script;
        bool takes;
    } cases[] = {
        {"silent", {offer, offer, offer}, false},
        {"another size echoed", {offer, other_size, offer, other_size, offer, other_size}, false},
        {"taken at the third offer",
         {offer, offer, offer, cardsim::send(cardsim::block(0xE1, hex("FE"))),
          cardsim::expect(cardsim::block(0x00, kSelect)), cardsim::send(cardsim::block(0x00, hex("90 00")))},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(0);
        ASSERT_EQ(d.open_with(0, kQuickT1, c.script), 0);
        EXPECT_EQ(start_scr(*d.scr, 0), static_cast<int>(kQuickT1.size()));
        // Refused: the engine is dead, so the first command fails unsent.
        EXPECT_EQ(d.scr->slot(0).t1.state().state == t1_state_t::dead, !c.takes);
        bytes response;
        EXPECT_EQ(d.exchange(0, kSelect, response), c.takes ? 0 : -8);
        d.expect_script_played(0);
    }
}

}  // namespace
