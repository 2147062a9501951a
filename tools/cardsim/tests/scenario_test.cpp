/*
 * Loads scenario JSON from the shared directory and from inline text, checks the cards it builds,
 * and checks that applyScenario carries probe scripts and faults into a Field. Broken documents
 * must make loadScenario throw ProfileError, whether the fault lies in the shape, the card count
 * or type, identifier length, protected blocks, a missing profile file, or fault, script or delay
 * entries.
 */
#include "cardsim/scenario.h"

#include <gtest/gtest.h>

#include "cardsim/emv_card.h"
#include "cardsim/mifare_classic.h"
#include "test_data.h"

using namespace cardsim;

namespace {

TEST(Scenario, LoadsTheCommittedScenarios) {
    const auto mc = loadScenarioFile(cardsim::testing::shareDir() + "/scenario_mastercard.json");
    ASSERT_EQ(mc.cards.size(), 1u);
    // The Mastercard scenario holds one ISO-DEP card, and the MIFARE scenario one card whose block
    // 5 holds the value 1000.
    EXPECT_TRUE(mc.cards[0]->isoDep());
    const auto mf = loadScenarioFile(cardsim::testing::shareDir() + "/scenario_mifare.json");
    ASSERT_EQ(mf.cards.size(), 1u);
    auto* card = mf.cards[0]->mifare();
    ASSERT_NE(card, nullptr);
    std::int32_t value = 0;
    EXPECT_TRUE(MifareClassic::decodeValue(card->block(5), value));
    EXPECT_EQ(value, 1000);
}

TEST(Scenario, EveryCommittedScenarioLoads) {
    for (const char* name : {"scenario_mastercard.json", "scenario_mastercard_torn.json", "scenario_mifare.json",
                             "scenario_collision.json"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(loadScenarioFile(cardsim::testing::shareDir() + "/" + name));
    }
}

TEST(Scenario, AppliesScriptsFaultsAndTimingToTheField) {
    const char* text = R"({
      "cards": [ { "type": "mifare_classic_1k", "uid": "01020304" } ],
      "probe_script": [3], "probe_interval_ms": 0, "command_delay_us": 10, "ins_delay_us": { "84": 20 },
      "faults": [ { "at": 1, "kind": "transmission" } ]
    })";
    Field field;
    // An empty base directory is given, since this scenario names no profile file.
    applyScenario(field, loadScenario(text, "", diskFiles()));
    // The scripted probe result 3 comes back first.
    EXPECT_EQ(field.probe(), 3);
    std::uint8_t answer[kMaxAnswer];
    std::uint32_t length = 0;
    const std::uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, 0x00};
    // The fault set at 1 answers the very first APDU with kL1Transmission.
    EXPECT_EQ(field.apdu(cmd, sizeof cmd, answer, &length), kL1Transmission);
}

TEST(Scenario, RefusesBrokenDocuments) {
    struct Case { const char* what; const char* json; };
    const Case cases[] = {
        {"not an object", "[1,2]"},
        {"truncated", R"({"cards": [)"},
        {"three cards", R"({"cards":[{"type":"mifare_classic_1k","uid":"01020304"},{"type":"mifare_classic_1k","uid":"01020305"},{"type":"mifare_classic_1k","uid":"01020306"}]})"},
        {"unknown card type", R"({"cards":[{"type":"felica"}]})"},
        {"MIFARE identifier of 5 bytes", R"({"cards":[{"type":"mifare_classic_1k","uid":"0102030405"}]})"},
        {"block 0 personalised", R"({"cards":[{"type":"mifare_classic_1k","uid":"01020304","sectors":[{"sector":0,"blocks":{"0":"00000000000000000000000000000000"}}]}]})"},
        {"block number 3 is the trailer", R"({"cards":[{"type":"mifare_classic_1k","uid":"01020304","sectors":[{"sector":1,"values":{"3":5}}]}]})"},
        {"profile file missing", R"({"cards":[{"type":"emv","profile":"no_such_profile.json"}]})"},
        {"unknown fault", R"({"faults":[{"kind":"smoke"}]})"},
        {"probe script of strings", R"({"probe_script":["0"]})"},
        {"negative delay", R"({"command_delay_us":-1})"},
        {"delay keyed by a word", R"({"ins_delay_us":{"EAEA":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The base directory does not exist, so a profile file named in a case cannot be found.
        EXPECT_THROW(loadScenario(c.json, "/nonexistent", diskFiles()), ProfileError);
    }
}

}  // namespace
