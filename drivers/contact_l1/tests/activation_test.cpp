#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "driver_fixture.h"
#include "test_util.h"

using namespace bkr_emvl1_ct;
using cardsim::bytes;
using cardsim::card;
using cardsim::hex;
using testutil::simulated_driver;
using testutil::with_tck;

namespace {

const bytes kBasicT0 = hex("3B 60 00 00");
const bytes kBasicT1 = hex("3B E0 00 00 81 31 FE 45 EB");

bytes atr_of(simulated_driver& d, std::uint8_t slot) {
    std::uint8_t buf[40];
    int len = 0;
    if (get_atr(*d.scr, slot, buf, &len) != 0) return {};
    return bytes(buf, buf + len);
}

TEST(Activation, ColdAtrStartsTheCard) {
    simulated_driver d(0);
    ASSERT_EQ(d.open_with(0, kBasicT0), 0);
    EXPECT_EQ(start_scr(*d.scr, 0), 4);
    EXPECT_EQ(atr_of(d, 0), kBasicT0);
    EXPECT_EQ(d.sim.resets(0), 1);
    const iso7816_config port = d.last_port_call();
    EXPECT_EQ(port.flags, 0x01u);  // ISO 7816 on, T=0
    EXPECT_EQ(port.tg, 2u);
    EXPECT_EQ(port.sc_fi, 372u);
    EXPECT_EQ(port.sc_di, 1u);
    EXPECT_EQ(port.clk, 3571200u);
    EXPECT_EQ(d.scr->slot(0).wwt, 10080u);
    EXPECT_EQ(stop_scr(*d.scr, 0), 0);
    EXPECT_TRUE(atr_of(d, 0).empty());
}

struct AtrCase {
    const char* what;
    bytes cold;
    bytes warm;
    int want;
    int resets;
};

// What a start answers for the card slot's answers to reset; an unusable
// cold ATR gets exactly one warm reset.
TEST(Activation, CardSlotAtrVariants) {
    bytes bad_tck = kBasicT1;
    bad_tck.back() ^= 0xFF;
    bytes too_long(40, 0xFF);
    too_long[0] = 0x3B;
    const AtrCase cases[] = {
        {"TB1 missing, accepted warm", hex("3B 00"), {}, 2, 2},
        {"refused cold, other warm ATR", hex("3B 70 18 00 00"), kBasicT0, 4, 2},
        {"bad TCK", bad_tck, {}, -1, 2},
        {"TA1 18 both times", hex("3B 70 18 00 00"), {}, -1, 2},
        {"too long", too_long, {}, -1, 1},
        {"silent", {}, {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(0);
        card k;
        k.cold_atr = c.cold;
        k.warm_atr = c.warm;
        d.sim.insert(0, k);
        ASSERT_EQ(open_scr(*d.scr, 0), 0);
        EXPECT_EQ(start_scr(*d.scr, 0), c.want);
        EXPECT_EQ(d.sim.resets(0), c.resets);
        EXPECT_EQ(d.scr->slot(0).active, c.want > 0);
    }
}

// Cut-short ATRs wait out the one-second byte time, twice, and a slow one
// takes over two seconds: kept in one test.
TEST(Activation, PartialSlowAndInterruptedAtrsFail) {
    {
        simulated_driver d(0);
        card k;
        k.cold_atr = kBasicT0;
        k.atr_byte_gap_ms = 750;  // each byte in time, the whole ATR not
        d.sim.insert(0, k);
        ASSERT_EQ(open_scr(*d.scr, 0), 0);
        EXPECT_EQ(start_scr(*d.scr, 0), -1);
        EXPECT_EQ(d.scr->slot(0).error, 2);
    }
    {
        simulated_driver d(0);
        card k;
        k.cold_atr = hex("3B 60 00");
        d.sim.insert(0, k);
        ASSERT_EQ(open_scr(*d.scr, 0), 0);
        EXPECT_EQ(start_scr(*d.scr, 0), -1);
        EXPECT_EQ(d.sim.resets(0), 2);
    }
    {
        simulated_driver d(0);
        card k;
        k.cold_atr = kBasicT0;
        k.atr_split = 2;
        k.atr_gap_ms = 400;
        d.sim.insert(0, k);
        ASSERT_EQ(open_scr(*d.scr, 0), 0);
        std::thread remover([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            d.sim.set_card_present(false);
        });
        const int r = start_scr(*d.scr, 0);
        remover.join();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(d.sim.resets(0), 1);
    }
}

// A presence line that cannot be read while the ATR is awaited fails the
// start as a failure of the driver (-8), not as a card gone (-1), and the
// card is left unpowered.
TEST(Activation, UnreadablePresenceLineDuringTheAtrFails) {
    simulated_driver d(0);
    ASSERT_EQ(d.open_with(0, kBasicT0), 0);
    ASSERT_EQ(std::remove((d.sim.gpio_root() + "/PA17/value").c_str()), 0);
    EXPECT_EQ(start_scr(*d.scr, 0), -8);
    EXPECT_FALSE(d.scr->slot(0).active);
    EXPECT_FALSE(d.sim.powered(0));
}

// The same at every later step that reads the line: a T=1 card's block
// size exchange fails the start (card unpowered), an exchange answers -8
// with the slot started; the slot never records the card as gone, and a
// T=1 engine stopped by the failure stays dead.
TEST(Activation, UnreadablePresenceLineFailsEveryStep) {
    const bytes quick_t1 = with_tck(hex("3B E0 00 00 81 31 FE 05"));
    const bytes select = hex("00 A4 04 00 02 3F 00");
    const cardsim::action offer = cardsim::expect(cardsim::block(0xC1, hex("FE")));
    const cardsim::action take = cardsim::send(cardsim::block(0xE1, hex("FE")));
    const struct {
        const char* what;
        bytes atr;
        std::vector<cardsim::action> script;
        bytes command;  // empty: the start fails
    } cases[] = {
        {"block size exchange", quick_t1, {offer, cardsim::break_presence_line()}, {}},
        {"T=0 exchange", kBasicT0,
         {cardsim::expect("00 B2 01 0C 00"), cardsim::break_presence_line(), cardsim::send("6A 82")},
         hex("00 B2 01 0C 00")},
        {"T=1 exchange", quick_t1,
         {offer, take, cardsim::expect(cardsim::block(0x00, select)), cardsim::break_presence_line()}, select},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(0);
        ASSERT_EQ(d.open_with(0, c.atr, c.script), 0);
        if (c.command.empty()) {
            EXPECT_EQ(start_scr(*d.scr, 0), -8);
            EXPECT_FALSE(d.scr->slot(0).active);
            EXPECT_FALSE(d.sim.powered(0));
        } else {
            ASSERT_EQ(start_scr(*d.scr, 0), static_cast<int>(c.atr.size()));
            bytes response;
            EXPECT_EQ(d.exchange(0, c.command, response), -8);
            EXPECT_TRUE(d.scr->slot(0).active);
        }
        EXPECT_NE(d.scr->slot(0).error, 1) << "recorded as a card gone";
        if (c.atr == quick_t1) {
            EXPECT_EQ(d.scr->slot(0).t1.state().state, t1_state_t::dead);
        }
        d.expect_script_played(0);
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Opening a started slot again closes its earlier descriptor and leaves it
// not started until the next start.
TEST(Activation, OpeningAStartedSlotAgainLeavesItNotStarted) {
    simulated_driver d(0);
    ASSERT_EQ(d.open_with(0, kBasicT0), 0);
    ASSERT_EQ(start_scr(*d.scr, 0), 4);
    const std::size_t descriptors = open_descriptors();
    ASSERT_EQ(open_scr(*d.scr, 0), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_FALSE(d.scr->slot(0).active);
    bytes response;
    EXPECT_EQ(d.exchange(0, hex("00 B2 01 0C 00"), response), -99);
    EXPECT_TRUE(atr_of(d, 0).empty());
    EXPECT_EQ(start_scr(*d.scr, 0), 4);
    EXPECT_EQ(atr_of(d, 0), kBasicT0);
}

struct PpsCase {
    const char* what;
    bytes atr;
    bytes reply;  // empty: no PPS expected
    int want;
    std::uint32_t fi;
    std::uint32_t di;
};

// SAM slots negotiate the card's rate when TA1 offers more than 9600 baud.
TEST(Activation, SamPpsExchange) {
    const PpsCase cases[] = {
        {"echo", hex("3B 10 13"), hex("FF 10 13 FC"), 3, 372, 4},
        {"PPS1 not echoed high nibble", hex("3B 10 13"), hex("FF 00 13 EC"), 3, 372, 4},
        {"refused", hex("3B 10 13"), hex("FF 30 13 DC"), -1, 0, 0},
        {"wrong PCK", hex("3B 10 13"), hex("FF 10 13 FD"), -1, 0, 0},
        {"reserved Di: no PPS", hex("3B 10 1A"), {}, 3, 372, 1},
        {"TA1 96", hex("3B 10 96"), hex("FF 10 96 79"), 3, 512, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(2);
        card k;
        k.cold_atr = c.atr;
        if (!c.reply.empty()) {
            std::uint8_t req[4];
            pps_request(0, c.atr[2], req);
            // The same answer after the warm reset when the first one is refused.
            for (int i = 0; i < (c.want > 0 ? 1 : 2); ++i) {
                k.script.push_back(cardsim::expect(bytes(req, req + 4)));
                k.script.push_back(cardsim::send(c.reply));
            }
        }
        d.sim.insert(1, k);
        ASSERT_EQ(open_scr(*d.scr, 1), 0);
        EXPECT_EQ(start_scr(*d.scr, 1), c.want);
        d.expect_script_played(1);
        if (c.want > 0) {
            EXPECT_EQ(d.last_port_call().sc_fi, c.fi);
            EXPECT_EQ(d.last_port_call().sc_di, c.di);
        }
    }
}

// The extra guard time N (TC1) lengthens the port's guard time, except the
// value 255 (the minimum), and the sum stays below 255.
TEST(Activation, PortGuardTimeCarriesTheExtraGuardTime) {
    const struct {
        const char* what;
        bytes atr;
        std::uint32_t tg;
    } cases[] = {
        {"T=0, N 5", hex("3B 40 05"), 7},
        {"T=0, N 255", hex("3B 40 FF"), 2},
        {"T=0, N 254", hex("3B 40 FE"), 254},
        {"T=1, N 5", with_tck(hex("3B C0 05 01")), 6},
        {"T=1, N 255", with_tck(hex("3B C0 FF 01")), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(2);
        card k;
        k.cold_atr = c.atr;
        if (c.atr[1] & 0x80)
            k.script = {cardsim::expect(cardsim::block(0xC1, hex("FE"))),
                        cardsim::send(cardsim::block(0xE1, hex("FE")))};
        d.sim.insert(1, k);
        ASSERT_EQ(open_scr(*d.scr, 1), 0);
        EXPECT_EQ(start_scr(*d.scr, 1), static_cast<int>(c.atr.size()));
        d.expect_script_played(1);
        EXPECT_EQ(d.last_port_call().tg, c.tg);
    }
}

// The TA board powers the selected SAM through its I2C register and routes
// the one serial port by a select line; the TB board gives each SAM its own.
TEST(Activation, EveryBoardRevisionServesItsSams) {
    for (int revision : {0, 1, 2}) {
        simulated_driver d(revision);
        for (std::uint8_t slot : {1, 2}) {
            SCOPED_TRACE(std::to_string(revision) + "/" + std::to_string(slot));
            card k;
            k.cold_atr = kBasicT0;
            const std::uint8_t tag = static_cast<std::uint8_t>(revision * 16 + slot);
            k.script = {cardsim::expect("80 CA 00 00 01"), cardsim::send(bytes{0xCA, tag, 0x90, 0x00})};
            d.sim.insert(slot, k);
            ASSERT_EQ(open_scr(*d.scr, slot), 0);
        }
        for (std::uint8_t slot : {1, 2}) EXPECT_EQ(start_scr(*d.scr, slot), 4);
        for (std::uint8_t slot : {1, 2}) {
            SCOPED_TRACE(std::to_string(revision) + "/" + std::to_string(slot));
            bytes response;
            EXPECT_EQ(d.exchange(slot, hex("80 CA 00 00 01"), response), 0);
            EXPECT_EQ(response, (bytes{static_cast<std::uint8_t>(revision * 16 + slot), 0x90, 0x00}));
            d.expect_script_played(slot);
        }
    }
}

// Opening switches the supply off and holds the reset; the start pulses
// the supply on, off again, then on for good, and releases the reset last.
TEST(Activation, PowerOnPulsesTheSupply) {
    const struct {
        int revision;
        std::uint8_t slot;
        const char* supply;
        const char* reset;
    } cases[] = {{0, 0, "PB31", "PC0"}, {0, 1, "PC30", "PD29"}, {2, 2, "PB24", "PB25"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.supply);
        simulated_driver d(c.revision);
        ASSERT_EQ(d.open_with(c.slot, kBasicT0), 0);
        ASSERT_EQ(start_scr(*d.scr, c.slot), 4);
        EXPECT_EQ(d.sim.line_history(c.supply), (std::vector<int>{1, 1, 0, 1, 0}));
        EXPECT_EQ(d.sim.line_history(c.reset), (std::vector<int>{0, 0, 1}));
    }
}

// Stopping the card slot of a board without one leaves the SAMs powered.
TEST(Activation, CardSlotStopLeavesSamsAlone) {
    for (int revision : {1, 2}) {
        SCOPED_TRACE(revision);
        simulated_driver d(revision);
        card k;
        k.cold_atr = kBasicT0;
        k.script = {cardsim::expect("80 CA 00 00 01"), cardsim::send("CA 01 90 00")};
        d.sim.insert(2, k);
        ASSERT_EQ(open_scr(*d.scr, 2), 0);
        ASSERT_EQ(start_scr(*d.scr, 2), 4);
        EXPECT_EQ(stop_scr(*d.scr, 0), 0);
        bytes response;
        EXPECT_EQ(d.exchange(2, hex("80 CA 00 00 01"), response), 0);
        EXPECT_EQ(response, hex("01 90 00"));
    }
}

// The two SAMs of the first board and of the TA board hang on one supply:
// opening, starting and stopping one leaves the other powered and running.
TEST(Activation, SharedSamSupplyStaysOnWhileEitherSamRuns) {
    for (int revision : {0, 1}) {
        SCOPED_TRACE(revision);
        simulated_driver d(revision);
        card one;
        one.cold_atr = kBasicT0;
        one.script = {cardsim::expect("80 CA 00 00 01"), cardsim::send("CA 01 90 00")};
        card two;
        two.cold_atr = kBasicT0;
        two.script = {cardsim::expect("80 CA 00 00 01"), cardsim::send("CA 02 90 00")};
        d.sim.insert(1, one);
        d.sim.insert(2, two);
        ASSERT_EQ(open_scr(*d.scr, 1), 0);
        ASSERT_EQ(start_scr(*d.scr, 1), 4);
        ASSERT_EQ(open_scr(*d.scr, 2), 0);
        ASSERT_EQ(start_scr(*d.scr, 2), 4);
        bytes response;
        EXPECT_EQ(d.exchange(1, hex("80 CA 00 00 01"), response), 0);
        EXPECT_EQ(response, hex("01 90 00"));
        EXPECT_EQ(d.sim.resets(1), 1) << "SAM 1 kept running while SAM 2 started";

        EXPECT_EQ(stop_scr(*d.scr, 1), 0);
        EXPECT_TRUE(d.sim.powered(2));
        EXPECT_EQ(d.exchange(2, hex("80 CA 00 00 01"), response), 0);
        EXPECT_EQ(response, hex("02 90 00"));
        EXPECT_EQ(d.sim.resets(2), 1);
        EXPECT_EQ(stop_scr(*d.scr, 2), 0);
        EXPECT_FALSE(d.sim.powered(2)) << "the last SAM stopped switches the supply off";
        EXPECT_FALSE(d.sim.powered(1));
        d.expect_script_played(1);
        d.expect_script_played(2);
    }
}

TEST(Activation, T1CardNegotiatesItsBlockSize) {
    simulated_driver d(0);
    card k;
    k.cold_atr = kBasicT1;
    k.script = {cardsim::expect(cardsim::block(0xC1, hex("FE"))), cardsim::send(cardsim::block(0xE1, hex("FE")))};
    d.sim.insert(0, k);
    ASSERT_EQ(open_scr(*d.scr, 0), 0);
    EXPECT_EQ(start_scr(*d.scr, 0), 9);
    d.expect_script_played(0);
    const iso7816_config port = d.last_port_call();
    EXPECT_EQ(port.flags, 0x11u);  // T=1
    EXPECT_EQ(port.tg, 1u);
    EXPECT_EQ(d.scr->slot(0).t1.state().ifsd, 254);
    EXPECT_EQ(d.scr->slot(0).t1.state().ifsc, 254);
    EXPECT_EQ(d.scr->slot(0).cwt, 43u);
    EXPECT_EQ(d.scr->slot(0).bwt, 15371u);
}

// A harmless signal every 2 ms interrupts each wait for a card that never
// answers: the wait goes on for what is left of it and still ends near its
// deadline, not after the signals stop.
TEST(Activation, SignalsDoNotStretchTheWaits) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        int revision;
        std::uint8_t slot;
        bytes atr;       // empty: a mute card
        bool exchange;   // the waiting is for the answer to a command
        int want;
        milliseconds deadline;  // the waits the call holds, end to end
    } cases[] = {
        {"ATR", 0, 0, {}, false, 0, milliseconds(cardsim::board_sim::kLoadedAtrWaitUs / 1000)},
        {"PPS, cold and warm", 2, 1, hex("3B 10 13"), false, -1, milliseconds(2000)},
        {"work waiting time", 0, 0, kBasicT0, true, -8, milliseconds(1050)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simulated_driver d(c.revision);
        card k;
        k.cold_atr = c.atr;
        d.sim.insert(c.slot, k);
        ASSERT_EQ(open_scr(*d.scr, c.slot), 0);
        if (c.exchange) {
            ASSERT_EQ(start_scr(*d.scr, c.slot), static_cast<int>(c.atr.size()));
        }
        int r = 0;
        int signals = 0;
        const auto begin = std::chrono::steady_clock::now();
        {
            testutil::signal_storm storm(pthread_self());
            bytes response;
            r = c.exchange ? d.exchange(c.slot, hex("00 A4 04 00 02 3F 00"), response) : start_scr(*d.scr, c.slot);
            signals = storm.sent();
        }
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_EQ(r, c.want);
        EXPECT_GE(signals, 20) << "the wait was hardly interrupted";
        EXPECT_GE(took, c.deadline - milliseconds(50));
        // Generous for a loaded machine, far below the storm's 15 s.
        EXPECT_LT(took, c.deadline + milliseconds(5000)) << took.count() << " ms";
    }
}

// A write that waits for room on the line (a FIFO standing in for the
// serial port, filled to the brim) is retried after each signal only within
// its deadline: the send fails as a failed write, the slot stays started.
TEST(Activation, SignalsDoNotStretchAWriteThatWaitsForRoom) {
    cardsim::board_sim sim(0);
    card k;
    k.cold_atr = kBasicT0;
    sim.insert(0, k);  // the presence line only; the bytes go through the FIFO
    const std::string dir = sim.root() + "/fifo";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(::mkfifo((dir + "/ttyS5").c_str(), 0600), 0);
    board_settings settings;
    settings.gpio_root = sim.gpio_root();
    settings.hwrevision_file = sim.hwrevision_file();
    settings.device_dir = dir;
    settings.atr_first_byte_us = cardsim::board_sim::kLoadedAtrWaitUs;
    settings.iso7816 = [](int, const iso7816_config&) { return -1; };
    settings.run_command = [&sim](const std::string& command) { return sim.i2c(command); };
    bkr_emvl1_ct::sys::hardware::bkr::bkr_scr scr(settings);
    ASSERT_EQ(open_scr(scr, 0), 0);
    const int line = ::open((dir + "/ttyS5").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(line, 0);
    ASSERT_EQ(::write(line, kBasicT0.data(), kBasicT0.size()), static_cast<ssize_t>(kBasicT0.size()));
    ASSERT_EQ(start_scr(scr, 0), 4);
    const std::uint8_t fill[4096] = {};
    while (::write(line, fill, sizeof fill) > 0) {
    }
    while (::write(line, fill, 1) > 0) {
    }

    // Should the write wait on after the signals, the line is drained late,
    // so the test fails on the time taken instead of hanging.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread drainer([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (cv.wait_for(lock, std::chrono::seconds(17), [&] { return done; })) return;
        std::uint8_t sink[4096];
        while (::read(line, sink, sizeof sink) > 0) {
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    int r = 0;
    int signals = 0;
    {
        testutil::signal_storm storm(pthread_self());
        std::uint8_t out[300];
        int len = 0;
        const std::uint8_t command[] = {0x00, 0xB2, 0x01, 0x0C, 0x00};
        r = apdu(scr, 0, command, sizeof command, out, &len);
        signals = storm.sent();
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
    }
    cv.notify_all();
    drainer.join();
    ::close(line);
    EXPECT_EQ(r, -8);
    EXPECT_EQ(scr.slot(0).error, 7);
    EXPECT_TRUE(scr.slot(0).active);
    EXPECT_GE(signals, 20) << "the write was hardly interrupted";
    EXPECT_GE(took.count(), 950);
    EXPECT_LT(took.count(), 6000);
}

}  // namespace
