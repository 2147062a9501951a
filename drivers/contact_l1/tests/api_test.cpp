// The exported interface, configured the way the device is: through the
// environment, read once when the driver is first used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "bkr/contact_l1.h"
#include "card_sim.h"
#include "test_util.h"

using cardsim::bytes;
using cardsim::card;
using cardsim::expect;
using cardsim::hex;
using cardsim::send;

namespace {

cardsim::board_sim* sim = nullptr;

class SimulatedBoard : public ::testing::Environment {
public:
    void SetUp() override {
        board_ = std::make_unique<cardsim::board_sim>(0);
        sim = board_.get();
        sim->set_driver_environment();
    }
    // The board stays until the process ends: the driver's descriptors point into it.

private:
    std::unique_ptr<cardsim::board_sim> board_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SimulatedBoard);

std::string direction(const char* pin) {
    std::ifstream in(sim->gpio_root() + "/" + pin + "/direction");
    std::string s;
    in >> s;
    return s;
}

const bytes kQuickT0 = hex("3B E0 00 00 40 01");

// Kept first: it checks that refused slot numbers touch no line.
TEST(Interface, VersionAndSlotNumbers) {
    EXPECT_EQ(contact_getversion(), 0x000B0001);
    EXPECT_FALSE(is_sam_valid(0));
    EXPECT_TRUE(is_sam_valid(1));
    EXPECT_TRUE(is_sam_valid(2));
    EXPECT_FALSE(is_sam_valid(3));
    std::uint8_t buf[300];
    int len = 0;
    const std::uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    for (int slot : {0, 3, -1}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(sam_open(slot), -8);
        EXPECT_EQ(sam_start(slot), -8);
        EXPECT_EQ(sam_apdu(slot, cmd, 5, buf, &len), -8);
        EXPECT_EQ(sam_get_atr(slot, buf, &len), -8);
        EXPECT_EQ(sam_stop(slot), -8);
        EXPECT_EQ(sam_close(slot), -8);
    }
    EXPECT_EQ(direction("PA16"), "in");
    EXPECT_EQ(direction("PC30"), "in");
    // No line of either slot kind was written: a refused slot number is
    // refused before the card slot's supply, reset or the SAM selects move.
    for (const char* line : {"PA16", "PB25", "PB31", "PC30", "PC0", "PD29"})
        EXPECT_TRUE(sim->line_history(line).empty()) << line;
}

TEST(Interface, CardSlotEndToEnd) {
    card k;
    k.cold_atr = kQuickT0;
    k.script = {expect("00 A4 04 00 02"), send("A4"), expect("3F 00"), send("61 02"), expect("00 C0 00 00 02"),
                send("C0 6F 00 90 00")};
    sim->set_card_present(true);
    sim->insert(0, k);
    EXPECT_EQ(contact_probe(), 0);
    ASSERT_EQ(contact_open(), 0);
    std::uint8_t buf[300];
    int len = 0;
    const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
    EXPECT_EQ(contact_apdu(select, sizeof select, buf, &len), -99);
    EXPECT_EQ(contact_get_atr(buf, &len), -99);
    ASSERT_EQ(contact_start(), 6);
    ASSERT_EQ(contact_get_atr(buf, &len), 0);
    EXPECT_EQ(bytes(buf, buf + len), kQuickT0);
    ASSERT_EQ(contact_apdu(select, sizeof select, buf, &len), 0);
    EXPECT_EQ(bytes(buf, buf + len), hex("6F 00 90 00"));
    EXPECT_EQ(contact_stop(), 0);
    EXPECT_EQ(contact_apdu(select, sizeof select, buf, &len), -99);
    EXPECT_EQ(contact_close(), 0);
    sim->set_card_present(false);
    EXPECT_EQ(contact_probe(), -9);
    EXPECT_TRUE(sim->failures().empty()) << ::testing::PrintToString(sim->failures());
}

// Both SAMs share one serial port and one supply and reset pair behind the
// chip selects: each start and exchange reaches the SAM it names.
TEST(Interface, SharedSamLinesFollowTheSlot) {
    card one;
    one.cold_atr = kQuickT0;
    one.script = {expect("80 CA 00 00 02"), send("CA 11 11 90 00"), expect("80 CA 00 00 02"), send("CA 13 13 90 00")};
    card two;
    two.cold_atr = hex("3B 60 00 00");
    two.script = {expect("80 CA 00 00 02"), send("CA 22 22 90 00")};
    sim->insert(1, one);
    sim->insert(2, two);
    ASSERT_EQ(sam_open(1), 0);
    ASSERT_EQ(sam_open(2), 0);
    EXPECT_EQ(sam_start(1), 6);
    EXPECT_EQ(sam_start(2), 4);
    std::uint8_t buf[300];
    int len = 0;
    const std::uint8_t get_data[] = {0x80, 0xCA, 0x00, 0x00, 0x02};
    ASSERT_EQ(sam_apdu(1, get_data, 5, buf, &len), 0);
    EXPECT_EQ(bytes(buf, buf + len), hex("11 11 90 00"));
    ASSERT_EQ(sam_apdu(2, get_data, 5, buf, &len), 0);
    EXPECT_EQ(bytes(buf, buf + len), hex("22 22 90 00"));
    ASSERT_EQ(sam_apdu(1, get_data, 5, buf, &len), 0);
    EXPECT_EQ(bytes(buf, buf + len), hex("13 13 90 00"));
    ASSERT_EQ(sam_get_atr(2, buf, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(sam_stop(1), 0);
    EXPECT_EQ(sam_stop(2), 0);
    EXPECT_EQ(sam_close(1), 0);
    EXPECT_EQ(sam_close(2), 0);
    EXPECT_TRUE(sim->failures().empty()) << ::testing::PrintToString(sim->failures());
}

}  // namespace

// A card application behind the slot, reached through the transport its ATR
// announces: the same answers come back through T=0 (61xx, 6Cxx, a warning
// before its data) and through T=1 (both ways chained).
TEST(Interface, CardApplicationAnswersThroughEitherTransport) {
    const bytes fci = hex("6F 0C 84 07 A0 00 00 00 04 10 10 A5 01 00");
    const bytes record(256, 0x5A);
    const bytes long_data(250, 0x11);
    auto application = [&](const bytes& c) -> bytes {
        auto with = [](bytes data, const char* sw) {
            const bytes s = hex(sw);
            data.insert(data.end(), s.begin(), s.end());
            return data;
        };
        if (c.size() >= 5 && c[1] == 0xA4 && c[4] == 7) return with(fci, c[10] == 0x10 ? "90 00" : "62 83");
        if (c.size() >= 2 && c[1] == 0xB2) return with(record, "90 00");
        if (c.size() >= 2 && c[1] == 0x20) return hex("63 C2");
        // How many data bytes came, and how many bytes after them (Le).
        if (c.size() >= 5 && c[1] == 0xAE)
            return bytes{c[4], static_cast<std::uint8_t>(c.size() - 5 - c[4]), 0x90, 0x00};
        return hex("6D 00");
    };
    struct Case {
        const char* what;
        bytes atr;
        int protocol;
    } cases[] = {
        {"T=0", kQuickT0, 0},
        {"T=1", testutil::with_tck(hex("3B E0 00 00 81 31 FE 45")), 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        card k;
        k.cold_atr = tc.atr;
        k.protocol = tc.protocol;
        k.apdus = application;
        sim->set_card_present(true);
        sim->insert(0, k);
        ASSERT_EQ(contact_open(), 0);
        ASSERT_EQ(contact_start(), static_cast<int>(tc.atr.size()));
        std::uint8_t buf[300];
        int len = 0;
        auto exchange = [&](const bytes& command) {
            len = 0;
            EXPECT_EQ(contact_apdu(command.data(), static_cast<int>(command.size()), buf, &len), 0);
            return bytes(buf, buf + len);
        };
        bytes want = fci;
        want.insert(want.end(), {0x90, 0x00});
        EXPECT_EQ(exchange(hex("00 A4 04 00 07 A0 00 00 00 04 10 10 00")), want);
        want = fci;
        want.insert(want.end(), {0x62, 0x83});
        EXPECT_EQ(exchange(hex("00 A4 04 00 07 A0 00 00 00 04 30 60 00")), want) << "a blocked application";
        want = record;
        want.insert(want.end(), {0x90, 0x00});
        EXPECT_EQ(exchange(hex("00 B2 01 0C 00")), want);
        EXPECT_EQ(exchange(hex("00 20 00 80 08 24 12 34 FF FF FF FF FF")), hex("63 C2"));
        bytes generate = hex("80 AE 80 00 FA");
        generate.insert(generate.end(), long_data.begin(), long_data.end());
        generate.push_back(0x00);
        // Longer than the card's block: chained in T=1; T=0 does not send Le.
        EXPECT_EQ(exchange(generate), tc.protocol == 1 ? hex("FA 01 90 00") : hex("FA 00 90 00"));
        EXPECT_EQ(contact_stop(), 0);
        EXPECT_EQ(contact_close(), 0);
    }
    EXPECT_TRUE(sim->failures().empty()) << ::testing::PrintToString(sim->failures());
}
