// Drives the level-1 interface through its C functions, as the facade and the
// built-in reader call them.
#include "bkr_contactless_l1.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bkr_contactless_l1_control.h"
#include "cardsim/emv_card.h"
#include "cardsim/mifare_classic.h"
#include "cardsim/scenario.h"

using cardsim::Bytes;

namespace {

std::string share() { return std::string(std::getenv("ZU_SOURCE_DIR")) + "/share/cardsim"; }

Bytes hex(const char* text) { return *cardsim::fromHex(text); }

// The field is process-wide, so it is reset before and after each test. That way cards, scripts
// and faults never carry over. The 1 ms probe interval keeps probe calls short.
struct StandIn : ::testing::Test {
    cardsim::Field& field = bkr::contactlessField();
    void SetUp() override {
        field.resetAll();
        field.setProbeInterval(std::chrono::milliseconds(1));
    }
    void TearDown() override { field.resetAll(); }
    void load(const char* scenario) { cardsim::applyScenario(field, cardsim::loadScenarioFile(share() + "/" + scenario)); }

    // One exchange the way the facade makes it: a zeroed 2048-byte buffer.
    int apdu(const Bytes& cmd, Bytes& answer) {
        auto buffer = std::make_unique<std::uint8_t[]>(CONTACTLESS_MAX_ANSWER);
        std::memset(buffer.get(), 0, CONTACTLESS_MAX_ANSWER);
        std::uint32_t length = 0;
        const int r = contactless_apdu(cmd.data(), static_cast<std::uint32_t>(cmd.size()), buffer.get(), &length);
        // The length is clamped so that a reported length above the buffer never copies past its
        // end.
        answer.assign(buffer.get(), buffer.get() + std::min<std::uint32_t>(length, CONTACTLESS_MAX_ANSWER));
        // A zero result with length 0 or above CONTACTLESS_MAX_ANSWER counts as a failed exchange,
        // reported as -11. Example: the longAnswer fault returns 0 with a length over 2048, and
        // this gives -11.
        return r == 0 && (length == 0 || length > CONTACTLESS_MAX_ANSWER) ? -11 : r;
    }
    Bytes ok(const char* cmd) {
        Bytes answer;
        EXPECT_EQ(apdu(hex(cmd), answer), 0) << cmd;
        EXPECT_GE(answer.size(), 2u);
        if (answer.size() >= 2) {
            EXPECT_EQ(cardsim::toHex(Bytes(answer.end() - 2, answer.end())), "9000") << cmd;
        }
        return answer;
    }
};

TEST_F(StandIn, ProbesAndExchangesWithTheMastercardCard) {
    load("scenario_mastercard.json");
    EXPECT_EQ(contactless_close(), 0);
    // One scripted open result: the first open gets -8, and the next falls back to the field's own
    // result.
    field.scriptOpen({CONTACTLESS_ERR_INIT});
    EXPECT_EQ(contactless_open(), CONTACTLESS_ERR_INIT);
    EXPECT_EQ(contactless_open(), 0) << "the second open after -8 succeeds";
    EXPECT_EQ(contactless_mifare_sam_disable(), 0);
    EXPECT_EQ(contactless_start(), 0);
    EXPECT_EQ(contactless_probe(), 0);

    const Bytes ppse = ok("00A404000E325041592E5359532E444446303100");
    EXPECT_NE(cardsim::toHex(ppse).find("4F07A0000000041010"), std::string::npos);
    ok("00A4040007A000000004101000");
    // The answer must start with template 77 and a length of 0x12, which is 18 bytes.
    const Bytes gpo = ok("80A80000048302064300");
    EXPECT_EQ(cardsim::toHex(gpo).substr(0, 4), "7712");
    // P2 holds the SFI shifted left by three, plus 4: 0x14 is SFI 2 and 0x1C is SFI 3.
    for (const char* rr : {"00B2011400", "00B2021400", "00B2011C00", "00B2021C00", "00B2031C00"}) ok(rr);
    const Bytes errd = ok("80EA0000040A0B0C0D00");
    EXPECT_EQ(errd.size(), 14u);
    // Lc 0x42 carries 66 zero data bytes, followed by Le 0.
    Bytes gac = hex("80AE900042");
    cardsim::append(gac, Bytes(66, 0));
    gac.push_back(0);
    Bytes answer;
    ASSERT_EQ(apdu(gac, answer), 0);
    // A length byte of 0x81 0x80 means 128 bytes, which is the 1024-bit key length.
    EXPECT_NE(cardsim::toHex(answer).find("9F4B8180"), std::string::npos) << "CDA signature of the 1024-bit ICC key";
    EXPECT_EQ(contactless_stop(5000), 0);
    // After stop the field is off, so an exchange times out instead of answering.
    EXPECT_EQ(apdu(hex("00A4040007A000000004101000"), answer), CONTACTLESS_ERR_TIMEOUT) << "field is off";
}

TEST_F(StandIn, MifareOperationsThroughTheCInterface) {
    load("scenario_mifare.json");
    std::uint8_t record[128] = {};
    ASSERT_EQ(contactless_mifare_probe(record), 0);
    const std::uint8_t n = record[0];
    ASSERT_EQ(n, 4);
    // With an identifier length of 4, the SAK sits at record[7].
    EXPECT_EQ(record[n + 3], 0x08);
    const std::uint8_t keyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const std::uint8_t keyB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    // Key B offered as key A is refused, and the read without authentication then fails. A reprobe
    // is needed before authentication is tried again.
    EXPECT_NE(contactless_mifare_auth_key(4, 'A', keyB, record + 1, n), 0);
    std::uint8_t block[16];
    EXPECT_NE(contactless_mifare_read_block(4, block), 0);
    ASSERT_EQ(contactless_mifare_reprobe(record), 0);
    ASSERT_EQ(contactless_mifare_auth_key(4, 'A', keyA, record + 1, n), 0);
    ASSERT_EQ(contactless_mifare_read_block(4, block), 0);
    EXPECT_EQ(block[15], 0x0F);
    const std::uint8_t data[16] = {0xCA, 0xFE};
    EXPECT_EQ(contactless_mifare_write_block(6, data), 0);
    ASSERT_EQ(contactless_mifare_read_block(6, block), 0);
    EXPECT_EQ(block[0], 0xCA);

    // Value block 5 is decremented by 300 into itself; reading 700 back means it held 1000.
    ASSERT_EQ(contactless_mifare_operate('-', 5, 300, 5), 0);
    ASSERT_EQ(contactless_mifare_read_block(5, block), 0);
    std::array<std::uint8_t, 16> b{};
    std::copy(block, block + 16, b.begin());
    std::int32_t value = 0;
    ASSERT_TRUE(cardsim::MifareClassic::decodeValue(b, value));
    EXPECT_EQ(value, 700);
    // Block 5's value is transferred into block 4, which is overwritten and now also decodes to
    // 700.
    ASSERT_EQ(contactless_mifare_restore_transfer(5, 4), 0);
    ASSERT_EQ(contactless_mifare_read_block(4, block), 0);
    std::copy(block, block + 16, b.begin());
    ASSERT_TRUE(cardsim::MifareClassic::decodeValue(b, value));
    EXPECT_EQ(value, 700);
    // contactless_probe looks for an ISO 14443-4 card, and a MIFARE Classic card alone is not one.
    EXPECT_EQ(contactless_probe(), CONTACTLESS_ERR_NO_CARD) << "a MIFARE Classic card takes no APDUs";
}

TEST_F(StandIn, FaultsReachTheCallerAsLevelOneResults) {
    load("scenario_mastercard.json");
    contactless_start();
    ASSERT_EQ(contactless_probe(), 0);
    // The four faults meet the next four selects in this order, and the fifth select finds none.
    field.injectFault(cardsim::Fault::timeOut(), 1);
    field.injectFault(cardsim::Fault::transmission(), 2);
    field.injectFault(cardsim::Fault::emptyAnswer(), 3);
    field.injectFault(cardsim::Fault::longAnswer(), 4);
    Bytes answer;
    const Bytes select = hex("00A4040007A000000004101000");
    // Timeout and transmission errors come straight from the call. The empty and long answers
    // return 0 and only the checks in apdu() turn them into -11.
    EXPECT_EQ(apdu(select, answer), -1);
    EXPECT_EQ(apdu(select, answer), -10);
    EXPECT_EQ(apdu(select, answer), -11) << "empty answer";
    EXPECT_EQ(apdu(select, answer), -11) << "answer longer than the buffer";
    EXPECT_EQ(apdu(select, answer), 0);

    // A scripted probe result passes through unchanged, even a value with no named code.
    field.scriptProbe({3});
    EXPECT_EQ(contactless_probe(), 3);
    // A second card in the field makes both kinds of probe report a collision.
    field.insert(std::make_shared<cardsim::MifareClassic>(hex("01020304")));
    EXPECT_EQ(contactless_probe(), CONTACTLESS_ERR_COLLISION);
    std::uint8_t record[128] = {};
    EXPECT_EQ(contactless_mifare_probe(record), CONTACTLESS_ERR_COLLISION);
    // Null pointers come back as a transmission error.
    EXPECT_EQ(contactless_apdu(nullptr, 0, nullptr, nullptr), CONTACTLESS_ERR_TRANSMISSION);
}

TEST_F(StandIn, EventLogRecordsFieldLedsBeepsAndStop) {
    const std::string path = "contactless_events.log";
    std::remove(path.c_str());
    field.setEventLogFile(path);
    contactless_start();
    contactless_setled(5);
    contactless_beep(false);
    contactless_poweroff();
    contactless_poweron();
    contactless_stop(1);
    contactless_set_log_level('3');
    const auto events = field.events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.what);
    // Start also switches the field on. Stop logs its timeout, then switches the field off.
    const std::vector<std::string> want = {"start", "field_on", "led", "beep", "field_off", "field_on", "stop", "field_off", "log_level"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(events[6].value, 1);
    // The level is kept as the raw byte: '3' is 0x33, not 3.
    EXPECT_EQ(field.logLevel(), 0x33);
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    // The log file holds one line per recorded event.
    EXPECT_EQ(lines, static_cast<int>(events.size()));
    // The log file is detached so that later tests do not write to it.
    field.setEventLogFile("");
}

TEST_F(StandIn, ScenarioComesFromTheEnvironment) {
    // The first-use load has already run, so the variable only takes effect through an explicit
    // reload.
    const std::string good = share() + "/scenario_mifare.json";
    ::setenv(bkr::kScenarioVariable, good.c_str(), 1);
    std::string error;
    ASSERT_TRUE(bkr::loadScenarioFromEnvironment(&error)) << error;
    EXPECT_EQ(field.cards().size(), 1u);
    EXPECT_EQ(contactless_open(), 0);

    ::setenv(bkr::kScenarioVariable, "/nonexistent/scenario.json", 1);
    // A failed load leaves the field empty and makes open return -8 until a later load succeeds.
    EXPECT_FALSE(bkr::loadScenarioFromEnvironment(&error));
    EXPECT_NE(error.find("cannot read scenario"), std::string::npos);
    EXPECT_TRUE(field.cards().empty());
    EXPECT_EQ(contactless_open(), CONTACTLESS_ERR_INIT) << "the facade retries once, the reader goes on without cards";
    ::unsetenv(bkr::kScenarioVariable);
    // With the variable unset, the load has nothing to read and succeeds, which clears the broken
    // state for open.
    EXPECT_TRUE(bkr::loadScenarioFromEnvironment());
    EXPECT_EQ(contactless_open(), 0);
}

}  // namespace
