// Whole Mir transactions with the simulated cards and the shipped
// configuration: each card's decision, in both protocols.
#include <gtest/gtest.h>

#include "debug_capture.h"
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

namespace {

using namespace mir_test;

// With debug output on, nothing of a card whose DOLs ask for its PAN and
// track 2 is written in clear, in either protocol.
TEST(MirPayment, DebugOutputNeverShowsCardDataInClear) {
    kernel_test::DebugCapture capture;
    {
        KernelHarness h;
        h.useCardEdited("mir_p1.json", {{"\"9F38\": \"9F02069F1A025F2A029F3704\"", "\"9F38\": \"9F02069F1A025F2A029F37045A085713\""},
                                        {"\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F3704\"",
                                         "\"8C\": \"9F02069F03069F1A0295055F2A029A039C019F37045A085713\""}});
        pay(h);
        EXPECT_EQ(status(h), 1);
        EXPECT_EQ(inRecord(h, 0x9F70), hex("0000")) << "the signature over the CDOL1 data checks";
    }
    {
        KernelHarness h;
        h.useCardEdited("mir_p2.json", {{"9F37049F3501\"", "9F37049F35015A085713\""}});
        pay(h);
        EXPECT_EQ(status(h), 1);
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("S2.1"), std::string::npos) << "debug lines were written";
    for (const char* clear : {"2200123456789012", "2200123456789020", "D49122010000000000000"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
}

}  // namespace
