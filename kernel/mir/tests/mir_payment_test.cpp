// Whole Mir transactions with the simulated cards and the shipped
// configuration: each card's decision, in both protocols.
#include <gtest/gtest.h>

#include "mir_harness.h"

namespace {

using namespace mir_test;

struct DecisionCase {
    const char* profile;
    int status;
    const char* commands;
    Bytes cid;
    bool cda;  // the signature was checked
};

TEST(MirPayment, EachCardDecisionBecomesItsOutcome) {
    const DecisionCase cases[] = {
        {"mir_p1.json", 1, "A8 B2 B2 B2 AE", {0x40}, true},
        {"mir_p1_arqc.json", 3, "A8 B2 B2 B2 AE", {0x80}, true},
        {"mir_p1_aac.json", 2, "A8 B2 B2 B2 AE", {0x00}, false},
        {"mir_p2.json", 1, "A6 B2 B2 B2", {0x40}, true},
        {"mir_p2_arqc.json", 3, "A6 B2 B2 B2", {0x80}, false},
        {"mir_p2_aac.json", 2, "A6", {0x00}, false},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.profile);
        KernelHarness h;
        h.useCard(c.profile);
        pay(h);
        ASSERT_EQ(h.outs.size(), 1u);
        EXPECT_EQ(status(h), c.status) << hexOf(h.outValue(0xDF8129)) << " " << hexOf(h.outValue(0xDF8116));
        EXPECT_EQ(instructions(h), c.commands);
        EXPECT_EQ(inRecord(h, 0x9F27), c.cid);
        EXPECT_EQ(inRecord(h, 0x9F70), c.cda ? hex("0000") : Bytes{}) << "CDA found nothing wrong";
        EXPECT_EQ(inRecord(h, 0x9F26).size(), 8u);
        EXPECT_EQ(inRecord(h, 0x95).empty(), c.commands[1] == '6') << "the TVR only in protocol 1";
    }
}

}  // namespace
