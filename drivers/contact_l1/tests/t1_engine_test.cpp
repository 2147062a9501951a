#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "card_sim.h"
#include "t1_engine.h"

using namespace bkr_emvl1_ct;

TEST(T1Edc, CrcMatchesItsCheckValue) {
    const char* check = "123456789";
    const auto* p = reinterpret_cast<const std::uint8_t*>(check);
    EXPECT_EQ(t1_crc(p, 9), 0x6F91);
    EXPECT_EQ(cardsim::crc16(cardsim::bytes(p, p + 9)), 0x6F91);  // the simulator's own bitwise CRC
    EXPECT_EQ(t1_crc(p, 0), 0xFFFF);
}

TEST(T1Edc, LrcIsTheXorOfTheBlock) {
    const cardsim::bytes b = cardsim::hex("00 C1 01 FE");
    EXPECT_EQ(t1_lrc(b.data(), b.size()), 0x3E);
    EXPECT_EQ(cardsim::block(0xC1, cardsim::hex("FE")), cardsim::hex("00 C1 01 FE 3E"));
}

namespace {

using cardsim::bytes;
using cardsim::hex;

// A card answering each block the engine sends through a function, at once.
class memory_port final : public t1_port {
public:
    explicit memory_port(std::function<bytes(const bytes&)> card) : card_(std::move(card)) {}
    t1_io send(const std::uint8_t* data, std::size_t length) override {
        sent.emplace_back(data, data + length);
        const bytes answer = card_(sent.back());
        in_.insert(in_.end(), answer.begin(), answer.end());
        return t1_io::ok;
    }
    t1_io receive(std::uint8_t* into, std::size_t length, bool, int) override {
        if (in_.size() < length) {
            in_.clear();
            return silence;
        }
        std::copy_n(in_.begin(), length, into);
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(length));
        return t1_io::ok;
    }
    std::vector<bytes> sent;
    t1_io silence = t1_io::timeout;  // what a missing answer is

private:
    std::function<bytes(const bytes&)> card_;
    bytes in_;
};

const std::uint8_t kCommand[] = {0x00, 0xB0, 0x00, 0x00, 0x00};

// The card's patience is bounded too: after 5000 requests it falls silent,
// so an engine that lost its own bound fails the count instead of hanging.
TEST(T1Engine, CardAskingForTimeForEverCannotHoldTheCaller) {
    int asked = 0;
    memory_port port([&asked](const bytes&) { return ++asked <= 5000 ? cardsim::block(0xC3, hex("01")) : bytes(); });
    t1_engine engine;
    engine.reset(false, 254);
    std::uint8_t response[kT1ResponseMax];
    EXPECT_EQ(engine.transceive(port, 0, kCommand, sizeof kCommand, response, true), -1);
    EXPECT_EQ(engine.state().state, t1_state_t::dead);
    EXPECT_LE(port.sent.size(), 1000u);
}

TEST(T1Engine, ReservedBlockSizeFallsBackToTheDefault) {
    memory_port port([](const bytes& sent) {
        return sent[1] == 0xC1 ? cardsim::block(0xE1, hex("FE")) : cardsim::block(0x90);
    });
    t1_engine engine;
    EXPECT_EQ(engine.negotiate_ifsd(port, 0, 254, false, 0), 5);
    EXPECT_EQ(engine.state().ifsc, 32);
}

TEST(T1Engine, OverlongBlockIsDrainedAndRefused) {
    int n = 0;
    memory_port port([&n](const bytes&) {
        if (n++ > 0) return cardsim::block(0x00, hex("90 00"));
        bytes overlong = hex("00 00 FF");  // LEN FF: one byte more than any block holds
        overlong.resize(3 + 255 + 1, 0xAA);
        return overlong;
    });
    t1_engine engine;
    engine.reset(false, 254);
    std::uint8_t response[kT1ResponseMax];
    ASSERT_EQ(engine.transceive(port, 0, kCommand, sizeof kCommand, response, true), 2);
    EXPECT_EQ(response[0], 0x90);
    ASSERT_EQ(port.sent.size(), 2u);
    EXPECT_EQ(port.sent[1], cardsim::block(0x82));  // R(2) after the overlong block
}

// While the driver acknowledges the card's chain, a block lost or garbled,
// a malformed R-block and an unexpected S response are answered R(0), the
// other faults R(2) as ever.
TEST(T1Engine, FaultsDuringTheCardsChainAreAnsweredByTheirKind) {
    bytes bad_lrc = cardsim::block(0x40, hex("02"));
    bad_lrc.back() ^= 0x55;
    struct Case {
        const char* what;
        bytes answer;  // after the card's first chained block; empty: silence
        std::uint8_t reply;
    } cases[] = {
        {"silence", {}, 0x90},
        {"a wrong EDC", bad_lrc, 0x90},
        {"an R-block with a length", cardsim::block(0x90, hex("00")), 0x90},
        {"an S response outside resynchronisation", cardsim::block(0xE0), 0x90},
        {"an R-block acknowledging nothing", cardsim::block(0x80), 0x92},
        {"an I-block with the wrong N(S)", cardsim::block(0x00, hex("02")), 0x92},
        {"S(IFS request) with 08", cardsim::block(0xC1, hex("08")), 0x92},
        {"S(WTX request) without its value", cardsim::block(0xC3), 0x92},
        {"an S request of no known kind", cardsim::block(0xC5), 0x92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_port port([&c](const bytes& sent) {
            if (sent[1] < 0x80) return cardsim::block(0x20, hex("01"));  // the card's chain begins
            return sent[1] == 0x90 ? c.answer : bytes();
        });
        t1_engine engine;
        engine.reset(false, 254);
        std::uint8_t response[kT1ResponseMax];
        engine.transceive(port, 0, kCommand, sizeof kCommand, response, true);
        ASSERT_GE(port.sent.size(), 3u);
        EXPECT_EQ(port.sent[1], cardsim::block(0x90));  // the chain acknowledged
        EXPECT_EQ(port.sent[2], cardsim::block(c.reply));
    }
}

// The card asks for the driver's last I-block again (its N(R) is the
// driver's N(S)), with or without an error code: the same part goes out
// again, never the next one.
TEST(T1Engine, CardsRepeatRequestResendsTheSamePart) {
    bytes command(40);
    for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<std::uint8_t>(i);
    const bytes first(command.begin(), command.begin() + 32);
    const bytes rest(command.begin() + 32, command.end());
    struct Case {
        const char* what;
        std::size_t length;  // of the command sent
        std::uint8_t request;
        std::vector<bytes> sent;
    } cases[] = {
        {"chaining, R(0)", 40, 0x80,
         {cardsim::block(0x20, first), cardsim::block(0x20, first), cardsim::block(0x40, rest)}},
        {"chaining, R(1)", 40, 0x81,
         {cardsim::block(0x20, first), cardsim::block(0x20, first), cardsim::block(0x40, rest)}},
        {"one block, R(2)", 32, 0x82, {cardsim::block(0x00, first), cardsim::block(0x00, first)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int n = 0;
        memory_port port([&](const bytes& sent) {
            switch (n++) {
            case 0: return cardsim::block(c.request);
            case 1: return sent[1] & 0x20 ? cardsim::block(0x90) : cardsim::block(0x00, hex("90 00"));
            default: return cardsim::block(0x00, hex("90 00"));
            }
        });
        t1_engine engine;
        engine.reset(false, 32);
        std::uint8_t response[kT1ResponseMax];
        EXPECT_EQ(engine.transceive(port, 0, command.data(), c.length, response, true), 2);
        EXPECT_EQ(port.sent, c.sent);
    }
}

// The first fault's code stays in every R-block that follows, whatever the
// next fault; a card that aborts and then falls silent ends the exchange.
TEST(T1Engine, RepeatsItsErrorCodeAndGivesUpAfterAnAbort) {
    bytes bad_lrc = cardsim::block(0x00, hex("90 00"));
    bad_lrc.back() ^= 0x55;
    const bytes wrong_nad = cardsim::block(0x00, hex("90 00"), false, 0x11);
    struct Case {
        const char* what;
        std::vector<bytes> answers;  // the card's, in turn; empty: silence
        int result;
        std::vector<std::uint8_t> pcbs;  // of the blocks the driver sent
    } cases[] = {
        {"wrong EDC, then wrong NAD", {bad_lrc, wrong_nad, cardsim::block(0x00, hex("90 00"))}, 2,
         {0x00, 0x81, 0x81}},
        {"wrong NAD, then wrong EDC", {wrong_nad, bad_lrc, cardsim::block(0x00, hex("90 00"))}, 2,
         {0x00, 0x82, 0x82}},
        {"ABORT, then silence", {cardsim::block(0xC2), {}}, -1, {0x00, 0xE2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t n = 0;
        memory_port port([&](const bytes&) { return n < c.answers.size() ? c.answers[n++] : bytes(); });
        t1_engine engine;
        engine.reset(false, 254);
        std::uint8_t response[kT1ResponseMax];
        EXPECT_EQ(engine.transceive(port, 0, kCommand, sizeof kCommand, response, true), c.result);
        std::vector<std::uint8_t> pcbs;
        for (const bytes& b : port.sent) pcbs.push_back(b[1]);
        EXPECT_EQ(pcbs, c.pcbs);
    }
}

// The blocks the driver sends on the card slot while a card misbehaves:
// each fault is answered by its R-block, three retries and three
// resynchronisations at most, and no part of a command is taken as
// acknowledged before it is.
TEST(T1Engine, BlocksSentForEachWayACardMisbehaves) {
    bytes command(40);
    for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<std::uint8_t>(i);
    const bytes ok = cardsim::block(0x00, hex("90 00"));
    struct Case {
        const char* what;
        std::size_t length;          // of the command; IFSC is 32
        std::vector<bytes> answers;  // the card's, in turn; empty or none left: silence
        t1_io silence;
        int result;
        std::vector<std::uint8_t> pcbs;  // of the blocks the driver sent
    } cases[] = {
        {"silence: R(2) twice, then three RESYNCH", 32, {}, t1_io::timeout, -1, {0x00, 0x82, 0x82, 0xC0, 0xC0, 0xC0}},
        {"card gone: R(1)", 32, {}, t1_io::card_left, -1, {0x00, 0x81, 0x81, 0xC0, 0xC0, 0xC0}},
        {"the card asks for the driver's R-block again and again", 32,
         {cardsim::block(0x20, hex("01")), cardsim::block(0x90), cardsim::block(0x90), cardsim::block(0x90)},
         t1_io::timeout, -1, {0x00, 0x90, 0x90, 0x90, 0xC0, 0xC0, 0xC0}},
        {"an I-block while the driver chains: R(2), the part not acknowledged", 40,
         {cardsim::block(0x00, hex("6F 00")), cardsim::block(0x90), ok}, t1_io::timeout, 2, {0x20, 0x82, 0x40}},
        {"RESYNCH answered by an R-block with the whole command sent: RESYNCH again", 32,
         {cardsim::block(0x20, hex("01")), {}, {}, {}, cardsim::block(0x80), cardsim::block(0xE0), ok},
         t1_io::timeout, 2, {0x00, 0x90, 0x90, 0x90, 0xC0, 0xC0, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t n = 0;
        memory_port port([&](const bytes&) { return n < c.answers.size() ? c.answers[n++] : bytes(); });
        port.silence = c.silence;
        t1_engine engine;
        engine.reset(false, 32);
        std::uint8_t response[kT1ResponseMax];
        EXPECT_EQ(engine.transceive(port, 0, command.data(), c.length, response, true), c.result);
        if (c.result == 2) {
            EXPECT_EQ(bytes(response, response + 2), hex("90 00"));
        }
        std::vector<std::uint8_t> pcbs;
        for (const bytes& b : port.sent) pcbs.push_back(b[1]);
        EXPECT_EQ(pcbs, c.pcbs);
    }
}

}  // namespace
