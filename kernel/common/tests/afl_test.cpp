// The AFL walk, the records it adds to the data to be authenticated, and
// the PAN from track 2.
#include <gtest/gtest.h>

#include "common_test_util.h"
#include "kernel_common/afl.h"
#include "kernel_common/track2.h"

using namespace common_test;
using namespace kernel_common;

namespace {

TEST(AflWalk, VisitsEveryRecordOfEveryEntryAndCountsTheSignedOnes) {
    Bytes list = hex("08 01 03 02  10 02 02 00");
    AflWalk walk(list);
    std::vector<std::string> seen;
    while (!walk.empty()) {
        ASSERT_TRUE(walk.headValid());
        seen.push_back(std::to_string(walk.sfi()) + "." + std::to_string(walk.record()) +
                       (walk.headCountsForOda() ? "s" : ""));
        walk.advance();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1.1s", "1.2s", "1.3", "2.2"}));
}

TEST(AflWalk, JudgesEntries) {
    struct Case {
        const char* entry;
        bool valid;
        bool odaFits;
    } cases[] = {
        {"08010100", true, true},   {"08010304", true, false}, {"00010100", false, true},
        {"F8010100", false, true},  {"F0010100", true, true},  {"08000100", false, true},
        {"08030200", false, true},  {"08010303", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Bytes list = hex(c.entry);
        AflWalk walk(list);
        EXPECT_EQ(walk.headValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(walk.headOdaCountFits(), c.odaFits);
        }
    }
    EXPECT_TRUE(AflWalk::wellFormed(hex("08010100")));
    EXPECT_FALSE(AflWalk::wellFormed(hex("0801010010")));
    EXPECT_FALSE(AflWalk::wellFormed({}));
    Bytes partial = hex("080101");
    EXPECT_TRUE(AflWalk(partial).empty());
}

TEST(OdaData, SfiUpToTenGivesTheValueLaterSfisTheWholeRecord) {
    Bytes data;
    ASSERT_TRUE(appendOdaRecord(data, 1, hex("70 03 5A0112 9000")));
    EXPECT_EQ(data, hex("5A0112"));
    ASSERT_TRUE(appendOdaRecord(data, 11, hex("70 03 5A0134 9000")));
    EXPECT_EQ(data, hex("5A0112 7003 5A0134"));
    EXPECT_FALSE(appendOdaRecord(data, 11, hex("70 04 5A0134 9000")));  // not valid TLV coding
    EXPECT_FALSE(appendOdaRecord(data, 2, hex("77 03 5A0134 9000")));
    EXPECT_FALSE(appendOdaRecord(data, 2, hex("9000")));
    EXPECT_EQ(data.size(), 8u);
}

TEST(OdaData, StopsAtTheLimit) {
    const Bytes record = hex("70 03 5A0112 9000");
    struct Case {
        const char* what;
        int sfi;
        std::size_t held;
        bool below;
        bool ok;
    } cases[] = {
        {"value reaching the limit", 1, 2045, false, true},
        {"value past the limit", 1, 2046, false, false},
        {"value reaching the limit, strictly below asked", 1, 2045, true, false},
        {"whole record with its status reaching the limit", 12, 2041, false, true},
        {"whole record with its status past the limit", 12, 2042, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(c.held, 0x00);
        OdaRules rules;
        rules.valueRecordsBelowLimit = c.below;
        EXPECT_EQ(appendOdaRecord(data, c.sfi, record, rules), c.ok);
        EXPECT_EQ(data.size() > c.held, c.ok);
    }
    Bytes data(2047, 0x00);
    EXPECT_FALSE(appendAipForOda(data, hex("82"), hex("1980")));
    data.resize(2046);
    EXPECT_TRUE(appendAipForOda(data, hex("82"), hex("1980")));
    EXPECT_EQ(data.size(), 2048u);
    EXPECT_TRUE(appendAipForOda(data, hex("829F36"), hex("1980")));
    EXPECT_EQ(data.size(), 2048u);
}

TEST(Track2, ThePanEndsAtTheSeparator) {
    struct Case {
        const char* track2;
        const char* pan;  // null: none
    } cases[] = {
        {"1234567890123456 D2512 201", "1234567890123456"},
        {"12345678901234 5D25122010", "12345678901234 5F"},
        {"D12345", nullptr},
        {"", nullptr},
        {"1234567890123456789012 D251", nullptr},  // more than 10 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        Bytes pan;
        const bool ok = panFromTrack2(hex(c.track2), pan);
        EXPECT_EQ(ok, c.pan != nullptr);
        if (c.pan != nullptr) {
            EXPECT_EQ(pan, hex(c.pan));
        }
    }
}

}  // namespace
