// Acceptance rules for card data: FCI, GPO answers, GET DATA answers.
#include <gtest/gtest.h>

#include "kernel_core/logging.h"
#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// Fixture for tests that call the parsers directly: SetUp starts the harness kernel on an
// activation with no FCI, no configuration and no transaction data. Tests that need a database
// free of earlier results build their own KernelHarness instead of using h.
struct MclParse : ::testing::Test {
    void SetUp() override { h.start(h.makeAct(nullptr, {}, {})); }
    KernelHarness h;
};

// One row of the GPO table: a label for SCOPED_TRACE, the whole R-APDU in hex with its status
// bytes, and the result parseAndStoreGpoResponse must return, 1 for accepted and 0 for refused.
struct GpoCase {
    const char* what;
    const char* answer;  // whole R-APDU
    int accepted;
};

// Each row changes one thing in a base answer of AIP 1980 and a 4-byte AFL. Only three are
// accepted: trailing 00 filler after the template, an 8-byte AFL, and a card tag the dictionary
// does not know. AFLs of 5 or 6 bytes are refused.
const GpoCase kGpo[] = {
    {"82 and 94 with 00 filler after the template", "770A820219809404080101000000" "9000", 1},
    {"a further byte after the template", "770A820219809404080101000001" "9000", 0},
    {"94 of 8 bytes", "770E8202198094081001010018010200" "9000", 1},
    {"94 of 6 bytes", "770C820219809406100101001801" "9000", 0},
    {"94 of 5 bytes", "770B8202198094051001010018" "9000", 0},
    {"the same primitive tag twice", "770E820219808202198094040801010" "0" "9000", 0},
    {"the same primitive tag twice, one the store would take", "7714820219809404080101009F360200019F36020001" "9000", 0},
    {"not template 77", "700A82021980940408010100" "9000", 0},
    {"value cut short", "771082021980940408010100" "9000", 0},
    {"82 of three bytes", "770B8203198000940408010100" "9000", 0},
    {"a card tag the dictionary does not know", "770E82021980940408010100DF7F0100" "9000", 1},
    {"a terminal tag the card may not send", "7711820219809404080101009F0206000000000100" "9000", 0},
};

TEST_F(MclParse, GpoAnswersAreAcceptedOrRefusedByTheCardDataRules) {
    for (const GpoCase& c : kGpo) {
        SCOPED_TRACE(c.what);
        // A fresh harness for every row, because an accepted answer stores AIP, and a stored AIP
        // makes any later GPO answer be refused.
        KernelHarness k;
        k.start(k.makeAct(nullptr, {}, {}));
        EXPECT_EQ(k.mcl.parseAndStoreGpoResponse(hex(c.answer)), c.accepted);
        if (c.accepted) {
            // An accepted answer must have stored the AIP, while the unknown tag DF7F must not
            // have reached the database.
            EXPECT_EQ(hexOf(k.dbValue(0x82)), "1980");
            EXPECT_EQ(k.db(0xDF7F), nullptr);
        }
    }
}

TEST_F(MclParse, KnownPrivateTagWithoutCardPermissionIsPassedOverAndNotStored) {
    // DF8117 is a tag the kernel knows but the card may not send. The answer is still accepted,
    // and the database keeps 00 instead of the card's 05.
    EXPECT_EQ(h.mcl.parseAndStoreGpoResponse(hex("770F82021980940408010100DF811701059000")), 1);
    EXPECT_EQ(hexOf(h.dbValue(0xDF8117)), "00");
}

// With AIP already in the database, a well-formed GPO answer is refused.
TEST_F(MclParse, GpoAnswerRefusedWhenTheDatabaseAlreadyHoldsAip) {
    h.database.SetTag(Tag::Create(tagName(0x82), hex("0000"), true));
    EXPECT_EQ(h.mcl.parseAndStoreGpoResponse(hex("770A820219809404080101009000")), 0);
}

TEST_F(MclParse, EveryPrefixOfAGpoAnswerIsHandledWithoutReadingPastIt) {
    // Template 77 of 0x17 bytes: AIP (4 bytes), a 12-byte AFL (14 bytes) and 9F36 (5 bytes), then
    // 9000.
    const Bytes full = hex("771782021980940C080101001001020218010300" "9F360200019000");
    // Every prefix from 0 bytes up to one byte short must return 0; only the whole answer returns
    // 1.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        KernelHarness k;
        k.start(k.makeAct(nullptr, {}, {}));
        // Each prefix is its own vector of exactly n bytes, so any read beyond it leaves that
        // vector's storage.
        const Bytes prefix(full.begin(), full.begin() + std::ptrdiff_t(n));
        const int r = k.mcl.parseAndStoreGpoResponse(prefix);
        EXPECT_EQ(r, n == full.size() ? 1 : 0) << n;
    }
}

// Each row gives the children of a BF35 FCI template. An accepted FCI must store the DF name 84;
// 87 of two bytes, a one-byte 9F5D, or no children at all are refused.
TEST_F(MclParse, FciLevelsFollowTheTemplateRules) {
    struct Case {
        const char* what;
        const char* bf35Value;  // children of the FCI template
        int accepted;
    } cases[] = {
        {"without A5", "8407A0000000041010", 1},
        // The FCI rules do not read a DOL: an entry without its length is the
        // PDOL walk's concern.
        {"A5 with a PDOL cut short", "8407A0000000041010A516500A4D41535445524341524487010"
                                     "19F38049F1A029F", 1},
        {"A5 with a proper PDOL", "8407A0000000041010A515500A4D41535445524341524487010"
                                  "19F38039F1A02", 1},
        {"87 of two bytes", "8407A0000000041010A50487020101", 0},
        {"BF0C with 9F5D", "8407A0000000041010A507BF0C049F5D01"
                           "00", 0},
        {"BF0C with a 3-byte 9F5D", "8407A0000000041010A509BF0C069F5D03000400", 1},
        {"no children", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness k;
        k.start(k.makeAct(nullptr, {}, {}));
        const Bytes v = hex(c.bf35Value);
        // A null result here would mean the row's bytes never reached parseAndStoreFci.
        Tag* bf35 = Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true);
        ASSERT_NE(bf35, nullptr) << "every row reaches the FCI rules";
        EXPECT_EQ(k.mcl.parseAndStoreFci(bf35), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(hexOf(k.dbValue(0x84)), "A0000000041010");
        }
    }
}

// A GET DATA answer is stored and returned only when it holds exactly one object followed by
// status bytes.
TEST_F(MclParse, GetDataAnswerGivesTheOneStoredObjectOrNull) {
    Tag* t = h.mcl.parseAndStoreCardResponseTag(hex("9F5006000000010000" "9000"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hexOf(h.dbValue(0x9F50)), "000000010000");

    // A new harness, since h now holds 9F50 and the checks below need a database without it.
    KernelHarness k;
    k.start(k.makeAct(nullptr, {}, {}));
    // The same object twice, or a second object of another tag, gives null.
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("9F50060000000100009F5006000000010000" "9000")), nullptr);
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("9F5006000000010000" "9F360200019000")), nullptr);
    // Two different objects, each one a whole answer on its own: still null,
    // and neither is stored.
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("9F5006000000010000" "9F7002ABCD" "9000")), nullptr);
    EXPECT_EQ(k.db(0x9F50), nullptr);
    EXPECT_EQ(k.db(0x9F70), nullptr);
    ASSERT_NE(k.mcl.parseAndStoreCardResponseTag(hex("9F7002ABCD" "9000")), nullptr);
    EXPECT_EQ(hexOf(k.dbValue(0x9F70)), "ABCD");
    // Answers too short to hold an object, status bytes alone, and a length of 6 followed by only
    // 2 bytes all give null.
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("90")), nullptr);
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("9000")), nullptr);
    EXPECT_EQ(k.mcl.parseAndStoreCardResponseTag(hex("9F50069000")), nullptr);
}

// parseCardResponseTagsExt puts the objects it keeps in out, and every top-level object it meets
// in all, in order. This happens whether the object is kept, passed over or refused; children of
// E1 are not listed.
TEST_F(MclParse, AllListCollectsEveryObjectWhateverIsDecided) {
    struct Case {
        const char* what;
        const char* value;
        int accepted;
        const char* allNames;  // tag names of the all list, in order
        // Expected size of out. Passed-over objects and E1 are not counted: the first row keeps
        // only 9F36 and 82.
        std::size_t out;
    } cases[] = {
        {"accepted and passed over", "9F3602000182021980DF81170105", 1, "9F36 82 DF8117", 2},
        // 9F50 may not stand in template 77: refused, still in the all list.
        {"a constructed object whose contents do not parse", "E1020105" "9F5006000000001000", 0, "E1 9F50", 0},
        {"the same before an accepted object", "E1020105" "9F36020001", 1, "E1 9F36", 1},
        {"a constructed object that parses", "E1039F0100" "9F36020001", 1, "E1 9F36", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes v = hex(c.value);
        std::list<Tag*> out, all;
        EXPECT_EQ(h.mcl.parseCardResponseTagsExt(v.data(), std::uint32_t(v.size()), tagName(0x77), out, &all),
                  c.accepted);
        std::string names;
        for (Tag* t : all) {
            const std::string n = t->GetName();
            names += (names.empty() ? "" : " ") + hexOf(Bytes(n.begin(), n.end()));
        }
        EXPECT_EQ(names, c.allNames);
        EXPECT_EQ(out.size(), c.out);
    }
    // The object that did not parse keeps its bytes.
    const Bytes bad = hex("E10201059F5006000000001000");
    std::list<Tag*> out, all;
    h.mcl.parseCardResponseTagsExt(bad.data(), std::uint32_t(bad.size()), tagName(0x77), out, &all);
    ASSERT_FALSE(all.empty());
    // The unparsable E1 is still listed, with its raw value.
    EXPECT_EQ(hexOf(all.front()->value), "0105");
}

// A GET DATA answer shows in the debug output as its tag, length and status
// bytes: a data envelope may carry cardholder data. Only a trace shows the
// whole answer, card data masked as in every dump.
TEST_F(MclParse, GetDataAnswerIsDumpedByTheLevelOfDebugOutput) {
    // Level 1 is debug and level 0 is trace. A trace dump masks the PAN's middle digits:
    // 5413330089010011 shows as 541333******0011.
    struct Case {
        const char* what;
        int level;
        const char* answer;
        const char* line;
    } cases[] = {
        {"envelope, debug", 1, "9F700A" "5A085413330089010011" "9000",
         "ParseAndStoreCardResponseTag 9F70, length = 15, SW = 9000"},
        {"balance, trace", 0, "9F5006000000010000" "9000", "ParseAndStoreCardResponseTag: 9F5006000000010000 9000"},
        {"PAN, trace", 0, "5A085413330089010011" "9000", "ParseAndStoreCardResponseTag: 5A08541333******0011 9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness k;
        k.start(k.makeAct(nullptr, {}, {}));
        std::string out;
        {
            kernel_test::DebugCapture capture(c.level);
            k.mcl.parseAndStoreCardResponseTag(hex(c.answer));
            out = capture.text();
        }
        // An empty result means the expected line was found; on failure the whole captured output
        // is printed.
        EXPECT_EQ(kernel_test::labelsInOrder(kernel_test::debugLines(out), {c.line}), "") << out;
        // At debug level the envelope's PAN must appear nowhere in the output.
        if (c.level == 1) {
            EXPECT_FALSE(kernel_test::showsInClear(out, "5413330089010011"))
                << kernel_test::linesShowing(out, "5413330089010011");
        }
    }
}

}  // namespace
