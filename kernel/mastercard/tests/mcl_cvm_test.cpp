// Processing restrictions and CVM selection, as tables.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// Tag names with hex text values. A null value tells Kernel to remove that object instead of
// setting it.
typedef std::vector<std::pair<std::uint32_t, const char*>> TextObjects;

// A started kernel with defaults for TVR 95, CVM Results 9F34 and transaction date 9A (251214).
// The listed objects are then applied in order, each setting or removing one object.
struct Kernel {
    explicit Kernel(const TextObjects& objects, bool expiryCheckDisabled = false) {
        h.start(h.makeAct(nullptr, {}, {}));
        put(0x95, "0000000000");
        put(0x9F34, "000000");
        put(0x9A, "251214");
        for (const auto& o : objects) {
            if (o.second == nullptr) {
                // Removal needs the object's database index; when the tag is absent, index 0 is
                // passed.
                h.database.Remove(h.db(o.first) != nullptr ? h.db(o.first)->info->index : 0);
            } else {
                put(o.first, o.second);
            }
        }
        // Stored as 1 or 0 in the kernel's flag before any processing restriction runs.
        h.mcl.expiryCheckDisabled = expiryCheckDisabled ? 1 : 0;
    }
    void put(std::uint32_t name, const char* value) {
        h.database.SetTag(Tag::Create(tagName(name), hex(value), true));
    }
    KernelHarness h;
};

// Objects for one processing restrictions case, and the TVR expected after it, in hex.
struct RestrictionCase {
    const char* what;
    TextObjects objects;
    bool expiryCheckDisabled;
    const char* tvr;
};

// Every case starts from date 251214 and a zero TVR, and only TVR byte 2 changes. As the case
// names pair them, 0x80 means different versions, 0x40 expired, 0x20 not yet effective and 0x10
// service not allowed. 0x60 is both of the date bits at once. A year below 50 reads as 20YY and
// from 50 as 19YY, so expiry 991231 is already past.
const RestrictionCase kRestrictions[] = {
    {"nothing to object to", {{0x9F08, "0002"}, {0x5F24, "491231"}, {0x5F25, "240101"}}, false, "0000000000"},
    {"different application versions", {{0x9F08, "0001"}}, false, "0080000000"},
    {"not yet effective", {{0x5F25, "251215"}}, false, "0020000000"},
    {"expired", {{0x5F24, "251213"}}, false, "0040000000"},
    {"expired, check disabled, not yet effective", {{0x5F24, "251213"}, {0x5F25, "260101"}}, true, "0020000000"},
    {"expiry 49 is 2049", {{0x5F24, "491231"}}, false, "0000000000"},
    {"expiry 99 is 1999", {{0x5F24, "991231"}}, false, "0040000000"},
    {"ATM not allowed, countries skipped",
     {{0x9F35, "14"}, {0x9F40, "8000000000"}, {0x9F07, "0100"}, {0x5F28, "0643"}, {0x9C, "01"}}, false,
     "0010000000"},
    {"ATM not allowed where the country check would allow it",
     {{0x9F35, "14"}, {0x9F40, "8000000000"}, {0x9F07, "4100"}, {0x5F28, "0643"}, {0x9C, "01"}}, false,
     "0010000000"},
    {"ATM allowed", {{0x9F35, "14"}, {0x9F40, "8000000000"}, {0x9F07, "C300"}, {0x5F28, "0643"},
                     {0x9F1A, "0643"}, {0x9C, "01"}}, false, "0000000000"},
    {"only valid at ATMs", {{0x9F35, "22"}, {0x9F07, "0200"}}, false, "0010000000"},
    {"domestic purchase allowed", {{0x9F07, "2900"}, {0x5F28, "0643"}, {0x9F1A, "0643"}}, false, "0000000000"},
    {"international purchase not allowed", {{0x9F07, "2900"}, {0x5F28, "0643"}, {0x9F1A, "0826"}}, false,
     "0010000000"},
    {"international cash allowed", {{0x9F07, "4100"}, {0x5F28, "0643"}, {0x9F1A, "0826"}, {0x9C, "17"}}, false,
     "0000000000"},
    {"domestic cash not allowed", {{0x9F07, "4100"}, {0x5F28, "0643"}, {0x9F1A, "0643"}, {0x9C, "01"}}, false,
     "0010000000"},
    {"domestic cashback allowed",
     {{0x9F07, "2980"}, {0x5F28, "0643"}, {0x9F1A, "0643"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, false,
     "0000000000"},
    {"international cashback allowed",
     {{0x9F07, "1540"}, {0x5F28, "0643"}, {0x9F1A, "0826"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, false,
     "0000000000"},
    {"international cashback not allowed",
     {{0x9F07, "1580"}, {0x5F28, "0643"}, {0x9F1A, "0826"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, false,
     "0010000000"},
    {"cashback without the cashback bit",
     {{0x9F07, "2900"}, {0x5F28, "0643"}, {0x9F1A, "0643"}, {0x9C, "09"}, {0x9F03, "000000000100"}}, false,
     "0010000000"},
    {"zero other amount is no cashback",
     {{0x9F07, "2900"}, {0x5F28, "0643"}, {0x9F1A, "0643"}, {0x9C, "09"}, {0x9F03, "000000000000"}}, false,
     "0000000000"},
    {"dates of the wrong length are not compared", {{0x5F24, "2512"}, {0x5F25, "26"}, {0x9A, "25121400"}}, false, "0000000000"},
    {"a longer transaction date is read by its first three bytes",
     {{0x5F24, "241231"}, {0x5F25, "261231"}, {0x9A, "25121400"}}, false, "0060000000"},
    {"longer card dates too", {{0x5F24, "24123199"}, {0x5F25, "26123199"}}, false, "0060000000"},
};

// Each case builds a fresh kernel, so no TVR bit or object carries over from the case before.
TEST(MclRestrictions, SetTheTvrBitsOfTheTable) {
    for (const RestrictionCase& c : kRestrictions) {
        SCOPED_TRACE(c.what);
        Kernel k(c.objects, c.expiryCheckDisabled);
        k.h.mcl.processingRestrictions();
        EXPECT_EQ(hexOf(k.h.dbValue(0x95)), c.tvr);
    }
}

// One CVM selection case: its objects, the value cvmSelection must return, and the CVM Results,
// CVM nibble, TVR and step labels expected afterwards.
struct CvmCase {
    const char* what;
    TextObjects objects;
    int result;
    const char* cvmResults;  // 9F34
    int cvmNibble;           // DF8129 byte 4 high nibble
    const char* tvr;
    const char* labels = "";  // the steps' labels, in order
};

// The base of most CVM cases: a purchase (9C 00) of amount 1000, with currency 0643 for both the
// application 9F42 and the transaction 5F2A.
const TextObjects kPurchase = {{0x9C, "00"}, {0x9F02, "000000001000"}, {0x9F42, "0643"}, {0x5F2A, "0643"}};

// Takes base by value, so kPurchase itself never changes. A later pair for the same tag is applied
// after the earlier one and so replaces it, as the 5F2A 0978 case relies on.
TextObjects with(TextObjects base, const TextObjects& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The CVM List 8E holds eight bytes of amounts X and Y, then two-byte rules, each a method code
// and a condition code. For example, 000013880000000002061F00 has X = 0x1388 = 5000 and the rule
// 0206. Its amount of 1000 is under X, so online PIN (02) is chosen. A list whose rules are not
// whole pairs, such as 1F0300, returns 0.
const CvmCase kCvm[] = {
    {"on-device CVM above the limit",
     with(kPurchase, {{0x82, "1A80"}, {0xDF811B, "20"}, {0xDF8126, "000000000999"}}), 1, "010002", 3, "0000000000",
     "CVM.2 CVM.4"},
    {"on-device CVM at the limit",
     with(kPurchase, {{0x82, "1A80"}, {0xDF811B, "20"}, {0xDF8126, "000000001000"}}), 1, "3F0002", 0, "0000000000",
     "CVM.2 CVM.5"},
    {"cardholder verification not supported", with(kPurchase, {{0x82, "0080"}}), 1, "3F0000", 0, "0000000000",
     "CVM.6"},
    {"no CVM list", with(kPurchase, {{0x82, "1080"}}), 1, "3F0000", 0, "2000000000",
     "CVM.7 CVM.8"},
    {"online PIN if supported, else no CVM",
     with(kPurchase, {{0x82, "1080"}, {0x9F33, "000808"}, {0x8E, "00000000000000004203" "1F03"}}), 1, "1F0302", 0,
     "0000000000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.13 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"fail CVM processing", with(kPurchase, {{0x82, "1080"}, {0x9F33, "00FF08"}, {0x8E, "00000000000000000000"}}), 1,
     "000001", 0, "0000800000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.19 CVM.22"},
    {"no rule satisfied",
     with(kPurchase, {{0x82, "1080"}, {0x9F33, "00FF08"}, {0x5F2A, "0978"}, {0x8E, "0000000000000000" "1E06"}}), 1,
     "3F0001", 0, "0000800000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.13 CVM.14"},
    {"signature", with(kPurchase, {{0x82, "1080"}, {0x9F33, "002008"}, {0x8E, "0000000000000000" "1E03"}}), 1,
     "1E0300", 1, "0000000000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"online PIN", with(kPurchase, {{0x82, "1080"}, {0x9F33, "004008"}, {0x8E, "0000000000000000" "0200"}}), 1,
     "020000", 2, "0000040000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"amount under X", with(kPurchase, {{0x82, "1080"}, {0x9F33, "004008"}, {0x8E, "000013880000000002061F00"}}), 1,
     "020600", 2, "0000040000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"amount over Y goes to the next rule",
     with(kPurchase, {{0x82, "1080"}, {0x9F33, "004808"}, {0x8E, "0000000000001388" "02091F00"}}), 1, "1F0002", 0,
     "0000000000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.13 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"unrecognised method", with(kPurchase, {{0x82, "1080"}, {0x9F33, "00FF08"}, {0x8E, "0000000000000000" "0800"}}),
     1, "3F0001", 0, "0000C00000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.16 CVM.19 CVM.22"},
    {"unsupported method, apply the next", with(kPurchase, {{0x82, "1080"}, {0x9F33, "000800"},
                                                              {0x8E, "0000000000000000" "41001F00"}}),
     1, "1F0002", 0, "0000000000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.19 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.18"},
    {"unsupported method without apply-next ends the walk",
     with(kPurchase, {{0x82, "1080"}, {0x9F33, "000800"}, {0x8E, "0000000000000000" "01001F00"}}), 1, "3F0001", 0,
     "0000800000",
     "CVM.7 CVM.9 CVM.11 CVM.12 CVM.15 CVM.17 CVM.19 CVM.22"},
    {"cash rule without transaction type", {{0x82, "1080"}, {0x9F33, "00FF08"}, {0x9C, nullptr},
                                            {0x8E, "0000000000000000" "1F01"}},
     1, "3F0001", 0, "0000800000",
     "CVM.7 CVM.9 CVM.11 CVM.13 CVM.14"},
    {"amounts without a rule", with(kPurchase, {{0x82, "1080"}, {0x8E, "0000000000000000"}}), 1, "3F0001", 0,
     "0000800000",
     "CVM.7"},
    {"odd length ends the transaction", with(kPurchase, {{0x82, "1080"}, {0x8E, "00000000000000001F0300"}}), 0, "000000",
     15, "0000000000",
     "CVM.7"},
};

// cvmSelection is called directly with the kernel set to the read record state. Only a case that
// returns 0 then runs the harness, to see the transaction end.
TEST(MclCvmSelection, SelectsTheMethodOfTheTable) {
    for (const CvmCase& c : kCvm) {
        SCOPED_TRACE(c.what);
        Kernel k(c.objects);
        k.h.state = Mcl::S4_WAIT_EMV_READ_RECORD;
        {
            kernel_test::DebugCapture capture;
            EXPECT_EQ(k.h.mcl.cvmSelection(), c.result);
            EXPECT_EQ(stepLabels(capture.text()), c.labels);
        }
        EXPECT_EQ(hexOf(k.h.dbValue(0x9F34)), c.cvmResults);
        EXPECT_EQ(k.h.dbValue(0xDF8129).at(3) >> 4, c.cvmNibble);
        EXPECT_EQ(hexOf(k.h.dbValue(0x95)), c.tvr);
        // A result of 0 must bring the state to 0, with error indication DF8115 equal to
        // 00060000001C in the discretionary data.
        if (c.result == 0) {
            k.h.run();
            EXPECT_EQ(k.h.state, 0);
            EXPECT_EQ(hexOf(k.h.outDiscretionary(0xDF8115)), "00060000001C");
        }
    }
    // Outside the table: selecting signature (1E03, with 9F33 byte 2 0x20) must set the receipt
    // bit 0x08 in byte 5 of DF8129.
    Kernel receipt(with(kPurchase, {{0x82, "1080"}, {0x9F33, "002008"}, {0x8E, "0000000000000000" "1E03"}}));
    receipt.h.mcl.cvmSelection();
    EXPECT_EQ(receipt.h.dbValue(0xDF8129).at(4) & 0x08, 0x08);
}

// Support is read from 9F33 byte 2, and the apply-next bit is ignored: 0x42 with 004000 counts
// like 0x02. A code may need two bits; 0x05 fails with 001000 but passes with 003000. Codes 0x3F
// and 0x06 are refused even with every bit set.
TEST(MclCvmSelection, SupportedMethodsFollowTerminalCapabilities) {
    struct Case {
        std::uint8_t code;
        const char* caps;
        int supported;
    } cases[] = {
        {0x3F, "00FF00", 0}, {0x00, "000000", 1}, {0x01, "008000", 1}, {0x01, "007F00", 0},
        {0x42, "004000", 1}, {0x03, "008000", 0}, {0x03, "00A000", 1}, {0x04, "001000", 1},
        {0x05, "001000", 0}, {0x05, "003000", 1}, {0x1E, "002000", 1}, {0x5F, "000800", 1},
        {0x1F, "00F700", 0}, {0x06, "00FF00", 0},
    };
    for (const Case& c : cases) {
        Kernel k({{0x9F33, c.caps}});
        EXPECT_EQ(k.h.mcl.isCvmCodeSupported(c.code), c.supported) << int(c.code) << " " << c.caps;
    }
}

// The arguments are the condition, X, Y and the CVM code, checked against kPurchase's amount of
// 1000. Condition 07 holds with X = 999 but not with X = 1000, so "over" is strict.
TEST(MclCvmSelection, ConditionsNeedTheirData) {
    Kernel k(with(kPurchase, {{0x9F33, "004000"}}));
    EXPECT_TRUE(k.h.mcl.isCvmConditionDataPresent(0x06));
    EXPECT_FALSE(k.h.mcl.isCvmConditionDataPresent(0x0A));
    // Condition 02 needs no data and 01 fails for a purchase. Condition 03 holds for code 02
    // because 9F33 004000 supports it.
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x02, 0, 0, 0x1F), 1);
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x01, 0, 0, 0x1F), 0);
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x03, 0, 0, 0x02), 1);
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x07, 999, 0, 0x1F), 1);
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x07, 1000, 0, 0x1F), 0);
    // With transaction currency 0978 against application currency 0643, condition 06 fails even
    // though 1000 is under X = 5000.
    k.put(0x5F2A, "0978");
    EXPECT_EQ(k.h.mcl.isCvmConditionSatisfied(0x06, 5000, 0, 0x1F), 0);
    // Without 9C, a condition that depends on the transaction type lacks its data.
    Kernel noType({{0x9C, nullptr}});
    EXPECT_FALSE(noType.h.mcl.isCvmConditionDataPresent(0x01));

    // Manual cash, cashback and the Y amount, each beside its nearest miss.
    struct Case {
        const char* type;
        std::uint8_t condition;
        std::uint32_t y;
        int satisfied;
    } cases[] = {
        {"12", 0x04, 0, 1}, {"17", 0x04, 0, 1}, {"01", 0x04, 0, 0}, {"09", 0x05, 0, 1}, {"00", 0x05, 0, 0},
        {"00", 0x08, 1001, 1}, {"00", 0x08, 1000, 0}, {"00", 0x09, 999, 1}, {"00", 0x09, 1000, 0},
    };
    // Types 12 and 17 satisfy condition 04 and type 09 satisfies 05. Condition 08 needs the amount
    // under Y and 09 needs it over Y, both strict: 1000 passes with Y = 1001 and with Y = 999, and
    // fails with Y = 1000.
    for (const Case& c : cases) {
        Kernel t(with(kPurchase, {{0x9C, c.type}}));
        EXPECT_EQ(t.h.mcl.isCvmConditionSatisfied(c.condition, 0, c.y, 0x1F), c.satisfied)
            << c.type << " " << int(c.condition) << " " << c.y;
    }
}

}  // namespace
