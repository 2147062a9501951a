/*
 * Tests the driver's T=0 exchange path against a simulated card whose script lists, in order, the
 * bytes it expects from the driver and the bytes it sends back. Each test inserts such a card,
 * opens and starts the slot, then runs APDUs through the fixture's exchange and checks the
 * response, the slot's error code, what the driver printed and whether the card played its whole
 * script. The T fixture keeps one driver for a whole test, so every exchange must consume exactly
 * its own part of the script. The bounds test builds a fresh driver for each case instead.
 */
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "test_util.h"

using namespace bkr_emvl1_ct;
using cardsim::bytes;
using cardsim::card;
using cardsim::expect;
using cardsim::hex;
using cardsim::send;
using testutil::simulated_driver;

namespace {

// T=0 with WI 1: a missing byte costs 1440 etu (150 ms), not a second.
const bytes kQuickT0 = hex("3B E0 00 00 40 01");

// The cast wraps modulo 256, so counting(3, 0xFF) gives FF 00 01.
bytes counting(std::size_t n, std::uint8_t from = 0) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// Joins the parts in order, as in a card reply built from a procedure byte, its data and a status
// word: cat({B0, 256 bytes, 90 00}) is 259 bytes.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// start opens and starts a slot holding a kQuickT0 card; start_scr returns the answer-to-reset
// length, 6 for kQuickT0.
class T0 : public ::testing::Test {
protected:
    void start(std::uint8_t slot, std::vector<cardsim::action> script) {
        card k;
        k.cold_atr = kQuickT0;
        k.script = std::move(script);
        d.sim.insert(slot, k);
        ASSERT_EQ(open_scr(*d.scr, slot), 0);
        ASSERT_EQ(start_scr(*d.scr, slot), 6);
    }
    // Board revision 0, with the GPIO pins created by default.
    simulated_driver d{0};
};

// One APDU: what the driver is handed, the card's part of the script for it and the response the
// driver must return.
struct ExchangeCase {
    const char* what;
    bytes command;
    std::vector<cardsim::action> card;
    bytes response;
};

TEST_F(T0, ExchangesEveryCommandCase) {
    const bytes data26 = counting(26, 0x40);
    const bytes data256 = counting(256);
    // Procedure bytes follow ISO 7816-3: the INS echoed (B2, A4) asks for all remaining data, INS
    // XOR FF (4D for B2, 5B for A4) asks for one byte, and 60 is a NULL that only asks for more
    // time.
    const ExchangeCase cases[] = {
        {"case 1", hex("00 70 00 00"), {expect("00 70 00 00 00"), send("90 00")}, hex("90 00")},
        {"case 2, all at once", hex("00 B2 01 0C 04"), {expect("00 B2 01 0C 04"), send("B2 01 02 03 04 90 00")},
         hex("01 02 03 04 90 00")},
        {"case 2, byte by byte with NULLs", hex("00 B2 01 0C 04"),
         {expect("00 B2 01 0C 04"), send("60 4D 11 4D 22 60 60 4D 33 4D 44 90 00")}, hex("11 22 33 44 90 00")},
        {"case 2, Le 00 means 256", hex("00 B0 00 00 00"),
         {expect("00 B0 00 00 00"), send(cat({hex("B0"), data256, hex("90 00")}))}, cat({data256, hex("90 00")})},
        {"case 3, all at once", hex("00 A4 04 00 02 3F 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("90 00")}, hex("90 00")},
        {"case 3, acknowledged again after all data went out", hex("00 A4 04 00 01 3F"),
         {expect("00 A4 04 00 01"), send("A4"), expect("3F"), send("A4 60 90 00")}, hex("90 00")},
        {"case 3, byte by byte", hex("00 A4 04 00 02 3F 00"),
         {expect("00 A4 04 00 02"), send("5B"), expect("3F"), send("60 5B"), expect("00"), send("90 00")},
         hex("90 00")},
        {"case 4: Le dropped, 61 1A fetched", hex("00 A4 04 00 02 3F 00 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("61 1A"), expect("00 C0 00 00 1A"),
          send(cat({hex("C0"), data26, hex("90 00")}))},
         cat({data26, hex("90 00")})},
        {"6C resends the header with the right length", hex("00 B2 01 0C 00"),
         {expect("00 B2 01 0C 00"), send("6C 10"), expect("00 B2 01 0C 10"),
          send(cat({hex("B2"), counting(16), hex("90 00")}))},
         cat({counting(16), hex("90 00")})},
        {"62 83 warning kept over the fetched data", hex("00 A4 04 00 02 3F 00 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("62 83"), expect("00 C0 00 00 00"),
          send("6C 04"), expect("00 C0 00 00 04"), send("C0 01 02 03 04 90 00")},
         hex("01 02 03 04 62 83")},
        {"62 83 then an error from GET RESPONSE", hex("00 A4 04 00 02 3F 00 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("62 83"), expect("00 C0 00 00 00"),
          send("6A 82")},
         hex("6A 82")},
        {"62 83 then 91 00 from GET RESPONSE: kept as received", hex("00 A4 04 00 02 3F 00 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("62 83"), expect("00 C0 00 00 00"),
          send("91 00")},
         hex("91 00")},
        {"6C to a case 4 resends its header alone", hex("00 A4 04 00 02 3F 00 00"),
         {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("6C 04"), expect("00 A4 04 00 04"),
          send("A4 01 02 03 04 90 00")},
         hex("01 02 03 04 90 00")},
        {"status word at once", hex("00 B2 01 0C 00"), {expect("00 B2 01 0C 00"), send("6A 83")}, hex("6A 83")},
    };
    // The slices are joined into one card script played in order, so a case that reads too few or
    // too many bytes shifts every later case.
    std::vector<cardsim::action> script;
    for (const auto& c : cases) script.insert(script.end(), c.card.begin(), c.card.end());
    start(0, script);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes response;
        EXPECT_EQ(d.exchange(0, c.command, response), 0);
        EXPECT_EQ(response, c.response);
    }
    // Fails if the card still waits for bytes or recorded a mismatch.
    d.expect_script_played(0);
}

// Each of these commands is malformed: INS 65 and 90, a header only three bytes long, and Lc 05
// with one data byte. The driver must refuse them with -8 and error 11 before any byte reaches the
// card.
TEST_F(T0, RefusesCommandsBeforeSendingThem) {
    start(0, {});
    const bytes refused[] = {hex("00 65 00 00"), hex("00 90 00 00 02"), hex("00 A4 04"), hex("00 A4 04 00 05 01")};
    for (const auto& c : refused) {
        SCOPED_TRACE(cardsim::to_hex(c));
        bytes response;
        EXPECT_EQ(d.exchange(0, c, response), -8);
        EXPECT_EQ(d.scr->slot(0).error, 11);
    }
    // Nothing was sent, and the slot stays started.
    EXPECT_TRUE(d.sim.received(0).empty());
    EXPECT_TRUE(d.scr->slot(0).active);
}

// Bad procedure bytes (one asking for a data byte past the command's last),
// an answer over 300 bytes, silence and a card pulled
// out: each ends the exchange with -8 and leaves the slot started.
TEST_F(T0, FailuresEndTheExchange) {
    // Each group of actions is one row of steps, in the same order. The 322 bytes are 256 plus 64
    // data bytes and the 90 00.
    start(0, {
                 expect("00 B2 01 0C 02"), send("12"),                                   // unknown procedure byte
                 expect("00 B2 01 0C 02"), send("4D 01 4D 02 4D"),                       // acknowledges the status word
                 expect("00 DA 00 00 02"), send("25"), expect("11"), send("25"), expect("22"),
                 send("25"),  // asks for one more byte than the command holds
                 expect("00 B0 00 00 00"), send(cat({hex("B0"), counting(256), hex("61 40")})),
                 expect("00 C0 00 00 40"), send(cat({hex("C0"), counting(64), hex("90 00")})),  // 322 bytes
                 expect("00 B2 01 0C 02"),                                               // silence
                 expect("00 B2 01 0C 02"), send("B2 01"), cardsim::remove_card(),
             });
    // Each command with the slot error code its failure must leave.
    struct {
        bytes command;
        int error;
    } steps[] = {
        {hex("00 B2 01 0C 02"), 11}, {hex("00 B2 01 0C 02"), 11}, {hex("00 DA 00 00 02 11 22"), 11},
        {hex("00 B0 00 00 00"), 0},
        {hex("00 B2 01 0C 02"), 2},  {hex("00 B2 01 0C 02"), 1},
    };
    // All failures return -8, and the slot stays active after each one.
    for (const auto& s : steps) {
        SCOPED_TRACE(cardsim::to_hex(s.command));
        bytes response;
        EXPECT_EQ(d.exchange(0, s.command, response), -8);
        EXPECT_EQ(d.scr->slot(0).error, s.error);
        EXPECT_TRUE(d.scr->slot(0).active);
    }
    d.expect_script_played(0);
}

TEST_F(T0, PlaintextPinIsAnnouncedButNeverPrinted) {
    // VERIFY with P2 80 and Lc 08: an 8-byte PIN block that starts 24 12 34.
    const bytes verify = hex("00 20 00 80 08 24 12 34 FF FF FF FF FF");
    const std::vector<cardsim::action> card_script = {expect("00 20 00 80 08"), send("20"),
                                                      expect("24 12 34 FF FF FF FF FF"), send("90 00")};
    // On the card slot a VERIFY with another Lc follows: not the plaintext header.
    std::vector<cardsim::action> card_slot_script = card_script;
    // Slot 0 also gets a VERIFY with Lc 04, which must print nothing.
    for (const auto& a : {expect("00 20 00 80 04"), send("20"), expect("24 12 34 FF"), send("90 00")})
        card_slot_script.push_back(a);
    start(0, card_slot_script);
    card k;
    k.cold_atr = kQuickT0;
    k.script = card_script;
    // Slot 1 gets the same VERIFY as slot 0 but must print nothing, so the announcement belongs to
    // slot 0 alone.
    d.sim.insert(1, k);
    ASSERT_EQ(open_scr(*d.scr, 1), 0);
    ASSERT_EQ(start_scr(*d.scr, 1), 6);

    bytes response;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.exchange(0, verify, response), 0);
    const std::string card_slot = ::testing::internal::GetCapturedStdout();
    // The two lines are printed, and no PIN digit ever appears in them.
    EXPECT_EQ(card_slot, "cnt = 5, skip\nclearpin data detected, T=0\n");
    EXPECT_EQ(card_slot.find("12"), std::string::npos);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.exchange(0, hex("00 20 00 80 04 24 12 34 FF"), response), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.exchange(1, verify, response), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    d.expect_script_played(0);
    d.expect_script_played(1);
}

// A VERIFY the card refuses after its header leaves no PIN block to
// announce: the next card's T=1 blocks go out without a word.
TEST_F(T0, PinLineStaysWithTheVerifyThatSetIt) {
    // The card answers the header with 69 83 instead of asking for the PIN block.
    start(0, {expect("00 20 00 80 08"), send("69 83")});
    bytes response;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.exchange(0, hex("00 20 00 80 08 24 12 34 FF FF FF FF FF"), response), 0);
    // Only the first line is printed, and the PIN line is not.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cnt = 5, skip\n");
    EXPECT_EQ(response, hex("69 83"));
    d.expect_script_played(0);

    // The slot is stopped and refilled with a T=1 card. start_scr returns 9, the 8 bytes given
    // plus the TCK that with_tck appends.
    EXPECT_EQ(stop_scr(*d.scr, 0), 0);
    card k;
    k.cold_atr = testutil::with_tck(hex("3B E0 00 00 81 31 FE 05"));
    k.script = {expect(cardsim::block(0xC1, hex("FE"))), send(cardsim::block(0xE1, hex("FE")))};
    d.sim.insert(0, k);
    ::testing::internal::CaptureStdout();
    // The block size exchange right after start must print nothing left over from the VERIFY.
    EXPECT_EQ(start_scr(*d.scr, 0), 9);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    d.expect_script_played(0);
}

// The announcement follows the bytes it announces: a VERIFY whose header
// never reaches the card (it has left) announces nothing.
TEST_F(T0, PlaintextPinNotSentIsNotAnnounced) {
    start(0, {});
    // The card leaves before the header is sent, so the exchange fails with error 1 and nothing is
    // printed.
    d.sim.set_card_present(false);
    bytes response;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.exchange(0, hex("00 20 00 80 08 24 12 34 FF FF FF FF FF"), response), -8);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.scr->slot(0).error, 1);
}

// A card that never ends a command cannot hold the caller: at most 1000
// NULL bytes in a step and 16 status rounds (61xx, 62xx, 6Cxx) a command.
TEST(T0Bounds, CardThatNeverFinishesCannotHoldTheCaller) {
    const bytes command = hex("00 B2 01 0C 00");
    // The card sends n NULL bytes, then 90 00.
    auto nulls = [&](std::size_t n) {
        return std::vector<cardsim::action>{expect(command), send(cat({bytes(n, 0x60), hex("90 00")}))};
    };
    // 61 01 to the command and to every GET RESPONSE but the last, 90 00 to that.
    auto rounds = [&](int answered) {
        // The first 61 01 answers the command and the others answer GET RESPONSE. With answered
        // 15, the driver sends 16 commands in all and gets 90 00 to the last one.
        std::vector<cardsim::action> script{expect(command)};
        for (int i = 0; i < answered; ++i) script.insert(script.end(), {send("61 01"), expect("00 C0 00 00 01")});
        script.push_back(send("90 00"));
        return script;
    };
    const struct {
        const char* what;
        std::vector<cardsim::action> script;
        int want;
    } cases[] = {
        {"1000 NULL bytes waited out", nulls(1000), 0},
        {"1001 NULL bytes end the exchange", nulls(1001), -8},
        {"16 status rounds", rounds(15), 0},
        {"a 17th status round is never asked", rounds(16), -8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh driver for each case, so a failed exchange leaves nothing behind for the next
        // case.
        simulated_driver d(0);
        ASSERT_EQ(d.open_with(0, kQuickT0, c.script), 0);
        ASSERT_EQ(start_scr(*d.scr, 0), 6);
        bytes response;
        EXPECT_EQ(d.exchange(0, command, response), c.want);
        // Only a successful exchange has a response to compare.
        if (c.want == 0) {
            EXPECT_EQ(response, hex("90 00"));
        }
        // Even the cut-off exchanges leave the slot started.
        EXPECT_TRUE(d.scr->slot(0).active);
    }
}

}  // namespace
