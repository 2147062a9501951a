// The external terminal's SAM slots against the terminal simulator.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <zu/reader/sundal_exchanger.h>

#include "recording_link.h"
#include "sundal_sam.h"
#include "sundal_test_support.h"

namespace zu {
namespace tq {
namespace {

using zu::testing::RecordingLink;
using zu::testing::SimulatorSuite;

class SundalSamTest : public SimulatorSuite {
protected:
    void SetUp() override {
        SimulatorSuite::SetUp();
        link = boost::make_shared<RecordingLink>(sim().tcpPort());
        sam = std::make_unique<SundalSAM>(boost::make_shared<::reader::SundalExchanger>(link, nullptr), nullptr);
    }
    boost::shared_ptr<RecordingLink> link;
    std::unique_ptr<SundalSAM> sam;
};

// A power-on may take the terminal long; an APDU less; a power-off little.
TEST_F(SundalSamTest, WaitsForEachAnswerAsLongAsItsCommandTakes) {
    std::vector<std::uint8_t> answer;
    sam->samOpen(0);
    sam->samWriteRead(0, {0x00, 0xA4, 0x04, 0x00}, answer);
    sam->samClose(0);
    EXPECT_EQ(sim().commands(), (std::vector<std::string>{"power_on_card", "transmit_apdu", "power_off_card"}));
    EXPECT_EQ(link->answerWaits(), (std::vector<std::uint32_t>{10000, 2000, 200}));
}

TEST_F(SundalSamTest, MapsSamNumbersToTheTerminalsCardSlots) {
    const std::vector<std::pair<int, int>> mapped = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
    for (const auto& m : mapped) {
        SCOPED_TRACE(m.first);
        EXPECT_EQ(sam->samOpen(m.first), 0);
        const auto records = sim().records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].module, 2);
        EXPECT_EQ(records[0].command, "power_on_card");
        EXPECT_EQ(records[0].text(), "{\"slot\":" + std::to_string(m.second) + "}");
    }
    for (const int unmapped : {5, -1, 100}) {
        SCOPED_TRACE(unmapped);
        EXPECT_EQ(sam->samOpen(unmapped), 1);
        std::vector<std::uint8_t> answer = {0xAA};
        EXPECT_EQ(sam->samWriteRead(unmapped, {0x00, 0xA4, 0x00, 0x00}, answer), 1);
        EXPECT_EQ(answer, std::vector<std::uint8_t>{0xAA});
        sam->samClose(unmapped);
    }
    EXPECT_TRUE(sim().records().empty());
    EXPECT_EQ(sam->samGetCardSlotCount(), 5);
}

TEST_F(SundalSamTest, ExchangesApdusWithAPoweredSlot) {
    sim().set(R"("sam_answers": {"0020000000": "9000", "80CA9F7F00": "CAFEBABE6100"})");
    ASSERT_EQ(sam->samOpen(1), 0);
    std::vector<std::uint8_t> answer = {0xAA};
    // Passed byte for byte: no length or class byte added.
    EXPECT_EQ(sam->samWriteRead(1, {0x00, 0x20, 0x00, 0x00, 0x00}, answer), 0);
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{0x90, 0x00}));
    EXPECT_EQ(sam->samWriteRead(1, {0x80, 0xCA, 0x9F, 0x7F, 0x00}, answer), 0);
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{0xCA, 0xFE, 0xBA, 0xBE, 0x61, 0x00}));
    sam->samClose(1);
    auto records = sim().records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].text(), R"({"slot":2,"apdu":"0020000000"})");
    EXPECT_EQ(records[3].command, "power_off_card");
    EXPECT_EQ(records[3].text(), R"({"slot":2})");

    // After power-off the slot refuses: 3, and the answer stays.
    EXPECT_EQ(sam->samWriteRead(1, {0x00, 0x20, 0x00, 0x00, 0x00}, answer), 3);
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{0xCA, 0xFE, 0xBA, 0xBE, 0x61, 0x00}));
    // A slot without a module does not power up: 5.
    sim().set(R"("sam_slots": [0, 2])");
    EXPECT_EQ(sam->samOpen(2), 5);
    // An answer that does not parse: 3.
    sim().fault(R"("match": "power_on_card", "kind": "result", "result": 2, "payload": "FF")");
    EXPECT_EQ(sam->samOpen(0), 3);
    // An APDU answer that does not parse: 3, and the answer stays.
    sim().fault(R"("match": "transmit_apdu", "kind": "result", "result": 2, "payload": "FF")");
    EXPECT_EQ(sam->samWriteRead(0, {0x00, 0x20, 0x00, 0x00, 0x00}, answer), 3);
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{0xCA, 0xFE, 0xBA, 0xBE, 0x61, 0x00}));
}

}  // namespace
}  // namespace tq
}  // namespace zu
